#include "streaming/streaming_process.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <stdexcept>

#include "fleethost/service_helpers.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "server/models.hpp"
#include "utils/logging.hpp"

namespace kestrane::streaming {

namespace {

using json = nlohmann::json;
namespace db = framework::db;

using fleethost::env_number;
using fleethost::with_sessions;

constexpr std::chrono::milliseconds kHousekeepingPause{100};

}  // namespace

StreamingSettings streaming_settings_from_environment() {
    StreamingSettings s;
    s.max_width = static_cast<int>(env_number("_KN_STREAMING_MAX_WIDTH", s.max_width, 1, 16384));
    s.max_height = static_cast<int>(env_number("_KN_STREAMING_MAX_HEIGHT", s.max_height, 1, 16384));
    s.max_timeout_seconds = static_cast<int>(
        env_number("_KN_STREAMING_MAX_TIMEOUT_SECONDS", s.max_timeout_seconds, 0, 3600));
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
    return reply.value("result", json()) == true;
}

StreamingProcess::StreamingProcess(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                   std::shared_ptr<spdlog::logger> logger, Settings settings)
    : BaseWorkerProcess(STREAMING_PROCESS_NAME, std::move(shutdown), std::move(logger)),
      settings_(std::move(settings)) {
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
                            stop->wait_for(kHousekeepingPause);
                        }
                    },
                    log);
            }};
}

void StreamingProcess::setup_additional_resources() {
    auto service = service_;
    listener_ = std::make_unique<messaging::DeferredListener>(
        settings_.secret,
        [service](const json& request, messaging::DeferredListener::Reply reply) {
            service->handle(request, std::move(reply));
        },
        logger());
    with_sessions(*settings_.database, [&](const messaging::SessionProvider& s) {
        return messaging::register_site(messaging::STREAMING_SERVICE_DOMAIN(), listener_->address(),
                                        s);
    });
    registered_ = true;
    logger()->info("{} domain registered at {}", messaging::STREAMING_SERVICE_DOMAIN(),
                   listener_->address());
    listener_->serve();
}

void StreamingProcess::cleanup_resources() {
    if (listener_) listener_->stop();
    if (registered_) {
        try {
            with_sessions(*settings_.database, [](const messaging::SessionProvider& s) {
                return messaging::remove_site(messaging::STREAMING_SERVICE_DOMAIN(), s);
            });
        } catch (const std::exception&) {
            utils::LogException(STREAMING_PROCESS_NAME, logger());
        }
        registered_ = false;
    }
    listener_.reset();
}

}  // namespace kestrane::streaming
