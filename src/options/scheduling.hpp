// The scheduled work of the `options` application: the self-update of this system
// (`ScheduledSelfUpdate`) and database backups (`Backup`, the backup settings `BackupConfig` and
// the link of a backup to its scheduled action, `ScheduledBackup`). Both link rows are child
// kinds of a scheduled action and register themselves with the schedule application.
//
// Model metadata is built once and read-only afterwards. Records are plain values used by one
// thread at a time; the functions run on the calling thread's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/db/query.hpp"

namespace kestrane::options {

namespace db = kestrane::framework::db;

// The self-update of this system to a catalogue version.
struct ScheduledSelfUpdate : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::optional<std::int64_t> scheduledAction_id;
    std::int64_t version_id = 0;

    static const db::ModelMeta& meta();
    // "Self update at " and the action's scheduled time ("Self update at " alone without one).
    std::string str(db::Database& d = db::Database::get()) const;
    // Soft-deletes the action first (for good when it was removed already), then this row.
    void remove(bool permanentDelete = false, db::Database& d = db::Database::get());
    // Restores the action, then this row.
    void undelete(db::Database& d = db::Database::get());
};

// One backup archive, made or still to be made.
struct Backup {
    std::int64_t id = 0;
    std::string slug;
    std::optional<db::DateTime> created;
    std::string name;
    std::string user;
    std::string path;
    std::optional<std::int64_t> size;
    std::optional<std::string> additionalData = std::string();

    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

// The backup settings; row 1 is the one in use.
struct BackupConfig {
    std::int64_t id = 0;
    std::optional<std::int32_t> max_recurrences;
    std::string location;

    static const db::ModelMeta& meta();
    const std::string& get_location() const { return location; }
    std::optional<std::int32_t> get_max_recurrenctes() const { return max_recurrences; }
};

// The link between one backup and one scheduled action.
struct ScheduledBackup : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string slug;
    std::optional<std::int64_t> backup_id;
    std::optional<std::int64_t> scheduledAction_id;

    static const db::ModelMeta& meta();
    // "Backup scheduled at <time>", or "Backup (no scheduled action)".
    std::string str(db::Database& d = db::Database::get()) const;
    // Soft-deletes the action first (for good when it was removed already), then this row.
    void remove(bool permanentDelete = false, db::Database& d = db::Database::get());
    // Restores the action, then this row.
    void undelete(db::Database& d = db::Database::get());
};

// Creates backup settings row 1 (the default backup folder, at most MAX_NUMBER_OF_BACKUPS
// kept) when it is missing; returns true when it was created. An existing row is left alone.
// Nothing happens (and nothing is returned) while the settings table does not exist yet.
std::optional<bool> init_backup_settings(db::Database& d = db::Database::get());

// The models of this file, referenced tables first.
std::vector<const db::ModelMeta*> scheduling_models();
// Registers the models and the two child kinds with the schedule application.
void register_scheduling_models();

}  // namespace kestrane::options
