#include "oauth/views.hpp"

#include <mutex>

#include "api/api.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/request.hpp"
#include "organization/auth.hpp"
#include "settings/environment.hpp"
#include "utils/logging.hpp"

namespace kestrane::oauth {

namespace http = kestrane::framework::http;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> page_logger() {
    return utils::LOGGER_FACTORY().get_logger("webservice");
}

std::string route_or(const http::Request& r, const std::string& name, const std::string& fallback) {
    try {
        return r.app->reverse(name);
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string dashboard(const http::Request& r) {
    return route_or(r, "dashboard", "/");
}

// The provider's error answer for the log: outside text, escaped.
std::string error_text(const json& error) {
    return http::log_text(error.is_string() ? error.get<std::string>() : error.dump());
}

http::Response failed_login(http::Request& r) {
    http::error(r, AUTHENTICATION_FAILED_MESSAGE);
    return http::Response::redirect(route_or(r, "login", "/accounts/login/"));
}

std::string redirect_uri(const http::Request& r) {
    return r.absolute_uri(r.app->reverse("oauth_callback"));
}

http::Handler get_only(http::Handler h) {
    return [h = std::move(h)](http::Request& r) {
        if (r.method != "GET" && r.method != "HEAD") {
            auto resp = http::Response::text("Method Not Allowed", 405);
            resp.set_header("Allow", "GET, HEAD");
            return resp;
        }
        return h(r);
    };
}

// The process's copy of whether a provider is configured, for the login page.
struct ProviderOffer {
    std::mutex mutex;
    // The database the copy was read from (its object and where it connects).
    const db::Database* database = nullptr;
    std::string connection;
    bool known = false;
    bool offered = false;
    std::chrono::steady_clock::time_point read_at;
    // Raised by every save and removal of the provider in this process: a read that started
    // before one keeps nothing.
    std::uint64_t changes = 0;
    std::function<std::chrono::steady_clock::time_point()> now;
};

ProviderOffer& provider_offer() {
    static ProviderOffer offer;
    return offer;
}

std::chrono::steady_clock::time_point offer_now(const ProviderOffer& o) {
    return o.now ? o.now() : std::chrono::steady_clock::now();
}

// `_KN_OAUTH_PROVIDER_POLL_SECONDS`: how old the copy may grow before it is read again.
std::chrono::duration<double> offer_poll_period() {
    constexpr double fallback = 2;
    const double seconds = settings::env_double("_KN_OAUTH_PROVIDER_POLL_SECONDS", fallback);
    return std::chrono::duration<double>(seconds >= 0 ? seconds : fallback);
}

void forget_provider_offer() {
    auto& o = provider_offer();
    std::lock_guard lock(o.mutex);
    ++o.changes;
    o.known = false;
}

// A save or removal of the provider makes this process read it again at once, and once more
// when the saving transaction ends (a read between the two saw the row before the change).
void on_provider_changed() {
    forget_provider_offer();
    try {
        db::on_commit(forget_provider_offer);
    } catch (const std::exception&) {
        // No database to wait for: the copy is already forgotten.
    }
}

void connect_provider_offer() {
    static std::once_flag once;
    std::call_once(once, [] {
        db::connect_post_save<OAuthProvider>(
            [](const OAuthProvider&, bool) { on_provider_changed(); });
        db::connect_post_delete<OAuthProvider>([](const OAuthProvider&) { on_provider_changed(); });
    });
}

}  // namespace

bool provider_login_offered(db::Database& d) {
    connect_provider_offer();
    auto& o = provider_offer();
    std::uint64_t changes = 0;
    std::chrono::steady_clock::time_point read_at;
    {
        std::lock_guard lock(o.mutex);
        read_at = offer_now(o);
        if (o.known && o.database == &d && o.connection == d.config().connection_string &&
            read_at - o.read_at < offer_poll_period())
            return o.offered;
        changes = o.changes;
    }
    const bool offered = d.table_exists(OAuthProvider::meta().table) && get_provider(d).has_value();
    std::lock_guard lock(o.mutex);
    if (o.changes == changes) {
        o.database = &d;
        o.connection = d.config().connection_string;
        o.known = true;
        o.offered = offered;
        o.read_at = read_at;
    }
    return offered;
}

void set_provider_offer_clock(std::function<std::chrono::steady_clock::time_point()> now) {
    auto& o = provider_offer();
    std::lock_guard lock(o.mutex);
    o.now = std::move(now);
    ++o.changes;
    o.known = false;
}

void install_pages(http::Application& app, std::shared_ptr<OAuthAuthBackend> backend) {
    app.router().add(
        "oauthlogin/", get_only([backend](http::Request& r) {
            if (r.user) return http::Response::redirect(dashboard(r));
            const std::string state = make_state();
            const std::string verifier = make_code_verifier();
            r.session->set(kPendingLoginKey, {{"state", state}, {"code_verifier", verifier}});
            const json url =
                backend->handler().get_authorization_url(redirect_uri(r), state, verifier);
            if (url.contains("error")) {
                page_logger()->error("Unable to get authorization url: {}",
                                     error_text(url["error"]));
                return failed_login(r);
            }
            return http::Response::redirect(url["url"].get<std::string>());
        }),
        "oauthlogin");

    app.router().add(
        "oauth/callback/", get_only([backend](http::Request& r) {
            if (r.user) return http::Response::redirect(dashboard(r));
            const json pending = r.session->pop(kPendingLoginKey);
            const std::string code = r.GET.get_or("code", "");
            if (code.empty() || !pending.is_object() ||
                r.GET.get_or("state", "") != pending.value("state", "") ||
                pending.value("state", "").empty())
                return failed_login(r);
            auto log = page_logger();
            try {
                const json tokens = backend->handler().exchange_code_for_tokens(
                    code, redirect_uri(r), pending.value("code_verifier", ""));
                if (tokens.contains("error")) {
                    // The cause (a refused certificate, the provider's error answer) names no
                    // secret of the request.
                    log->error("Failed to exchange authorization code for tokens: {}{}",
                               error_text(tokens["error"]),
                               tokens.contains("details")
                                   ? " (" + error_text(tokens["details"]) + ")"
                                   : std::string());
                    return failed_login(r);
                }
                if (!tokens.contains("access_token") || !tokens["access_token"].is_string()) {
                    log->error("No access token received from OAuth provider");
                    return failed_login(r);
                }
                if (!backend->create_oauth_user(tokens)) {
                    log->error("Unable to verify and decode access token for OAuth user");
                    return failed_login(r);
                }
                auto user = backend->authenticate_token(tokens["access_token"].get<std::string>());
                if (!user) {
                    log->error(
                        "OAuth authentication failed - backend returned no user for access token");
                    return failed_login(r);
                }
                http::login(r, organization::to_auth_user(*user), OAuthAuthBackend::NAME);
                log->info("OAuth authentication successful for user {}",
                          http::log_text(user->username));
                return http::Response::redirect(
                    http::safe_redirect_target(r.GET.get_or("next", ""), dashboard(r)));
            } catch (const OAuthClaimRefused& e) {
                // Logged where it was refused; the user learns what to have corrected.
                http::error(r, e.what());
                return http::Response::redirect(route_or(r, "login", "/accounts/login/"));
            } catch (const std::exception& e) {
                log->error("Error during OAuth callback processing: {}", http::log_text(e.what()));
                return failed_login(r);
            }
        }),
        "oauth_callback");

    // The login page offers the provider's login while one is configured (from the process's
    // copy: no statement while it is fresh).
    connect_provider_offer();
    app.add_context_processor([](http::Request& r) -> json {
        if (r.route_name != "login" || !db::Database::default_database() ||
            !provider_login_offered(db::Database::get()))
            return json::object();
        return {{"oauth_login_url", r.app->reverse("oauthlogin")}};
    });

    // The administration of the provider and its group associations: pages of the
    // single-page application, working through the REST resources, for root administrators.
    const http::Handler spa = http::root_required(api::single_page_application);
    // The provider settings screen: the shell with its script, which reads and writes the
    // provider through "api/oauth/providers".
    app.router().add("idpsetup/", http::root_required([](http::Request& r) {
                         return r.app->render(r, "oauth/idpsetup.html", json::object());
                     }),
                     "idpsetup");
    app.router().add("oauthrolemanager/", spa, "oauthrolemanager");
    app.router().add("addoauthrole/", spa, "addoauthrole");
    app.router().add("oauthroledetails/<int:id>/", spa, "oauthroledetails");
}

}  // namespace kestrane::oauth
