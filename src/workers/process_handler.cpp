#include "workers/process_handler.hpp"

#include <thread>
#include <utility>

#include "workers/stop_signals.hpp"

namespace kestrane::workers {

ProcessHandler::ProcessHandler(std::chrono::milliseconds sleep_time,
                               std::chrono::milliseconds stop_wait_time, LivenessHooks hooks)
    : sleep_time_(sleep_time), stop_wait_time_(stop_wait_time), hooks_(std::move(hooks)) {
    install_stop_signal_handlers();
}

bool ProcessHandler::continueRunning() const {
    return !stopped_ && !stop_requested();
}

bool ProcessHandler::sleepAndKeepRunning() {
    if (first_) {
        first_ = false;
    } else {
        std::this_thread::sleep_for(sleep_time_);
    }
    bool keep = continueRunning();
    if (keep && hooks_.on_pass) {
        try {
            hooks_.on_pass();
        } catch (...) {
            // Liveness is advisory; the loop goes on.
        }
    }
    return keep;
}

void ProcessHandler::StopService() {
    stopped_ = true;
}

}  // namespace kestrane::workers
