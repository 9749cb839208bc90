#include "diagnostics/diagnostics.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>

#include "fleethost/names.hpp"
#include "framework/scope/records.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "server/models.hpp"
#include "settings/environment.hpp"
#include "webservice/models.hpp"

namespace kestrane::diagnostics {

namespace db = kestrane::framework::db;
namespace scope = kestrane::framework::scope;
using nlohmann::json;

const std::map<int, std::string>& MAP_METHOD_TO_REQUEST_TYPE() {
    static const std::map<int, std::string> m = {
        {0, "Server Logs"}, {1, "Configuration Files"}, {3, "Audit Logs"}};
    return m;
}

const std::vector<DiagnosticsErrorType>& DIAGNOSTICS_REQUEST_ERROR_TYPES() {
    static const std::vector<DiagnosticsErrorType> types = {
        {1, "AlreadyActiveError", "There is already an active support diagnostics request.", 400},
        {2, "ImporterNotFound", "Importer address for Diagnostics service domain not found.", 404},
        {3, "NotFoundError", "Could not find a diagnostics request with slug {}.", 404},
        {4, "TempFolderError", "Could not create the temp folder for this request.", 500},
        {5, "ServerSlugError",
         "Either server with slug {} does not exist or its status shows error or detachment.", 400},
        {6, "WebServiceSlugError",
         "Bad request, either webservice with slug {} does not exist or it is not connected.", 400},
    };
    return types;
}

const DiagnosticsErrorType* MAP_DIAGNOSTICS_ERROR_CODE_TO_TYPE(int code) {
    for (const auto& t : DIAGNOSTICS_REQUEST_ERROR_TYPES())
        if (t.return_code == code) return &t;
    return nullptr;
}

rest::ApiError diagnostics_error(int code, const std::string& slug) {
    const auto* t = MAP_DIAGNOSTICS_ERROR_CODE_TO_TYPE(code);
    if (!t) return rest::ApiError(500, rest::json{{"details", "Unknown diagnostics error."}});
    std::string text = t->error_message;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, slug);
    return rest::ApiError(t->http_status, rest::json{{"details", text}});
}

namespace {

std::mutex g_channel_mutex;
DiagnosticsChannel g_channel;

std::shared_ptr<spdlog::logger> api_logger() {
    auto l = spdlog::get("api");
    return l ? l : spdlog::default_logger();
}

DiagnosticsChannel channel() {
    DiagnosticsChannel c;
    {
        std::lock_guard lk(g_channel_mutex);
        c = g_channel;
    }
    if (!c.address_of)
        c.address_of = [](const std::string& site) {
            db::Database::Lease lease(db::Database::get());
            messaging::SessionProvider sessions = [&lease]() -> soci::session& {
                return lease.session();
            };
            return messaging::get_site_address(site, sessions);
        };
    if (!c.secret) c.secret = [] { return messaging::installation_secret(settings::site_root()); };
    if (c.wait_ms <= 0) {
        c.wait_ms = 2000;
        if (const char* v = std::getenv("_KN_DIAGNOSTICS_REPLY_WAIT_MS")) {
            try {
                const int ms = std::stoi(v);
                if (ms > 0) c.wait_ms = ms;
            } catch (const std::exception&) {
            }
        }
    }
    return c;
}

// A reply that is one of the error codes (a JSON true counts as 1).
std::optional<int> error_code(const json& reply) {
    if (reply.is_boolean()) return reply.get<bool>() ? std::optional<int>(1) : std::nullopt;
    if (reply.is_number_integer()) {
        const auto v = reply.get<long long>();
        if (v >= 1 && v <= 6) return static_cast<int>(v);
    }
    return std::nullopt;
}

// Sends and maps the reply: an error code becomes its answer, no reply at all a 503.
json exchange(const json& message, const std::string& slug = "") {
    json reply = send_diagnostics_message(message);
    if (reply.is_object() && reply.empty())
        throw rest::ApiError(503,
                             rest::json{{"details", "The diagnostics service did not answer."}});
    if (auto code = error_code(reply)) throw diagnostics_error(*code, slug);
    return reply;
}

bool valid_time(const json& v) {
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{1,6}Z)");
    return v.is_string() && std::regex_match(v.get<std::string>(), form);
}

// The body's field errors (DiangosticsSerializer), in the REST framework's shape.
rest::json body_errors(const json& body) {
    rest::json errors = rest::json::object();
    auto list_of = [&](const char* key, auto&& check_entry) {
        if (!body.contains(key)) return;
        const json& list = body[key];
        if (!list.is_array()) {
            errors[key] = {"Expected a list of items but got type \"" +
                           std::string(list.is_string() ? "str" : list.type_name()) + "\"."};
            return;
        }
        rest::json per = rest::json::array();
        bool any = false;
        for (const auto& e : list) {
            rest::json err = check_entry(e);
            any = any || !err.empty();
            per.push_back(err);
        }
        if (any) errors[key] = per;
    };
    auto include_of = [](const json& include, const std::set<int>& allowed) -> rest::json {
        if (!include.is_array())
            return {"Expected a list of items but got type \"" + std::string(include.type_name()) +
                    "\"."};
        for (const auto& k : include)
            if (!k.is_number_integer() || !allowed.count(k.get<int>()))
                return {"\"" + k.dump() + "\" is not a valid choice."};
        return rest::json();
    };
    list_of("servers", [&](const json& e) {
        rest::json err = rest::json::object();
        if (!e.is_object()) return rest::json{{"non_field_errors", {"Invalid data."}}};
        if (!e.contains("slug") || !e["slug"].is_string() || e["slug"].get<std::string>().empty())
            err["slug"] = {"This field is required."};
        if (!e.contains("include"))
            err["include"] = {"This field is required."};
        else if (auto i = include_of(e["include"], {0, 1, 3}); !i.is_null())
            err["include"] = i;
        if (e.contains("range")) {
            const json& r = e["range"];
            rest::json re = rest::json::object();
            for (const char* t : {"startTime", "endTime"}) {
                if (!r.is_object() || !r.contains(t))
                    re[t] = {"This field is required."};
                else if (!valid_time(r[t]))
                    re[t] = {
                        "Datetime has wrong format. Use this format instead: "
                        "YYYY-MM-DDThh:mm:ss.uuuuuuZ."};
            }
            if (!re.empty()) err["range"] = re;
        }
        return err;
    });
    list_of("webservices", [&](const json& e) {
        rest::json err = rest::json::object();
        if (!e.is_object()) return rest::json{{"non_field_errors", {"Invalid data."}}};
        if (!e.contains("slug") || !e["slug"].is_string() || e["slug"].get<std::string>().empty())
            err["slug"] = {"This field is required."};
        if (!e.contains("include"))
            err["include"] = {"This field is required."};
        else if (auto i = include_of(e["include"], {0}); !i.is_null())
            err["include"] = i;
        return err;
    });
    if (body.contains("enterprise")) {
        const json& e = body["enterprise"];
        if (!e.is_array())
            errors["enterprise"] = {"Expected a list of items."};
        else
            for (const auto& k : e)
                if (!k.is_number_integer() || k.get<int>() != 0) {
                    errors["enterprise"] = {"\"" + k.dump() + "\" is not a valid choice."};
                    break;
                }
    }
    return errors;
}

// The live servers the user sees whose status is neither an error nor detached.
db::QuerySet<server::Server> eligible_servers(const http::Request& request) {
    auto rows = db::objects<server::Server>()
                    .live()
                    .filter("serverStatus__isError", 0)
                    .filter("serverStatus__isDetached", 0)
                    .order_by({"id"});
    return scope::scoped(request, std::move(rows));
}

json format_server_requests(const http::Request& request, const json& entries) {
    auto logger = api_logger();
    json list = entries;
    if (!list.empty() && list[0].value("slug", "") == INCLUDE_ALL_SLUG) {
        const json& first = list[0];
        json expanded = json::array();
        try {
            for (const auto& row : eligible_servers(request).values({"slug"})) {
                json e = {{"slug", db::value_to_string(row[0].second)},
                          {"include", first["include"]}};
                if (first.contains("range")) e["range"] = first["range"];
                expanded.push_back(std::move(e));
            }
        } catch (const std::exception& ex) {
            logger->warn("Unable to check for the 'include all' slug due to {}", ex.what());
            return json::array();
        }
        list = std::move(expanded);
    }
    // One statement for every named server.
    std::vector<db::Value> slugs;
    for (const auto& e : list) slugs.push_back(e["slug"].get<std::string>());
    std::map<std::string, std::pair<std::int64_t, std::string>> found;
    if (!slugs.empty()) {
        for (const auto& row :
             eligible_servers(request).filter("slug__in", slugs).values({"slug", "id", "name"}))
            found[db::value_to_string(row[0].second)] = {db::value_to_int(row[1].second),
                                                         db::value_to_string(row[2].second)};
    }
    json requests = json::array();
    for (const auto& e : list) {
        const std::string slug = e["slug"].get<std::string>();
        auto it = found.find(slug);
        if (it == found.end()) {
            logger->warn(
                "Rejecting request. Server with slug {} does not exist or its status "
                "shows error or detachment.",
                slug);
            throw diagnostics_error(5, slug);
        }
        json r = json::array(
            {it->second.first, it->second.second, e.value("range", json()), e["include"]});
        if (std::find(requests.begin(), requests.end(), r) != requests.end()) {
            logger->info(
                "There is already a request for server {}. Will only use the first "
                "request.",
                it->second.second);
            continue;
        }
        requests.push_back(std::move(r));
    }
    return requests;
}

json format_webservice_requests(const http::Request& request, const json& entries) {
    auto logger = api_logger();
    auto eligible = [&] {
        auto rows =
            db::objects<webservice::Webservice>()
                .live()
                .filter("webserviceStatus_id__in",
                        std::vector<db::Value>{webservice::WebserviceStatuses()["Connected"].id,
                                               webservice::WebserviceStatuses()["Warning"].id})
                .order_by({"id"});
        return scope::scoped(request, std::move(rows));
    };
    json list = entries;
    if (!list.empty() && list[0].value("slug", "") == INCLUDE_ALL_SLUG) {
        json expanded = json::array();
        try {
            for (const auto& row : eligible().values({"slug"}))
                expanded.push_back(json{{"slug", db::value_to_string(row[0].second)},
                                        {"include", list[0]["include"]}});
        } catch (const std::exception& ex) {
            logger->warn("Unable to check for the 'include all' slug due to {}", ex.what());
            return json::array();
        }
        list = std::move(expanded);
    }
    std::vector<db::Value> slugs;
    for (const auto& e : list) slugs.push_back(e["slug"].get<std::string>());
    std::map<std::string, webservice::Webservice> found;
    if (!slugs.empty()) {
        for (auto& w : eligible().filter("slug__in", slugs).all()) found[w.slug] = w;
    }
    json requests = json::array();
    std::set<std::string> addresses;
    for (const auto& e : list) {
        const std::string slug = e["slug"].get<std::string>();
        auto it = found.find(slug);
        if (it == found.end()) {
            logger->warn(
                "Rejecting request. Web service with slug {} does not exist or is not "
                "connected.",
                slug);
            throw diagnostics_error(6, slug);
        }
        const auto& w = it->second;
        if (!addresses.insert(w.address).second) {
            logger->info("There is already a log request for {}. Will only use one request.",
                         w.address);
            continue;
        }
        requests.push_back(
            json::array({w.slug, w.address, w.adminUsername.value_or(""), w.clearadminpassword()}));
    }
    return requests;
}

http::Response create(http::Request& request) {
    const json body = json::parse(rest::request_data(request).dump());
    if (!body.is_object())
        throw rest::ApiError(400, rest::json{{"non_field_errors", {"Invalid data."}}});
    if (body.empty())
        throw rest::ApiError(
            400, rest::json{{"details", "Bad request. The payload received is empty."}});
    if (auto errors = body_errors(body); !errors.empty()) throw rest::ApiError(400, errors);
    const std::string id = db::get_slug();
    // Every part is checked before anything is sent.
    json servers =
        body.contains("servers") ? format_server_requests(request, body["servers"]) : json::array();
    json webservices = body.contains("webservices")
                           ? format_webservice_requests(request, body["webservices"])
                           : json::array();
    if (!servers.empty())
        exchange({{"type", DiagnosticsQueueType::ServerRequestQueue},
                  {"request_identifier", id},
                  {"server_requests", servers}},
                 id);
    if (!webservices.empty())
        exchange({{"type", DiagnosticsQueueType::WebserviceRequestQueue},
                  {"request_identifier", id},
                  {"webservice_requests", webservices}},
                 id);
    if (body.contains("enterprise") && !body["enterprise"].empty())
        exchange(
            {{"type", DiagnosticsQueueType::EnterpriseLogRequestQueue}, {"request_identifier", id}},
            id);
    return http::Response::json({{"id", id}}, 201);
}

}  // namespace

void set_diagnostics_channel(DiagnosticsChannel c) {
    std::lock_guard lk(g_channel_mutex);
    g_channel = std::move(c);
}

json send_diagnostics_message(const json& message) {
    auto logger = api_logger();
    DiagnosticsChannel c = channel();
    const std::string& site = fleethost::DIAGNOSTICS_SERVICE_DOMAIN();
    auto address = c.address_of(site);
    if (!address) {
        logger->error("Importer address for Diagnostics service domain not found");
        throw diagnostics_error(2);
    }
    json reply = messaging::IPCMessagingClient(address, message, c.secret(), logger).run(c.wait_ms);
    if (reply.is_object() && reply.empty()) {
        logger->warn(
            "Importer has restarted. Trying to get address for Diagnostics service domain");
        c.address_of(site);
    }
    return reply;
}

void register_diagnostics_api(rest::ApiRouter& router) {
    rest::ApiSection section(router, "system/", {rest::IsRootAdmin()});
    router.add_schema("DiangosticsSerializer",
                      rest::object_schema(
                          {{"servers", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                           {"webservices", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                           {"enterprise", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}));

    auto resource = std::make_shared<rest::ApiView>();
    resource->name = "SystemDiagnosticViewSet";
    resource->methods["GET"] = [](http::Request&) {
        return http::Response::json(
            rest::json::parse(exchange({{"type", DiagnosticsQueueType::ListRequestQueue}}).dump()));
    };
    resource->methods["POST"] = create;
    resource->docs["GET"] = {.summary = "The diagnostics requests the service holds."};
    resource->docs["POST"] = {.summary = "Starts a diagnostics bundle.",
                              .request_schema = "DiangosticsSerializer"};
    section.view("diagnostics", resource, "diagnostics-list");

    auto item = std::make_shared<rest::ApiView>();
    item->name = "SystemDiagnosticViewSet";
    item->methods["GET"] = [](http::Request& request) {
        const std::string id = request.params.at("identifier");
        return http::Response::json(
            rest::json::parse(exchange({{"type", DiagnosticsQueueType::StatusRequestQueue},
                                        {"request_identifier", id}},
                                       id)
                                  .dump()));
    };
    item->methods["DELETE"] = [](http::Request& request) {
        const std::string id = request.params.at("identifier");
        exchange({{"type", DiagnosticsQueueType::StopRequestQueue}, {"request_identifier", id}},
                 id);
        http::Response r;
        r.status = 200;
        r.content_type = "";
        return r;
    };
    item->docs["GET"] = {.summary = "The state of one diagnostics request."};
    item->docs["DELETE"] = {.summary = "Stops a diagnostics request."};
    section.view("diagnostics/<str:identifier>", item, "diagnostics-detail");

    auto submit = std::make_shared<rest::ApiView>();
    submit->name = "SystemDiagnosticViewSet";
    submit->methods["POST"] = [](http::Request& request) {
        const std::string id = request.params.at("identifier");
        json reply = exchange(
            {{"type", DiagnosticsQueueType::SubmitRequestQueue}, {"request_identifier", id}}, id);
        const std::string name = reply.is_string() ? reply.get<std::string>() : reply.dump();
        return http::Response::json(rest::json::array({"/supportredirect/" + name}), 201);
    };
    submit->docs["POST"] = {.summary = "Closes a diagnostics bundle for support."};
    section.view("diagnostics/<str:identifier>/submit", submit, "diagnostics-submit");
}

}  // namespace kestrane::diagnostics
