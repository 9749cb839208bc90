// Administrative events of scheduled maintenance and of scheduled server actions (version
// updates, configuration changes and saves, maintenance mode, enhanced authentication): their
// scheduling, cancellation and progress.
//
// Each handler is the hook of one notification of one record kind (`sender`); a before-save
// hook keeps the stored values for this thread's save of that one object until the after-save
// hook has compared them. Handlers run in the saving thread, inside the save's transaction, and
// never make a save or a delete fail: every failure is logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/db/model.hpp"
#include "schedule/models.hpp"
#include "server/scheduling.hpp"

namespace kestrane::admin_events {

// The name a server-update kind carries in its events ("Version Update", ...); "Unknown Update"
// for any other kind.
std::string server_update_display_name(std::int64_t update_type_id);

// Before-save of a maintenance row: takes the shared before-save copy.
void capture_maintenance_pre_save_state(const framework::db::ModelMeta& sender,
                                        const server::ScheduledMaintenance& instance);
// After-save of a maintenance row: MAINTENANCE_SCHEDULED for a row created with maintenance on;
// MAINTENANCE_CANCELED when the save sets a removal date that the stored row did not have.
void handle_maintenance_scheduling(const framework::db::ModelMeta& sender,
                                   const server::ScheduledMaintenance& instance, bool created);
// After-delete of a maintenance row: MAINTENANCE_CANCELED, removed before or not.
void handle_maintenance_hard_delete(const framework::db::ModelMeta& sender,
                                    const server::ScheduledMaintenance& instance);

// Before-save of an action: keeps the stored status of an existing server-update action
// (reads nothing for new rows and other kinds).
void track_scheduled_action_status_changes(const framework::db::ModelMeta& sender,
                                           const schedule::ScheduledAction& instance);
// After-save of an action whose status moved into Processing, Completed or Failed:
// SERVER_UPDATE_PUSHED with its stage, or for maintenance mode MAINTENANCE_APPLIED or
// MAINTENANCE_REMOVED on Completed and Failed (after the flag of its maintenance row).
void handle_scheduled_action_status_change(const framework::db::ModelMeta& sender,
                                           const schedule::ScheduledAction& instance, bool created);

// The entry point for child rows inserted in bulk (which send no after-save notification):
// raises SERVER_UPDATE_SCHEDULED for a created child row of a server-update action. `sender` is
// the child row's record type, `instance` the row. Returns nothing and raises nothing.
void handle_scheduled_action_created(const framework::db::ModelMeta& sender, const void* instance,
                                     bool created);
// The same for child rows created together (a bulk run): the events of
// handle_scheduled_action_created for each row in order, read and written a thousand rows at a
// time with the statements of a few.
void handle_scheduled_actions_created(const framework::db::ModelMeta& sender,
                                      const std::vector<const void*>& instances);

// Registers the handlers (called by the start-up step once).
void setup_schedule_event_signals();

}  // namespace kestrane::admin_events
