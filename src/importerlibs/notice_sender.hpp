// NoticeSender: one thread that sends the messages whose reply only feeds a log line (the
// failover listener's state notices, whose reply may take up to 5000 ms), so that a silent
// peer never stalls the thread that raised them, be it a database write thread or the
// polling thread.
//
// The notices go out one at a time in the order they were posted. The queue is bounded: when
// it is full, the oldest waiting notice is dropped to make room, and a warning is logged once
// until the queue is empty again.
//
// Threads: every method is safe from any thread. Not copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "utils/logging.hpp"

namespace kestrane::importerlibs {

class NoticeSender {
  public:
    static constexpr std::size_t kDefaultCapacity = 1000;

    explicit NoticeSender(utils::Logger logger, std::size_t capacity = kDefaultCapacity);
    NoticeSender(const NoticeSender&) = delete;
    NoticeSender& operator=(const NoticeSender&) = delete;
    // Drops the notices still waiting (their number is logged), waits for the one being sent
    // and joins the thread.
    ~NoticeSender();
    // The same, at once: a notice posted afterwards is not sent. For an owner whose notices use
    // its members, before the first of them goes.
    void stop();

    // Queues `send` under the name `what` (used in log lines) and returns at once. An error
    // that `send` throws is logged and the next notice goes on.
    void post(std::string what, std::function<void()> send);

    // Notices waiting, not counting the one being sent.
    std::size_t pending() const;
    // Whether a notice is being sent now.
    bool sending() const;
    std::uint64_t sent() const;
    std::uint64_t dropped() const;
    // Waits until nothing waits and nothing is being sent, at most `timeout`; whether so.
    bool wait_idle(std::chrono::milliseconds timeout) const;

  private:
    struct Notice {
        std::string what;
        std::function<void()> send;
    };
    void run();

    utils::Logger logger_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Notice> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    bool overflow_warned_ = false;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    std::thread thread_;  // started by the first post
};

}  // namespace kestrane::importerlibs
