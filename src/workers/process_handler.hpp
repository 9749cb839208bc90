// The run/stop flag of a service loop:
//
//     ProcessHandler handler(std::chrono::seconds(5), std::chrono::seconds(20));
//     while (handler.sleepAndKeepRunning()) { ...one pass... }
//
// A stop comes from SIGTERM or SIGINT (handlers are installed when the first ProcessHandler is
// made) or from StopService(). Safe to use from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace kestrane::workers {

// Hooks through which a service records its liveness (its start and each pass of its loop)
// in the liveness table owned by another module. Either may be empty; a hook that throws is
// not retried and does not stop the loop.
struct LivenessHooks {
    std::function<void()> on_start;
    std::function<void()> on_pass;
};

// The run/stop flag of a service loop (the processHandler every service program runs with).
class ProcessHandler {
  public:
    ProcessHandler(std::chrono::milliseconds sleep_time, std::chrono::milliseconds stop_wait_time,
                   LivenessHooks hooks = {});

    // False once a stop was requested (by a signal or StopService).
    bool continueRunning() const;

    // Returns at once the first time; afterwards sleeps the whole sleep time first (a stop
    // request does not cut the sleep short). Returns continueRunning(); calls the on_pass hook
    // before returning true.
    bool sleepAndKeepRunning();

    // Asks this handler's loop to stop.
    void StopService();

    std::chrono::milliseconds sleepTime() const { return sleep_time_; }
    // How long a service manager should wait for the loop after a stop request.
    std::chrono::milliseconds stopWaitTime() const { return stop_wait_time_; }

  private:
    std::chrono::milliseconds sleep_time_;
    std::chrono::milliseconds stop_wait_time_;
    LivenessHooks hooks_;
    std::atomic<bool> stopped_{false};
    bool first_ = true;
};

}  // namespace kestrane::workers
