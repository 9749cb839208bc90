#include "webserver/web_server.hpp"

#include "framework/forms/forms.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/tls.hpp"
#include "framework/net/descriptors.hpp"
#include "framework/views/menu_extras.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace kestrane::webserver {

namespace http = framework::http;
namespace forms = framework::forms;

std::function<soci::session&()> per_thread_connections(const std::string& connect) {
    return http::per_thread_sessions(connect);
}

WebServer::WebServer(WebServerOptions options, std::shared_ptr<spdlog::logger> logger)
    : options_(std::move(options)), logger_(std::move(logger)) {
    framework::templates::EngineOptions eo;
    eo.dirs = options_.template_dirs;
    eo.time_zone = options_.time_zone;
    eo.check_modified = options_.reload_templates;
    engine_ = std::make_shared<framework::templates::Engine>(eo);
    framework::views::add_shell_libraries(*engine_);

    http::AppOptions ao;
    ao.allowed_hosts = options_.allowed_hosts;
    ao.body_limits = options_.body_limits;
    ao.max_form_fields = options_.max_form_fields;
    app_ = std::make_unique<http::Application>(ao, logger_, engine_);
    auth_ = std::make_shared<http::Authenticator>();
    connections_ =
        options_.connections ? options_.connections : per_thread_connections(options_.database);
    sessions_ = std::make_shared<http::SqlSessionStore>(connections_);
    // Sessions are read on every request; a short cache spares most of those reads. Other
    // processes of the site see this process's changes at once (the cache writes through) and
    // this process sees theirs within the cache window.
    cached_sessions_ = std::make_shared<http::CachingSessionStore>(sessions_);

    http::SecurityHeaderOptions sh;
    sh.hsts_seconds = options_.hsts_seconds;
    app_->use(http::security_headers_middleware(sh));
    // Sessions come from the cookie only: a key in an address would end up in histories and
    // logs. The desktop client's launch address carries a one-time launch token instead.
    app_->use(http::session_middleware(cached_sessions_));
    // Logins that answer with credentials refuse plain HTTP once the site serves HTTPS; the
    // HTTPS listener starts before the plain one, so this is set before any request comes.
    app_->use([this](http::Request& req, const http::Next& next) {
        if (https_) req.attributes["https_available"] = true;
        return next(req);
    });
    app_->use(http::exception_middleware(logger_));
    app_->use(http::csrf_middleware());
    app_->use(http::authentication_middleware(auth_));
    add_shell_routes();
}

WebServer::~WebServer() {
    stop();
}

static forms::Form login_form() {
    forms::Form f;
    auto user = std::make_shared<forms::CharField>();
    user->max_length = 150;
    user->label = "Username";
    user->attrs["autocomplete"] = "username";
    auto pass = std::make_shared<forms::CharField>();
    pass->widget = forms::Widget::Password;
    pass->strip = false;
    pass->label = "Password";
    pass->attrs["autocomplete"] = "current-password";
    f.add("username", user);
    f.add("password", pass);
    return f;
}

void WebServer::add_shell_routes() {
    auto& r = app_->router();
    r.add("",
          [this](http::Request& req) {
              // A site with a dashboard lands there (its route "dashboard" at the root, added
              // after this one); the start page stands in for it otherwise.
              for (const auto& route : app_->router().routes())
                  if (route.name == "dashboard" && route.pattern.empty()) return route.handler(req);
              return app_->render(req, "home.html");
          },
          // The desktop client posts its login here without a page, hence without a token.
          "home", {.csrf_exempt = true});
    // The empty form every GET shows, built once: the page reads it in place.
    auto empty_form = std::make_shared<const nlohmann::json>(login_form().to_template());
    // The login page: the sign-in form, and the messages other pages left for it.
    auto user_login = [this, empty_form](http::Request& req) {
        const std::string next =
            http::safe_redirect_target(req.GET.get_or("next", req.POST.get_or("next", "")), "/");
        if (req.method != "POST")
            return app_->render(req, "registration/login.html", {{"next", next}},
                                {{"form", empty_form}});
        forms::Form form = login_form();
        form.bind(req.POST.items());
        if (form.is_valid()) {
            const std::string username = form.cleaned_data()["username"].get<std::string>();
            // Counted whether or not the request is logged in already.
            auto attempt =
                auth_->try_login(req, username, form.cleaned_data()["password"].get<std::string>());
            if (attempt.outcome == http::PasswordCheck::Accepted && attempt.user) {
                http::login(req, attempt.user->first, attempt.user->second);
                logger_->info("User {} logged in from {}",
                              http::log_text(attempt.user->first.username), req.remote_addr);
                return http::Response::redirect(next);
            }
            if (attempt.outcome == http::PasswordCheck::LockedOut) {
                logger_->warn("Locked-out login for '{}' from {}", http::log_text(username),
                              req.remote_addr);
                form.add_error("", http::kLockedOutMessage);
            } else {
                logger_->warn("Failed login for '{}' from {}", http::log_text(username),
                              req.remote_addr);
                form.add_error("",
                               "Please enter a correct username and password. Note that "
                               "both fields may be case-sensitive.");
            }
        }
        return app_->render(req, "registration/login.html",
                            {{"form", form.to_template()}, {"next", next}});
    };
    r.add("accounts/login/", user_login, "login");
    r.add(
        "accounts/logout/",
        [this](http::Request& req) {
            if (req.method != "POST") return app_->render(req, "registration/logout_confirm.html");
            http::logout(req);
            return http::Response::redirect(app_->reverse("login"));
        },
        "logout");
    if (!options_.static_dir.empty())
        r.add("static/<path:path>", http::static_files(options_.static_dir), "static");
}

void WebServer::start() {
    // The session table is ours until the data framework's migrations take it over.
    sessions_->create_table();

    http::ServerOptions so;
    so.address = options_.bind_address;
    so.max_threads = options_.max_threads;
    so.header_timeout = options_.header_timeout;
    so.body_timeout = options_.body_timeout;
    so.idle_timeout = options_.idle_timeout;
    so.max_connections_per_address = options_.max_connections_per_address;

    bool tls_ok = false;
    if (options_.https_port) {
        if (options_.cert_file.empty() || options_.key_file.empty()) {
            logger_->warn(
                "HTTPS port {} is configured without a certificate and key; HTTPS is not started.",
                *options_.https_port);
        } else {
            try {
                http::validate_ssl_keyfile(options_.key_file);
                http::validate_ssl_certfile(options_.cert_file);
                http::validate_ssl_pair(options_.key_file, options_.cert_file);
                tls_ok = true;
            } catch (const http::SSLValidationError& e) {
                logger_->error("{} HTTPS is not started.", e.what());
            }
        }
    }
    // The listeners share the process's descriptors; each keeps its connections to its part of
    // them, less a reserve for the log files, the database connections of the handler threads
    // (a few descriptors each with SQLite's journal files), the threads' own event descriptors,
    // the templates and static files being read and the libraries.
    const int listeners = (tls_ok ? 1 : 0) + (options_.http_port ? 1 : 0);
    if (listeners > 0) {
        const int threads =
            options_.max_threads > 0
                ? options_.max_threads
                : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
        const std::uint64_t reserve = 64 + 6 * static_cast<std::uint64_t>(threads * listeners);
        const std::uint64_t share = framework::net::connection_budget(reserve) / listeners;
        so.max_connections = static_cast<int>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(options_.max_connections), share));
        so.max_connections_per_address =
            std::min(so.max_connections_per_address, so.max_connections);
        if (so.max_connections < options_.max_connections)
            logger_->info(
                "The descriptor limit of {} leaves each web listener {} connections at most",
                framework::net::descriptor_limit(), so.max_connections);
    }
    if (tls_ok) {
        so.port = *options_.https_port;
        https_ = std::make_unique<http::HttpServer>(
            app_->handler_factory(true), so,
            http::make_server_tls_context(options_.key_file, options_.cert_file), logger_);
        https_->start();
        logger_->info("HTTPS server listening on {}:{}", so.address, https_->port());
    }
    if (options_.http_port) {
        so.port = *options_.http_port;
        redirecting_ = options_.redirect_http_to_https && https_;
        if (options_.redirect_http_to_https && options_.https_port && !https_)
            logger_->warn("HTTP is not redirected to HTTPS because HTTPS is not running.");
        auto factory = redirecting_ ? http::https_redirect_factory(https_->port(),
                                                                   options_.allowed_hosts, logger_)
                                    : app_->handler_factory(false);
        http_ = std::make_unique<http::HttpServer>(factory, so, nullptr, logger_);
        http_->start();
        logger_->info("{} listening on {}:{}",
                      redirecting_ ? "HTTP redirect server" : "HTTP server", so.address,
                      http_->port());
    }
    if (!http_ && !https_)
        throw std::runtime_error(
            "No web server was started: configure an HTTP port or a valid HTTPS certificate.");
    housekeeping_stop_ = false;
    housekeeper_ = std::thread([this] {
        std::unique_lock lock(housekeeping_mu_);
        while (!housekeeping_cv_.wait_for(lock, options_.housekeeping_interval,
                                          [this] { return housekeeping_stop_; })) {
            lock.unlock();
            try {
                if (auto n = cached_sessions_->clear_expired())
                    logger_->info("Deleted {} expired sessions", n);
                for (auto& task : housekeeping_) task();
            } catch (const std::exception& e) {
                logger_->error("Housekeeping failed: {}", http::redact_error(e.what()));
            }
            lock.lock();
        }
    });
}

void WebServer::stop() {
    if (housekeeper_.joinable()) {
        {
            std::lock_guard lock(housekeeping_mu_);
            housekeeping_stop_ = true;
        }
        housekeeping_cv_.notify_all();
        housekeeper_.join();
    }
    if (http_) {
        http_->stop();
        http_.reset();
    }
    if (https_) {
        https_->stop();
        https_.reset();
    }
}

std::optional<std::uint16_t> WebServer::http_port() const {
    return http_ ? std::optional<std::uint16_t>(http_->port()) : std::nullopt;
}

std::optional<std::uint16_t> WebServer::https_port() const {
    return https_ ? std::optional<std::uint16_t>(https_->port()) : std::nullopt;
}

}  // namespace kestrane::webserver
