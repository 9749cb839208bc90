#include "workers/base_worker_process.hpp"

#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "framework/http/request.hpp"
#include "workers/stop_signals.hpp"

namespace kestrane::workers {

BaseWorkerProcess::BaseWorkerProcess(std::string name, std::shared_ptr<ShutdownEvent> shutdown,
                                     std::shared_ptr<spdlog::logger> logger, Options options)
    : name_(std::move(name)),
      shutdown_(shutdown ? std::move(shutdown) : std::make_shared<ShutdownEvent>()),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      options_(options) {}

BaseWorkerProcess::BaseWorkerProcess(std::string name, std::shared_ptr<ShutdownEvent> shutdown,
                                     std::shared_ptr<spdlog::logger> logger)
    : BaseWorkerProcess(std::move(name), std::move(shutdown), std::move(logger), Options{}) {}

void BaseWorkerProcess::manage_workers() {
    if (restarts_ > MAX_RESTARTS) {
        logger_->error("{}", give_up_reason());
        throw std::runtime_error("Too many restarts shutting down process.");
    }
    for (size_t i = 0; i < workers_.size(); ++i) {
        if (shutdown_->is_set()) return;
        if (workers_[i]->is_alive()) {
            dead_since_[i] = {};
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (dead_since_[i] == std::chrono::steady_clock::time_point{}) dead_since_[i] = now;
        if (now - dead_since_[i] < options_.restart_delay) continue;
        dead_since_[i] = {};
        logger_->info("Worker {} is not alive, restarting", workers_[i]->name());
        workers_[i]->join(options_.dead_worker_join);
        last_failure_[i] = workers_[i]->failure();
        ++worker_restarts_[i];
        workers_[i] = builders_[i]();
        workers_[i]->start();
        ++restarts_;
    }
}

std::string BaseWorkerProcess::give_up_reason() const {
    std::size_t most = 0;
    for (std::size_t i = 1; i < worker_restarts_.size(); ++i)
        if (worker_restarts_[i] > worker_restarts_[most]) most = i;
    std::string worker = "no worker";
    int times = 0;
    std::string failure;
    if (most < workers_.size()) {
        worker = workers_[most]->name();
        times = worker_restarts_[most];
        failure = last_failure_[most];
    }
    if (failure.empty()) failure = "none recorded (the worker returned)";
    return fmt::format(
        "{} gives up after {} worker restarts: {} restarted {} times, last failure: {}", name_,
        restarts_, framework::http::log_text(worker), times, framework::http::log_text(failure));
}

int BaseWorkerProcess::run() {
    int rc = 0;
    try {
        if (options_.handle_stop_signals) {
            install_stop_signal_handlers();
            std::weak_ptr<ShutdownEvent> event = shutdown_;
            on_stop_request([event] {
                if (auto e = event.lock()) e->set();
            });
        }
        ::prctl(PR_SET_NAME, name_.substr(0, 15).c_str(), 0, 0, 0);
        setup_additional_resources();
        logger_->info("{} started: {}", name_, ::getpid());
        builders_ = get_worker_builders();
        workers_.clear();
        for (auto& build : builders_) workers_.push_back(build());
        dead_since_.assign(workers_.size(), {});
        worker_restarts_.assign(workers_.size(), 0);
        last_failure_.assign(workers_.size(), {});
        for (auto& worker : workers_) worker->start();
        while (!shutdown_->is_set()) {
            manage_workers();
            shutdown_->wait_for(options_.yield_time);
        }
    } catch (const std::exception& e) {
        logger_->error("{}\n{}: {}", name_, typeid(e).name(), e.what());
        rc = 1;
        // Let workers that watch the event wind down within their join limit.
        shutdown_->set();
    }
    logger_->info("{} stopped: {}", name_, ::getpid());
    for (auto& worker : workers_) {
        if (worker->is_alive()) worker->join(options_.stop_join);
    }
    try {
        cleanup_resources();
    } catch (const std::exception& e) {
        logger_->error("{}\n{}: {}", name_, typeid(e).name(), e.what());
        rc = 1;
    }
    return rc;
}

}  // namespace kestrane::workers
