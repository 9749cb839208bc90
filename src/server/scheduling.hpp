// Scheduled server actions: the per-recorder child items of a scheduled action (version update,
// configuration push and save, maintenance mode, enhanced authentication), the table of server
// action types that says how each kind is carried out, the builders of the recorder operations'
// arguments, the selection of due items and the permission rules on a recorder.
//
// The recorder session and the importer's connection wrapper belong to the importer; this file
// names them as the small interfaces the type table needs (Quorlen, ZqapiServerConnection),
// which the importer implements.
//
// Model metadata and the type table are built once and read-only afterwards (safe across
// threads). Records are plain values used by one thread at a time.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/db/static_data.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "server/models.hpp"

namespace kestrane::server {

// ---- items ----

// The base of every per-recorder item.
struct BaseScheduledServerItem : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::optional<std::int64_t> scheduledAction_id;
};

struct ServerScheduledUpdate : BaseScheduledServerItem {
    std::int64_t serverVersion_id = 0;
    static constexpr const char* component_name = "serverVersion";
    static const db::ModelMeta& meta();
    // "Scheduled update for " + server name.
    std::string str(db::Database& d = db::Database::get()) const;
};

struct ScheduledConfigChange : BaseScheduledServerItem {
    std::int64_t config_id = 0;
    static constexpr const char* component_name = "config";
    static const db::ModelMeta& meta();
    // "Scheduled configuration change " + configuration name + " for " + server name.
    std::string str(db::Database& d = db::Database::get()) const;
};

struct ScheduledMaintenance : BaseScheduledServerItem {
    bool maintenance = true;
    static constexpr const char* component_name = nullptr;
    static const db::ModelMeta& meta();
    // server name + " scheduled for maintenance".
    std::string str(db::Database& d = db::Database::get()) const;
};

struct ScheduledConfigSave : BaseScheduledServerItem {
    std::string name;
    static constexpr const char* component_name = nullptr;
    static const db::ModelMeta& meta();
    // "Scheduled configuration save for " + server name.
    std::string str(db::Database& d = db::Database::get()) const;
};

// A reviewer password whose enciphered form would not fit the column.
class ReviewerPasswordError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};
// The longest reviewer password, in UTF-8 bytes, whose enciphered form fits the column whole.
inline constexpr std::size_t MAX_REVIEWER_PASSWORD_BYTES = 95;
inline constexpr const char* REVIEWER_PASSWORD_TOO_LONG_TEXT =
    "The reviewer password is too long: it may have at most 95 bytes in UTF-8.";

struct ScheduledEnhancedAuth : BaseScheduledServerItem {
    // Vault texts of the two reviewer passwords (the enciphered password first).
    std::optional<std::string> firstReviewer;
    std::optional<std::string> secondReviewer;
    static constexpr const char* component_name = nullptr;
    static const db::ModelMeta& meta();
    // "Scheduled password strengthening for " + server name.
    std::string str(db::Database& d = db::Database::get()) const;

    // The clear password; empty text for an empty column. A stored text whose password part
    // cannot be deciphered gives nothing (and the vault's log line).
    std::optional<std::string> clear_firstReviewer() const;
    std::optional<std::string> clear_secondReviewer() const;
    // Stores the vault text of the password under the vault's default key (empty text for an
    // empty password); not saved. Throws ReviewerPasswordError and changes nothing for a password
    // of more than MAX_REVIEWER_PASSWORD_BYTES bytes.
    void set_clear_firstReviewer(const std::string& password);
    void set_clear_secondReviewer(const std::string& password);
};

// Deletes the item's scheduled action first, then the item (soft delete; permanentDelete, or
// an item already removed, deletes for good). `undelete_item` restores the action, then the
// item.
template <class T>
void remove_item(T& item, bool permanentDelete = false, db::Database& d = db::Database::get()) {
    schedule::delete_child(T::meta(), &item, permanentDelete, d);
}
template <class T>
void undelete_item(T& item, db::Database& d = db::Database::get()) {
    schedule::undelete_child(T::meta(), &item, d);
}

using ScheduledServerItem =
    std::variant<ServerScheduledUpdate, ScheduledConfigChange, ScheduledConfigSave,
                 ScheduledMaintenance, ScheduledEnhancedAuth>;

// ---- what the recorder operations get ----

// A configuration as it is handed to the recorder session: the normal and secure settings files.
struct ServerConfigContents {
    std::string normal;
    std::optional<std::string> secure;
    bool operator==(const ServerConfigContents&) const = default;
};

// The caller's database runner (RunDatabaseQuery).
using RunDbQuery = std::function<void(const std::function<void()>&)>;

// The `data` argument of the configuration save.
struct ConfigSaveData {
    ScheduledConfigSave action;
    std::shared_ptr<spdlog::logger> logger;
    RunDbQuery run_db_query;
};

// One keyword argument of an apply operation.
using ApplyArgument =
    std::variant<std::monostate, bool, std::int64_t, std::string, ServerConfigContents,
                 std::map<std::string, std::string>, ConfigSaveData>;
// The keyword arguments by parameter name; empty: the action is not to be carried out.
using ApplyArguments = std::map<std::string, ApplyArgument>;

using ParseFunc = std::function<ApplyArguments(const ScheduledServerItem&, const RunDbQuery&,
                                               const std::shared_ptr<spdlog::logger>&)>;

// The recorder session of a logged-in recorder connection (implemented by the importer). Used
// on the importer's polling thread only. Each operation sends one request to the recorder and
// returns whether the recorder took it (false for a refusal or a library error); none throws
// for a recorder's answer.
class Quorlen {
  public:
    virtual ~Quorlen() = default;
    // Asks the recorder to download and install that version; its progress arrives later as
    // update status callbacks.
    virtual bool apply_software_update(const std::string& download_link,
                                       const std::string& version_hash,
                                       const std::string& version_name) = 0;
    // Imports the normal part and then the secure part (refused when a secure part is given
    // while enhanced_auth is unknown), then pushes the maps by map identifier.
    virtual bool apply_config(const ServerConfigContents& server_config,
                              const std::map<std::string, std::string>& guid_to_map_dict,
                              std::optional<bool> enhanced_auth, bool is_failover) = 0;
    // With both reviewer passwords: the second reviewer's authentication; otherwise the move
    // to secure passwords under the group's ownership name.
    virtual bool migrate_system_to_secure_passwords(std::optional<std::int64_t> group_id,
                                                    const std::string& first_reviewer,
                                                    const std::string& second_reviewer) = 0;
};
// The importer's connection wrapper of one recorder (implemented by the importer).
class ZqapiServerConnection {
  public:
    virtual ~ZqapiServerConnection() = default;
    virtual bool has_library_handle() const = 0;
    // Whether the recorder is connected and logged in now.
    virtual bool isConnected() const = 0;
    // The session once logged in, else null.
    virtual Quorlen* session() const = 0;
};

// What an object selector is given and gives back.
using SelectorObject = std::variant<std::monostate, ZqapiServerConnection*, Quorlen*>;
using ObjectSelector = std::function<SelectorObject(const SelectorObject&)>;

// The recorder session of the wrapper when it has both a library handle and a session;
// nothing otherwise (no wrapper included).
SelectorObject get_zqapi_object(const SelectorObject& connection);
SelectorObject identity(const SelectorObject& o);

// ---- the type table ----

struct ServerUpdateTypes {
    db::StaticType updateType;
    const db::ModelMeta* model = nullptr;
    std::optional<std::vector<std::string>> related_fields;
    bool check_server_status = false;
    ParseFunc parse_func;
    std::string apply_func_name;
    bool depends_on_server_connection = false;
    ObjectSelector object_selector;
    std::string related_name;
};

// The rows by update type identifier, in row order (1, 2, 8, 6, 7).
const std::vector<std::pair<std::int64_t, ServerUpdateTypes>>& SERVER_ACTION_TYPES_ID_MAP();
// The row of that type, or nothing (4, 5, 9, 10 and unknown identifiers).
std::optional<ServerUpdateTypes> get_server_action_type(std::int64_t update_type_id);
// The item models in row order.
std::vector<const db::ModelMeta*> get_all_scheduling_models();
// "server", "scheduledAction", "scheduledAction__updateType" followed by the given names.
std::vector<std::string> get_select_related_fields(const std::vector<std::string>& names = {});

// ---- argument builders ----

// download_link, version_hash, version_name of the target version.
ApplyArguments parse_version_data(const ScheduledServerItem& item, const RunDbQuery& run_db_query,
                                  const std::shared_ptr<spdlog::logger>& logger);
// server_config, guid_to_map_dict, enhanced_auth, is_failover false; empty when a file could
// not be read.
ApplyArguments parse_config_data(const ScheduledServerItem& item, const RunDbQuery& run_db_query,
                                 const std::shared_ptr<spdlog::logger>& logger);
// data: the item, the logger and the runner.
ApplyArguments parse_scheduled_config_save_data(const ScheduledServerItem& item,
                                                const RunDbQuery& run_db_query,
                                                const std::shared_ptr<spdlog::logger>& logger);
// maintenance: the item's flag.
ApplyArguments parse_maintenance_data(const ScheduledServerItem& item,
                                      const RunDbQuery& run_db_query,
                                      const std::shared_ptr<spdlog::logger>& logger);
// group_id, first_reviewer, second_reviewer. Throws ReviewerPasswordError when a stored
// reviewer password cannot be deciphered, so the action fails instead of running without it.
ApplyArguments parse_enhanced_auth_data(const ScheduledServerItem& item,
                                        const RunDbQuery& run_db_query,
                                        const std::shared_ptr<spdlog::logger>& logger);

// Reads a configuration for a push: its normal file, the secure file when the server uses
// enhanced authentication, and the map files linked to the normal file, stopping at the first
// unreadable file (each failure logged with LogException).
class ConfigParser {
  public:
    ConfigParser(const ScheduledConfigChange& item, RunDbQuery run_db_query,
                 std::shared_ptr<spdlog::logger> logger, db::Database& d = db::Database::get());
    // The four arguments, or an empty result when a file could not be read.
    ApplyArguments parse();
    bool failed() const { return failed_; }

  private:
    std::optional<std::string> read(const std::string& stored, const std::string& context);
    ScheduledConfigChange item_;
    RunDbQuery run_;
    std::shared_ptr<spdlog::logger> logger_;
    db::Database* db_;
    bool enhanced_auth_ = false;
    bool failed_ = false;
};

// ---- due items ----

// The live items of T that satisfy the status condition (a condition on the item, such as
// Q("scheduledAction__status", 1)) and the further conditions, whose server and action are live,
// whose action is due (scheduledTime at or before now) and, for a kind with a component, whose
// component is live; loaded with their action, server and component.
// `now` replaces the current time (the executor's clock).
template <class T>
db::QuerySet<T> get_queryset_for_scheduled_action(
    const db::Q& status_condition,
    const std::vector<std::pair<std::string, db::Value>>& further = {},
    db::Database& d = db::Database::get(), std::optional<db::DateTime> now = std::nullopt) {
    std::vector<std::string> related = {"scheduledAction", "server"};
    auto qs =
        db::QuerySet<T>(d)
            .live()
            .filter(status_condition)
            .filter("server__removalDate__isnull", true)
            .filter("scheduledAction__removalDate__isnull", true)
            .filter("scheduledAction__scheduledTime__lte", db::Value(now.value_or(db::now())));
    if constexpr (T::component_name != nullptr) {
        qs = qs.filter(std::string(T::component_name) + "__removalDate__isnull", true);
        related.push_back(T::component_name);
    }
    for (const auto& [k, v] : further) qs = qs.filter(k, v);
    return qs.select_related(related);
}

// ---- permissions ----

// A superuser whose first membership in exactly the server's group has the role Full Admin.
bool user_is_full_server_admin(const organization::EnterpriseUser& user, const Server& server,
                               db::Database& d = db::Database::get());
// For the enhanced-authentication kind user_is_full_server_admin; true for every other kind.
bool user_has_server_permissions_for_schedule(const organization::EnterpriseUser& user,
                                              const Server& server, const db::ModelMeta& kind,
                                              db::Database& d = db::Database::get());
// user_is_full_server_admin and the server is not on enhanced authentication yet.
bool is_auth_update_allowed(const organization::EnterpriseUser& user, const Server& server,
                            db::Database& d = db::Database::get());

// Registers the item models and their kinds with the schedule application (row order).
void register_scheduling_models();

}  // namespace kestrane::server
