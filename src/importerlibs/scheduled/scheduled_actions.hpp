// ScheduledActionExecutor: carries out the due per-recorder scheduled actions of one importer
// (version updates, configuration pushes and saves, maintenance mode, enhanced authentication)
// and ends them with the outcomes that the recorders report.
//
// A pass walks the server action type table in its order. For each row it selects the due
// items of this importer's recorders whose action is still Scheduled, takes each action (it
// leaves Scheduled in a statement that succeeds for one taker only, so no later pass and no
// other importer runs it again), checks the recorder's connection and status where the row asks
// for it (a recorder whose connection is still being made keeps its actions for a later pass),
// builds the arguments, picks the target and calls the row's operation. Every status change is a
// save of that one action through the model, so the save hooks see each change on its own. An
// action whose occurrence ran and that recurs gets its next occurrence as a new action with a copy
// of its item.
//
// Statuses: Pending once taken; Processing while the operation runs; Installing while a
// version update is in the recorder's hands; Completed or Failed (with failureReason) at the
// end. The recorder's outcome of a version update arrives later through on_status(); a
// configuration push and the move to enhanced authentication end with the recorder's answer to
// the call (it answers once it has imported the settings); a configuration save and maintenance
// are this system's own work and reach no recorder.
//
// Threads: one thread (the importer's polling thread, which owns every recorder session) calls
// run_pass() and on_status(). The database work goes through the given runner on that thread.
// Reviewer passwords are deciphered for the call only and never logged. Not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "framework/db/value.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "importerlibs/runner.hpp"
#include "schedule/models.hpp"
#include "server/scheduling.hpp"
#include "utils/logging.hpp"

namespace kestrane::importerlibs {

// Failure reasons the executor writes.
inline constexpr const char* NOT_CONNECTED_REASON = "The server is not connected.";
inline constexpr const char* BAD_STATUS_REASON = "The server is not in a good status: ";
inline constexpr const char* NO_ARGUMENTS_REASON =
    "The data of the action could not be read (see the importer's log).";
inline constexpr const char* NO_CURRENT_CONFIG_REASON =
    "The server has no stored configuration to save.";
inline constexpr const char* UPDATE_FAILED_REASON = "The recorder reported that the update failed.";
// Followed by the operation's name.
inline constexpr const char* REFUSED_REASON = "The recorder did not carry out ";
// Followed by the time-out in minutes and " minutes.".
inline constexpr const char* NO_REPORT_REASON =
    "No report of the recorder ended the action within ";

struct ScheduledActionExecutorOptions {
    std::int64_t importer_id = 1;
    // The current time for due times and next occurrences; empty: the wall clock.
    std::function<framework::db::DateTime()> clock;
    // The least time between two passes of run_if_due().
    std::chrono::milliseconds pass_interval{std::chrono::seconds(5)};
    // How long an action may stay in one in-progress status (Processing, Downloading,
    // Installing) without a report of the recorder moving it on; then it ends Failed with
    // NO_REPORT_REASON. The importer reads _KN_SCHEDULED_ACTION_REPORT_TIMEOUT_SECONDS.
    std::chrono::seconds report_timeout{std::chrono::hours(2)};
    // How long an action of this importer may stay Pending while no executor here carries it
    // out (a failure between its take and its next save) before it is taken again.
    std::chrono::seconds pending_grace{std::chrono::seconds(60)};
};

// _KN_SCHEDULED_ACTION_REPORT_TIMEOUT_SECONDS: whole seconds from 60 to 604800, default 7200.
std::chrono::seconds scheduled_action_report_timeout();

// The connection wrapper of a recorder served here, or null when none is.
using ScheduledConnectionLookup =
    std::function<std::shared_ptr<server::ZqapiServerConnection>(std::int64_t server_id)>;

class ScheduledActionExecutor {
  public:
    ScheduledActionExecutor(RunDbQuery run_db_query, utils::Logger logger,
                            ScheduledActionExecutorOptions options,
                            framework::db::Database& database = framework::db::Database::get());
    ScheduledActionExecutor(const ScheduledActionExecutor&) = delete;
    ScheduledActionExecutor& operator=(const ScheduledActionExecutor&) = delete;

    // One pass over every row of the type table. Returns the number of actions taken. A
    // failure of one action is logged and ends that action Failed; the pass goes on.
    int run_pass(const ScheduledConnectionLookup& connections);
    // run_pass() when pass_interval has gone by since the last one (steady clock); else 0.
    int run_if_due(const ScheduledConnectionLookup& connections);

    // An outcome of the host's scheduled-action status queue. Version updates: 10005 (success)
    // ends the oldest in-progress action of that server Completed, 10004 (failure) Failed;
    // 10002 and 10001 move it to Downloading and Installing. Other types: true ends it
    // Completed, false Failed. An outcome without an action in progress does nothing.
    void on_status(const ScheduledActionStatus& status);

    // Called after the executor changed a server's maintenance state (the row as it now stands,
    // on; not called when the server already was in the asked state), so that the host may
    // serve the recorder accordingly.
    std::function<void(const server::Server&, bool)> on_maintenance_changed;

  private:
    template <class T>
    int run_kind(const server::ServerUpdateTypes& row,
                 const ScheduledConnectionLookup& connections);
    template <class T>
    void execute(const server::ServerUpdateTypes& row, const T& item,
                 schedule::ScheduledAction& action, const server::Server& server,
                 const ScheduledConnectionLookup& connections);
    template <class T>
    void end_in_progress(std::int64_t server_id, std::int64_t status_id, const std::string& reason,
                         bool terminal);

    framework::db::DateTime now() const;
    // Whether the recorder's connection is still being made (its stored status is Locating or
    // Discovering): its actions wait, untaken.
    static bool connection_pending(const server::Server& server);
    // Scheduled -> Pending in one conditional statement, then the save through the model;
    // false when another taker was first or the action is no longer due.
    bool take(schedule::ScheduledAction& action);
    void set_status(schedule::ScheduledAction& action, std::int64_t status_id,
                    const std::string& reason = {});
    // Ends the action; a recurring one gets its next occurrence with a copy of the item.
    void finish(schedule::ScheduledAction& action, const server::ScheduledServerItem& item,
                std::int64_t status_id, const std::string& reason = {});
    void carry_forward(const schedule::ScheduledAction& action,
                       const server::ScheduledServerItem& item);
    // The executor's own operations; each returns nothing on success, else the failure reason.
    std::optional<std::string> save_scheduled_config_save(const server::ConfigSaveData& data,
                                                          const schedule::ScheduledAction& action);
    std::optional<std::string> save_server_maintenance_status(std::int64_t server_id,
                                                              bool maintenance);
    void run(const std::function<void()>& op) const;
    // The in-progress actions of this importer's recorders: those left Pending by a failure are
    // made Scheduled again, those no report moved on within the time-out end Failed.
    void sweep_unfinished();
    template <class T>
    void sweep_kind(std::map<std::int64_t, std::pair<schedule::ScheduledAction, T>>& out);

    RunDbQuery run_db_query_;
    utils::Logger logger_;
    ScheduledActionExecutorOptions options_;
    framework::db::Database& db_;
    std::chrono::steady_clock::time_point next_pass_{};
    // Action id -> the in-progress status it was last seen in and since when.
    std::map<std::int64_t, std::pair<std::int64_t, framework::db::DateTime>> seen_in_progress_;
    // The actions this executor is carrying out now.
    std::set<std::int64_t> held_;
};

}  // namespace kestrane::importerlibs
