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
#include <stdexcept>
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
    // Why the body ended: "<type>: <message>" of the exception that escaped it, or what the body
    // noted with note_worker_failure; empty when nothing escaped the body and it noted nothing.
    std::string failure() const;

    // What the running body and its owner share (defined with the thread's code).
    struct State;

  private:
    std::string name_;
    std::function<void()> body_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Thrown by a step of a worker's body that has handed the system to another program (an
// installer that updates the system or saves or restores its database): the body ends there as
// planned, not as a failure, and its process rebuilds the worker as it does any ended one.
class ThreadExitRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Called from a worker's body that handles its own failure and then returns: records `reason`
// as the worker's failure(), so that its process can say why it keeps rebuilding the worker.
// Does nothing on a thread that is not a worker's.
void note_worker_failure(std::string reason);

// Makes one worker; a dead worker is replaced by calling its builder again.
using WorkerBuilder = std::function<std::shared_ptr<WorkerThread>()>;

}  // namespace kestrane::workers
