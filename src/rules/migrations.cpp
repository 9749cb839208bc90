// The schema history of the rules application. Each step spells out the tables as they were at
// that point; none reads today's record metadata. The data steps work on the stored rows: their
// deletes remove rows for good, and removed rules are treated like live ones.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "framework/db/history.hpp"
#include "rules/models.hpp"

namespace kestrane::rules {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::Engine;
using db::MigrationContext;
using db::Value;

using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;

// These names are part of the history. With a changed value here, the old steps would create or
// read a different table from the one that databases already migrated still hold.
constexpr const char* kRule = "rules_rule";
constexpr const char* kCondition = "rules_eventcondition";
constexpr const char* kAction = "rules_action";
constexpr const char* kActionType = "rules_actiontype";
constexpr const char* kConditionType = "rules_eventcondition_type";
constexpr const char* kGroupLink = "rules_eventcondition_group";
constexpr const char* kServerLink = "rules_eventcondition_server";
constexpr const char* kCameraLink = "rules_eventcondition_camera";
constexpr const char* kUserLink = "rules_actionuser_slug";
constexpr const char* kUser = "organization_enterpriseuser";
constexpr const char* kChangeStamp = "rules_rulechangestamp";

// Target-user links are written this many at a time.
constexpr std::size_t kLinkBatch = 1000;

// Steps 0001 and 0003 both take the column from here, so the alteration in 0003 restates exactly
// what 0001 created.
ColumnDef event_type_ids() {
    return chr("eventType_id", 256, true);
}

// The form that step 0005 gives the text column of 0001: the same kind, now with a default. Step
// 0007 removes the column.
ColumnDef additional_data() {
    ColumnDef c = col("additionalData", ColumnKind::Text);
    c.default_value = Value(std::string());
    return c;
}

// A link table of conditions, one row per (condition, other).
db::TableDef condition_link(const char* table, const std::string& column,
                            const std::string& target) {
    // The unique index keeps a pair from being stored twice. Its name is derived from the table,
    // as in rules_eventcondition_camera_uniq, and the record metadata spells out the same name, so
    // the two must stay equal. The group link table is not built here and has no such index.
    return {.name = table,
            .columns = {id(), fk("eventcondition_id", kCondition), fk(column, target)},
            .indexes = {{.name = std::string(table) + "_uniq",
                         .columns = {"eventcondition_id", column},
                         .unique = true}}};
}

// Null reads as 0, so callers cannot tell the two apart. The duration test in
// condition_types_from_flags relies on this: a null duration counts as no duration. A column
// missing from the row throws instead of passing as 0.
std::int64_t int_of(const db::Row& row, const std::string& name) {
    for (const auto& [k, v] : row)
        if (k == name) return db::is_null(v) ? 0 : db::value_to_int(v);
    throw std::logic_error("no column " + name);
}

// Returns a reference into the row, valid only as long as that row is. The callers use it within
// the loop pass that holds the row.
const Value& value_of(const db::Row& row, const std::string& name) {
    for (const auto& [k, v] : row)
        if (k == name) return v;
    throw std::logic_error("no column " + name);
}

// A flag may arrive as a bool or as a number, depending on how the stored value was read, and both
// are accepted. Null counts as false.
bool bool_of(const db::Row& row, const std::string& name) {
    const Value& v = value_of(row, name);
    if (db::is_null(v)) return false;
    if (std::holds_alternative<bool>(v)) return std::get<bool>(v);
    return db::value_to_int(v) != 0;
}

// Numbered parameters for a list of values: placeholders(3, 2) gives ":p3, :p4". `first` lets
// several groups in one statement continue the same numbering.
std::string placeholders(std::size_t first, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? ", " : "") + std::string(":p") + std::to_string(first + i);
    return out;
}

// Runs `sql_prefix IN (...)` over ids in parts small enough for every engine's bound values.
void in_parts(MigrationContext& ctx, const std::string& sql_prefix,
              const std::vector<std::int64_t>& ids) {
    constexpr std::size_t kPart = 500;
    // An empty id list runs no statement at all, so "IN ()" is never produced. 1200 ids give three
    // statements, with 500, 500 and 200 values. The prefix has to end with the column that is
    // compared.
    for (std::size_t i = 0; i < ids.size(); i += kPart) {
        // A fresh list for each part, which is why the numbering below can restart at :p1.
        std::vector<Value> params;
        for (std::size_t j = i; j < ids.size() && j < i + kPart; ++j) params.emplace_back(ids[j]);
        ctx.execute(sql_prefix + " IN (" + placeholders(1, params.size()) + ")", params);
    }
}

// Deletes conditions for good with their group, server and camera links.
void delete_conditions(MigrationContext& ctx, const std::vector<std::int64_t>& ids) {
    const auto& d = ctx.dialect();
    // The link rows hold foreign keys to the conditions, so they go first. These are plain SQL
    // statements, and the cascades declared in the record metadata play no part in them.
    for (const char* link : {kGroupLink, kServerLink, kCameraLink})
        in_parts(ctx, "DELETE FROM " + d.quote(link) + " WHERE " + d.quote("eventcondition_id"),
                 ids);
    in_parts(ctx, "DELETE FROM " + d.quote(kCondition) + " WHERE " + d.quote("id"), ids);
}

// Deletes rules for good with their conditions, actions and every link of those.
void delete_rules(MigrationContext& ctx, const std::set<std::int64_t>& rule_ids) {
    // Besides saving two table reads, this makes an empty set a plain no-op for the two steps that
    // collect rules to drop.
    if (rule_ids.empty()) return;
    std::vector<std::int64_t> conditions, actions;
    // The ids of conditions and actions are gathered before anything is deleted, because
    // afterwards the rows that tie them to their rules would be gone.
    for (const auto& row : ctx.rows(kCondition))
        if (rule_ids.count(int_of(row, "rule_id"))) conditions.push_back(int_of(row, "id"));
    for (const auto& row : ctx.rows(kAction))
        if (rule_ids.count(int_of(row, "rule_id"))) actions.push_back(int_of(row, "id"));
    // Deletes from the leaves inwards: condition links, conditions, user links, actions, and the
    // rules last. Any other order would leave rows pointing at a deleted parent for a moment,
    // which a foreign key can refuse.
    delete_conditions(ctx, conditions);
    const auto& d = ctx.dialect();
    in_parts(ctx, "DELETE FROM " + d.quote(kUserLink) + " WHERE " + d.quote("action_id"), actions);
    in_parts(ctx, "DELETE FROM " + d.quote(kAction) + " WHERE " + d.quote("id"), actions);
    in_parts(ctx, "DELETE FROM " + d.quote(kRule) + " WHERE " + d.quote("id"),
             std::vector<std::int64_t>(rule_ids.begin(), rule_ids.end()));
}

// The kind of a JSON value, for the error of a "user_id" that is neither a list nor an integer.
std::string json_kind(const nlohmann::json& j) {
    if (j.is_null()) return "null";
    if (j.is_boolean()) return "boolean";
    // The integer test must come before is_number, which is true for integers as well. Only
    // fractional values such as 3.5 are left to be called "number".
    if (j.is_number_integer() || j.is_number_unsigned()) return "integer";
    if (j.is_number()) return "number";
    if (j.is_string()) return "string";
    if (j.is_array()) return "list";
    return "object";
}

// A user id inside a "user_id" list: an integer, or digits.
std::optional<std::int64_t> list_member_id(const nlohmann::json& j) {
    // Booleans and fractional numbers fall through to the empty result, which listed_users turns
    // into an error.
    if (j.is_number_integer() || j.is_number_unsigned()) return j.get<std::int64_t>();
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        // At most 18 digits are accepted, and such a number always fits into 64 bits, so stoll
        // cannot overflow. Signs, spaces and empty text are refused; "007" is read as 7.
        if (!s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos)
            return std::stoll(s);
    }
    return std::nullopt;
}

// Expects pairs without repeats, because the table has a unique index over user and action. The
// caller removes them. Row ids are left to the database.
void insert_user_links(MigrationContext& ctx,
                       const std::vector<std::pair<std::int64_t, std::int64_t>>& links) {
    const auto& d = ctx.dialect();
    const std::string head = "INSERT INTO " + d.quote(kUserLink) + " (" + d.quote("action_id") +
                             ", " + d.quote("user_slug_id") + ") VALUES ";
    // A full batch binds 2000 values, two for each link. With no links no statement runs.
    for (std::size_t i = 0; i < links.size(); i += kLinkBatch) {
        std::string values;
        std::vector<Value> params;
        for (std::size_t j = i; j < links.size() && j < i + kLinkBatch; ++j) {
            // The numbering follows the values bound so far: the first pair becomes "(:p1, :p2)",
            // the second ", (:p3, :p4)". The text therefore has to be built before the two values
            // are appended.
            values += (params.empty() ? "(" : ", (") + placeholders(params.size() + 1, 2) + ")";
            params.emplace_back(links[j].first);
            params.emplace_back(links[j].second);
        }
        ctx.execute(head + values, params);
    }
}

// The "user_id" of an action's JSON text: nothing when there is none; throws for a value that
// is neither a list of ids nor an integer, naming the value and its kind.
std::optional<std::vector<std::int64_t>> listed_users(std::int64_t action, const Value& text,
                                                      nlohmann::json& data) {
    // `data` hands the parsed object back, so that the caller can read "batch" without parsing
    // again. It is reset first, because check_additional_data passes the same variable for row
    // after row.
    data = nlohmann::json::object();
    if (std::holds_alternative<std::string>(text)) {
        // With exceptions turned off, parse returns a discarded value for broken text. That text,
        // and valid JSON that is no object, is treated like an empty object: no targets, no batch
        // flag, no error.
        data = nlohmann::json::parse(std::get<std::string>(text), nullptr, false);
        if (data.is_discarded() || !data.is_object()) data = nlohmann::json::object();
    }
    // An absent key and an empty list differ: the first returns nothing, the second an empty list.
    // A key that is present with null reaches the error at the end.
    if (!data.contains("user_id")) return std::nullopt;
    const nlohmann::json& ids = data["user_id"];
    std::vector<std::int64_t> listed;
    // A bare integer counts as a list of one, so 7 becomes [7]. Digits in quotes are accepted only
    // inside a list: ["7"] works, while "7" alone throws.
    if (ids.is_number_integer() || ids.is_number_unsigned()) {
        listed.push_back(ids.get<std::int64_t>());
    } else if (ids.is_array()) {
        for (const auto& member : ids) {
            auto uid = list_member_id(member);
            if (!uid)
                throw std::runtime_error(
                    fmt::format("action {}: user_id member {} of kind {} is not a user id", action,
                                member.dump(), json_kind(member)));
            listed.push_back(*uid);
        }
    } else {
        throw std::runtime_error(
            fmt::format("action {}: user_id value {} of kind {} is neither a list of ids nor an "
                        "integer",
                        action, ids.dump(), json_kind(ids)));
    }
    return listed;
}

// Before any table changes: a "user_id" the conversion cannot read stops the step while the
// database still has the previous layout (engines without transactional DDL included).
void check_additional_data(MigrationContext& ctx) {
    // Run only for its exceptions; the results are thrown away. It uses the same reader as
    // actions_from_additional_data, so a text that passes here cannot stop the conversion later
    // for its "user_id".
    nlohmann::json data;
    for (const auto& row : ctx.rows(kAction))
        listed_users(int_of(row, "id"), value_of(row, "additionalData"), data);
}

// Target users and the batch flag move out of the action's JSON text into their own columns.
void actions_from_additional_data(MigrationContext& ctx) {
    std::set<std::int64_t> users;
    // The known users are read up front, because the link table has a foreign key to them. An id
    // in the JSON text without a user row is dropped silently instead of failing the insert.
    for (const auto& row : ctx.rows(kUser)) users.insert(int_of(row, "id"));
    std::vector<std::pair<std::int64_t, std::int64_t>> links;
    for (const auto& row : ctx.rows(kAction)) {
        const std::int64_t action = int_of(row, "id");
        nlohmann::json data;
        auto listed = listed_users(action, value_of(row, "additionalData"), data);
        // Only a true value asks for batching: {"batch": false} stays immediate.
        if (data.contains("batch") && data["batch"] == true)
            ctx.update(kAction, action, {{"batch", Value(true)}});
        // Comes after the batch update on purpose: an action without "user_id" gets no links but
        // still keeps its batch flag.
        if (!listed) continue;
        // Guards the unique index within one action. With users 3 and 5 known, [3, "3", 5, 99]
        // gives links to 3 and 5 only: the second 3 is a repeat and 99 has no user.
        std::set<std::int64_t> seen;
        for (auto uid : *listed)
            if (users.count(uid) && seen.insert(uid).second) links.emplace_back(action, uid);
    }
    insert_user_links(ctx, links);
}

// The JSON text an action held before its targets and batch flag had columns, written with the
// separators ", " and ": ": {"user_id": [3, 5], "batch": true}.
std::string additional_data_text(const std::vector<std::int64_t>& users, bool batch) {
    // An empty user list is still written, as {"user_id": []}, and "batch" is left out when false.
    // Both forms can be read again by listed_users.
    std::string out = "{\"user_id\": [";
    for (std::size_t i = 0; i < users.size(); ++i)
        out += (i ? ", " : "") + std::to_string(users[i]);
    out += "]";
    if (batch) out += ", \"batch\": true";
    return out + "}";
}

void actions_to_additional_data(MigrationContext& ctx) {
    std::map<std::int64_t, std::vector<std::int64_t>> targets;
    for (const auto& row : ctx.rows(kUserLink))
        targets[int_of(row, "action_id")].push_back(int_of(row, "user_slug_id"));
    // Sorted by user id, so the text does not depend on the order in which the link rows are read.
    // The order of the original list is not restored.
    for (auto& [action, users] : targets) std::sort(users.begin(), users.end());
    for (const auto& row : ctx.rows(kAction)) {
        const std::int64_t action = int_of(row, "id");
        std::string text;
        // The index operator gives an action without links an empty list, so it is written with
        // "user_id": []. If the batch value cannot be read, the action falls back to an empty
        // object and the step goes on.
        try {
            text = additional_data_text(targets[action], bool_of(row, "batch"));
        } catch (const std::exception&) {
            text = "{}";
        }
        ctx.update(kAction, action, {{"additionalData", Value(text)}});
    }
    // Must follow the loop, as the links are the only source of the targets until the text has
    // been written.
    ctx.execute("DELETE FROM " + ctx.dialect().quote(kUserLink));
}

// Has to run between the creation of the type table and the adding of condition_type_id, whose
// default must find an existing row to refer to.
void insert_no_operation_type(MigrationContext& ctx) {
    ctx.insert(kConditionType, {{"id", Value(std::int64_t{1})},
                                {"name", Value(std::string(NO_OPERATION))},
                                {"is_duration_type", Value(false)}});
    // Inserting an explicit id does not advance a PostgreSQL sequence. Without this, a later
    // insert that leaves the id to the database could be given one already in use.
    if (ctx.engine() == Engine::PostgreSQL)
        for (const auto& sql : ctx.dialect().set_sequence(kConditionType, "id")) ctx.query(sql);
}

// Forwards: rules whose actions name no target user are dropped.
void delete_rules_without_targets(MigrationContext& ctx) {
    // Links know only their action, so this map leads from a link to the rule it serves.
    std::map<std::int64_t, std::int64_t> rule_of_action;
    for (const auto& row : ctx.rows(kAction))
        rule_of_action[int_of(row, "id")] = int_of(row, "rule_id");
    std::set<std::int64_t> targeted;
    for (const auto& row : ctx.rows(kUserLink)) {
        auto it = rule_of_action.find(int_of(row, "action_id"));
        if (it != rule_of_action.end()) targeted.insert(it->second);
    }
    // One targeted action is enough to keep a rule. A rule with no actions at all is dropped too,
    // since nothing put it into `targeted`.
    std::set<std::int64_t> doomed;
    for (const auto& row : ctx.rows(kRule))
        if (!targeted.count(int_of(row, "id"))) doomed.insert(int_of(row, "id"));
    delete_rules(ctx, doomed);
}

// Backwards: rules without conditions are dropped.
void delete_rules_without_conditions(MigrationContext& ctx) {
    // The mirror of the forward step with another criterion: targets play no role here, so a rule
    // with targets but without conditions is deleted.
    std::set<std::int64_t> with_conditions;
    for (const auto& row : ctx.rows(kCondition)) with_conditions.insert(int_of(row, "rule_id"));
    std::set<std::int64_t> doomed;
    for (const auto& row : ctx.rows(kRule))
        if (!with_conditions.count(int_of(row, "id"))) doomed.insert(int_of(row, "id"));
    delete_rules(ctx, doomed);
}

// The id of the condition type of that name; stops the step when there is none.
std::int64_t type_id(MigrationContext& ctx, const std::string& name) {
    // Looks types up by name, so the data steps do not depend on the numbers under which they are
    // stored. Some callers ignore the result and use the call only as a check.
    const auto& d = ctx.dialect();
    auto rows = ctx.query("SELECT " + d.quote("id") + " FROM " + d.quote(kConditionType) +
                              " WHERE " + d.quote("name") + " = :p1",
                          {Value(name)});
    if (rows.empty())
        throw std::runtime_error("Event condition type '" + name + "' was not found.");
    return db::value_to_int(rows.at(0).at(0));
}

void create_condition_types(MigrationContext& ctx) {
    // The rows come from the fixed table in the models, so an entry added there also changes what
    // this step inserts into a new database.
    for (const auto& e : EventConditionTypes().values()) {
        // Step 0004 has already inserted id 1, and a second insert would violate the primary key.
        if (e.id == 1) continue;
        ctx.insert(kConditionType, {{"id", Value(e.id)},
                                    {"name", Value(e.name)},
                                    {"is_duration_type", Value(e.is_duration_type)}});
    }
    if (ctx.engine() == Engine::PostgreSQL)
        for (const auto& sql : ctx.dialect().set_sequence(kConditionType, "id")) ctx.query(sql);
}

void delete_condition_types(MigrationContext& ctx) {
    const auto& d = ctx.dialect();
    // Checks that the row to keep exists before the others are deleted. Conditions must no longer
    // refer to the other types by then, which is what condition_types_to_flags arranges.
    type_id(ctx, NO_OPERATION);
    ctx.execute("DELETE FROM " + d.quote(kConditionType) + " WHERE " + d.quote("name") + " <> :p1",
                {Value(std::string(NO_OPERATION))});
}

// Forwards: each condition's type follows from its old flags and duration.
void condition_types_from_flags(MigrationContext& ctx) {
    // All five types are looked up before the first update, so a missing one stops the step with
    // the conditions untouched.
    const std::int64_t no_operation = type_id(ctx, NO_OPERATION);
    const std::int64_t starts = type_id(ctx, STARTS);
    const std::int64_t stops = type_id(ctx, STOPS);
    const std::int64_t starts_or_stops = type_id(ctx, STARTS_OR_STOPS);
    const std::int64_t lasts = type_id(ctx, LASTS_FOR_AT_LEAST);
    for (const auto& row : ctx.rows(kCondition)) {
        const bool open = bool_of(row, "onOpen");
        const bool close = bool_of(row, "onClose");
        std::int64_t type = no_operation;
        // The duration outranks the flags: a condition with onOpen set and 30 seconds becomes
        // LASTS_FOR_AT_LEAST, not STARTS. Without a duration, both flags give STARTS_OR_STOPS, and
        // neither leaves NO_OPERATION.
        if (int_of(row, "duration_in_seconds") != 0)
            type = lasts;
        else if (open && close)
            type = starts_or_stops;
        else if (open)
            type = starts;
        else if (close)
            type = stops;
        // Rows that already have the right type, such as those left at NO_OPERATION, are not
        // written again.
        if (type != int_of(row, "condition_type_id"))
            ctx.update(kCondition, int_of(row, "id"), {{"condition_type_id", Value(type)}});
    }
}

// Backwards: conditions the older layout cannot express go, the others keep their meaning in
// their flags and duration.
void condition_types_to_flags(MigrationContext& ctx) {
    const auto& d = ctx.dialect();
    // An unfinished query that ends at the type name; the statements below add their own IN or NOT
    // IN test.
    const std::string by_type_names = "SELECT c." + d.quote("id") + " FROM " + d.quote(kCondition) +
                                      " c JOIN " + d.quote(kConditionType) + " t ON c." +
                                      d.quote("condition_type_id") + " = t." + d.quote("id") +
                                      " WHERE t." + d.quote("name");
    // 1. The links of the two types that have no older form.
    const std::vector<Value> no_older_form = {Value(std::string(LASTED_FOR_AT_LEAST)),
                                              Value(std::string(STARTS_OR_STOPS_WITH_DURATION))};
    // The subquery finds the links through their conditions, so it only works while those
    // conditions still exist.
    for (const char* link : {kGroupLink, kServerLink, kCameraLink})
        ctx.execute("DELETE FROM " + d.quote(link) + " WHERE " + d.quote("eventcondition_id") +
                        " IN (" + by_type_names + " IN (:p1, :p2))",
                    no_older_form);
    // 2. Every condition of a type the older layout does not know.
    const std::vector<Value> known = {
        Value(std::string(NO_OPERATION)), Value(std::string(STARTS)), Value(std::string(STOPS)),
        Value(std::string(STARTS_OR_STOPS)), Value(std::string(LASTS_FOR_AT_LEAST))};
    // Collected with NOT IN, so that besides the two types above any type name outside the known
    // five is caught too. The count given to placeholders must equal the size of `known`.
    std::vector<std::int64_t> unknown;
    for (const auto& r : ctx.query(by_type_names + " NOT IN (" + placeholders(1, 5) + ")", known))
        unknown.push_back(db::value_to_int(r.at(0)));
    delete_conditions(ctx, unknown);
    // 3. Types back into flags.
    const std::int64_t no_operation = type_id(ctx, NO_OPERATION);
    const std::int64_t starts = type_id(ctx, STARTS);
    const std::int64_t stops = type_id(ctx, STOPS);
    const std::int64_t starts_or_stops = type_id(ctx, STARTS_OR_STOPS);
    const std::int64_t lasts = type_id(ctx, LASTS_FOR_AT_LEAST);
    for (const auto& row : ctx.rows(kCondition)) {
        const std::int64_t type = int_of(row, "condition_type_id");
        db::Row change;
        if (type == starts_or_stops)
            change = {{"onOpen", Value(true)}, {"onClose", Value(true)}};
        else if (type == starts)
            change = {{"onOpen", Value(true)}, {"onClose", Value(false)}};
        else if (type == stops)
            change = {{"onOpen", Value(false)}, {"onClose", Value(true)}};
        else if (type != lasts)
            continue;
        // A LASTS_FOR_AT_LEAST condition arrives here with no flag changes: its duration stays and
        // is what marks it in the older layout. Conditions already at NO_OPERATION were skipped.
        // Afterwards no condition uses another type, so those type rows can be deleted.
        change.emplace_back("condition_type_id", Value(no_operation));
        ctx.update(kCondition, int_of(row, "id"), change);
    }
}

}  // namespace

// Registers the steps in order. Within a step the order of operations matters as well: a table has
// to exist before a foreign key names it, and a column before code fills it. In 0001 the condition
// table therefore gets its rule_id only after the rule table has been created.
void add_migrations(db::MigrationRegistry& r) {
    r.add(
        {.app = "rules",
         .name = "0001_initial",
         .dependencies = {{"organization", "0001_initial"}, {"camera", "0002_auto_20160906_1235"}},
         .operations = {
             db::CreateModel(
                 {.name = kAction, .columns = {id(), col("additionalData", ColumnKind::Text)}}),
             db::CreateModel({.name = kActionType, .columns = {id(), chr("name", 384)}}),
             db::CreateModel({.name = kCondition,
                              .columns = {id(), event_type_ids(), boolean("onOpen", false),
                                          boolean("onClose", false),
                                          col("duration_in_seconds", ColumnKind::Int32, true)}}),
             db::CreateModel(condition_link(kCameraLink, "camera_id", "camera_camera")),
             db::CreateModel({.name = kGroupLink,
                              .columns = {id(), fk("eventcondition_id", kCondition),
                                          fk("group_id", "organization_enterprisegroup")}}),
             db::CreateModel({.name = kRule,
                              .columns = {id(), col("removalDate", ColumnKind::DateTime, true),
                                          fk("owner_id", kUser)}}),
             db::AddField(kCondition, fk("rule_id", kRule)),
         }});

    // Links to servers wait for this step because they need the server application's first tables.
    // Actions are tied to a rule and a type only from here on.
    r.add({.app = "rules",
           .name = "0002_auto_20160906_1235",
           .later_dependencies = {{"server", "0001_initial"}},
           .operations = {
               db::CreateModel(condition_link(kServerLink, "server_id", "server_server")),
               db::AddField(kAction, fk("actionType_id", kActionType)),
               db::AddField(kAction, fk("rule_id", kRule)),
           }});

    // The event type list is validated as digits separated by commas; the column stays.
    r.add({.app = "rules",
           .name = "0003_auto_20190612_1123",
           .operations = {db::AlterField(kCondition, event_type_ids())}});

    // The check runs first, then the type table and its one row, then the column that refers to
    // it. The link table and the batch column follow, since the last operation fills both from the
    // JSON text.
    r.add({.app = "rules",
           .name = "0004_add_duration_operations",
           .operations = {
               db::RunCode(check_additional_data, db::noop),
               db::CreateModel(
                   {.name = kConditionType,
                    .columns = {id(), chr("name", 255), boolean("is_duration_type", false)}}),
               db::RunCode(insert_no_operation_type, db::noop),
               db::AddField(kCondition,
                            [] {
                                ColumnDef c = fk("condition_type_id", kConditionType);
                                // Conditions that already exist need a value for the new foreign
                                // key, and this default supplies it. Step 0007 later works out
                                // their actual types.
                                c.default_value = Value(DEFAULT_CONDITION_TYPE_ID);
                                return c;
                            }()),
               db::CreateModel(
                   {.name = kUserLink,
                    .columns = {id(), fk("action_id", kAction), fk("user_slug_id", kUser)},
                    .indexes = {{.name = "rules_actionuser_slug_uniq",
                                 .columns = {"user_slug_id", "action_id"},
                                 .unique = true}}}),
               db::AddField(kAction, boolean("batch", false)),
               db::RunCode(actions_from_additional_data, actions_to_additional_data),
           }});

    r.add({.app = "rules",
           .name = "0005_alter_action_additional_data_default",
           .operations = {db::AlterField(kAction, additional_data())}});

    // The two directions use different criteria, target users forwards and conditions backwards.
    // Neither brings back the rules that the other has deleted.
    r.add({.app = "rules",
           .name = "0006_delete_rules_without_event_conditions",
           .operations = {
               db::RunCode(delete_rules_without_targets, delete_rules_without_conditions)}});

    // Stops at once if the NO_OPERATION row is missing, before the text column is dropped. That
    // column can go because 0004 has moved its content. The types must be inserted before the
    // conditions are pointed at them.
    r.add({.app = "rules",
           .name = "0007_populate_duration_operations",
           .operations = {
               db::RunCode([](MigrationContext& ctx) { type_id(ctx, NO_OPERATION); }, db::noop),
               db::RemoveField(kAction, "additionalData"),
               db::RunCode(create_condition_types, delete_condition_types),
               db::RunCode(condition_types_from_flags, condition_types_to_flags),
           }});

    // The stamp that every write to the rule tables raises, so that the importers see a change
    // with one read; its one row starts at 0.
    r.add({.app = "rules",
           .name = "0008_rulechangestamp",
           .operations = {
               db::CreateModel({.name = kChangeStamp,
                                .columns = {id(),
                                            [] {
                                                ColumnDef c = col("stamp", ColumnKind::Int64);
                                                c.default_value = Value(std::int64_t{0});
                                                return c;
                                            }()}}),
               db::RunCode(
                   [](MigrationContext& ctx) {
                       // Nothing has to be undone for this row: going back drops the whole table.
                       ctx.insert(kChangeStamp, {{"id", Value(std::int64_t{1})},
                                                 {"stamp", Value(std::int64_t{0})}});
                   },
                   db::noop),
           }});
}

}  // namespace kestrane::rules
