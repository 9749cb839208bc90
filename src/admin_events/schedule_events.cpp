#include "admin_events/schedule_events.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "admin_events/capture.hpp"
#include "admin_events/models.hpp"
#include "schedule/models.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"

namespace kestrane::admin_events {

namespace {

using db::Value;
using schedule::ScheduledAction;
using server::ScheduledMaintenance;

bool is_server_update_type(std::int64_t id) {
    const auto& ids = schedule::SERVER_UPDATE_TYPE_IDS;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

struct ClearCopy {
    const void* p;
    ~ClearCopy() { clear_pre_save_state(p); }
};

// The stored status of an action being saved, kept from its before-save to its after-save on
// this thread (nothing for new rows and other kinds of action).
thread_local std::map<const void*, std::optional<std::int64_t>> t_previous_status;

void raise(const char* type, const db::ModelMeta& m, const void* source, const char* operation,
           const nlohmann::ordered_json& changes = nullptr) {
    nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
    if (!changes.is_null()) ctx["key_changes"] = changes;
    safe_create_admin_event(type, m, source, operation, ctx);
}

void generate_server_update_event(const ScheduledAction& action, std::int64_t status) {
    const char* type = nullptr;
    try {
        auto& d = db::Database::get();
        const char* stage = status == schedule::ActionStatuses::Processing  ? "STARTED"
                            : status == schedule::ActionStatuses::Completed ? "COMPLETED"
                                                                            : "FAILED";
        auto child = action.get_scheduled_action(action.updateType_id, d);
        if (!child || !child->server_id) return;
        if (action.updateType_id == schedule::UpdateTypes::ServerMaintenance) {
            if (status == schedule::ActionStatuses::Processing) return;
            auto row = db::objects<ScheduledMaintenance>(d).filter("id", Value(child->id)).first();
            if (!row) return;
            type = row->maintenance ? "MAINTENANCE_APPLIED" : "MAINTENANCE_REMOVED";
        } else {
            type = "SERVER_UPDATE_PUSHED";
        }
        auto update_type =
            db::objects<schedule::UpdateType>(d).filter("id", Value(action.updateType_id)).first();
        auto srv = db::objects<server::Server>(d).filter("id", Value(*child->server_id)).first();
        auto entry = [](const std::string& v) {
            return nlohmann::ordered_json{{"old", ""}, {"new", v}};
        };
        raise(type, ScheduledAction::meta(), &action, "UPDATE",
              {{"stage", entry(stage)},
               {"update_type", entry(update_type ? update_type->name : std::string())},
               {"server", entry(srv ? srv->name : std::string())},
               {"initiated_by", entry(action.username.empty() ? "System" : action.username)}});
    } catch (const std::exception& e) {
        spdlog::error("Failed to generate {} event for scheduled action {}: {}",
                      type ? type : "server update", action.id, e.what());
    }
}

void watch_actions() {
    db::connect_pre_save<ScheduledAction>([](const ScheduledAction& a) {
        if (a.id == 0 || !is_server_update_type(a.updateType_id)) return;
        std::optional<std::int64_t> previous;
        try {
            auto& d = db::Database::get();
            auto stored = within_savepoint(d, [&] {
                return db::objects<ScheduledAction>(d).filter("id", Value(a.id)).first();
            });
            if (stored) previous = stored->status_id;
        } catch (const std::exception&) {
        }
        t_previous_status[&a] = previous;
    });
    db::connect_post_save<ScheduledAction>([](const ScheduledAction& a, bool created) {
        auto it = t_previous_status.find(&a);
        if (it == t_previous_status.end()) return;
        const auto previous = it->second;
        t_previous_status.erase(it);
        if (created || !previous || *previous == a.status_id) return;
        using namespace schedule::ActionStatuses;
        if (a.status_id != Processing && a.status_id != Completed && a.status_id != Failed) return;
        try {
            generate_server_update_event(a, a.status_id);
        } catch (const std::exception& e) {
            spdlog::error("SERVER_UPDATE_PUSHED event generation failed for action {}: {}", a.id,
                          e.what());
        }
    });
}

void watch_maintenance() {
    const db::ModelMeta& m = ScheduledMaintenance::meta();
    db::connect_pre_save<ScheduledMaintenance>(
        [&m](const ScheduledMaintenance& o) { store_pre_save_state(m, &o); });
    db::connect_post_save<ScheduledMaintenance>([&m](const ScheduledMaintenance& o, bool created) {
        ClearCopy clear{&o};
        try {
            if (created) {
                if (o.maintenance) raise("MAINTENANCE_SCHEDULED", m, &o, "CREATE");
                return;
            }
            auto copy = get_pre_save_state(&o);
            if (!copy) return;
            const auto* old = static_cast<const ScheduledMaintenance*>(copy.get());
            if (!old->removalDate && o.removalDate) raise("MAINTENANCE_CANCELED", m, &o, "DELETE");
        } catch (const std::exception& e) {
            spdlog::error("Administrative event handler ScheduledMaintenance failed: {}", e.what());
        }
    });
    db::connect_post_delete<ScheduledMaintenance>(
        [&m](const ScheduledMaintenance& o) { raise("MAINTENANCE_CANCELED", m, &o, "DELETE"); });
}

template <class Child>
void watch_child() {
    db::connect_post_save<Child>([](const Child& c, bool created) {
        handle_scheduled_action_created(Child::meta(), &c, created);
    });
}

}  // namespace

void handle_scheduled_action_created(const db::ModelMeta& sender, const void* instance,
                                     bool created) {
    std::int64_t action_id = 0;
    try {
        if (!created || !instance) return;
        const auto* scheduled = sender.field("scheduledAction");
        const auto* srv = sender.field("server");
        if (!scheduled || !srv) return;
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

void setup_schedule_event_signals() {
    watch_actions();
    watch_maintenance();
    watch_child<server::ServerScheduledUpdate>();
    watch_child<server::ScheduledConfigChange>();
    watch_child<server::ScheduledEnhancedAuth>();
    watch_child<server::ScheduledConfigSave>();
}

}  // namespace kestrane::admin_events
