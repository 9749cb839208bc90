// Database backups: where archives live (file URIs resolved inside the configured backup
// roots), the delete rule of a backup, the helpers that schedule, rename and trim backups, the
// reading of an archive's "backup_info.txt", the reconciliation of a backup folder with the
// backup table, and the web worker's executor of due saves and restores.
//
// The functions run on the calling thread's connection unless they take a database runner;
// they keep no state. An ExecuteBackup belongs to the web worker's thread.
#pragma once

#include <spdlog/logger.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db/query.hpp"
#include "options/models.hpp"
#include "options/scheduling.hpp"
#include "options/self_update.hpp"
#include "schedule/models.hpp"
#include "schedule/recurrence.hpp"

namespace kestrane::options {

// ---- exit codes of the installer's backup commands ----

struct BackupErrorType {
    int return_code = 0;
    const char* name = "";
    const char* error_message = "";
};
const std::vector<BackupErrorType>& SAVE_BACKUP_ERROR_TYPES();
const std::vector<BackupErrorType>& APPLY_BACKUP_ERROR_TYPES();
inline constexpr int SAVE_LAUNCH_ERROR = 7;
// The message of the code ("{}" left in place), or "Unknown error (code <n>)".
std::string get_save_backup_error_message(int code);
std::string get_apply_backup_error_message(int code);
// The message with its "{}" replaced by `detail`.
std::string fill_message(const std::string& message, const std::string& detail);

// ---- paths ----

enum class PathFlavour { Host, Posix, Windows };

// Thrown for a URI or name that cannot name an archive of the backup roots.
class BackupPathError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The URI's path part, percent-decoded (a leading "/" dropped with Windows rules), absolute and
// normalised; the host part is ignored. Throws BackupPathError "Invalid file uri <uri> :
// resulting path <path> not absolute" for anything else.
std::filesystem::path get_path_from_uri(const std::string& uri,
                                        PathFlavour flavour = PathFlavour::Host);
// get_path_from_uri with the host's rules, and the folder must lie inside one of the backup
// roots (BackupPathError "Backup location <uri> is outside the backup folders." otherwise).
std::filesystem::path get_backup_path(const std::string& uri);
// "file://" and the absolute path, percent-encoding what a URI path cannot hold.
std::string file_uri(const std::filesystem::path& folder);
// The folders archives may live in: `_KN_BACKUP_ROOTS` (folders separated by ":"), by
// default the "backups" folder of the site root.
std::vector<std::filesystem::path> backup_roots();
// Whether `folder` (absolute, normalised) is one of the roots or below one.
bool inside_backup_roots(const std::filesystem::path& folder);
// A backup name that is a plain file name: not empty, no "/", "\", NUL, and not "." or ".."
// nor containing "..".
bool is_plain_backup_name(const std::string& name);
// The archive of a backup: its folder (get_backup_path of `path`) joined with its name and
// ".zip". Throws BackupPathError for a name or path that cannot name one.
std::filesystem::path archive_path(const Backup& backup);

// ---- record rules ----

// The delete of one backup: its live links (their own delete), then the row, then its archive
// when there is one; file errors and unresolvable paths are ignored.
void delete_backup(Backup& backup, db::Database& d = db::Database::get());

// ---- scheduling helpers ----

// "%Y-%m-%dT%H:%M:%S.%fZ" (fraction and "Z" required) read as UTC; nothing otherwise.
std::optional<db::DateTime> add_timezone_to_datetime(const std::string& text);
// Thrown for a rule object without "start" or "frequency", or with values of the wrong kind.
class RecurrenceRuleError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};
// The recurrence of one rule object ("start", "end", "frequency", "interval", "setPos",
// "monthDay", "weekdays", "occurrenceCount"); nothing when "start" or "end" is not in the time
// form. Throws RecurrenceRuleError.
std::optional<schedule::Recurrence> get_reccurences_rule(const nlohmann::json& rule);
// The rule object of a stored recurrence as the API shows it (count under "occurenceCount",
// empty values left out); the empty text without a rule.
nlohmann::json recurrence_rule_json(const std::string& stored);

// "<name>_<%Y%m%d_%H%M%S of time>_<version>".
std::string backup_name_for(const std::string& name, db::DateTime time,
                            const std::string& version = running_version());

// Result of a scheduling helper: 0 done, 1 bad time in the rule, 2 duplicate name, 3 another
// error (in `error`).
struct ScheduleResult {
    int code = 0;
    std::string error;
};
// Creates the unmade backup, the save action (type 9) and their link; `data` may carry "user",
// "additionalData" and "recurrenceRule". Nothing is left behind on failure. Throws
// RecurrenceRuleError and BackupPathError (a location outside the backup roots or a name that
// is no plain file name) before anything is written.
ScheduleResult schedule_save_backup(const std::string& name, const std::string& location,
                                    const std::string& scheduled_time, const nlohmann::json& data,
                                    const std::string& username,
                                    db::Database& d = db::Database::get());
// Creates the apply action (type 10) of the backup and its link.
ScheduleResult schedule_apply_backup(const Backup& backup, const std::string& scheduled_time,
                                     const std::string& username,
                                     db::Database& d = db::Database::get());

// The changes of a schedule update, split.
struct ScheduleUpdate {
    std::vector<std::pair<std::string, db::Value>> backup;
    std::vector<std::pair<std::string, db::Value>> action;
    std::optional<std::string> changed_name;
};
// Nothing when the rule's time is not in the time form. Throws RecurrenceRuleError and
// BackupPathError (a new name or location that cannot name an archive of the backup roots).
std::optional<ScheduleUpdate> gen_field_to_update(const nlohmann::json& data);
// Applies the changes in one transaction, then renames a made backup's archive when its name
// changed: (0, ""), (1, error) when the records were not changed, (2, error) when the rename
// failed after they were.
std::pair<int, std::string> update_scheduled_backups(const ScheduledBackup& link,
                                                     const ScheduleUpdate& changes,
                                                     db::Database& d = db::Database::get());

// ---- archives and their description ----

// Key/value pairs of a "backup_info.txt" (text after a second "=" dropped; "KN Version" and
// "KN Revision" skipped), and "name" = the file name with ".zip" removed. Throws
// std::invalid_argument for a line without "=".
std::map<std::string, std::string> get_backup_info_from_file(const std::string& text,
                                                             const std::string& file_name);
// The archive's "backup_info.txt"; nothing when the file is no zip archive or has no such
// entry. Throws std::runtime_error for an entry too large to be a description.
std::optional<std::string> read_backup_info(const std::filesystem::path& archive);
// Whether the file opens as a zip archive.
bool is_zip_archive(const std::filesystem::path& file);

// Stores an uploaded archive in `folder` under a temporary name, reads and parses its
// description, then moves it to `file_name` without replacing a file: (0, description) or
// (1, error) with nothing left behind. `file_name` must be a plain name ending in ".zip".
std::pair<int, std::variant<std::map<std::string, std::string>, std::string>>
upload_and_get_backup_info(const std::filesystem::path& folder, const std::string& file_name,
                           const std::string& content);
// Records an uploaded archive; "" on success, else the reason ("This backup already exists."
// keeps the file, any other removes it).
std::string create_DB_entry_for_uploaded_backup(const std::map<std::string, std::string>& info,
                                                const std::filesystem::path& folder,
                                                const std::string& location,
                                                const std::string& file_name,
                                                const std::string& username,
                                                db::Database& d = db::Database::get());

// ---- trimming and reconciliation ----

// The oldest made backups beyond `max_recurrences` of the first settings row (none for -1 or
// no row), each logged.
std::vector<Backup> check_if_max_backups_reached(const std::shared_ptr<spdlog::logger>& logger,
                                                 db::Database& d = db::Database::get());
int check_and_delete_excess_backups(const std::shared_ptr<spdlog::logger>& logger,
                                    db::Database& d = db::Database::get());
// Brings the backup table in line with the archives of `folder`; returns 0.
int sync_backups_server_and_db(const std::filesystem::path& folder,
                               const std::shared_ptr<spdlog::logger>& logger,
                               db::Database& d = db::Database::get());
// sync_backups_server_and_db of the folder of backup settings row 1, when that folder
// resolves inside the backup roots and exists; returns whether it ran.
bool sync_backups_of_settings(const std::shared_ptr<spdlog::logger>& logger,
                              db::Database& d = db::Database::get());

// ---- the executor ----

// Thrown when a save or restore was handed to the installer: the worker running the executor
// ends. `status` is the installer's exit code of a save (0 for a restore).
class BackupExitRequest : public ProcessExitRequest {
  public:
    explicit BackupExitRequest(int status)
        : ProcessExitRequest("a database save or restore was handed to the installer"),
          status(status) {}
    int status;
};

struct ExecuteBackupOptions {
    std::filesystem::path site_root;  // holds INSTALLER_EXE
    // Runs the installer with that argument vector and environment and waits: its exit code.
    // Throws when it cannot be started or waited for. Default: launch_process and waitpid.
    std::function<int(const std::vector<std::string>&, const std::map<std::string, std::string>&)>
        run_and_wait;
    // Starts it detached; its pid or -1. Default: launch_process.
    std::function<pid_t(const std::vector<std::string>&, const std::map<std::string, std::string>&)>
        launch;
    std::function<db::DateTime()> now;  // default db::now
};

class ExecuteBackup {
  public:
    ExecuteBackup(DbRunner run_db_query, std::shared_ptr<spdlog::logger> logger,
                  ExecuteBackupOptions options = {});
    // One pass: clean-ups, the restore banner, then the earliest due save or restore, which
    // ends with BackupExitRequest. Passes on database errors.
    void start();

  private:
    void save_backup(ScheduledBackup& link, schedule::ScheduledAction& action, Backup& backup);
    void apply_backup(ScheduledBackup& link, schedule::ScheduledAction& action, Backup& backup);
    void create_new_action_from_recurrence(const schedule::ScheduledAction& action,
                                           const Backup& backup, db::Database& d);
    DbRunner run_;
    std::shared_ptr<spdlog::logger> logger_;
    ExecuteBackupOptions options_;
};

// The web worker's backup pass: each call runs one ExecuteBackup pass on the worker's runner
// (its BackupExitRequest passed on, which ends the worker's thread for its host to replace).
std::function<void()> backup_pass(DbRunner run_db_query, std::shared_ptr<spdlog::logger> logger);

// Creates a banner with a fresh slug (linked to its own delete page when `caption` is given).
void add_system_notification(const std::string& message, std::int64_t priority_id,
                             std::int64_t type_id, const std::optional<std::string>& caption,
                             db::Database& d = db::Database::get());

}  // namespace kestrane::options
