/*
 * Builds, checks and stores the host names recorders get under dynamic DNS. This system's own
 * address sits in the site table; its first label is the customer id, and a recorder's full name
 * is its label, that id and the zone joined by dots. Most helpers return a value paired with an
 * optional error text, and the error must be checked before the value is used. Host-name rows
 * share the same site table, keyed by domain, and a server refers to one by id. The zone and
 * service host come from overrides under a mutex, else from the environment.
 */
#include "server/dynamicdns/hostnames.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"
#include "messaging/site_registry.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"

namespace kestrane::server::dynamicdns {

namespace {

// Guards both overrides. Readers copy the value under the lock and read the environment after
// releasing it.
std::mutex settings_mutex;
std::optional<std::string> zone_override;
std::optional<std::string> host_override;

// Tail of a message: callers put "Hostname (x)" or "Customer ID (x)" in front.
const char* const kLabelRule =
    "can only be letters, digits and hyphen. It can not start with a hyphen, and must be between "
    "1 and 63 characters long.";

std::shared_ptr<spdlog::logger> webservice_logger() {
    if (auto l = spdlog::get("webservice")) return l;
    return spdlog::default_logger();
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "." + customer id + "." + zone, or the customer-id error.
std::pair<std::string, std::optional<std::string>> server_name_suffix(db::Database& d) {
    auto [customer, error] = get_ktr_customer_id(get_ktr_hostname(d));
    if (error) return {"", error};
    return {"." + customer + "." + ddns_zone(), std::nullopt};
}

}  // namespace

// The runner holds a reference to the database, so it must not outlive it. It runs the operation
// at once, on the caller's thread.
RunDbQuery direct_runner(db::Database& d) {
    return [&d](const std::function<void(db::Database&)>& op) { op(d); };
}

const db::ModelMeta& Site::meta() {
    static const auto m = [] {
        db::ModelBuilder<Site> b("sites", "Site");
        b.table("django_site");
        b.field(&Site::id, "id", db::FieldKind::AutoId);
        b.char_field(&Site::domain, "domain", 100, {.verbose_name = "domain name"});
        b.char_field(&Site::name, "name", 50, {.verbose_name = "display name"});
        b.ordering({"domain"});
        return b.build();
    }();
    return *m;
}

// Built anew on each call, so it follows a changed zone override.
std::map<std::string, std::string> ZANTOR_DOMAINS() {
    return {{"io", ddns_zone()}};
}

std::string ddns_zone() {
    {
        std::lock_guard lock(settings_mutex);
        // An override is returned as it is, even when empty; an empty service host, by contrast,
        // falls back to the environment.
        if (zone_override) return *zone_override;
    }
    return settings::env_text("_KN_DDNS_ZONE", "zantor.io");
}

std::string RARUDUVE_URL() {
    std::string host;
    {
        std::lock_guard lock(settings_mutex);
        if (host_override) host = *host_override;
    }
    if (host.empty()) host = settings::env_text("_KN_DDNS_SERVICE_HOST", "dns.zantor.io");
    return "https://" + host + "/zqDNS/";
}

// Replaces both settings together; passing nothing for one returns it to the environment value.
void set_ddns_service_settings(std::optional<std::string> zone,
                               std::optional<std::string> service_host) {
    std::lock_guard lock(settings_mutex);
    zone_override = std::move(zone);
    host_override = std::move(service_host);
}

bool is_valid_ip_address(const std::string& text) {
    if (text.empty() ||
        std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }))
        return false;
    // Sixteen bytes hold the larger IPv6 result; IPv4 needs four.
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
    // A scoped IPv6 address ("fe80::1%eth0") names its interface after the address.
    const std::string address = text.substr(0, text.find('%'));
    // A "%" with no interface after it is refused: "fe80::1%" has 8 characters and its address
    // part 7.
    if (address.size() != text.size() && address.size() + 1 == text.size()) return false;
    return ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

bool is_domain_name_system_compliant(const std::string& label) {
    if (label.empty() || label.size() > MAX_LABEL_LENGTH) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // The test below 0x80 keeps letters to ASCII whatever the locale. Dots fail as well, so a name
    // of several labels never passes as one.
    return std::all_of(label.begin(), label.end(),
                       [](unsigned char c) { return (c < 0x80 && std::isalnum(c)) || c == '-'; });
}

// Drops hyphens and lowers letters: "00-1A-2B" becomes "001a2b". Other separators are kept.
std::string mac_digits(const std::string& mac) {
    std::string out;
    for (char c : mac)
        if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns an empty text when the current site has no row.
std::string get_ktr_hostname(db::Database& d) {
    std::string hostname;
    auto row = db::QuerySet<Site>(d).filter("id", db::Value(messaging::kCurrentSiteId)).first();
    if (row) hostname = row->domain;
    webservice_logger()->debug("The hostname assigned is {}", hostname);
    return hostname;
}

// An empty address gives an empty id and no error. Otherwise the id is the host's first label:
// "acme.example.com" gives "acme". A URL without a readable host ends up as an empty label and
// gets the label error.
std::pair<std::string, std::optional<std::string>> get_ktr_customer_id(
    const std::string& system_url) {
    if (system_url.empty()) return {"", std::nullopt};
    const std::string host = utils::get_hostname_from_url(system_url).value_or("");
    // The URL parser keeps an IPv6 host in its brackets.
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (is_valid_ip_address(bare))
        return {"", "Enable Dynamic DNS is not available. Unable to retrieve CUSTOMER ID."};
    // A host without a dot is taken whole, since substr accepts npos as its length.
    const std::string customer = host.substr(0, host.find('.'));
    if (customer == "www")
        return {"", fmt::format("Valid addresses of this system do not start with \"www\"; "
                                "{} does. Unable to retrieve CUSTOMER ID.",
                                host)};
    // The refused id is returned along with the error, so a page can show both.
    if (!is_domain_name_system_compliant(customer))
        return {customer, fmt::format("Customer ID ({}) {}", customer, kLabelRule)};
    return {customer, std::nullopt};
}

std::pair<std::string, std::optional<std::string>> generate_fully_qualified_server_hostname(
    const std::string& name, db::Database& d) {
    auto [suffix, error] = server_name_suffix(d);
    if (error) return {name, error};
    // A name that already carries the suffix passes unchanged, so qualifying it twice does not
    // append the suffix twice.
    if (ends_with(name, suffix)) return {name, std::nullopt};
    return {name + suffix, std::nullopt};
}

// A custom name wins over the MAC; "00-1A-2B-3C-4D-5E" alone gives the label "e001a2b3c4d5e". The
// label is checked before the suffix is added, and the length after it.
std::pair<std::optional<std::string>, std::optional<std::string>> generate_server_hostname(
    const std::optional<std::string>& custom_name, const std::optional<std::string>& mac,
    db::Database& d) {
    std::string name;
    if (custom_name && !custom_name->empty())
        name = *custom_name;
    else if (mac && !mac->empty())
        name = "e" + mac_digits(*mac);
    else
        return {std::nullopt, "A hostname string or mac address must be provided"};
    // A full name in this system's zone (as the REST API documents the field) is checked by its
    // first label; only the suffix of this system's own customer id counts as qualified.
    std::string label = name;
    if (name.find('.') != std::string::npos) {
        auto [suffix, error] = server_name_suffix(d);
        // With customer id "acme", "cam1.acme." plus the zone is checked as "cam1". A name in
        // another domain, or the suffix alone, keeps its dots and fails the label check below.
        if (!error && ends_with(name, suffix) && name.size() > suffix.size())
            label = name.substr(0, name.size() - suffix.size());
    }
    if (!is_domain_name_system_compliant(label))
        return {std::nullopt, fmt::format("Hostname ({}) {}", name, kLabelRule)};
    auto [hostname, error] = generate_fully_qualified_server_hostname(name, d);
    if (error) return {std::nullopt, error};
    // A valid label does not bound the full name, because the customer id and zone add to it.
    if (hostname.size() > MAX_SERVER_HOSTNAME_LENGTH)
        return {std::nullopt,
                fmt::format("Hostname ({}) is more than the required ({}) number of characters.",
                            name, MAX_SERVER_HOSTNAME_LENGTH)};
    return {hostname, std::nullopt};
}

// Finds the row by domain, so two callers asking for the same host name share one row and the
// later name replaces the earlier. The runner must execute the operation before it returns,
// because the result is filled in from inside it.
Site get_or_create_server_hostname(const std::string& hostname, const std::string& name,
                                   const RunDbQuery& run_db_query,
                                   const std::shared_ptr<spdlog::logger>& logger) {
    Site row;
    run_db_query([&](db::Database& d) {
        auto [site, created] = db::safe_get_or_create<Site>({{"domain", db::Value(hostname)}}, d);
        // An existing row with the right name is not written again.
        if (created || site.name != name) {
            site.name = name;
            db::save(site, {}, d);
        }
        row = std::move(site);
    });
    (logger ? logger : webservice_logger())->debug("hostname created with {}", name);
    return row;
}

bool update_sites_table_ktr_hostname(const framework::http::Request& request,
                                     const std::string& site_name, db::Database& d) {
    // The stored address becomes the gateways' manifest address and the target of this
    // system's own name at the hosted service: only a Host that the application accepts may
    // set it, whoever built the request.
    if (request.app == nullptr ||
        !framework::http::host_allowed(request.host, request.app->options().allowed_hosts))
        return false;
    const std::string url = request.absolute_uri("/servers/installers/");
    // The provider refers to this lease, so the lease has to stay alive until the update returns.
    db::Database::Lease lease(d);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    return messaging::update_system_url(url, site_name, sessions);
}

// True without a link, when the linked row is gone, or when its domain differs; the comparison is
// case-sensitive.
bool changing_server_domain_name(const Server& server, const std::string& hostname,
                                 db::Database& d) {
    if (!server.hostname_id) return true;
    auto row = db::QuerySet<Site>(d).filter("id", db::Value(*server.hostname_id)).first();
    return !row || row->domain != hostname;
}

// A requested name wins; otherwise an inbound recorder's address is used if it is not an IP
// address. With neither, the present link stays. The site row is stored here, but the new link is
// only set on the object, so the caller has to save the server.
Server& set_server_hostname(Server& server, const std::optional<std::string>& hostname,
                            const std::optional<std::string>& address, bool /*dynamic_dns*/,
                            db::Database& d) {
    std::string name = hostname.value_or("");
    if (name.empty() && server.connectionType_id == 1 && address && !address->empty() &&
        !is_valid_ip_address(*address))
        name = *address;
    if (!name.empty() && changing_server_domain_name(server, name, d)) {
        Site row = get_or_create_server_hostname(name, mac_digits(server.mac), direct_runner(d));
        server.hostname_id = row.id;
    }
    return server;
}

// The error key holds a list of one message, or null when there is none; the id may be filled in
// either case.
nlohmann::json& update_ddns_context(nlohmann::json& context, db::Database& d) {
    auto [customer, error] = get_ktr_customer_id(get_ktr_hostname(d));
    context["ktrhostname"] = customer;
    context["ktrhostname_error"] =
        error ? nlohmann::json::array({*error}) : nlohmann::json(nullptr);
    return context;
}

}  // namespace kestrane::server::dynamicdns
