// The record a fleet service process is built from: everything its threads share (stop event,
// pause between passes, named in-process queues, database runner, logger, installation secret)
// and what single services add to it (the background-task queue, discovery settings). Every
// service thread class builds its threads from one with `from_instance`.
//
// The record's members are set up before any thread starts and not replaced afterwards; the
// objects they point to are each safe to share between threads.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/database_runner.hpp"
#include "fleethost/service_helpers.hpp"
#include "framework/db/connection.hpp"
#include "messaging/process_queues.hpp"
#include "messaging/site_registry.hpp"
#include "workers/shutdown_event.hpp"
#include "workers/signal_event.hpp"

namespace kestrane::fleethost {

// The database call of service threads: runs an operation on the calling thread's session with
// retries after connection-class errors, abandoned once the host stops.
class DatabaseRunner {
  public:
    // `retries`: the tries and the waits between them (the default's back-off runs to minutes,
    // which a test of a failing call replaces with its own waits).
    DatabaseRunner(std::shared_ptr<framework::db::Database> database,
                   std::function<bool()> keep_running, std::shared_ptr<spdlog::logger> logger,
                   database::RetryPolicy retries = {})
        : db_(std::move(database)),
          keep_(std::move(keep_running)),
          logger_(std::move(logger)),
          retries_(std::move(retries)) {}

    // op(Database&)'s result; throws database::DatabaseQueryError when the tries are used up
    // or the host stops, and integrity and other database errors at once.
    template <class F>
    auto operator()(F&& op) const {
        return database::RunDatabaseQuery(*db_, op, logger_, keep_, retries_);
    }
    // op(SessionProvider)'s result, the provider yielding this thread's session: for the site
    // table, whose functions take a session provider.
    template <class F>
    auto with_sessions(F&& op) const {
        return (*this)([&](framework::db::Database& d) { return fleethost::with_sessions(d, op); });
    }
    framework::db::Database& database() const { return *db_; }

  private:
    std::shared_ptr<framework::db::Database> db_;
    std::function<bool()> keep_;
    std::shared_ptr<spdlog::logger> logger_;
    database::RetryPolicy retries_;
};

// A unit of work the host runs for a service (background tasks): `start` runs it, `str` names
// it in the log.
class HostTask {
  public:
    virtual ~HostTask() = default;
    virtual void start() = 0;
    virtual std::string str() const = 0;
};

using TaskQueue = messaging::MeasuredQueue<std::shared_ptr<HostTask>>;

struct StartInfo {
    std::shared_ptr<TaskQueue> task_queue = std::make_shared<TaskQueue>();
    // Pause of the background-task listener after each request it answered.
    std::chrono::milliseconds yield_time_seconds{0};
    // How long the host-task runner waits for a task before it looks at the stop event again:
    // the longest a stop waits for that thread.
    std::chrono::milliseconds task_wait{1000};
};

struct ServiceRecord {
    std::shared_ptr<workers::ShutdownEvent> shutting_down_event =
        std::make_shared<workers::ShutdownEvent>();
    std::chrono::milliseconds yield_time{1000};
    std::shared_ptr<messaging::ProcessQueueRegistry> q_registry =
        std::make_shared<messaging::ProcessQueueRegistry>();
    std::shared_ptr<const DatabaseRunner> run_db_query;
    std::shared_ptr<spdlog::logger> logger;
    // The installation secret that every request to a listener carries.
    std::string secret;
    StartInfo start_info;
    // Service settings (discovery's probe types, protocol and response type).
    nlohmann::json settings = nlohmann::json::object();
    // The web worker's dynamic-DNS request queue (request objects, nlohmann::json) and the
    // event its listener sets when a roll-off is asked for; the worker thread takes both.
    std::shared_ptr<messaging::ProcessQueue> raruduve_queue =
        std::make_shared<messaging::ProcessQueue>();
    std::shared_ptr<workers::SignalEvent> rolling_off_event =
        std::make_shared<workers::SignalEvent>();
};

}  // namespace kestrane::fleethost
