#include "server/removals.hpp"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "report/models.hpp"
#include "schedule/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::server {

using db::Value;

std::string removal_safe_name(const std::string& name) {
    std::string out;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' || c == '+' ||
            c == '-' || c == '_')
            out.push_back(c);
    return out;
}

namespace {

bool has_live_server(std::int64_t webservice_id, db::Database& d) {
    return db::nondeleted<Server>(d).filter("webservice", Value(webservice_id)).exists();
}

}  // namespace

ServerRemoval remove_server(Server& server, const organization::EnterpriseUser& user,
                            db::Database& d) {
    ServerRemoval out;
    db::atomic(
        [&] {
            server.remove(false, d);
            if (server.webservice_id && !has_live_server(*server.webservice_id, d)) {
                auto gateway = db::nondeleted<webservice::Webservice>(d)
                                   .filter("id", Value(*server.webservice_id))
                                   .first();
                if (gateway) {
                    db::remove(*gateway, false, d);
                    out.webservice_removed = true;
                }
            }
            report::AuditTrail::create_audit(user, "deleted server", d);
        },
        d);
    return out;
}

void restore_server(Server& server, db::Database& d) {
    db::atomic(
        [&] {
            server.removalDate.reset();
            server.save(d);
            if (!server.webservice_id) return;
            auto gateway = db::objects<webservice::Webservice>(d)
                               .filter("id", Value(*server.webservice_id))
                               .filter("removalDate__isnull", false)
                               .first();
            if (gateway) db::undelete(*gateway, true, d);
        },
        d);
}

long long restore_used_webservices(db::Database& d) {
    long long restored = 0;
    db::atomic(
        [&] {
            auto used = db::nondeleted<Server>(d).filter("webservice__isnull", false).core();
            for (auto& gateway : db::objects<webservice::Webservice>(d)
                                     .filter("removalDate__isnull", false)
                                     .filter("id__in", db::select_of(used, "webservice"))
                                     .all()) {
                db::undelete(gateway, true, d);
                ++restored;
            }
        },
        d);
    return restored;
}

std::vector<std::string> remove_server_config(ServerConfig& config, db::Database& d) {
    std::vector<std::string> slugs;
    db::atomic(
        [&] {
            for (auto& change : db::nondeleted<ScheduledConfigChange>(d)
                                    .filter("config", Value(config.id))
                                    .order_by({"id"})
                                    .all()) {
                if (change.scheduledAction_id) {
                    auto action = db::objects<schedule::ScheduledAction>(d)
                                      .filter("id", Value(*change.scheduledAction_id))
                                      .first();
                    if (action) slugs.push_back(action->slug);
                }
                remove_item(change, false, d);
            }
            db::remove(config, false, d);
        },
        d);
    return slugs;
}

long long restore_server_config(ServerConfig& config, const db::QueryCore& visible,
                                const std::vector<std::string>& action_slugs, db::Database& d) {
    long long restored = 0;
    db::atomic(
        [&] {
            db::undelete(config, true, d);
            if (action_slugs.empty()) return;
            std::vector<Value> slugs(action_slugs.begin(), action_slugs.end());
            db::QueryCore changes = visible;
            changes.add(db::Q("config", Value(config.id)));
            changes.add(db::Q("removalDate__isnull", Value(false)));
            changes.add(db::Q("scheduledAction__slug__in", std::move(slugs)));
            for (auto& change : db::objects<ScheduledConfigChange>(d)
                                    .filter("id__in", db::select_of(changes))
                                    .order_by({"id"})
                                    .all()) {
                undelete_item(change, d);
                ++restored;
            }
        },
        d);
    return restored;
}

std::string memory_total_text(std::int64_t bytes) {
    constexpr std::int64_t GB = 1073741824, MB = 1048576;
    if (bytes < GB) return fmt::format("{:.2f}MB", static_cast<double>(bytes) / MB);
    return fmt::format("{:.2f}GB", static_cast<double>(bytes) / GB);
}

std::string hostname_url(const std::string& domain) {
    return domain.rfind("http", 0) == 0 ? domain : "http://" + domain;
}

std::string processors_text(const std::string& stored) {
    auto v = nlohmann::json::parse(stored, nullptr, false);
    if (v.is_discarded()) return stored;
    if (!v.is_array() && !v.is_object()) return v.is_string() ? v.get<std::string>() : v.dump();
    std::string out;
    for (const auto& item : v) {
        if (!out.empty()) out += ",";
        out += item.is_string() ? item.get<std::string>() : item.dump();
    }
    return out;
}

}  // namespace kestrane::server
