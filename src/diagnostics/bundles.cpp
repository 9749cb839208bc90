#include "diagnostics/bundles.hpp"

#include <spdlog/spdlog.h>

#include "camera/models.hpp"
#include "domain/models.hpp"
#include "failover/models.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "utils/masking.hpp"
#include "webservice/models.hpp"

namespace kestrane::diagnostics {

ojson value_json(const db::Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* t = std::get_if<db::DateTime>(&v)) {
        std::string s = db::format_datetime(*t);
        s[10] = 'T';
        return s + "+00:00";
    }
    return nullptr;
}

namespace {

// Rows of `Row` (live ones only on soft-delete models) counted per status of the status table
// `Status`, whose foreign key is `status_field`: one count per status, a fixed small table.
template <class Status, class Row>
ojson count_per_status(const std::string& status_field, db::Database& d) {
    ojson out = ojson::array();
    for (const auto& s : db::objects<Status>(d).order_by({"id"}).all()) {
        auto rows = db::objects<Row>(d).filter(status_field, s.id);
        if (!Row::meta().soft_delete_field.empty()) rows = rows.live();
        out.push_back({{"count", rows.count()}, {"status", s.name}});
    }
    return out;
}

}  // namespace

ojson get_servers_status(db::Database& d) {
    return count_per_status<server::ServerStatus, server::Server>("serverStatus_id", d);
}

ojson get_cameras_status(db::Database& d) {
    return count_per_status<camera::CameraStatus, camera::Camera>("status_id", d);
}

ojson get_webservices_status(db::Database& d) {
    return count_per_status<webservice::WebserviceStatus, webservice::Webservice>(
        "webserviceStatus_id", d);
}

ojson get_user_roles(db::Database& d) {
    auto live = db::objects<organization::UserRole>(d).live();
    return {{"managed_user_roles", live.filter("group_id__isnull", false).count()},
            {"unmanaged_user_roles", live.filter("group_id__isnull", true).count()}};
}

long long get_num_users(db::Database& d) {
    return db::objects<organization::EnterpriseUser>(d).live().count();
}

ojson get_domain_associations(db::Database& d) {
    ojson settings = ojson::object();
    const db::ModelMeta& m = domain::Domain::meta();
    std::vector<std::string> fields;
    for (const auto& f : m.fields)
        if (!utils::is_password_like(f.name)) fields.push_back(f.name);
    auto first = db::objects<domain::Domain>(d).live().order_by({"id"}).slice(0, 1).values(fields);
    if (!first.empty())
        for (const auto& [name, v] : first.front()) settings[name] = value_json(v);
    ojson associations = ojson::array();
    for (const auto& row :
         db::objects<domain::DomainGroupEnterpriseGroup>(d).order_by({"id"}).values(
             {"group__name", "domaingroup__name"}))
        associations.push_back({{"enterprise_group", value_json(row[0].second)},
                                {"domain_group", value_json(row[1].second)}});
    return {{"settings", settings},
            {"users_count", db::objects<domain::DomainUser>(d).count()},
            {"groups_count", db::objects<domain::DomainGroup>(d).count()},
            {"associations", associations}};
}

ojson get_failover_data(db::Database& d) {
    auto members = [](const std::vector<db::Row>& rows) {
        ojson out = ojson::array();
        for (const auto& r : rows)
            out.push_back({{"server", value_json(r[0].second)},
                           {"status", value_json(r[1].second)},
                           {"group", value_json(r[2].second)}});
        return out;
    };
    ojson spares = members(
        db::objects<failover::FailoverGroupSpare>(d)
            .order_by({"server_id"})
            .values({"server__name", "server__failoverStatus__name", "failoverGroup__name"}));
    ojson protected_servers =
        members(db::objects<failover::FailoverGroupServer>(d).order_by({"id"}).values(
            {"server__name", "server__failoverStatus__name", "failoverGroup__name"}));
    ojson active = ojson::array();
    for (const auto& r : db::objects<failover::FailedOverServer>(d).order_by({"id"}).values(
             {"manualFailover", "manualFailback", "failoverGroupServer__server__name",
              "failoverGroupSpare__server__name"}))
        active.push_back({{"manualFailover", value_json(r[0].second)},
                          {"manualFailback", value_json(r[1].second)},
                          {"failoverGroupServer__server__name", value_json(r[2].second)},
                          {"failoverGroupSpare__server__name", value_json(r[3].second)}});
    return {{"spare_servers", spares},
            {"protected_servers", protected_servers},
            {"active_failedover", active}};
}

PreparedRequests prepare_server_requests(const std::filesystem::path& servers_path,
                                         const nlohmann::json& server_requests,
                                         const std::shared_ptr<spdlog::logger>& logger) {
    PreparedRequests out;
    const auto root = std::filesystem::weakly_canonical(servers_path);
    for (const auto& request : server_requests) {
        if (!request.is_array() || request.size() < 4) continue;
        const std::int64_t id = request[0].get<std::int64_t>();
        // The server's name is outside input: it names one folder inside the servers folder.
        std::string name = request[1].is_string() ? request[1].get<std::string>() : "";
        name = std::filesystem::path(name).filename().string();
        if (name.empty() || name == "." || name == "..") name = std::to_string(id);
        const auto folder = root / name;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            logger->error("Unable to create {} due to {}", folder.string(), ec.message());
            return out;
        }
        for (const auto& kind : request[3]) {
            const int k = kind.is_number_integer() ? kind.get<int>() : -1;
            if (k == 0 || k == 3) {
                const std::string kind_name = k == 0 ? "Server Logs" : "Audit Logs";
                out.logs.push_back({id, request[2], folder / kind_name, kind_name});
            } else if (k == 1) {
                out.configs.push_back({id, folder});
            }
        }
    }
    return out;
}

}  // namespace kestrane::diagnostics
