// A one-way stop flag that threads can wait on, like an event object: once set it stays set.
// Safe to use from several threads (not from a signal handler: see stop_signals.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrane::workers {

class ShutdownEvent {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    // Waits up to `timeout` for the event; returns whether it is set.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return set_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace kestrane::workers
