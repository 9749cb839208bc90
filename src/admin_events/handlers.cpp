/*
 * Turns saves and deletions of watched records into administrative events. For each watched kind,
 * a pre-save hook keeps a copy of the stored row under the object's address; the post-save hook
 * fetches that copy, compares it with the saved object, raises an event if something relevant
 * changed, and drops the copy. Most kinds go through one template driven by a small description,
 * while servers and enterprise groups have their own handlers because their rules differ. A
 * start-up function registers everything once, then gives the event module and the user roll-off
 * their way into the same event creation.
 */
#include "admin_events/handlers.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <functional>
#include <mutex>

#include "admin_events/capture.hpp"
#include "admin_events/failover_events.hpp"
#include "admin_events/receivers.hpp"
#include "admin_events/rule_events.hpp"
#include "admin_events/schedule_events.hpp"
#include "event/bases.hpp"
#include "organization/models.hpp"
#include "organization/user_rolloff.hpp"
#include "server/models.hpp"
#include "zqKestrane/settings.hpp"
#include "zqemail/models.hpp"

namespace kestrane::admin_events {

namespace {

using db::Value;

// Runs a handler body: a failure is logged, never passed on to the save.
void guarded(const char* what, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        spdlog::error("Administrative event handler {} failed: {}", what, e.what());
    }
}

// Wraps the map in an object with the single key key_changes, the shape that creations and
// deletions send; updates add a second key in update_context.
nlohmann::ordered_json context_of(const ChangeMap& changes) {
    return {{"key_changes", changes}};
}
nlohmann::ordered_json update_context(const ChangeMap& changes, const std::set<std::string>& all) {
    // Starting from array() makes an empty set come out as [] and not as null. The set is sorted,
    // so {"b", "a"} is listed as ["a", "b"], whatever order the fields changed in.
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const auto& f : all) fields.push_back(f);
    return {{"key_changes", changes}, {"changed_fields", fields}};
}

// What one watched record raises; an empty name raises nothing for that case.
struct Watch {
    std::string stem;  // names the handlers: capture_<stem>_pre_save_state, handle_<stem>_...
    std::string created, updated, deleted;
    // Rewrites an update's change map (safe forms); may be empty.
    std::function<void(const void*, ChangeMap&)> redact;
};

template <class T>
void watch(Watch w) {
    // The handlers keep a reference to this metadata and run long after watch() has returned, so
    // T::meta() must give an object that outlives them. The description w is a local value and is
    // therefore copied into each handler that needs it.
    const db::ModelMeta& m = T::meta();
    on_pre_save<T>("capture_" + w.stem + "_pre_save_state",
                   [&m](const T& o) { store_pre_save_state(m, &o); });
    on_post_save<T>("handle_" + w.stem + "_changes", [&m, w](const T& o, bool created) {
        // Declared outside guarded(), so its destructor drops the kept copy on each way out:
        // creation, no change, event raised or failure. A copy left behind could be taken for the
        // old state of a later object placed at the same address.
        struct Clear {
            const void* p;
            ~Clear() { clear_pre_save_state(p); }
        } clear{&o};
        guarded(m.model_name.c_str(), [&] {
            if (created) {
                if (!w.created.empty())
                    safe_create_admin_event(w.created, m, &o, "CREATE",
                                            context_of(get_instance_snapshot(m, &o, "CREATE")));
                return;
            }
            if (w.updated.empty()) return;
            auto copy = get_pre_save_state(&o);
            // Without a kept copy there is nothing to compare with, so the update raises no event.
            if (!copy) return;
            auto changes = get_field_changes(m, copy.get(), &o);
            if (changes.empty()) return;
            // Runs after the emptiness test, so it only rewrites what an event will show. The list
            // of changed fields is computed separately below and still names a redacted field.
            if (w.redact) w.redact(&o, changes);
            // Two comparisons take part: get_field_changes alone decides whether there is an
            // event, and get_all_field_changes only fills changed_fields. A save that only the
            // second one reports raises nothing.
            safe_create_admin_event(
                w.updated, m, &o, "UPDATE",
                update_context(changes, get_all_field_changes(m, copy.get(), &o)));
        });
    });
    // Without a deletion name no hook is registered at all, whereas empty creation and update
    // names are tested inside the post-save handler, which must run anyway to drop the copy.
    if (!w.deleted.empty())
        on_post_delete<T>("handle_" + w.stem + "_deletion", [&m, w](const T& o) {
            guarded(m.model_name.c_str(), [&] {
                safe_create_admin_event(w.deleted, m, &o, "DELETE",
                                        context_of(get_instance_snapshot(m, &o, "DELETE")));
            });
        });
}

// Matches the words anywhere in the name and in either case: "ApiKey" becomes "apikey", contains
// "key" and counts as secret. So does "keyboard", since a harmless match merely hides a value.
bool secret_setting_name(const std::string& name) {
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"key", "password", "token", "secret"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Separate from watch() because saving a server can mean two things: an update, or a soft delete
// that has to be reported as a deletion.
void watch_server() {
    using server::Server;
    const db::ModelMeta& m = Server::meta();
    on_pre_save<Server>("capture_server_pre_save_state",
                        [&m](const Server& o) { store_pre_save_state(m, &o); });
    on_post_save<Server>("handle_server_changes", [&m](const Server& o, bool created) {
        struct Clear {
            const void* p;
            ~Clear() { clear_pre_save_state(p); }
        } clear{&o};
        guarded("Server", [&] {
            if (created) {
                safe_create_admin_event("SERVER_CREATED", m, &o, "CREATE",
                                        context_of(get_instance_snapshot(m, &o, "CREATE")));
                return;
            }
            auto copy = get_pre_save_state(&o);
            if (!copy) return;
            const auto* old = static_cast<const Server*>(copy.get());
            // A soft delete is a deletion, not a modification.
            if (!old->removalDate && o.removalDate) {
                // Taken only when removalDate goes from null to set, and it replaces the
                // modification event even if other fields changed in the same save. A later save
                // with the date already set goes through the ordinary comparison.
                safe_create_admin_event("SERVER_DELETED", m, &o, "DELETE",
                                        context_of(get_instance_snapshot(m, &o, "DELETE")));
                return;
            }
            auto changes = get_field_changes(m, old, &o);
            if (changes.empty()) return;
            safe_create_admin_event("SERVER_MODIFIED", m, &o, "UPDATE",
                                    update_context(changes, get_all_field_changes(m, old, &o)));
        });
    });
    // Covers rows that are really deleted; a soft delete arrives as a save and is handled above.
    on_post_delete<Server>("handle_server_deletion", [&m](const Server& o) {
        guarded("Server", [&] {
            safe_create_admin_event("SERVER_DELETED", m, &o, "DELETE",
                                    context_of(get_instance_snapshot(m, &o, "DELETE")));
        });
    });
}

// Only the retention period of a group is watched: creations, deletions and changes to other
// fields raise nothing.
void watch_group() {
    using organization::EnterpriseGroup;
    const db::ModelMeta& m = EnterpriseGroup::meta();
    on_pre_save<EnterpriseGroup>("capture_group_pre_save_state",
                                 [&m](const EnterpriseGroup& o) { store_pre_save_state(m, &o); });
    on_post_save<EnterpriseGroup>(
        "handle_group_changes", [&m](const EnterpriseGroup& o, bool created) {
            struct Clear {
                const void* p;
                ~Clear() { clear_pre_save_state(p); }
            } clear{&o};
            if (created) return;
            guarded("EnterpriseGroup", [&] {
                auto copy = get_pre_save_state(&o);
                if (!copy) return;
                const auto* old = static_cast<const EnterpriseGroup*>(copy.get());
                if (old->eventRetentionInDays == o.eventRetentionInDays) return;
                // The numbers are written as strings: a change from 30 to 90 gives old "30" and
                // new "90".
                ChangeMap changes = {{"eventRetentionInDays",
                                      {{"old", std::to_string(old->eventRetentionInDays)},
                                       {"new", std::to_string(o.eventRetentionInDays)}}}};
                safe_create_admin_event("DATA_RETENTION_MODIFIED", m, &o, "UPDATE",
                                        update_context(changes, {"eventRetentionInDays"}));
            });
        });
}

void fill_hooks() {
    event::AdminEventHooks hooks;
    hooks.safe_create_admin_event = [](const std::string& type, const db::ModelMeta& m,
                                       const void* row, const std::string& operation,
                                       const nlohmann::json& context) {
        // The hook takes plain json, while event creation wants ordered_json, a different type;
        // the trip through text converts one to the other. Plain json sorts its keys, so events
        // raised through the hook carry them in alphabetical order.
        safe_create_admin_event(type, m, row, operation,
                                nlohmann::ordered_json::parse(context.dump()));
    };
    hooks.get_instance_snapshot = [](const db::ModelMeta& m, const void* row,
                                     const std::string& operation) {
        return nlohmann::json::parse(get_instance_snapshot(m, row, operation).dump());
    };
    event::set_admin_event_hooks(std::move(hooks));
    // The roll-off deletes users by statement, so no deletion handler sees them: each one is
    // recorded before the rows go.
    organization::set_user_roll_off_listener(
        [](const std::vector<organization::EnterpriseUser>& users, db::Database&) {
            const db::ModelMeta& m = organization::EnterpriseUser::meta();
            for (const auto& user : users)
                safe_create_admin_event("USER_DELETED", m, &user, "DELETE",
                                        context_of(get_instance_snapshot(m, &user, "DELETE")));
        });
}

}  // namespace

void setup_admin_event_signals() {
    static std::once_flag once;
    // The catch sits inside the once-block on purpose of the flag: an exception leaving the block
    // would keep the flag unset, and a later call would register the first handlers again. As it
    // stands a failed start is not retried, and handlers registered before the failure stay.
    std::call_once(once, [] {
        try {
            watch<organization::EnterpriseUser>(
                {"user", "USER_CREATED", "USER_MODIFIED", "USER_DELETED"});
            watch_server();
            watch<organization::UserRole>(
                {"user_role", "USERROLE_CREATED", "USERROLE_MODIFIED", "USERROLE_DELETED"});
            watch<zqKestrane::Settings>(
                {"setting", "", "SETTING_MODIFIED", "", [](const void* row, ChangeMap& changes) {
                     // The callback gets an untyped pointer because Watch is not a template; the
                     // cast holds because watch<Settings> passes the address of a Settings object.
                     const auto* s = static_cast<const zqKestrane::Settings*>(row);
                     if (!secret_setting_name(s->name) || !changes.contains("value")) return;
                     auto& v = changes["value"];
                     // Empty values stay empty, so the event still shows whether a secret was set,
                     // cleared or replaced: "" to "abc" is recorded as "" to "[REDACTED]".
                     if (!v["old"].get<std::string>().empty()) v["old"] = "[REDACTED]";
                     if (!v["new"].get<std::string>().empty()) v["new"] = "[REDACTED]";
                 }});
            watch<zqemail::EmailServer>({"email_server", "", "EMAIL_SERVER_MODIFIED", ""});
            watch_group();
            setup_rule_event_signals();
            setup_failover_event_signals();
            setup_schedule_event_signals();
            fill_hooks();
            // Every program registers the handlers, command-line tools too, whose output is read:
            // the line is for a debugging session only.
            spdlog::debug("AdminEvent signal handlers initialized");
        } catch (const std::exception& e) {
            spdlog::error("Failed to setup admin_events signals: {}", e.what());
        }
    });
}

}  // namespace kestrane::admin_events
