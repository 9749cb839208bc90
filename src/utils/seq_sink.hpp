// A spdlog sink that sends every record to a structured log server in the compact JSON event
// format (one JSON object per line: "@t" time, "@l" level, "@mt" message template, "@m" the
// rendered message, "@x" exception trace, then the keyword properties). Records are queued and
// posted in batches by a background thread, so logging never waits for the network; when the
// server cannot be reached the oldest queued records are dropped beyond a bound.
//
// Thread-safe, like every spdlog _mt sink.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kestrane::utils {

class SeqSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // `server_url` is the server's base address ("http://host:5341"); records go to its
    // "/api/events/raw?clef" endpoint. The API key, when not empty, travels in the
    // "X-Seq-ApiKey" header and is never logged.
    SeqSink(std::string server_url, std::string api_key, std::size_t max_queued = 10000);
    ~SeqSink() override;

    SeqSink(const SeqSink&) = delete;
    SeqSink& operator=(const SeqSink&) = delete;

    // The JSON line a record becomes (exposed for tests of the format).
    static std::string format_event(const spdlog::details::log_msg& msg);

    // Waits until every queued record was handed to the server (or dropped); false on timeout.
    bool wait_idle(std::chrono::milliseconds timeout);

    std::size_t dropped() const { return dropped_.load(); }
    std::size_t failed_posts() const { return failed_posts_.load(); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Does not wait for the network: loggers flush on warnings, and that must stay quick.
    void flush_() override {}

  private:
    void run();
    bool post(const std::string& body);

    std::string endpoint_;
    std::string api_key_;
    std::size_t max_queued_;
    std::mutex qmu_;
    std::condition_variable qcv_;
    std::deque<std::string> queue_;
    bool sending_ = false;
    bool stop_ = false;
    std::atomic<std::size_t> dropped_{0};
    std::atomic<std::size_t> failed_posts_{0};
    std::thread worker_;
};

}  // namespace kestrane::utils
