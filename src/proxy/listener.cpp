#include "proxy/listener.hpp"

#include <fmt/format.h>

#include <any>
#include <stdexcept>

#include "messaging/site_registry.hpp"
#include "utils/helpers.hpp"

namespace kestrane::proxy {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kRequestWait{1000};

// A named argument as text: missing and null count as empty, numbers as their digits.
std::string arg(const json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string host_of(const std::string& url) {
    return utils::get_hostname_from_url(url).value_or("");
}

class SiteId : public BaseRequestHandler {
  public:
    explicit SiteId(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("post", [this](const json& data) {
            const auto site_id = arg(data, "site_id");
            if (site_id.empty()) return Response::error("site_id not provided");
            return Response::ok({{"site_id", ctx().cache->set_site_id(site_id)}});
        });
        offer("retrieve", [this](const json&) {
            return Response::ok({{"site_id", ctx().cache->get_site_id()}});
        });
    }
};

class ZqProxyAddress : public BaseRequestHandler {
  public:
    explicit ZqProxyAddress(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("post", [this](const json& data) {
            const auto address = arg(data, "address");
            const auto site_id = arg(data, "site_id");
            if (address.empty() || site_id.empty())
                return Response::error("site and/or zqproxy address not provided");
            ctx().cache->set_zqproxy_address(address);
            ctx().cache->set_site_id(site_id);
            return Response::ok({{"address", address}, {"site_id", site_id}});
        });
        offer("retrieve", [this](const json&) {
            return Response::ok({{"address", ctx().cache->get_zqproxy_address()}});
        });
    }
};

json health_body(const ProxyCache& cache) {
    return {{"health", cache.get_zqproxy_health()}, {"address", cache.get_zqproxy_address()}};
}

class ZqProxyHealth : public BaseRequestHandler {
  public:
    explicit ZqProxyHealth(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("retrieve", [this](const json&) { return Response::ok(health_body(*ctx().cache)); });
    }
};

class ZqProxyConnection : public BaseRequestHandler {
  public:
    explicit ZqProxyConnection(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("post", [this](const json& data) {
            const auto serial = arg(data, "serial");
            if (serial.empty()) return Response::error("serial not provided");
            // The health values themselves (an uptime of 0 included) never block a request:
            // only an unknown broker does.
            const auto health = health_body(*ctx().cache);
            for (const auto& [key, value] : health.items())
                if (value.empty() || (value.is_string() && value.get<std::string>().empty()))
                    return Response::error("please check  zqproxy health");
            auto& cache = *ctx().cache;
            const auto guid = utils::generate_slug();
            cache.add_proxy_connection(serial, {{"ktr_guid", guid},
                                                {"status", ProxyStatuses::Pending},
                                                {"last_ktr_update", cache.now()},
                                                {"server_serial", serial}});
            const auto info = cache.get_registration_info();
            return Response::ok({{"guid", guid},
                                 {"serial", serial},
                                 {"site_address", cache.get_site_id()},
                                 {"client_port", info.client_port},
                                 {"disable_live_streams", info.disable_live_streams},
                                 {"only_show_config", info.only_show_config},
                                 {"proxy_address", host_of(health["address"].get<std::string>())}});
        });
        offer("list", [this](const json& data) {
            const auto serial = arg(data, "serial");
            return Response::ok(ctx().cache->get_proxy_connections(
                serial.empty() ? std::nullopt : std::optional<std::string>(serial)));
        });
    }
};

class ZqProxyDenyList : public BaseRequestHandler {
  public:
    explicit ZqProxyDenyList(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("post", [this](const json& data) {
            const auto guid = arg(data, "guid");
            if (guid.empty()) return Response::error("guid not provided");
            WorkerRequest request;
            request.data = {{"guid", guid}};
            request.method = "post";
            request.url_name = "denylist_list";
            queue(std::move(request));
            return Response::ok({{"guid", guid}});
        });
        offer("delete", [this](const json& data) {
            const auto guid = arg(data, "guid");
            if (guid.empty()) return Response::error("guid not provided, or not in denylist");
            if (ctx().cache->is_denylisted(guid)) {
                WorkerRequest request;
                request.data = {{"guid", guid}};
                request.method = "delete";
                request.url_name = "denylist_detail";
                request.url_kwargs = {{"guid", guid}};
                queue(std::move(request));
            }
            return Response::ok({{"guid", guid}});
        });
        offer("list", [this](const json&) { return Response::ok(ctx().cache->get_denylist()); });
        offer("retrieve", [this](const json& data) {
            const auto guid = arg(data, "guid");
            if (!guid.empty() && ctx().cache->is_denylisted(guid)) return Response::ok(guid);
            return Response::error("not found", nullptr);
        });
    }
};

class SubImporterOutboundConnection : public BaseRequestHandler {
  public:
    explicit SubImporterOutboundConnection(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("post", [this](const json& data) {
            const auto serial = arg(data, "serial");
            const auto importer = arg(data, "importer_address");
            if (serial.empty() || importer.empty())
                return Response::error("serial and/or importer address not provided", nullptr);
            auto it = data.find("connections");
            const json connections = it == data.end() || it->is_null() ? json::array() : *it;
            ctx().cache->add_outbound_connections_from_importer(serial, importer, connections);
            return Response::ok(nullptr);
        });
    }
};

// Answers every operation with the not-found error naming the request.
class NotFound {
  public:
    static Response reply(const std::string& url, const std::string& name, const json& data,
                          const std::string& site_id) {
        return Response::error(fmt::format(
            "handler for url: {}, name: {}, kwargs: {}, on Site_id: {}, Not Found",
            url.empty() ? "None" : url, name.empty() ? "None" : name, data.dump(), site_id));
    }
};

std::unique_ptr<BaseRequestHandler> make_handler(const std::string& name, HandlerContext c) {
    if (name == "SiteId") return std::make_unique<SiteId>(std::move(c));
    if (name == "ZqProxyAddress") return std::make_unique<ZqProxyAddress>(std::move(c));
    if (name == "ZqProxyHealth") return std::make_unique<ZqProxyHealth>(std::move(c));
    if (name == "ZqProxyConnection") return std::make_unique<ZqProxyConnection>(std::move(c));
    if (name == "ZqProxyDenyList") return std::make_unique<ZqProxyDenyList>(std::move(c));
    if (name == "SubImporterOutboundConnection")
        return std::make_unique<SubImporterOutboundConnection>(std::move(c));
    throw std::invalid_argument("no handler named " + name);
}

}  // namespace

json Response::to_json() const {
    return {{"status", status}, {"body", body}, {"errors", errors}};
}

Response BaseRequestHandler::dispatch(const std::string& method, const json& data) const {
    auto it = operations_.find(method);
    if (it == operations_.end())
        return Response::error("method with name : `" + method + "` not found");
    return it->second(data);
}

void BaseRequestHandler::queue(WorkerRequest request) const {
    ctx_.worker_queue->put(std::any(std::move(request)));
}

const std::vector<Route>& ProxyRequestHandlers::listener_routes() {
    static const std::vector<Route> routes = {
        {"site_address_list", "/siteid/", "SiteId"},
        {"site_address_detail", "/siteid/{site_id}/", "SiteId"},
        {"zqproxy_address_list", "/zqproxyaddress/", "ZqProxyAddress"},
        {"zqproxy_address_detail", "/zqproxyaddress/{site_id}/", "ZqProxyAddress"},
        {"zqproxy_health_detail", "/zqproxyhealth/", "ZqProxyHealth"},
        {"zqproxy_connection_list", "/zqproxyconnections/{site_id}/", "ZqProxyConnection"},
        {"zqproxy_denylist_list", "/zqproxydenylist/{site_id}/", "ZqProxyDenyList"},
        {"zqproxy_denylist_detail", "/zqproxydenylist/{site_id}/{guid}/", "ZqProxyDenyList"},
        {"zqproxy_blacklist_list", "/zqproxyblacklist/{site_id}/", "ZqProxyDenyList"},
        {"zqproxy_blacklist_detail", "/zqproxyblacklist/{site_id}/{guid}/", "ZqProxyDenyList"},
        {"importer_outbound_list", "{importer_address}/subimporter/",
         "SubImporterOutboundConnection"},
    };
    return routes;
}

ProxyRequestHandlers::ProxyRequestHandlers(HandlerContext context)
    : ctx_(std::move(context)), router_(listener_routes()) {
    if (!ctx_.cache || !ctx_.worker_queue)
        throw std::invalid_argument("the proxy handlers need a cache and a worker queue");
    if (!ctx_.logger) ctx_.logger = spdlog::default_logger();
    for (const auto& route : router_.routes())
        handlers_.push_back(make_handler(route.handler, ctx_));
}

json ProxyRequestHandlers::handle(const json& request) const {
    std::string url, name, method;
    json values = json::object();
    json data = json::object();
    bool data_ok = true;
    if (request.is_object()) {
        if (auto it = request.find("url"); it != request.end() && it->is_string()) url = *it;
        if (auto it = request.find("url_name"); it != request.end() && it->is_string()) name = *it;
        if (auto it = request.find("url_kwargs"); it != request.end() && it->is_object())
            values = *it;
        if (auto it = request.find("method"); it != request.end() && it->is_string()) method = *it;
        if (auto it = request.find("data"); it != request.end() && !it->is_null()) {
            data_ok = it->is_object();
            if (data_ok) data = *it;
        }
    } else if (request.is_string()) {
        url = name = request.get<std::string>();
    }

    const std::string site_id = ctx_.cache->get_site_id();
    values["site_id"] = host_of(site_id);
    values["zqproxy_address"] = ctx_.cache->get_zqproxy_address();
    if (!name.empty()) {
        std::string error;
        if (auto path = router_.reverse(name, values, error))
            url = *path;
        else
            ctx_.logger->warn("failed to get url for name: {}. Error message: {}", name, error);
    }

    const Route* route = url.empty() ? nullptr : router_.match(url);
    if (!route) return NotFound::reply(url, name, data, site_id).to_json();
    if (!data_ok) return Response::error("data is not a JSON object").to_json();
    const auto index = static_cast<std::size_t>(route - router_.routes().data());
    try {
        return handlers_[index]->dispatch(method, data).to_json();
    } catch (const std::exception& e) {
        ctx_.logger->error("Proxy request on {} failed: {}", route->name, e.what());
        return Response::error(std::string("request failed: ") + e.what()).to_json();
    }
}

namespace {

HandlerContext context_of(const fleethost::ServiceRecord& record,
                          std::shared_ptr<ProxyCache> cache) {
    auto queue = record.q_registry ? record.q_registry->get_q(WORKER_QUEUE_NAME) : nullptr;
    if (!queue) throw std::invalid_argument("the service record has no worker queue");
    return {std::move(cache), std::move(queue), record.logger};
}

}  // namespace

ProxyListener::ProxyListener(const fleethost::ServiceRecord& record,
                             std::shared_ptr<ProxyCache> cache)
    : ServiceThread(kName, record), handlers_(context_of(record, std::move(cache))) {
    socket_ = std::make_unique<messaging::IPCMessagingListener>(
        record.secret, [this](const json& request) { return handlers_.handle(request); }, logger());
}

std::shared_ptr<workers::WorkerThread> ProxyListener::from_instance(
    const fleethost::ServiceRecord& record, std::shared_ptr<ProxyCache> cache) {
    return as_worker(std::make_shared<ProxyListener>(record, std::move(cache)));
}

void ProxyListener::before_loop() {
    const std::string& site = socket_->address();
    record().run_db_query->with_sessions([&](const messaging::SessionProvider& s) {
        return messaging::register_site(PROXY_LISTENER_SITE_NAME, site, s).id;
    });
    site_row_ =
        std::make_unique<messaging::SiteRowKeeper>(PROXY_LISTENER_SITE_NAME, site, logger());
    logger()->info("Proxy listener started at port : {}", socket_->port());
}

// The base pauses the record's yield time between passes.
void ProxyListener::run_pass() {
    socket_->serve_one(kRequestWait);
    if (!site_row_ || !site_row_->due()) return;
    try {
        record().run_db_query->with_sessions(
            [this](const messaging::SessionProvider& s) { return site_row_->check(s); });
    } catch (const std::exception& e) {
        logger()->error("Could not check the site row of '{}': {}", PROXY_LISTENER_SITE_NAME,
                        e.what());
    }
}

void ProxyListener::after_loop() {
    socket_.reset();
    try {
        record().run_db_query->with_sessions([](const messaging::SessionProvider& s) {
            return messaging::remove_site(PROXY_LISTENER_SITE_NAME, s);
        });
    } catch (...) {
        // The stop abandons database calls: remove the row with a single direct attempt.
        try {
            framework::db::Database::Lease lease(record().run_db_query->database());
            messaging::remove_site(PROXY_LISTENER_SITE_NAME,
                                   [&lease]() -> soci::session& { return lease.session(); });
        } catch (const std::exception& e) {
            logger()->error("Could not remove site '{}': {}", PROXY_LISTENER_SITE_NAME, e.what());
        }
    }
    logger()->info("Exiting proxy processing 0mq listener");
}

}  // namespace kestrane::proxy
