#pragma once
// The web service: the web application served over HTTP, over HTTPS when a key and certificate
// are configured and pass their checks, and an HTTP-to-HTTPS redirect server, each listening on
// its own thread.
//
// Thread safety: construct, configure (app(), authenticator()), start and stop from one thread.

#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/server.hpp"
#include "framework/http/session.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::webserver {

struct WebServerOptions {
    std::string bind_address = "0.0.0.0";
    // WebServiceHttpPort; 0 picks a free port; empty: no HTTP listener.
    std::optional<std::uint16_t> http_port = 80;
    // WebServiceHttpsPort; HTTPS runs only with a key and certificate that pass their checks.
    std::optional<std::uint16_t> https_port;
    std::string cert_file;
    std::string key_file;
    // The HTTP port answers with redirects to HTTPS instead of the application (only while HTTPS
    // runs); off keeps plain HTTP serving the application, for a first look.
    bool redirect_http_to_https = true;
    // Strict-Transport-Security max-age of HTTPS answers (0: none).
    int hsts_seconds = 31536000;
    // The API takes HTTP Basic credentials over plain HTTP too (else over HTTPS only).
    bool basic_auth_over_http = false;
    // How often expired sessions and the housekeeping tasks' old rows are deleted.
    std::chrono::milliseconds housekeeping_interval{std::chrono::minutes(10)};
    std::vector<std::string> allowed_hosts{"localhost", "127.0.0.1", "[::1]"};
    std::vector<std::filesystem::path> template_dirs;
    std::filesystem::path static_dir;
    // SOCI connection string of the database holding the sessions, used when `connections` is
    // not set.
    std::string database = "sqlite3://db=kestrane-web.sqlite3";
    // This thread's connection to the system database (the data layer's); when set, sessions
    // and every other table the pages use live there.
    std::function<soci::session&()> connections;
    // Worker threads of each listener (0: one per processor); the other limits of the
    // asynchronous server (see framework::http::ServerOptions).
    int max_threads = 0;
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
    int max_connections_per_address = 256;
    // Connections of each listener at most; lower when the process's descriptor limit leaves
    // fewer (start() keeps a reserve for what is not a connection).
    int max_connections = 10000;
    // The largest request bodies by endpoint kind (_KN_MAX_*_BODY_BYTES, see the README).
    framework::http::BodyLimits body_limits;
    // The most fields a form post or query may hold (_KN_MAX_FORM_FIELDS). A bulk popup posts
    // one field per chosen recorder, so the default takes a whole fleet's choice; the form body
    // bound still caps the work of reading one.
    std::size_t max_form_fields = 200000;
    std::string time_zone = "UTC";
    bool reload_templates = false;
};

class WebServer {
  public:
    WebServer(WebServerOptions options, std::shared_ptr<spdlog::logger> logger);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // The application, to add routes, middleware and context processors before start().
    framework::http::Application& app() { return *app_; }
    framework::http::Authenticator& authenticator() { return *auth_; }
    std::shared_ptr<framework::http::Authenticator> shared_authenticator() { return auth_; }
    framework::templates::Engine& engine() { return *engine_; }
    const WebServerOptions& options() const { return options_; }
    // The store of the web sessions (behind the short in-process cache).
    std::shared_ptr<framework::http::SessionStore> session_store() { return cached_sessions_; }

    // Checks the TLS files, creates the session table and starts the listeners. A key or
    // certificate that fails its checks is logged and HTTPS is not started (HTTP then serves the
    // application, so that the certificate can be replaced). Throws when a port cannot be bound.
    void start();
    // Stops every listener and the housekeeping; requests in progress finish.
    void stop();
    // Adds a task to the housekeeping run every housekeeping_interval while the service runs
    // (expired sessions are always deleted). Tasks run on the housekeeping thread; a failure is
    // logged. Call before start().
    void add_housekeeping(std::function<void()> task) { housekeeping_.push_back(std::move(task)); }

    std::optional<std::uint16_t> http_port() const;
    std::optional<std::uint16_t> https_port() const;
    bool https_running() const { return https_ != nullptr; }
    bool redirecting() const { return redirecting_; }

  private:
    void add_shell_routes();

    WebServerOptions options_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<framework::templates::Engine> engine_;
    std::unique_ptr<framework::http::Application> app_;
    std::shared_ptr<framework::http::Authenticator> auth_;
    std::shared_ptr<framework::http::SqlSessionStore> sessions_;
    std::shared_ptr<framework::http::CachingSessionStore> cached_sessions_;
    std::function<soci::session&()> connections_;
    std::unique_ptr<framework::http::HttpServer> http_, https_;
    std::vector<std::function<void()>> housekeeping_;
    std::thread housekeeper_;
    std::mutex housekeeping_mu_;
    std::condition_variable housekeeping_cv_;
    bool housekeeping_stop_ = false;
    bool redirecting_ = false;
};

// A provider of one database connection per calling thread, opened on first use.
std::function<soci::session&()> per_thread_connections(const std::string& connect);

}  // namespace kestrane::webserver
