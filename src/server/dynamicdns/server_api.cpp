#include "server/dynamicdns/server_api.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "framework/rest/viewsets.hpp"
#include "messaging/site_registry.hpp"
#include "server/ddns_hooks.hpp"
#include "server/dynamicdns/requests.hpp"
#include "server/services.hpp"

namespace kestrane::server::dynamicdns {

namespace rest = framework::rest;
using json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
    if (auto l = spdlog::get("webservice")) return l;
    return spdlog::default_logger();
}

std::string reply_text(const json& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return "None";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::optional<std::string> domain_of(std::int64_t id, db::Database& d) {
    auto row = db::QuerySet<Site>(d).filter("id", db::Value(id)).first();
    if (!row) return std::nullopt;
    return row->domain;
}

}  // namespace

namespace {

// validate_ddns_input, leaving out the registration of a name the recorder already holds.
std::optional<std::string> ddns_input(const std::optional<std::string>& hostname,
                                      const Server& server,
                                      const std::optional<std::string>& registered,
                                      db::Database& d) {
    if (auto [customer, error] = get_ktr_customer_id(get_ktr_hostname(d)); error)
        throw rest::ApiError::detail(400, *error);
    const bool requested = hostname && !hostname->empty();
    if (!requested && server.mac.empty()) return hostname;
    auto [full, error] = generate_server_hostname(
        hostname, server.mac.empty() ? std::nullopt : std::optional<std::string>(server.mac), d);
    if (error || !full) throw rest::ApiError::detail(400, error.value_or("no host name"));
    if (registered && *registered == *full) return full;
    validate_ddns_settings(*full, server, d);
    return full;
}

}  // namespace

std::optional<std::string> validate_ddns_input(const std::optional<std::string>& hostname,
                                               const Server& server, db::Database& d) {
    return ddns_input(hostname, server, std::nullopt, d);
}

void validate_ddns_settings(const std::string& hostname, const Server& server, db::Database& d) {
    const json reply = validate_and_set_server_hostname_on_raruduve(
        server.address, hostname,
        server.mac.empty() ? std::nullopt : std::optional<std::string>(server.mac), logger(),
        direct_runner(d));
    if (!is_raruduve_reply_accepted(reply))
        throw rest::ApiError::detail(
            400, "Dynamic DNS Request Error " + reply_text(reply, DDNSResponseAttrs::err_code) +
                     ": " + reply_text(reply, DDNSResponseAttrs::err_string));
}

void install_server_api_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        Site::meta();  // the servers' host-name relation points at it
        DdnsHooks h;
        h.validate_ddns_input = ddns_input;
        h.send_to_worker = [](const json& requests, db::Database& d) {
            db::Database::Lease lease(d);
            messaging::SessionProvider sessions = [&lease]() -> soci::session& {
                return lease.session();
            };
            send_msg_to_web_worker(requests, sessions, importer_channel().secret(), logger());
        };
        h.set_server_hostname = [](Server& server, const std::optional<std::string>& hostname,
                                   const std::optional<std::string>& address, db::Database& d) {
            set_server_hostname(server, hostname, address, false, d);
        };
        h.record_system_url = [](const framework::http::Request& request, db::Database& d) {
            update_sites_table_ktr_hostname(request, "Kestrane", d);
        };
        h.hostname_domain = domain_of;
        h.zone = ddns_zone;
        h.page_context = [](json& context, db::Database& d) { update_ddns_context(context, d); };
        h.hostname_of = [](const Server& server, const rest::SerializerContext& ctx) -> json {
            if (!server.hostname_id) return nullptr;
            if (ctx.related && ctx.related->loaded("hostname")) {
                auto site = rest::related_one<Site>(ctx, "hostname", *server.hostname_id);
                return site ? json(site->domain) : json(nullptr);
            }
            auto domain = domain_of(*server.hostname_id, db::Database::get());
            return domain ? json(*domain) : json(nullptr);
        };
        set_ddns_hooks(std::move(h));
    });
}

}  // namespace kestrane::server::dynamicdns
