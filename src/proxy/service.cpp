#include "proxy/service.hpp"

#include <soci/soci.h>
#include <algorithm>
#include <any>

#include <filesystem>
#include <mutex>

#include "framework/db/connection.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "proxy/listener.hpp"
#include "settings/environment.hpp"
#include "utils/external_request.hpp"
#include "utils/helpers.hpp"

namespace kestrane::proxy {

using nlohmann::json;

ProxyServiceOptions proxy_service_options_from_environment() {
    ProxyServiceOptions options;
    const auto period = [](const char* name, double& value) {
        const double seconds = settings::env_double(name, value);
        if (seconds > 0 && seconds <= 86400) value = seconds;
    };
    period("_KN_ZQ_PROXY_POLL_SECONDS", options.broker_poll_every);
    period("_KN_ZQ_PROXY_OUTBOUND_SECONDS", options.outbound_every);
    period("_KN_ZQ_PROXY_OUTBOUND_RECHECK_SECONDS", options.outbound_recheck);
    return options;
}

std::shared_ptr<ProxyCache> make_proxy_cache(const fleethost::ServiceRecord& record,
                                             double outbound_recheck) {
    auto [site, broker] =
        record.run_db_query->with_sessions([](const messaging::SessionProvider& s) {
            std::string domain;
            soci::indicator ind = soci::i_null;
            s() << "SELECT domain FROM django_site WHERE id = :id",
                soci::use(messaging::kCurrentSiteId), soci::into(domain, ind);
            std::optional<std::string> own;
            if (s().got_data() && ind == soci::i_ok) own = domain;
            return std::make_pair(own, messaging::get_site_address(ZQ_PROXY_SITE_NAME(), s));
        });
    return std::make_shared<ProxyCache>(site, broker, record.logger, system_clock_seconds(),
                                        outbound_recheck);
}

std::set<std::string> registered_importer_addresses(const messaging::SessionProvider& db) {
    std::set<std::string> out;
    soci::rowset<soci::row> rows =
        (db().prepare << "SELECT domain, name FROM django_site WHERE name LIKE 'ktrImporter%'");
    for (const auto& row : rows) {
        if (row.get_indicator(0) != soci::i_ok || row.get_indicator(1) != soci::i_ok) continue;
        const auto name = row.get<std::string>(1);
        const std::string suffix = "_messenger";
        if (name.size() > suffix.size() && name.ends_with(suffix))
            out.insert(row.get<std::string>(0));
    }
    return out;
}

namespace {

HandlerContext context_of(const fleethost::ServiceRecord& record, std::shared_ptr<ProxyCache> c) {
    auto queue = record.q_registry ? record.q_registry->get_q(WORKER_QUEUE_NAME) : nullptr;
    if (!queue) throw std::invalid_argument("the service record has no worker queue");
    return {std::move(c), std::move(queue), record.logger};
}

}  // namespace

ProxyServiceLoop::ProxyServiceLoop(const fleethost::ServiceRecord& record,
                                   std::shared_ptr<ProxyCache> cache, ProxyServiceOptions options)
    : ServiceThread(kName, record),
      cache_(cache),
      queue_(context_of(record, cache).worker_queue),
      options_(std::move(options)),
      router_(context_of(record, cache)),
      web_(record.logger, options_.web_sender) {
    if (!options_.send_to_importer) {
        const std::string secret = record.secret;
        auto logger = record.logger;
        options_.send_to_importer = [secret, logger](const std::string& address,
                                                     const json& request, int wait_ms) {
            return messaging::IPCMessagingClient(address, request, secret, logger).run(wait_ms);
        };
    }
    if (!options_.importer_addresses) {
        auto runner = record.run_db_query;
        options_.importer_addresses = [runner] {
            return runner->with_sessions([](const messaging::SessionProvider& s) {
                return registered_importer_addresses(s);
            });
        };
    }
}

std::shared_ptr<workers::WorkerThread> ProxyServiceLoop::from_instance(
    const fleethost::ServiceRecord& record, std::shared_ptr<ProxyCache> cache,
    ProxyServiceOptions options) {
    return as_worker(
        std::make_shared<ProxyServiceLoop>(record, std::move(cache), std::move(options)));
}

void ProxyServiceLoop::queue_local(const std::string& name, const std::string& method, json data,
                                   json kwargs) {
    WorkerRequest r;
    r.url_name = name;
    r.method = method;
    r.data = std::move(data);
    r.url_kwargs = std::move(kwargs);
    queue_->put(std::any(std::move(r)));
}

void ProxyServiceLoop::tick() {
    const double now = cache_->now();
    // A broker address set while the proxy runs (the REST resource pushes it to the listener)
    // is registered with at once rather than at the next registration time.
    if (auto broker = cache_->get_zqproxy_address(); broker != last_broker_) {
        last_broker_ = std::move(broker);
        next_registration_ = std::min(next_registration_, now);
        next_poll_ = std::min(next_poll_, now);
    }
    // Without a broker there is nothing to register with or poll: said once, until one is set.
    const bool has_broker = !last_broker_.empty();
    if (!has_broker && !told_no_broker_)
        logger()->info(
            "No broker address is set: the proxy registers with no broker and polls none until "
            "one is set.");
    told_no_broker_ = !has_broker;
    if (has_broker && now >= next_registration_) {
        next_registration_ = now + options_.registration_every;
        queue_local("register_list", "post", json::object());
        // The sender runs two requests at once: a read sent beside the registration may reach
        // the broker first and find nothing. It follows one poll interval later instead.
        next_registration_read_ =
            now + std::min(options_.broker_poll_every, options_.registration_every);
    }
    if (has_broker && next_registration_read_ && now >= *next_registration_read_) {
        next_registration_read_.reset();
        queue_local("register_detail", "retrieve", {{"site_id", cache_->get_site_id()}});
    }
    if (has_broker && now >= next_poll_) {
        next_poll_ = now + options_.broker_poll_every;
        queue_local("health_detail", "list", json::object());
        queue_local("connection_list", "list", json::object());
        queue_local("denylist_list", "list", json::object());
    }
    drain();
    if (now >= next_outbound_) {
        next_outbound_ = now + options_.outbound_every;
        outbound_pass();
    }
    if (now >= next_trigger_) {
        next_trigger_ = now + options_.trigger_every;
        trigger_pass();
    }
    drain();
}

void ProxyServiceLoop::outbound_pass() {
    const auto host = cache_->get_zqproxy_host();
    const int port = cache_->get_registration_info().server_port;
    // A recorder reports its outbound connections only with its configuration, and adding or
    // removing one sends none: without a fresh report the cache would not learn the new ids
    // within TIME_BETWEEN_OUTBOUND_CHECKS and would ask for a waiting client's connection
    // again (and remove a removed orphan again). So each recorder that got outbound work is
    // asked for its configuration right after it.
    std::set<std::pair<std::string, std::string>> changed;
    for (const auto& [serial, importer, count] :
         cache_->get_serial_importer_address_pairs_with_waiting_clients()) {
        for (int i = 0; i < count; ++i)
            queue_local("importer_outbound", "post",
                        {{"importer_address", importer},
                         {"serial", serial},
                         {"outbound_address", host},
                         {"outbound_port", port}},
                        {{"importer_address", importer}});
        if (count > 0) changed.emplace(serial, importer);
    }
    for (const auto& [serial, importer, id] : cache_->get_serial_to_outbound_id_pairs_to_remove()) {
        queue_local("importer_outbound", "delete",
                    {{"importer_address", importer}, {"serial", serial}, {"outbound_id", id}},
                    {{"importer_address", importer}});
        changed.emplace(serial, importer);
    }
    for (const auto& [serial, importer] : changed)
        queue_local("importer_outbound", "list",
                    {{"importer_address", importer}, {"serial", serial}},
                    {{"importer_address", importer}});
}

void ProxyServiceLoop::trigger_pass() {
    const auto serials = cache_->get_serials_without_importer();
    if (serials.empty()) return;
    for (const auto& importer : options_.importer_addresses())
        for (const auto& serial : serials)
            queue_local("importer_outbound", "list",
                        {{"importer_address", importer}, {"serial", serial}},
                        {{"importer_address", importer}});
}

int ProxyServiceLoop::drain() {
    int n = 0;
    std::optional<std::set<std::string>> importers;  // read once per drain, when needed
    while (auto item = queue_->get_nowait()) {
        ++n;
        const auto* request = std::any_cast<WorkerRequest>(&*item);
        if (!request) {
            logger()->warn("Dropped a worker queue item that is no worker request");
            continue;
        }
        if (request->type == WorkerRequestType::IPC) {
            if (!importers) importers = options_.importer_addresses();
            if (!request->url || !importers->contains(*request->url)) {
                logger()->warn(
                    "Importer request to {} dropped: no importer listener registered "
                    "there",
                    request->url.value_or("None"));
                continue;
            }
        }
        try {
            handle(*request);
        } catch (const std::exception& e) {
            logger()->error("Worker request {} failed: {}", request->url_name, e.what());
        }
    }
    return n;
}

void ProxyServiceLoop::handle(const WorkerRequest& request) {
    switch (request.type) {
        case WorkerRequestType::Web:
            web_.enqueue_request(request);
            return;
        case WorkerRequestType::IPC: {
            const json reply =
                options_.send_to_importer(*request.url, request.data, options_.importer_wait_ms);
            const bool ok = reply.is_object() && reply.contains("result") &&
                            reply["result"].is_boolean() && reply["result"].get<bool>();
            const auto& callback = ok ? request.success_handler : request.error_handler;
            if (callback) callback(reply);
            return;
        }
        case WorkerRequestType::Local:
            router_.resolve(request);
            return;
    }
}

void ProxyServiceLoop::run_pass() {
    tick();
    record().shutting_down_event->wait_for(options_.queue_wait);
}

std::string configure_broker_trust_store(const std::shared_ptr<spdlog::logger>& logger) {
    const std::string bundle = settings::env_text(ZQ_PROXY_CA_FILE_VARIABLE, "");
    utils::set_external_request_ca_file(bundle);
    if (bundle.empty()) {
        logger->info("Broker certificates are checked against the system's trust store");
    } else {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(bundle, ec))
            logger->error("The broker trust store {} does not exist; broker requests will fail",
                          bundle);
        else
            logger->info("Broker certificates are checked against {}", bundle);
    }
    return bundle;
}

std::vector<fleethost::ThreadFactory> proxy_service_threads(ProxyServiceOptions options) {
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<ProxyCache> cache;
    };
    auto shared = std::make_shared<Shared>();
    const double recheck = options.outbound_recheck;
    auto cache_for = [shared, recheck](const fleethost::ServiceRecord& record) {
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (shared->cache) return shared->cache;
        auto logger = record.logger ? record.logger : spdlog::default_logger();
        configure_broker_trust_store(logger);
        try {
            shared->cache = make_proxy_cache(record, recheck);
        } catch (const std::exception& e) {
            logger->error("Unable to build the proxy cache: {}", e.what());
            throw;
        }
        return shared->cache;
    };
    return {[cache_for](const fleethost::ServiceRecord& r) {
                return ProxyListener::from_instance(r, cache_for(r));
            },
            [cache_for, options](const fleethost::ServiceRecord& r) {
                return ProxyServiceLoop::from_instance(r, cache_for(r), options);
            }};
}

}  // namespace kestrane::proxy
