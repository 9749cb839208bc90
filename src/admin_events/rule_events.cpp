/*
 * Turns changes to rules, their conditions and their actions into administrative events filed on
 * the rule. There are two routes. Signal handlers, connected by setup_rule_event_signals, react to
 * single rows: edits are compared with a copy taken before the save, and link rows are reported as
 * they are added or removed. The hooks handed to the rules module instead describe a whole rule as
 * a few texts, and a pair of such snapshots yields one event per text that differs. Both routes
 * end in safe_create_admin_event.
 */
#include "admin_events/rule_events.hpp"

#include <spdlog/spdlog.h>

#include <set>

#include "admin_events/capture.hpp"
#include "admin_events/receivers.hpp"
#include "camera/models.hpp"
#include "event/bases.hpp"
#include "organization/models.hpp"
#include "rules/change_hooks.hpp"
#include "server/models.hpp"

namespace kestrane::admin_events {

namespace {

using db::Value;
using rules::Action;
using rules::ActionUserSlug;
using rules::EventCondition;
using rules::Rule;

// The set sorts the values and drops duplicates, so two snapshots with the same content give the
// same text whatever the row order: "b", "a", "b" becomes "a, b". The empty argument is the text
// for no values at all.
std::string joined(const std::set<std::string>& values, const char* empty) {
    if (values.empty()) return empty;
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
    return out;
}

// The names of a comma-separated type list; an unknown identifier stands as its text.
std::vector<std::string> type_list_names(const std::string& list) {
    const auto names = event::EventTypeIdToNameMap();
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is inclusive because start equals list.size() after a trailing comma, where substr
    // is still valid and returns "". Blank items are skipped below, so "7, x," yields two entries,
    // and an empty list yields none.
    while (start <= list.size()) {
        auto comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto b = item.find_first_not_of(" \t");
        if (b != std::string::npos) {
            item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
            std::string name = item;
            try {
                // stoll throws for text that is not a number or is out of range. The empty handler
                // then leaves name as the trimmed item.
                auto it = names.find(std::stoll(item));
                if (it != names.end()) name = it->second;
            } catch (const std::exception&) {
            }
            out.push_back(name);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Keeps the order and the duplicates of the stored list, unlike joined().
std::string type_list_text(const std::string& list) {
    std::string out;
    for (const auto& n : type_list_names(list)) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Fetches the names with one query for the whole list. Identifiers without a row are absent from
// the result, and the callers show the number in their place. An empty list returns before any
// query.
template <class T>
std::map<std::int64_t, std::string> names_of(const std::vector<std::int64_t>& ids,
                                             std::string T::*name, db::Database& d) {
    std::map<std::int64_t, std::string> out;
    if (ids.empty()) return out;
    std::vector<Value> v(ids.begin(), ids.end());
    for (auto& row : db::objects<T>(d).filter("id__in", v).all()) out[row.id] = row.*name;
    return out;
}

// The rule named by identifier alone, without reading it.
Rule rule_reference(std::int64_t rule_id) {
    Rule r;
    // Only the identifier is filled in, so nothing else may be read from the result as if it were
    // the stored rule.
    r.id = rule_id;
    return r;
}

// Raises an event about one member of a rule. Adding the group "Ops" gives key_changes {"group":
// {"old": "", "new": "Ops"}} and changed_fields ["group"].
void raise_single(const char* type, std::int64_t rule_id, const std::string& member,
                  const std::string& old_v, const std::string& new_v) {
    // The parts of a removed rule go with it when it is purged: that says nothing new.
    auto stored = db::objects<Rule>().filter("id", Value(rule_id)).first();
    if (!stored || stored->removalDate) return;
    Rule r = rule_reference(rule_id);
    // In this JSON notation a list made up of pairs that start with a string becomes an object.
    // array() states outright that changed_fields is an array, even with one element.
    nlohmann::ordered_json ctx = {{"key_changes", {{member, {{"old", old_v}, {"new", new_v}}}}},
                                  {"changed_fields", nlohmann::ordered_json::array({member})}};
    safe_create_admin_event(type, Rule::meta(), &r, "UPDATE", ctx);
}

// Raises a separate event for each differing aspect, in the order given. If only the timing went
// from "batch" to "immediate", there is one event, and it names "timing" alone.
void fire_aspect_changes(const char* type, const std::vector<std::string>& order, const Rule& rule,
                         const nlohmann::json& old_aspects, const nlohmann::json& new_aspects) {
    auto text = [](const nlohmann::json& j, const std::string& k) {
        // A missing key, a non-string value or a snapshot that is not an object reads as "", so
        // such input counts as empty instead of throwing.
        if (!j.is_object() || !j.contains(k) || !j.at(k).is_string()) return std::string();
        return j.at(k).get<std::string>();
    };
    for (const auto& k : order) {
        const auto a = text(old_aspects, k), b = text(new_aspects, k);
        if (a == b) continue;
        nlohmann::ordered_json ctx = {{"key_changes", {{k, {{"old", a}, {"new", b}}}}},
                                      {"changed_fields", nlohmann::ordered_json::array({k})}};
        safe_create_admin_event(type, Rule::meta(), &rule, "UPDATE", ctx);
    }
}

// Drops the pre-save copy on each way out of an after-save handler, early returns included. Copies
// are looked up by the record's address, so one left behind could be taken for the state of a
// later record at the same address.
struct ClearCopy {
    const void* p;
    ~ClearCopy() { clear_pre_save_state(p); }
};

// A failing handler is logged, never passed on to the save.
template <class F>
void guarded(const char* what, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        spdlog::error("Administrative event handler {} failed: {}", what, e.what());
    }
}

// Single-row edits of conditions and actions.
template <class T>
void watch_rule_part(const std::string& stem, const char* type, bool name_types) {
    // The handlers hold m by reference and outlive this call, so T::meta() must return an object
    // that lives as long as they stay connected. The stem only forms the handler names; type is
    // the event raised.
    const db::ModelMeta& m = T::meta();
    on_pre_save<T>("capture_" + stem + "_pre_save_state",
                   [&m](const T& o) { store_pre_save_state(m, &o); });
    on_post_save<T>(
        "handle_" + stem + "_changes", [&m, type, name_types](const T& o, bool created) {
            // Declared before the check for new rows, so their copy is dropped as well.
            ClearCopy clear{&o};
            if (created) return;
            guarded(type, [&] {
                auto copy = get_pre_save_state(&o);
                // Without a copy from before the save there is nothing to compare with, and no
                // event is raised.
                if (!copy) return;
                // This list decides whether an event is raised and fills changed_fields; the old
                // and new values come from the separate get_field_changes call. A field found only
                // in this list is therefore still named in the event.
                auto all = get_all_field_changes(m, copy.get(), &o);
                if (all.empty()) return;
                auto changes = get_field_changes(m, copy.get(), &o);
                // The column holds comma-separated type identifiers, which are replaced by names
                // for the reader. Both sides must be JSON strings here; otherwise get throws, and
                // guarded logs the failure in place of an event.
                if (name_types && changes.contains("eventType_id")) {
                    ChangeMap& c = changes["eventType_id"];
                    c["old"] = type_list_text(c["old"].get<std::string>());
                    c["new"] = type_list_text(c["new"].get<std::string>());
                }
                nlohmann::ordered_json fields = nlohmann::ordered_json::array();
                for (const auto& f : all) fields.push_back(f);
                // The event is filed on the owning rule, not on the condition or action that was
                // edited.
                Rule r = rule_reference(o.rule_id);
                safe_create_admin_event(type, Rule::meta(), &r, "UPDATE",
                                        {{"key_changes", changes}, {"changed_fields", fields}});
            });
        });
}

// Link rows of conditions: the rule comes from the condition, the name from the target.
template <class Link, class Target>
void watch_condition_link(const char* member, std::int64_t Link::*target_id,
                          std::string Target::*name) {
    // Captures by value, because the handlers keep copies of this lambda after the function has
    // returned.
    auto raise = [=](const Link& l, bool added) {
        // While suppression is on, link rows come and go without an event from here; the aspect
        // hooks are the other route for reporting such changes.
        if (rules::rule_signals_suppressed()) return;
        guarded(member, [&] {
            auto& d = db::Database::get();
            auto c =
                db::objects<EventCondition>(d).filter("id", Value(l.eventcondition_id)).first();
            // The link row knows only its condition. If that is already gone, as may happen when
            // both are deleted, the rule cannot be found and nothing is raised.
            if (!c) return;
            const std::int64_t id = l.*target_id;
            auto names = names_of<Target>({id}, name, d);
            const std::string shown = names.count(id) ? names[id] : std::to_string(id);
            // An added link has an empty old side and a removed one an empty new side. If the
            // target row no longer exists, its identifier stands in for the name.
            raise_single("RULE_CONDITION_MODIFIED", c->rule_id, member, added ? "" : shown,
                         added ? shown : "");
        });
    };
    on_post_save<Link>(std::string("handle_condition_") + member + "_added",
                       [raise](const Link& l, bool created) {
                           // Saving an existing link row again raises nothing.
                           if (created) raise(l, true);
                       });
    on_post_delete<Link>(std::string("handle_condition_") + member + "_removed",
                         [raise](const Link& l) { raise(l, false); });
}

// The same scheme for the users of an action: the rule comes from the action row and the shown
// name is the username.
void watch_action_users() {
    auto raise = [](const ActionUserSlug& l, bool added) {
        if (rules::rule_signals_suppressed()) return;
        guarded("user", [&] {
            auto& d = db::Database::get();
            auto a = db::objects<Action>(d).filter("id", Value(l.action_id)).first();
            if (!a) return;
            auto names = names_of<organization::EnterpriseUser>(
                {l.user_slug_id}, &organization::EnterpriseUser::username, d);
            const std::string shown = names.count(l.user_slug_id) ? names[l.user_slug_id]
                                                                  : std::to_string(l.user_slug_id);
            raise_single("RULE_ACTION_MODIFIED", a->rule_id, "user", added ? "" : shown,
                         added ? shown : "");
        });
    };
    on_post_save<ActionUserSlug>("handle_action_user_added",
                                 [raise](const ActionUserSlug& l, bool created) {
                                     if (created) raise(l, true);
                                 });
    on_post_delete<ActionUserSlug>("handle_action_user_removed",
                                   [raise](const ActionUserSlug& l) { raise(l, false); });
}

// Reports only the moment a rule becomes removed. Other edits of the rule row raise nothing here.
void watch_rule() {
    const db::ModelMeta& m = Rule::meta();
    on_pre_save<Rule>("capture_rule_pre_save_state",
                      [&m](const Rule& o) { store_pre_save_state(m, &o); });
    on_post_save<Rule>("handle_rule_changes", [&m](const Rule& o, bool created) {
        ClearCopy clear{&o};
        if (created) return;
        guarded("Rule", [&] {
            auto copy = get_pre_save_state(&o);
            if (!copy) return;
            // The copy comes back without its type; the cast holds because the handler above
            // stored it for a Rule.
            const auto* old = static_cast<const Rule*>(copy.get());
            // Passes only when removalDate was unset before the save and is set after it. Saving
            // an already removed rule again, or clearing the date, ends here.
            if (old->removalDate || !o.removalDate) return;
            safe_create_admin_event("RULE_DELETED", m, &o, "DELETE",
                                    {{"key_changes", get_instance_snapshot(m, &o, "DELETE")}});
        });
    });
}

}  // namespace

// Merges all conditions of a rule into five texts, so it does not show which condition a value
// came from. Identifiers are gathered over all conditions first, and each kind of target is then
// read with one query.
nlohmann::json snapshot_rule_condition_aspects(std::int64_t rule_id) {
    auto& d = db::Database::get();
    std::set<std::string> events, when, groups, servers, cameras;
    std::vector<std::int64_t> group_ids, server_ids, camera_ids;
    for (auto& c :
         db::objects<EventCondition>(d).filter("rule", Value(rule_id)).order_by({"id"}).all()) {
        const std::string list = c.eventType_id.value_or("");
        auto names = type_list_names(list);
        // A condition without types contributes "any event", which differs from "(none)", the text
        // for a rule without conditions. With one condition of each sort, "any event" appears
        // beside the names of the other.
        if (names.empty())
            events.insert("any event");
        else
            events.insert(names.begin(), names.end());
        auto w = c.display_starts_or_stops(d);
        when.insert(w.empty() ? "starts or stops" : w);
        for (auto id : c.group_id_list(d)) group_ids.push_back(id);
        for (auto id : c.server_id_list(d)) server_ids.push_back(id);
        for (auto id : c.camera_id_list(d)) camera_ids.push_back(id);
    }
    auto add_names = [](std::set<std::string>& to, const std::vector<std::int64_t>& ids,
                        const std::map<std::int64_t, std::string>& names) {
        for (auto id : ids) to.insert(names.count(id) ? names.at(id) : std::to_string(id));
    };
    add_names(groups, group_ids,
              names_of<organization::EnterpriseGroup>(group_ids,
                                                      &organization::EnterpriseGroup::name, d));
    add_names(servers, server_ids, names_of<server::Server>(server_ids, &server::Server::name, d));
    add_names(cameras, camera_ids, names_of<camera::Camera>(camera_ids, &camera::Camera::name, d));
    // The placeholders differ on purpose: no links to groups, servers or cameras means no
    // restriction, hence "(any)", while the first two are empty only if the rule has no condition.
    return {{"events", joined(events, "(none)")},
            {"when", joined(when, "(none)")},
            {"groups", joined(groups, "(any)")},
            {"servers", joined(servers, "(any)")},
            {"cameras", joined(cameras, "(any)")}};
}

nlohmann::json snapshot_rule_action_aspects(std::int64_t rule_id) {
    auto& d = db::Database::get();
    std::set<std::string> type, timing, users;
    std::vector<std::int64_t> user_ids;
    for (auto& a : db::objects<Action>(d).filter("rule", Value(rule_id)).order_by({"id"}).all()) {
        type.insert(a.display_type());
        // A rule with both sorts of action reads "batch, immediate".
        timing.insert(a.batch ? "batch" : "immediate");
        for (auto id : a.user_slug_ids(d)) user_ids.push_back(id);
    }
    auto names = names_of<organization::EnterpriseUser>(user_ids,
                                                        &organization::EnterpriseUser::username, d);
    // A user without a row is listed by number, so removing the user's row alters this text
    // between two snapshots.
    for (auto id : user_ids) users.insert(names.count(id) ? names[id] : std::to_string(id));
    return {{"type", joined(type, "(none)")},
            {"timing", joined(timing, "(none)")},
            {"users", joined(users, "(none)")}};
}

void fire_rule_condition_aspect_changes(const Rule& rule, const nlohmann::json& old_aspects,
                                        const nlohmann::json& new_aspects) {
    // The names must match the keys written by snapshot_rule_condition_aspects. A name missing
    // there would read as empty in both snapshots and raise nothing.
    fire_aspect_changes("RULE_CONDITION_MODIFIED",
                        {"events", "when", "groups", "servers", "cameras"}, rule, old_aspects,
                        new_aspects);
}

void fire_rule_action_aspect_changes(const Rule& rule, const nlohmann::json& old_aspects,
                                     const nlohmann::json& new_aspects) {
    fire_aspect_changes("RULE_ACTION_MODIFIED", {"type", "timing", "users"}, rule, old_aspects,
                        new_aspects);
}

// Describes a new rule as a change from nothing: each member has an empty old value. The
// conditions and actions are read from the database, so they must be stored before this is called,
// or the event shows only placeholders for them.
void fire_rule_created(const Rule& rule) {
    auto& d = db::Database::get();
    const auto conditions = snapshot_rule_condition_aspects(rule.id);
    const auto actions = snapshot_rule_action_aspects(rule.id);
    std::string owner;
    // An unset owner, or one whose row is gone, leaves the owner text empty; the event is raised
    // all the same.
    if (rule.owner_id)
        if (auto u = db::objects<organization::EnterpriseUser>(d)
                         .filter("id", Value(rule.owner_id))
                         .first())
            owner = u->username;
    // Keeps insertion order, so the members appear as added below: owner, condition texts, action
    // texts.
    nlohmann::ordered_json changes = nlohmann::ordered_json::object();
    auto add = [&](const std::string& k, const std::string& v) {
        changes[k] = {{"old", ""}, {"new", v}};
    };
    add("owner", owner);
    for (const char* k : {"events", "when", "groups", "servers", "cameras"})
        add(k, conditions.at(k).get<std::string>());
    // The action texts get a prefix here, so the keys differ from the plain "type", "timing" and
    // "users" of the aspect events.
    add("action_type", actions.at("type").get<std::string>());
    add("action_timing", actions.at("timing").get<std::string>());
    add("action_users", actions.at("users").get<std::string>());
    safe_create_admin_event("RULE_CREATED", Rule::meta(), &rule, "CREATE",
                            {{"key_changes", changes}});
}

// Meant to run once at start-up: connect_receiver does not look for duplicates, so a second call
// would connect a second set of handlers and double the events.
void setup_rule_event_signals() {
    watch_rule();
    // The last argument turns on the translation of type identifiers into names, which applies to
    // the eventType_id field of conditions.
    watch_rule_part<EventCondition>("event_condition", "RULE_CONDITION_MODIFIED", true);
    watch_rule_part<Action>("action", "RULE_ACTION_MODIFIED", false);
    watch_action_users();
    watch_condition_link<rules::EventConditionGroup, organization::EnterpriseGroup>(
        "group", &rules::EventConditionGroup::group_id, &organization::EnterpriseGroup::name);
    watch_condition_link<rules::EventConditionServer, server::Server>(
        "server", &rules::EventConditionServer::server_id, &server::Server::name);
    watch_condition_link<rules::EventConditionCamera, camera::Camera>(
        "camera", &rules::EventConditionCamera::camera_id, &camera::Camera::name);
    rules::RuleChangeHooks hooks;
    hooks.snapshot_rule_condition_aspects = snapshot_rule_condition_aspects;
    hooks.snapshot_rule_action_aspects = snapshot_rule_action_aspects;
    hooks.fire_rule_condition_aspect_changes = fire_rule_condition_aspect_changes;
    hooks.fire_rule_action_aspect_changes = fire_rule_action_aspect_changes;
    hooks.fire_rule_created = fire_rule_created;
    rules::set_rule_change_hooks(std::move(hooks));
}

}  // namespace kestrane::admin_events
