// Scheduled actions of the `schedule` application: the common record of every timed job
// (`ScheduledAction`), its fixed type and status tables, the groups of type identifiers, the
// registry of child kinds through which an action reaches its target, and the rules that say
// who may edit or delete an action, its bulk delete and the retention clean-up.
//
// Child kinds live in the modules that own their targets (recorders, versions, backups,
// gateways); each registers itself here when its module's models are registered, so that this
// module reaches every kind without including a module above it. Register before serving, from
// one thread; afterwards the registry is read-only and the functions are safe to call from
// several threads, each on its own connection.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/db/static_data.hpp"
#include "organization/models.hpp"
#include "schedule/recurrence.hpp"

namespace kestrane::schedule {

namespace db = kestrane::framework::db;

// ---- fixed tables ----

// UPDATE_TYPES: the action types by member name.
const db::BunchMixin<db::StaticType>& UPDATE_TYPES();
namespace UpdateTypes {
inline constexpr std::int64_t ServerVersionUpdate = 1;
inline constexpr std::int64_t ServerConfigChange = 2;
inline constexpr std::int64_t WebserviceVersionUpdate = 4;
inline constexpr std::int64_t KTRVersionUpdate = 5;
inline constexpr std::int64_t ServerMaintenance = 6;
inline constexpr std::int64_t ServerEnhancedAuth = 7;
inline constexpr std::int64_t ServerConfigSave = 8;
inline constexpr std::int64_t SaveBackup = 9;
inline constexpr std::int64_t ApplyBackup = 10;
}  // namespace UpdateTypes

// ACTION_STATUSES: the action statuses by member name.
const db::BunchMixin<db::Status>& ACTION_STATUSES();
namespace ActionStatuses {
inline constexpr std::int64_t Scheduled = 1;
inline constexpr std::int64_t Pending = 2;
inline constexpr std::int64_t Processing = 3;
inline constexpr std::int64_t Downloading = 4;
inline constexpr std::int64_t Installing = 5;
inline constexpr std::int64_t Failed = 6;
inline constexpr std::int64_t Completed = 7;
}  // namespace ActionStatuses

// Groups of type identifiers.
inline const std::vector<std::int64_t> SERVER_UPDATE_TYPE_IDS = {1, 2, 6, 7, 8};
inline const std::vector<std::int64_t> KTR_UPDATE_TYPE_IDS = {5};
inline const std::vector<std::int64_t> WEBSERVICE_UPDATE_TYPE_IDS = {4};
inline const std::vector<std::int64_t> BACKUP_UPDATE_TYPE_IDS = {9, 10};
// Backup type name -> record type number of the backup API, and the number's text -> type id.
inline const std::map<std::string, int> BACKUP_RECORD_TYPE = {{"Save KN backup", 0},
                                                              {"Apply KN backup", 1}};
inline const std::map<std::string, std::int64_t> BACKUP_RECORD_TYPE_REVERSE = {{"0", 9}, {"1", 10}};

inline const std::vector<std::int64_t> EDITABLE_ACTION_STATUSES = {1};
inline const std::vector<std::int64_t> DELETABLE_ACTION_STATUSES = {1, 2, 3, 4, 5, 6, 7};

// The backup settings row that the seeding makes sure of.
inline constexpr const char* DEFAULT_BACKUP_FOLDER = "backups";
inline constexpr int MAX_NUMBER_OF_BACKUPS = 5;
// The file URI of the folder "backups" under the site root (DEFAULT_BACKUP_PATH).
std::string DEFAULT_BACKUP_PATH();

inline constexpr const char* EVALUATED_QUERY_TEXT = "Can't bulk delete evaluated query";

// ---- records ----

struct UpdateType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct ActionStatus : db::StatusBaseModel {
    static const db::ModelMeta& meta();
};

struct ScheduledAction : db::SlugifyModel, db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    db::DateTime scheduledTime{};
    std::int64_t status_id = ActionStatuses::Scheduled;
    std::int64_t updateType_id = 0;
    std::optional<std::string> additionalData = std::string();
    std::string failureReason;
    std::string username;
    // The stored RFC 2445 text; empty for a one-off action.
    std::string recurrences;

    static const db::ModelMeta& meta();

    // The action type's name, " update at " and scheduledTime as text.
    std::string str() const;
    // The stored recurrence, read. Throws RecurrenceError for a text that cannot be read.
    Recurrence recurrence() const { return parse_recurrence(recurrences); }
    void set_recurrence(const Recurrence& r) { recurrences = serialize_recurrence(r); }

    // The child row of that per-recorder kind (1, 2, 6, 7 or 8) that points to this action, the
    // first by identifier with removed rows included; nothing when there is none or the type
    // has no registered kind.
    struct ChildRef {
        const db::ModelMeta* meta = nullptr;
        std::int64_t id = 0;
        std::optional<std::int64_t> server_id;
        bool removed = false;
    };
    std::optional<ChildRef> get_scheduled_action(std::int64_t update_type_id,
                                                 db::Database& d = db::Database::get()) const;

    // The long and condensed texts of the recurrence (see recurrence.hpp); nothing when the
    // action has no rule (long) or no recurrence (condensed). Throw RecurrenceError for a text
    // that cannot be read.
    std::optional<std::string> recurrences_display() const;
    std::optional<std::string> condensed_recurrences_display() const;
};

// ---- child kinds ----

// One kind of child row that points to ScheduledAction through `scheduledAction`. Kinds with a
// `server` field are per-recorder kinds; their permission rule decides whether a user may touch
// the child of a recorder (nothing: a child without a recorder).
struct ChildKind {
    const db::ModelMeta* meta = nullptr;
    // The action types whose child this kind is.
    std::vector<std::int64_t> update_type_ids;
    // The name by which an action reaches its children of this kind.
    std::string related_name;
    bool per_recorder = false;
    std::function<bool(const organization::EnterpriseUser&, std::optional<std::int64_t> server_id,
                       db::Database&)>
        server_permission;
    // The children of this kind that the user may see (get_visible_scheduled_actions).
    std::function<db::Q(const organization::EnterpriseUser&, db::Database&)> visible;
};

// Adds a kind; a kind of a model already registered replaces it. Per-recorder kinds keep the
// order in which they are registered (the order of the recorder action type table).
void register_child_kind(ChildKind kind);
std::vector<ChildKind> child_kinds();
std::vector<ChildKind> per_recorder_child_kinds();
// The per-recorder kind of that action type, or nothing.
std::optional<ChildKind> child_kind_for_type(std::int64_t update_type_id);

// Soft-deletes the child's action (its own delete: for good when it was already removed), then
// the child by the soft-delete rule. `child` is a record of `meta`.
void delete_child(const db::ModelMeta& meta, void* child, bool permanentDelete = false,
                  db::Database& d = db::Database::get());
// Restores the child's action, then the child.
void undelete_child(const db::ModelMeta& meta, void* child, db::Database& d = db::Database::get());

// ---- permissions ----

// Whether the user may act on the action: for a per-recorder type the kind's permission rule
// on the recorder of the action's child; true for the other types.
bool user_has_permissions_for_schedule(const ScheduledAction& action,
                                       const organization::EnterpriseUser& user,
                                       db::Database& d = db::Database::get());
// The permission and a status in EDITABLE_ACTION_STATUSES.
bool is_scheduled_action_editable(const organization::EnterpriseUser& user,
                                  const ScheduledAction& action,
                                  db::Database& d = db::Database::get());
// The permission and a status in DELETABLE_ACTION_STATUSES.
bool is_scheduled_action_deletable(const organization::EnterpriseUser& user,
                                   const ScheduledAction& action,
                                   db::Database& d = db::Database::get());

// ---- bulk delete and clean-up ----

// A pending selection of actions for bulk_delete. Reading its rows through rows() fetches them
// once; from then on the selection counts as evaluated and bulk_delete refuses it.
class ActionQuery {
  public:
    explicit ActionQuery(db::QuerySet<ScheduledAction> qs) : qs_(std::move(qs)) {}
    const std::vector<ScheduledAction>& rows();
    bool evaluated() const { return rows_.has_value(); }
    const db::QuerySet<ScheduledAction>& query() const { return qs_; }

  private:
    db::QuerySet<ScheduledAction> qs_;
    std::optional<std::vector<ScheduledAction>> rows_;
};

// Thrown by bulk_delete for an evaluated selection (EVALUATED_QUERY_TEXT).
class EvaluatedQueryError : public std::logic_error {
  public:
    EvaluatedQueryError() : std::logic_error(EVALUATED_QUERY_TEXT) {}
};

// Soft-deletes the selected actions and their live per-recorder children with one removal
// time, leaving alone the children (and their actions) of kinds whose permission rule refuses
// the user. Returns (children removed, removal time). Throws EvaluatedQueryError and changes
// nothing for an evaluated selection. Runs in one transaction.
std::pair<long long, db::DateTime> bulk_delete(const organization::EnterpriseUser& user,
                                               ActionQuery& actions,
                                               db::Database& d = db::Database::get());
std::pair<long long, db::DateTime> bulk_delete(const organization::EnterpriseUser& user,
                                               const db::QuerySet<ScheduledAction>& actions,
                                               db::Database& d = db::Database::get());

// The retention clean-up: the live actions due before now minus the root group's event
// retention, and every child of every registered kind that points to them, get removalDate =
// now. Nothing happens without a root group. Returns the number of actions removed.
long long clean(const std::shared_ptr<spdlog::logger>& logger = {},
                db::Database& d = db::Database::get());

// The condition on scheduled actions that keeps those with a child row in the user's visible
// part of the group tree (by the registered kinds' visibility rules) whose action is live: a
// sub-select per kind, no rows read to build it.
db::Q visible_scheduled_actions_condition(const organization::EnterpriseUser& user,
                                          db::Database& d = db::Database::get());
// The live actions whose child row lies in the user's visible part of the group tree, by the
// registered kinds' visibility rules; their ids in order, read with one statement.
std::vector<std::int64_t> visible_scheduled_action_ids(const organization::EnterpriseUser& user,
                                                       db::Database& d = db::Database::get());

// ---- seeding ----

// Makes sure of backup settings row 1; returns true when it was created, nothing while the
// owner's history has not created the table yet. Filled by the module that owns the settings.
using BackupSettingsHook = std::function<std::optional<bool>(db::Database&)>;
void set_backup_settings_hook(BackupSettingsHook hook);

// The seeding of this application: the types, the statuses, the backup settings row (logging
// "Global backup settings created." or "Global backup settings already exist."), then on
// PostgreSQL the identity sequence of the type table.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

// The models of this application, referenced tables first.
std::vector<const db::ModelMeta*> schedule_models();
void register_models();
// Adds the schema history of this application.
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::schedule
