#include "importerlibs/connection/off_poll_work.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "utils/logging.hpp"

namespace kestrane::importerlibs {

std::size_t OffPollStepWork::configured_threads() {
    const char* v = std::getenv("_KN_IMPORTER_CONNECT_THREADS");
    if (!v || !*v) return 0;
    try {
        return static_cast<std::size_t>(std::clamp(std::stol(v), 0L, 64L));
    } catch (const std::exception&) {
        return 0;
    }
}

OffPollStepWork& OffPollStepWork::process() {
    static OffPollStepWork work(configured_threads());
    return work;
}

OffPollStepWork::OffPollStepWork(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        threads_.emplace_back([this] { run_thread(); });
}

OffPollStepWork::~OffPollStepWork() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void OffPollStepWork::request(Starter start, const std::shared_ptr<ServerActionQueue>& actions) {
    waiting_.push_back(std::move(start));
    // A pump posted to the queue of a host that has gone (another host of the same process took
    // its place) never runs, nor do the finishes of its tasks: count afresh for the new one.
    if (actions && actions != actions_) {
        actions_ = actions;
        pump_posted_ = false;
        active_ = 0;
    }
    // A request may come from inside a callback, where the session must not leave the poll
    // step yet: the starts run from the polling thread's next server actions.
    if (pump_posted_ || !actions_) return;
    pump_posted_ = true;
    actions_->put([this](ConnectionMap&) {
        pump_posted_ = false;
        pump();
    });
}

void OffPollStepWork::finished() {
    if (active_ > 0) --active_;
    pump();
}

void OffPollStepWork::pump() {
    while (active_ < threads_.size() && !waiting_.empty()) {
        Starter start = std::move(waiting_.front());
        waiting_.pop_front();
        std::function<void()> task;
        try {
            task = start ? start() : std::function<void()>();
        } catch (const std::exception&) {
            utils::LogException("Starting a recorder's reads", spdlog::default_logger());
        }
        if (!task) continue;
        ++active_;
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
}

void OffPollStepWork::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0 && tasks_.empty(); });
}

void OffPollStepWork::run_thread() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception&) {
            utils::LogException("A recorder's reads", spdlog::default_logger());
        }
        lock.lock();
        --running_;
        if (running_ == 0 && tasks_.empty()) idle_.notify_all();
    }
}

}  // namespace kestrane::importerlibs
