/*
 * Keeps the newest frame per server, camera and size and matches it with the requests that want
 * it. An image request creates or renews an entry, queues a subscription if there is none, and is
 * answered at once or parked as a waiter; a frame update stores its frame and answers the waiters;
 * housekeeping ends late waiters and idle entries. These paths share entries_ and dropped_ under
 * mutex_. Importer calls pass through a queue and run without the mutex, so a slow importer does
 * not hold up requests.
 */
#include "streaming/streaming_service.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <any>

#include "utils/logging.hpp"

namespace kestrane::streaming {

namespace {

using json = nlohmann::json;

// Empty for a missing key and for a value not stored as a JSON integer, so 640.0, "640" and true
// are refused like an absent field.
std::optional<long long> whole(const json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

// Clamps before narrowing: with a limit of 1920, 5000000000 gives 1920 and never reaches the cast
// unclamped. low must not exceed high.
int clamp_to(long long v, int low, int high) {
    return static_cast<int>(std::clamp<long long>(v, low, high));
}

struct ImporterAction {
    std::string action;
    StreamKey key;
};

}  // namespace

std::shared_ptr<messaging::ProcessQueueRegistry> initialize_streaming_queue_registry() {
    return messaging::initialize_process_queue_registry(
        {StreamingQueueType::SubscribeLiveQueue, StreamingQueueType::UpdateLiveFrame});
}

StreamingService::StreamingService(StreamingSettings settings, ImporterCall importer,
                                   std::shared_ptr<spdlog::logger> logger, Clock clock)
    : settings_(settings),
      importer_(std::move(importer)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      queues_(initialize_streaming_queue_registry()) {}

void StreamingService::handle(const json& request, messaging::DeferredListener::Reply reply) {
    if (!request.is_object()) {
        reply({{"error", "a streaming request is one JSON object"}});
        return;
    }
    const json type = request.value("type", json());
    if (type == StreamingQueueType::SubscribeLiveQueue) {
        image_request(request, std::move(reply));
    } else if (type == StreamingQueueType::UpdateLiveFrame) {
        frame_update(request, std::move(reply));
    } else {
        reply({{"error", "unknown streaming request type " + type.dump()}});
    }
}

// Both callers hold mutex_, so calls are put on the queue in the order in which the entries
// changed.
void StreamingService::queue_call(const char* action, const StreamKey& key) {
    queues_->get_q(StreamingQueueType::SubscribeLiveQueue)->put(ImporterAction{action, key});
}

void StreamingService::image_request(const json& request,
                                     messaging::DeferredListener::Reply reply) {
    const auto server = whole(request, "server_id");
    const auto camera = whole(request, "server_camera_id");
    const auto width = whole(request, "width");
    const auto height = whole(request, "height");
    const auto timeout = whole(request, "timeout");
    if (!server || !camera || !width || !height || !timeout || !whole(request, "camera_id")) {
        reply({{"error",
                "an image request needs whole numbers camera_id, server_id, server_camera_id, "
                "width, height and timeout"}});
        return;
    }
    // The clamped size is the key: with the default limits a request for 3840x2160 shares the
    // entry of 1920x1080. camera_id is required but takes no part in the key.
    const StreamKey key{*server, *camera, clamp_to(*width, 1, settings_.max_width),
                        clamp_to(*height, 1, settings_.max_height)};
    const auto wait = std::chrono::seconds(clamp_to(*timeout, 0, settings_.max_timeout_seconds));
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_.erase(key);
    Entry& entry = entries_[key];
    entry.last_asked = now;
    // Pending is set together with queueing the call, so further requests for the size do not
    // queue a second subscription.
    if (entry.subscription == Subscription::None) {
        // Also after a subscription the importer did not take: each request tries again.
        entry.subscription = Subscription::Pending;
        queue_call("subscribe_live_camera", key);
    }
    if (entry.frame && now - entry.received < settings_.fresh_for) {
        reply(*entry.frame);
    } else if (wait.count() == 0) {
        // A zero timeout gets {} now, but the entry and its subscription stay, so a later request
        // can find a frame.
        reply(json::object());
    } else {
        entry.waiters.push_back({std::move(reply), now + wait});
    }
}

void StreamingService::frame_update(const json& request, messaging::DeferredListener::Reply reply) {
    const auto server = whole(request, "server_id");
    const auto camera = whole(request, "server_camera_id");
    const auto width = whole(request, "width");
    const auto height = whole(request, "height");
    const auto data = request.find("data");
    if (!server || !camera || !width || !height || data == request.end() || !data->is_string()) {
        reply({{"error",
                "a frame update needs server_id, server_camera_id, width, height and "
                "data"}});
        return;
    }
    json frame{{"data", *data},
               {"size", request.value("size", json())},
               {"update_timestamp", request.value("update_timestamp", json())},
               {"motion", request.value("motion", json(0))}};
    const StreamKey key{*server, *camera, static_cast<int>(*width), static_cast<int>(*height)};
    const auto now = clock_();
    std::vector<Waiter> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            auto d = dropped_.find(key);
            // With 60 s, a frame 30 s after the unsubscription is acknowledged and discarded; one
            // after 70 s starts a new entry.
            if (d != dropped_.end() && now - d->second < settings_.idle_unsubscribe) {
                reply({{"result", true}});
                return;
            }
            // A size subscribed before this process started: unsubscribed once idle.
            it = entries_.try_emplace(key).first;
            // Gives the new entry a full idle period instead of one counted from the clock's
            // epoch. Later frames do not renew it; only image requests do.
            it->second.last_asked = now;
        }
        Entry& entry = it->second;
        // A frame shows that the subscription works even while the importer's answer is
        // outstanding; run_queued_importer_calls() then finds Held and leaves it.
        entry.subscription = Subscription::Held;
        entry.frame = frame;
        entry.received = now;
        // Taken out under the lock, so a waiter is answered either here or in housekeeping(), not
        // by both.
        waiting.swap(entry.waiters);
    }
    reply({{"result", true}});
    for (Waiter& w : waiting) w.reply(frame);
}

void StreamingService::housekeeping() {
    const auto now = clock_();
    std::vector<Waiter> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(dropped_,
                      [&](const auto& d) { return now - d.second >= settings_.idle_unsubscribe; });
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& entry = it->second;
            auto late = std::stable_partition(entry.waiters.begin(), entry.waiters.end(),
                                              [&](const Waiter& w) { return w.deadline > now; });
            std::move(late, entry.waiters.end(), std::back_inserter(expired));
            entry.waiters.erase(late, entry.waiters.end());
            // A size with waiters stays even when idle, as can happen with a timeout of 30 s and
            // an idle limit of 1 s.
            if (entry.waiters.empty() && now - entry.last_asked >= settings_.idle_unsubscribe) {
                // Pending is unsubscribed too, since its subscription is still queued or under way
                // and comes first; None has nothing to undo.
                if (entry.subscription != Subscription::None) {
                    queue_call("unsubscribe_live_camera", it->first);
                    dropped_[it->first] = now;
                }
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Waiter& w : expired) w.reply(json::object());
}

std::size_t StreamingService::run_queued_importer_calls() {
    auto queue = queues_->get_q(StreamingQueueType::SubscribeLiveQueue);
    return messaging::ForeachItemInQueue(*queue, [this](std::any& item) {
        const auto* call = std::any_cast<ImporterAction>(&item);
        if (!call) return;
        const auto& [server, camera, width, height] = call->key;
        const json kwargs{
            {"server_id", server}, {"camera_id", camera}, {"width", width}, {"height", height}};
        bool taken = false;
        try {
            // Runs without mutex_ because it may block. An exception or an empty importer_ leaves
            // taken false, so both count as a refusal.
            taken = importer_ && importer_(call->action, kwargs);
        } catch (const std::exception&) {
            utils::LogException("StreamingService " + call->action, logger_);
        }
        if (!taken)
            logger_->warn("The importer of server {} did not take {} for camera {} at {}x{}",
                          server, call->action, camera, width, height);
        // The outcome of an unsubscription changes no state here. If it was refused and frames
        // keep coming, frame_update() makes a new entry after the idle period, and that entry is
        // unsubscribed again once idle.
        if (call->action != std::string("subscribe_live_camera")) return;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(call->key);
        // During the call the entry may have been erased or turned Held by a frame, so only
        // Pending takes the result. None lets the next image request subscribe again.
        if (it == entries_.end() || it->second.subscription != Subscription::Pending) return;
        it->second.subscription = taken ? Subscription::Held : Subscription::None;
    });
}

void StreamingService::run_importer_calls(const workers::ShutdownEvent& stop) {
    while (!stop.is_set()) {
        // Pauses only after finding the queue empty, so calls queued during a batch start without
        // the 20 ms wait.
        if (run_queued_importer_calls() == 0) stop.wait_for(std::chrono::milliseconds(20));
    }
}

std::vector<StreamKey> StreamingService::subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StreamKey> out;
    for (const auto& [key, entry] : entries_) out.push_back(key);
    return out;
}

}  // namespace kestrane::streaming
