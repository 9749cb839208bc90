#include "failover/process.hpp"

#include <spdlog/spdlog.h>

#include <typeinfo>

#include "failover/constants.hpp"
#include "failover/listener.hpp"
#include "framework/http/request.hpp"
#include "utils/logging.hpp"

namespace kestrane::failover {

FailoverWorker::FailoverWorker(std::string class_name,
                               std::shared_ptr<workers::ShutdownEvent> shutdown,
                               std::chrono::milliseconds yield_time,
                               std::shared_ptr<spdlog::logger> logger,
                               std::shared_ptr<const DatabaseRunner> runner)
    : class_name_(std::move(class_name)),
      shutdown_(std::move(shutdown)),
      yield_time_(yield_time),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      runner_(std::move(runner)),
      failure_log_interval_(FAILURE_LOG_INTERVAL()),
      failure_clock_([] { return std::chrono::steady_clock::now(); }) {}

void FailoverWorker::set_failure_log(std::chrono::milliseconds interval, FailureClock clock) {
    failure_log_interval_ = interval;
    if (clock) failure_clock_ = std::move(clock);
}

std::vector<std::string> FailoverWorker::failing_records() const {
    std::vector<std::string> out;
    for (const auto& [name, when] : failure_logged_) out.push_back(name);
    return out;
}

bool FailoverWorker::for_record(const std::string& record, const std::function<void()>& step) {
    try {
        step();
        failure_logged_.erase(record);
        return true;
    } catch (const ServiceInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        // A failure while stopping is the stop itself (the database runner gives up).
        if (shutdown_->is_set()) throw;
        const auto now = failure_clock_();
        auto [it, first] = failure_logged_.emplace(record, now);
        if (!first && now - it->second < failure_log_interval_) return false;
        it->second = now;
        logger_->error("{}: {} failed: {}; going on with the others", class_name_, record,
                       framework::http::log_text(e.what()));
        return false;
    }
}

void FailoverWorker::run() {
    try {
        while (!shutdown_->is_set()) {
            do_pass();
            shutdown_->wait_for(yield_time_);
            logger_->debug("{} is running", class_name_);
        }
    } catch (const ServiceInterrupt&) {
        logger_->log(quiet_interrupt() ? spdlog::level::debug : spdlog::level::info,
                     "{} received service interrupt", class_name_);
    } catch (const std::exception& e) {
        // The thread ends here; the process finds it dead and rebuilds the worker.
        utils::LogException(class_name_, logger_);
        workers::note_worker_failure(std::string(typeid(e).name()) + ": " + e.what());
    }
    logger_->info("{} exiting", class_name_);
}

std::shared_ptr<workers::WorkerThread> FailoverWorker::make_worker(
    std::shared_ptr<FailoverWorker> worker) {
    auto logger = worker->logger_;
    std::string name = worker->class_name_;
    return std::make_shared<workers::WorkerThread>(
        name, [worker] { worker->run(); }, logger);
}

workers::BaseWorkerProcess::Options FailoverProcess::default_options() {
    Options o;
    o.yield_time = FAILOVER_YIELD_TIME();
    o.dead_worker_join = std::chrono::milliseconds(5000);
    o.stop_join = std::chrono::milliseconds(2000);
    return o;
}

FailoverProcess::FailoverProcess(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                 std::shared_ptr<ServerConfigLock> server_config_mutex,
                                 std::shared_ptr<spdlog::logger> logger, Settings settings)
    : BaseWorkerProcess(FAILOVER_PROCESS_NAME, std::move(shutdown), std::move(logger),
                        settings.options),
      lock_(std::move(server_config_mutex)),
      settings_(std::move(settings)) {}

void FailoverProcess::setup_additional_resources() {
    if (!settings_.database) throw std::runtime_error("FailoverProcess has no database");
    auto event = shutdown_event();
    runner_ = std::make_shared<DatabaseRunner>(
        *settings_.database, [event] { return !event->is_set(); }, logger());
}

std::vector<workers::WorkerBuilder> FailoverProcess::get_worker_builders() {
    std::vector<workers::WorkerBuilder> builders;
    builders.push_back([this] { return FailoverServiceListener::from_instance(*this); });
    for (auto& factory : settings_.more_workers)
        builders.push_back([this, factory] { return factory(*this); });
    return builders;
}

}  // namespace kestrane::failover
