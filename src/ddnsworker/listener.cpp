/*
 * Turns each message sent to the web worker's site name into work for another thread. handle walks
 * the list once, sets an event or fills a queue on the service record, and replies with what it
 * did. from_instance and factory both end in the one constructor, which gives the base class a
 * copy of the record without a pause.
 */
#include "ddnsworker/listener.hpp"

#include <spdlog/spdlog.h>

#include <any>

namespace kestrane::ddnsworker {

namespace {

using nlohmann::json;

constexpr const char* kRolloff = "Rolloff";

// Senders give up after 1 s: the listener must not add the service's pause between two
// requests on top of its own wait.
fleethost::ServiceRecord without_pause(fleethost::ServiceRecord record) {
    // The record arrives by value, so the caller's yield_time stays as it was.
    record.yield_time = std::chrono::milliseconds{0};
    return record;
}

}  // namespace

DDNSRequestListener::DDNSRequestListener(const fleethost::ServiceRecord& record,
                                         std::chrono::milliseconds request_wait)
    : SiteListenerThread(kName, without_pause(record), DDNS_SERVER_NAME, request_wait) {}

std::shared_ptr<workers::WorkerThread> DDNSRequestListener::from_instance(
    const fleethost::ServiceRecord& record) {
    return as_worker(std::make_shared<DDNSRequestListener>(record));
}

fleethost::ThreadFactory DDNSRequestListener::factory(std::chrono::milliseconds request_wait) {
    return [request_wait](const fleethost::ServiceRecord& record) {
        return as_worker(std::make_shared<DDNSRequestListener>(record, request_wait));
    };
}

json DDNSRequestListener::handle(const json& message) {
    if (!message.is_array()) {
        logger()->error("Dynamic DNS request is not a list of requests: {}", message.dump());
        return {{"queued", 0}, {"rolloff", false}};
    }
    int queued = 0;
    bool rolloff = false;
    for (const json& object : message) {
        if (!object.is_object()) {
            logger()->error("Dynamic DNS request is not an object: {}", object.dump());
            continue;
        }
        auto action = object.find("action");
        if (action != object.end() && action->is_string() && *action == kRolloff) {
            // Setting the event again changes nothing, so two Rolloff objects ask for one
            // roll-off; neither adds to queued.
            record().rolling_off_event->set();
            rolloff = true;
            continue;
        }
        // An object without an action, or with one that is not a string, is queued too.
        record().raruduve_queue->put(std::any(object));
        ++queued;
    }
    return {{"queued", queued}, {"rolloff", rolloff}};
}

}  // namespace kestrane::ddnsworker
