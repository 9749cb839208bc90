// One lockout behind every way a password can be tried through the web service: the login form
// (logged in or not), HTTP Basic on the API and the password-change page's old password, with
// variants of the user name, on every engine; the cool-off runs on an injected clock.
#include <gmock/gmock.h>

#include <Poco/Base64Encoder.h>

#include <soci/soci.h>
#include <atomic>
#include <map>
#include <mutex>

#include <sstream>
#include <thread>

#include "org_fixture.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::organization::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
using ::testing::HasSubstr;
using ::testing::Not;

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << password;
    enc.close();
    return "Basic " + out.str();
}

class WebLockoutTest : public OrgDbTest {
  protected:
    void SetUp() override {
        OrgDbTest::SetUp();
        if (IsSkipped()) return;
        logger_ = ht::quiet_logger("lockout");
        for (const char* name : {"plain", "other", "nadmin"}) {
            EnterpriseUser u;
            u.username = name;
            u.group_id = ROOT_GROUP_ID;
            u.is_superuser = std::string(name) == "nadmin";
            set_password(u, kPassword);
            fdb::save(u);
        }
        ht::make_key_and_cert(dir_.path() / "key.pem", dir_.path() / "cert.pem");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port.reset();
        o.https_port = 0;
        o.key_file = (dir_.path() / "key.pem").string();
        o.cert_file = (dir_.path() / "cert.pem").string();
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        o.housekeeping_interval = std::chrono::milliseconds(100);
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        OrgWebOptions wo;
        wo.lockout.clock = [this] { return fdb::now() + std::chrono::seconds(offset_.load()); };
        web_ = std::make_unique<framework::AppSite>(app(wo), logger_);
        web_->install(server_->app(), server_->shared_authenticator());
        server_->add_housekeeping([this] { web_->housekeeping(); });
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        OrgDbTest::TearDown();
    }

    ht::Client client() { return ht::Client("127.0.0.1", *server_->https_port(), true); }
    ht::ClientResponse post(ht::Client& c, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> fields,
                            const std::map<std::string, std::string>& headers = {}) {
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(c.get(path).body));
        auto h = headers;  // over HTTPS the CSRF check wants to see where the form came from
        h["Referer"] = "https://127.0.0.1:" + std::to_string(*server_->https_port()) + path;
        return c.post(path, form(fields), "application/x-www-form-urlencoded", h);
    }
    ht::ClientResponse login(ht::Client& c, const std::string& name, const std::string& password,
                             const std::map<std::string, std::string>& headers = {}) {
        return post(c, "/accounts/login/", {{"username", name}, {"password", password}}, headers);
    }
    ht::ClientResponse change(ht::Client& c, const std::string& old_password) {
        return post(c, "/accounts/password_change/",
                    {{"old_password", old_password},
                     {"new_password1", "Brand#New77"},
                     {"new_password2", "Brand#New77"}});
    }
    ht::ClientResponse api(const std::string& name, const std::string& password) {
        auto c = client();
        return c.get("/api/organization/users/", {{"Authorization", basic(name, password)}});
    }

    static constexpr const char* kPassword = "Group#Pass1";
    ht::TempDir dir_;
    std::atomic<long long> offset_{0};
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
};

TEST_P(WebLockoutTest, EveryPasswordCheckCountsAgainstOneLimit) {
    // Sessions opened before the guessing: the owner of the name, and another user.
    auto owner = client();
    auto first = login(owner, "plain", kPassword);
    ASSERT_EQ(first.status, 302) << first.body;
    auto admin = client();
    ASSERT_EQ(login(admin, "nadmin", kPassword).status, 302);
    ASSERT_EQ(api("plain", kPassword).status, 200);

    struct Guess {
        const char* how;
        std::function<int()> run;
        int status;  // the answer to the wrong guess
    };
    auto anon = client();
    const std::vector<Guess> guesses{
        {"login form", [&] { return login(anon, "plain", "wrong1").status; }, 200},
        {"Basic, blank before the name", [&] { return api(" plain", "wrong2").status; }, 401},
        {"logged-in user guessing another's password",
         [&] { return login(admin, "PLAIN ", "wrong3").status; }, 200},
        {"old password on the change page", [&] { return change(owner, "wrong4").status; }, 200},
        {"login form, other case", [&] { return login(anon, "Plain", "wrong5").status; }, 200},
    };
    for (const auto& g : guesses) EXPECT_EQ(g.run(), g.status) << g.how;

    // Now the right password is refused on every path, whatever the user agent says.
    auto fresh = client();
    auto r = login(fresh, "plain", kPassword, {{"User-Agent", "another browser/1.0"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr(kLockedOutMessage));
    EXPECT_THAT(r.body, HasSubstr("<form"));  // the login page itself
    EXPECT_EQ(fresh.get("/organization/groups/").status, 302);
    r = api("plain", kPassword);
    EXPECT_EQ(r.status, 403);
    EXPECT_THAT(r.body, HasSubstr(kLockedOutMessage));
    r = change(owner, kPassword);
    EXPECT_THAT(r.body, HasSubstr(kLockedOutMessage));
    EXPECT_TRUE(check_password(kPassword,
                               fdb::objects<EnterpriseUser>().get("username", "plain").password));
    // Other names from the same address are not locked.
    auto someone = client();
    EXPECT_EQ(login(someone, "other", kPassword).status, 302);

    // After the cool-off the right password works again.
    offset_ = 170;
    EXPECT_THAT(login(fresh, "plain", kPassword).body, HasSubstr(kLockedOutMessage));
    offset_ = 181;
    EXPECT_EQ(login(fresh, "plain", kPassword).status, 302);
    EXPECT_EQ(api("plain", kPassword).status, 200);
    EXPECT_THAT(fresh.get("/organization/groups/").body, Not(HasSubstr(kLockedOutMessage)));
}

TEST_P(WebLockoutTest, BasicCredentialsThatAreNotUtf8AreRefusedAs400) {
    // A lone byte 0xA0 (no UTF-8 sequence) in the name or the password never reaches a query.
    for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
             {"pl\xa0in", kPassword}, {"\xa0", "x"}, {"plain", "Group\xa0Pass1"}}) {
        auto r = api(name, password);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_THAT(r.body, HasSubstr("Credentials are not valid UTF-8 text."));
    }
    EXPECT_EQ(fdb::objects<AccessAttempt>().count(), 0);
    EXPECT_EQ(api("plain", kPassword).status, 200);
}

TEST_P(WebLockoutTest, ConcurrentCorrectLoginsAllSucceed) {
    // 400 correct page logins, 64 at a time: every one is let in (no "database is locked", no
    // refusal), each worker logging in its own user so that no pair is guessing in parallel.
    constexpr int kWorkers = 64, kLogins = 400;
    for (int i = 0; i < kWorkers; ++i) {
        EnterpriseUser u;
        u.username = "busy" + std::to_string(i);
        u.group_id = ROOT_GROUP_ID;
        set_password(u, kPassword);
        fdb::save(u);
    }
    std::atomic<int> next{0};
    std::mutex m;
    std::map<int, int> statuses;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            while (next.fetch_add(1) < kLogins) {
                int status = 0;
                try {
                    auto c = client();
                    status = login(c, "busy" + std::to_string(w), kPassword).status;
                } catch (const std::exception&) {
                    status = -1;
                }
                std::lock_guard lock(m);
                ++statuses[status];
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(statuses, (std::map<int, int>{{302, kLogins}}));
    EXPECT_EQ(fdb::objects<AccessAttempt>().count(), 0);
}

TEST_P(WebLockoutTest, ParallelCorrectLoginsOfOneAccountAreNeverLockedOut) {
    // One account from one address, many at once: on the login page, then over HTTP Basic. An
    // attempt still under way is no failure, so none of them is refused; guesses afterwards still
    // lock after five.
    constexpr int kThreads = 32, kLogins = 400, kBasicRounds = 5, kBasicCalls = 20;
    auto run = [](int threads, int total, const std::function<int()>& one) {
        std::atomic<int> next{0};
        std::mutex m;
        std::map<int, int> statuses;
        std::vector<std::thread> workers;
        for (int w = 0; w < threads; ++w)
            workers.emplace_back([&] {
                while (next.fetch_add(1) < total) {
                    int status = -1;
                    try {
                        status = one();
                    } catch (const std::exception&) {
                    }
                    std::lock_guard lock(m);
                    ++statuses[status];
                }
            });
        for (auto& t : workers) t.join();
        return statuses;
    };
    EXPECT_EQ(run(kThreads, kLogins,
                  [&] {
                      auto c = client();
                      return login(c, "plain", kPassword).status;
                  }),
              (std::map<int, int>{{302, kLogins}}));
    for (int round = 0; round < kBasicRounds; ++round)
        EXPECT_EQ(run(kBasicCalls, kBasicCalls, [&] { return api("plain", kPassword).status; }),
                  (std::map<int, int>{{200, kBasicCalls}}))
            << "round " << round;
    EXPECT_EQ(fdb::objects<AccessAttempt>().count(), 0);

    // Parallel guesses: five are checked and refused, the others locked out, and then the right
    // password too.
    std::atomic<int> invalid{0}, locked{0};
    std::atomic<int> guess{0};
    EXPECT_EQ(run(kThreads, kThreads,
                  [&] {
                      auto c = client();
                      auto r = login(c, "plain", "wrong" + std::to_string(guess++));
                      if (r.body.find(kLockedOutMessage) != std::string::npos) ++locked;
                      if (r.body.find(kInvalidLoginMessage) != std::string::npos) ++invalid;
                      return r.status;
                  }),
              (std::map<int, int>{{200, kThreads}}));
    EXPECT_EQ(invalid, 5);
    EXPECT_EQ(locked, kThreads - 5);
    EXPECT_EQ(fdb::objects<AccessAttempt>().count(), 5);
    auto late = client();
    EXPECT_THAT(login(late, "plain", kPassword).body, HasSubstr(kLockedOutMessage));
    EXPECT_EQ(api("plain", kPassword).status, 403);
}

TEST_P(WebLockoutTest, HousekeepingDeletesOldAttemptsAndExpiredSessions) {
    auto c = client();
    EXPECT_EQ(login(c, "plain", "wrong").status, 200);
    ASSERT_EQ(fdb::objects<AccessAttempt>().count(), 1);
    auto s = client();
    ASSERT_EQ(login(s, "other", kPassword).status, 302);  // a stored session
    // A session that ended, in the service's own session table.
    // The service writes that table from its own threads meanwhile: wait for its locks.
    soci::session sessions("sqlite3",
                           "db=" + (dir_.path() / "web.sqlite3").string() + " timeout=10");
    long long before = 0;
    sessions << "SELECT COUNT(*) FROM kn_session", soci::into(before);
    ASSERT_GT(before, 0);
    // Housekeeping may remove the ended session as soon as it is marked, so it is counted first.
    sessions << "UPDATE kn_session SET expire_date = '2000-01-01 00:00:00'";
    offset_ = 181;  // the attempt is now older than the cool-off
    long long left = before;
    for (int i = 0; i < 50 && (left > 0 || fdb::objects<AccessAttempt>().count() > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sessions << "SELECT COUNT(*) FROM kn_session", soci::into(left);
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(fdb::objects<AccessAttempt>().count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, WebLockoutTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::organization::testing
