// Administrative events of the failover records: the failover log of one failover and its data
// restore, manual failover and failback requests, and the configuration of failover groups.
//
// Each handler is the hook of one notification of one record kind: the before-save ones read the
// stored values and keep them, for this thread's save of that one object, until the after-save
// one has compared them (a record without an identifier, or whose row cannot be read, keeps
// nothing: its previous values count as null). The handlers run in the saving thread (the web
// service or the failover service), inside the save's transaction, and never make a save or a
// delete fail: every failure is logged. `sender` is the record kind of the notification.
#pragma once

#include "failover/models.hpp"
#include "framework/db/model.hpp"

namespace kestrane::admin_events {

// Before-save of a failover log: keeps its stored failback status, completion and error count.
void store_previous_failover_state(const framework::db::ModelMeta& sender,
                                   const failover::FailoverLog& instance);
// After-save of a failover log: FAILOVER_OPERATION_STARTED for a log created active;
// for an update FAILOVER_OPERATION_COMPLETED (status 0 -> 1), the event of the new failback
// status when it changed, FAILBACK_PROGRESS_UPDATE when the completion changed and is above 0,
// in that order. Forgets the kept values whatever happens.
void handle_failover_log_changes(const framework::db::ModelMeta& sender,
                                 const failover::FailoverLog& instance, bool created);

// Before-save of a pairing: keeps its stored manual failover and failback times.
void store_previous_failed_over_server_state(const framework::db::ModelMeta& sender,
                                             const failover::FailedOverServer& instance);
// After-save of a pairing, created or not: FAILOVER_MANUAL_SCHEDULED and then
// FAILBACK_MANUAL_SCHEDULED for a request time that is set now and was not before.
void handle_manual_failover_scheduling(const framework::db::ModelMeta& sender,
                                       const failover::FailedOverServer& instance, bool created);

// Before-save of a failover group: keeps its stored name, timeout and failback option (nothing
// for a new group).
void _capture_failover_group_pre_save(const framework::db::ModelMeta& sender,
                                      const failover::FailoverGroup& instance);
// After-save of a group: FAILOVER_CONFIGURED "group_created", or "group_modified" with one entry
// per watched field that changed (nothing when none did).
void handle_failover_group_configuration(const framework::db::ModelMeta& sender,
                                         const failover::FailoverGroup& instance, bool created);
// After-delete of a group: FAILOVER_CONFIGURED "group_deleted".
void handle_failover_group_deletion(const framework::db::ModelMeta& sender,
                                    const failover::FailoverGroup& instance);

// Members: FAILOVER_CONFIGURED about the member's group when a member row is created
// ("spare_added", "protected_server_added") or deleted ("spare_removed",
// "protected_server_removed"); saving a member again raises nothing, nor does a member whose
// group is gone.
void handle_failover_spare_configuration(const framework::db::ModelMeta& sender,
                                         const failover::FailoverGroupSpare& instance,
                                         bool created);
void handle_failover_spare_removal(const framework::db::ModelMeta& sender,
                                   const failover::FailoverGroupSpare& instance);
void handle_failover_protected_server_configuration(const framework::db::ModelMeta& sender,
                                                    const failover::FailoverGroupServer& instance,
                                                    bool created);
void handle_failover_protected_server_removal(const framework::db::ModelMeta& sender,
                                              const failover::FailoverGroupServer& instance);

// Registers the handlers (called by the start-up step once).
void setup_failover_event_signals();

}  // namespace kestrane::admin_events
