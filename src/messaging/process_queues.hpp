// Named in-process queues: worker threads of one process exchange requests and answers through
// queues kept in a registry under their names.
//
// MeasuredQueue and ProcessQueueRegistryT are safe to use from several threads.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::messaging {

// A fresh random version-4 UUID in its 36-character text form.
inline std::string new_uuid4() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> dist;
    std::uint64_t hi = dist(gen);
    std::uint64_t lo = dist(gen);
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        std::uint64_t word = i < 16 ? hi : lo;
        int shift = 60 - 4 * (i % 16);
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[(word >> shift) & 15]);
    }
    return out;
}

// Unbounded first-in first-out queue that stamps each item with its enqueue time and keeps
// counts of items put and taken, the average time in queue and the throughput.
template <class T>
class MeasuredQueue {
  public:
    using Clock = std::chrono::steady_clock;

    struct Stats {
        std::uint64_t put = 0;
        std::uint64_t taken = 0;
        double average_seconds_in_queue = 0.0;
        double taken_per_second = 0.0;  // since the queue was made
    };

    MeasuredQueue() : created_(Clock::now()) {}
    MeasuredQueue(const MeasuredQueue&) = delete;
    MeasuredQueue& operator=(const MeasuredQueue&) = delete;

    void put(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.emplace_back(std::move(item), Clock::now());
            ++put_;
        }
        cv_.notify_one();
    }

    // Puts items back at the head of the queue in their order, ahead of everything queued:
    // what a consumer took but could not hand on goes out first at its next take.
    void put_front(std::vector<T> items) {
        if (items.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = Clock::now();
            for (auto it = items.rbegin(); it != items.rend(); ++it)
                items_.emplace_front(std::move(*it), now);
            put_ += items.size();
        }
        cv_.notify_all();
    }

    // The oldest item; waits up to `wait` (forever when nothing is given). Nothing on time-out.
    std::optional<T> get(std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [this] { return !items_.empty(); };
        if (wait) {
            if (!cv_.wait_for(lock, *wait, ready)) return std::nullopt;
        } else {
            cv_.wait(lock, ready);
        }
        return take(lock);
    }

    // The oldest item without waiting, or nothing.
    std::optional<T> get_nowait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return take(lock);
    }

    std::size_t qsize() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    Stats stats() const {
        std::lock_guard<std::mutex> lock(mutex_);
        Stats s;
        s.put = put_;
        s.taken = taken_;
        s.average_seconds_in_queue = taken_ ? total_wait_ / static_cast<double>(taken_) : 0.0;
        double age = std::chrono::duration<double>(Clock::now() - created_).count();
        s.taken_per_second = age > 0 ? static_cast<double>(taken_) / age : 0.0;
        return s;
    }

  private:
    T take(std::unique_lock<std::mutex>&) {
        auto [item, when] = std::move(items_.front());
        items_.pop_front();
        ++taken_;
        total_wait_ += std::chrono::duration<double>(Clock::now() - when).count();
        return std::move(item);
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<T, Clock::time_point>> items_;
    Clock::time_point created_;
    std::uint64_t put_ = 0;
    std::uint64_t taken_ = 0;
    double total_wait_ = 0.0;
};

// The queue type of a process's named queues: any item (request payloads, answers, work).
using ProcessQueue = MeasuredQueue<std::any>;

// Registry of named queues.
template <class Q>
class ProcessQueueRegistryT {
  public:
    // Registers (or replaces) the queue under the name.
    void register_queue(const std::string& name, std::shared_ptr<Q> queue) {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_[name] = std::move(queue);
    }
    // The queue of that name, or null.
    std::shared_ptr<Q> get_q(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = queues_.find(name);
        return it == queues_.end() ? nullptr : it->second;
    }
    // Registers a new queue under a new UUID name and returns the name.
    std::string create_unique_q() {
        std::string name = new_uuid4();
        register_queue(name, std::make_shared<Q>());
        return name;
    }
    // Removes the queue of that name (an answer queue once its answer came).
    void remove(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_.erase(name);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Q>> queues_;
};

using ProcessQueueRegistry = ProcessQueueRegistryT<ProcessQueue>;

// A registry holding one new queue of class Q per name.
template <class Q = ProcessQueue>
std::shared_ptr<ProcessQueueRegistryT<Q>> initialize_process_queue_registry(
    const std::vector<std::string>& names) {
    auto registry = std::make_shared<ProcessQueueRegistryT<Q>>();
    for (const std::string& name : names) registry->register_queue(name, std::make_shared<Q>());
    return registry;
}

// Key names of in-process requests.
struct RequestParams {
    static constexpr const char* Data = "data";
    static constexpr const char* Location = "location";
};

// An in-process request: the name of the queue that takes the answer, and the data.
struct RequestPayload {
    std::string location;
    nlohmann::json data;
};

// The asking side of an in-process request: owns a unique answer queue.
class Request {
  public:
    explicit Request(std::shared_ptr<ProcessQueueRegistry> registry)
        : registry_(std::move(registry)), location_(registry_->create_unique_q()) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() { registry_->remove(location_); }

    const std::string& location() const { return location_; }

    // Puts a RequestPayload naming the answer queue on the destination queue. Returns false
    // (and sends nothing) when no queue has that name.
    bool send(const std::string& destination, nlohmann::json data) {
        auto queue = registry_->get_q(destination);
        if (!queue) return false;
        queue->put(RequestPayload{location_, std::move(data)});
        return true;
    }

    // Blocks until the answer arrives (or the wait passes: nothing).
    std::optional<std::any> wait_response(
        std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        return registry_->get_q(location_)->get(wait);
    }

  private:
    std::shared_ptr<ProcessQueueRegistry> registry_;
    std::string location_;
};

// The answering side: collects items with update() until ready(), then send() puts the data on
// the queue named by the request's location.
class BaseResponse {
  public:
    BaseResponse(std::shared_ptr<ProcessQueueRegistry> registry, std::string location,
                 std::any data = {})
        : registry_(std::move(registry)), location_(std::move(location)), data_(std::move(data)) {}
    virtual ~BaseResponse() = default;

    virtual void update(const std::any& item) = 0;
    virtual bool ready() const = 0;

    // Returns false when the answer queue no longer exists.
    bool send() {
        auto queue = registry_->get_q(location_);
        if (!queue) return false;
        queue->put(data_);
        return true;
    }

  protected:
    std::shared_ptr<ProcessQueueRegistry> registry_;
    std::string location_;
    std::any data_;
};

// Applies fn to at most min(current size, max_items) queued items, in order; returns the count.
template <class T, class Fn>
std::size_t ForeachItemInQueue(MeasuredQueue<T>& queue, Fn&& fn, std::size_t max_items = 100) {
    std::size_t n = std::min(queue.qsize(), max_items);
    std::size_t done = 0;
    for (; done < n; ++done) {
        std::optional<T> item = queue.get_nowait();
        if (!item) break;
        fn(*item);
    }
    return done;
}

}  // namespace kestrane::messaging
