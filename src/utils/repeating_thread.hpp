// A thread that calls a function every `period` for as long as the object lives: the service
// programs keep their liveness row fresh with it while one long piece of work (an index rebuild,
// a daily inspection run) holds their loop. A failing call is logged as a warning and the next
// one follows on time; the destructor wakes the thread and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "utils/logging.hpp"

namespace kestrane::utils {

class RepeatingThread {
  public:
    // `what` names the work in the warning: "Could not <what>: <error>".
    RepeatingThread(std::function<void()> fn, std::chrono::milliseconds period, Logger logger,
                    std::string what);
    ~RepeatingThread();
    RepeatingThread(const RepeatingThread&) = delete;
    RepeatingThread& operator=(const RepeatingThread&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace kestrane::utils
