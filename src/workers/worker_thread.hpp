// A worker thread of a service process: a named body run on its own thread. An exception that
// escapes the body is logged and ends the thread, which its process then sees as dead.
//
// start, is_alive and join may be called from the owning thread; the object may be destroyed
// while the body still runs (the thread is then left to finish on its own).
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestrane::workers {

class WorkerThread {
  public:
    WorkerThread(std::string name, std::function<void()> body,
                 std::shared_ptr<spdlog::logger> logger = nullptr);
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread();

    const std::string& name() const { return name_; }

    // Starts the body; a second call does nothing.
    void start();
    // True from start() until the body has returned or thrown.
    bool is_alive() const;
    // Waits up to `timeout` for the body to end; returns whether it ended.
    bool join(std::chrono::milliseconds timeout);

  private:
    struct State;
    std::string name_;
    std::function<void()> body_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Makes one worker; a dead worker is replaced by calling its builder again.
using WorkerBuilder = std::function<std::shared_ptr<WorkerThread>()>;

}  // namespace kestrane::workers
