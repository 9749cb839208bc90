// The importer's reading threads: the reads a recorder's configuration asks for when it connects
// (ownership name and take, users and roles, configuration and devices, indicator settings,
// serial ports, failover state, maps) run here while the recorder's session is out of the shared
// poll step, so that the polling thread goes on answering every other recorder meanwhile.
//
// A read is held in a ConnectRead from the moment it is handed to the pool until it has ended.
// Whoever touches the recorder's handle in between waits for it (ConnectRead::await): a read not
// yet begun is run there and then on the waiting thread, one under way is waited for. So a
// server action, a sync step or a drop sent to a recorder that is being read finds its session
// and never uses the handle beside the reading thread.
//
// One pool per importer run (the importer program makes it with the host and stops it with the
// host); its counts start at 0. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrane::importerlibs {

// One read of one recorder.
class ConnectRead {
  public:
    // `ended` is called once the read has ended (run, failed or cancelled), on the thread that
    // ended it, outside the read's lock.
    ConnectRead(std::function<void()> read, std::function<void()> ended)
        : read_(std::move(read)), ended_call_(std::move(ended)) {}

    // Runs the read on the calling thread unless another thread has taken it or it was
    // cancelled; true when this call ran it. What the read raises is caught: failed() says so.
    bool run();
    // Returns once the read has ended: at once on the thread running it, after running it here
    // when no thread has taken it yet, else after waiting for the thread that runs it.
    void await();
    // A read not yet begun will not run (the importer stops); one under way is waited for.
    void cancel();
    bool finished() const;
    bool failed() const;

  private:
    enum class State { queued, running, finished };
    // Runs the read with the lock released and ends it; the lock is released on return.
    void run_locked(std::unique_lock<std::mutex>& lock);
    // Marks the read ended and calls `ended`; the lock is released on return.
    void end(std::unique_lock<std::mutex>& lock, bool failed);

    std::function<void()> read_;
    std::function<void()> ended_call_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    State state_ = State::queued;
    std::thread::id runner_;
    bool failed_ = false;
};

class ConnectReadPool {
  public:
    // The task is called with true on a reading thread, in the order given; with false when the
    // pool stopped before a thread took it.
    using Task = std::function<void(bool run)>;

    // At least one thread.
    explicit ConnectReadPool(std::size_t threads);
    ~ConnectReadPool();
    ConnectReadPool(const ConnectReadPool&) = delete;
    ConnectReadPool& operator=(const ConnectReadPool&) = delete;

    void submit(Task task);

    // Turns, on the polling thread: a recorder leaves the poll step only when a reading thread
    // is free for it, so that no recorder waits out of the poll step (its heartbeats
    // unanswered) behind the reads of others. `start` is called on the polling thread, at once
    // or from a later end_turn, once fewer turns than threads are under way; it says whether it
    // took the turn. Every turn taken is given back with end_turn once it is handed on.
    using Starter = std::function<bool()>;
    void ask_turn(Starter start);
    void end_turn();
    // Turns under way and recorders waiting for one.
    std::size_t turns() const;
    std::size_t waiting_for_turn() const;
    // Ends the threads: the tasks still waiting are called with false on the calling thread,
    // the tasks under way are waited for; a later submit is called with false at once.
    void stop();

    std::size_t threads() const { return threads_.size(); }
    // Tasks handed in, and tasks a thread has finished, since the pool was made.
    std::uint64_t submitted() const;
    std::uint64_t finished() const;

    // `call` runs on a reading thread once the pool falls idle (the task it finished was the
    // last one under way and none waits) after at least `after` tasks were finished since the
    // last call (or since it was set). So there is no call while reads wait for a thread, one
    // at the first idle moment once `after` reads have ended (while a fleet connects, about
    // every `after` reads; once it has, after its last read), and an isolated read now and then
    // only adds to the count. Never called while the pool stops.
    void when_idle(std::uint64_t after, std::function<void()> call);

  private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::uint64_t submitted_ = 0, finished_ = 0;
    std::size_t running_ = 0;
    std::uint64_t idle_after_ = 0, since_idle_call_ = 0;
    std::function<void()> idle_call_;
    std::vector<std::thread> threads_;
    // Polling thread only.
    std::size_t turns_ = 0;
    std::deque<Starter> waiting_turns_;
    // Starts waiting recorders while turns are free.
    void hand_out_turns();
};

}  // namespace kestrane::importerlibs
