#include "utils/repeating_thread.hpp"

#include <exception>

namespace kestrane::utils {

RepeatingThread::RepeatingThread(std::function<void()> fn, std::chrono::milliseconds period,
                                 Logger logger, std::string what)
    : thread_(
          [this, fn = std::move(fn), period, logger = std::move(logger), what = std::move(what)] {
              std::unique_lock lock(mutex_);
              while (!cv_.wait_for(lock, period, [this] { return done_; })) {
                  lock.unlock();
                  try {
                      fn();
                  } catch (const std::exception& e) {
                      if (logger) logger->warn("Could not {}: {}", what, e.what());
                  }
                  lock.lock();
              }
          }) {}

RepeatingThread::~RepeatingThread() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

}  // namespace kestrane::utils
