#include "proxy/worker.hpp"

#include <fmt/format.h>

#include <any>
#include <cstdlib>
#include <stdexcept>

#include "framework/http/request.hpp"
#include "messaging/site_names.hpp"
#include "utils/helpers.hpp"

namespace kestrane::proxy {

using nlohmann::json;

std::string add_importer_address_prefix(const std::string& address) {
    return SUBIMPORTER_ADDRESS_PREFIX + address;
}

std::optional<std::string> remove_importer_address_prefix(
    const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    std::string out = *address;
    const std::string prefix = SUBIMPORTER_ADDRESS_PREFIX;
    for (auto pos = out.find(prefix); pos != std::string::npos; pos = out.find(prefix))
        out.erase(pos, prefix.size());
    return out;
}

const std::string& ZQ_PROXY_SITE_NAME() {
    return messaging::site_name(messaging::InternalServiceSiteNames::proxy);
}

std::string with_site_filter(const std::string& address, const std::string& site_id) {
    const auto query = address.find('?');
    return address.substr(0, query) + "?ktr_id=" + framework::http::percent_encode(site_id) +
           "&limit=0";
}

namespace {

std::string arg(const json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

long status_of(const json& reply) {
    return reply.value("status_code", 0L);
}
std::string text_of(const json& reply) {
    return reply.value("text", std::string());
}

// A web request whose callbacks split replies into 200 and the rest.
WorkerRequest web(std::string method, std::string url, json body,
                  std::function<void(const json& parsed)> on_ok,
                  std::function<void(long status, const std::string& text)> on_other,
                  std::function<void()> on_failure) {
    WorkerRequest r;
    r.type = WorkerRequestType::Web;
    r.method = std::move(method);
    r.url = std::move(url);
    r.data = std::move(body);
    r.success_handler = [on_ok, on_other](const json& reply) {
        if (status_of(reply) != 200) return on_other(status_of(reply), text_of(reply));
        // A reply that is not JSON throws here, which the sender reports as a failure.
        on_ok(json::parse(text_of(reply)));
    };
    r.error_handler = [on_failure](const json&) { on_failure(); };
    return r;
}

class Registrations : public BaseRequestHandler {
  public:
    explicit Registrations(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("post", [this](const json& data) {
            const auto address = arg(data, "address");
            auto site_id = arg(data, "site_id");
            if (site_id.empty()) site_id = ctx().cache->get_site_id();
            const json n = data.contains("max_connections") && data["max_connections"].is_number()
                               ? data["max_connections"]
                               : json(0);
            if (address.empty() || site_id.empty()) {
                ctx().logger->warn(
                    "Failed to register. site_id and/or max_num_connections and/or address NOT "
                    "provided");
                return Response::ok(nullptr);
            }
            auto cache = ctx().cache;
            auto log = ctx().logger;
            queue(web(
                "post", address,
                {{"ktr_id", site_id},
                 {"max_connections", n},
                 {"disable_live_streams", 1},
                 {"only_show_config", 1}},
                [=](const json& reply) {
                    cache->set_registration_info(reply);
                    log->info("Successfully registered site id: {} with zqproxy at address: {}",
                              site_id, address);
                },
                [=](long status, const std::string& text) {
                    log->warn("Failed to register site. status code: {}, text: {}", status, text);
                },
                [=] {
                    log->error("Error on register site id: {} to zqproxy address: {}", site_id,
                               address);
                }));
            return Response::ok(nullptr);
        });
        offer("retrieve", [this](const json& data) {
            const auto address = arg(data, "address");
            const auto site_id = arg(data, "site_id");
            if (address.empty() || site_id.empty()) {
                ctx().logger->warn(
                    "Failed to get registration info. zqproxy address and/or site id not "
                    "provided");
                return Response::ok(nullptr);
            }
            auto cache = ctx().cache;
            auto log = ctx().logger;
            queue(web(
                "get", address, json::object(),
                [=](const json& reply) {
                    cache->set_registration_info(reply);
                    log->info("Successfully retrieved registration info from address: {}", address);
                },
                [=](long status, const std::string& text) {
                    log->warn("Failed to retrieve  registration info. status code: {}, text: {}",
                              status, text);
                },
                [=] {
                    log->error(
                        "Error processing retrieve register site id: {} to zqproxy address: {}",
                        site_id, address);
                }));
            return Response::ok(nullptr);
        });
        offer("delete", [this](const json& data) {
            const auto address = arg(data, "address");
            if (address.empty()) {
                ctx().logger->warn("Failed to delete registration. zqproxy address not provided");
                return Response::ok(nullptr);
            }
            auto sites = arg(data, "site_ids");
            if (sites.empty()) sites = ctx().cache->get_site_id();
            auto log = ctx().logger;
            queue(web(
                "delete", address, json::object(), [](const json&) {},
                [=](long status, const std::string& text) {
                    log->warn(
                        "Failed to delete registration for site: {}. response status: {}, text: {}",
                        sites, status, text);
                },
                [=] { log->error("Failed to delete zqproxy site registration"); }));
            return Response::ok(nullptr);
        });
    }
};

class ZqProxyConnections : public BaseRequestHandler {
  public:
    explicit ZqProxyConnections(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("list", [this](const json& data) {
            const auto address = arg(data, "address");
            if (address.empty()) {
                ctx().logger->warn("Failed to retrieve connections. zqproxy address not provided");
                return Response::ok(nullptr);
            }
            auto cache = ctx().cache;
            auto log = ctx().logger;
            const auto url = with_site_filter(address, cache->get_site_id()) +
                             "&status=" + framework::http::percent_encode("active|client-waiting");
            queue(web(
                "get", url, json::object(),
                [=](const json& reply) {
                    if (!reply.is_object() || !reply.contains("result") ||
                        !reply["result"].is_array())
                        throw std::runtime_error("connections reply without a result list");
                    const auto summary = cache->apply_connections_reply(reply["result"]);
                    log->info("Successfully added proxy connections with statuses: {}",
                              summary.dump());
                },
                [=](long status, const std::string& text) {
                    log->warn(
                        "Failed to get proxy connections for address {}. response status code: "
                        "{}, text: {}",
                        url, status, text);
                },
                [=] {
                    log->error("Error processing proxy connections from zqproxy address: {}", url);
                }));
            return Response::ok(nullptr);
        });
    }
};

class WorkerZqProxyHealth : public BaseRequestHandler {
  public:
    explicit WorkerZqProxyHealth(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("list", [this](const json& data) {
            const auto address = arg(data, "address");
            if (address.empty()) return Response::ok(nullptr);
            auto cache = ctx().cache;
            auto log = ctx().logger;
            const auto url = with_site_filter(address, cache->get_site_id());
            queue(web(
                "get", url, json::object(),
                [=](const json& reply) { cache->update_zqproxy_health(reply); },
                [=](long status, const std::string& text) {
                    log->warn("Failed to retrieve zqproxy health. status code: {}, text: {}",
                              status, text);
                },
                [=] { log->error("Error processing zqproxy health list from address: {}", url); }));
            return Response::ok(nullptr);
        });
    }
};

class WorkerZqProxyDenyList : public BaseRequestHandler {
  public:
    explicit WorkerZqProxyDenyList(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("post", [this](const json& data) {
            const auto address = arg(data, "address");
            const auto guid = arg(data, "guid");
            auto log = ctx().logger;
            if (address.empty() || guid.empty()) {
                log->warn("Failed to denylist guid: {} to zqproxy address: {}", guid, address);
                return Response::ok(nullptr);
            }
            queue(web(
                "post", address, {{"ktr_guid", guid}}, [](const json&) {},
                [=](long status, const std::string& text) {
                    log->warn(
                        "Failed to add guid: {}, to zqproxy denylist. response status_code: {}, "
                        "text: {}",
                        guid, status, text);
                },
                [=] {
                    log->error("Error processing to denylist post guid: {}, to zqproxy: {}t", guid,
                               address);
                }));
            return Response::ok(nullptr);
        });
        offer("list", [this](const json& data) {
            const auto address = arg(data, "address");
            auto log = ctx().logger;
            if (address.empty()) {
                log->warn("Failed to get denylist for site. zqproxy address not provided");
                return Response::ok(nullptr);
            }
            auto cache = ctx().cache;
            const auto url = with_site_filter(address, cache->get_site_id());
            queue(web(
                "get", url, json::object(),
                [=](const json& reply) { cache->add_denylist(reply.at("result")); },
                [=](long status, const std::string& text) {
                    log->warn(
                        "Failed to get denylist for site on zqproxy address: {}. status code: {}, "
                        "text: {}",
                        url, status, text);
                },
                [=] { log->error("Failed to get denylist for site"); }));
            return Response::ok(nullptr);
        });
        offer("delete", [this](const json& data) {
            const auto address = arg(data, "address");
            auto log = ctx().logger;
            if (address.empty()) {
                log->warn("Failed to delete from zqproxy denylist. Address not provided");
                return Response::ok(nullptr);
            }
            queue(web(
                "delete", address, json::object(), [](const json&) {},
                [=](long status, const std::string& text) {
                    log->warn("Failed to delete guid from denylist - status code: {}, text: {}",
                              status, text);
                },
                [=] { log->error("Failed to delete guid from denylist"); }));
            return Response::ok(nullptr);
        });
    }
};

class ImporterConnections : public BaseRequestHandler {
  public:
    explicit ImporterConnections(HandlerContext c) : BaseRequestHandler(std::move(c)) {
        offer("post", [this](const json& data) {
            const auto importer = importer_of(data);
            const auto serial = arg(data, "serial");
            if (importer.empty() || serial.empty()) {
                ctx().logger->warn(
                    "Failed to send add_outbound_conn to importer: {},  for serial {}. address "
                    "and/or serial not provided",
                    importer, serial);
                return Response::ok(nullptr);
            }
            send(importer, serial, "add_outbound_connection",
                 {{"serial", serial},
                  {"outbound_address", data.value("outbound_address", json())},
                  {"outbound_port", data.value("outbound_port", json())}},
                 true);
            return Response::ok(nullptr);
        });
        offer("list", [this](const json& data) {
            const auto importer = importer_of(data);
            const auto serial = arg(data, "serial");
            if (importer.empty()) {
                ctx().logger->warn(
                    "Failed to send get_server_config to importer: {}. importer address not "
                    "provided",
                    importer);
                return Response::ok(nullptr);
            }
            send(importer, serial, "trigger_server_config", {{"serial", serial}}, false);
            return Response::ok(nullptr);
        });
        offer("delete", [this](const json& data) {
            const auto importer = importer_of(data);
            const auto serial = arg(data, "serial");
            const auto id = data.value("outbound_id", json());
            if (importer.empty() || serial.empty() || id.is_null()) {
                ctx().logger->warn(
                    "Failed to delete outbound connection. importer address, outbound_id and/or "
                    "serial not provided");
                return Response::ok(nullptr);
            }
            send(importer, serial, "remove_outbound_connection",
                 {{"serial", serial}, {"outbound_id", id}}, true);
            return Response::ok(nullptr);
        });
    }

  private:
    static std::string importer_of(const json& data) {
        auto address = arg(data, "importer_address");
        if (address.empty()) address = arg(data, "address");
        return *remove_importer_address_prefix(address);
    }

    void send(const std::string& importer, const std::string& serial, const char* function,
              json kwargs, bool forget_on_not_found) const {
        WorkerRequest r;
        r.type = WorkerRequestType::IPC;
        r.method = "post";
        r.url = importer;
        r.data = {{"type", "server_action"}, {"function_name", function}, {"kwargs", kwargs}};
        auto cache = ctx().cache;
        auto log = ctx().logger;
        const auto sent = r.data.dump();
        r.success_handler = [=](const json& reply) {
            log->info("Successfully sent ipc request to address: {}, data: {}. response: {}",
                      importer, sent, reply.dump());
        };
        r.error_handler = [=](const json& reply) {
            if (forget_on_not_found && reply.is_object() && reply.contains("result") &&
                reply["result"].is_string() &&
                reply["result"].get<std::string>().find("not found") != std::string::npos)
                cache->clear_importer_address_for_serial(serial);
            log->warn("Failed to send ipc request to address: {}, data: {}. response: {}", importer,
                      sent, reply.dump());
        };
        queue(std::move(r));
    }
};

std::unique_ptr<BaseRequestHandler> make_worker_handler(const std::string& name, HandlerContext c) {
    if (name == "ZqProxyDenyList") return std::make_unique<WorkerZqProxyDenyList>(std::move(c));
    if (name == "ZqProxyConnections") return std::make_unique<ZqProxyConnections>(std::move(c));
    if (name == "ZqProxyHealth") return std::make_unique<WorkerZqProxyHealth>(std::move(c));
    if (name == "Registrations") return std::make_unique<Registrations>(std::move(c));
    if (name == "ImporterConnections") return std::make_unique<ImporterConnections>(std::move(c));
    throw std::invalid_argument("no worker handler named " + name);
}

}  // namespace

const std::vector<Route>& WorkerRouter::worker_routes() {
    static const std::vector<Route> routes = {
        {"denylist_list", "{zqproxy_address}/denylist", "ZqProxyDenyList"},
        {"denylist_detail", "{zqproxy_address}/denylist/{guid}", "ZqProxyDenyList"},
        {"blacklist_list", "{zqproxy_address}/blacklist", "ZqProxyDenyList"},
        {"blacklist_detail", "{zqproxy_address}/blacklist/{guid}", "ZqProxyDenyList"},
        {"connection_list", "{zqproxy_address}/connections", "ZqProxyConnections"},
        {"connection_detail", "{zqproxy_address}/connections/{guid}", "ZqProxyConnections"},
        {"health_detail", "{zqproxy_address}/proxy/", "ZqProxyHealth"},
        {"register_list", "{zqproxy_address}/register", "Registrations"},
        {"register_detail", "{zqproxy_address}/register/{site_id}", "Registrations"},
        {"importer_outbound", "{importer_address}/subimporter", "ImporterConnections"},
    };
    return routes;
}

WorkerRouter::WorkerRouter(HandlerContext context)
    : ctx_(std::move(context)), router_(worker_routes()) {
    if (!ctx_.cache || !ctx_.worker_queue)
        throw std::invalid_argument("the worker router needs a cache and a worker queue");
    if (!ctx_.logger) ctx_.logger = spdlog::default_logger();
    for (const auto& route : router_.routes())
        handlers_.push_back(make_worker_handler(route.handler, ctx_));
}

void WorkerRouter::resolve(const WorkerRequest& request) const {
    json values = request.url_kwargs.is_object() ? request.url_kwargs : json::object();
    values["zqproxy_address"] = ctx_.cache->get_zqproxy_address();
    values["site_id"] = utils::get_hostname_from_url(ctx_.cache->get_site_id()).value_or("");
    std::string error;
    auto path = router_.reverse(request.url_name, values, error);
    if (!path) {
        ctx_.logger->warn("failed to get url for name: {}. Error message: {}", request.url_name,
                          error);
        return;
    }
    const Route* route = router_.match(*path);
    if (!route) {
        ctx_.logger->warn("No worker route matches {}", *path);
        return;
    }
    json data = request.data.is_object() ? request.data : json::object();
    data["address"] = *path;
    const auto index = static_cast<std::size_t>(route - router_.routes().data());
    try {
        const auto reply = handlers_[index]->dispatch(request.method, data);
        if (reply.status != ResponseStatuses::Success)
            ctx_.logger->warn("Worker request {} refused: {}", request.url_name,
                              fmt::join(reply.errors, "; "));
    } catch (const std::exception& e) {
        ctx_.logger->error("Worker request {} failed: {}", request.url_name, e.what());
    }
}

WebSender default_web_sender() {
    return [](const std::string& url, const std::string& method, const json& body,
              utils::ReplyCallback on_reply, utils::FailureCallback on_failure) {
        utils::make_external_request(url, method, body, std::move(on_reply), std::move(on_failure));
    };
}

ProxyWebWorker::ProxyWebWorker(std::shared_ptr<spdlog::logger> logger, WebSender sender)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()), sender_(std::move(sender)) {}

void ProxyWebWorker::enqueue_request(const WorkerRequest& request) const {
    if (request.type != WorkerRequestType::Web || !request.url) {
        logger_->warn("Not a web request: {} {}", to_string(request.type), request.url_name);
        return;
    }
    WorkerRequest copy = request;
    sender_(
        *copy.url, copy.method, copy.data,
        [copy](const utils::ExternalReply& reply) {
            if (copy.success_handler)
                copy.success_handler({{"status_code", reply.status}, {"text", reply.body}});
        },
        [copy] {
            if (copy.error_handler) copy.error_handler(nullptr);
        });
}

void ProxyWebWorker::process_new_request(const std::vector<WorkerRequest>& requests) const {
    for (const auto& r : requests) enqueue_request(r);
}

}  // namespace kestrane::proxy
