// DbThreadManager: watches the worker threads of the e-mail service. Used as a scope: leaving
// it, normally or by an exception, stops every registered thread and waits a little for each.
//
// Used from the one thread that owns the scope.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "workers/shutdown_event.hpp"
#include "workers/worker_thread.hpp"

namespace kestrane::zqemail {

class ThreadManagerException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DbThreadManager {
  public:
    using StopAndThread =
        std::pair<std::shared_ptr<workers::ShutdownEvent>, std::shared_ptr<workers::WorkerThread>>;

    DbThreadManager() = default;
    DbThreadManager(const DbThreadManager&) = delete;
    DbThreadManager& operator=(const DbThreadManager&) = delete;
    // Runs CleanThreads.
    ~DbThreadManager() { CleanThreads(); }

    // Registers a thread under a name (the thread may be started before or after).
    void AddDbThread(std::string name, StopAndThread entry);
    // True while every registered thread is alive. Throws ThreadManagerException with the name
    // of the first registered thread that is no longer alive and " died unexpectedly!".
    bool CheckRunning() const;
    // Sets every stop event, then joins each thread for at most 2.0 s. Never throws.
    void CleanThreads() noexcept;

  private:
    std::vector<std::pair<std::string, StopAndThread>> threads_;
};

}  // namespace kestrane::zqemail
