// The dynamic-DNS steps of the recorder add and edit, reached through hooks: the host-name rules,
// the hosted service and the web worker's request listener live in a module above this one,
// which fills the hooks at start-up (before anything is served; read-only afterwards). Without
// them (this module alone) the add and edit take no host-name step and send no request, and
// the representation shows no host name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "framework/rest/serializers.hpp"
#include "server/models.hpp"

namespace kestrane::server {

struct DdnsHooks {
    // The host name to register for a recorder switched to dynamic DNS (`hostname` requested,
    // else made from its MAC), registered at the hosted service unless it is `registered` (the
    // name the recorder already holds there); nothing when neither is known. Throws
    // rest::ApiError (400) for a name or a reply the service refuses, and what the client
    // throws when the service cannot be reached.
    std::function<std::optional<std::string>(
        const std::optional<std::string>& hostname, const Server& server,
        const std::optional<std::string>& registered, db::Database& d)>
        validate_ddns_input;
    // Hands a list of request objects to the web worker's dynamic-DNS listener; a missing or
    // silent listener does not fail the caller.
    std::function<void(const nlohmann::json& requests, db::Database& d)> send_to_worker;
    // The host-name rule before a save: the requested name, else the address of an inbound
    // recorder that is a DNS name, becomes the server's host-name row.
    std::function<void(Server& server, const std::optional<std::string>& hostname,
                       const std::optional<std::string>& address, db::Database& d)>
        set_server_hostname;
    // The host-name rule of a save without a requested name, for many recorders at once: each
    // inbound recorder whose address is a DNS name gets that name's host-name row. The rows are
    // read and made a thousand at a time, whatever the number of recorders.
    std::function<void(std::vector<Server>& servers, db::Database& d)> set_servers_hostnames;
    // Records this system's own address as the request shows it.
    std::function<void(const framework::http::Request& request, db::Database& d)> record_system_url;
    // The domain of a host-name row, nothing when there is none.
    std::function<std::optional<std::string>(std::int64_t hostname_id, db::Database& d)>
        hostname_domain;
    // The domains of many host-name rows by row id, read a thousand at a time (rows that are
    // gone are left out).
    std::function<std::map<std::int64_t, std::string>(const std::vector<std::int64_t>& ids,
                                                      db::Database& d)>
        hostname_domains;
    // The hosted service's zone.
    std::function<std::string()> zone;
    // Adds the dynamic-DNS keys of the add and edit pages (this system's customer id and its
    // error) to a page's context.
    std::function<void(nlohmann::json& context, db::Database& d)> page_context;
    // The "hostname" of a representation (the domain of the server's host-name row or null),
    // read from the rows loaded under "hostname" when the page loaded them.
    std::function<nlohmann::json(const Server& server, const framework::rest::SerializerContext&)>
        hostname_of;

    bool installed() const { return static_cast<bool>(validate_ddns_input); }
};

// Sets the hooks of this process; call once at start-up, before the REST API serves.
void set_ddns_hooks(DdnsHooks hooks);
// The hooks in force (all empty when none were set).
const DdnsHooks& ddns_hooks();

}  // namespace kestrane::server
