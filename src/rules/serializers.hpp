// The REST representation of rules and condition types, and the rule editor behind it: how a
// rule body is read and checked for the caller, and how a rule's conditions and actions are
// replaced whole inside one transaction.
//
// The serializers are built once and shared read-only by the request threads; the functions
// run on the calling thread's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/rest/serializers.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"

namespace kestrane::rules {

namespace rest = framework::rest;

// Link rows are written this many to an insert statement.
inline constexpr int BULK_CREATE_BATCH_SIZE = 1000;
// The internal keys of the duration and condition type values; the messages use their words.
inline constexpr const char* DURATION_IN_SECONDS_KEY = "duration_in_seconds";
inline constexpr const char* CONDITION_TYPE_KEY = "condition_type";
// The longest duration a condition may ask for: 2^26 s, the largest that every stored and
// compiled form of a duration holds.
inline constexpr std::int64_t MAX_DURATION_IN_SECONDS = 67108864;
// The most conditions and actions one rule may hold. A rule is written, audited (a row per
// condition and action) and compiled into the decision tree whole, and every rule list
// carries it whole, so its size is what one request costs everyone else. Rules built on the
// page hold a handful of each; 500 leaves room for any generated rule while keeping a write
// and a list answer to a fraction of a second.
inline constexpr std::size_t MAX_RULE_CONDITIONS = 500;
inline constexpr std::size_t MAX_RULE_ACTIONS = 500;
// Event type ids of administrative events.
inline constexpr std::int64_t ADMIN_EVENT_TYPE_MIN = 60000;
inline constexpr std::int64_t ADMIN_EVENT_TYPE_MAX = 69999;
inline constexpr const char* ADMIN_EVENT_RULES_TEXT =
    "You do not have permission to modify rules that include admin event types.";

// id, name, is_duration_type.
std::shared_ptr<rest::ModelSerializer> EventConditionTypeSerializer();
// id, owner (slug), conditions, actions, removalDate: the rule document, read side. The owner,
// conditions and actions come from the rows the records were loaded with (see
// rule_document_prefetch), else from the database for the record shown. Writes go through
// read_rule_body and write_rule. Reusable by any API that shows rules.
std::shared_ptr<rest::ModelSerializer> RuleSerializer();

// What a query of rules prefetches so that RuleSerializer reads the conditions and actions
// (with their groups, servers, cameras and target users) of a whole page in a fixed number of
// statements; select_related "owner" as well.
const std::vector<std::string>& rule_document_prefetch();
// The condition and action documents of one stored rule, in id order.
rest::json condition_documents(std::int64_t rule_id, db::Database& d = db::Database::get());
rest::json action_documents(std::int64_t rule_id, db::Database& d = db::Database::get());

// One condition as it will be stored.
struct ConditionInput {
    std::optional<std::string> eventType_id;
    bool onOpen = false;
    bool onClose = false;
    std::optional<std::int32_t> duration_in_seconds;
    std::int64_t condition_type_id = DEFAULT_CONDITION_TYPE_ID;
    std::vector<std::int64_t> groups, servers, cameras;
};
// One action as it will be stored.
struct ActionInput {
    std::int64_t actionType_id = 0;
    bool batch = false;
    std::vector<std::int64_t> users;
};
// A checked rule body: what it sets (absent: left as stored, PATCH only).
struct RuleInput {
    std::optional<std::int64_t> owner_id;
    std::optional<std::vector<ConditionInput>> conditions;
    std::optional<std::vector<ActionInput>> actions;
};

// Whether `id` is the id of an administrative event type.
bool is_admin_event_type(std::int64_t id);
// Whether a body's "conditions" array holds a condition object whose "eventTypes" hold an
// administrative id as an integer or a text of digits (other elements ignored).
bool body_names_admin_event_types(const rest::json& body);
// Whether a stored rule's conditions name an administrative event type.
bool rule_names_admin_event_types(std::int64_t rule_id, db::Database& d = db::Database::get());

// Reads and checks a rule body for `caller`, the user of `request` (who may name the groups,
// recorders, cameras and users within the request's declared scopes of them): open and close
// from the condition type, the field checks of each condition and action, the owner rules and
// the duration rules. `partial` (PATCH) lets top-level keys be absent. Throws rest::ApiError:
// 400 with the error document (per field, nested per condition or action), 403 with a "detail"
// text for what the caller may not name. Throws std::runtime_error when one of the fixed
// condition types is missing from its table. Reads only.
RuleInput read_rule_body(const framework::http::Request& request, const rest::json& body,
                         const organization::EnterpriseUser& caller, bool partial,
                         db::Database& d = db::Database::get());

// Replaces every condition of the rule (with its links) by `conditions`, in order, with the
// rule signals suppressed; links go in bulk, BULK_CREATE_BATCH_SIZE rows a statement.
void save_conditions(const Rule& rule, const std::vector<ConditionInput>& conditions,
                     db::Database& d = db::Database::get());
// The same for the actions and their target users, in a nested transaction.
void save_actions(const Rule& rule, const std::vector<ActionInput>& actions,
                  db::Database& d = db::Database::get());

// Stores a checked body inside the caller's transaction: a new rule with its conditions and
// actions (the creation is reported once the transaction commits), or an existing rule's own
// fields and, where the body carried them, its conditions and actions, each replacement between
// two aspect snapshots. The creation and change reports are made once the caller's transaction
// commits, so a write that rolls back reports nothing. Database failures propagate (the caller's
// transaction then rolls back whole).
void write_rule(Rule& rule, const RuleInput& input, bool created,
                db::Database& d = db::Database::get());

}  // namespace kestrane::rules
