#include "proxy/serializers.hpp"

#include <arpa/inet.h>
#include <soci/soci.h>

#include <mutex>
#include <regex>

#include "framework/db/connection.hpp"
#include "framework/rest/viewsets.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/installation_secret.hpp"
#include "proxy/models.hpp"
#include "settings/environment.hpp"
#include "utils/logging.hpp"

namespace kestrane::proxy {

namespace db = framework::db;
namespace rest = framework::rest;
using nlohmann::json;

namespace {

bool valid_host(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.back() != ']') return false;
        in6_addr a6{};
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1;
    }
    static const std::regex ipv4(
        R"(^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$)");
    if (std::regex_match(host, ipv4)) return true;
    static const std::regex name(
        R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+([a-z]{2,63}|xn--[a-z0-9]{1,59})\.?$)",
        std::regex::icase);
    return host == "localhost" || std::regex_match(host, name);
}

std::mutex g_channel_mutex;
ProxyServiceChannel g_channel;

ProxyServiceChannel channel() {
    ProxyServiceChannel c;
    {
        std::lock_guard lk(g_channel_mutex);
        c = g_channel;
    }
    if (!c.secret) c.secret = [] { return messaging::installation_secret(settings::site_root()); };
    if (!c.logger) c.logger = utils::LOGGER_FACTORY().get_logger("api");
    if (c.wait_ms <= 0) c.wait_ms = messaging::KTR_PROXY_TIMEOUT;
    return c;
}

}  // namespace

bool is_valid_url(const std::string& text) {
    if (text.empty() || text.size() > 2048) return false;
    static const std::regex shape(
        R"(^(https?|ftps?)://(([^\s:@/]+(:[^\s:@/]*)?)@)?([^\s/?#:\[\]]+|\[[0-9a-f:.]+\])(:(\d{1,5}))?([/?#]\S*)?$)",
        std::regex::icase);
    std::smatch m;
    if (!std::regex_match(text, m, shape)) return false;
    if (m[7].matched && std::stol(m[7].str()) > 65535) return false;
    return valid_host(m[5].str());
}

void set_proxy_service_channel(ProxyServiceChannel c) {
    std::lock_guard lk(g_channel_mutex);
    g_channel = std::move(c);
}

void send_zqproxy_address_to_ktr_proxy(const std::optional<std::string>& address) {
    const ProxyServiceChannel c = channel();
    const std::string shown = address.value_or("None");
    try {
        db::Database::Lease lease(db::Database::get());
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        std::string own;
        soci::indicator ind = soci::i_null;
        sessions() << "SELECT domain FROM django_site WHERE id = :id",
            soci::use(messaging::kCurrentSiteId), soci::into(own, ind);
        if (!sessions().got_data() || ind != soci::i_ok) own.clear();
        const json data = {{"address", address ? json(*address) : json(nullptr)}, {"site_id", own}};
        const json reply =
            messaging::make_request_to_proxy("post", data, "zqproxy_address_list", json::object(),
                                             sessions, c.secret(), c.logger, c.wait_ms);
        if (reply.is_null() || reply.empty()) {
            c.logger->error("Timeout with proxy service, unable to send zqproxy address: {}",
                            shown);
            return;
        }
        if (reply.value("status", "") == messaging::ResponseStatuses::Error)
            c.logger->error("Error sending zqproxy address {}: {}", shown,
                            reply.value("errors", json::array()).dump());
    } catch (const std::exception& e) {
        c.logger->error("Error sending zqproxy address {}: {}", shown, e.what());
    }
}

std::shared_ptr<const rest::ModelSerializer> ProxySerializer() {
    static const auto s = [] {
        auto out = std::make_shared<rest::SerializerOf<ZqProxySite>>("ProxySerializer");
        out->fields({"id", "name", "domain"}).read_only({"id", "name"});
        out->validator([](ZqProxySite& row, rest::ErrorMap&, const rest::SerializerContext& ctx) {
            bool given = !ctx.request;
            if (ctx.request) {
                const json body = rest::request_data(*ctx.request);
                given = body.is_object() && body.contains("domain") && !body["domain"].is_null();
            }
            if (given && !is_valid_url(row.domain))
                throw rest::ValidationError::detail(INVALID_URL_MESSAGE);
            send_zqproxy_address_to_ktr_proxy(given ? std::optional<std::string>(row.domain)
                                                    : std::nullopt);
        });
        return std::shared_ptr<const rest::ModelSerializer>(out);
    }();
    return s;
}

}  // namespace kestrane::proxy
