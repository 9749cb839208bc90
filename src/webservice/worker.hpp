// WebserviceWorker: the web worker's thread that, once a minute, runs the gateway update passes,
// the gateway health pass and the system's own self-update and backup passes, in that order.
// The minute is measured from the end of one cycle to the start of the next, so cycles never
// overlap; the first comes a minute after the thread starts.
//
// A worker is run by one thread (its WorkerThread). A pass that throws ends the cycle and the
// thread (logged under "WebserviceWebWorker"); the host replaces the thread with a fresh one. A
// pass that hands the system to the installer ends them the same way with a
// workers::ThreadExitRequest, which is logged as a planned end, not as a failure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "fleethost/service_record.hpp"
#include "webservice/services.hpp"
#include "workers/worker_thread.hpp"

namespace kestrane::webservice {

inline constexpr std::chrono::seconds WEBSERVICE_WORKER_CYCLE{60};

// A pass of the cycle: built once per thread, run by `start`.
struct WorkerPass {
    std::function<void()> start;
};
// Builds the six passes from the runner and the logger, in their order.
using PassesBuilder = std::function<std::vector<WorkerPass>(
    const RunDbQuery&, const std::shared_ptr<spdlog::logger>&)>;

// The self-update download, self-update apply and backup passes belong to the system's own
// update and backup subsystem; until it sets their builder here they do nothing. Set at start-up,
// before any worker is built.
void set_self_update_and_backup_passes(PassesBuilder builder);

// The six passes: CheckWebHealth, DownloadWebInstallers, ApplyWebInstallers and the three of
// the builder above (or three that do nothing).
std::vector<WorkerPass> default_passes(const RunDbQuery& run_db_query,
                                       const std::shared_ptr<spdlog::logger>& logger);

// The database runner of a service record as the passes take it.
RunDbQuery record_runner(const fleethost::ServiceRecord& record);

class WebserviceWorker {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The record's stop event, pause between loop passes, runner and logger; `passes` and `now`
    // replace the six passes and the clock (tests).
    explicit WebserviceWorker(const fleethost::ServiceRecord& record,
                              PassesBuilder passes = default_passes, Clock now = {});
    WebserviceWorker(const WebserviceWorker&) = delete;
    WebserviceWorker& operator=(const WebserviceWorker&) = delete;

    // An unstarted thread "WebserviceWorker" running a new worker of the record (the host's
    // thread factory).
    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record);

    // The thread body: cycles until the stop event is set or a pass throws; never throws.
    void run();

  private:
    fleethost::ServiceRecord record_;
    PassesBuilder passes_;
    Clock now_;
};

}  // namespace kestrane::webservice
