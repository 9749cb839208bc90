// The records of administrative events: the record-type registry that events point at, the
// type rows, the events with their derived labels and one-line summary, and the comment,
// history and per-user alert rows hanging off an event.
//
// Records are plain values, used by one thread at a time. The record-type cache is shared by
// the process and locks internally.
#pragma once

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "comment/comments.hpp"
#include "event/bases.hpp"
#include "framework/db/model.hpp"
#include "framework/db/query.hpp"

namespace kestrane::framework::db {
// JSON whose members keep the order they were added in: change maps list fields in the record
// type's order.
template <>
struct ValueTraits<nlohmann::ordered_json> {
    static Value to(const nlohmann::ordered_json& v) { return v.dump(); }
    static nlohmann::ordered_json from(const Value& v) {
        if (is_null(v)) return nullptr;
        return nlohmann::ordered_json::parse(value_to_string(v));
    }
};
}  // namespace kestrane::framework::db

namespace kestrane::admin_events {

namespace db = kestrane::framework::db;

constexpr const char* APP_LABEL = "admin_events";

// Runs `fn`, inside a savepoint when this thread has a transaction open: a statement the engine
// refuses, whose failure the caller then swallows, must not spoil the caller's transaction
// (PostgreSQL refuses everything after it). Outside a transaction nothing is opened.
template <class F>
auto within_savepoint(db::Database& d, F&& fn) {
    bool open = false;
    {
        db::Database::Lease lease(d);
        open = lease.depth() > 0;
    }
    if (!open) return fn();
    return db::atomic(std::forward<F>(fn), d);
}
constexpr const char* RECORD_TYPES_APP_LABEL = "contenttypes";

// One entry of the record-type registry (table framework_content_type): the application label
// and model name of a record type.
struct RecordType {
    std::int64_t id = 0;
    std::string app_label;
    std::string model;
    static const db::ModelMeta& meta();

    // The entry of a record type, inserted when missing. Cached in the process.
    static RecordType get_for_model(const db::ModelMeta& m, db::Database& d = db::Database::get());
    // The entry with this identifier through the process cache (one read on a miss); nothing
    // when no row has it. Throws DatabaseError when the read fails.
    static std::optional<RecordType> get_for_id(std::int64_t id,
                                                db::Database& d = db::Database::get());
    // Forgets the cache (tests that drop their database).
    static void clear_cache();
    // The record type's metadata; null when the process does not know it (any more).
    const db::ModelMeta* model_meta() const;
};

// "UserRole" -> "user role": the display name of a model that declares none.
std::string model_verbose_name(const std::string& model_name);
// Every blank-separated word with its first letter in upper case.
std::string capitalise_words(const std::string& text);

// A record an event is about, as stored now: its record type and the loaded row.
struct SourceObject {
    const db::ModelMeta* meta = nullptr;
    std::shared_ptr<void> record;
};

struct AdminEventType {
    std::int64_t id = 0;
    std::string name;
    std::int64_t event_type_id = 0;
    std::string description;
    std::string category;
    static const db::ModelMeta& meta();

    // "USER_CREATED" -> "User Created".
    std::string display_name() const;
    // "USER_CREATED (ID: 60000)".
    std::string full_identifier() const;
    std::string str() const { return full_identifier(); }
};

struct AdminEvent {
    std::int64_t id = 0;
    std::int64_t event_type_id = 0;
    std::int64_t source_model_id = 0;
    std::int64_t source_id = 0;
    std::string source_label;
    std::string operation;
    std::optional<std::int64_t> user_id;
    db::DateTime timestamp{};
    std::optional<std::string> group_context;
    std::optional<nlohmann::ordered_json> key_changes;
    bool processed = false;
    std::optional<nlohmann::ordered_json> rules_triggered;
    std::int32_t rules_triggered_count = 0;
    std::optional<std::string> hostname;
    std::optional<std::string> host_ip;
    std::optional<db::DateTime> acktime;
    static const db::ModelMeta& meta();

    static inline const std::map<std::string, std::string> _OPERATION_VERBS{
        {"CREATE", "created"},
        {"UPDATE", "modified"},
        {"DELETE", "deleted"},
        {"RESTORE", "restored"}};
    static constexpr int _SUMMARY_MAX_DIFF_FIELDS = 2;

    // The derived values read the registry cache and the acting user; none of them fails.
    // Server, User Role; the model name capitalised for a type the process no longer knows;
    // "Item" when the registry cannot be read.
    std::string entity_type_label(db::Database& d = db::Database::get()) const;
    // The acting user's username; "system" without one.
    std::string actor_label(db::Database& d = db::Database::get()) const;
    // source_label, else "#<source_id>", else "unknown".
    std::string entity_label() const;
    // "name: Lobby → Lobby-2; port: 22609 → 22610" for an update; empty otherwise.
    std::string diff_summary() const;
    // "Server 'Lobby-2' modified by 'ops1' (name: Lobby → Lobby-2)".
    std::string composed_summary(db::Database& d = db::Database::get()) const;
    // The same from the record-type label and the actor label already at hand (rows shown
    // together, whose users and record types come with them).
    std::string composed_summary_of(const std::string& entity_type, const std::string& actor) const;
    // The record-type label of a registry entry as entity_type_label gives it ("Item" for
    // none).
    static std::string entity_type_label_of(const std::optional<RecordType>& type);
    // The source record as stored now (a soft-deleted row still counts); nothing when its
    // record type is no longer known or no row has source_id. Database failures propagate.
    std::optional<SourceObject> source_object(db::Database& d = db::Database::get()) const;
    // Whether the event is at most 24 hours old.
    bool is_recent() const;
    // The type row (DoesNotExist when it is gone).
    AdminEventType type(db::Database& d = db::Database::get()) const;
    // "USER_CREATED - CREATE (<timestamp>)".
    std::string str(db::Database& d = db::Database::get()) const;
    // The daily roll-off's filter: events older than the drop-off date.
    static db::Q get_roll_off_filter_args(db::DateTime drop_off,
                                          const std::shared_ptr<spdlog::logger>& logger = {});
};

struct AdminEventComment : comment::CommentBaseModel {
    std::int64_t event_id = 0;
    static const db::ModelMeta& meta();
};

struct AdminEventHistory : db::HistoryActionBaseModel {
    std::int64_t id = 0;
    std::int64_t event_id = 0;
    static const db::ModelMeta& meta();
};

// One alert per receiving user; it has no acknowledgement of its own (its event's counts).
struct AdminAlert : event::AlertBase {
    std::int64_t event_id = 0;
    static const db::ModelMeta& meta();
    // "Acknowledged" when the event is, else "Unacknowledged".
    std::string get_status(db::Database& d = db::Database::get()) const;
    // "Alert: USER_CREATED".
    std::string str(db::Database& d = db::Database::get()) const;
};

void register_models();
void add_migrations(db::MigrationRegistry& r);
void add_record_type_migrations(db::MigrationRegistry& r);

// Inserts or updates one type row per table entry by name; logs "AdminEventType seed
// complete: %d created, %d updated" when a logger is given, then set_sequences. Returns the
// (created, updated) counts. Database failures propagate.
std::pair<int, int> run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                                     db::Database& d = db::Database::get());
// On PostgreSQL moves the type table's identifier sequence to its highest id; elsewhere
// nothing.
void set_sequences(db::Database& d = db::Database::get());

}  // namespace kestrane::admin_events
