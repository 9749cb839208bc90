// The installer's backup commands: save_db_backup writes one archive (the media folder, a plain
// SQL dump of the PostgreSQL database and "backup_info.txt", every entry stored), and
// apply_db_backup restores one with the system's services stopped. A restore never leaves the
// system without a database: a safety dump is taken before the database is dropped, and loaded
// back when the new one cannot be made whole.
//
// The commands run on the installer's thread; nothing here keeps state between calls.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db/query.hpp"

namespace kestrane::options {

namespace db = kestrane::framework::db;

// This build's schema revision, written into archives and compared on restore.
const std::string& backup_revision();

// The values a backup or restore needs.
struct SettingsObject {
    std::filesystem::path media_folder;
    std::filesystem::path kn_directory;  // the site root
    std::string db_user, db_name, host_name, db_port, db_password;
    std::filesystem::path postgres_dir;  // its "bin" folder holds the tools; empty: the PATH
    bool is_postgres = false;
    bool is_localhost = false;
    std::string version;
    std::string revision;
};
// From the configuration file and the process settings.
SettingsObject read_settings_object();

// Services stopped and started around a restore, in this order both times.
const std::vector<std::string>& RESTORE_SERVICES();

// What a restore starts besides the database tools; replaceable for tests.
struct RestoreOptions {
    // "systemctl" (or "net") as found on the PATH.
    std::string service_tool;
    // The program run with "update_migrations" after the dump was loaded; default the site's
    // installer.
    std::string migrate_program;
    // A fresh connection to the system database, opened after the restore (the cleanup writes
    // into the restored database).
    std::function<std::shared_ptr<db::Database>()> open_database;
};

// Writes `backup_name` (".zip" added) in `backup_directory`; 0 or a save code, or the dump
// tool's exit status.
int save_db_backup(const std::string& backup_name, const std::string& backup_directory,
                   const SettingsObject& settings, const std::shared_ptr<spdlog::logger>& logger,
                   db::Database& d = db::Database::get());

// Restores `zip_file`; 0, an apply code, or the exit status of the first restore tool that
// failed (the old database then loaded back from the safety dump).
int apply_db_backup(const std::string& zip_file, const SettingsObject& settings,
                    const RestoreOptions& options, const std::shared_ptr<spdlog::logger>& logger);

// What the cleanup needs of the scheduled restore, read before the database is replaced.
struct ScheduledRestore {
    std::string link_slug;
    std::string action_slug;
    nlohmann::json action;  // the action's fields, to recreate it when the dump lacks it
};
// Nothing for the slug "1" (no scheduled restore); throws db::DoesNotExist for an unknown slug.
std::optional<ScheduledRestore> read_scheduled_restore(const std::string& scheduled_backup_slug,
                                                       db::Database& d);
// Marks the scheduled restore Completed (result 0) or Failed with the reason, creating the
// action and its link by slug when the restored database lacks them, and deletes the System
// Restore banners. Returns 0.
int backup_restore_cleanup(const std::string& backup_path,
                           const std::optional<ScheduledRestore>& restore, int result_of_restore,
                           db::Database& d);

// Registers save_db_backup, apply_db_backup and sync_backups with the installer.
void register_backup_commands(std::function<std::shared_ptr<db::Database>()> open_database);

}  // namespace kestrane::options
