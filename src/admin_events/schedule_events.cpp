/*
 * Turns saves and deletes of maintenance rows and scheduled server actions into administrative
 * events. setup_schedule_event_signals connects the handlers to their notifications. A before-save
 * handler leaves the stored state under the object's address, and the after-save handler of the
 * same object takes it from there, so both must see the same object. The scheduling of a server
 * action is reported from the child row that names both the action and a server, not from the
 * action's own save. Rows inserted in bulk arrive through a hook instead and are worked through in
 * chunks.
 */
#include "admin_events/schedule_events.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "admin_events/capture.hpp"
#include "admin_events/models.hpp"
#include "admin_events/receivers.hpp"
#include "schedule/models.hpp"
#include "scheduling/bulk.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
#include "server/scheduling_bases.hpp"

namespace kestrane::admin_events {

namespace {

using db::Value;
using schedule::ScheduledAction;
using server::ScheduledMaintenance;

// Decides which actions these handlers look at: backups and other work share the ScheduledAction
// record, and an id missing from SERVER_UPDATE_TYPE_IDS makes the callers return early.
bool is_server_update_type(std::int64_t id) {
    const auto& ids = schedule::SERVER_UPDATE_TYPE_IDS;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Drops the before-save copy when the handler's scope ends, by return or by exception. Without it
// the copy would outlast its save, and a later object at the same address could be compared with
// it.
struct ClearCopy {
    const void* p;
    ~ClearCopy() { clear_pre_save_state(p); }
};

// The stored status of an action being saved, kept from its before-save to its after-save on
// this thread (nothing for new rows and other kinds of action; null when the row cannot be read).
thread_local std::map<const void*, std::optional<std::int64_t>> t_previous_status;

void raise(const char* type, const db::ModelMeta& m, const void* source, const char* operation,
           const nlohmann::ordered_json& changes = nullptr) {
    // key_changes enters the context only when changes were given, so an event without details
    // passes an empty object and not a null member.
    nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
    if (!changes.is_null()) ctx["key_changes"] = changes;
    safe_create_admin_event(type, m, source, operation, ctx);
}

void _generate_server_update_event(const ScheduledAction& action, std::int64_t status) {
    // Declared outside the try so that the catch can name it. A failure before the maintenance row
    // has been read is therefore logged as SERVER_UPDATE_PUSHED.
    const char* type = "SERVER_UPDATE_PUSHED";
    try {
        auto& d = db::Database::get();
        // handle_scheduled_action_status_change lets only Processing, Completed and Failed
        // through, so the last branch stands for Failed. Letting another status through would need
        // a branch here too.
        const char* stage = status == schedule::ActionStatuses::Processing  ? "STARTED"
                            : status == schedule::ActionStatuses::Completed ? "COMPLETED"
                                                                            : "FAILED";
        const bool maintenance = action.updateType_id == schedule::UpdateTypes::ServerMaintenance;
        // Entering maintenance mode is reported once it is known to be on or off.
        if (maintenance && status == schedule::ActionStatuses::Processing) return;
        // The server is known only through the child row, so an action without a child, or with a
        // child that names no server, gives no event.
        auto child = action.get_scheduled_action(action.updateType_id, d);
        if (!child || !child->server_id) return;
        if (maintenance) {
            // The flag comes from the maintenance row with the child's id: on gives
            // MAINTENANCE_APPLIED, off gives MAINTENANCE_REMOVED. The stage still tells a Failed
            // attempt from a Completed one.
            auto row = db::objects<ScheduledMaintenance>(d).filter("id", Value(child->id)).first();
            if (!row) return;
            type = row->maintenance ? "MAINTENANCE_APPLIED" : "MAINTENANCE_REMOVED";
        }
        auto srv = db::objects<server::Server>(d).filter("id", Value(*child->server_id)).first();
        // The event describes a stage and not an edit, so "old" stays empty. A finished version
        // update, for example, has "COMPLETED" as the new value of stage and "Version Update" as
        // that of update_type.
        auto entry = [](const std::string& v) {
            return nlohmann::ordered_json{{"old", ""}, {"new", v}};
        };
        // A server row that no longer exists gives an empty name here, and the event is still
        // raised. An action without a user name is attributed to "System".
        raise(type, ScheduledAction::meta(), &action, "UPDATE",
              {{"stage", entry(stage)},
               {"update_type", entry(server_update_display_name(action.updateType_id))},
               {"server", entry(srv ? srv->name : std::string())},
               {"initiated_by", entry(action.username.empty() ? "System" : action.username)}});
    } catch (const std::exception& e) {
        spdlog::error("Failed to generate {} event for scheduled action {}: {}", type, action.id,
                      e.what());
    }
}

template <class Child>
void watch_child() {
    // The handler takes an untyped pointer, so Child::meta() must describe exactly the type of c:
    // the columns are read through it.
    on_post_save<Child>("handle_scheduled_action_created", [](const Child& c, bool created) {
        handle_scheduled_action_created(Child::meta(), &c, created);
    });
}

}  // namespace

std::string server_update_display_name(std::int64_t update_type_id) {
    switch (update_type_id) {
        case schedule::UpdateTypes::ServerVersionUpdate:
            return "Version Update";
        case schedule::UpdateTypes::ServerConfigChange:
            return "Configuration Change";
        case schedule::UpdateTypes::ServerMaintenance:
            return "Maintenance Mode";
        case schedule::UpdateTypes::ServerEnhancedAuth:
            return "Enhanced Authentication";
        case schedule::UpdateTypes::ServerConfigSave:
            return "Configuration Save";
        default:
            return "Unknown Update";
    }
}

void capture_maintenance_pre_save_state(const db::ModelMeta& sender,
                                        const ScheduledMaintenance& instance) {
    store_pre_save_state(sender, &instance);
}

void handle_maintenance_scheduling(const db::ModelMeta& sender, const ScheduledMaintenance& o,
                                   bool created) {
    // Built before the first return, so that the copy is released on the created path and after a
    // failure too.
    ClearCopy clear{&o};
    try {
        // A new row has no stored state to compare with. Created with maintenance off, it raises
        // nothing.
        if (created) {
            if (o.maintenance) raise("MAINTENANCE_SCHEDULED", sender, &o, "CREATE");
            return;
        }
        // Without a copy, a removal made by this save cannot be told from one made earlier, so
        // nothing is raised.
        auto copy = get_pre_save_state(&o);
        if (!copy) return;
        // The copy has lost its static type. The cast holds because the before-save hook
        // registered for this same record type stored it under this address.
        const auto* old = static_cast<const ScheduledMaintenance*>(copy.get());
        // The soft removal of a row cancels the maintenance it scheduled, on or off.
        if (!old->removalDate && o.removalDate) raise("MAINTENANCE_CANCELED", sender, &o, "DELETE");
    } catch (const std::exception& e) {
        spdlog::error("Administrative event handler ScheduledMaintenance failed: {}", e.what());
    }
}

void handle_maintenance_hard_delete(const db::ModelMeta& sender, const ScheduledMaintenance& o) {
    raise("MAINTENANCE_CANCELED", sender, &o, "DELETE");
}

void track_scheduled_action_status_changes(const db::ModelMeta&, const ScheduledAction& a) {
    // A save that failed before its after-save hook leaves its entry behind. Erasing first keeps
    // an object that reuses the address from inheriting that status.
    t_previous_status.erase(&a);
    // The backup and self-update loops save their actions as they progress: read nothing for
    // them, nor for new rows.
    if (a.id == 0 || !is_server_update_type(a.updateType_id)) return;
    std::optional<std::int64_t> previous;
    try {
        auto& d = db::Database::get();
        // This runs inside the save's transaction. The savepoint confines a failed read, so that
        // the save itself can still go on.
        auto stored = within_savepoint(
            d, [&] { return db::objects<ScheduledAction>(d).filter("id", Value(a.id)).first(); });
        if (stored) previous = stored->status_id;
    } catch (const std::exception& e) {
        spdlog::debug("No stored status of scheduled action {}: {}", a.id, e.what());
    }
    // An entry is made even when no status was found. The after-save hook reads the empty value as
    // "unknown" and raises nothing.
    t_previous_status[&a] = previous;
}

void handle_scheduled_action_status_change(const db::ModelMeta&, const ScheduledAction& a,
                                           bool created) {
    auto it = t_previous_status.find(&a);
    if (it == t_previous_status.end()) return;
    const auto previous = it->second;
    // The entry is removed before the tests below, so it serves one save whichever of them
    // returns.
    t_previous_status.erase(it);
    // A change needs a known earlier status. Stored Processing and saved Completed goes on;
    // Completed saved again stops here, as does a row whose stored status could not be read.
    if (created || !previous || *previous == a.status_id) return;
    using namespace schedule::ActionStatuses;
    if (a.status_id != Processing && a.status_id != Completed && a.status_id != Failed) return;
    try {
        _generate_server_update_event(a, a.status_id);
    } catch (const std::exception& e) {
        spdlog::error("SERVER_UPDATE_PUSHED event generation failed for action {}: {}", a.id,
                      e.what());
    }
}

void handle_scheduled_action_created(const db::ModelMeta& sender, const void* instance,
                                     bool created) {
    // Kept outside the try for the log line, where 0 means that the failure came before the action
    // was known.
    std::int64_t action_id = 0;
    try {
        if (!created || !instance) return;
        // The columns are looked up by name so that one handler serves different child types. A
        // type that lacks either column is ignored.
        const auto* scheduled = sender.field("scheduledAction");
        const auto* srv = sender.field("server");
        if (!scheduled || !srv) return;
        // A row counts only when it names an action and a server, and a server value of 0 is
        // treated like null.
        const Value a = scheduled->get(instance);
        if (db::is_null(a) || db::is_null(srv->get(instance)) ||
            db::value_to_int(srv->get(instance)) == 0)
            return;
        action_id = db::value_to_int(a);
        auto action = db::objects<ScheduledAction>().filter("id", Value(action_id)).first();
        if (!action || !is_server_update_type(action->updateType_id)) return;
        raise("SERVER_UPDATE_SCHEDULED", ScheduledAction::meta(), &*action, "CREATE");
    } catch (const std::exception& e) {
        spdlog::error("SERVER_UPDATE_SCHEDULED event generation failed for action {}: {}",
                      action_id, e.what());
    }
}

void handle_scheduled_actions_created(const db::ModelMeta& sender,
                                      const std::vector<const void*>& instances) {
    const auto* scheduled = sender.field("scheduledAction");
    const auto* srv = sender.field("server");
    if (!scheduled || !srv) return;
    // The chunks are half-open ranges. With a chunk size of 1000, 2500 rows are handled as 0 to
    // 999, 1000 to 1999 and 2000 to 2499. Each has its own try, so a failure does not stop the
    // later chunks.
    for (std::size_t from = 0; from < instances.size(); from += scheduling::BULK_CHUNK_SIZE) {
        const std::size_t to = std::min(instances.size(), from + scheduling::BULK_CHUNK_SIZE);
        try {
            // The rows that name an action and a recorder, in order.
            std::vector<std::int64_t> action_ids;
            for (std::size_t i = from; i < to; ++i) {
                const void* row = instances[i];
                if (!row) continue;
                const Value a = scheduled->get(row);
                const Value s = srv->get(row);
                if (db::is_null(a) || db::is_null(s) || db::value_to_int(s) == 0) continue;
                action_ids.push_back(db::value_to_int(a));
            }
            if (action_ids.empty()) continue;
            std::vector<Value> wanted(action_ids.begin(), action_ids.end());
            // Keyed by id because the query returns an action once and in no promised order, while
            // action_ids may repeat an id.
            std::map<std::int64_t, ScheduledAction> actions;
            for (auto& a : db::objects<ScheduledAction>().filter("id__in", wanted).all())
                actions.emplace(a.id, std::move(a));
            // Following action_ids keeps the order of the rows and gives an action named by two
            // rows two events. The pointers lead into the map's values, so actions must stay alive
            // and unchanged until the call below has returned.
            std::vector<const void*> sources;
            for (auto id : action_ids) {
                auto it = actions.find(id);
                if (it == actions.end() || !is_server_update_type(it->second.updateType_id))
                    continue;
                sources.push_back(&it->second);
            }
            safe_create_admin_events("SERVER_UPDATE_SCHEDULED", ScheduledAction::meta(), sources,
                                     "CREATE");
        } catch (const std::exception& e) {
            spdlog::error("SERVER_UPDATE_SCHEDULED event generation failed for {} rows: {}",
                          to - from, e.what());
        }
    }
}

void setup_schedule_event_signals() {
    using server::ScheduledMaintenance;
    // Rows the bulk scheduling popups insert in one batch send no save notification.
    server::set_scheduled_action_created_hook(
        [](const framework::db::ModelMeta& kind, const std::vector<const void*>& rows) {
            handle_scheduled_actions_created(kind, rows);
        });
    // The before-save and after-save registrations of a kind belong together. Without the first,
    // the second finds no stored state and reports no status change or cancellation.
    on_pre_save<ScheduledAction>(
        "track_scheduled_action_status_changes", [](const ScheduledAction& a) {
            track_scheduled_action_status_changes(ScheduledAction::meta(), a);
        });
    on_post_save<ScheduledAction>(
        "handle_scheduled_action_status_change", [](const ScheduledAction& a, bool created) {
            handle_scheduled_action_status_change(ScheduledAction::meta(), a, created);
        });
    on_pre_save<ScheduledMaintenance>(
        "capture_maintenance_pre_save_state", [](const ScheduledMaintenance& o) {
            capture_maintenance_pre_save_state(ScheduledMaintenance::meta(), o);
        });
    on_post_save<ScheduledMaintenance>(
        "handle_maintenance_scheduling", [](const ScheduledMaintenance& o, bool created) {
            handle_maintenance_scheduling(ScheduledMaintenance::meta(), o, created);
        });
    on_post_delete<ScheduledMaintenance>(
        "handle_maintenance_hard_delete", [](const ScheduledMaintenance& o) {
            handle_maintenance_hard_delete(ScheduledMaintenance::meta(), o);
        });
    // Maintenance rows report their scheduling themselves (MAINTENANCE_SCHEDULED).
    watch_child<server::ServerScheduledUpdate>();
    watch_child<server::ScheduledConfigChange>();
    watch_child<server::ScheduledEnhancedAuth>();
    watch_child<server::ScheduledConfigSave>();
}

}  // namespace kestrane::admin_events
