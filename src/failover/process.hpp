// FailoverProcess, the failover service process, and the common loop of its workers.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "failover/cache.hpp"
#include "failover/config_lock.hpp"
#include "failover/constants.hpp"
#include "failover/services.hpp"
#include "workers/base_worker_process.hpp"

namespace kestrane::failover {

// Ends a worker's loop quietly: a stop asked for from inside a pass.
class ServiceInterrupt : public std::runtime_error {
  public:
    ServiceInterrupt() : std::runtime_error("service interrupt") {}
};

// A worker with the common loop: while the shutdown event is not set, one pass, a sleep of the
// yield time (cut short by the event) and "<class name> is running" at debug level. A
// ServiceInterrupt ends the loop with "<class name> received service interrupt"; any other
// failure is logged under the class name and ends the thread, which the process rebuilds. Every
// exit logs "<class name> exiting".
//
// A pass that goes over records runs each record's step through for_record, so that a failure
// of one record (a configuration file gone, a row it cannot read) is logged and the others are
// still done: such a failure neither ends the worker nor, through its restarts, the process.
class FailoverWorker : public std::enable_shared_from_this<FailoverWorker> {
  public:
    FailoverWorker(std::string class_name, std::shared_ptr<workers::ShutdownEvent> shutdown,
                   std::chrono::milliseconds yield_time, std::shared_ptr<spdlog::logger> logger,
                   std::shared_ptr<const DatabaseRunner> runner);
    virtual ~FailoverWorker() = default;
    FailoverWorker(const FailoverWorker&) = delete;
    FailoverWorker& operator=(const FailoverWorker&) = delete;

    const std::string& class_name() const { return class_name_; }
    void run();

    using FailureClock = std::function<std::chrono::steady_clock::time_point()>;
    // The period and the clock by which for_record spaces the lines of a record that keeps
    // failing (FAILURE_LOG_INTERVAL and the steady clock unless set; tests move the clock).
    void set_failure_log(std::chrono::milliseconds interval, FailureClock clock);
    // The records whose last step failed, by their for_record names.
    std::vector<std::string> failing_records() const;
    // A thread named after the class that runs this worker's loop.
    static std::shared_ptr<workers::WorkerThread> make_worker(
        std::shared_ptr<FailoverWorker> worker);

  protected:
    virtual void do_pass() = 0;
    // Runs one record's step of a pass; `record` names it ("pair 4/7") in the log. A failure other
    // than a stop is logged as "<class name>: <record> failed: <error>; going on with the others"
    // the first time and then at most once per failure-log period while the record keeps
    // failing; a stop (a ServiceInterrupt, or any failure once the shutdown event is set)
    // propagates. Returns whether the step succeeded.
    bool for_record(const std::string& record, const std::function<void()>& step);
    // The ownership worker and the transition manager report an interrupt at debug level.
    virtual bool quiet_interrupt() const { return false; }

    const std::shared_ptr<workers::ShutdownEvent>& shutdown() const { return shutdown_; }
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    const DatabaseRunner& runner() const { return *runner_; }

  private:
    std::string class_name_;
    std::shared_ptr<workers::ShutdownEvent> shutdown_;
    std::chrono::milliseconds yield_time_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<const DatabaseRunner> runner_;
    std::chrono::milliseconds failure_log_interval_;
    FailureClock failure_clock_;
    // When each failing record's failure was last logged.
    std::map<std::string, std::chrono::steady_clock::time_point> failure_logged_;
};

class FailoverProcess : public workers::BaseWorkerProcess {
  public:
    // Builds one more worker of the process, after the listener, from the process's fields.
    using WorkerFactory = std::function<std::shared_ptr<workers::WorkerThread>(FailoverProcess&)>;

    struct Settings {
        std::shared_ptr<framework::db::Database> database;
        std::string secret;  // the installation secret the listener checks
        std::vector<WorkerFactory> more_workers;
        Options options = default_options();
    };
    static Options default_options();

    // shutdown: set by the host (or SIGTERM) to stop the process; server_config_mutex: the
    // server configuration lock, held while current configuration rows are read.
    FailoverProcess(std::shared_ptr<workers::ShutdownEvent> shutdown,
                    std::shared_ptr<ServerConfigLock> server_config_mutex,
                    std::shared_ptr<spdlog::logger> logger, Settings settings);

    FailoverCache& cache() const { return FailoverCache::instance(); }
    const std::shared_ptr<const DatabaseRunner>& database_runner() const { return runner_; }
    const std::shared_ptr<ServerConfigLock>& server_config_mutex() const { return lock_; }
    const std::string& secret() const { return settings_.secret; }
    // The period of the process's management passes, which its workers sleep between theirs.
    std::chrono::milliseconds yield_time() const { return settings_.options.yield_time; }
    using BaseWorkerProcess::logger;

  protected:
    void setup_additional_resources() override;
    std::vector<workers::WorkerBuilder> get_worker_builders() override;

  private:
    std::shared_ptr<ServerConfigLock> lock_;
    Settings settings_;
    std::shared_ptr<const DatabaseRunner> runner_;
};

}  // namespace kestrane::failover
