// An event that any thread may set and its one consumer takes back: a request that several
// senders can raise before the consumer looks, and that the consumer then handles once.
// Safe to use from several threads.
#pragma once

#include <mutex>

namespace kestrane::workers {

class SignalEvent {
  public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    // Clears the event and returns whether it was set, in one step, so a set() that comes while
    // the consumer handles the previous one is kept for its next look.
    bool take() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool was = set_;
        set_ = false;
        return was;
    }

  private:
    mutable std::mutex mutex_;
    bool set_ = false;
};

}  // namespace kestrane::workers
