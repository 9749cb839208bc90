#include "backgroundtasks/listener.hpp"

#include <spdlog/spdlog.h>

#include "messaging/ipc_client.hpp"
#include "organization/tasks.hpp"

namespace kestrane::backgroundtasks {

namespace {

using nlohmann::json;

// A queued membership propagation: the organization task, its database steps through the
// record's runner.
class PropagateMembershipsTask : public fleethost::HostTask {
  public:
    PropagateMembershipsTask(std::shared_ptr<const fleethost::DatabaseRunner> runner,
                             std::shared_ptr<spdlog::logger> logger, std::int64_t group_id)
        : runner_(std::move(runner)),
          task_(
              [runner = runner_](const std::function<void()>& step) {
                  (*runner)([&](framework::db::Database&) {
                      step();
                      return 0;
                  });
              },
              std::move(logger), group_id, runner_->database()) {}
    void start() override { task_.start(); }
    std::string str() const override { return task_.str(); }

  private:
    std::shared_ptr<const fleethost::DatabaseRunner> runner_;
    organization::PropagateMemberships task_;
};

// The group id as a whole number: a JSON integer or a text of digits.
std::optional<std::int64_t> group_id_of(const json& v, std::string& text) {
    if (v.is_number_integer()) {
        text = std::to_string(v.get<std::int64_t>());
        return v.get<std::int64_t>();
    }
    if (v.is_string()) {
        text = v.get<std::string>();
        if (text.empty() || text.size() > 18 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoll(text);
    }
    return std::nullopt;
}

}  // namespace

json start_background_task(const std::string& task_type, const json& data,
                           const messaging::SessionProvider& db, const std::string& secret,
                           std::shared_ptr<spdlog::logger> logger, int timeout_ms) {
    auto address = messaging::get_site_address(BACKGROUND_TASKS_LISTENER_SITE_NAME, db);
    if (!address) return json::object();
    return messaging::IPCMessagingClient(address, json{{"method", task_type}, {"data", data}},
                                         secret, std::move(logger))
        .run(timeout_ms);
}

BackgroundTasksListener::BackgroundTasksListener(const fleethost::ServiceRecord& record)
    : SiteListenerThread(kName, record, BACKGROUND_TASKS_LISTENER_SITE_NAME) {}

std::shared_ptr<workers::WorkerThread> BackgroundTasksListener::from_instance(
    const fleethost::ServiceRecord& record) {
    return as_worker(std::make_shared<BackgroundTasksListener>(record));
}

void BackgroundTasksListener::before_loop() {
    SiteListenerThread::before_loop();
    logger()->info("http server started at port : {}", port());
}

void BackgroundTasksListener::after_request() {
    record().shutting_down_event->wait_for(record().start_info.yield_time_seconds);
}

bool BackgroundTasksListener::queue_task(const std::string& method, const json& data,
                                         std::string& group_text) {
    if (method != PROPAGATE_MEMBERSHIPS) {
        logger()->warn("Background task '{}' is not supported.", method);
        return false;
    }
    auto it = data.find("group_id");
    std::optional<std::int64_t> id;
    std::string text;
    if (it != data.end() && !it->is_null()) id = group_id_of(*it, text);
    if (!id) {
        logger()->error("Propagate memberships request malformed '{}' is missing.", "group_id");
        return false;
    }
    logger()->info("Propagate memberships request for group id '{}' received.", text);
    record().start_info.task_queue->put(
        std::make_shared<PropagateMembershipsTask>(record().run_db_query, logger(), *id));
    group_text = text;
    return true;
}

json BackgroundTasksListener::handle(const json& request) {
    if (!request.is_object())
        return {{"detail", "Background task request malformed: not a JSON object."}};
    auto method = request.find("method");
    if (method == request.end() || !method->is_string())
        return {{"detail", "Background task request malformed: \"method\" is not a text."}};
    auto data = request.find("data");
    if (data == request.end() || !data->is_object())
        return {{"detail", "Background task request malformed: \"data\" is not an object."}};
    const std::string type = method->get<std::string>();
    std::string group;
    const bool queued = queue_task(type, *data, group);
    std::string detail = "Background task '" + type + "' ";
    if (queued && type == PROPAGATE_MEMBERSHIPS) detail += "for group id '" + group + "' ";
    detail += queued ? "was queued." : "is not supported.";
    return {{"detail", detail}};
}

}  // namespace kestrane::backgroundtasks
