#include "importerlibs/connection/connect_reads.hpp"

#include <algorithm>

namespace kestrane::importerlibs {

void ConnectRead::run_locked(std::unique_lock<std::mutex>& lock) {
    state_ = State::running;
    runner_ = std::this_thread::get_id();
    lock.unlock();
    bool failed = false;
    try {
        if (read_) read_();
    } catch (...) {
        failed = true;
    }
    lock.lock();
    end(lock, failed);
}

void ConnectRead::end(std::unique_lock<std::mutex>& lock, bool failed) {
    failed_ = failed;
    state_ = State::finished;
    // What the read holds (the event, the connection) goes with it.
    std::function<void()> read = std::move(read_);
    std::function<void()> ended = std::move(ended_call_);
    read_ = nullptr;
    ended_call_ = nullptr;
    ended_.notify_all();
    lock.unlock();
    read = nullptr;
    if (ended) ended();
}

bool ConnectRead::run() {
    std::unique_lock lock(mutex_);
    if (state_ != State::queued) return false;
    run_locked(lock);
    return true;
}

void ConnectRead::await() {
    std::unique_lock lock(mutex_);
    if (state_ == State::finished) return;
    if (state_ == State::running) {
        if (runner_ == std::this_thread::get_id()) return;
        ended_.wait(lock, [this] { return state_ == State::finished; });
        return;
    }
    run_locked(lock);
}

void ConnectRead::cancel() {
    std::unique_lock lock(mutex_);
    if (state_ == State::queued) {
        end(lock, true);
        return;
    }
    if (state_ == State::running && runner_ != std::this_thread::get_id())
        ended_.wait(lock, [this] { return state_ == State::finished; });
}

bool ConnectRead::finished() const {
    std::lock_guard lock(mutex_);
    return state_ == State::finished;
}

bool ConnectRead::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

ConnectReadPool::ConnectReadPool(std::size_t threads) {
    threads = std::max<std::size_t>(1, threads);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ConnectReadPool::~ConnectReadPool() {
    stop();
}

void ConnectReadPool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            tasks_.push_back(std::move(task));
            ++submitted_;
            wake_.notify_one();
            return;
        }
    }
    task(false);
}

void ConnectReadPool::stop() {
    std::deque<Task> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(tasks_);
        wake_.notify_all();
    }
    for (Task& task : left) task(false);
    for (std::thread& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void ConnectReadPool::ask_turn(Starter start) {
    waiting_turns_.push_back(std::move(start));
    hand_out_turns();
}

void ConnectReadPool::end_turn() {
    if (turns_ > 0) --turns_;
    hand_out_turns();
}

void ConnectReadPool::hand_out_turns() {
    while (turns_ < threads_.size() && !waiting_turns_.empty()) {
        Starter start = std::move(waiting_turns_.front());
        waiting_turns_.pop_front();
        ++turns_;
        if (!start || !start()) --turns_;
    }
}

std::size_t ConnectReadPool::turns() const {
    return turns_;
}

std::size_t ConnectReadPool::waiting_for_turn() const {
    return waiting_turns_.size();
}

std::uint64_t ConnectReadPool::submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
}

std::uint64_t ConnectReadPool::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void ConnectReadPool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            ++running_;
        }
        task(true);
        task = nullptr;
        std::function<void()> idle;
        {
            std::lock_guard lock(mutex_);
            ++finished_;
            --running_;
            ++since_idle_call_;
            if (idle_call_ && !stopping_ && running_ == 0 && tasks_.empty() &&
                since_idle_call_ >= idle_after_) {
                since_idle_call_ = 0;
                idle = idle_call_;
            }
        }
        if (idle) idle();
    }
}

void ConnectReadPool::when_idle(std::uint64_t after, std::function<void()> call) {
    std::lock_guard lock(mutex_);
    idle_after_ = after;
    since_idle_call_ = 0;
    idle_call_ = std::move(call);
}

}  // namespace kestrane::importerlibs
