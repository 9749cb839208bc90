// The broker-address resource over loopback HTTP, with the proxy listener running on ZeroMQ
// beside it (on SQLite and, where the run has one, PostgreSQL): who may use it, what a write
// pushes to the proxy service before it is saved, and writes while the proxy is stopped.
#include <Poco/Base64Encoder.h>
#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/scope/scope.hpp"
#include "loopback_port.hpp"
#include "proxy/api.hpp"
#include "proxy/listener.hpp"
#include "proxy/serializers.hpp"
#include "proxy/service.hpp"
#include "test_database.hpp"
#include "test_support.hpp"

namespace kestrane::proxy {
namespace {

namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
namespace dbt = kestrane::framework::db::testing;
namespace fdb = kestrane::framework::db;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kSecret = "proxy-api-secret";
constexpr const char* kOwnSite = "https://kestrane.example.org";

class Users : public http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string& p) override {
        if (p != "secret") return std::nullopt;
        return get_user(u);
    }
    std::optional<http::AuthUser> get_user(const std::string& id) override {
        if (id == "root") return http::AuthUser{"root", "root", true, true, true, {}, {}};
        // A superuser below the top of the group tree: an administrator, no root administrator.
        if (id == "admin") return http::AuthUser{"admin", "admin", true, false, true, {}, {}};
        if (id == "user") return http::AuthUser{"user", "user", false, false, true, {}, {}};
        return std::nullopt;
    }
};

std::string basic(const std::string& user) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ":secret";
    enc.close();
    return "Basic " + out.str();
}

std::vector<dbt::EngineParam> engines() {
    auto all = dbt::all_engines();
    return {all[0], all[1]};  // SQLite and PostgreSQL
}

class ProxyApi : public ::testing::TestWithParam<dbt::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = dbt::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        sessions([](const messaging::SessionProvider& s) {
            messaging::ensure_site_table(s());
            // A named value: the statement runs after the full expression's temporaries went.
            const std::string own = kOwnSite;
            // The first row of a fresh table: id 1, this system's own site row.
            s() << "INSERT INTO django_site (domain, name) VALUES (:d, 'kestrane')",
                soci::use(own);
            return 0;
        });
        register_models();
        framework::scope::declare(ZqProxySite::meta(), zqproxy_site_scope());
        api_log_ = std::make_shared<std::ostringstream>();
        auto logger = std::make_shared<spdlog::logger>(
            "proxy-api-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(*api_log_));
        set_proxy_service_channel({[] { return std::string(kSecret); }, logger, 3000});

        dir_.write("templates/error.html", "{{ title }}: {{ message }}");
        auto engine = std::make_shared<framework::templates::Engine>(
            framework::templates::EngineOptions{.dirs = {dir_.path() / "templates"}});
        app_ = std::make_unique<http::Application>(http::AppOptions{},
                                                   http::testing::quiet_logger(), engine);
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<Users>());
        app_->use(http::exception_middleware(http::testing::quiet_logger()));
        app_->use(http::authentication_middleware(auth));
        router_ = std::make_unique<rest::ApiRouter>("api/");
        router_->settings().authenticator = auth;
        router_->settings().basic_over_http = true;
        router_->settings().logger = http::testing::quiet_logger();
        register_api(*router_);
        router_->install(app_->router());
        http::ServerOptions so;
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();

        record_.secret = kSecret;
        record_.yield_time = 0ms;
        record_.logger = http::testing::quiet_logger();
        record_.q_registry->register_queue(WORKER_QUEUE_NAME,
                                           std::make_shared<messaging::ProcessQueue>());
        record_.run_db_query = std::make_shared<const fleethost::DatabaseRunner>(
            tdb_->db, [] { return true; }, nullptr);
    }
    void TearDown() override {
        stop_proxy();
        if (server_) server_->stop();
        set_proxy_service_channel({});
        framework::scope::reset_for_tests();
        fdb::Database::set_default(nullptr);
    }

    template <class F>
    auto sessions(F&& fn) -> decltype(fn(std::declval<const messaging::SessionProvider&>())) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }
    std::optional<std::string> listener_address() {
        return sessions([](const messaging::SessionProvider& s) {
            return messaging::get_site_address(PROXY_LISTENER_SITE_NAME, s);
        });
    }
    void start_proxy() {
        listener_ = ProxyListener::from_instance(record_, cache_);
        listener_->start();
        for (int i = 0; i < 500 && !listener_address(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(listener_address());
    }
    void stop_proxy() {
        if (!listener_) return;
        record_.shutting_down_event->set();
        EXPECT_TRUE(listener_->join(10s));
        listener_.reset();
    }
    // The broker rows as stored: "id domain name" each, by id.
    std::vector<std::string> rows() {
        return sessions([](const messaging::SessionProvider& s) {
            std::vector<std::string> out;
            soci::rowset<soci::row> rs =
                (s().prepare << "SELECT CAST(id AS VARCHAR(20)), domain, name FROM django_site "
                                "WHERE name <> "
                                "'kestrane' AND name <> 'proxy_listener' ORDER BY id");
            for (const auto& r : rs)
                out.push_back(r.get<std::string>(0) + " " + r.get<std::string>(1) + " " +
                              r.get<std::string>(2));
            return out;
        });
    }
    long long add_row(const std::string& domain, const std::string& name) {
        return sessions([&](const messaging::SessionProvider& s) {
            s() << "INSERT INTO django_site (domain, name) VALUES (:d, :n)", soci::use(domain),
                soci::use(name);
            long long id = 0;
            s() << "SELECT MAX(id) FROM django_site", soci::into(id);
            return id;
        });
    }

    http::testing::ClientResponse call(const std::string& method, const std::string& path,
                                       const json& body = nullptr,
                                       const std::string& who = "root") {
        http::testing::Client c("127.0.0.1", server_->port());
        const std::string text = body.is_null() ? "" : body.dump();
        std::map<std::string, std::string> headers;
        if (!who.empty()) headers["Authorization"] = basic(who);
        return c.request(method, path, text, text.empty() ? "" : "application/json", headers);
    }
    std::string api_log() const { return api_log_->str(); }

    std::unique_ptr<dbt::TestDatabase> tdb_;
    http::testing::TempDir dir_;
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<rest::ApiRouter> router_;
    std::unique_ptr<http::HttpServer> server_;
    std::shared_ptr<std::ostringstream> api_log_;
    fleethost::ServiceRecord record_;
    std::shared_ptr<ProxyCache> cache_ = std::make_shared<ProxyCache>(kOwnSite, "", nullptr);
    std::shared_ptr<workers::WorkerThread> listener_;
};

TEST_P(ProxyApi, OnlyRootAdministratorsReachAnyMethod) {
    const long long id = add_row("https://broker.example.com", ZQ_PROXY_SITE_NAME());
    const std::string one = "/api/proxy/" + std::to_string(id) + "/";
    const json body = {{"domain", "https://other.example.com"}};
    for (const std::string who : {"admin", "user", ""}) {
        SCOPED_TRACE(who);
        for (const auto& [method, path] :
             std::vector<std::pair<std::string, std::string>>{{"GET", "/api/proxy/"},
                                                              {"GET", one},
                                                              {"POST", "/api/proxy/"},
                                                              {"PUT", one},
                                                              {"PATCH", one},
                                                              {"DELETE", one}}) {
            const bool write = method != "GET" && method != "DELETE";
            const auto r = call(method, path, write ? body : json(nullptr), who);
            EXPECT_EQ(r.status, 403) << method << " " << path << r.body;
        }
    }
    EXPECT_EQ(rows(), std::vector<std::string>{std::to_string(id) + " https://broker.example.com " +
                                               ZQ_PROXY_SITE_NAME()});
    EXPECT_EQ(api_log(), "") << "a refused request reached the proxy service";
}

TEST_P(ProxyApi, ShowsOnlyTheBrokerRowsAndPushesAValidWriteBeforeSavingIt) {
    add_row("tcp://127.0.0.1:15001", "ktrImporter1_messenger");
    const long long id = add_row("https://broker.example.com", ZQ_PROXY_SITE_NAME());
    start_proxy();
    const auto list = call("GET", "/api/proxy/");
    ASSERT_EQ(list.status, 200) << list.body;
    const json results = json::parse(list.body)["results"];
    EXPECT_EQ(results, json::array({{{"id", id},
                                     {"name", ZQ_PROXY_SITE_NAME()},
                                     {"domain", "https://broker.example.com"}}}));
    EXPECT_EQ(call("GET", "/api/proxy/1/").status, 404) << "the site's own row is no broker row";

    // "name" is read-only: the row keeps its name, and the proxy has the new address at once.
    const auto put = call("PUT", "/api/proxy/" + std::to_string(id) + "/",
                          {{"domain", "https://broker2.example.com:8443"}, {"name", "renamed"}});
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(json::parse(put.body)["name"], ZQ_PROXY_SITE_NAME());
    EXPECT_EQ(cache_->get_zqproxy_address(), "https://broker2.example.com:8443");
    EXPECT_EQ(cache_->get_site_id(), kOwnSite);
    EXPECT_THAT(rows(),
                ::testing::Contains(std::to_string(id) + " https://broker2.example.com:8443 " +
                                    ZQ_PROXY_SITE_NAME()));
    EXPECT_EQ(api_log(), "");
}

TEST_P(ProxyApi, AnInvalidUrlIsRefusedWithNothingSentOrSaved) {
    const long long id = add_row("https://broker.example.com", ZQ_PROXY_SITE_NAME());
    start_proxy();
    cache_->set_zqproxy_address("https://broker.example.com");
    const auto before = rows();
    const std::string one = "/api/proxy/" + std::to_string(id) + "/";
    for (const std::string bad :
         {"broker.example.com", "https://", "javascript:alert(1)", "https://bro ker.example.com",
          "https://broker.example.com:70000", "tcp://127.0.0.1:5000"}) {
        SCOPED_TRACE(bad);
        for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
                 {"POST", "/api/proxy/"}, {"PUT", one}, {"PATCH", one}}) {
            const auto r = call(method, path, {{"domain", bad}});
            EXPECT_EQ(r.status, 400) << method;
            EXPECT_EQ(json::parse(r.body), json({{"detail", "Enter a valid URL."}})) << method;
        }
    }
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(cache_->get_zqproxy_address(), "https://broker.example.com");
    EXPECT_EQ(api_log(), "");
}

TEST_P(ProxyApi, CreateReusesTheOldestRowOfTheNameAndDeletesTheOthers) {
    const long long first = add_row("https://old.example.com", ZQ_PROXY_SITE_NAME());
    add_row("https://older-duplicate.example.com", ZQ_PROXY_SITE_NAME());
    start_proxy();
    const auto r =
        call("POST", "/api/proxy/", {{"domain", "https://new.example.com"}, {"name", "ignored"}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"id", first},
                                         {"name", ZQ_PROXY_SITE_NAME()},
                                         {"domain", "https://new.example.com"}}));
    EXPECT_EQ(rows(), std::vector<std::string>{std::to_string(first) + " https://new.example.com " +
                                               ZQ_PROXY_SITE_NAME()});

    // Without any row of the name, the create makes one under the name.
    ASSERT_EQ(call("DELETE", "/api/proxy/" + std::to_string(first) + "/").status, 204);
    EXPECT_TRUE(rows().empty());
    const auto made = call("POST", "/api/proxy/", {{"domain", "https://made.example.com"}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(json::parse(made.body)["name"], ZQ_PROXY_SITE_NAME());
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(cache_->get_zqproxy_address(), "https://made.example.com");
}

TEST_P(ProxyApi, APartialUpdateWithoutDomainLogsTheProxysRefusalAndSucceeds) {
    const long long id = add_row("https://broker.example.com", ZQ_PROXY_SITE_NAME());
    start_proxy();
    cache_->set_zqproxy_address("https://broker.example.com");
    const auto r = call("PATCH", "/api/proxy/" + std::to_string(id) + "/", json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["domain"], "https://broker.example.com");
    EXPECT_THAT(api_log(), HasSubstr("Error sending zqproxy address None: "
                                     "[\"site and/or zqproxy address not provided\"]"));
    EXPECT_EQ(cache_->get_zqproxy_address(), "https://broker.example.com");
}

TEST_P(ProxyApi, WritesSucceedWhileTheProxyIsStoppedAndTheTimeOutIsLogged) {
    const long long id = add_row("https://broker.example.com", ZQ_PROXY_SITE_NAME());
    const std::string one = "/api/proxy/" + std::to_string(id) + "/";
    // A proxy that stopped took its listener row with it: no wait at all.
    start_proxy();
    stop_proxy();
    ASSERT_FALSE(listener_address());
    auto r = call("PATCH", one, {{"domain", "https://a.example.com"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(api_log(), HasSubstr("Timeout with proxy service, unable to send zqproxy "
                                     "address: https://a.example.com"));
    // A proxy that died left its row behind: the request waits out its time-out.
    add_row("tcp://127.0.0.1:" + std::to_string(kn_test::free_loopback_port()),
            PROXY_LISTENER_SITE_NAME);
    r = call("PUT", one, {{"domain", "https://b.example.com"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(api_log(), HasSubstr("Timeout with proxy service, unable to send zqproxy "
                                     "address: https://b.example.com"));
    EXPECT_EQ(rows(), std::vector<std::string>{std::to_string(id) + " https://b.example.com " +
                                               ZQ_PROXY_SITE_NAME()});
}

INSTANTIATE_TEST_SUITE_P(Engines, ProxyApi, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return dbt::param_name(info.param); });

TEST(ProxyUrl, AcceptsAbsoluteWebAddressesOnly) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{
             {"https://broker.example.com", true},
             {"http://broker.example.com:8080/base/path?x=1", true},
             {"HTTPS://Broker.Example.COM", true},
             {"https://127.0.0.1:8443", true},
             {"https://[::1]:8443/", true},
             {"https://localhost:5000", true},
             {"ftp://files.example.com", true},
             {"https://user:pass@broker.example.com", true},
             {"", false},
             {"broker.example.com", false},
             {"https://", false},
             {"https://broker", false},
             {"https://-broker.example.com", false},
             {"https://broker.example.com:65536", false},
             {"https://256.1.1.1", false},
             {"https://[::zz]", false},
             {"https://broker.example.com/a b", false},
             {"tcp://127.0.0.1:5000", false},
             {"javascript:alert(1)", false},
         }) {
        EXPECT_EQ(is_valid_url(c.text), c.valid) << c.text;
    }
    EXPECT_FALSE(is_valid_url("https://broker.example.com/" + std::string(2030, 'a')));
}

}  // namespace
}  // namespace kestrane::proxy
