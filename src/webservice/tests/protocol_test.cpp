// The health chain against a gateway stand-in on one port that speaks HTTPS (certificate from a
// CA made for the test), plain HTTP, both or neither: the status, address and version each kind
// of answer leaves, and that an address stored with "https://" is never tried over HTTP.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "framework/db/helpers.hpp"
#include "organization/models.hpp"
#include "protocol_stub.hpp"
#include "schedule/models.hpp"
#include "test_database.hpp"
#include "utils/external_request.hpp"
#include "versioning/app.hpp"
#include "versioning/models.hpp"
#include "webservice/app.hpp"
#include "webservice/scheduled_updates.hpp"
#include "webservice/services.hpp"
#include "webservice/worker.hpp"

namespace kestrane::webservice {
namespace {

namespace fdb = framework::db;
using fdb::Value;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(WebserviceVersionText, FourDigitGroupsEachOfTheFirstThreeFollowedByOneCharacter) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"22.3.0.1", true}, {"22-3-0-1 build", true}, {"1.2.3.4567", true}, {"22.3.0", false},
        {"22.3.0.", false}, {"v22.3.0.1", false},     {"22..3.0.1", false}, {"", false},
        {"<html>", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_response_text_a_version(text), expected) << text;
}

// Each test gets its own migrated database but shares one stub with the rest of its suite. A test
// scripts the stub with set(), stores a row with gateway(), runs a pass with pass_until(), then
// compares the row read back with the stub's request log. Scripted routes survive from one test to
// the next, so a test that needs replies has to script them itself.
class HealthChain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Starting the stub makes a CA and launches a process, so this is done once per suite.
        // UpdateChain inherits this function, so its suite starts a stub of its own after the
        // previous suite has released one.
        stub_ = std::make_unique<testing::ProtocolStub>(KN_PROTOCOL_STUB);
    }
    static void TearDownTestSuite() { stub_.reset(); }

    void SetUp() override {
        ::setenv("_KN_SECRET_ADMIN_PASSWORD_KEY", "Gateway-Admin-1", 1);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create({fdb::Engine::SQLite, "sqlite3", nullptr}, skip);
        // A null database fails the test with the text left in skip. GoogleTest then leaves out
        // the test body but still runs TearDown.
        ASSERT_TRUE(tdb_) << skip;
        // Calls such as fdb::save(w) and QuerySet<Webservice>() name no database and work on the
        // default one, so it has to be set before any of them.
        fdb::Database::set_default(tdb_->db);
        app().models();
        // The schemas of all four apps are registered before migrate_all() builds the tables, and
        // the initial rows go in last because they need those tables.
        organization::add_migrations(registry_);
        versioning::app().schema_history(registry_);
        schedule::add_migrations(registry_);
        app().schema_history(registry_);
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        versioning::run_initial_data(nullptr);
        run_initial_data(nullptr);
        // The stub's certificate comes from a CA that no system store knows, so HTTPS requests to
        // it would fail verification without this file. The setting is global, which is why
        // TearDown clears it.
        utils::set_external_request_ca_file(stub_->ca_file());
        stub_->clear_log();
        // The counter goes up after the operation has returned, so a test that sees writes_ rise
        // can already read the result from the database. An operation that throws is not counted.
        run_ = [this](const std::function<void(fdb::Database&)>& op) {
            op(*tdb_->db);
            ++writes_;
        };
    }
    void TearDown() override {
        utils::set_external_request_ca_file("");
        ::unsetenv("_KN_SECRET_ADMIN_PASSWORD_KEY");
        // The default must stop pointing at this database here, because tdb_ is destroyed with the
        // fixture right after TearDown.
        fdb::Database::set_default(nullptr);
    }

    std::string address(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(stub_->port());
    }
    // Saves a row and returns it with its id filled in, which the callers use to read, update and
    // remove it. With admin false the row has no credentials, and the tests then expect the pass
    // to go to the health page instead of the login.
    Webservice gateway(const std::string& addr, std::int64_t status, bool admin) {
        Webservice w;
        w.address = addr;
        w.webserviceStatus_id = status;
        if (admin) {
            w.adminUsername = "admin";
            w.set_clearadminpassword("admin-pw");
        }
        fdb::save(w);
        return w;
    }
    Webservice reread(const Webservice& w) {
        return fdb::QuerySet<Webservice>().get("id", Value(w.id));
    }
    // Runs one health pass and waits until `done` holds for the row (the chain ends with one
    // write of the status, so the row is read again after each write).
    Webservice pass_until(const Webservice& w, const std::function<bool(const Webservice&)>& done,
                          int min_writes = 1) {
        // Reset before the start, so that writes counted during an earlier pass cannot end this
        // wait.
        writes_ = 0;
        ApplyWebInstallers(run_, nullptr).start();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The write count guards against a row that meets the condition before the pass has
            // touched it. With min_writes at 1, at least one write must have gone through run_
            // since the reset.
            if (writes_ >= min_writes && done(reread(w))) break;
            std::this_thread::sleep_for(20ms);
        }
        // After the 20 seconds run out the row is returned as it stands, so the caller's own
        // expectation fails and shows the status that was reached.
        return reread(w);
    }
    std::vector<std::string> schemes_used() const {
        std::vector<std::string> out;
        for (const auto& r : stub_->requests()) out.push_back(r["scheme"]);
        return out;
    }
    // Scripts the login route alone. The body is passed as raw text, so the HTTP status and the
    // success flag inside the body can be varied separately.
    static json login(int status, const std::string& body) {
        return {{"POST /service.web", {{"status", status}, {"body", body}}}};
    }

    // Static, as it outlives the single tests; the other members are built anew for each one.
    static inline std::unique_ptr<testing::ProtocolStub> stub_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    fdb::MigrationRegistry registry_;
    RunDbQuery run_;
    // Atomic because the operations may be run from another thread than the one polling in
    // pass_until().
    std::atomic<int> writes_{0};
};

TEST_F(HealthChain, AcceptedLoginGivesRunningAndKeepsTheAddress) {
    for (const std::string scheme : {"https", "http"}) {
        stub_->set(scheme, login(200, R"({"success": true})"));
        // Without this the second round would find the first round's login at the front of the log
        // and check the wrong request.
        stub_->clear_log();
        auto w = gateway(address(scheme), 4, true);
        auto after = pass_until(w, [](const Webservice& r) { return r.webserviceStatus_id == 1; });
        EXPECT_EQ(after.webserviceStatus_id, 1) << scheme;
        EXPECT_EQ(after.address, address(scheme));
        auto requests = stub_->requests();
        ASSERT_FALSE(requests.empty());
        // Taking the front of the log also shows that the login is the first thing sent to a
        // gateway with credentials. Comparing the whole object catches extra members as well as
        // wrong ones.
        const json sent = json::parse(requests.front()["body"].get<std::string>());
        EXPECT_EQ(sent, json({{"action", "login"}, {"u", "admin"}, {"p", "admin-pw"}}));
        // A row left behind would be visited by the next round's pass too, adding its requests and
        // writes to those being checked.
        fdb::QuerySet<Webservice>().filter("id", Value(w.id)).remove(true);
    }
}

TEST_F(HealthChain, AnHttpsAddressIsNeverTriedOverHttp) {
    // The stub would accept this login over plain HTTP, so a fallback would show up as status 1
    // instead of the expected 3.
    stub_->set("http", login(200, R"({"success": true})"));
    auto w = gateway(address("https"), 1, true);
    auto after = pass_until(w, [](const Webservice& r) { return r.webserviceStatus_id == 3; });
    EXPECT_EQ(after.webserviceStatus_id, 3);
    EXPECT_EQ(after.address, address("https"));
    EXPECT_THAT(schemes_used(), ::testing::Not(::testing::Contains("http")));
}

// An address stored without a scheme is an HTTPS address: the administrator's password never
// travels over plain HTTP to it, whichever schemes the gateway answers, and the pass keeps the
// address as stored.
TEST_F(HealthChain, AnAddressWithoutASchemeIsSpokenToOverHttpsOnly) {
    const std::string bare_address = "127.0.0.1:" + std::to_string(stub_->port());
    struct Case {
        const char* mode;
        bool admin;
        std::int64_t status;
    };
    // With "http" the stub offers a good answer that must not be fetched, hence status 3 with or
    // without credentials. When HTTPS is available, a row with credentials ends at 1 through the
    // login, and one without ends at 5 through the health page.
    const Case cases[] = {
        {"http", true, 3},  {"both", true, 1},  {"https", true, 1},
        {"http", false, 3}, {"both", false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.admin ? " with administration" : ""));
        stub_->set(
            c.mode,
            {{"POST /service.web", {{"status", 200}, {"body", R"({"success": true})"}}},
             {"GET /health.web",
              {{"status", 200},
               {"body", R"({"version": {"service": "22.3.0.1"}, "platform": "Windows"})"}}}});
        stub_->clear_log();
        // A gateway that cannot be reached leaves "Locating" as it is: it starts as running.
        const bool reachable = c.mode != std::string("http");
        auto w = gateway(bare_address, reachable ? 4 : 1, c.admin);
        const auto expected = c.status;
        auto after =
            pass_until(w, [&](const Webservice& r) { return r.webserviceStatus_id == expected; });
        EXPECT_EQ(after.webserviceStatus_id, c.status);
        EXPECT_EQ(after.address, bare_address);
        const auto requests = stub_->requests();
        for (const auto& r : requests) {
            EXPECT_EQ(r["scheme"], "https") << r.dump();
            // The scheme check above does not stop the test, so this still runs after it has
            // failed and tells whether the password went out in the plain request.
            if (r["scheme"] == "http") {
                EXPECT_THAT(r.value("body", ""), ::testing::Not(::testing::HasSubstr("admin-pw")))
                    << r.dump();
            }
        }
        if (reachable) {
            // The pass did reach the gateway, over HTTPS: the login carried the password there.
            ASSERT_FALSE(requests.empty());
            // A row without credentials sends no login, so there is no password to look for in its
            // first request.
            if (c.admin) {
                EXPECT_EQ(json::parse(requests.front()["body"].get<std::string>())["p"],
                          "admin-pw");
            }
        }
        fdb::QuerySet<Webservice>().filter("id", Value(w.id)).remove(true);
    }
}

// The cases cover the places a version and platform can come from. The platform is read from
// "platform" or from "os.system" and stored in lower case, so "Linux" becomes "linux". A version
// page carries no platform, which leaves "unknown". A login answered with 500 falls through to the
// health page.
TEST_F(HealthChain, HealthAndVersionPagesWithoutAdministration) {
    struct Case {
        const char* what;
        json routes;
        const char* version;
        const char* platform;
    };
    const std::vector<Case> cases = {
        {"health JSON",
         {{"GET /health.web",
           {{"status", 200},
            {"body", R"({"version": {"service": "22.3.0.1"}, "platform": "Windows"})"}}}},
         "22.3.0.1",
         "windows"},
        {"os member",
         {{"GET /health.web",
           {{"status", 200},
            {"body", R"({"version": {"service": "23.1.0.2"}, "os": {"system": "Linux"}})"}}}},
         "23.1.0.2",
         "linux"},
        {"non-JSON health, version page",
         {{"GET /health.web", {{"status", 200}, {"body", "<html>"}}},
          {"GET /version.web", {{"status", 200}, {"body", "22.3.0.1"}}}},
         "22.3.0.1",
         "unknown"},
        {"refused login, then health",
         {{"POST /service.web", {{"status", 500}, {"body", "{}"}}},
          {"GET /health.web",
           {{"status", 200},
            {"body", R"({"version": {"service": "24.0.0.9"}, "platform": "Windows"})"}}}},
         "24.0.0.9",
         "windows"},
    };
    for (const auto& c : cases) {
        stub_->set("https", c.routes);
        // The case's label decides whether the row gets credentials: "refused login, then health"
        // does, the others do not. Rewording that label would silently drop the login from the
        // case.
        const bool admin = std::string(c.what).starts_with("refused");
        auto w = gateway(address("https"), 4, admin);
        auto after = pass_until(w, [](const Webservice& r) { return r.webserviceStatus_id == 5; });
        EXPECT_EQ(after.webserviceStatus_id, 5) << c.what;
        EXPECT_EQ(after.webservice_version(), std::optional<std::string>(c.version)) << c.what;
        EXPECT_EQ(after.platform(), std::optional<std::string>(c.platform)) << c.what;
        fdb::QuerySet<Webservice>().filter("id", Value(w.id)).remove(true);
    }
}

// The version and platform a gateway answers are fitted to their columns by the API's rules:
// cut to the column's length; a version the rules refuse leaves the gateway's version as it
// was, a refused platform is stored as unknown; the gateway's health is recorded either way,
// and each bad value is logged once, on one line.
TEST_F(HealthChain, AnsweredVersionsAndPlatformsAreFittedToTheirColumns) {
    // The limits are taken from the model's own columns, so the test follows a change of column
    // length.
    const auto version_length = static_cast<std::size_t>(
        versioning::ProductVersion::meta().field("name")->options.max_length);
    const auto platform_length =
        static_cast<std::size_t>(versioning::Platform::meta().field("name")->options.max_length);
    ASSERT_GT(version_length, 8u);
    ASSERT_GT(platform_length, 0u);
    // dump() escapes line breaks and NUL, so the reply stays valid JSON and the control characters
    // reappear only once the answer has been parsed.
    auto health = [](const std::string& version, const std::string& platform) {
        return json{
            {"GET /health.web",
             {{"status", 200},
              {"body", json{{"version", {{"service", version}}}, {"platform", platform}}.dump()}}}};
    };
    struct Case {
        const char* what;
        json routes;
        std::optional<std::string> version;  // stored
        std::optional<std::string> platform;
        bool logged;
    };
    // Eight characters plus a full column's worth of sevens is eight too many, so the stored value
    // must be the first version_length characters.
    const std::string long_version = "22.3.0.1" + std::string(version_length, '7');
    // The NUL case gives its length, 10, because a plain literal would end at the NUL: eight
    // characters, the NUL and "x". The separator literals are split before "dows" because "d" is a
    // hex digit and would be read as part of the escape. A refused version leaves the platform
    // unset as well, whereas a refused platform keeps the version.
    const std::vector<Case> cases = {
        {"a version too long", health(long_version, "Windows"),
         long_version.substr(0, version_length), "windows", true},
        {"a platform too long", health("22.3.0.1", std::string(platform_length + 40, 'w')),
         "22.3.0.1", std::string(platform_length, 'w'), true},
        {"a line break in the version", health("22.3.0.1\n[audit] forged", "Windows"), std::nullopt,
         std::nullopt, true},
        {"NUL in the version", health(std::string("22.3.0.1\0x", 10), "Windows"), std::nullopt,
         std::nullopt, true},
        {"a line break in the platform", health("22.3.0.1", "Win\r\ndows"), "22.3.0.1", "unknown",
         true},
        {"a Unicode line separator, which the API takes too",
         health("22.3.0.1",
                "win\xe2\x80\xa8"
                "dows"),
         "22.3.0.1",
         "win\xe2\x80\xa8"
         "dows",
         false},
        {"a version page with more lines",
         {{"GET /health.web", {{"status", 200}, {"body", "<html>"}}},
          {"GET /version.web", {{"status", 200}, {"body", "22.3.0.1\r\n[audit] forged"}}}},
         std::nullopt,
         std::nullopt,
         true},
    };
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    // The pattern leaves just the message text, so a break found in a line comes from the message
    // and not from a prefix.
    sink->set_pattern("%v");
    // This is the default logger's own list, held by reference, so the sink stays attached until
    // it is erased at the end of the test.
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.push_back(sink);
    // The colon after the id keeps gateway 1 from matching lines about gateway 12. Only line ends
    // at the very end are cut off, so a break inside the message survives for the checks below.
    auto lines_of = [&](std::int64_t id) {
        std::vector<std::string> out;
        for (const auto& l : sink->last_formatted())
            if (l.find("Web service gateway " + std::to_string(id) + ":") != std::string::npos)
                out.push_back(l.substr(0, l.find_last_not_of('\n') + 1));  // without its end
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stub_->set("https", c.routes);
        auto w = gateway(address("https"), 4, false);
        // The second pass gets the same answer again: the stored values must not change and the
        // bad value must not be logged a second time.
        for (int pass = 0; pass < 2; ++pass) {
            // The pass ends with the status write (after the version's): from Locating again, so
            // that the second pass is seen to its end too.
            fdb::QuerySet<Webservice>()
                .filter("id", Value(w.id))
                .update({{"webserviceStatus", Value(std::int64_t{4})}});
            auto after =
                pass_until(w, [](const Webservice& r) { return r.webserviceStatus_id == 5; });
            EXPECT_EQ(after.webserviceStatus_id, 5);
            EXPECT_EQ(after.webservice_version(), c.version);
            EXPECT_EQ(after.platform(), c.platform);
        }
        const auto lines = lines_of(w.id);
        EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << "once for both passes";
        // The bytes of the Unicode separator are searched for too, since some readers of a log
        // treat it as a line end.
        for (const auto& l : lines)
            for (const char* raw : {"\n", "\r", "\xe2\x80\xa8"})
                EXPECT_EQ(l.find(raw), std::string::npos) << l;
        fdb::QuerySet<Webservice>().filter("id", Value(w.id)).remove(true);
    }
    std::erase(sinks, sink);
}

// The HTTP status is 200, as in an accepted login, so the flag in the body alone makes the
// difference between status 1 and status 5.
TEST_F(HealthChain, LoginWithFalseSuccessGivesRemoteRestriction) {
    stub_->set("https", login(200, R"({"success": false})"));
    auto w = gateway(address("https"), 1, true);
    auto after = pass_until(w, [](const Webservice& r) { return r.webserviceStatus_id == 5; });
    EXPECT_EQ(after.webserviceStatus_id, 5);
}

TEST_F(HealthChain, NoAnswerLeavesLocatingAndDisconnectsOthers) {
    stub_->set("down", json::object());
    auto locating = gateway(address("https"), 4, false);
    auto running = gateway(address("http"), 1, false);
    // The pass covers both rows, so the wait asks for two writes. Stopping at the first could
    // check the locating row before its part of the pass is done.
    pass_until(
        running, [](const Webservice& r) { return r.webserviceStatus_id == 3; }, 2);
    EXPECT_EQ(reread(running).webserviceStatus_id, 3);
    EXPECT_EQ(reread(locating).webserviceStatus_id, 4);
}

TEST_F(HealthChain, AStatusWriteChangesOnlyTheStatus) {
    auto w = gateway(address("https"), 4, true);
    // Another writer changed the address after this row was read: the status write keeps it.
    fdb::QuerySet<Webservice>()
        .filter("id", Value(w.id))
        .update({{"address", Value(std::string("https://moved.example"))}});
    // The row in w still holds the old address, so saving it whole would undo the other writer's
    // change.
    update_webservices_status_id(run_, w.id, 1);
    const auto after = reread(w);
    EXPECT_EQ(after.webserviceStatus_id, 1);
    EXPECT_EQ(after.address, "https://moved.example");
    EXPECT_EQ(after.adminPassword, w.adminPassword);
}

TEST_F(HealthChain, AVersionPageThatIsNoVersionDisconnects) {
    stub_->set("https", {{"GET /health.web", {{"status", 200}, {"body", "x"}}},
                         {"GET /version.web", {{"status", 200}, {"body", "not a version"}}}});
    auto w = gateway(address("https"), 1, false);
    auto after = pass_until(w, [](const Webservice& r) { return r.webserviceStatus_id == 3; });
    EXPECT_EQ(after.webserviceStatus_id, 3);
    EXPECT_EQ(after.webservice_version(), std::nullopt);
}

// The worker with its real passes over 20 gateways: 30 cycles send 30 health requests to each,
// no more (a pass never repeats or drops a gateway) and no less.
TEST_F(HealthChain, EachCycleAsksEveryGatewayOnce) {
    stub_->set("https",
               {{"GET /health.web",
                 {{"status", 200},
                  {"body", R"({"version": {"service": "22.3.0.1"}, "platform": "Windows"})"}}}});
    // That makes 600 health requests in total.
    constexpr int kGateways = 20, kCycles = 30;
    for (int i = 0; i < kGateways; ++i) {
        Webservice w;
        w.address = address("https");
        // The rows share the stub's address and differ in their username.
        w.username = "user-" + std::to_string(i);
        w.webserviceStatus_id = 4;
        fdb::save(w);
    }
    fleethost::ServiceRecord record;
    record.yield_time = 1ms;
    record.run_db_query = std::make_shared<const fleethost::DatabaseRunner>(
        tdb_->db, [] { return true; }, nullptr);
    std::mutex m;
    // The worker's clock is this variable, so cycles fall due when the test moves it and not with
    // real time. The mutex is needed because the worker thread reads it while the test changes it.
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    int reads = 0;
    WebserviceWorker worker(record, default_passes, [&] {
        std::lock_guard lock(m);
        ++reads;
        return t;
    });
    // The thread uses the worker, the clock and the counter by reference, so it must be joined
    // before any of them goes out of scope.
    std::thread thread([&] { worker.run(); });
    auto health_requests = [&] {
        int n = 0;
        // The comparison yields 0 or 1, so n grows by one for each health request and ignores
        // other paths.
        for (const auto& r : stub_->requests()) n += r["path"] == "/health.web";
        return n;
    };
    // The worker takes its start time from the clock first: the clock moves only after.
    for (bool started = false; !started; std::this_thread::sleep_for(1ms)) {
        std::lock_guard lock(m);
        started = reads > 0;
    }
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        int seen;
        {
            // The clock is moved and the readings are counted under one lock, so no reading can
            // slip in between and be taken for one made at the new time.
            std::lock_guard lock(m);
            t += 61s;
            seen = reads;
        }
        // Each cycle reads the clock before and after its passes; the next waits for both.
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard lock(m);
                // With seen at 5 the wait ends once the count reaches 8. It also ends after 5000
                // sleeps of a millisecond, so a stuck worker cannot hang the loop.
                if (reads >= seen + 3) break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    // Requests of the last cycles may still be under way when the loop ends. The wait stops as
    // soon as the expected total is there, and surplus requests are looked for after the join.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (health_requests() < kGateways * kCycles && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    record.shutting_down_event->set();
    thread.join();
    std::this_thread::sleep_for(200ms);  // a stray extra request would have arrived by now
    EXPECT_EQ(health_requests(), kGateways * kCycles);
    // Every row has left its starting status 4, so the answers were recorded as well as fetched.
    EXPECT_EQ(fdb::QuerySet<Webservice>().filter("webserviceStatus", Value(5)).count(), kGateways);
}

// The update chain: a due update of a "Running" gateway, its token login, and the requests that
// move its action 1 -> 4 -> 7 or to 6 with the step's failure text.
class UpdateChain : public HealthChain {
  protected:
    void SetUp() override {
        // The base goes first, as everything below writes to the database it creates.
        HealthChain::SetUp();
        schedule::run_initial_data(nullptr);
        // The table is made by hand because the registered migrations do not create it. Its domain
        // ends up at the front of the installer information URL that the download pass logs.
        tdb_->db->execute(
            "CREATE TABLE django_site (id INTEGER PRIMARY KEY, domain VARCHAR(100), name "
            "VARCHAR(50))");
        tdb_->db->execute(
            "INSERT INTO django_site VALUES (1, 'https://kestrane.example', 'kestrane')");
        // The passes get this logger instead of the default one, so logged() searches their
        // messages alone.
        logger_ = std::make_shared<spdlog::logger>("webservice-test", sink_);
        // Both traits matter: an update starts only for a running gateway, and its token login
        // needs the administrator's credentials.
        gateway_ = gateway(address("https"), 1, true);
        auto [p, made] = fdb::get_or_create<versioning::Platform>({{"name", Value("windows")}});
        (void)made;
        auto [v, fresh] = fdb::get_or_create<versioning::ProductVersion>(
            {{"name", Value("24.1.0.3")},
             {"platform", Value(p.id)},
             {"product", Value(versioning::ZQ_WEB)}});
        (void)fresh;
        schedule::ScheduledAction a;
        // An hour in the past, so the action is already due when the first pass looks for work.
        a.scheduledTime = fdb::now() - std::chrono::hours(1);
        a.updateType_id = schedule::UpdateTypes::WebserviceVersionUpdate;
        fdb::save(a);
        // The action is saved before the update because the update refers to it by id.
        action_id_ = a.id;
        WebserviceScheduledUpdate u;
        u.webservice_id = gateway_.id;
        u.version_id = v.id;
        u.scheduledAction_id = a.id;
        fdb::save(u);
    }
    std::int64_t action_status() {
        return fdb::QuerySet<schedule::ScheduledAction>().get("id", Value(action_id_)).status_id;
    }
    // The sink keeps its last 128 messages and is not emptied during a test, so an awaited text
    // has to differ from what earlier steps have logged.
    bool logged(const std::string& text) {
        for (const auto& l : sink_->last_formatted())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Runs `pass` and waits until the action's status is `status` and `text` was logged.
    void run_until(ReadWorkerDeque&& pass, std::int64_t status, const std::string& text) {
        // The reference keeps the caller's temporary pass alive until this function returns, so it
        // exists for the whole wait.
        pass.start();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline &&
               !(action_status() == status && logged(text)))
            std::this_thread::sleep_for(20ms);
        // Status and text are checked apart, so a timeout shows which of the two was missing.
        EXPECT_EQ(action_status(), status) << text;
        EXPECT_TRUE(logged(text)) << text;
    }
    // Members of extra are merged over the success flag: ok({{"status", 2}}) gives a body with
    // "success" true and "status" 2.
    static json ok(const json& extra = json::object()) {
        json body = {{"success", true}};
        body.update(extra);
        return {{"status", 200}, {"body", body.dump()}};
    }
    // The token comes in a reply header here, not in the body, and the later requests then have to
    // carry it as "Bearer tok-1".
    static json bearer_login() {
        return {{"status", 200},
                {"body", R"({"success": true})"},
                {"headers", {{"X-Service-Authorization", "tok-1"}}}};
    }
    // The service calls share one path and are told apart by the "action" in their body, so the
    // log is filtered on that.
    std::vector<json> service_requests(const std::string& action) {
        std::vector<json> out;
        for (auto& r : stub_->requests()) {
            // With exceptions off, a body that is not JSON gives a discarded value, which is no
            // object and is skipped instead of ending the test.
            const auto body = json::parse(r["body"].get<std::string>(), nullptr, false);
            if (body.is_object() && body.value("action", "") == action) out.push_back(r);
        }
        return out;
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128);
    std::shared_ptr<spdlog::logger> logger_;
    Webservice gateway_;
    std::int64_t action_id_ = 0;
};

TEST_F(UpdateChain, DownloadThenProgressThenInstallWithBearerHeaders) {
    const std::string addr = address("https");
    // The third word of a route key is the action, since method and path alone would not separate
    // the login from the download or the update.
    stub_->set("https", {{"POST /service.web login", bearer_login()},
                         {"GET /service.web updatecheck", ok()},
                         {"POST /service.web downloadupdate", ok()},
                         {"GET /service.web downloadupdatestatus",
                          ok({{"status", 1}, {"current_file_size", 10}, {"total_file_size", 20}})},
                         {"POST /service.web update", ok()}});
    run_until(DownloadWebInstallers(run_, logger_), schedule::ActionStatuses::Downloading,
              "Downloading installer for " + addr + " to version 24.1.0.3");
    EXPECT_TRUE(
        logged("Using zqfile url https://kestrane.example/servers/installers/zqFileInfo.txt"));
    auto checks = service_requests("updatecheck");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["headers"]["X-Service-Authorization"], "Bearer tok-1");
    EXPECT_EQ(checks[0]["headers"]["Authorization"], "Bearer tok-1");
    // A token received in a header must not be repeated in the body.
    EXPECT_FALSE(json::parse(checks[0]["body"].get<std::string>()).contains("auth"));

    // The status is already Downloading from the step before, so the progress text is what proves
    // that this pass has run.
    run_until(CheckWebHealth(run_, logger_), schedule::ActionStatuses::Downloading,
              "Downloading progress is 10 out of 20 bytes for " + addr);

    // Download status 2 now lets the pass go on to the install, where status 1 made it report
    // progress and stop.
    stub_->set("https", {{"POST /service.web login", bearer_login()},
                         {"GET /service.web downloadupdatestatus", ok({{"status", 2}})},
                         {"POST /service.web update", ok()}});
    run_until(CheckWebHealth(run_, logger_), schedule::ActionStatuses::Completed,
              "Applying version 24.1.0.3 for " + addr);
    // The log was not cleared and the "update" route was scripted from the start, so a count of
    // one also shows that the progress pass did not install anything.
    EXPECT_EQ(service_requests("update").size(), 1u);
}

TEST_F(UpdateChain, AnOldStyleTokenTravelsInTheBody) {
    // This login answers with the token as "auth" in the body and sends no token header, which
    // decides how the token travels afterwards.
    stub_->set("https", {{"POST /service.web login", ok({{"auth", "old-7"}})},
                         {"GET /service.web updatecheck", ok()},
                         {"POST /service.web downloadupdate", ok()}});
    run_until(DownloadWebInstallers(run_, logger_), schedule::ActionStatuses::Downloading,
              "Downloading installer for ");
    auto checks = service_requests("updatecheck");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(json::parse(checks[0]["body"].get<std::string>())["auth"], "old-7");
    EXPECT_FALSE(checks[0]["headers"].contains("Authorization"));
}

// The token login of an update carries the administrator's password: to an address stored
// without a scheme it goes over HTTPS, although the gateway also answers plain HTTP.
TEST_F(UpdateChain, TheTokenLoginToAnAddressWithoutASchemeGoesOverHttps) {
    const std::string bare_address = "127.0.0.1:" + std::to_string(stub_->port());
    fdb::QuerySet<Webservice>()
        .filter("id", Value(gateway_.id))
        .update({{"address", Value(bare_address)}});
    stub_->set("both", {{"POST /service.web login", bearer_login()},
                        {"GET /service.web updatecheck", ok()},
                        {"POST /service.web downloadupdate", ok()}});
    run_until(DownloadWebInstallers(run_, logger_), schedule::ActionStatuses::Downloading,
              "Downloading installer for ");
    const auto requests = stub_->requests();
    // Without at least one request carrying the password, the scheme check that follows could pass
    // with no login sent.
    const auto with_password = std::count_if(requests.begin(), requests.end(), [](const json& r) {
        return r.value("body", "").find("admin-pw") != std::string::npos;
    });
    EXPECT_GT(with_password, 0);
    for (const auto& r : requests) EXPECT_EQ(r["scheme"], "https") << r.dump();
    EXPECT_EQ(reread(gateway_).address, bare_address);
}

TEST_F(UpdateChain, FailuresSetFailedWithTheStepsText) {
    const std::string addr = address("https");
    struct Case {
        json routes;
        std::string text;
    };
    // The cases fail one step further along each time: the token login, then the update check,
    // then the download. A check answered with 500 fails although its body claims success, and the
    // text then names the HTTP code instead of an errorText.
    const std::vector<Case> cases = {
        {{{"POST /service.web login", {{"status", 403}, {"body", "{}"}}}},
         "Download web installer failed, could not retrieve token for " + addr},
        {{{"POST /service.web login", bearer_login()},
          {"GET /service.web updatecheck",
           {{"status", 200}, {"body", R"({"success": false, "errorText": "no manifest"})"}}}},
         "Could not check for updates for " + addr + ", no manifest"},
        {{{"POST /service.web login", bearer_login()},
          {"GET /service.web updatecheck", {{"status", 500}, {"body", R"({"success": true})"}}}},
         "Could not check for updates for " + addr + ", http code 500"},
        {{{"POST /service.web login", bearer_login()},
          {"GET /service.web updatecheck", {{"status", 200}, {"body", "<html>"}}}},
         "Error checking for updates for " + addr},
        {{{"POST /service.web login", bearer_login()},
          {"GET /service.web updatecheck", ok()},
          {"POST /service.web downloadupdate",
           {{"status", 200}, {"body", R"({"success": false, "errorText": "disk full"})"}}}},
         "Download web installer failed for " + addr + ", disk full"},
    };
    for (const auto& c : cases) {
        // The case before left the action at Failed, so it is put back to Scheduled for the next
        // pass to pick up.
        fdb::QuerySet<schedule::ScheduledAction>()
            .filter("id", Value(action_id_))
            .update({{"status", Value(schedule::ActionStatuses::Scheduled)}});
        stub_->set("https", c.routes);
        run_until(DownloadWebInstallers(run_, logger_), schedule::ActionStatuses::Failed, c.text);
    }
}

TEST_F(UpdateChain, DownloadStatusErrorAndTheInstallRefusal) {
    const std::string addr = address("https");
    // Download status 3 fails before any install is tried. With status 2 the install is sent, and
    // its 502 counts as a failure despite the "success" in the body.
    const std::vector<std::pair<json, std::string>> cases = {
        {ok({{"status", 3}}),
         "Could not check download status for " + addr + ", Download status returned error"},
        {ok({{"status", 2}}), "Applying update failed for " + addr + ", http code 502"},
    };
    for (const auto& [status_reply, text] : cases) {
        // Setting Downloading directly lets the check pass start here without running the download
        // pass first.
        fdb::QuerySet<schedule::ScheduledAction>()
            .filter("id", Value(action_id_))
            .update({{"status", Value(schedule::ActionStatuses::Downloading)}});
        stub_->set("https", {{"POST /service.web login", bearer_login()},
                             {"GET /service.web downloadupdatestatus", status_reply},
                             {"POST /service.web update",
                              {{"status", 502}, {"body", "{\"success\": true}"}}}});
        run_until(CheckWebHealth(run_, logger_), schedule::ActionStatuses::Failed, text);
    }
}

TEST_F(UpdateChain, AnUpdateOfAGatewayThatIsNotRunningIsNotStarted) {
    fdb::QuerySet<Webservice>()
        .filter("id", Value(gateway_.id))
        .update({{"webserviceStatus", Value(REMOTE_WEBSERVICE_STATUS)}});
    // The login would succeed if it were sent, so the empty log is down to the gateway's status
    // and not to a refusal.
    stub_->set("https", {{"POST /service.web login", bearer_login()}});
    DownloadWebInstallers(run_, logger_).start();
    EXPECT_THAT(stub_->requests(), ::testing::IsEmpty());
    EXPECT_EQ(action_status(), schedule::ActionStatuses::Scheduled);
}

// An update scheduled through the gateway's form is carried out by the web worker itself, with
// its real passes on its own cycle: the update check and download in one cycle, the download
// status and the install in the next, for the version chosen on the form.
TEST_F(UpdateChain, AnUpdateScheduledOnTheFormIsCarriedOutByTheWorker) {
    // Only the update scheduled below.
    fdb::QuerySet<WebserviceScheduledUpdate>().remove(true);
    // The updates are removed before the actions they point to.
    fdb::QuerySet<schedule::ScheduledAction>().remove(true);
    auto [windows, made] = fdb::get_or_create<versioning::Platform>({{"name", Value("windows")}});
    (void)made;
    auto version = [&](const std::string& name) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = versioning::ZQ_WEB;
        v.platform_id = windows.id;
        v.downloadLink = "https://downloads.example/web-" + name + ".exe";
        fdb::save(v);
        return v;
    };
    WebserviceProduct link;
    link.webservice_id = gateway_.id;
    link.productVersion_id = version("22.3.105.1").id;
    fdb::save(link);
    const auto target = version("24.2.0.5");
    version("22.3.105.4");  // a downgrade: not offered

    framework::http::Request request;
    request.method = "POST";
    WebserviceScheduledVersionForm form(request, gateway_);
    ASSERT_EQ(form.version_choices().size(), 1u);
    // The form takes the version's id as text, as a browser would post it.
    form.bind({{"version", std::to_string(target.id)}});
    ASSERT_TRUE(form.is_valid());
    // Scheduled as if an hour ago, so that its time, held to the lead time, has come.
    const auto row = form.save(fdb::now() - std::chrono::hours(1));
    // The action made in SetUp is gone, so action_status() has to follow the one the form has just
    // created.
    action_id_ = *row.scheduledAction_id;
    ASSERT_EQ(action_status(), schedule::ActionStatuses::Scheduled);

    stub_->set("https", {{"POST /service.web login", bearer_login()},
                         {"GET /service.web updatecheck", ok()},
                         {"POST /service.web downloadupdate", ok()},
                         {"GET /service.web downloadupdatestatus", ok({{"status", 2}})},
                         {"POST /service.web update", ok()}});
    stub_->clear_log();

    fleethost::ServiceRecord record;
    record.yield_time = 1ms;
    record.logger = logger_;
    record.run_db_query = std::make_shared<const fleethost::DatabaseRunner>(
        tdb_->db, [] { return true; }, nullptr);
    std::mutex m;
    // This clock decides when the worker's cycles fall due. The action's own time was set from
    // fdb::now(), so moving this one does not make the action due.
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    int reads = 0;
    WebserviceWorker worker(record, default_passes, [&] {
        std::lock_guard lock(m);
        ++reads;
        return t;
    });
    std::thread thread([&] { worker.run(); });
    // Returns the last status read, so after a timeout the expectation prints where the action got
    // stuck.
    auto wait_for_status = [&](std::int64_t status) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (action_status() != status && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return action_status();
    };
    // Unlike the test that counts cycles, this one need not count clock readings: waiting for the
    // status between steps keeps the two cycles apart.
    auto next_cycle = [&] {
        std::lock_guard lock(m);
        t += 61s;
    };
    for (bool started = false; !started; std::this_thread::sleep_for(1ms)) {
        std::lock_guard lock(m);
        started = reads > 0;
    }
    next_cycle();
    EXPECT_EQ(wait_for_status(schedule::ActionStatuses::Downloading),
              schedule::ActionStatuses::Downloading);
    // The clock moves again only after Downloading was seen, so the status check and the install
    // fall into a later cycle than the download.
    next_cycle();
    EXPECT_EQ(wait_for_status(schedule::ActionStatuses::Completed),
              schedule::ActionStatuses::Completed);
    // The worker is stopped and joined before the log is read, so the counts below cannot change
    // while they are checked.
    record.shutting_down_event->set();
    thread.join();

    const auto downloads = service_requests("downloadupdate");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(json::parse(downloads[0]["body"].get<std::string>())["version"], "24.2.0.5");
    const auto installs = service_requests("update");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(json::parse(installs[0]["body"].get<std::string>())["version"], "24.2.0.5");
    EXPECT_EQ(installs[0]["headers"]["X-Service-Authorization"], "Bearer tok-1");
    EXPECT_TRUE(logged("Applying version 24.2.0.5 for " + address("https")));
}

}  // namespace
}  // namespace kestrane::webservice
