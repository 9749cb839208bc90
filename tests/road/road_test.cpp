// A new customer's road through a whole site, driven through the web service's REST API (and,
// where the product offers only pages, through the pages as a browser posts them): simulated
// recorders added and connected, an e-mail rule created and removed with an event right after
// each, a failover pair behind one address, a recorder role pushed to every recorder by the
// group's switch, and an identity provider under a private certificate authority with its
// settings changes audited. The site is laid out and started by `scripts/run-site`, as it lays
// out a site on PostgreSQL (the configuration file written before) and as `scripts/run` lays out
// a new site folder on SQLite; a second e-mail sender runs beside the site's own.
#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/URI.h>

#include <iterator>
#include <regex>
#include <set>

#include "importer_site.hpp"
#include "oauth/http_client.hpp"
#include "test_provider.hpp"
#include "test_sink.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "Harbour#Lamp7";
constexpr const char* kRecorderPassword = "sim-admin-secret";
constexpr std::int64_t kTemperatureType = 11;
constexpr int kRecorders = 5;
// The importer's refresh period, which paces the role and user synchronisation.
constexpr int kRefreshSeconds = 4;
// The failover group's time-out before an automatic failover.
constexpr int kFailoverTimeoutSeconds = 10;
constexpr std::int64_t kSpareStandby = 3, kSpareInUse = 5;

struct Layout {
    const char* name;
    bool postgresql;  // false: the SQLite site folder `scripts/run` lays out
};

std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc.rdbuf()->setLineLength(0);
    enc << user << ':' << password;
    enc.close();
    return "Basic " + out.str();
}

std::string form_encoded(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        std::string ek, ev;
        Poco::URI::encode(k, "!#$&'()*+,/:;=?@[]", ek);
        Poco::URI::encode(v, "!#$&'()*+,/:;=?@[]", ev);
        if (!out.empty()) out += '&';
        out += ek + '=' + ev;
    }
    return out;
}

// A JSON value as text: a string as it is, anything else as JSON.
std::string text_of(const json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// The number of rows of a list answer: paginated ({"count": n}) or a plain array.
long rows_of(const json& list) {
    if (list.is_object() && list.contains("count")) return list["count"].get<long>();
    if (list.is_array()) return static_cast<long>(list.size());
    return -1;
}
json results_of(const json& list) {
    if (list.is_object() && list.contains("results")) return list["results"];
    if (list.is_array()) return list;
    return json::array();
}

class RoadTest : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        const Layout layout = GetParam();
        pg_ = env_text("KN_TEST_PG");
        if (layout.postgresql && pg_.empty())
            GTEST_SKIP() << "needs the test run's PostgreSQL server (KN_TEST_PG)";
        static int counter = 0;
        const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(++counter);
        dir_ = fs::temp_directory_path() / ("kn_road_" + tag);
        fs::remove_all(dir_);
        // The folders `scripts/run` makes before it hands over to `scripts/run-site`.
        for (const char* sub : {"logs", "media", "static"}) fs::create_directories(dir_ / sub);
        port_ = free_port();

        // The periods of the programs, shortened so that the road waits for work: the importer
        // takes up new rows and reconnects within a second and refreshes (and so synchronises
        // roles and users) every few seconds; the failover program passes every second.
        const std::vector<std::pair<std::string, std::string>> settings = {
            {"KN_WEB_BIND", "127.0.0.1"},
            {"KN_WEB_BASIC_OVER_HTTP", "1"},
            {"KN_WEB_HTTP_PORT", std::to_string(port_)},
            {"KN_HTTP_PORT", std::to_string(port_)},
            {"_KN_ADMIN_USER", kAdmin},
            {"_KN_ADMIN_PASSWORD", kAdminPassword},
            {"_KN_IMPORTER_RECONNECT_SECONDS", "1"},
            {"_KN_IMPORTER_ROW_CHECK_SECONDS", "0.5"},
            {"_KN_IMPORTER_REFRESH_SECONDS", std::to_string(kRefreshSeconds)},
            {"_KN_EVENT_WINDOW_DURATION", "1"},
            {"_KN_EVENT_FLUSH_INTERVAL", "0.25"},
            {"_KN_FAILOVER_YIELD_MS", "1000"},
            {"_KN_FAILOVER_OWNERSHIP_SPACING_SECONDS", "2"},
            {"_KN_FAILBACK_RETRY_SECONDS", "5"},
        };
        for (const auto& [k, v] : settings) {
            ::setenv(k.c_str(), v.c_str(), 1);
            set_names_.push_back(k);
        }
        // The site's own secrets come from `scripts/run-site`, not from an earlier test's.
        for (const char* name : {"_KN_SECRETS_DIR", "_KN_SECRET_EMAIL_SERVER_KEY",
                                 "_KN_SECRET_SERVER_PASSWORD_KEY", "_KN_SITE_ROOT"})
            ::unsetenv(name);

        provider_ = std::make_unique<kestrane::testing::TestOidcProvider>();
        // The provider's authority, kept in the site folder and named relative to it.
        fs::create_directories(dir_ / "certs");
        fs::copy_file(provider_->ca_file(), dir_ / "certs" / "provider-ca.pem");
        sink_ = std::make_unique<kestrane::testing::TestSmtpSink>();
        sim_ = std::make_unique<zqsim::testing::SimProcess>(KN_ZQSIM_PROGRAM);

        if (layout.postgresql) {
            ASSERT_NO_FATAL_FAILURE(lay_out_on_postgresql(tag));
            ASSERT_NO_FATAL_FAILURE(start_site());
        } else {
            // The first start lays the site folder out; the administrator then names the
            // provider's authority in the configuration file and starts the site again.
            ASSERT_NO_FATAL_FAILURE(start_site());
            stop_site();
            ASSERT_EQ(installer("decrypt"), 0) << read(dir_ / "installer.out");
            std::ofstream(dir_ / "KestraneSvc.tmp", std::ios::app)
                << "ExternalRequestCAFile = certs/provider-ca.pem\n";
            ASSERT_EQ(installer("encrypt"), 0) << read(dir_ / "installer.out");
            fs::remove(dir_ / "KestraneSvc.tmp");
            ASSERT_NO_FATAL_FAILURE(start_site());
        }
    }

    void TearDown() override {
        stop_process(second_sender_, SIGKILL);
        stop_site();
        if (HasFailure() && !dir_.empty()) {
            for (const char* log : {"run-site.out", "installer.out", "logs/logfile-importer1",
                                    "logs/sendemail.out", "logs/servicehost.out",
                                    "logs/logfile-FailoverProcess", "logs/logfile-webservice"}) {
                const std::string text = read(dir_ / log);
                std::cerr << "--- " << log << " (last part) ---\n"
                          << text.substr(text.size() > 6000 ? text.size() - 6000 : 0) << "\n";
            }
        }
        sim_.reset();
        sink_.reset();
        provider_.reset();
        if (!db_name_.empty()) {
            try {
                soci::session admin("postgresql", pg_);
                admin << "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)";
            } catch (const std::exception&) {
                // A server stopped by a failed test leaves the database to the run's end.
            }
        }
        // KN_ROAD_KEEP=1 keeps the site folder, with every process's log, for a look after.
        if (!dir_.empty() && !std::getenv("KN_ROAD_KEEP")) fs::remove_all(dir_);
        for (const auto& name : set_names_) ::unsetenv(name.c_str());
    }

    // ---- the site ----

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int installer(const std::string& args) {
        // The installer's commands as an administrator runs them in the site folder, with the
        // secrets `scripts/run-site` made for the site when it made them.
        std::string env = "_KN_SITE_ROOT='" + dir_.string() + "' _KN_DEVELOPMENT=1 ";
        if (fs::exists(dir_ / "keys" / "secrets"))
            env += "_KN_SECRETS_DIR='" + (dir_ / "keys" / "secrets").string() + "' ";
        const std::string cmd = "cd '" + dir_.string() + "' && " + env + "'" +
                                KN_INSTALLER_PROGRAM + "' " + args + " >>'" +
                                (dir_ / "installer.out").string() + "' 2>&1";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What `scripts/run-site` does for a new site, on PostgreSQL: the configuration file, the
    // database migrated and the first administrator.
    void lay_out_on_postgresql(const std::string& tag) {
        // A new site's own deployment secrets, kept owner-only in its keys folder.
        fs::create_directories(dir_ / "keys");
        fs::permissions(dir_ / "keys", fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(installer("generate_secrets '" + (dir_ / "keys" / "secrets").string() + "'"), 0)
            << read(dir_ / "installer.out");
        db_name_ = "kn_road_" + tag;
        auto f = connection_fields(pg_);
        std::ofstream(dir_ / "KestraneSvc.tmp")
            << "[Kestrane]\nDefaultEngine = kestrane.db.backends.postgresql\n"
            << "DefaultName = " << db_name_ << "\nDefaultUser = " << f["user"]
            << "\nDefaultPass = " << f["password"] << "\nDefaultHost = " << f["host"]
            << "\nDefaultPort = " << f["port"] << "\nMediaRoot = " << (dir_ / "media").string()
            << "\nWebServiceHostname = localhost\nWebServiceHttpPort = " << port_
            << "\nExternalRequestCAFile = certs/provider-ca.pem\n";
        // Filling the database reads the e-mail bodies from the site folder.
        fs::create_directory_symlink(KN_TEMPLATES_DIR, dir_ / "templates");
        ASSERT_EQ(installer("encrypt"), 0) << read(dir_ / "installer.out");
        fs::remove(dir_ / "KestraneSvc.tmp");
        // The installer's whole history on a new database takes seconds: the test run keeps
        // its result once and copies it; the installer then finds nothing left to do.
        fdb::testing::create_postgresql_database(pg_, db_name_, "road site", [&] {
            if (installer("new_migrations --noinput") != 0)
                throw std::runtime_error("the installer failed: " + read(dir_ / "installer.out"));
        });
        ASSERT_EQ(installer("new_migrations --noinput"), 0) << read(dir_ / "installer.out");
        ASSERT_EQ(installer("create_admin"), 0) << read(dir_ / "installer.out");
    }

    // `scripts/run-site` in a process group of its own: the processes it starts and the web
    // service in the foreground. Returns once the web service answers.
    void start_site() {
        ASSERT_LT(site_pid_, 0);
        ::setenv("KN_SITE_DIR", dir_.c_str(), 1);
        ::setenv("KN_BUILD_DIR", KN_BUILD_DIR, 1);
        set_names_.push_back("KN_SITE_DIR");
        set_names_.push_back("KN_BUILD_DIR");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "run-site.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<std::string> args = {"/bin/bash", KN_RUN_SITE_SCRIPT};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&site_pid_, argv[0], &fa, &attr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ASSERT_TRUE(wait_until(
            [&] {
                if (::waitpid(site_pid_, nullptr, WNOHANG) == site_pid_) {
                    site_pid_ = -1;
                    return true;
                }
                return call("GET", "/accounts/login/", nullptr, "").status == 200;
            },
            120s));
        ASSERT_GT(site_pid_, 0) << "scripts/run-site ended:\n" << read(dir_ / "run-site.out");
    }
    // Ends the site as Ctrl-C does: the whole process group.
    void stop_site() {
        if (site_pid_ <= 0) return;
        ::kill(-site_pid_, SIGINT);
        const bool ended = wait_until(
            [&] { return ::waitpid(site_pid_, nullptr, WNOHANG) == site_pid_; }, 30s, 50ms);
        // The processes the script started end with it; any left over go now.
        ::kill(-site_pid_, SIGKILL);
        if (!ended) ::waitpid(site_pid_, nullptr, 0);
        wait_until([&] { return ::kill(-site_pid_, 0) != 0; }, 10s, 50ms);
        site_pid_ = -1;
    }

    static int stop_process(pid_t& pid, int signal) {
        if (pid <= 0) return -1;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void start_second_sender() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "logs" / "sendemail-second.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string program = std::string(KN_BUILD_DIR) + "/bin/sendemail";
        std::vector<char*> argv = {program.data(), nullptr};
        // The sender reads the site of its folder as the site's own programs do.
        ::setenv("_KN_SITE_ROOT", dir_.c_str(), 1);
        ::setenv("_KN_DEVELOPMENT", "1", 1);
        set_names_.push_back("_KN_SITE_ROOT");
        set_names_.push_back("_KN_DEVELOPMENT");
        if (fs::exists(dir_ / "keys" / "secrets")) {
            ::setenv("_KN_SECRETS_DIR", (dir_ / "keys" / "secrets").c_str(), 1);
            set_names_.push_back("_KN_SECRETS_DIR");
        }
        if (fs::exists(dir_ / "keys" / "email_server_key")) {
            ::setenv("_KN_SECRET_EMAIL_SERVER_KEY",
                     read(dir_ / "keys" / "email_server_key").c_str(), 1);
            set_names_.push_back("_KN_SECRET_EMAIL_SERVER_KEY");
        }
        ASSERT_EQ(::posix_spawn(&second_sender_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }

    // ---- requests ----

    struct Reply {
        int status = 0;  // 0: no answer
        json body;       // discarded when the body is no JSON
        std::string text;
        std::string location;
    };
    // One request to the web service: `body` as JSON (null: none) or, with a form, the form's
    // text; `auth` an Authorization header (empty: the browser's cookies instead).
    Reply call(const std::string& method, const std::string& path, const json& body,
               const std::string& auth = basic(kAdmin, kAdminPassword),
               const std::string& form = "") {
        try {
            Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port_));
            session.setTimeout(Poco::Timespan(30, 0));
            Poco::Net::HTTPRequest r(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
            r.setHost("127.0.0.1", static_cast<Poco::UInt16>(port_));
            std::string text;
            if (!auth.empty()) {
                r.set("Authorization", auth);
            } else if (!cookies_.empty()) {
                Poco::Net::NameValueCollection c;
                for (const auto& [k, v] : cookies_) c.add(k, v);
                r.setCookies(c);
            }
            if (!form.empty()) {
                text = form;
                r.setContentType("application/x-www-form-urlencoded");
            } else if (!body.is_null()) {
                text = body.dump();
                r.setContentType("application/json");
            }
            if (!text.empty() || method == "POST" || method == "PATCH")
                r.setContentLength(static_cast<std::streamsize>(text.size()));
            session.sendRequest(r) << text;
            Poco::Net::HTTPResponse response;
            std::istream& in = session.receiveResponse(response);
            std::string got((std::istreambuf_iterator<char>(in)), {});
            if (auth.empty()) {
                std::vector<Poco::Net::HTTPCookie> set;
                response.getCookies(set);
                for (const auto& k : set) cookies_[k.getName()] = k.getValue();
            }
            return {static_cast<int>(response.getStatus()), json::parse(got, nullptr, false), got,
                    response.get("Location", "")};
        } catch (const std::exception& e) {
            return {0, json(), e.what(), ""};
        }
    }
    json get(const std::string& path) {
        const Reply r = call("GET", path, nullptr);
        EXPECT_EQ(r.status, 200) << path << ": " << r.text;
        return r.body;
    }

    // The browser: a page, and a page's form posted with the page's CSRF token.
    Reply page(const std::string& path) { return call("GET", path, nullptr, ""); }
    Reply post_form(const std::string& path,
                    std::vector<std::pair<std::string, std::string>> fields) {
        const Reply form = page(path);
        std::smatch m;
        static const std::regex token(R"re(name="csrfmiddlewaretoken" value="([^"]+)")re");
        if (!std::regex_search(form.text, m, token)) return form;
        fields.emplace_back("csrfmiddlewaretoken", m[1].str());
        return call("POST", path, nullptr, "", form_encoded(fields));
    }
    void log_in_to_pages() {
        cookies_.clear();
        const Reply r =
            post_form("/accounts/login/",
                      {{"username", kAdmin}, {"password", kAdminPassword}, {"next", "/"}});
        ASSERT_EQ(r.status, 302) << r.text;
        ASSERT_EQ(r.location, "/");
    }

    // ---- what the road reads ----

    json servers() { return results_of(get("/api/servers/?limit=1000")); }
    json server_of(const std::string& slug) { return get("/api/servers/" + slug + "/"); }
    long alerts() {
        return rows_of(get("/api/servers/alerts/")) + rows_of(get("/api/cameras/alerts/"));
    }
    long temperature_events() {
        const std::string type = std::to_string(kTemperatureType);
        return rows_of(get("/api/servers/events/?limit=1&serverEventType=" + type)) +
               rows_of(get("/api/cameras/events/?limit=1&cameraEventType=" + type));
    }
    std::map<std::string, int> mails_by_recipient() {
        std::map<std::string, int> out;
        for (const auto& m : sink_->messages())
            for (const auto& to : m["rcpt_tos"]) ++out[to.get<std::string>()];
        return out;
    }
    json sim_state(const json& sim) {
        return sim_->Must({{"cmd", "state"}, {"id", sim["id"]}})["state"];
    }
    long audit_rows(const std::string& model, long after_id) {
        long n = 0;
        for (const auto& row : results_of(get("/api/auditlogs/?limit=1000&model=" + model)))
            if (row["id"].get<long>() > after_id) ++n;
        return n;
    }
    long last_audit_id() {
        const json rows = results_of(get("/api/auditlogs/?limit=1&ordering=-id"));
        return rows.empty() ? 0 : rows[0]["id"].get<long>();
    }
    long log_count(const std::string& file, const std::string& part) {
        const std::string log = read(dir_ / "logs" / file);
        long n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    }

    std::string pg_;
    std::string db_name_;
    fs::path dir_;
    int port_ = 0;
    pid_t site_pid_ = -1;
    pid_t second_sender_ = -1;
    std::vector<std::string> set_names_;
    std::map<std::string, std::string> cookies_;
    std::unique_ptr<kestrane::testing::TestOidcProvider> provider_;
    std::unique_ptr<kestrane::testing::TestSmtpSink> sink_;
    std::unique_ptr<zqsim::testing::SimProcess> sim_;
};

TEST_P(RoadTest, TheCustomersRoadThroughTheRestApi) {
    // ---- recorders added and connected ----
    json specs = json::array();
    for (int i = 1; i <= kRecorders; ++i)
        specs.push_back({{"serial", "ROAD-" + std::to_string(i)},
                         {"cameras", 1},
                         {"adminPassword", kRecorderPassword}});
    const json sims = sim_->Must({{"cmd", "start"}, {"recorders", specs}})["recorders"];
    // The pair of the failover group supports failover and stands available, as a recorder out
    // of the box does.
    for (int i : {3, 4})
        sim_->Must({{"cmd", "patch"},
                    {"id", sims[i]["id"]},
                    {"notify", false},
                    {"state", {{"failover", {{"state", 100}}}}}});
    std::vector<std::string> slugs;
    for (const auto& sim : sims) {
        const Reply r = call("POST", "/api/servers/",
                             {{"address", "127.0.0.1"},
                              {"port", sim["port"].get<int>()},
                              {"username", "admin"},
                              {"password", kRecorderPassword}});
        ASSERT_EQ(r.status, 201) << r.text;
        EXPECT_TRUE(r.body["port"].is_number()) << r.text;
        slugs.push_back(r.body["slug"].get<std::string>());
    }
    auto connected = [&] {
        int n = 0;
        for (const auto& s : servers()) n += s["serverStatus"] == "Connected";
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return connected() == kRecorders; }, 120s, 250ms))
        << servers().dump();

    // ---- e-mail: the SMTP server, two users, two senders ----
    Reply r = call("PATCH", "/api/system/emails/server/1/",
                   {{"host", "127.0.0.1:" + std::to_string(sink_->port())},
                    {"requiresTLS", false},
                    {"fromAddress", "road@example.test"}});
    ASSERT_EQ(r.status, 200) << r.text;
    const std::vector<std::string> people = {"ann", "ben"};
    std::map<std::string, std::int64_t> user_ids;
    for (const auto& name : people) {
        r = call("POST", "/api/organization/users/",
                 {{"username", name},
                  {"first_name", name},
                  {"last_name", "Road"},
                  {"email", name + "@example.test"},
                  {"group", 1}});
        ASSERT_EQ(r.status, 201) << r.text;
        user_ids[name] = r.body["id"].get<std::int64_t>();
    }
    std::map<std::string, std::string> user_slugs;
    for (const auto& u : results_of(get("/api/organization/users/?limit=1000"))) {
        ASSERT_TRUE(u.contains("slug"))
            << "an API-only client needs each user's slug: " << u.dump();
        user_slugs[u["username"].get<std::string>()] = u["slug"].get<std::string>();
    }
    ASSERT_EQ(user_slugs.count(kAdmin), 1u);
    ASSERT_NO_FATAL_FAILURE(start_second_sender());

    // ---- a rule created, then at once an event ----
    const json rule = {
        {"owner", user_slugs[kAdmin]},
        {"conditions", json::array({{{"eventTypes", {kTemperatureType}},
                                     {"server", json::array()},
                                     {"camera", json::array()},
                                     {"conditionType", 2}}})},
        {"actions",
         json::array(
             {{{"actionType", 1},
               {"batch", false},
               {"userSlugs", {user_slugs["ann"], user_slugs["ben"]}}},
              {{"actionType", 2}, {"batch", false}, {"userSlugs", {user_slugs[kAdmin]}}}})}};
    const long alerts_before = alerts();
    // A saved rule reaches the importer within seconds, not at its trees' period: the road
    // waits for the importer to say it took the change, then the event comes at once.
    const long rebuilds_before = log_count("logfile-importer1", "the rule trees were rebuilt");
    r = call("POST", "/api/rules/", rule);
    ASSERT_EQ(r.status, 201) << r.text;
    const std::int64_t rule_id = r.body["id"].get<std::int64_t>();
    ASSERT_TRUE(wait_until(
        [&] {
            return log_count("logfile-importer1", "the rule trees were rebuilt") > rebuilds_before;
        },
        30s, 100ms))
        << "the importer never took the new rule";
    auto raise = [&] {
        sim_->Must({{"cmd", "raise"},
                    {"id", sims[0]["id"]},
                    {"kind", "Temperature"},
                    {"value", 1},
                    {"payload", {{"camera", 1}}}});
        sim_->Must({{"cmd", "raise"},
                    {"id", sims[0]["id"]},
                    {"kind", "Temperature"},
                    {"value", 0},
                    {"payload", {{"camera", 1}}}});
    };
    const long events_before = temperature_events();
    raise();
    EXPECT_TRUE(wait_until(
        [&] {
            auto mails = mails_by_recipient();
            return mails["ann@example.test"] >= 1 && mails["ben@example.test"] >= 1;
        },
        30s, 100ms))
        << sink_->count() << " mails: the first event after the rule was saved met older rules";
    const auto mails_of_rule = mails_by_recipient();
    EXPECT_TRUE(wait_until([&] { return alerts() >= alerts_before + 1; }, 30s, 200ms));
    EXPECT_EQ(alerts(), alerts_before + 1);
    ASSERT_TRUE(wait_until([&] { return temperature_events() > events_before; }, 30s, 200ms));

    // ---- the rule removed, then at once an event ----
    const long rebuilds_with_rule = log_count("logfile-importer1", "the rule trees were rebuilt");
    r = call("DELETE", "/api/rules/" + std::to_string(rule_id) + "/", nullptr);
    ASSERT_EQ(r.status, 204) << r.text;
    ASSERT_TRUE(wait_until(
        [&] {
            return log_count("logfile-importer1", "the rule trees were rebuilt") >
                   rebuilds_with_rule;
        },
        30s, 100ms))
        << "the importer never took the rule's removal";
    const long events_with_rule = temperature_events();
    const long alerts_with_rule = alerts();
    raise();
    ASSERT_TRUE(wait_until([&] { return temperature_events() > events_with_rule; }, 30s, 200ms));
    EXPECT_EQ(alerts(), alerts_with_rule) << "a removed rule answered an event";

    // ---- a role pushed to every recorder by the group's switch ----
    // A role with what the API document lists as required: the privileges left out take
    // their defaults.
    const json role = {
        {"name", "Road operators"}, {"group", 1}, {"RestrictedViews", false}, {"Live", true}};
    r = call("POST", "/api/userroles/", role);
    ASSERT_EQ(r.status, 201) << r.text;
    const std::int64_t role_id = r.body["id"].get<std::int64_t>();
    for (const auto& name : people) {
        r = call(
            "POST", "/api/organization/memberships/",
            {{"user", user_ids[name]}, {"group", 1}, {"userRole", role_id}, {"propagate", true}});
        ASSERT_EQ(r.status, 201) << r.text;
    }
    const long failures_before = log_count("logfile-importer1", "Failed to update");
    r = call("PATCH", "/api/organization/groups/1/", {{"autoSyncManaged", true}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body.value("autoSyncManaged", false), true) << r.text;
    auto holds_role = [&](const json& sim) {
        const json st = sim_state(sim);
        std::string guid;
        for (const auto& g : st["groups"])
            if (g["name"] == "Road operators") guid = g["guid"].get<std::string>();
        if (guid.empty()) return false;
        std::set<std::string> members;
        for (const auto& u : st["users"])
            if (u["groupGuid"] == guid) members.insert(u["username"].get<std::string>());
        for (const auto& name : people)
            if (!members.count(name)) return false;
        return true;
    };
    const auto sync_started = Clock::now();
    // Two refresh periods, and the recorders' own answers on a loaded machine.
    const auto sync_limit = std::chrono::seconds(2 * kRefreshSeconds + 10);
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& sim : sims)
                if (!holds_role(sim)) return false;
            return true;
        },
        sync_limit, 250ms))
        <<
        [&] {
            std::string out;
            for (const auto& sim : sims) {
                const json st = sim_state(sim);
                out += sim["serial"].get<std::string>() + ": roles";
                for (const auto& g : st["groups"])
                    out += " " + g["name"].get<std::string>() + "=" + g["guid"].get<std::string>();
                out += "; users";
                for (const auto& u : st["users"])
                    out += " " + u["username"].get<std::string>() + "@" +
                           u["groupGuid"].get<std::string>();
                out += "\n";
            }
            return out;
        }();
    EXPECT_LE(Clock::now() - sync_started, sync_limit);
    EXPECT_EQ(log_count("logfile-importer1", "Failed to update"), failures_before);

    // ---- a failover pair behind one address ----
    const std::string spare_slug = slugs[3], protected_slug = slugs[4];
    const json& spare_sim = sims[3];
    const json& protected_sim = sims[4];
    ASSERT_NO_FATAL_FAILURE(log_in_to_pages());
    const Reply add_page = page("/addfailovergroup/");
    ASSERT_EQ(add_page.status, 200) << add_page.text;
    // The choices name each recorder by its description, which ends with its serial.
    auto option_of = [&](const std::string& select, const std::string& slug) -> std::string {
        const std::string serial = server_of(slug)["serial"].get<std::string>();
        const auto from = add_page.text.find("name=\"" + select + "\"");
        const auto to = add_page.text.find("</select>", from);
        if (serial.empty() || from == std::string::npos || to == std::string::npos) return {};
        const std::string part = add_page.text.substr(from, to - from);
        static const std::regex option(R"re(<option value="(\d+)"[^>]*>([^<]*)</option>)re");
        for (std::sregex_iterator it(part.begin(), part.end(), option), end; it != end; ++it) {
            const std::string label = (*it)[2].str();
            if (label.size() >= serial.size() &&
                label.compare(label.size() - serial.size(), serial.size(), serial) == 0)
                return (*it)[1].str();
        }
        return {};
    };
    const std::string spare_id = option_of("spare_servers", spare_slug);
    const std::string protected_id = option_of("protected_servers", protected_slug);
    ASSERT_FALSE(spare_id.empty() || protected_id.empty()) << add_page.text;
    r = post_form("/addfailovergroup/",
                  {{"name", "Road pair"},
                   {"timeoutInSeconds", std::to_string(kFailoverTimeoutSeconds)},
                   {"spare_servers", spare_id},
                   {"protected_servers", protected_id}});
    ASSERT_EQ(r.status, 302) << r.text;
    // Both are members: the pages say no conflict of the shared address.
    const Reply list = page(r.location);
    EXPECT_EQ(list.text.find("IP address conflicts"), std::string::npos) << list.text;
    auto standby = [&] {
        const json st = sim_state(spare_sim);
        return st["description"] == "Spare " + spare_id && st["failover"]["state"] == 102 &&
               server_of(spare_slug)["failoverStatus"] == kSpareStandby;
    };
    // The spare is named and put in standby; without it there is nothing to fail over to, and
    // the road goes on to its next part.
    const bool armed = wait_until(standby, 90s, 250ms);
    EXPECT_TRUE(armed) << "the spare never stood by: " << sim_state(spare_sim)["failover"].dump()
                       << " " << server_of(spare_slug).dump();
    if (armed) {
        sim_->Must({{"cmd", "fault"},
                    {"id", protected_sim["id"]},
                    {"refuseConnections", true},
                    {"drop", true}});
        const auto stopped = Clock::now();
        const auto failover_limit = std::chrono::seconds(kFailoverTimeoutSeconds + 15);
        EXPECT_TRUE(
            wait_until([&] { return server_of(spare_slug)["failoverStatus"] == kSpareInUse; },
                       failover_limit, 250ms))
            << server_of(spare_slug).dump();
        EXPECT_LE(Clock::now() - stopped, failover_limit);
        // Back again: the spare fails back and stands by once more.
        sim_->Must({{"cmd", "fault"}, {"id", protected_sim["id"]}, {"clear", true}});
        EXPECT_TRUE(wait_until(standby, 180s, 250ms)) << server_of(spare_slug).dump();
        EXPECT_TRUE(wait_until(
            [&] { return server_of(protected_slug)["serverStatus"] == "Connected"; }, 60s, 250ms));
    }

    // ---- an identity provider under a private authority; its changes audited ----
    const long audit_before = last_audit_id();
    r = call("POST", "/api/oauth/providers/",
             {{"private_client_id", kestrane::testing::TestOidcProvider::kClient},
              {"private_client_secret", kestrane::testing::TestOidcProvider::kSecret},
              {"public_client_id", kestrane::testing::TestOidcProvider::kPublicClient},
              {"issuer_url", provider_->issuer()},
              {"ssl_verification", true},
              {"authorization_code_scope", "openid profile email"},
              {"groups_claim_name", "groups"}});
    ASSERT_EQ(r.status, 201) << r.text;
    r = call("POST", "/api/oauth/associations/",
             {{"oauth_group", "viewers"}, {"group", 1}, {"isAdmin", false}, {"is_active", true}});
    ASSERT_EQ(r.status, 201) << r.text;

    // The browser signs in at the provider; the web service exchanges the code over HTTPS
    // with the certificate checks on.
    cookies_.clear();
    const Reply start = page("/oauthlogin/");
    ASSERT_EQ(start.status, 302) << start.text;
    ASSERT_EQ(start.location.rfind(provider_->issuer() + "/authorize?", 0), 0u) << start.location;
    oauth::HttpRequest at_provider;
    at_provider.url = start.location;
    oauth::ClientSettings browser;
    browser.ca_file = provider_->ca_file();
    const auto consent = oauth::send(at_provider, browser);
    ASSERT_EQ(consent.status, 302) << consent.body;
    const std::string back = consent.headers.at("location");
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_EQ(back.rfind(origin + "/oauth/callback/?", 0), 0u) << back;
    const Reply done = page(back.substr(origin.size()));
    EXPECT_EQ(done.status, 302);
    EXPECT_EQ(done.location, "/") << "the sign-in failed: " << done.location;
    EXPECT_EQ(page("/oauthlogin/").location, "/") << "not signed in";

    // An administrator sets a user's password on the user's edit page.
    const std::string new_password = "Lantern#Quay48";
    ASSERT_NO_FATAL_FAILURE(log_in_to_pages());
    const std::string edit = "/organization/users/" + std::to_string(user_ids["ann"]) + "/edit/";
    r = post_form(edit, {{"username", "ann"},
                         {"first_name", "ann"},
                         {"last_name", "Road"},
                         {"email", "ann@example.test"},
                         {"group", "1"},
                         {"password", new_password}});
    EXPECT_EQ(r.status, 302) << r.text;
    EXPECT_EQ(call("GET", "/api/organization/users/", nullptr, basic("ann", new_password)).status,
              200);

    struct Audited {
        const char* what;
        const char* model;
    };
    const std::vector<Audited> audited = {{"identity-provider settings", "OAuthProvider"},
                                          {"group-claim association", "OAuthGroupAssociation"}};
    for (const auto& a : audited)
        EXPECT_TRUE(wait_until([&] { return audit_rows(a.model, audit_before) >= 1; }, 20s, 250ms))
            << a.what << " saved without an audit row";
    bool password_row = false;
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& row :
                 results_of(get("/api/auditlogs/?limit=1000&model=EnterpriseUser")))
                if (row["id"].get<long>() > audit_before && row["action"].is_object() &&
                    row["action"].contains("password") &&
                    text_of(row["action"]["id"]) == std::to_string(user_ids["ann"]))
                    password_row = true;
            return password_row;
        },
        20s, 250ms))
        << "a password set by an administrator without an audit row";
    const Reply all_rows = call("GET", "/api/auditlogs/?limit=1000", nullptr);
    EXPECT_EQ(all_rows.text.find(new_password), std::string::npos) << "the password was audited";

    // ---- at the end of the road: each user had exactly one e-mail, from the rule's event;
    // none came later (a second sender's copy, or the removed rule's) ----
    auto mails = mails_by_recipient();
    EXPECT_EQ(mails, mails_of_rule) << "e-mails arrived after the rule's event was mailed";
    EXPECT_EQ(mails["ann@example.test"], 1) << sink_->count() << " mails in all";
    EXPECT_EQ(mails["ben@example.test"], 1) << sink_->count() << " mails in all";
    EXPECT_EQ(mails.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoadTest,
                         ::testing::Values(Layout{"RunSiteOnPostgresql", true},
                                           Layout{"RunOnSqlite", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrane::tests
