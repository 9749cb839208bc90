// The base of a service process that runs worker threads: it builds its workers from builder
// callables, rebuilds a worker that died, gives up after too many restarts, and on a stop joins
// its workers within their time limit. A dead worker is rebuilt once it has been dead for the
// restart delay (at the next management pass by default).
//
// A subclass supplies get_worker_builders() and, when it needs them,
// setup_additional_resources() and cleanup_resources(). run() is called once, on the
// process's main thread; the shutdown event may be set from any thread.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "workers/shutdown_event.hpp"
#include "workers/worker_thread.hpp"

namespace kestrane::workers {

// Restarts over the life of a process after which it gives up.
inline constexpr int MAX_RESTARTS = 10;

class BaseWorkerProcess {
  public:
    struct Options {
        std::chrono::milliseconds yield_time{1000};        // sleep between management passes
        std::chrono::milliseconds dead_worker_join{5000};  // join of a dead worker
        std::chrono::milliseconds stop_join{2000};         // join of each live worker at stop
        bool handle_stop_signals = true;                   // SIGTERM/SIGINT set the shutdown event
        // How long a dead worker stays dead before it is rebuilt: a worker that fails at once
        // on every start would otherwise spend the restarts in a few seconds.
        std::chrono::milliseconds restart_delay{0};
    };

    BaseWorkerProcess(std::string name, std::shared_ptr<ShutdownEvent> shutdown,
                      std::shared_ptr<spdlog::logger> logger, Options options);
    BaseWorkerProcess(std::string name, std::shared_ptr<ShutdownEvent> shutdown,
                      std::shared_ptr<spdlog::logger> logger);
    BaseWorkerProcess(const BaseWorkerProcess&) = delete;
    BaseWorkerProcess& operator=(const BaseWorkerProcess&) = delete;
    virtual ~BaseWorkerProcess() = default;

    // Sets the process title to the name, sets up resources, logs "<name> started: <pid>",
    // builds every worker in list order and then starts them in that order, and manages them
    // until the shutdown event is set. On leaving the loop, or on any failure (logged under
    // the process name), logs "<name> stopped: <pid>", joins every live worker for up to the
    // stop limit and cleans up. Returns 0 after a stop, 1 after a failure. Before it gives up
    // after too many restarts it says why in one line (give_up_reason()).
    int run();
    // "<name> gives up after <n> worker restarts: <worker> restarted <k> times, last failure:
    // <failure>", naming the worker restarted most often; the failure text escaped as every log
    // field from outside is, so the line stays one line.
    std::string give_up_reason() const;

    const std::string& name() const { return name_; }
    const std::shared_ptr<ShutdownEvent>& shutdown_event() const { return shutdown_; }
    // The keep-trying test for the database runner: true while no shutdown was asked for.
    bool keep_running() const { return !shutdown_->is_set(); }
    int restarts() const { return restarts_; }

  protected:
    virtual std::vector<WorkerBuilder> get_worker_builders() = 0;
    virtual void setup_additional_resources() {}
    virtual void cleanup_resources() {}

    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

  private:
    void manage_workers();

    std::string name_;
    std::shared_ptr<ShutdownEvent> shutdown_;
    std::shared_ptr<spdlog::logger> logger_;
    Options options_;
    std::vector<WorkerBuilder> builders_;
    std::vector<std::shared_ptr<WorkerThread>> workers_;
    // When each worker was first seen dead (the epoch while it is alive).
    std::vector<std::chrono::steady_clock::time_point> dead_since_;
    int restarts_ = 0;
    // Each worker's restarts and the failure that ended it last, for the line that says why
    // the process gives up.
    std::vector<int> worker_restarts_;
    std::vector<std::string> last_failure_;
};

}  // namespace kestrane::workers
