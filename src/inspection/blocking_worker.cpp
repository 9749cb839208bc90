#include "inspection/blocking_worker.hpp"

namespace kestrane::inspection {

BlockingCallWorker::BlockingCallWorker() : thread_([this] { loop(); }) {}

BlockingCallWorker::~BlockingCallWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void BlockingCallWorker::push(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BlockingCallWorker::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A packaged task keeps its own exception for the caller's future.
        job();
    }
}

}  // namespace kestrane::inspection
