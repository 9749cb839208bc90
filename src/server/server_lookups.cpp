#include "server/server_lookups.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "event/operations.hpp"
#include "event/serializers.hpp"
#include "framework/rest/page.hpp"
#include "framework/scope/scope.hpp"
#include "organization/models.hpp"
#include "server/metadata.hpp"

namespace kestrane::server {

namespace http = framework::http;
namespace rest = framework::rest;
namespace scope = framework::scope;
using json = rest::json;
using db::Q;
using db::Value;

std::shared_ptr<spdlog::logger> api_log() {
    auto l = spdlog::get("api");
    return l ? l : spdlog::default_logger();
}

namespace {

// ---- device queries handed in by the device modules ----

std::mutex& devices_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, ServerDeviceRows>& device_rows() {
    static std::map<std::string, ServerDeviceRows> rows;
    return rows;
}

bool is_device_key(const std::string& key) {
    for (const char* k : SERVER_DEVICE_KEYS)
        if (key == k) return true;
    return false;
}

// ---- representations ----

// slug, event (identifier), user (slug).
std::shared_ptr<const rest::ModelSerializer> ServerAlertSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::SerializerOf<ServerAlert>>("ServerAlertSerializer");
        s->fields({"slug", "event"});
        s->read_only({"slug", "event"});
        event::user_slug_field(*s);
        return s;
    }();
    return s;
}

// id, name, isWarning, isError, isDetached (0 or 1).
std::shared_ptr<const rest::ModelSerializer> ServerStatusSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s =
            std::make_shared<rest::ModelSerializer>(ServerStatus::meta(), "ServerStatusSerializer");
        s->fields({"id", "name", "isWarning", "isError", "isDetached"});
        s->read_only({"id", "name", "isWarning", "isError", "isDetached"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ConnectionTypeSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = rest::BaseTypesSerializer(ConnectionType::meta(), "ConnectionTypeSerializer");
        s->read_only({"id", "name"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerModelSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = rest::BaseTypesSerializer(ServerModel::meta(), "ServerModelSerializer");
        s->read_only({"id", "name"});
        return s;
    }();
    return s;
}

// ---- the actions ----

// The live recorders the request's user may see.
db::QueryCore visible_servers(http::Request& r) {
    return scope::apply(r, db::nondeleted<Server>().core());
}

rest::ViewSetAction lookup(const char* path, bool detail, std::string summary) {
    rest::ViewSetAction a;
    a.path = path;
    a.detail = detail;
    a.docs["GET"] = {.summary = std::move(summary)};
    return a;
}

// A failed metadata lookup ({"status", "data"}): the message as a JSON string. The lookup has
// logged it.
http::Response metadata_failure(const nlohmann::json& failure) {
    return http::Response::json(json(failure.at("data").get<std::string>()),
                                failure.at("status").get<int>());
}

// The record's representation (server_metadata_json) with "id" first.
json record_json(const options::Metadata& m) {
    const nlohmann::json fields = server_metadata_json(m);
    json out = json::object();
    out["id"] = m.id;
    for (const auto& [key, value] : fields.items())
        if (key != "id")
            out[key] = value.is_null() ? json(nullptr) : json(value.get<std::string>());
    return out;
}

http::Response user_alerts(http::Request& r, const std::string&) {
    const auto user = organization::acting_user(r);
    auto rows = db::QuerySet<ServerAlert>()
                    .filter("user", Value(user.id))
                    .filter("removalDate__isnull", Value(true))
                    .order_by({"id"});
    return http::Response::json(rest::page_of(r, rows.core(), ServerAlertSerializer()));
}

// A page of the visible recorders by name with their visible devices: the recorders first, then
// one statement per device kind for the whole page.
http::Response server_devices(http::Request& r, const std::string&) {
    organization::acting_user(r);
    db::QueryCore servers = visible_servers(r);
    if (auto slug = r.GET.get("slug")) servers.add(Q("slug", Value(*slug)));
    servers.set_order({"name", "id"});
    static const rest::ApiPagination pagination;
    const long long count = servers.count();
    const long long limit = pagination.limit(r.GET), offset = pagination.offset(r.GET);
    servers.set_limit(limit, offset);

    json results = json::array();
    std::unordered_map<std::int64_t, std::size_t> row_of;
    std::vector<Value> ids;
    for (auto& row : servers.values({"id", "slug", "name", "group"})) {
        const std::int64_t id = db::value_to_int(row[0].second);
        row_of[id] = results.size();
        ids.push_back(Value(id));
        results.push_back({{"slug", db::to_text(row[1].second)},
                           {"name", db::to_text(row[2].second)},
                           {"group_id", db::value_to_int(row[3].second)},
                           {"audioInputs", json::array()},
                           {"serialPorts", json::array()},
                           {"cameras", json::array()},
                           {"softTriggers", json::array()}});
    }
    if (!ids.empty()) {
        std::map<std::string, ServerDeviceRows> provided;
        {
            std::lock_guard<std::mutex> lock(devices_mutex());
            provided = device_rows();
        }
        for (const char* key : SERVER_DEVICE_KEYS) {
            auto it = provided.find(key);
            if (it == provided.end()) continue;
            db::QueryCore rows = it->second(r);
            rows.add(Q("server__in", ids));
            rows.set_order({"name", "id"});
            for (auto& row : rows.values({"server", "slug", "name"})) {
                auto at = row_of.find(db::value_to_int(row[0].second));
                if (at == row_of.end()) continue;
                results[at->second][key].push_back(
                    {{"slug", db::to_text(row[1].second)}, {"name", db::to_text(row[2].second)}});
            }
        }
    }
    return http::Response::json(pagination.page(r, count, limit, offset, std::move(results)));
}

http::Response status_table(http::Request& r, const std::string&) {
    organization::acting_user(r);
    return http::Response::json(rest::page_of(
        r, db::objects<ServerStatus>().order_by({"id"}).core(), ServerStatusSerializer()));
}

http::Response connection_type_table(http::Request& r, const std::string&) {
    organization::acting_user(r);
    return http::Response::json(rest::page_of(
        r, db::objects<ConnectionType>().order_by({"id"}).core(), ConnectionTypeSerializer()));
}

http::Response model_table(http::Request& r, const std::string&) {
    organization::acting_user(r);
    return http::Response::json(rest::page_of(
        r, db::objects<ServerModel>().order_by({"name", "id"}).core(), ServerModelSerializer()));
}

// Counts over the visible live recorders by the flags of their status.
http::Response health_counts(http::Request& r, const std::string&) {
    organization::acting_user(r);
    return http::Response::json(status_health_counts(visible_servers(r), "serverStatus"));
}

http::Response metadata_records(http::Request& r, const std::string&) {
    organization::acting_user(r);
    auto [result, failed] =
        MetadataUtils(r, api_log(), std::nullopt, std::nullopt).get_servers_metadatas_list();
    if (failed) return metadata_failure(std::get<nlohmann::json>(result));
    const auto& records = std::get<std::vector<options::Metadata>>(result);
    static const rest::ApiPagination pagination;
    const long long limit = pagination.limit(r.GET), offset = pagination.offset(r.GET);
    const long long count = static_cast<long long>(records.size());
    json page = json::array();
    for (long long i = offset; i < count && i < offset + limit; ++i)
        page.push_back(record_json(records[static_cast<std::size_t>(i)]));
    return http::Response::json(pagination.page(r, count, limit, offset, std::move(page)));
}

http::Response metadata_record(http::Request& r, const std::string& slug) {
    organization::acting_user(r);
    auto [result, failed] =
        MetadataUtils(r, api_log(), slug, std::nullopt).get_server_metadata_detail();
    if (failed) return metadata_failure(std::get<nlohmann::json>(result));
    return http::Response::json(record_json(std::get<options::Metadata>(result)));
}

}  // namespace

json status_health_counts(const db::QueryCore& rows, const std::string& status) {
    auto count = [&](const char* flag) {
        db::QueryCore flagged = rows;
        if (flag) flagged.add(Q(status + "__" + flag, Value(std::int64_t{1})));
        return flagged.count();
    };
    const long long total = count(nullptr);
    const long long error = count("isError"), warning = count("isWarning"),
                    maintenance = count("isDetached");
    json out = json::object();
    out["error"] = error;
    out["warning"] = warning;
    out["healthy"] = total - error - warning - maintenance;
    out["maintenance"] = maintenance;
    return out;
}

void provide_server_devices(const std::string& key, ServerDeviceRows rows) {
    if (!is_device_key(key)) throw std::invalid_argument("no device list of servers named " + key);
    std::lock_guard<std::mutex> lock(devices_mutex());
    device_rows()[key] = std::move(rows);
}

void reset_server_devices() {
    std::lock_guard<std::mutex> lock(devices_mutex());
    device_rows().clear();
}

std::vector<rest::ViewSetAction> server_lookup_actions() {
    std::vector<rest::ViewSetAction> out;
    auto add = [&](const char* path, bool detail, std::string summary,
                   rest::ViewSetAction::Handler h, std::string operation_id = "") {
        auto a = lookup(path, detail, std::move(summary));
        a.methods["GET"] = std::move(h);
        a.docs["GET"].operation_id = std::move(operation_id);
        out.push_back(std::move(a));
    };
    add("alerts", false, "The acting user's server alerts.", user_alerts);
    add("devices", false, "The devices of each visible server.", server_devices);
    add("statuses", false, "The server statuses.", status_table);
    add("health", false, "Health counts of the visible servers.", health_counts);
    add("connectiontypes", false, "The connection types.", connection_type_table);
    add("serverModels", false, "The recorder models.", model_table);
    add("metadatas", false, "The asset metadata records of the visible servers.", metadata_records,
        "servers_metadatas_list");
    add("metadata", true, "The asset metadata record of one server.", metadata_record,
        "servers_metadata_read");
    out.back().docs["GET"].response_schema = "ServerMetadata";
    return out;
}

}  // namespace kestrane::server
