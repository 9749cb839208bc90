// Records of the `rules` application: a rule (owned by one user, soft-deletable) with its event
// conditions and its actions, the link rows that tie conditions to groups, servers and cameras
// and actions to their target users, and the fixed tables of condition types and action types.
// The display texts with which pages, reports and administrative events describe a condition or
// an action live here too.
//
// Every save and delete of these rows goes through the data layer's model signals (pre_save,
// post_save, pre_delete, post_delete of each model's metadata); listeners attach to them there.
// Nothing in this module raises administrative events itself.
//
// Model metadata is built once and read-only afterwards (safe across threads). Record structs are
// plain values used by one thread at a time. Methods that read linked rows take the database to
// read from; database errors propagate as DatabaseError or soci::soci_error.
#pragma once

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"
#include "framework/db/static_data.hpp"

namespace kestrane::organization {
struct EnterpriseUser;
}

namespace kestrane::rules {

namespace db = kestrane::framework::db;

// ---- fixed tables ----

// Names of the condition types; code compares types by these names, never by their ids.
inline constexpr const char* NO_OPERATION = "no operation";
inline constexpr const char* STARTS = "starts";
inline constexpr const char* STOPS = "stops";
inline constexpr const char* STARTS_OR_STOPS = "starts or stops";
inline constexpr const char* LASTS_FOR_AT_LEAST = "lasts for at least";
inline constexpr const char* LASTED_FOR_AT_LEAST = "lasted for at least";
inline constexpr const char* STARTS_OR_STOPS_WITH_DURATION = "starts or stops with duration";

// The condition type a new condition gets.
inline constexpr std::int64_t DEFAULT_CONDITION_TYPE_ID = 1;

// One row of the condition type table.
struct ConditionTypeEntry {
    std::int64_t id = 0;
    std::string name;
    bool is_duration_type = false;
    db::Row fields() const {
        return {{"id", id}, {"name", name}, {"is_duration_type", is_duration_type}};
    }
};

// The seven condition types (members NO_OPERATION ... STARTS_OR_STOPS_WITH_DURATION, ids 1 to
// 7). Their rows are written by the schema history, not by the seeding.
const db::BunchMixin<ConditionTypeEntry>& EventConditionTypes();

// Action types: SendEmail (1, "SendEmail") and Alert (2, "Alert").
const db::BunchMixin<db::StaticType>& RuleActionTypes();
inline constexpr std::int64_t SEND_EMAIL_ACTION_TYPE_ID = 1;
inline constexpr std::int64_t ALERT_ACTION_TYPE_ID = 2;
// "send email" for 1, "display alert" for 2, "unknown" for any other id.
std::string action_type_display_text(std::optional<std::int64_t> action_type_id);

// How an e-mail action sends (not stored): Immediately (1, "Immediately") and Batch (2, "Batch");
// Batch stands for an action with `batch` set.
const db::BunchMixin<db::StaticType>& RuleFrequencyTypes();

// The refusal text of a malformed event type list.
inline constexpr const char* INVALID_EVENT_TYPE_IDS = "Enter only digits separated by commas.";
// Accepts digits separated by single commas ("6,7,8"); refuses blanks, signs and empty members.
db::FieldValidator comma_separated_integer_validator();

// ---- records ----

struct EventCondition;
struct Action;

// A rule: what its owner wants to happen for which events. Soft-deletable: a delete of a live
// rule stamps removalDate; a delete of a removed rule removes it for good with its conditions,
// actions and links.
struct Rule : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::int64_t owner_id = 0;

    static const db::ModelMeta& meta();
    std::string str() const;

    // The rule's conditions (`conditions`, also `ruleConditions`) and actions (`actions`, also
    // `ruleActions`), in id order.
    db::QuerySet<EventCondition> conditions(db::Database& d = db::Database::get()) const;
    db::QuerySet<EventCondition> ruleConditions(db::Database& d = db::Database::get()) const {
        return conditions(d);
    }
    db::QuerySet<Action> actions(db::Database& d = db::Database::get()) const;
    db::QuerySet<Action> ruleActions(db::Database& d = db::Database::get()) const {
        return actions(d);
    }
    // The owner; throws DoesNotExist when the row is gone.
    organization::EnterpriseUser owner(db::Database& d = db::Database::get()) const;

    // The roll-off's own delete of removed rules: those removed before the drop-off date.
    static db::Q get_roll_off_filter_args(db::DateTime drop_off,
                                          const std::shared_ptr<spdlog::logger>& logger = {});
    // The roll-off hook: rules need nothing beyond the filtered delete. Returns 0.
    static long long roll_off_data(db::DateTime drop_off,
                                   const std::shared_ptr<spdlog::logger>& logger = {});
};

// A condition type (fixed rows, see EventConditionTypes). A type in use cannot be deleted.
struct EventConditionType {
    std::int64_t id = 0;
    std::string name;
    bool is_duration_type = false;

    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
    // The row of that name; throws DoesNotExist when there is none.
    static EventConditionType by_name(const std::string& name,
                                      db::Database& d = db::Database::get());
};

// One condition of a rule: event types (comma-separated ids; empty: any), groups, servers and
// cameras (none linked: any) and how the event behaves in time.
struct EventCondition {
    std::int64_t id = 0;
    std::int64_t rule_id = 0;
    std::optional<std::string> eventType_id;
    bool onOpen = false;
    bool onClose = false;
    std::optional<std::int32_t> duration_in_seconds;
    std::int64_t condition_type_id = DEFAULT_CONDITION_TYPE_ID;

    static const db::ModelMeta& meta();
    std::string str() const;

    // Every id of the merged event type name map except the noisy camera types.
    static std::vector<std::int64_t> DEFAULT_EVENT_ID_TUPLE();
    // The ids of the camera, respectively server, event type table.
    static std::set<std::int64_t> CAMERA_EVENT_TYPE_IDS();
    static std::set<std::int64_t> SERVER_EVENT_TYPE_IDS();

    // eventType_id as integers in stored order, duplicates kept; empty for a null or empty text.
    // Throws std::invalid_argument for a stored text that is not a list of integers.
    std::vector<std::int64_t> eventType_id_list() const;
    std::vector<std::int64_t> event_camera_type_id_list() const;
    std::vector<std::int64_t> event_server_type_id_list() const;
    // The lower-case name of each listed id; an id the name map does not hold stands as its
    // decimal text.
    std::vector<std::string> eventType_name_list() const;
    std::vector<std::int64_t> group_id_list(db::Database& d = db::Database::get()) const;
    std::vector<std::int64_t> server_id_list(db::Database& d = db::Database::get()) const;
    std::vector<std::int64_t> camera_id_list(db::Database& d = db::Database::get()) const;

    EventConditionType condition_type(db::Database& d = db::Database::get()) const;
    Rule rule(db::Database& d = db::Database::get()) const;

    // "any event", "video loss, camera disconnected events", "any of 4 events".
    std::string display_event_type() const;
    // duration_in_seconds (0 when null) as "2 minutes", "90 seconds", "1 hour", "0 days".
    std::string formatted_duration() const;
    // The timing text for a condition of the named type: the duration form for the two
    // "lasts/lasted for at least" types with a duration, empty for other types with a
    // duration, else "starts", "stops", "starts or stops" or empty.
    std::string display_starts_or_stops(const std::string& condition_type_name) const;
    // The same, reading the condition's type.
    std::string display_starts_or_stops(db::Database& d = db::Database::get()) const;
    // Texts of the linked groups, servers and cameras as seen by `user` (absent: the rule's
    // owner): "any group" when none is linked, else the available names (or their count) with a
    // note on the unavailable ones. Nothing when include_unavailable is false and every linked
    // item is unavailable. display_camera is empty when no camera event type is listed.
    std::optional<std::string> display_group(const organization::EnterpriseUser* user = nullptr,
                                             bool include_unavailable = true,
                                             db::Database& d = db::Database::get()) const;
    std::optional<std::string> display_server(const organization::EnterpriseUser* user = nullptr,
                                              bool include_unavailable = true,
                                              db::Database& d = db::Database::get()) const;
    std::optional<std::string> display_camera(const organization::EnterpriseUser* user = nullptr,
                                              bool include_unavailable = true,
                                              db::Database& d = db::Database::get()) const;
};

// Link rows. Each link cascades from both ends.
struct EventConditionGroup {
    std::int64_t id = 0;
    std::int64_t group_id = 0;
    std::int64_t eventcondition_id = 0;
    static const db::ModelMeta& meta();
};
// One row per (condition, server).
struct EventConditionServer {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::int64_t eventcondition_id = 0;
    static const db::ModelMeta& meta();
};
// One row per (condition, camera).
struct EventConditionCamera {
    std::int64_t id = 0;
    std::int64_t camera_id = 0;
    std::int64_t eventcondition_id = 0;
    static const db::ModelMeta& meta();
};

// An action type; the name is cut to 384 characters instead of being refused.
struct ActionType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

// One action of a rule: what is done (send an e-mail, show an alert) and for which users.
struct Action {
    std::int64_t id = 0;
    std::int64_t rule_id = 0;
    std::int64_t actionType_id = 0;
    bool batch = false;

    static const db::ModelMeta& meta();
    // The log form: Action(rule=3, actionType='send email', batch=False).
    std::string str() const;

    // The target users in link order: the prefetched list when the action has one, else read.
    std::vector<std::int64_t> user_slug_ids(db::Database& d = db::Database::get()) const;
    // Filled when the action is read for building a decision tree, so that a walk's entries
    // know their target users without a query per event. Not stored.
    std::optional<std::vector<std::int64_t>> prefetched_user_slug_ids;
    Rule rule(db::Database& d = db::Database::get()) const;

    // "send email", "display alert" or "unknown".
    std::string display_type() const;
    // For a send-email action "in batch" or "immediately"; empty for other types.
    std::string display_qualifier() const;
    // The target users as seen by `user` (absent: the rule's owner): a target is available when
    // it is among `live_users`, not removed, and its group lies in the viewer's subtree; the
    // viewer shows as "me". Nothing when include_unavailable is false and none is available.
    std::optional<std::string> get_display_target(
        const std::vector<organization::EnterpriseUser>& live_users,
        const organization::EnterpriseUser* user = nullptr, bool include_unavailable = true,
        db::Database& d = db::Database::get()) const;
};

// One row per (target user, action).
struct ActionUserSlug {
    std::int64_t id = 0;
    std::int64_t user_slug_id = 0;
    std::int64_t action_id = 0;
    static const db::ModelMeta& meta();
};

// The one row (id 1) whose `stamp` grows with every write to the tables a rule tree is built
// from (rules, conditions, their links, actions and their target users), in the transaction of
// that write; readers compare it with the value they last loaded at (see change_stamp.hpp).
struct RuleChangeStamp {
    std::int64_t id = 0;
    std::int64_t stamp = 0;
    static const db::ModelMeta& meta();
};

// ---- display helpers ----

// The text of a list of linked items: with include_unavailable and unavailable items the note
// " (N unavailable item[s])"; without it, nothing when every item is unavailable. More than
// three available items show as "N items " and the note, else the names joined by ", " and the
// note.
std::optional<std::string> get_rule_item_display_string(std::size_t total, std::size_t available,
                                                        std::size_t unavailable,
                                                        bool include_unavailable,
                                                        const std::string& item,
                                                        const std::vector<std::string>& names);
// "me" when `shown` is the viewer, else the shown user's full name.
std::string get_relative_name_of_user(const organization::EnterpriseUser& shown,
                                      const organization::EnterpriseUser* viewer);

// ---- application ----

// The fixed tables the static-data service publishes: {"ruleActionTypes": [{"id", "name"}...],
// "ruleFrequencyTypes": [...]}.
nlohmann::json static_data_json();

// Registers the models (and those of the organization they refer to).
void register_models();
// Adds the `rules` schema history.
void add_migrations(db::MigrationRegistry& registry);
// Upserts the action types, then on PostgreSQL moves the action type sequence past the highest
// id. Database errors propagate.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

}  // namespace kestrane::rules
