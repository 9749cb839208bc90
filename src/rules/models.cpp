/*
 * Maps the rule tables to records and turns stored conditions and actions into the words a user
 * reads. Metadata is built once, on the first call of a meta(), and register_models triggers this
 * after the modules that the foreign keys point to. The display methods for groups, servers,
 * cameras and target users share one path: read the linked ids, load the rows, keep those inside
 * the group subtree of a reference user, and let get_rule_item_display_string word the result. The
 * reference user is the viewer or, without one, the rule's owner.
 */
#include "rules/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>

#include "camera/models.hpp"
#include "camera/static_data.hpp"
#include "event/bases.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/rolloff.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "server/static_data.hpp"
#include "utils/helpers.hpp"

namespace kestrane::rules {

using db::FieldKind;
using db::OnDelete;
using db::Value;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;

// ---- fixed tables ----

const db::BunchMixin<ConditionTypeEntry>& EventConditionTypes() {
    // The ids are stored in the conditions, and migration 0007 copies these rows into the
    // database, so a changed id or name here does not reach databases that have already run it.
    // The last value tells whether the type works with a duration.
    static const db::BunchMixin<ConditionTypeEntry> t{
        {"NO_OPERATION", {1, NO_OPERATION, false}},
        {"STARTS", {2, STARTS, false}},
        {"STOPS", {3, STOPS, false}},
        {"STARTS_OR_STOPS", {4, STARTS_OR_STOPS, false}},
        {"LASTS_FOR_AT_LEAST", {5, LASTS_FOR_AT_LEAST, true}},
        {"LASTED_FOR_AT_LEAST", {6, LASTED_FOR_AT_LEAST, true}},
        {"STARTS_OR_STOPS_WITH_DURATION", {7, STARTS_OR_STOPS_WITH_DURATION, true}},
    };
    return t;
}

const db::BunchMixin<db::StaticType>& RuleActionTypes() {
    // run_initial_data writes these rows to the action type table, and actions refer to them by
    // id. action_type_display_text has to know each id as well, or the action is shown as
    // "unknown".
    static const db::BunchMixin<db::StaticType> t{
        {"SendEmail", {SEND_EMAIL_ACTION_TYPE_ID, "SendEmail"}},
        {"Alert", {ALERT_ACTION_TYPE_ID, "Alert"}},
    };
    return t;
}

std::string action_type_display_text(std::optional<std::int64_t> action_type_id) {
    // Comparing an optional with a plain value is false when the optional is empty, so a missing
    // type passes both tests and ends as "unknown".
    if (action_type_id == SEND_EMAIL_ACTION_TYPE_ID) return "send email";
    if (action_type_id == ALERT_ACTION_TYPE_ID) return "display alert";
    return "unknown";
}

const db::BunchMixin<db::StaticType>& RuleFrequencyTypes() {
    // There is no table behind these entries. static_data_json lists them, while an action stores
    // the choice as its batch flag.
    static const db::BunchMixin<db::StaticType> t{
        {"Immediately", {1, "Immediately"}},
        {"Batch", {2, "Batch"}},
    };
    return t;
}

namespace {

// Accepts digits separated by single commas and nothing else: "4,17" passes, while "", ",4",
// "4,,17", "4," and "4, 17" fail.
bool is_digit_list(const std::string& s) {
    if (s.empty()) return false;
    bool digit_seen = false;
    for (char c : s) {
        if (c == ',') {
            // A comma needs at least one digit since the previous comma or the start, which rules
            // out empty parts.
            if (!digit_seen) return false;
            digit_seen = false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            digit_seen = true;
        } else {
            return false;
        }
    }
    // False after a trailing comma, because the flag was reset there and no digit followed.
    return digit_seen;
}

}  // namespace

// An empty result means the value is valid; otherwise the returned text is the error. Values that
// are not strings, null included, get the same message as malformed lists.
db::FieldValidator comma_separated_integer_validator() {
    return [](const Value& v) -> std::optional<std::string> {
        if (!std::holds_alternative<std::string>(v)) return INVALID_EVENT_TYPE_IDS;
        if (!is_digit_list(std::get<std::string>(v))) return INVALID_EVENT_TYPE_IDS;
        return std::nullopt;
    };
}

// ---- metadata ----

const db::ModelMeta& Rule::meta() {
    // A local static is initialised once, even with several threads, so the metadata is built and
    // the hooks are registered a single time. The other meta() methods follow the same pattern.
    static const auto m = [] {
        db::ModelBuilder<Rule> b("rules", "Rule");
        b.field(&Rule::id, "id", FieldKind::AutoId);
        db::add_removal_date_field(b);
        // Removing a user for good takes the rules it owns with it.
        b.foreign_key(&Rule::owner_id, "owner", "organization.EnterpriseUser", OnDelete::Cascade,
                      {.verbose_name = "owner"});
        auto built = b.build();
        // Ties the clean-up of old rows to this model. The hooks take a database argument that the
        // two static methods do not need, so the lambdas drop it.
        db::register_roll_off_hooks(
            *built,
            {.get_roll_off_filter_args =
                 [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger, db::Database&) {
                     return Rule::get_roll_off_filter_args(drop_off, logger);
                 },
             .roll_off_data = [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger,
                                 db::Database&) { return Rule::roll_off_data(drop_off, logger); }});
        return built;
    }();
    return *m;
}

const db::ModelMeta& EventConditionType::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventConditionType> b("rules", "EventConditionType");
        // The table name is given explicitly because it has an underscore inside
        // "eventcondition_type". It must match the name that the migrations created.
        b.table("rules_eventcondition_type");
        b.field(&EventConditionType::id, "id", FieldKind::AutoId);
        b.char_field(&EventConditionType::name, "name", 255);
        b.field(&EventConditionType::is_duration_type, "is_duration_type", FieldKind::Bool,
                {.default_value = Value(false)});
        return b.build();
    }();
    return *m;
}

namespace {

// The link tables name their columns after the relation, not after the linked model.
void link_columns(db::ModelMeta& m, const std::string& relation, const std::string& from,
                  const std::string& to) {
    // Changes the built metadata in place, so it has to run before meta() hands it out. A relation
    // name that is not found changes nothing and raises no error, so a misspelt one goes unnoticed
    // here.
    for (auto& r : m.many_to_many)
        if (r.name == relation) {
            r.from_column = from;
            r.to_column = to;
        }
}

}  // namespace

const db::ModelMeta& EventCondition::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventCondition> b("rules", "EventCondition");
        b.field(&EventCondition::id, "id", FieldKind::AutoId);
        // The related name "conditions" is the way from a rule to its conditions. Deleting the
        // rule deletes them with it.
        b.foreign_key(&EventCondition::rule_id, "rule", "rules.Rule", OnDelete::Cascade,
                      {.related_name = "conditions"});
        // The event types are kept as one text such as "4,17" rather than in a link table. Null is
        // allowed, and eventType_id_list reads it as no types.
        b.char_field(&EventCondition::eventType_id, "eventType_id", 256,
                     {.null = true,
                      .blank = true,
                      .verbose_name = "event type ids",
                      .validators = {comma_separated_integer_validator()}});
        b.field(&EventCondition::onOpen, "onOpen", FieldKind::Bool,
                {.default_value = Value(false)});
        b.field(&EventCondition::onClose, "onClose", FieldKind::Bool,
                {.default_value = Value(false)});
        b.field(&EventCondition::duration_in_seconds, "duration_in_seconds", FieldKind::Int32,
                {.null = true, .blank = true});
        // A condition type in use cannot be deleted.
        b.foreign_key(&EventCondition::condition_type_id, "condition_type",
                      "rules.EventConditionType", OnDelete::Protect,
                      {.default_value = Value(DEFAULT_CONDITION_TYPE_ID),
                       .related_name = "eventconditiontypes"});
        b.many_to_many("group", "organization.EnterpriseGroup", "rules_eventcondition_group",
                       "groups");
        b.many_to_many("server", "server.Server", "rules_eventcondition_server", "servers");
        b.many_to_many("camera", "camera.Camera", "rules_eventcondition_camera", "cameras");
        auto meta = b.build();
        // These column names have to equal those of the link records below and of the migrations,
        // since the same tables are reached both through the relation and through those records.
        link_columns(*meta, "group", "eventcondition_id", "group_id");
        link_columns(*meta, "server", "eventcondition_id", "server_id");
        link_columns(*meta, "camera", "eventcondition_id", "camera_id");
        return meta;
    }();
    return *m;
}

// Unlike the server and camera links, this table has no unique index, either here or in the
// migrations. The same group can be linked twice, and group_id_list then returns it twice.
const db::ModelMeta& EventConditionGroup::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventConditionGroup> b("rules", "EventConditionGroup");
        b.table("rules_eventcondition_group");
        b.field(&EventConditionGroup::id, "id", FieldKind::AutoId);
        b.foreign_key(&EventConditionGroup::group_id, "group", "organization.EnterpriseGroup",
                      OnDelete::Cascade);
        b.foreign_key(&EventConditionGroup::eventcondition_id, "eventcondition",
                      "rules.EventCondition", OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& EventConditionServer::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventConditionServer> b("rules", "EventConditionServer");
        b.table("rules_eventcondition_server");
        b.field(&EventConditionServer::id, "id", FieldKind::AutoId);
        b.foreign_key(&EventConditionServer::eventcondition_id, "eventcondition",
                      "rules.EventCondition", OnDelete::Cascade);
        b.foreign_key(&EventConditionServer::server_id, "server", "server.Server",
                      OnDelete::Cascade);
        // Same name and columns as the index that condition_link creates in migration 0002. It
        // allows a server only once per condition.
        b.index("rules_eventcondition_server_uniq", {"eventcondition_id", "server_id"}, true);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& EventConditionCamera::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventConditionCamera> b("rules", "EventConditionCamera");
        b.table("rules_eventcondition_camera");
        b.field(&EventConditionCamera::id, "id", FieldKind::AutoId);
        b.foreign_key(&EventConditionCamera::eventcondition_id, "eventcondition",
                      "rules.EventCondition", OnDelete::Cascade);
        b.foreign_key(&EventConditionCamera::camera_id, "camera", "camera.Camera",
                      OnDelete::Cascade);
        // The counterpart for cameras, created in migration 0001.
        b.index("rules_eventcondition_camera_uniq", {"eventcondition_id", "camera_id"}, true);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ActionType::meta() {
    static const auto m = [] {
        db::ModelBuilder<ActionType> b("rules", "ActionType");
        b.field(&ActionType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&ActionType::name, "name", 384);
        b.ordering({"name"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Action::meta() {
    static const auto m = [] {
        db::ModelBuilder<Action> b("rules", "Action");
        b.field(&Action::id, "id", FieldKind::AutoId);
        b.foreign_key(&Action::rule_id, "rule", "rules.Rule", OnDelete::Cascade,
                      {.related_name = "actions"});
        // In contrast to condition types, which are protected while in use, deleting an action
        // type deletes the actions that refer to it.
        b.foreign_key(&Action::actionType_id, "actionType", "rules.ActionType", OnDelete::Cascade,
                      {.verbose_name = "action type", .related_name = "actionType"});
        b.field(&Action::batch, "batch", FieldKind::Bool, {.default_value = Value(false)});
        b.many_to_many("user_slugs", "organization.EnterpriseUser", "rules_actionuser_slug");
        auto meta = b.build();
        // The link table calls its user column user_slug_id, so the relation has to be told that
        // name.
        link_columns(*meta, "user_slugs", "action_id", "user_slug_id");
        return meta;
    }();
    return *m;
}

const db::ModelMeta& ActionUserSlug::meta() {
    static const auto m = [] {
        db::ModelBuilder<ActionUserSlug> b("rules", "ActionUserSlug");
        b.table("rules_actionuser_slug");
        b.field(&ActionUserSlug::id, "id", FieldKind::AutoId);
        b.foreign_key(&ActionUserSlug::action_id, "action", "rules.Action", OnDelete::Cascade);
        b.foreign_key(&ActionUserSlug::user_slug_id, "user_slug", "organization.EnterpriseUser",
                      OnDelete::Cascade);
        // Allows a user only once per action. The user comes first in the column order, as in
        // migration 0004.
        b.index("rules_actionuser_slug_uniq", {"user_slug_id", "action_id"}, true);
        return b.build();
    }();
    return *m;
}

// A table with a single row, inserted by migration 0008 with a stamp of 0.
const db::ModelMeta& RuleChangeStamp::meta() {
    static const auto m = [] {
        db::ModelBuilder<RuleChangeStamp> b("rules", "RuleChangeStamp");
        b.field(&RuleChangeStamp::id, "id", FieldKind::AutoId);
        b.field(&RuleChangeStamp::stamp, "stamp", FieldKind::Int64,
                {.default_value = Value(std::int64_t{0})});
        return b.build();
    }();
    return *m;
}

// ---- Rule ----

std::string Rule::str() const {
    return fmt::format("Rule(id={}, owner={})", id, owner_id);
}

// Sorting by id gives callers a stable order, which a query without sorting would not promise.
db::QuerySet<EventCondition> Rule::conditions(db::Database& d) const {
    return db::QuerySet<EventCondition>(d).filter("rule", Value(id)).order_by({"id"});
}

db::QuerySet<Action> Rule::actions(db::Database& d) const {
    return db::QuerySet<Action>(d).filter("rule", Value(id)).order_by({"id"});
}

EnterpriseUser Rule::owner(db::Database& d) const {
    return db::objects<EnterpriseUser>(d).get("id", Value(owner_id));
}

db::Q Rule::get_roll_off_filter_args(db::DateTime drop_off,
                                     const std::shared_ptr<spdlog::logger>& logger) {
    // The db:: prefix is needed: without it the name would be found in the class first and the
    // method would call itself.
    return db::get_roll_off_filter_args(drop_off, logger);
}

// Ignores both arguments, deletes nothing itself and reports 0 rows.
long long Rule::roll_off_data(db::DateTime, const std::shared_ptr<spdlog::logger>&) {
    return 0;
}

// ---- EventConditionType ----

EventConditionType EventConditionType::by_name(const std::string& name, db::Database& d) {
    return db::QuerySet<EventConditionType>(d).get("name", Value(name));
}

// ---- EventCondition ----

std::string EventCondition::str() const {
    return fmt::format("EventCondition(id={}, rule={})", id, rule_id);
}

// Lists the event types by default order, camera types first, then server types, then the rest of
// the name map. Noisy types and ids without a name are left out. With camera types 5 and 2, server
// types 2 and 9, all named, and 5 noisy, the result is 2, 9.
std::vector<std::int64_t> EventCondition::DEFAULT_EVENT_ID_TUPLE() {
    const auto& noisy = camera::NOISY_EVENT_TYPE_IDS();
    // The merged name map in its order: camera types, then server types, then the others.
    auto names = event::EventTypeIdToNameMap();
    std::vector<std::int64_t> order;
    // An id that occurs in several sources keeps the place of its first appearance.
    std::set<std::int64_t> seen;
    for (const auto& e : camera::CameraEventTypes().values())
        if (seen.insert(e.id).second) order.push_back(e.id);
    for (const auto& e : server::ServerEventTypes().values())
        if (seen.insert(e.id).second) order.push_back(e.id);
    for (const auto& [id, name] : names)
        if (seen.insert(id).second) order.push_back(id);
    std::vector<std::int64_t> out;
    // Filtering comes after the ordering, so leaving an id out does not shift the others. The name
    // check matters for camera and server types, as the ids of the third source come from the map
    // itself.
    for (auto id : order)
        if (names.count(id) && !noisy.count(id)) out.push_back(id);
    return out;
}

std::set<std::int64_t> EventCondition::CAMERA_EVENT_TYPE_IDS() {
    std::set<std::int64_t> out;
    for (const auto& e : camera::CameraEventTypes().values()) out.insert(e.id);
    return out;
}

std::set<std::int64_t> EventCondition::SERVER_EVENT_TYPE_IDS() {
    std::set<std::int64_t> out;
    for (const auto& e : server::ServerEventTypes().values()) out.insert(e.id);
    return out;
}

std::vector<std::int64_t> EventCondition::eventType_id_list() const {
    std::vector<std::int64_t> out;
    // Null and empty text both mean that no types are set. Callers treat this as a case of its
    // own, such as "any event".
    if (!eventType_id || eventType_id->empty()) return out;
    std::size_t start = 0;
    const std::string& s = *eventType_id;
    // The test is <= so that a trailing comma is noticed. For "4," the second pass starts at
    // position 2, the length of the text, finds an empty part and throws; with < the comma would
    // be accepted silently.
    while (start <= s.size()) {
        auto comma = s.find(',', start);
        std::string part =
            s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t used = 0;
        long long v = 0;
        try {
            // stoll stops at the first character it cannot use and reports how far it got in
            // `used`. For "12x" that is 2 of 3 characters, so the part is refused below. Empty
            // parts and numbers out of range throw, and the catch block turns this into 0.
            v = std::stoll(part, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // Malformed parts of whatever sort end in this one error, which quotes the whole list.
        if (used == 0 || used != part.size())
            throw std::invalid_argument("event type list '" + s + "' is not a list of integers");
        out.push_back(v);
        // Without a further comma this was the last part.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Keeps the order of the stored list and throws like eventType_id_list when that list is
// malformed. An empty result makes display_camera leave the camera out.
std::vector<std::int64_t> EventCondition::event_camera_type_id_list() const {
    auto camera = CAMERA_EVENT_TYPE_IDS();
    std::vector<std::int64_t> out;
    for (auto id : eventType_id_list())
        if (camera.count(id)) out.push_back(id);
    return out;
}

std::vector<std::int64_t> EventCondition::event_server_type_id_list() const {
    auto srv = SERVER_EVENT_TYPE_IDS();
    std::vector<std::int64_t> out;
    for (auto id : eventType_id_list())
        if (srv.count(id)) out.push_back(id);
    return out;
}

std::vector<std::string> EventCondition::eventType_name_list() const {
    auto names = event::EventTypeIdToNameMap();
    std::vector<std::string> out;
    for (auto id : eventType_id_list()) {
        auto it = names.find(id);
        // An id without a known name is shown as its number, so the result has as many entries as
        // the stored list.
        std::string n = it == names.end() ? std::to_string(id) : it->second;
        // The cast to unsigned char is required, because tolower is undefined for negative values,
        // which bytes outside ASCII can have where char is signed.
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(std::move(n));
    }
    return out;
}

namespace {

// Works for link records with an "eventcondition" foreign key; the member pointer selects which
// column to collect. The result follows the order in which the links were numbered, and the
// display texts keep that order.
template <class Link>
std::vector<std::int64_t> linked_ids(std::int64_t condition_id, std::int64_t Link::*member,
                                     db::Database& d) {
    std::vector<std::int64_t> out;
    for (const auto& l :
         db::QuerySet<Link>(d).filter("eventcondition", Value(condition_id)).order_by({"id"}).all())
        out.push_back(l.*member);
    return out;
}

// An empty list gives an empty string, and a single part comes without a separator.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// The group whose subtree decides what the viewer (or the owner) sees; nothing when that user
// has no group.
std::optional<EnterpriseGroup> reference_group(const EnterpriseUser* viewer, std::int64_t rule_id,
                                               db::Database& d) {
    // A given viewer decides alone, even when it has no group; the owner is not tried as a
    // fallback then.
    if (viewer) return viewer->group(d);
    // Uses first() rather than get(), so a missing rule or owner leads to an empty result that can
    // be tested.
    auto rule = db::QuerySet<Rule>(d).filter("id", Value(rule_id)).first();
    if (!rule) return std::nullopt;
    auto owner = db::objects<EnterpriseUser>(d).filter("id", Value(rule->owner_id)).first();
    if (!owner) return std::nullopt;
    return owner->group(d);
}

std::map<std::int64_t, EnterpriseGroup> groups_by_id(const std::vector<std::int64_t>& ids,
                                                     db::Database& d) {
    std::map<std::int64_t, EnterpriseGroup> out;
    // Avoids a query with an empty IN list. Ids without a group row are simply missing from the
    // map, and `inside` treats them as outside.
    if (ids.empty()) return out;
    std::vector<Value> v(ids.begin(), ids.end());
    for (auto& g : db::QuerySet<EnterpriseGroup>(d).filter("id__in", v).all()) out[g.id] = g;
    return out;
}

bool inside(const std::optional<EnterpriseGroup>& reference,
            const std::map<std::int64_t, EnterpriseGroup>& groups,
            std::optional<std::int64_t> group_id) {
    // Without a reference group, or for an item without a group, nothing counts as inside. For a
    // viewer without a group all linked items are therefore unavailable.
    if (!reference || !group_id) return false;
    auto it = groups.find(*group_id);
    return it != groups.end() && reference->contains(it->second);
}

struct Availability {
    // Holds at most `total` entries. item_text subtracts the two unsigned numbers and depends on
    // that.
    std::vector<std::string> names;  // of the available items
    // The number of linked ids, including those whose rows no longer exist.
    std::size_t total = 0;
};

std::optional<std::string> item_text(const Availability& a, bool include_unavailable,
                                     const std::string& item) {
    return get_rule_item_display_string(a.total, a.names.size(), a.total - a.names.size(),
                                        include_unavailable, item, a.names);
}

// The linked servers with their availability (not removed, group in the reference subtree).
Availability servers_seen(const std::vector<std::int64_t>& ids,
                          const std::optional<EnterpriseGroup>& reference, db::Database& d) {
    Availability a;
    // Set from the ids and not from the rows found, so that a server that could not be loaded
    // counts as unavailable.
    a.total = ids.size();
    if (ids.empty()) return a;
    std::vector<Value> v(ids.begin(), ids.end());
    auto servers = db::objects<server::Server>(d).filter("id__in", v).order_by({"id"}).all();
    std::vector<std::int64_t> group_ids;
    for (auto& s : servers) group_ids.push_back(s.group_id);
    auto groups = groups_by_id(group_ids, d);
    // The pointers lead into `servers`, which must not be changed or go out of scope while the map
    // is in use.
    std::map<std::int64_t, const server::Server*> by_id;
    for (auto& s : servers) by_id[s.id] = &s;
    // Goes through the ids instead of the loaded rows, to keep the order of the links.
    for (auto id : ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        const server::Server& s = *it->second;
        if (!s.removalDate && inside(reference, groups, s.group_id)) a.names.push_back(s.name);
    }
    return a;
}

}  // namespace

std::vector<std::int64_t> EventCondition::group_id_list(db::Database& d) const {
    return linked_ids<EventConditionGroup>(id, &EventConditionGroup::group_id, d);
}

std::vector<std::int64_t> EventCondition::server_id_list(db::Database& d) const {
    return linked_ids<EventConditionServer>(id, &EventConditionServer::server_id, d);
}

std::vector<std::int64_t> EventCondition::camera_id_list(db::Database& d) const {
    return linked_ids<EventConditionCamera>(id, &EventConditionCamera::camera_id, d);
}

EventConditionType EventCondition::condition_type(db::Database& d) const {
    return db::QuerySet<EventConditionType>(d).get("id", Value(condition_type_id));
}

Rule EventCondition::rule(db::Database& d) const {
    return db::QuerySet<Rule>(d).get("id", Value(rule_id));
}

// Names up to three types and only counts from four on: "x event", "x, y events", "any of 4
// events". A condition without types reads "any event".
std::string EventCondition::display_event_type() const {
    auto names = eventType_name_list();
    if (names.empty()) return "any event";
    if (names.size() > 3) return fmt::format("any of {} events", names.size());
    return join(names, ", ") + (names.size() == 1 ? " event" : " events");
}

// A missing duration is formatted as zero seconds.
std::string EventCondition::formatted_duration() const {
    return utils::timedelta_format(std::chrono::seconds(duration_in_seconds.value_or(0)));
}

std::string EventCondition::display_starts_or_stops(const std::string& type_name) const {
    // A duration other than zero takes the place of the flags. Only the two "for at least" types
    // have a wording with a duration; any other type name gives an empty text here.
    if (duration_in_seconds && *duration_in_seconds != 0) {
        if (type_name == LASTS_FOR_AT_LEAST || type_name == LASTED_FOR_AT_LEAST)
            return type_name + " " + formatted_duration();
        return "";
    }
    // Without a duration the flags alone decide, not the type name: both set give "starts or
    // stops", one gives its own word, and neither gives an empty text.
    std::vector<std::string> words;
    if (onOpen) words.push_back("starts");
    if (onClose) words.push_back("stops");
    return join(words, " or ");
}

// Loads the type row even when the flags will decide. Callers that already know the type name can
// use the other overload and save the query.
std::string EventCondition::display_starts_or_stops(db::Database& d) const {
    return display_starts_or_stops(condition_type(d).name);
}

std::optional<std::string> EventCondition::display_group(const EnterpriseUser* user,
                                                         bool include_unavailable,
                                                         db::Database& d) const {
    auto ids = group_id_list(d);
    // No links means no restriction, hence "any group". That differs from an empty optional, which
    // means that groups are linked but none of them may be shown.
    if (ids.empty()) return "any group";
    auto reference = reference_group(user, rule_id, d);
    auto groups = groups_by_id(ids, d);
    Availability a;
    a.total = ids.size();
    // The at() call cannot throw here, because `inside` is true only for ids found in the map.
    for (auto gid : ids)
        if (inside(reference, groups, gid)) a.names.push_back(groups.at(gid).name);
    return item_text(a, include_unavailable, "group");
}

std::optional<std::string> EventCondition::display_server(const EnterpriseUser* user,
                                                          bool include_unavailable,
                                                          db::Database& d) const {
    auto ids = server_id_list(d);
    // Answered before the reference group is looked up, since that can take several queries.
    if (ids.empty()) return "any server";
    auto reference = reference_group(user, rule_id, d);
    return item_text(servers_seen(ids, reference, d), include_unavailable, "server");
}

std::optional<std::string> EventCondition::display_camera(const EnterpriseUser* user,
                                                          bool include_unavailable,
                                                          db::Database& d) const {
    // Cameras matter only to conditions with at least one camera event type. For others, including
    // those with no types set, the text is empty rather than "any camera".
    if (event_camera_type_id_list().empty()) return "";
    auto ids = camera_id_list(d);
    if (ids.empty()) return "any camera";
    auto reference = reference_group(user, rule_id, d);
    Availability a;
    a.total = ids.size();
    std::vector<Value> v(ids.begin(), ids.end());
    auto cameras = db::objects<camera::Camera>(d).filter("id__in", v).all();
    std::map<std::int64_t, const camera::Camera*> by_id;
    std::vector<Value> server_ids;
    for (const auto& c : cameras) {
        by_id[c.id] = &c;
        // The cameras' servers are needed because availability is decided by the server's removal
        // date and group.
        server_ids.emplace_back(c.server_id);
    }
    std::map<std::int64_t, server::Server> servers;
    // The list is empty when none of the linked camera rows exists. The query is skipped then, and
    // the cameras all count as unavailable.
    if (!server_ids.empty())
        for (auto& s : db::objects<server::Server>(d).filter("id__in", server_ids).all())
            servers[s.id] = s;
    std::vector<std::int64_t> group_ids;
    for (auto& [sid, s] : servers) group_ids.push_back(s.group_id);
    auto groups = groups_by_id(group_ids, d);
    // A camera is available while its recorder is live and lies in the reference subtree.
    for (auto cid : ids) {
        auto it = by_id.find(cid);
        // A linked camera without a row adds no name but stays in the total, so it is reported as
        // unavailable.
        if (it == by_id.end()) continue;
        auto s = servers.find(it->second->server_id);
        if (s == servers.end() || s->second.removalDate) continue;
        if (inside(reference, groups, s->second.group_id)) a.names.push_back(it->second->name);
    }
    return item_text(a, include_unavailable, "camera");
}

// ---- Action ----

std::string Action::str() const {
    return fmt::format("Action(rule={}, actionType='{}', batch={})", rule_id, display_type(),
                       batch ? "True" : "False");
}

std::vector<std::int64_t> Action::user_slug_ids(db::Database& d) const {
    // A prefetched list wins without a look at the database, which saves a query per action. Code
    // that fills it has to keep it in step with the links, as nothing here refreshes it.
    if (prefetched_user_slug_ids) return *prefetched_user_slug_ids;
    std::vector<std::int64_t> out;
    for (const auto& l :
         db::QuerySet<ActionUserSlug>(d).filter("action", Value(id)).order_by({"id"}).all())
        out.push_back(l.user_slug_id);
    return out;
}

Rule Action::rule(db::Database& d) const {
    return db::QuerySet<Rule>(d).get("id", Value(rule_id));
}

std::string Action::display_type() const {
    // An id of 0 stands for "no type set" and is passed on as an empty value, which is shown as
    // "unknown".
    return action_type_display_text(actionType_id ? std::optional<std::int64_t>(actionType_id)
                                                  : std::nullopt);
}

std::string Action::display_qualifier() const {
    // Only e-mails can be collected into a batch, so other action types have no qualifier.
    if (actionType_id != SEND_EMAIL_ACTION_TYPE_ID) return "";
    return batch ? "in batch" : "immediately";
}

std::optional<std::string> Action::get_display_target(const std::vector<EnterpriseUser>& live_users,
                                                      const EnterpriseUser* user,
                                                      bool include_unavailable,
                                                      db::Database& d) const {
    auto ids = user_slug_ids(d);
    // Declared outside the block below because `viewer` may point to it until the end of the
    // method.
    std::optional<EnterpriseUser> owner;
    const EnterpriseUser* viewer = user;
    if (!viewer) {
        // Without a viewer the rule's owner takes that role, both for the group test and for the
        // names, so an owner who is also a target appears as "me". If the rule or the owner is
        // missing, no reference group exists and the targets count as unavailable.
        auto r = db::QuerySet<Rule>(d).filter("id", Value(rule_id)).first();
        if (r) owner = db::objects<EnterpriseUser>(d).filter("id", Value(r->owner_id)).first();
        if (owner) viewer = &*owner;
    }
    std::optional<EnterpriseGroup> reference;
    if (viewer) reference = viewer->group(d);
    // Points into the caller's list, so one list of users can serve many actions without being
    // copied or loaded again.
    std::map<std::int64_t, const EnterpriseUser*> live;
    std::vector<std::int64_t> group_ids;
    for (const auto& u : live_users) {
        live[u.id] = &u;
        if (u.group_id) group_ids.push_back(*u.group_id);
    }
    auto groups = groups_by_id(group_ids, d);
    Availability a;
    a.total = ids.size();
    for (auto uid : ids) {
        auto it = live.find(uid);
        // A target that the caller did not pass in `live_users` is treated as unavailable, even if
        // its row exists.
        if (it == live.end()) continue;
        const EnterpriseUser& target = *it->second;
        if (target.removalDate || !inside(reference, groups, target.group_id)) continue;
        a.names.push_back(get_relative_name_of_user(target, viewer));
    }
    return item_text(a, include_unavailable, "user");
}

// ---- display helpers ----

std::optional<std::string> get_rule_item_display_string(std::size_t total, std::size_t available,
                                                        std::size_t unavailable,
                                                        bool include_unavailable,
                                                        const std::string& item,
                                                        const std::vector<std::string>& names) {
    // The three counts belong together: available plus unavailable must equal the total, and
    // `names` holds the available ones. With names a, b and c, item "server" and 2 unavailable,
    // the result is "a, b, c (2 unavailable servers)".
    std::string note;
    if (include_unavailable) {
        // The note is added only when something is unavailable, with an "s" from two on. It
        // applies to listed names and to a bare count alike.
        if (unavailable > 0)
            note = fmt::format(" ({} unavailable {}{})", unavailable, item,
                               unavailable > 1 ? "s" : "");
    } else if (unavailable == total) {
        // Nothing to show, and the caller did not ask about unavailable items. A total of 0 ends
        // here too, which happens for an action without target users.
        return std::nullopt;
    }
    // From four items on, the number replaces the names.
    if (available > 3) return fmt::format("{} {}s {}", available, item, note);
    return join(names, ", ") + note;
}

std::string get_relative_name_of_user(const EnterpriseUser& shown, const EnterpriseUser* viewer) {
    // Compares ids and not objects, as the two users may have been loaded separately. Without a
    // viewer the full name is used.
    if (viewer && viewer->id == shown.id) return "me";
    return shown.get_full_name();
}

// ---- application ----

nlohmann::json static_data_json() {
    auto list = [](const db::BunchMixin<db::StaticType>& t) {
        nlohmann::json out = nlohmann::json::array();
        // The nested braces build an object, because each inner pair starts with a string: {"id":
        // 1, "name": "Immediately"}.
        for (const auto& e : t.values()) out.push_back({{"id", e.id}, {"name", e.name}});
        return out;
    };
    return {{"ruleActionTypes", list(RuleActionTypes())},
            {"ruleFrequencyTypes", list(RuleFrequencyTypes())}};
}

// The organization, server and camera models come first, since the models here name them in their
// foreign keys and relations. The meta() calls are made for their effect; calling them again
// builds nothing new, because the metadata is kept in statics.
void register_models() {
    organization::register_models();
    server::register_models();
    camera::register_models();
    Rule::meta();
    EventConditionType::meta();
    EventCondition::meta();
    EventConditionGroup::meta();
    EventConditionServer::meta();
    EventConditionCamera::meta();
    ActionType::meta();
    Action::meta();
    ActionUserSlug::meta();
    RuleChangeStamp::meta();
}

// Only the action types are filled in here. The condition types come from migrations 0004 and
// 0007.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<ActionType>(RuleActionTypes(), logger, d);
    // The rows carry fixed ids, which a PostgreSQL sequence does not notice. It is set afterwards,
    // so that it already takes the new rows into account.
    if (d.engine() == db::Engine::PostgreSQL) db::SetSequence(ActionType::meta(), d);
}

}  // namespace kestrane::rules
