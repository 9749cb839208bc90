#include "webservice/services.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "versioning/models.hpp"

namespace kestrane::webservice {

namespace {

using nlohmann::json;

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool is_https(const std::string& url) {
    return url.starts_with(kHttps);
}
std::string as_http(const std::string& url) {
    return is_https(url) ? std::string(kHttp) + url.substr(kHttps.size()) : url;
}
std::string as_https(const std::string& url) {
    return url.starts_with(kHttp) ? std::string(kHttps) + url.substr(kHttp.size()) : url;
}

void send(const std::string& url, const std::string& key, const std::string& method,
          const json& parameters, Callbacks callbacks) {
    utils::make_external_request(url + CGI_WEB_DICT().at(key), method, parameters,
                                 std::move(callbacks.first), std::move(callbacks.second));
}

void health_request(const RunDbQuery& q, const GatewayRef& g, const std::string& url,
                    std::int64_t status) {
    send(url, "health", "GET", nullptr, check_health_web_cb(q, g, url, status));
}

void version_request(const RunDbQuery& q, const GatewayRef& g, const std::string& url,
                     std::int64_t status) {
    send(url, "version", "GET", nullptr, check_version_web_cb(q, g, url, status));
}

void admin_login(const RunDbQuery& q, const GatewayRef& g, const std::string& url) {
    Webservice row;
    row.adminPassword = g.adminPassword;
    const json body = {
        {"action", "login"}, {"u", g.adminUsername.value_or("")}, {"p", row.clearadminpassword()}};
    send(url, "service", "POST", body, remote_restriction_cb(q, g, url));
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

const std::map<std::string, std::string>& CGI_WEB_DICT() {
    static const std::map<std::string, std::string> d = {
        {"health", "/health.web"}, {"version", "/version.web"}, {"service", "/service.web"}};
    return d;
}

bool is_response_text_a_version(const std::string& text) {
    std::size_t i = 0;
    for (int group = 0; group < 4; ++group) {
        const std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i == start) return false;
        if (group < 3) {
            if (i >= text.size()) return false;
            ++i;  // any one character
        }
    }
    return true;
}

void check_if_status_not_connected(const RunDbQuery& run_db_query, const GatewayRef& gateway) {
    run_db_query([&](db::Database& d) {
        db::QuerySet<Webservice>(d)
            .filter("id", db::Value(gateway.id))
            .exclude("webserviceStatus__in",
                     std::vector<db::Value>{db::Value(LOCATING_WEBSERVICE_STATUS),
                                            db::Value(DISCONNECTED_WEBSERVICE_STATUS)})
            .update({{"webserviceStatus", db::Value(DISCONNECTED_WEBSERVICE_STATUS)}});
    });
}

void check_if_healthy_status_and_url(const RunDbQuery& run_db_query, const GatewayRef& gateway,
                                     const std::string& url, std::int64_t status_id) {
    run_db_query([&](db::Database& d) {
        auto row = db::QuerySet<Webservice>(d).filter("id", db::Value(gateway.id));
        row.filter(~(db::Q("address", db::Value(url)) &
                     db::Q("webserviceStatus", db::Value(status_id))))
            .update({{"address", db::Value(url)}, {"webserviceStatus", db::Value(status_id)}});
    });
}

void set_webservice_product_version(const RunDbQuery& run_db_query, const GatewayRef& gateway,
                                    const std::string& platform, const std::string& version) {
    run_db_query([&](db::Database& d) {
        db::Atomic tx(d);
        auto [p, made] =
            db::get_or_create<versioning::Platform>({{"name", db::Value(platform)}}, {}, d);
        (void)made;
        auto [v, fresh] = db::get_or_create<versioning::ProductVersion>(
            {{"name", db::Value(version)},
             {"platform", db::Value(p.id)},
             {"product", db::Value(versioning::ZQ_WEB)}},
            {}, d);
        (void)fresh;
        db::QuerySet<WebserviceProduct>(d)
            .filter("webservice", db::Value(gateway.id))
            .filter("productVersion__product", db::Value(versioning::ZQ_WEB))
            .remove(true);
        db::get_or_create<WebserviceProduct>(
            {{"webservice", db::Value(gateway.id)}, {"productVersion", db::Value(v.id)}}, {}, d);
    });
}

Callbacks remote_restriction_cb(RunDbQuery q, GatewayRef g, std::string url) {
    auto on_reply = [q, g, url](const utils::ExternalReply& reply) {
        std::int64_t status = REMOTE_WEBSERVICE_STATUS;
        bool read = false;
        try {
            const json body = json::parse(reply.body);
            const bool success = body.at("success").get<bool>();
            read = true;
            if (reply.status == 200 && success) status = HEALTHY_WEBSERVICE_STATUS;
        } catch (const std::exception&) {
        }
        if (read && reply.status == 200) {
            check_if_healthy_status_and_url(q, g, url, status);
            return;
        }
        // A refused or unreadable login still leaves the gateway's health to be learnt, so the
        // status shows the gateway's state rather than the one of the last pass.
        health_request(q, g, url, status);
    };
    auto on_failure = [q, g, url] {
        if (is_https(url)) {
            // Credentials go over plain HTTP only to an address stored as "http://".
            if (is_https(g.address)) {
                check_if_status_not_connected(q, g);
                return;
            }
            admin_login(q, g, as_http(url));
            return;
        }
        check_if_status_not_connected(q, g);
    };
    return {on_reply, on_failure};
}

Callbacks check_health_web_cb(RunDbQuery q, GatewayRef g, std::string url,
                              std::int64_t success_status) {
    auto on_reply = [q, g, url, success_status](const utils::ExternalReply& reply) {
        std::string version, platform;
        try {
            const json body = json::parse(reply.body);
            version = body.at("version").at("service").get<std::string>();
            platform = body.contains("platform") ? body.at("platform").get<std::string>()
                                                 : body.at("os").at("system").get<std::string>();
        } catch (const std::exception&) {
            version_request(q, g, url, REMOTE_WEBSERVICE_STATUS);
            return;
        }
        set_webservice_product_version(q, g, lower(platform), version);
        check_if_healthy_status_and_url(q, g, url, success_status);
    };
    auto on_failure = [q, g, url, success_status] {
        if (is_https(url)) {
            // An address stored with "https://" is never moved to plain HTTP: its version
            // page is asked over HTTPS instead.
            if (is_https(g.address)) {
                version_request(q, g, url, success_status);
                return;
            }
            health_request(q, g, as_http(url), success_status);
            return;
        }
        version_request(q, g, as_https(url), success_status);
    };
    return {on_reply, on_failure};
}

Callbacks check_version_web_cb(RunDbQuery q, GatewayRef g, std::string url,
                               std::int64_t success_status) {
    auto on_reply = [q, g, url, success_status](const utils::ExternalReply& reply) {
        if (reply.status == 200 && is_response_text_a_version(reply.body)) {
            set_webservice_product_version(q, g, UNKNOWN_STRING, reply.body);
            check_if_healthy_status_and_url(q, g, url, success_status);
            return;
        }
        check_if_status_not_connected(q, g);
    };
    auto on_failure = [q, g, url, success_status] {
        if (is_https(url) && !is_https(g.address)) {
            version_request(q, g, as_http(url), success_status);
            return;
        }
        check_if_status_not_connected(q, g);
    };
    return {on_reply, on_failure};
}

void ApplyWebInstallers::start() {
    std::vector<GatewayRef> gateways;
    run_db_query_([&](db::Database& d) {
        gateways.clear();
        for (auto& w : db::QuerySet<Webservice>(d).live().order_by({"id"}).all())
            gateways.push_back(
                {w.id, w.address, w.webserviceStatus_id, w.adminUsername, w.adminPassword});
    });
    for (const auto& g : gateways) {
        const bool admin = g.adminUsername && !g.adminUsername->empty() && g.adminPassword &&
                           !g.adminPassword->empty();
        if (admin)
            admin_login(run_db_query_, g, g.address);
        else
            health_request(run_db_query_, g, g.address, REMOTE_WEBSERVICE_STATUS);
    }
}

}  // namespace kestrane::webservice
