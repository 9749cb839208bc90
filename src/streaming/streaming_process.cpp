/*
 * Connects the streaming service to its process: limits from the environment, the database lookup
 * that leads to an importer's address, and two worker threads beside the listener. Requests reach
 * the shared StreamingService through the listener; the importer calls it queues are worked off by
 * the StreamingImporterCalls thread and end in call_server_importer. Housekeeping has a thread of
 * its own, so an importer that is slow to answer does not delay the time-outs of waiting requests.
 */
#include "streaming/streaming_process.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <stdexcept>

#include "messaging/fleet_services.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "server/models.hpp"

namespace kestrane::streaming {

namespace {

using json = nlohmann::json;
namespace db = framework::db;

using fleethost::env_number;

constexpr std::chrono::milliseconds kHousekeepingPause{100};

}  // namespace

StreamingSettings streaming_settings_from_environment() {
    StreamingSettings s;
    s.max_width = static_cast<int>(env_number("_KN_STREAMING_MAX_WIDTH", s.max_width, 1, 16384));
    s.max_height = static_cast<int>(env_number("_KN_STREAMING_MAX_HEIGHT", s.max_height, 1, 16384));
    s.max_timeout_seconds = static_cast<int>(
        env_number("_KN_STREAMING_MAX_TIMEOUT_SECONDS", s.max_timeout_seconds, 0, 3600));
    // The setting is held in milliseconds but read in whole seconds: the default of 60000 ms is
    // passed as 60, and a value of 90 is stored as 90000 ms.
    s.idle_unsubscribe = std::chrono::seconds(env_number(
        "_KN_STREAMING_IDLE_SECONDS",
        std::chrono::duration_cast<std::chrono::seconds>(s.idle_unsubscribe).count(), 1, 86400));
    s.fresh_for = std::chrono::milliseconds(
        env_number("_KN_STREAMING_FRESH_MS", s.fresh_for.count(), 0, 60000));
    return s;
}

bool call_server_importer(const std::string& action, const json& kwargs, db::Database& database,
                          const std::string& secret,
                          const std::shared_ptr<spdlog::logger>& logger) {
    std::optional<std::string> address;
    {
        // The lease ends with this block, before the wait for the importer's reply. The sessions
        // callback refers to it and must not be used after the block.
        db::Database::Lease lease(database);
        auto server = db::objects<server::Server>(database)
                          .filter("id", db::Value(kwargs.at("server_id").get<long long>()))
                          .first();
        if (!server) return false;
        auto site = messaging::get_importer_site_name(std::to_string(server->importer_id));
        if (!site) return false;
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        address = messaging::get_site_address(*site, sessions);
    }
    if (!address) return false;
    const json reply =
        messaging::IPCMessagingClient(
            address, {{"type", "server_action"}, {"function_name", action}, {"kwargs", kwargs}},
            secret, logger)
            .run(messaging::kDefaultWaitMs);
    // Only a JSON true counts: a missing result becomes null, and 1 or "true" compare unequal as
    // well.
    return reply.value("result", json()) == true;
}

StreamingProcess::StreamingProcess(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                   std::shared_ptr<spdlog::logger> logger, Settings settings)
    : SiteServiceProcess(STREAMING_PROCESS_NAME, std::move(shutdown), std::move(logger),
                         settings.database, messaging::STREAMING_SERVICE_DOMAIN()),
      settings_(std::move(settings)) {
    // The body reads settings_ because the parameter has been moved from by now. The callback
    // captures copies of the pointers and the secret, not this, so it does not depend on the
    // lifetime of the process object.
    auto database = settings_.database;
    auto secret = settings_.secret;
    auto log = this->logger();
    service_ = std::make_shared<StreamingService>(
        settings_.streaming,
        [database, secret, log](const std::string& action, const json& kwargs) {
            return call_server_importer(action, kwargs, *database, secret, log);
        },
        log);
}

std::vector<workers::WorkerBuilder> StreamingProcess::get_worker_builders() {
    auto service = service_;
    auto stop = shutdown_event();
    auto log = logger();
    return {[service, stop, log] {
                return std::make_shared<workers::WorkerThread>(
                    "StreamingImporterCalls",
                    [service, stop] { service->run_importer_calls(*stop); }, log);
            },
            [service, stop, log] {
                return std::make_shared<workers::WorkerThread>(
                    "StreamingHousekeeping",
                    [service, stop] {
                        while (!stop->is_set()) {
                            service->housekeeping();
                            // A request whose deadline passes just after one pass is answered by
                            // the next, so this pause adds up to about 100 ms to a time-out.
                            stop->wait_for(kHousekeepingPause);
                        }
                    },
                    log);
            }};
}

std::unique_ptr<messaging::DeferredListener> StreamingProcess::make_listener() {
    auto service = service_;
    return std::make_unique<messaging::DeferredListener>(
        settings_.secret,
        [service](const json& request, messaging::DeferredListener::Reply reply) {
            service->handle(request, std::move(reply));
        },
        logger());
}

}  // namespace kestrane::streaming
