// Recorder host names in the hosted dynamic-DNS zone: a recorder's name is its label (chosen by
// the administrator, or "e" and its MAC digits), this system's customer id (the first label of
// this system's own host name) and the zone. The rules here build and check such names; the
// names themselves are rows of the site table (domain = the full host name, name = the
// recorder's MAC digits), which a server row refers to through `hostname`.
//
// Rule failures are returned as error texts for the forms and the REST API to show; nothing
// here throws for bad input. Database errors propagate (as the runner passes them on).
// The settings are safe to read from any thread; everything else uses the caller's database.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "server/models.hpp"

namespace kestrane::server::dynamicdns {

namespace db = kestrane::framework::db;

// The caller's database runner: runs the operation on its database, retrying as the caller's
// policy says, and passes the error on when it gives up.
using RunDbQuery = std::function<void(const std::function<void(db::Database&)>&)>;
// A runner that calls the operation once on `d` (pages, tests).
RunDbQuery direct_runner(db::Database& d = db::Database::get());

// A row of the site table: listener addresses, this system's own address (the current site
// row) and recorders' host names.
struct Site {
    std::int64_t id = 0;
    std::string domain;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return domain; }
};

inline constexpr std::size_t MAX_LABEL_LENGTH = 63;
inline constexpr std::size_t MAX_HOSTNAME_LENGTH = 253;
// The site table's domain holds at most 100 characters on every engine: a longer name could be
// registered at the service but never stored as the server's host-name row.
inline constexpr std::size_t SITE_DOMAIN_MAX_LENGTH = 100;
// The longest full name a recorder can be given: the smaller of the two.
inline constexpr std::size_t MAX_SERVER_HOSTNAME_LENGTH =
    MAX_HOSTNAME_LENGTH < SITE_DOMAIN_MAX_LENGTH ? MAX_HOSTNAME_LENGTH : SITE_DOMAIN_MAX_LENGTH;

// The zone settings. The zone is `_KN_DDNS_ZONE` (default "zantor.io"), the hosted service's
// host (with ":port" when it is not 443) `_KN_DDNS_SERVICE_HOST` (default "dns.zantor.io"),
// both read at every call unless set_ddns_service_settings overrode them.
//
// {"io": the zone}.
std::map<std::string, std::string> ZANTOR_DOMAINS();
// The zone alone.
std::string ddns_zone();
// "https://" + the service host + "/zqDNS/".
std::string RARUDUVE_URL();
// Overrides the environment for this process (start-up, tests); nothing given goes back to the
// environment.
void set_ddns_service_settings(std::optional<std::string> zone,
                               std::optional<std::string> service_host);

// True when the text has no blank and is an IPv4 address in dotted-quad form or an IPv6
// address in any of its text forms (a zone suffix "%eth0" included).
bool is_valid_ip_address(const std::string& text);

// 1 to 63 letters (either case), digits and "-", neither first nor last "-"; on the whole text,
// so a dotted name breaks it.
bool is_domain_name_system_compliant(const std::string& label);

// The MAC as a host-name row names it: without "-", in lower case.
std::string mac_digits(const std::string& mac);

// The domain of the current site row (this system's "scheme://host[:port]"), empty text when
// there is none. Logs "The hostname assigned is {hostname}" at debug level.
std::string get_ktr_hostname(db::Database& d = db::Database::get());

// (customer id, error or nothing) for this system's URL: an empty URL gives ("", nothing); a
// host that is an IP address, or whose first label is "www", gives ("", the error); otherwise
// the host's first label, with the label error when it breaks the label rule.
std::pair<std::string, std::optional<std::string>> get_ktr_customer_id(
    const std::string& system_url);

// (host name, error or nothing): the name with "." + customer id + "." + zone appended, or
// unchanged when it already ends with that suffix; with a customer-id error, the name
// unchanged and that error.
std::pair<std::string, std::optional<std::string>> generate_fully_qualified_server_hostname(
    const std::string& name, db::Database& d = db::Database::get());

// (host name or nothing, error or nothing) for a label (or "e" + the MAC digits when only a MAC
// is given). A text that already ends with "." + customer id + "." + zone is accepted with its
// first label checked; any other dotted text breaks the label rule. A full name longer than
// MAX_SERVER_HOSTNAME_LENGTH is refused, the message naming that limit.
std::pair<std::optional<std::string>, std::optional<std::string>> generate_server_hostname(
    const std::optional<std::string>& custom_name, const std::optional<std::string>& mac,
    db::Database& d = db::Database::get());

// The site row whose domain is `hostname`, created with `name` when missing (several matching
// rows are reduced to the oldest); an existing row gets `name` and is saved. Runs inside
// `run_db_query`. Logs "hostname created with {name}" at debug level.
Site get_or_create_server_hostname(const std::string& hostname, const std::string& name,
                                   const RunDbQuery& run_db_query,
                                   const std::shared_ptr<spdlog::logger>& logger = nullptr);

// Records this system's own address from a page request: the absolute URL of
// "/servers/installers/" for the request, through messaging::update_system_url. Only a request
// that the web application served, whose Host passed the application's allowed hosts, is
// taken; any other request (no application, or a Host outside the allowed hosts) changes
// nothing. Returns true when the stored address changed.
bool update_sites_table_ktr_hostname(const framework::http::Request& request,
                                     const std::string& site_name,
                                     db::Database& d = db::Database::get());

// True when the server has no host-name row or that row's domain differs from `hostname`.
bool changing_server_domain_name(const Server& server, const std::string& hostname,
                                 db::Database& d = db::Database::get());

// Before a form or the REST API saves a server: with no host name given, an inbound server
// (connection type 1) whose address is a DNS name takes the address as host name; a host name
// that differs from the server's current one links the server to its row (created with the
// server's MAC digits as name). Returns the server, not saved. `dynamic_dns` is not used.
Server& set_server_hostname(Server& server, const std::optional<std::string>& hostname,
                            const std::optional<std::string>& address, bool dynamic_dns,
                            db::Database& d = db::Database::get());

// Adds "ktrhostname" (this system's customer id) and "ktrhostname_error" (a list with the one
// error text, or null) to a server page's context; returns the context.
nlohmann::json& update_ddns_context(nlohmann::json& context, db::Database& d = db::Database::get());

}  // namespace kestrane::server::dynamicdns
