// The background-task service: web processes hand it work that should not hold up a request.
// Its listener turns each request {"method": task type, "data": {...}} into a task on the
// record's task queue, which the host runs, and answers {"detail": text} saying whether the
// task was queued. The only task type is "propagate_memberships" ({"group_id": id}).
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fleethost/names.hpp"
#include "fleethost/service_record.hpp"
#include "fleethost/site_listener.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::backgroundtasks {

using fleethost::BACKGROUND_TASKS_LISTENER_SITE_NAME;
inline constexpr int KTR_BACKGROUND_TASKS_TIMEOUT_MILLISECONDS = 20000;
inline constexpr const char* PROPAGATE_MEMBERSHIPS = "propagate_memberships";

// Sends {"method": task_type, "data": data} to the listener registered under
// BACKGROUND_TASKS_LISTENER_SITE_NAME and returns its reply, or {} when no listener is
// registered or no reply came within `timeout_ms`. Reading the site table goes through `db`
// (its errors propagate); sending never throws.
nlohmann::json start_background_task(const std::string& task_type, const nlohmann::json& data,
                                     const messaging::SessionProvider& db,
                                     const std::string& secret,
                                     std::shared_ptr<spdlog::logger> logger = nullptr,
                                     int timeout_ms = KTR_BACKGROUND_TASKS_TIMEOUT_MILLISECONDS);

// The listener thread. Binds its reply socket (127.0.0.1, a random port of 10000 or above) when
// made; while it runs its address is in the site table under
// BACKGROUND_TASKS_LISTENER_SITE_NAME, and the row goes when it ends, however it ends. After a
// request it pauses for the record's yield time.
class BackgroundTasksListener : public fleethost::SiteListenerThread {
  public:
    static constexpr const char* kName = fleethost::BACKGROUND_TASKS_LISTENER_SITE_NAME;

    // Throws zmq::error_t when no port could be bound.
    explicit BackgroundTasksListener(const fleethost::ServiceRecord& record);

    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record);

    // The reply to one request, queuing its task when there is one. A request that is not an
    // object, or whose "method" is not a text or whose "data" is not an object, is answered
    // {"detail": "Background task request malformed: ..."} and queues nothing.
    nlohmann::json handle(const nlohmann::json& request) override;

  protected:
    void before_loop() override;
    void after_request() override;

  private:
    bool queue_task(const std::string& method, const nlohmann::json& data, std::string& group_text);
};

}  // namespace kestrane::backgroundtasks
