// A template page through the whole middleware chain (security headers, database sessions, error
// pages, CSRF, authentication, routing, template rendering with inheritance) against a bare POCO
// handler sending bytes of the same size, side by side with wrk on loopback; and a 25-row page of
// a REST list (a viewset over a 1 000-row SQLite table) through the same chain.
//
// usage: kn_bench_webserver [--seconds N] [--threads N] [--connections N] [--workers N]
//                           [--session-cache 0|1]

#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/http/session.hpp"
#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"
#include "framework/views/menu_extras.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
namespace templates = kestrane::framework::templates;
namespace fs = std::filesystem;

struct BenchRecorder {
    std::int32_t id = 0;
    std::string name;
    std::string address;
    std::int32_t cameras = 0;
    bool online = true;
    static const db::ModelMeta& meta() {
        static auto m = db::ModelBuilder<BenchRecorder>("bench", "Recorder")
                            .table("bench_web_recorder")
                            .auto_id(&BenchRecorder::id)
                            .char_field(&BenchRecorder::name, "name", 100)
                            .char_field(&BenchRecorder::address, "address", 45)
                            .field(&BenchRecorder::cameras, "cameras", db::FieldKind::Int32)
                            .field(&BenchRecorder::online, "online", db::FieldKind::Bool)
                            .build();
        return *m;
    }
};

namespace {

class BareHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit BareHandler(const std::string& body) : body_(body) {}
    void handleRequest(Poco::Net::HTTPServerRequest&,
                       Poco::Net::HTTPServerResponse& resp) override {
        resp.setContentType("text/html; charset=utf-8");
        resp.sendBuffer(body_.data(), body_.size());
    }

  private:
    const std::string& body_;
};

class BareFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit BareFactory(std::string body) : body_(std::move(body)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new BareHandler(body_);  // POCO takes ownership
    }

  private:
    std::string body_;
};

class BenchBackend : public http::AuthBackend {
  public:
    std::string name() const override { return "bench"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string&,
                                               const std::string&) override {
        return std::nullopt;
    }
    std::optional<http::AuthUser> get_user(const std::string& id) override {
        if (id == "admin") return http::AuthUser{"admin", "admin", true, true, true, {}, {}};
        return std::nullopt;
    }
};

std::function<soci::session&()> per_thread(const std::string& connect) {
    struct Pool {
        std::mutex m;
        std::map<std::thread::id, std::unique_ptr<soci::session>> s;
    };
    auto pool = std::make_shared<Pool>();
    return [pool, connect]() -> soci::session& {
        std::lock_guard l(pool->m);
        auto& s = pool->s[std::this_thread::get_id()];
        if (!s) {
            s = std::make_unique<soci::session>(connect);
            *s << "PRAGMA busy_timeout = 5000";
            *s << "PRAGMA journal_mode = WAL";
        }
        return *s;
    };
}

double run_wrk(const std::string& url, int seconds, int threads, int connections,
               const std::string& header) {
    std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                      " -d" + std::to_string(seconds) + "s ";
    if (!header.empty()) cmd += "-H '" + header + "' ";
    cmd += url + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run wrk");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    std::smatch m;
    static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
    if (rc != 0 || !std::regex_search(out, m, rps)) throw std::runtime_error("wrk failed:\n" + out);
    if (out.find("Non-2xx") != std::string::npos)
        throw std::runtime_error("wrk saw error answers:\n" + out);
    return std::stod(m[1]);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // wrk drops its connections at the end of a run
    // The server threads default to what the web service runs with (ServerOptions).
    int seconds = 5, threads = 2, connections = 32, workers = 0, session_cache = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = std::stoi(argv[i + 1]);
        if (a == "--seconds")
            seconds = v;
        else if (a == "--threads")
            threads = v;
        else if (a == "--connections")
            connections = v;
        else if (a == "--workers")
            workers = v;
        else if (a == "--session-cache")
            session_cache = v;
    }
    if (std::system("command -v wrk >/dev/null") != 0) {
        std::cerr << "wrk is not installed (scripts/deps/webserver.txt lists it; run "
                     "scripts/install-deps)\n";
        return 2;
    }
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    fs::path dir = fs::temp_directory_path() / ("kn-bench-web-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    templates::EngineOptions eo;
    eo.dirs = {KN_BENCH_TEMPLATE_DIR, KN_TEMPLATE_DIR};
    auto engine = std::make_shared<templates::Engine>(eo);
    kestrane::framework::views::add_shell_libraries(*engine);
    http::Application app(http::AppOptions{}, logger, engine);
    auto sql_store = std::make_shared<http::SqlSessionStore>(
        per_thread("sqlite3://db=" + (dir / "sessions.db").string()));
    sql_store->create_table();
    // As the web service does: a short in-process cache in front of the table.
    std::shared_ptr<http::SessionStore> store = sql_store;
    if (session_cache) store = std::make_shared<http::CachingSessionStore>(sql_store);
    auto auth = std::make_shared<http::Authenticator>();
    auth->add_backend(std::make_shared<BenchBackend>());
    app.use(http::security_headers_middleware());
    app.use(http::session_middleware(store));
    app.use(http::exception_middleware(logger));
    app.use(http::csrf_middleware());
    app.use(http::authentication_middleware(auth));

    nlohmann::json recorders = nlohmann::json::array();
    for (int i = 0; i < 25; ++i) {
        recorders.push_back({{"slug", "rec-" + std::to_string(i)},
                             {"name", "Recorder <" + std::to_string(i) + ">"},
                             {"address", "10.0.0." + std::to_string(i)},
                             {"cameras", i * 3},
                             {"online", i % 4 != 0},
                             {"seen", "2026-12-28T10:" + std::to_string(10 + i) + ":00Z"}});
    }
    nlohmann::json menu = nlohmann::json::array();
    for (const char* m : {"Dashboard", "Recorders", "Cameras", "Events", "Alerts", "Users",
                          "Groups", "Rules", "Reports", "System"})
        menu.push_back({{"name", m}, {"url", std::string("/") + m + "/"}, {"css", ""}});
    // The REST list: its own database, as the data layer's default.
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"sqlite3", "db=" + (dir / "rest.db").string(), db::Engine::SQLite},
        logger);
    db::Database::set_default(database);
    for (const auto& sql : database->dialect().create_table(BenchRecorder::meta().table_def()))
        database->execute(sql);
    {
        std::vector<BenchRecorder> rows(1000);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].name = "recorder " + std::to_string(i);
            rows[i].address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            rows[i].cameras = static_cast<int>(i % 64);
            rows[i].online = i % 4 != 0;
        }
        db::atomic([&] { db::bulk_create(rows, 500); });
    }
    rest::ApiRouter api("api/");
    api.settings().logger = logger;
    auto vs =
        std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<BenchRecorder>>("RecorderViewSet");
    vs->permissions = {rest::AllowAny()};
    api.register_viewset("recorders", vs);
    kestrane::framework::scope::declare_unscoped(BenchRecorder::meta(), "benchmark rows");
    api.install(app.router());

    app.router().add(
        "recorder/<slug:slug>/", [](http::Request&) { return http::Response::text("detail"); },
        "recorder");
    app.router().add("static/<path:path>", http::static_files(dir), "static");
    app.router().add(
        "page/",
        [&](http::Request& req) {
            return app.render(req, "bench_page.html", {{"recorders", recorders}, {"menu", menu}});
        },
        "page");
    app.router().add(
        "", [](http::Request&) { return http::Response::text("home"); }, "home");
    app.router().add(
        "accounts/login/", [](http::Request&) { return http::Response::text("login"); }, "login");
    app.router().add(
        "accounts/logout/", [](http::Request&) { return http::Response::text("logout"); },
        "logout");

    // The bare handler sends one rendering of the same page.
    http::Request sample;
    sample.method = "GET";
    sample.path = "/page/";
    sample.host = "127.0.0.1";
    http::Response first = app.handle(sample);
    const std::string body = first.body;
    if (std::getenv("KN_BENCH_INPROC")) {
        auto t0 = std::chrono::steady_clock::now();
        const int n = 2000;
        for (int i = 0; i < n; ++i) {
            http::Request r = sample;
            app.handle(r);
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        std::printf("in process: %.1f us per page\n", static_cast<double>(us) / n);
        auto t2 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            http::Request r = sample;
            r.path = "/";
            app.handle(r);
        }
        us = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - t2)
                 .count();
        std::printf("in process, plain text route: %.1f us per request\n",
                    static_cast<double>(us) / n);
        auto t1 = std::chrono::steady_clock::now();
        templates::Context c0(nlohmann::json{{"recorders", recorders}, {"menu", menu}});
        auto tpl = engine->get_template("bench_page.html");
        for (int i = 0; i < n; ++i) {
            templates::Context c(
                nlohmann::json{{"recorders", recorders}, {"menu", menu}, {"csrf_token", "x"}});
            tpl->render(c);
        }
        us = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - t1)
                 .count();
        std::printf("template only: %.1f us per page\n", static_cast<double>(us) / n);
        if (std::string(std::getenv("KN_BENCH_INPROC")) == "only") return 0;
    }

    http::ServerOptions so;
    so.address = "127.0.0.1";
    so.max_threads = workers;
    // The yardstick: POCO's threaded server with a handler that only sends the bytes.
    Poco::Net::ServerSocket bare_socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    auto bare_params = Poco::makeAuto<Poco::Net::HTTPServerParams>();
    bare_params->setMaxThreads(16);
    bare_params->setKeepAlive(true);
    Poco::ThreadPool bare_pool(2, 16);
    Poco::Net::HTTPServer bare(Poco::makeShared<BareFactory>(body), bare_pool, bare_socket,
                               bare_params);
    http::HttpServer full(app.handler_factory(false), so);
    bare.start();
    full.start();

    // A logged-in session for the second run.
    const std::string key = http::new_session_key();
    store->save(key, {{http::kSessionUserId, "admin"}, {http::kSessionUserBackend, "bench"}},
                http::Clock::now() + std::chrono::hours(1));

    std::cout << "page: " << body.size() << " bytes; wrk -t" << threads << " -c" << connections
              << " -d" << seconds << "s; " << (workers ? std::to_string(workers) : "default")
              << " server threads\n";
    int rc = 0;
    try {
        double bare_rps =
            run_wrk("http://127.0.0.1:" + std::to_string(bare_socket.address().port()) + "/page/",
                    seconds, threads, connections, "");
        double anon_rps = run_wrk("http://127.0.0.1:" + std::to_string(full.port()) + "/page/",
                                  seconds, threads, connections, "");
        double sess_rps = run_wrk("http://127.0.0.1:" + std::to_string(full.port()) + "/page/",
                                  seconds, threads, connections, "Cookie: sessionid=" + key);
        double rest_rps =
            run_wrk("http://127.0.0.1:" + std::to_string(full.port()) + "/api/recorders/?limit=25",
                    seconds, threads, connections, "");
        std::printf("bare POCO handler:                         %10.0f requests/s\n", bare_rps);
        std::printf(
            "middleware chain + template, anonymous:    %10.0f requests/s (%.0f%% of bare)\n",
            anon_rps, 100 * anon_rps / bare_rps);
        std::printf(
            "middleware chain + template, logged in:    %10.0f requests/s (%.0f%% of bare)\n",
            sess_rps, 100 * sess_rps / bare_rps);
        std::printf(
            "REST list, 25 of 1000 rows, anonymous:     %10.0f requests/s (%.0f%% of bare)\n",
            rest_rps, 100 * rest_rps / bare_rps);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        rc = 1;
    }
    full.stop();
    bare.stopAll(true);
    bare_pool.joinAll();
    db::Database::set_default(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
