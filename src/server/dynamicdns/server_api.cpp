/*
 * Works out the full host name a recorder registers for dynamic DNS, sends it to the hosted
 * service, and turns failures into ApiError 400 replies. In the single-recorder path ddns_input
 * builds the name and hands it to validate_ddns_settings for the blocking exchange, unless the
 * recorder already holds that name. The bulk path, set_servers_hostnames, makes no exchange: it
 * matches recorders to site rows by address and fills in their row ids. install_server_api_hooks
 * gathers these functions into one DdnsHooks value and publishes it, so it has to run before other
 * code uses the hooks.
 */
#include "server/dynamicdns/server_api.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "framework/rest/viewsets.hpp"
#include "messaging/site_registry.hpp"
#include "server/ddns_hooks.hpp"
#include "server/dynamicdns/requests.hpp"
#include "server/services.hpp"

namespace kestrane::server::dynamicdns {

namespace rest = framework::rest;
using json = nlohmann::json;

namespace {

// Looked up on each call, so a "webservice" logger registered after start-up is still picked up.
std::shared_ptr<spdlog::logger> logger() {
    if (auto l = spdlog::get("webservice")) return l;
    return spdlog::default_logger();
}

// Text of one reply field for an error message: a missing key or a JSON null reads "None", a
// string comes without quotes, and anything else is dumped as JSON, so the number 3 reads 3.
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

// Upper bound on the values in one IN query and the batch size of the bulk insert. 2500 ids take
// three queries, of 1000, 1000 and 500.
constexpr std::size_t kChunk = 1000;

// Ids without a row are absent from the result, so callers must look them up rather than index. An
// empty list runs no query.
std::map<std::int64_t, std::string> domains_of(const std::vector<std::int64_t>& ids,
                                               db::Database& d) {
    std::map<std::int64_t, std::string> out;
    for (std::size_t i = 0; i < ids.size(); i += kChunk) {
        std::vector<db::Value> chunk;
        for (std::size_t k = i; k < std::min(ids.size(), i + kChunk); ++k)
            chunk.emplace_back(ids[k]);
        for (auto& site : db::QuerySet<Site>(d).filter(db::Q("id__in", chunk)).all())
            out[site.id] = std::move(site.domain);
    }
    return out;
}

// Every host-name row of `domains`, by domain.
std::map<std::string, Site> sites_of(const std::vector<std::string>& domains, db::Database& d) {
    std::map<std::string, Site> out;
    for (std::size_t i = 0; i < domains.size(); i += kChunk) {
        std::vector<db::Value> chunk;
        for (std::size_t k = i; k < std::min(domains.size(), i + kChunk); ++k)
            chunk.emplace_back(domains[k]);
        // The key is copied from site.domain before the move assignment takes the row's contents.
        for (auto& site : db::QuerySet<Site>(d).filter(db::Q("domain__in", chunk)).all())
            out[site.domain] = std::move(site);
    }
    return out;
}

// set_server_hostname without a requested name, over many recorders: the missing rows are made
// in bulk, a row whose name (the recorder's MAC digits) differs is renamed as a single save would.
void set_servers_hostnames(std::vector<Server>& servers, db::Database& d) {
    std::map<std::string, std::string> wanted;  // domain -> name
    // Only connection type 1 with a real name as address takes part. When two recorders share an
    // address, emplace keeps the name of the first one in the list.
    for (const auto& s : servers)
        if (s.connectionType_id == 1 && !s.address.empty() && !is_valid_ip_address(s.address))
            wanted.emplace(s.address, mac_digits(s.mac));
    if (wanted.empty()) return;
    std::vector<std::string> domains;
    for (const auto& [domain, _] : wanted) domains.push_back(domain);
    auto sites = sites_of(domains, d);
    std::vector<Site> missing;
    for (const auto& [domain, name] : wanted) {
        auto it = sites.find(domain);
        if (it == sites.end()) {
            // Collected first and inserted together below; the id 0 is not used as a link.
            missing.push_back(Site{.id = 0, .domain = domain, .name = name});
        } else if (it->second.name != name) {
            it->second.name = name;
            db::save(it->second, {}, d);
        }
    }
    if (!missing.empty()) {
        db::atomic([&] { db::bulk_create(missing, static_cast<int>(kChunk), d); }, d);
        // The new rows are read back by domain, so the ids linked below come from the table and do
        // not depend on the insert filling them in.
        std::vector<std::string> made;
        for (const auto& site : missing) made.push_back(site.domain);
        for (auto& [domain, site] : sites_of(made, d)) sites[domain] = std::move(site);
    }
    // The connection type is tested again because a recorder of another type can share an address
    // with one that qualified, and it must keep its own link. Only the objects in the list change
    // here; saving them is left to the caller.
    for (auto& s : servers)
        if (auto it = sites.find(s.address);
            it != sites.end() && wanted.count(s.address) && s.connectionType_id == 1)
            s.hostname_id = it->second.id;
}

}  // namespace

namespace {

// validate_ddns_input, leaving out the registration of a name the recorder already holds.
std::optional<std::string> ddns_input(const std::optional<std::string>& hostname,
                                      const Server& server,
                                      const std::optional<std::string>& registered,
                                      db::Database& d) {
    // Runs before the name is looked at, so a system address without a customer id refuses even a
    // request that would register nothing.
    if (auto [customer, error] = get_ktr_customer_id(get_ktr_hostname(d)); error)
        throw rest::ApiError::detail(400, *error);
    const bool requested = hostname && !hostname->empty();
    // The input goes back as it came: an empty string stays an empty string and does not become
    // null.
    if (!requested && server.mac.empty()) return hostname;
    auto [full, error] = generate_server_hostname(
        hostname, server.mac.empty() ? std::nullopt : std::optional<std::string>(server.mac), d);
    if (error || !full) throw rest::ApiError::detail(400, error.value_or("no host name"));
    // Compared after the full name is built, so a bare label also matches the full name already
    // held, and the blocking exchange is skipped.
    if (registered && *registered == *full) return full;
    validate_ddns_settings(*full, server, d);
    return full;
}

}  // namespace

// Passes no registered name, so the shortcut for an unchanged name cannot apply and a generated
// name goes to the service.
std::optional<std::string> validate_ddns_input(const std::optional<std::string>& hostname,
                                               const Server& server, db::Database& d) {
    return ddns_input(hostname, server, std::nullopt, d);
}

void validate_ddns_settings(const std::string& hostname, const Server& server, db::Database& d) {
    const json reply = validate_and_set_server_hostname_on_raruduve(
        server.address, hostname,
        server.mac.empty() ? std::nullopt : std::optional<std::string>(server.mac), logger(),
        direct_runner(d));
    // ERRORCODE "409" with ERRORSTRING "Name taken" gives "Dynamic DNS Request Error 409: Name
    // taken". A reply without a code, such as RESULT 1 and ERRORSTRING 503, gives "Dynamic DNS
    // Request Error None: 503".
    if (!is_raruduve_reply_accepted(reply))
        throw rest::ApiError::detail(
            400, "Dynamic DNS Request Error " + reply_text(reply, DDNSResponseAttrs::err_code) +
                     ": " + reply_text(reply, DDNSResponseAttrs::err_string));
}

void install_server_api_hooks() {
    static std::once_flag once;
    // If the lambda throws, call_once leaves the flag unset and the next call tries again.
    std::call_once(once, [] {
        Site::meta();  // the servers' host-name relation points at it
        DdnsHooks h;
        h.validate_ddns_input = ddns_input;
        h.send_to_worker = [](const json& requests, db::Database& d) {
            // The provider holds a reference to this lease, so the lease has to stay in scope
            // until the send has returned.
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
        h.hostname_domains = domains_of;
        h.set_servers_hostnames = set_servers_hostnames;
        h.zone = ddns_zone;
        h.page_context = [](json& context, db::Database& d) { update_ddns_context(context, d); };
        h.hostname_of = [](const Server& server, const rest::SerializerContext& ctx) -> json {
            if (!server.hostname_id) return nullptr;
            // A host-name relation loaded with the servers answers without a query; otherwise each
            // server costs one lookup below.
            if (ctx.related && ctx.related->loaded("hostname")) {
                auto site = rest::related_one<Site>(ctx, "hostname", *server.hostname_id);
                return site ? json(site->domain) : json(nullptr);
            }
            // This hook is given no database, so the lookup uses the default one.
            auto domain = domain_of(*server.hostname_id, db::Database::get());
            return domain ? json(*domain) : json(nullptr);
        };
        // Published last, once all the fields above are set.
        set_ddns_hooks(std::move(h));
    });
}

}  // namespace kestrane::server::dynamicdns
