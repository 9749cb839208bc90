// The streaming service: the newest live frame of each camera at each size, for the web pages.
//
// Image request (from the web side, one JSON object):
//   {"type": "subscribe_live_queue", "camera_id", "server_id", "server_camera_id", "width",
//    "height", "timeout"}, all whole numbers; width and height are clamped to 1..max_width and
//   1..max_height, timeout (seconds) to 0..max_timeout_seconds.
// Reply: {"data": the JPEG in Base64, "size": its length in bytes, "update_timestamp": the
//   recorder's time of the frame as text, "motion": 128 or 0} when a frame of that camera and
//   size was received less than `fresh_for` ago or arrives within the timeout; {} when none
//   came in time; {"error": text} for a request that is not such an object.
// The first request for a camera and size subscribes that size at the recorder's importer
// ("subscribe_live_camera"); a size nobody asked for during `idle_unsubscribe` is unsubscribed
// ("unsubscribe_live_camera") and forgotten.
//
// Frame update (from the importers): {"type": "update_live_frame", "server_id",
//   "server_camera_id", "width", "height", "data", "size", "update_timestamp", "motion"};
//   answered {"result": true} at once (or {"error": text} when malformed). A frame of a size
//   nobody asked this process for (one subscribed before a restart) is kept like any other and
//   unsubscribed once idle; frames of a size unsubscribed less than `idle_unsubscribe` ago are
//   dropped (they were on their way before the importer took the unsubscription).
//
// Thread safety: every method may be called from any thread. handle() never blocks: importer
// calls go to the in-process queue "subscribe_live_queue", which run_importer_calls() works
// off on a thread of its own.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "messaging/deferred_listener.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/process_queues.hpp"
#include "workers/shutdown_event.hpp"

namespace kestrane::streaming {

using messaging::StreamingQueueType;

// A registry with the service's two queues.
std::shared_ptr<messaging::ProcessQueueRegistry> initialize_streaming_queue_registry();

struct StreamingSettings {
    int max_width = 1920;
    int max_height = 1080;
    int max_timeout_seconds = 30;
    std::chrono::milliseconds idle_unsubscribe{60000};
    std::chrono::milliseconds fresh_for{2000};
};

// (server id, camera id on the recorder, width, height)
using StreamKey = std::tuple<long long, long long, int, int>;

// Sends a server action to the importer of the server named in kwargs["server_id"]; returns
// whether the importer accepted it. May block (it waits for the importer).
using ImporterCall = std::function<bool(const std::string& action, const nlohmann::json& kwargs)>;

class StreamingService {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    StreamingService(StreamingSettings settings, ImporterCall importer,
                     std::shared_ptr<spdlog::logger> logger, Clock clock = nullptr);

    // The listener's handler: answers a frame update at once, an image request at once or
    // later (see above).
    void handle(const nlohmann::json& request, messaging::DeferredListener::Reply reply);

    // Answers {} to requests whose time-out passed and queues the unsubscription of idle sizes.
    void housekeeping();

    // Runs queued importer calls until the event is set (one thread).
    void run_importer_calls(const workers::ShutdownEvent& stop);
    // Runs the importer calls queued so far; returns how many ran.
    std::size_t run_queued_importer_calls();

    // The sizes subscribed at the importers now.
    std::vector<StreamKey> subscriptions() const;

  private:
    struct Waiter {
        messaging::DeferredListener::Reply reply;
        std::chrono::steady_clock::time_point deadline;
    };
    enum class Subscription { None, Pending, Held };
    struct Entry {
        Subscription subscription = Subscription::None;
        std::optional<nlohmann::json> frame;
        std::chrono::steady_clock::time_point received;
        std::chrono::steady_clock::time_point last_asked;
        std::vector<Waiter> waiters;
    };

    void image_request(const nlohmann::json& request, messaging::DeferredListener::Reply reply);
    void frame_update(const nlohmann::json& request, messaging::DeferredListener::Reply reply);
    void queue_call(const char* action, const StreamKey& key);

    StreamingSettings settings_;
    ImporterCall importer_;
    std::shared_ptr<spdlog::logger> logger_;
    Clock clock_;
    std::shared_ptr<messaging::ProcessQueueRegistry> queues_;
    mutable std::mutex mutex_;
    std::map<StreamKey, Entry> entries_;
    // Sizes unsubscribed lately, with the time: frames the importer sent before it took the
    // unsubscription do not bring them back.
    std::map<StreamKey, std::chrono::steady_clock::time_point> dropped_;
};

}  // namespace kestrane::streaming
