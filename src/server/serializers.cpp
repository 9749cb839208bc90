#include "server/serializers.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <stdexcept>

#include "event/serializers.hpp"
#include "framework/rest/viewsets.hpp"
#include "options/models.hpp"
#include "organization/middleware.hpp"
#include "organization/models.hpp"
#include "server/configs.hpp"
#include "server/ddns_hooks.hpp"
#include "server/models.hpp"
#include "server/services.hpp"
#include "server/static_data.hpp"
#include "versioning/models.hpp"

namespace kestrane::server {

using json = rest::json;
using db::Value;

namespace {

using Ctx = rest::SerializerContext;

using event::user_slug;
using rest::related_one;

}  // namespace

std::shared_ptr<const rest::ModelSerializer> ServerEventSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::SerializerOf<ServerEvent>>("ServerEventSerializer");
        s->fields({"id", "startTime", "endTime", "serverEventType", "ackTime", "details",
                   "countInDuration"});
        s->read_only({"id", "startTime", "endTime", "serverEventType", "ackTime", "details",
                      "countInDuration"});
        s->related<Server>("server", "server", &ServerEvent::server_id, &Server::slug);
        s->computed("ackUser",
                    [](const ServerEvent& e, const Ctx& ctx) {
                        return user_slug(ctx, "ackUser", e.ackUser_id);
                    },
                    {"ackUser"}, {});
        // The rows shown are the user's visible events, whose recorders are visible and so lie
        // in the user's visible groups: only a removed recorder leaves the group unknown.
        s->related<Server>(
            "group", "server", &ServerEvent::server_id,
            [](const Server& sv) { return sv.removalDate ? json(nullptr) : json(sv.group_id); },
            {{"type", "integer"}});
        s->order({"id", "startTime", "endTime", "server", "serverEventType", "ackTime", "details",
                  "ackUser", "group", "countInDuration"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerEventCommentSerializer() {
    static const auto s =
        event::comment_serializer<ServerEventComment>("ServerEventCommentSerializer");
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerEventHistorySerializer() {
    static const auto s =
        event::history_serializer<ServerEventHistory>("ServerEventHistorySerializer");
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerEventTypeSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::SerializerOf<ServerEventType>>("ServerEventTypeSerializer");
        s->fields({"id", "name"});
        s->read_only({"id", "name"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerConfigSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::SerializerOf<ServerConfig>>("ServerConfigSerializer");
        s->fields({"slug", "name", "date", "isCurrent", "additionalData"});
        s->read_only({"slug", "name", "date", "isCurrent", "additionalData"});
        s->related<Server>("server", "server", &ServerConfig::server_id, &Server::slug);
        s->order({"slug", "name", "server", "date", "isCurrent", "additionalData"});
        return s;
    }();
    return s;
}

namespace {

constexpr std::int64_t STATUS_LOCATING = 1;
constexpr std::int64_t STATUS_LISTENING = -1;
constexpr std::int64_t TO_SERVER = 1;    // this system dials the recorder
constexpr std::int64_t FROM_SERVER = 2;  // the recorder dials in
constexpr std::int64_t DDNS_NOT_CONFIGURED = 1;
constexpr std::int64_t DDNS_PENDING = 3;
constexpr std::int64_t DDNS_VERIFIED = 4;

bool has_text(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return false;
    return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The name of the recorder's version of the recorder server software (the first link of that
// product), from the links and versions loaded with the page.
json server_version(const Server& s, const Ctx& ctx) {
    const auto* links = ctx.related ? ctx.related->many("serverproduct", s.id) : nullptr;
    if (!links || !ctx.related->loaded("serverproduct__productVersion")) {
        auto name = s.serverVersion();
        return name ? json(*name) : json(nullptr);
    }
    const ServerProduct* first = nullptr;
    const versioning::ProductVersion* version = nullptr;
    for (const auto& p : *links) {
        const auto& link = *static_cast<const ServerProduct*>(p.get());
        const auto* v = static_cast<const versioning::ProductVersion*>(
            ctx.related->one("serverproduct__productVersion", link.productVersion_id));
        if (!v || v->product_id != versioning::ZQ_SERVER) continue;
        if (!first || link.id < first->id) {
            first = &link;
            version = v;
        }
    }
    return version ? json(version->name) : json(nullptr);
}

// The date of the recorder's newest saved configuration (live, not current; the latest by
// date, an undated one older than any dated one), from the configurations loaded with the page.
json last_saved_config_date(const Server& s, const Ctx& ctx) {
    std::optional<db::DateTime> newest;
    if (const auto* list = ctx.related ? ctx.related->many("serverconfig", s.id) : nullptr) {
        for (const auto& p : *list) {
            const auto& c = *static_cast<const ServerConfig*>(p.get());
            if (c.removalDate || c.isCurrent || !c.date) continue;
            if (!newest || *c.date > *newest) newest = c.date;
        }
    } else if (auto c = s.latest_saved_config()) {
        newest = c->date;
    }
    if (!newest) return nullptr;
    return rest::value_to_json(*ServerConfig::meta().field("date"), Value(*newest));
}

// The recorder as list, retrieve, add and edit answers show it (`edit`: the edit form), with
// what each takes: the add and edit functions read these values from the body themselves.
std::shared_ptr<rest::ModelSerializer> representation(const char* name, bool edit) {
    auto s = std::make_shared<rest::SerializerOf<Server>>(name);
    s->fields({"slug",
               "name",
               "address",
               "port",
               "serial",
               "username",
               "mac",
               "lastStatusUpdate",
               "oldestContent",
               "failoverStatus",
               "webservice",
               "runningSince",
               "enhancedAuth",
               "hasSecondReviewer",
               "connectionHeartbeat",
               "operatingSystem",
               "motherboardVendor",
               "motherboardModel",
               "biosVendor",
               "biosVersion",
               "memoryTotal"});
    s->read_only({"slug",
                  "name",
                  "address",
                  "port",
                  "serial",
                  "username",
                  "mac",
                  "lastStatusUpdate",
                  "oldestContent",
                  "failoverStatus",
                  "webservice",
                  "runningSince",
                  "enhancedAuth",
                  "hasSecondReviewer",
                  "connectionHeartbeat",
                  "operatingSystem",
                  "motherboardVendor",
                  "motherboardModel",
                  "biosVendor",
                  "biosVersion",
                  "memoryTotal"});
    s->computed("dynamicDNS",
                [](const Server& sv, const Ctx&) -> json {
                    return sv.ddnsStatus_id != DDNS_NOT_CONFIGURED;
                },
                {{"type", "boolean"}});
    // The host-name rows belong to the dynamic-DNS module: without it no name is shown.
    s->computed("hostname", [](const Server& sv, const Ctx& ctx) -> json {
        const auto& hooks = ddns_hooks();
        if (!sv.hostname_id || !hooks.hostname_of) return nullptr;
        return hooks.hostname_of(sv, ctx);
    });
    if (ddns_hooks().hostname_of) s->loads("hostname", {"hostname"}, {});
    s->computed("group_id", [](const Server& sv, const Ctx&) -> json { return sv.group_id; },
                {{"type", "integer"}});
    s->related<ServerStatus>("serverStatus", "serverStatus", &Server::serverStatus_id,
                             &ServerStatus::name);
    s->related<versioning::Platform>("serverPlatform", "serverPlatform", &Server::serverPlatform_id,
                                     &versioning::Platform::name);
    s->related<ServerModel>("serverModel", "serverModel", &Server::serverModel_id,
                            &ServerModel::name);
    s->computed("version", server_version, {}, {"serverproduct", "serverproduct__productVersion"},
                {{"type", "string"}, {"nullable", true}});
    s->computed("connectionType",
                [](const Server& sv, const Ctx&) -> json { return sv.connectionType_id; },
                {{"type", "integer"}});
    s->computed("lastSavedConfig", last_saved_config_date, {}, {"serverconfig"},
                {{"type", "string"}, {"format", "date-time"}, {"nullable", true}});
    s->computed("processors",
                [](const Server& sv, const Ctx&) -> json {
                    auto v = json::parse(sv.processors, nullptr, false);
                    if (v.is_discarded()) return json::array();
                    return v;
                },
                {{"type", "array"}});
    s->computed("metadata_id",
                [](const Server& sv, const Ctx&) -> json {
                    return sv.metadata_id ? json(*sv.metadata_id) : json(nullptr);
                },
                {{"type", "integer"}});
    s->order({"slug",
              "name",
              "address",
              "port",
              "serial",
              "dynamicDNS",
              "hostname",
              "username",
              "group_id",
              "mac",
              "serverStatus",
              "lastStatusUpdate",
              "serverPlatform",
              "serverModel",
              "oldestContent",
              "failoverStatus",
              "webservice",
              "runningSince",
              "version",
              "connectionType",
              "lastSavedConfig",
              "enhancedAuth",
              "hasSecondReviewer",
              "connectionHeartbeat"});
    // What a request may give (create_server and update_server read it from the body).
    for (const char* f : {"name", "address", "port", "serial", "dynamicDNS", "connectionHeartbeat"})
        s->takes(f);
    s->takes("newHostname", false, {{"type", "string"}, {"title", "Hostname"}});
    s->takes("username", !edit);
    s->takes("password", !edit, {{"type", "string"}, {"format", "password"}});
    s->takes("group_id", false, {{"type", "integer"}, {"nullable", true}});
    if (edit) s->takes("remove_hostname", false, {{"type", "boolean"}, {"default", false}});
    return s;
}

// The acting user's group: where a recorder added without a group goes.
std::optional<std::int64_t> acting_group(const rest::SerializerContext& ctx, db::Database& d) {
    if (!ctx.request) return std::nullopt;
    auto user = organization::current_user(*ctx.request, d);
    if (!user) return std::nullopt;
    return user->group_id;
}

// The body's writable values under the names of the base serializer.
json writable_values(const json& body) {
    json in = json::object();
    for (const char* key : {"name", "address", "port", "serial", "username", "connectionHeartbeat"})
        if (auto it = body.find(key); it != body.end()) in[key] = *it;
    if (auto it = body.find("group_id"); it != body.end()) in["group"] = *it;
    return in;
}

void set_dynamic_dns(Server& s, const json& body) {
    auto it = body.find("dynamicDNS");
    if (it == body.end() || !it->is_boolean()) return;
    s.ddnsStatus_id = it->get<bool>() ? DDNS_PENDING : DDNS_NOT_CONFIGURED;
}

bool flag(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The requested host name ("newHostname"): one label or a full name; empty is none.
std::optional<std::string> requested_hostname(const json& body) {
    auto it = body.find("newHostname");
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// The body's "address" as the recorder's address of this request, or nothing.
std::optional<std::string> address_of_request(const json& body) {
    auto it = body.find("address");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The MAC as the host-name rows and the hosted service know it: no "-", lower case.
std::string mac_without_dashes(const std::string& mac) {
    std::string out;
    for (char c : mac)
        if (c != '-') out.push_back(c);
    return lower(out);
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The server's host name when it lies in the hosted service's zone.
std::optional<std::string> hosted_name(const Server& s, const DdnsHooks& hooks, db::Database& d) {
    if (!s.hostname_id) return std::nullopt;
    auto domain = hooks.hostname_domain(*s.hostname_id, d);
    if (!domain || !ends_with(lower(*domain), "." + lower(hooks.zone()))) return std::nullopt;
    return domain;
}

// Stores the cipher text of `clear`; a site without the server password key refuses the
// request beside the password (400) instead of failing inside, and nothing is stored.
void set_password_or_refuse(Server& s, const json& clear) {
    try {
        s.set_clearpassword(clear.is_string() ? clear.get<std::string>() : clear.dump());
    } catch (const ServerPasswordKeyError& e) {
        throw rest::ApiError(400, {{"password", json::array({e.what()})}});
    }
}

}  // namespace

std::shared_ptr<const rest::ModelSerializer> ServerSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s =
        representation("ServerSerializer", false);
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerUpdateSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s =
        representation("ServerUpdateSerializer", true);
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerBaseSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::SerializerOf<Server>>("ServerBaseSerializer");
        s->fields(
            {"name", "address", "port", "serial", "username", "group", "connectionHeartbeat"});
        for (const char* f :
             {"name", "address", "port", "serial", "username", "group", "connectionHeartbeat"})
            s->required(f, false);
        s->allow_blank({"address", "serial", "username"});
        return s;
    }();
    return s;
}

void validate_connectionHeartbeat(const json& body) {
    auto it = body.find("connectionHeartbeat");
    if (it == body.end() || it->is_null()) return;
    long long value = 0;
    if (it->is_number_integer()) {
        value = it->get<long long>();
    } else if (it->is_string()) {
        try {
            std::size_t used = 0;
            value = std::stoll(it->get<std::string>(), &used);
            if (used != it->get_ref<const std::string&>().size()) return;
        } catch (const std::exception&) {
            return;  // not a number: the field check of the serializer answers it
        }
    } else {
        return;
    }
    auto [ok, message] = is_connection_heartbeat_valid(value);
    if (!ok) throw rest::ApiError(400, {{"connectionHeartbeat", {{"detail", message}}}});
}

db::QuerySet<Server> get_non_reverse_conn_server_qs(const std::string& address, std::int32_t port,
                                                    const std::optional<std::string>& username,
                                                    std::optional<std::int64_t> group, bool live,
                                                    db::Database& d) {
    auto rows = db::objects<Server>(d)
                    .filter("connectionType", Value(TO_SERVER))
                    .filter("address", Value(address))
                    .filter("port", Value(static_cast<std::int64_t>(port)))
                    .filter("removalDate__isnull", Value(live));
    if (group) rows = rows.filter("group", Value(*group));
    rows = username ? rows.filter("username", Value(*username))
                    : rows.filter("username__isnull", Value(true));
    return rows.order_by({"id"});
}

db::QuerySet<Server> get_reverse_conn_server_qs(const std::string& serial, std::int64_t group,
                                                bool live, db::Database& d, bool ignore_case) {
    return db::objects<Server>(d)
        .filter("connectionType", Value(FROM_SERVER))
        .filter(ignore_case ? "serial__iexact" : "serial", Value(serial))
        .filter("group", Value(group))
        .filter("removalDate__isnull", Value(live))
        .order_by({"id"});
}

namespace {

db::QuerySet<Server> same_recorder(const Server& s, bool live, db::Database& d) {
    if (s.connectionType_id == FROM_SERVER)
        return get_reverse_conn_server_qs(s.serial, s.group_id, live, d);
    return get_non_reverse_conn_server_qs(s.address, s.port, s.username, s.group_id, live, d);
}

}  // namespace

bool validate_uniqueness(const Server& candidate, std::optional<std::int64_t> edited_id,
                         db::Database& d) {
    auto live = same_recorder(candidate, true, d);
    if (edited_id) live = live.exclude("id", Value(*edited_id));
    if (live.exists()) {
        if (candidate.connectionType_id == FROM_SERVER)
            throw rest::ApiError::detail(400, "serial and group must be unique");
        throw rest::ApiError::detail(400, "address, port, username and group must be unique");
    }
    return true;
}

Server create_server(const json& body, const rest::SerializerContext& ctx, db::Database& d) {
    if (!body.is_object() || body.empty())
        throw rest::ApiError::detail(400, "POST data not privided");
    if (!has_text(body, "username") || !has_text(body, "password"))
        throw rest::ApiError::detail(400, "username and password are required");
    if (!has_text(body, "address") && !has_text(body, "serial"))
        throw rest::ApiError::detail(400, "an address or serial must be provided");
    validate_connectionHeartbeat(body);

    json in = writable_values(body);
    // The add form takes the port as text; an empty one is the default port. Any other text is
    // read (or refused) by the field itself, like a number.
    if (auto it = in.find("port"); it != in.end())
        if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
            in.erase("port");
    Server s;
    ServerBaseSerializer()->validate_into(in, &s, false, ctx, d);
    if (!in.contains("group"))
        if (auto g = acting_group(ctx, d)) s.group_id = *g;
    s.importer_id = BRAIN_IMPORTER_ID;
    if (!s.address.empty()) {
        s.serverStatus_id = STATUS_LOCATING;
        s.connectionType_id = TO_SERVER;
    } else {
        s.serverStatus_id = STATUS_LISTENING;
        s.connectionType_id = FROM_SERVER;
    }
    set_dynamic_dns(s, body);
    validate_uniqueness(s, std::nullopt, d);
    set_password_or_refuse(s, body.at("password"));

    const auto& hooks = ddns_hooks();
    std::optional<std::string> hostname = requested_hostname(body);
    // A recorder removed earlier comes back in its own row, so that its cameras, events and
    // saved configurations stay attached to it. The name it held at the hosted service is
    // given up first: the recorder may come back under another one.
    if (auto removed = same_recorder(s, false, d).first()) {
        if (hooks.installed() && removed->hostname_id)
            if (auto domain = hooks.hostname_domain(*removed->hostname_id, d))
                hooks.send_to_worker(json::array({{{"action", "DELETE"},
                                                   {"customDomainName", *domain},
                                                   {"server_id", removed->id}}}),
                                     d);
        s.id = removed->id;
        s.lastStatusUpdate = removed->lastStatusUpdate;
        s.metadata_id = removed->metadata_id;
    }
    if (hooks.installed()) {
        if (flag(body, "dynamicDNS"))
            hostname = hooks.validate_ddns_input(hostname, s, std::nullopt, d);
        hooks.set_server_hostname(s, hostname, s.address, d);
    }
    if (s.slug.empty() || s.id != 0) s.slug = db::generate_slug();
    try {
        db::atomic(
            [&] {
                // Every recorder carries a metadata record, empty until the importer reads the
                // recorder's own, so that its metadata is shown like any other recorder's.
                if (!s.metadata_id) {
                    options::Metadata metadata;
                    db::save(metadata, {}, d);
                    s.metadata_id = metadata.id;
                }
                s.save(d);
            },
            d);
    } catch (const std::exception& e) {
        spdlog::error("api server create error: {}", e.what());
        throw rest::ApiError::detail(400, e.what());
    }
    return s;
}

Server update_server(Server server, const json& body, bool partial,
                     const rest::SerializerContext& ctx, db::Database& d) {
    validate_connectionHeartbeat(body);
    json in = writable_values(body);
    if (server.connectionType_id == FROM_SERVER) in.erase("address");
    if (server.connectionType_id == TO_SERVER) in.erase("serial");

    Server edited = server;
    // The name is checked like any field (a blank one is refused before the recorder hears of
    // it), but the recorder is renamed, not the stored row.
    ServerBaseSerializer()->validate_into(in, &edited, partial, ctx, d);
    edited.name = server.name;
    // An identifying value or user name left empty keeps the stored one (as the edit page does):
    // a recorder is never left without the address it is dialled at or the serial it calls in
    // with.
    if (edited.connectionType_id == TO_SERVER && edited.address.empty())
        edited.address = server.address;
    if (edited.connectionType_id == FROM_SERVER && edited.serial.empty())
        edited.serial = server.serial;
    if (!edited.username || edited.username->empty()) edited.username = server.username;
    validate_uniqueness(edited, server.id, d);

    if (has_text(body, "password")) set_password_or_refuse(edited, body.at("password"));
    if (auto it = body.find("name");
        it != body.end() && it->is_string() && it->get<std::string>() != server.name)
        update_server_description(edited, it->get<std::string>());
    set_dynamic_dns(edited, body);

    const bool remove_hostname = flag(body, "remove_hostname");
    const auto& hooks = ddns_hooks();
    std::optional<std::string> hostname = requested_hostname(body);
    const std::optional<std::string> address = address_of_request(body);
    json removal;  // the old hosted name to give up, once the edit is stored
    if (hooks.installed()) {
        const std::string mac = mac_without_dashes(edited.mac);
        const auto current = hosted_name(edited, hooks, d);
        bool clean = false;
        if (remove_hostname && current) {
            edited.ddnsStatus_id = DDNS_NOT_CONFIGURED;
            clean = true;
        } else if (!remove_hostname && flag(body, "dynamicDNS")) {
            // A name the recorder holds already (registered, or on its way) is not registered
            // again: an edit that keeps it sends nothing to the hosted service.
            const bool holds =
                server.ddnsStatus_id == DDNS_PENDING || server.ddnsStatus_id == DDNS_VERIFIED;
            hostname =
                hooks.validate_ddns_input(hostname, edited, holds ? current : std::nullopt, d);
            // A name made from the MAC is the recorder's own and stays registered.
            if (current && hostname != current && !mac.empty()) {
                const std::string first = lower(current->substr(0, current->find('.')));
                clean = first.find(mac) == std::string::npos;
            }
        }
        if (clean)
            removal = json::array({{{"action", "DELETE"},
                                    {"customDomainName", *current},
                                    {"mac", mac},
                                    {"ipAddress", address ? json(*address) : json()}}});
    }
    if (remove_hostname) edited.hostname_id.reset();
    if (hooks.installed()) hooks.set_server_hostname(edited, hostname, address, d);
    apply_network_inactivity_interval(edited);
    edited.save(d);
    // Only a stored edit gives the old name up: a refused one keeps the recorder reachable by it.
    if (!removal.is_null()) hooks.send_to_worker(removal, d);
    return edited;
}

}  // namespace kestrane::server
