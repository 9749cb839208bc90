#include "admin_events/failover_events.hpp"

#include <spdlog/spdlog.h>

#include "admin_events/capture.hpp"
#include "failover/models.hpp"
#include "server/models.hpp"

namespace kestrane::admin_events {

namespace {

using db::Value;
using failover::FailedOverServer;
using failover::FailoverGroup;
using failover::FailoverGroupServer;
using failover::FailoverGroupSpare;
using failover::FailoverLog;

template <class F>
void guarded(const char* what, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        spdlog::error("Administrative event handler {} failed: {}", what, e.what());
    }
}

struct ClearCopy {
    const void* p;
    ~ClearCopy() { clear_pre_save_state(p); }
};

std::string status_name(const std::optional<std::int64_t>& id) {
    if (!id) return "Unknown";
    for (const auto& s : failover::FAILBACK_STATUSES().values())
        if (s.id == *id) return s.name;
    return "Unknown";
}

const char* status_event(const std::optional<std::int64_t>& id) {
    switch (id.value_or(-1)) {
        case 2:
            return "FAILBACK_OPERATION_STARTED";
        case 5:
            return "FAILBACK_OPERATION_PROCESSING";
        case 8:
            return "FAILBACK_OPERATION_COMPLETED";
        case 7:
        case 10:
            return "FAILBACK_OPERATION_CANCELED";
        case 4:
        case 9:
            return "FAILBACK_OPERATION_FAILED";
        default:
            return "FAILBACK_OPERATION_STATUS_CHANGED";
    }
}

void raise(const char* type, const db::ModelMeta& m, const void* source, const char* operation,
           const nlohmann::ordered_json& changes = nullptr) {
    nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
    if (!changes.is_null()) ctx["key_changes"] = changes;
    safe_create_admin_event(type, m, source, operation, ctx);
}

void watch_log() {
    const db::ModelMeta& m = FailoverLog::meta();
    db::connect_pre_save<FailoverLog>([&m](const FailoverLog& o) { store_pre_save_state(m, &o); });
    db::connect_post_save<FailoverLog>([&m](const FailoverLog& o, bool created) {
        ClearCopy clear{&o};
        guarded("FailoverLog", [&] {
            if (created) {
                if (o.isActiveFailover) raise("FAILOVER_OPERATION_STARTED", m, &o, "CREATE");
                return;
            }
            auto copy = get_pre_save_state(&o);
            if (!copy) return;
            const auto* old = static_cast<const FailoverLog*>(copy.get());
            if (old->failbackStatus_id == 0 && o.failbackStatus_id == 1)
                raise("FAILOVER_OPERATION_COMPLETED", m, &o, "UPDATE");
            if (old->failbackStatus_id != o.failbackStatus_id)
                raise(status_event(o.failbackStatus_id), m, &o, "UPDATE",
                      {{"status",
                        {{"old", status_name(old->failbackStatus_id)},
                         {"new", status_name(o.failbackStatus_id)}}}});
            if (old->failbackCompletion != o.failbackCompletion && o.failbackCompletion > 0)
                raise("FAILBACK_PROGRESS_UPDATE", m, &o, "UPDATE",
                      {{"completion",
                        {{"old", old->failbackCompletion}, {"new", o.failbackCompletion}}},
                       {"error_count",
                        {{"old", old->failbackErrorCount}, {"new", o.failbackErrorCount}}}});
        });
    });
}

void watch_manual() {
    const db::ModelMeta& m = FailedOverServer::meta();
    db::connect_pre_save<FailedOverServer>(
        [&m](const FailedOverServer& o) { store_pre_save_state(m, &o); });
    db::connect_post_save<FailedOverServer>([&m](const FailedOverServer& o, bool) {
        ClearCopy clear{&o};
        guarded("FailedOverServer", [&] {
            auto copy = get_pre_save_state(&o);
            const auto* old = static_cast<const FailedOverServer*>(copy.get());
            if (o.manualFailover && !(old && old->manualFailover))
                raise("FAILOVER_MANUAL_SCHEDULED", m, &o, "UPDATE");
            if (o.manualFailback && !(old && old->manualFailback))
                raise("FAILBACK_MANUAL_SCHEDULED", m, &o, "UPDATE");
        });
    });
}

void watch_group() {
    const db::ModelMeta& m = FailoverGroup::meta();
    db::connect_pre_save<FailoverGroup>(
        [&m](const FailoverGroup& o) { store_pre_save_state(m, &o); });
    db::connect_post_save<FailoverGroup>([&m](const FailoverGroup& o, bool created) {
        ClearCopy clear{&o};
        guarded("FailoverGroup", [&] {
            if (created) {
                raise("FAILOVER_CONFIGURED", m, &o, "CREATE",
                      {{"change_type", "group_created"},
                       {"group_name", o.name},
                       {"timeout_seconds", o.timeoutInSeconds},
                       {"failback_option_id", o.failbackOptions_id}});
                return;
            }
            auto copy = get_pre_save_state(&o);
            if (!copy) return;
            const auto* old = static_cast<const FailoverGroup*>(copy.get());
            nlohmann::ordered_json changes = nlohmann::ordered_json::object();
            if (old->name != o.name) changes["name"] = {{"old", old->name}, {"new", o.name}};
            if (old->timeoutInSeconds != o.timeoutInSeconds)
                changes["timeoutInSeconds"] = {{"old", old->timeoutInSeconds},
                                               {"new", o.timeoutInSeconds}};
            if (old->failbackOptions_id != o.failbackOptions_id)
                changes["failbackOptions_id"] = {{"old", old->failbackOptions_id},
                                                 {"new", o.failbackOptions_id}};
            if (changes.empty()) return;
            raise(
                "FAILOVER_CONFIGURED", m, &o, "UPDATE",
                {{"change_type", "group_modified"}, {"group_name", o.name}, {"changes", changes}});
        });
    });
    db::connect_post_delete<FailoverGroup>([&m](const FailoverGroup& o) {
        guarded("FailoverGroup", [&] {
            raise("FAILOVER_CONFIGURED", m, &o, "DELETE",
                  {{"change_type", "group_deleted"}, {"group_name", o.name}});
        });
    });
}

// Spares and protected servers: the event's source is the member's group.
template <class Member>
void watch_member(const char* added, const char* removed) {
    auto report = [=](const Member& o, bool add) {
        guarded(add ? added : removed, [&] {
            auto& d = db::Database::get();
            auto group =
                db::objects<FailoverGroup>(d).filter("id", Value(o.failoverGroup_id)).first();
            if (!group) return;
            auto s = db::objects<server::Server>(d).filter("id", Value(o.server_id)).first();
            nlohmann::ordered_json changes = {{"change_type", add ? added : removed},
                                              {"group_name", group->name},
                                              {"server_id", o.server_id},
                                              {"server_name", s ? s->name : std::string()}};
            if (add) changes["priority"] = o.priority;
            raise("FAILOVER_CONFIGURED", FailoverGroup::meta(), &*group, "UPDATE", changes);
        });
    };
    db::connect_post_save<Member>([report](const Member& o, bool created) {
        if (created) report(o, true);
    });
    db::connect_post_delete<Member>([report](const Member& o) { report(o, false); });
}

}  // namespace

void setup_failover_event_signals() {
    watch_log();
    watch_manual();
    watch_group();
    watch_member<FailoverGroupSpare>("spare_added", "spare_removed");
    watch_member<FailoverGroupServer>("protected_server_added", "protected_server_removed");
}

}  // namespace kestrane::admin_events
