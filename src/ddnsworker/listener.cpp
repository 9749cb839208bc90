#include "ddnsworker/listener.hpp"

#include <spdlog/spdlog.h>

#include <any>

#include "messaging/site_registry.hpp"

namespace kestrane::ddnsworker {

namespace {

using nlohmann::json;

constexpr const char* kRolloff = "Rolloff";

// Senders give up after 1 s: the listener must not add the service's pause between two
// requests on top of its own wait.
fleethost::ServiceRecord without_pause(fleethost::ServiceRecord record) {
    record.yield_time = std::chrono::milliseconds{0};
    return record;
}

}  // namespace

DDNSRequestListener::DDNSRequestListener(const fleethost::ServiceRecord& record,
                                         std::chrono::milliseconds request_wait)
    : ServiceThread(kName, without_pause(record)), request_wait_(request_wait) {
    socket_ = std::make_unique<messaging::IPCMessagingListener>(
        record.secret, [this](const json& message) { return handle(message); }, logger());
}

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
            record().rolling_off_event->set();
            rolloff = true;
            continue;
        }
        record().raruduve_queue->put(std::any(object));
        ++queued;
    }
    return {{"queued", queued}, {"rolloff", rolloff}};
}

void DDNSRequestListener::before_loop() {
    const std::string& site = socket_->address();
    record().run_db_query->with_sessions([&](const messaging::SessionProvider& s) {
        return messaging::register_site(DDNS_SERVER_NAME, site, s).id;
    });
    logger()->info("Site '{}' registered at {}", DDNS_SERVER_NAME, site);
}

void DDNSRequestListener::run_pass() {
    socket_->serve_one(request_wait_);
}

void DDNSRequestListener::after_loop() {
    socket_.reset();
    try {
        record().run_db_query->with_sessions([](const messaging::SessionProvider& s) {
            return messaging::remove_site(DDNS_SERVER_NAME, s);
        });
    } catch (...) {
        // The stop abandons database calls: remove the row with a single direct attempt.
        framework::db::Database::Lease lease(record().run_db_query->database());
        messaging::remove_site(DDNS_SERVER_NAME,
                               [&lease]() -> soci::session& { return lease.session(); });
    }
    logger()->info("{} exited.", kName);
}

}  // namespace kestrane::ddnsworker
