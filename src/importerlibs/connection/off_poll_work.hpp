// OffPollStepWork: the threads that do a recorder's long reads while its session is out of the
// shared poll step, so that a recorder whose configuration takes a hundred round trips holds up
// no other recorder's heartbeat.
//
// A connection asks for a start (request); the polling thread starts as many as there are free
// threads, each by taking its session out of the poll step and handing the task to a thread;
// the task ends by posting its finish to the polling thread, which puts the session back. A
// session waits in the poll step, answering its heartbeats, until a thread is free for it.
//
// Thread safety: request, finished and the pump run on the polling thread; wait_idle from any
// thread; the tasks on the pool's own threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "importerlibs/server_actions.hpp"

namespace kestrane::importerlibs {

class OffPollStepWork {
  public:
    // Makes the task of a started request (on the polling thread), or an empty function when
    // there is nothing to do any more (the session ended); the task runs on a pool thread.
    using Starter = std::function<std::function<void()>()>;

    // "_KN_IMPORTER_CONNECT_THREADS" (0 to 64, default 0): threads and sessions out of the
    // poll step at once; 0 reads in the poll step. Off by default: a server action sent while a
    // recorder's session is out of the poll step finds no session and fails.
    static std::size_t configured_threads();
    // The importer's own, with configured_threads() threads started on first use.
    static OffPollStepWork& process();

    explicit OffPollStepWork(std::size_t threads);
    // Lets the running tasks end and stops the threads; tasks not started are dropped.
    ~OffPollStepWork();
    OffPollStepWork(const OffPollStepWork&) = delete;
    OffPollStepWork& operator=(const OffPollStepWork&) = delete;

    // Queues a start; `actions` is the queue of the polling thread, where the pump runs.
    void request(Starter start, const std::shared_ptr<ServerActionQueue>& actions);
    // A task's finish ran on the polling thread: its thread may take the next start.
    void finished();
    // Blocks until no task runs (tasks not started stay queued).
    void wait_idle();

    std::size_t threads() const { return threads_.size(); }
    // Polling thread: starts waiting, tasks running.
    std::size_t waiting() const { return waiting_.size(); }
    std::size_t active() const { return active_; }

  private:
    void pump();
    void run_thread();

    std::vector<std::thread> threads_;
    // Polling thread only.
    std::deque<Starter> waiting_;
    std::size_t active_ = 0;
    bool pump_posted_ = false;
    std::shared_ptr<ServerActionQueue> actions_;
    // Shared with the pool's threads.
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> tasks_;
    std::size_t running_ = 0;
    bool stop_ = false;
};

}  // namespace kestrane::importerlibs
