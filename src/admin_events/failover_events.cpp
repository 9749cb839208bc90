/*
 * Raises administrative events when failover records are created, changed or deleted. For logs,
 * failed-over servers and groups, a before-save hook reads the stored row and keeps a few of its
 * values under the object's address, and the after-save hook takes them out and compares them with
 * the saved object. Spares and protected servers need no such values: their creation and removal
 * are reported as changes of the group they belong to. The events go through raise to
 * safe_create_admin_event, and setup_failover_event_signals connects the handlers, without which
 * nothing here runs.
 */
#include "admin_events/failover_events.hpp"

#include <spdlog/spdlog.h>

#include <map>

#include "admin_events/capture.hpp"
#include "admin_events/models.hpp"
#include "admin_events/receivers.hpp"
#include "server/models.hpp"

namespace kestrane::admin_events {

namespace {

using db::Value;
using failover::FailedOverServer;
using failover::FailoverGroup;
using failover::FailoverGroupServer;
using failover::FailoverGroupSpare;
using failover::FailoverLog;

// Keeps an exception in a handler, such as a failed group lookup, from reaching the save or
// deletion that triggered it. The after-save handlers call take before entering it, so their
// markers are removed even when the body throws.
template <class F>
void guarded(const char* what, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        spdlog::error("Administrative event handler {} failed: {}", what, e.what());
    }
}

// The stored values a before-save hook keeps for the after-save hook of the same save. They
// belong to one record object and to the saving thread, never to shared state.
struct LogMarkers {
    // Empty means that no stored row was found. Zero could not stand for that, because 0 is a
    // status the handler tests for.
    std::optional<std::int64_t> status;
    std::optional<std::int32_t> completion, error_count;
};
// An empty member means either that the stored row had no time set or that there was no stored
// row; the handler treats both alike.
struct ManualMarkers {
    std::optional<db::DateTime> failover, failback;
};
// Plain values suffice here, because a missing stored row shows as a missing map entry and take
// then returns nothing.
struct GroupMarkers {
    std::string name;
    std::int32_t timeout = 0;
    std::int64_t failback_option = 0;
};
// The address is the key, so the object given to the before-save hook must be the very one given
// to the after-save hook, on the same thread.
thread_local std::map<const void*, LogMarkers> t_log;
thread_local std::map<const void*, ManualMarkers> t_manual;
thread_local std::map<const void*, GroupMarkers> t_group;

// Removes the entry while reading it, so a later save of the same object, or of another at the
// same address, cannot be compared with outdated values.
template <class M>
std::optional<M> take(std::map<const void*, M>& markers, const void* obj) {
    auto it = markers.find(obj);
    if (it == markers.end()) return std::nullopt;
    M m = std::move(it->second);
    markers.erase(it);
    return m;
}

// The stored row of a record about to be saved; nothing for a new record or a failed read.
template <class T>
std::optional<T> stored_row(std::int64_t id) {
    if (id == 0) return std::nullopt;
    try {
        auto& d = db::Database::get();
        // The read happens inside the caller's save; the savepoint keeps a failing query from
        // spoiling that transaction.
        return within_savepoint(d,
                                [&] { return db::objects<T>(d).filter("id", Value(id)).first(); });
    } catch (const std::exception& e) {
        spdlog::debug("No stored copy of {} {}: {}", T::meta().model_name, id, e.what());
        return std::nullopt;
    }
}

// "Unknown" covers both an absent status and an identifier that is not in the list, so a log entry
// can always be worded.
std::string status_name(const std::optional<std::int64_t>& id) {
    if (!id) return "Unknown";
    for (const auto& s : failover::FAILBACK_STATUSES().values())
        if (s.id == *id) return s.name;
    return "Unknown";
}

// An absent status becomes -1 and so reaches the default branch, as does any identifier not
// listed: status 8 gives the completed event, while status 1 gives the general status-changed
// event.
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

// Without changes the context stays an empty object and has no key_changes member at all.
void raise(const char* type, const db::ModelMeta& m, const void* source, const char* operation,
           const nlohmann::ordered_json& changes = nullptr) {
    nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
    if (!changes.is_null()) ctx["key_changes"] = changes;
    safe_create_admin_event(type, m, source, operation, ctx);
}

// A member's change, reported about its group; nothing when the group is gone.
template <class Member>
void report_member(const Member& o, const char* change_type, bool added) {
    // Member must have failoverGroup_id, server_id and priority. The last is needed even for
    // removals, because the test of added happens at run time and the line is compiled for both
    // cases.
    auto& d = db::Database::get();
    auto group = db::objects<FailoverGroup>(d).filter("id", Value(o.failoverGroup_id)).first();
    // When a member goes after its group's row is gone, there is no source left to report about.
    if (!group) return;
    // A server that no longer exists leaves an empty name; its identifier is still reported.
    auto s = db::objects<server::Server>(d).filter("id", Value(o.server_id)).first();
    nlohmann::ordered_json changes = {{"change_type", change_type},
                                      {"group_name", group->name},
                                      {"server_id", o.server_id},
                                      {"server_name", s ? s->name : std::string()}};
    if (added) changes["priority"] = o.priority;
    // The group is the source and not the member, so adding or removing a member counts as an
    // "UPDATE" of the group.
    raise("FAILOVER_CONFIGURED", FailoverGroup::meta(), &*group, "UPDATE", changes);
}

}  // namespace

void store_previous_failover_state(const db::ModelMeta&, const FailoverLog& o) {
    // Clears what an earlier save may have left if it failed before its after-save hook. Without
    // this a new record, for which no row is stored, could inherit old values.
    t_log.erase(&o);
    if (auto row = stored_row<FailoverLog>(o.id))
        t_log[&o] = {row->failbackStatus_id, row->failbackCompletion, row->failbackErrorCount};
}

void handle_failover_log_changes(const db::ModelMeta& sender, const FailoverLog& o, bool created) {
    const LogMarkers previous = take(t_log, &o).value_or(LogMarkers{});
    guarded("FailoverLog", [&] {
        // A new log has no earlier state, so the comparisons below are skipped; one created
        // inactive raises nothing.
        if (created) {
            if (o.isActiveFailover) raise("FAILOVER_OPERATION_STARTED", sender, &o, "CREATE");
            return;
        }
        // The failover service sets status 1 when the failover ends.
        if (previous.status == 0 && o.failbackStatus_id == 1)
            raise("FAILOVER_OPERATION_COMPLETED", sender, &o, "UPDATE");
        // The three tests are independent, so one save can raise several events. Going from status
        // 0 to 1 raises the completed failover above and also the general status change here. With
        // no stored row the previous status is empty, which differs from any real identifier, and
        // the old name reads "Unknown".
        if (previous.status != o.failbackStatus_id)
            raise(status_event(o.failbackStatus_id), sender, &o, "UPDATE",
                  {{"status",
                    {{"old", status_name(previous.status)},
                     {"new", status_name(o.failbackStatus_id)}}}});
        // Going from 40 to 60 raises a progress event; a reset to 0 does not. The error count is
        // sent along but does not trigger an event by itself.
        if (previous.completion != o.failbackCompletion && o.failbackCompletion > 0)
            raise("FAILBACK_PROGRESS_UPDATE", sender, &o, "UPDATE",
                  {{"completion",
                    {{"old", previous.completion.value_or(0)}, {"new", o.failbackCompletion}}},
                   {"error_count",
                    {{"old", previous.error_count.value_or(0)}, {"new", o.failbackErrorCount}}}});
    });
}

void store_previous_failed_over_server_state(const db::ModelMeta&, const FailedOverServer& o) {
    t_manual.erase(&o);
    if (auto row = stored_row<FailedOverServer>(o.id))
        t_manual[&o] = {row->manualFailover, row->manualFailback};
}

void handle_manual_failover_scheduling(const db::ModelMeta& sender, const FailedOverServer& o,
                                       bool) {
    // The created flag is ignored. A new record has empty markers, so a time already set at its
    // creation is reported too, likewise as "UPDATE".
    const ManualMarkers previous = take(t_manual, &o).value_or(ManualMarkers{});
    guarded("FailedOverServer", [&] {
        // What counts is the step from unset to set. Moving an existing time to another one, or
        // clearing it, raises nothing.
        if (o.manualFailover && !previous.failover)
            raise("FAILOVER_MANUAL_SCHEDULED", sender, &o, "UPDATE");
        if (o.manualFailback && !previous.failback)
            raise("FAILBACK_MANUAL_SCHEDULED", sender, &o, "UPDATE");
    });
}

void _capture_failover_group_pre_save(const db::ModelMeta&, const FailoverGroup& o) {
    t_group.erase(&o);
    if (auto row = stored_row<FailoverGroup>(o.id))
        t_group[&o] = {row->name, row->timeoutInSeconds, row->failbackOptions_id};
}

void handle_failover_group_configuration(const db::ModelMeta& sender, const FailoverGroup& o,
                                         bool created) {
    // The missing case is kept apart here instead of being replaced by default markers, which
    // would make every field look changed from an empty name and zeros.
    const auto previous = take(t_group, &o);
    guarded("FailoverGroup", [&] {
        if (created) {
            raise("FAILOVER_CONFIGURED", sender, &o, "CREATE",
                  {{"change_type", "group_created"},
                   {"group_name", o.name},
                   {"timeout_seconds", o.timeoutInSeconds},
                   {"failback_option_id", o.failbackOptions_id}});
            return;
        }
        // No stored copy means nothing to compare with, so an update whose earlier read failed
        // raises no event.
        if (!previous) return;
        nlohmann::ordered_json changes = nlohmann::ordered_json::object();
        // Each differing field gets its own old and new value: a timeout raised from 30 to 60
        // gives timeoutInSeconds with old 30 and new 60, and unchanged fields are absent.
        if (previous->name != o.name) changes["name"] = {{"old", previous->name}, {"new", o.name}};
        if (previous->timeout != o.timeoutInSeconds)
            changes["timeoutInSeconds"] = {{"old", previous->timeout}, {"new", o.timeoutInSeconds}};
        if (previous->failback_option != o.failbackOptions_id)
            changes["failbackOptions_id"] = {{"old", previous->failback_option},
                                             {"new", o.failbackOptions_id}};
        // A save that touches none of the three compared fields is not a configuration change and
        // stays silent.
        if (changes.empty()) return;
        raise("FAILOVER_CONFIGURED", sender, &o, "UPDATE",
              {{"change_type", "group_modified"}, {"group_name", o.name}, {"changes", changes}});
    });
}

// Runs after the row is deleted, so the name comes from the object in memory and not from the
// database.
void handle_failover_group_deletion(const db::ModelMeta& sender, const FailoverGroup& o) {
    guarded("FailoverGroup", [&] {
        raise("FAILOVER_CONFIGURED", sender, &o, "DELETE",
              {{"change_type", "group_deleted"}, {"group_name", o.name}});
    });
}

void handle_failover_spare_configuration(const db::ModelMeta&, const FailoverGroupSpare& o,
                                         bool created) {
    // Later edits of a spare, for example of its priority, are not reported.
    if (!created) return;
    guarded("FailoverGroupSpare", [&] { report_member(o, "spare_added", true); });
}

void handle_failover_spare_removal(const db::ModelMeta&, const FailoverGroupSpare& o) {
    // The spare's own row is already gone; the report needs just the group and server identifiers
    // that the object still carries.
    guarded("FailoverGroupSpare", [&] { report_member(o, "spare_removed", false); });
}

void handle_failover_protected_server_configuration(const db::ModelMeta&,
                                                    const FailoverGroupServer& o, bool created) {
    if (!created) return;
    guarded("FailoverGroupServer", [&] { report_member(o, "protected_server_added", true); });
}

void handle_failover_protected_server_removal(const db::ModelMeta&, const FailoverGroupServer& o) {
    // The priority is left out of a removal, which is what the last argument controls.
    guarded("FailoverGroupServer", [&] { report_member(o, "protected_server_removed", false); });
}

// The lambdas adapt the handlers, which also expect the record's ModelMeta, to the shorter
// signature of the hooks. Each before-save hook must be connected together with its after-save
// partner: alone it would leave markers behind, and the partner alone would find no earlier
// values.
void setup_failover_event_signals() {
    // Before-save hooks of one kind keep values that its after-save hook consumes.
    on_pre_save<FailoverLog>("store_previous_failover_state", [](const FailoverLog& o) {
        store_previous_failover_state(FailoverLog::meta(), o);
    });
    on_post_save<FailoverLog>("handle_failover_log_changes",
                              [](const FailoverLog& o, bool created) {
                                  handle_failover_log_changes(FailoverLog::meta(), o, created);
                              });
    on_pre_save<FailedOverServer>(
        "store_previous_failed_over_server_state", [](const FailedOverServer& o) {
            store_previous_failed_over_server_state(FailedOverServer::meta(), o);
        });
    on_post_save<FailedOverServer>(
        "handle_manual_failover_scheduling", [](const FailedOverServer& o, bool created) {
            handle_manual_failover_scheduling(FailedOverServer::meta(), o, created);
        });
    on_pre_save<FailoverGroup>("_capture_failover_group_pre_save", [](const FailoverGroup& o) {
        _capture_failover_group_pre_save(FailoverGroup::meta(), o);
    });
    on_post_save<FailoverGroup>(
        "handle_failover_group_configuration", [](const FailoverGroup& o, bool created) {
            handle_failover_group_configuration(FailoverGroup::meta(), o, created);
        });
    on_post_delete<FailoverGroup>("handle_failover_group_deletion", [](const FailoverGroup& o) {
        handle_failover_group_deletion(FailoverGroup::meta(), o);
    });
    // Members have no before-save hook, because their handlers look at the created flag and never
    // at earlier values.
    on_post_save<FailoverGroupSpare>(
        "handle_failover_spare_configuration", [](const FailoverGroupSpare& o, bool created) {
            handle_failover_spare_configuration(FailoverGroupSpare::meta(), o, created);
        });
    on_post_delete<FailoverGroupSpare>(
        "handle_failover_spare_removal", [](const FailoverGroupSpare& o) {
            handle_failover_spare_removal(FailoverGroupSpare::meta(), o);
        });
    on_post_save<FailoverGroupServer>("handle_failover_protected_server_configuration",
                                      [](const FailoverGroupServer& o, bool created) {
                                          handle_failover_protected_server_configuration(
                                              FailoverGroupServer::meta(), o, created);
                                      });
    on_post_delete<FailoverGroupServer>(
        "handle_failover_protected_server_removal", [](const FailoverGroupServer& o) {
            handle_failover_protected_server_removal(FailoverGroupServer::meta(), o);
        });
}

}  // namespace kestrane::admin_events
