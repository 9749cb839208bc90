// The system status endpoints over loopback HTTP on SQLite and PostgreSQL: service health
// around its thresholds, the system and database information, who may call what, and the log
// bundle with its summary.
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <chrono>
#include <fstream>

#include "diagnostics/status.hpp"
#include "domain/models.hpp"
#include "options/models.hpp"
#include "system_fixture.hpp"

namespace kestrane::diagnostics {
namespace {

using ::testing::HasSubstr;
using testing::json;
using ::testing::Not;
namespace fdb = kestrane::framework::db;

// Each test gets its own running server from SystemApiTest; this class adds the status routes, the
// importer rows that the health endpoint reads, and a temporary site folder.
class StatusApi : public testing::SystemApiTest {
  protected:
    // Called from the base SetUp, before the router is installed and the server starts. The site
    // folder callback holds this, which stays valid because the base TearDown stops the server
    // before the fixture is destroyed.
    void register_routes(rest::ApiRouter& router) override {
        register_status_api(router, {.site_folder = [this] { return site_.path(); },
                                     .database_config =
                                         [] {
                                             // This configuration is only reported, not connected
                                             // to: the tests query the fixture's own database, so
                                             // the database endpoint answers postgresql on the
                                             // SQLite run as well. User and password are filled in
                                             // so that a leak would show in the answer.
                                             database::DatabaseConfig c;
                                             c.engine = database::Engine::postgresql;
                                             c.host = "db.example.test";
                                             c.name = "kestrane";
                                             c.port = "5432";
                                             c.user = "owner";
                                             c.password = "pa55-word";
                                             return c;
                                         }});
    }
    // Puts the importer with this id into one exact state: last active the given time ago, or
    // without a row at all when ago is empty.
    void liveness(std::int64_t id, std::optional<std::chrono::seconds> ago) {
        // The old row has to go first because the save below forces an insert. This lets a test
        // set the same id twice, as the roll-off does with 29 and then 31 hours.
        fdb::objects<options::Importer>().filter("id", id).remove();
        if (!ago) return;
        options::Importer row;
        row.id = id;
        row.lastActivity = fdb::now() - *ago;
        // The start lies 40 hours back, earlier than the oldest activity used here (31 hours), so
        // the row stays plausible.
        row.startTime = fdb::now() - std::chrono::hours(40);
        row.version = "1.0";
        fdb::save(row, {.force_insert = true});
    }
    framework::http::testing::TempDir site_;
};

TEST_P(StatusApi, ServiceHealthAroundItsThresholds) {
    using std::chrono::hours;
    using std::chrono::seconds;
    // The ages sit on both sides of the limits: 5 seconds must still count as contact and 61
    // seconds must not, while the roll-off service is allowed far longer and is still in contact
    // after 29 hours.
    liveness(options::BRAIN_IMPORTER_ID, seconds(5));
    liveness(options::SEND_MAIL_IMPORTER_ID, seconds(61));
    liveness(options::DATAROLLOFF_IMPORTER_ID, hours(29));
    liveness(options::LUMIVET_IMPORTER_ID, std::nullopt);  // never started
    liveness(options::SORVEX_IMPORTER_ID, seconds(1));
    liveness(7, hours(2));  // a further importer

    auto r = call("GET", "/api/system/health/", nullptr, "user");
    ASSERT_EQ(r.status, 200) << r.body;
    auto health = json::parse(r.body);
    // A contactThreshold of 0 means heard from in time, 1 means silent for too long.
    EXPECT_EQ(health["main_importer_service"]["contactThreshold"], 0);
    EXPECT_EQ(health["email_service"]["contactThreshold"], 1);
    EXPECT_EQ(health["datarolloff_service"]["contactThreshold"], 0);
    // A service without a row is still listed, with null times and a threshold of 1, so a client
    // finds the same members whether or not the service has run.
    EXPECT_EQ(health["ai_camera_inspection_service"], json({{"id", options::LUMIVET_IMPORTER_ID},
                                                            {"lastActivity", nullptr},
                                                            {"startTime", nullptr},
                                                            {"contactThreshold", 1}}));
    // The search indexer is one of the further services, in id order, without a threshold.
    ASSERT_EQ(health["sub_importer_services"].size(), 2u);
    // Id 7 comes before the search indexer although it was saved after it, so this order cannot
    // come from the order of insertion.
    EXPECT_EQ(health["sub_importer_services"][0]["id"], 7);
    EXPECT_EQ(health["sub_importer_services"][1]["id"], options::SORVEX_IMPORTER_ID);
    EXPECT_FALSE(health["sub_importer_services"][0].contains("contactThreshold"));
    // The order of members is checked on the raw body, since json sorts its keys when parsing. A
    // match at position 0 also fixes the first service and its id.
    EXPECT_EQ(r.body.find("{\"main_importer_service\":{\"id\":1,\"lastActivity\":\"20"), 0u)
        << r.body;
    // find returns npos, the largest value, for a missing name, so a missing left name fails the
    // comparison. That the names are present was already shown by the lookups above.
    EXPECT_LT(r.body.find("\"email_service\""), r.body.find("\"ai_camera_inspection_service\""));
    EXPECT_LT(r.body.find("\"ai_camera_inspection_service\""),
              r.body.find("\"datarolloff_service\""));

    // Past 30 hours the roll-off counts as silent too.
    liveness(options::DATAROLLOFF_IMPORTER_ID, hours(31));
    EXPECT_EQ(get_json("/api/system/health/")["datarolloff_service"]["contactThreshold"], 1);
}

// One request for each pair of caller and path, then the content of the small answers. An empty
// caller sends no credentials at all.
TEST_P(StatusApi, WhoMayCallWhat) {
    struct Case {
        const char* who;
        const char* path;
        int status;
    } cases[] = {
        {"", "/api/system/version/", 200},
        {"", "/api/system/health/", 403},
        {"", "/api/system/", 403},
        {"user", "/api/system/", 200},
        {"user", "/api/system/database/", 200},
        {"user", "/api/system/capacity/", 403},
        {"admin", "/api/system/capacity/", 403},
        {"root", "/api/system/capacity/", 200},
        {"admin", "/api/system/logs/bundle/", 403},
        {"admin", "/api/system/logs/link/", 403},
        {"root", "/api/system/logs/link/", 200},
    };
    for (const auto& c : cases) {
        auto r = call("GET", c.path, nullptr, c.who);
        // An anonymous caller may be refused with either 401 or 403, so both count. For a
        // signed-in user the status must match exactly.
        if (c.status == 403 && !*c.who)
            EXPECT_TRUE(r.status == 401 || r.status == 403) << c.path << ": " << r.status;
        else
            EXPECT_EQ(r.status, c.status) << c.who << " " << c.path << ": " << r.body;
    }
    // get_json signs in as root unless told otherwise, which this endpoint needs: the table above
    // has admin refused.
    EXPECT_EQ(get_json("/api/system/capacity/"), json({{"capacity", true}}));
    EXPECT_EQ(json::parse(call("GET", "/api/system/version/", nullptr, "").body),
              json({{"version", options::running_version()}}));
    auto link = get_json("/api/system/logs/link/");
    // The link is absolute and contains the port of the running server, so only its beginning and
    // its end are compared.
    EXPECT_EQ(link["link"].get<std::string>().find("http://127.0.0.1:"), 0u);
    EXPECT_THAT(link["link"].get<std::string>(), ::testing::EndsWith("/api/system/logs/bundle/"));
    const auto database = call("GET", "/api/system/database/", nullptr, "user").body;
    // Comparing the whole text fixes the order of the members and proves that neither the user nor
    // the password is among them.
    EXPECT_EQ(database, R"({"engine":"postgresql","is_local":false,"host":"db.example.test",)"
                        R"("name":"kestrane","port":"5432"})");
    auto text = call("GET", "/api/system/", nullptr, "user").body;
    EXPECT_EQ(text.find("{\"version\":"), 0u) << text;
    for (const char* k : {"\"timezone\"", "\"build_date\"", "\"zqapi_version\"", "\"revision\""})
        EXPECT_THAT(text, HasSubstr(k));
}

// Calls system_database_info directly, without server or database, so that engines the suite does
// not run on can be covered too.
TEST(SystemDatabaseInfo, NamesTheEngineAndNeverTheCredentials) {
    struct Case {
        database::Engine engine;
        const char* identifier;
        const char* host;
        const char* engine_text;
        bool local;
    } cases[] = {
        {database::Engine::postgresql, "kestrane.db.backends.postgresql", "DB.example",
         "postgresql", false},
        {database::Engine::postgresql, "", "LOCALHOST", "postgresql", true},
        {database::Engine::mssql, "sql_server.pyodbc", "::1", "mssql", true},
        {database::Engine::sqlite, "kestrane.db.backends.sqlite3", "",
         "kestrane.db.backends.sqlite3", true},
        {database::Engine::mysql, "kestrane.db.backends.mysql", "127.0.0.1",
         "kestrane.db.backends.mysql", true},
    };
    for (const auto& c : cases) {
        database::DatabaseConfig config;
        config.engine = c.engine;
        config.engine_identifier = c.identifier;
        config.host = c.host;
        config.name = "kestrane";
        config.port = "5432";
        config.user = "owner";
        config.password = "pa55-word";
        config.extra_params = "sslmode=require";
        auto info = system_database_info(config);
        // The whole object is compared, so an added member carrying the user, the password or the
        // extra parameters would fail the test.
        EXPECT_EQ(info, ojson({{"engine", c.engine_text},
                               {"is_local", c.local},
                               {"host", c.host},
                               {"name", "kestrane"},
                               {"port", "5432"}}))
            << info.dump();
    }
}

TEST_P(StatusApi, LogBundleHoldsTheLogsAndTheSummary) {
    // Two logs in the logs folder, one installer log beside it, and a text file that must stay out
    // of the bundle.
    site_.write("logs/webserver.log", "web line\n");
    site_.write("logs/importer.log", "importer line\n");
    site_.write("logfile-installer", "installer line\n");
    site_.write("notes.txt", "not a log\n");
    domain::Domain dir;
    dir.hostname = "ldap.example.test";
    dir.domainName = "example.test";
    dir.username = "binder";
    // A value that is easy to recognise, searched for in the summary further down.
    dir.password = "vault-bind-pass";
    fdb::save(dir);
    server("north");

    auto r = call("GET", "/api/system/logs/bundle/");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/zip");
    const std::string disposition = r.header("content-disposition");
    // The file name starts with the server's address without its dots, here 127001 for 127.0.0.1.
    ASSERT_EQ(disposition.rfind("attachment; filename=127001-", 0), 0u) << disposition;
    // Cuts off the 21 characters before the name and the 4 of the extension. The assertion above
    // guarantees at least 28 characters, so the length is at least 3 and cannot wrap around.
    const std::string name =
        disposition.substr(std::string("attachment; filename=").size(),
                           disposition.size() - std::string("attachment; filename=").size() - 4);
    EXPECT_THAT(name, ::testing::EndsWith("-UTC_logs"));

    std::istringstream zip(r.body);
    Poco::Zip::ZipArchive archive(zip);
    std::set<std::string> entries;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
        entries.insert(it->first);
    // Equality of the sets also rules out extra entries such as notes.txt. The logs lie in a
    // folder named like the archive, while the installer log and the summary lie at the top; each
    // log gets .txt appended.
    EXPECT_EQ(entries,
              (std::set<std::string>{name + "/importer.log.txt", name + "/webserver.log.txt",
                                     "logfile-installer.txt", "kninfo.json"}));
    // Unpacks one entry, which must exist in the archive. The first stream is used up by reading
    // the directory, so the data is read through a second one over the same body; the archive
    // object stays alive because the header belongs to it.
    auto read = [&](const std::string& entry) {
        std::istringstream again(r.body);
        Poco::Zip::ZipArchive a(again);
        auto h = a.findHeader(entry);
        std::istringstream in(r.body);
        Poco::Zip::ZipInputStream zin(in, h->second);
        return std::string((std::istreambuf_iterator<char>(zin)), {});
    };
    EXPECT_EQ(read(name + "/webserver.log.txt"), "web line\n");
    const std::string text = read("kninfo.json");
    EXPECT_THAT(text, Not(HasSubstr("vault-bind-pass")));
    // The indentation is checked on the text because it is lost in parsing.
    EXPECT_THAT(text, HasSubstr("\n \"kn_info\": {\n  \"version\""));  // one blank per level
    auto info = json::parse(text);
    std::vector<std::string> keys;
    for (const char* k :
         {"kn_info", "server_status", "camera_status", "managed_user_roles", "unmanaged_user_roles",
          "users", "webservice_status", "domain", "failover", "sites", "migrations"})
        EXPECT_TRUE(info.contains(k)) << k;
    EXPECT_EQ(info["domain"]["settings"]["hostname"], "ldap.example.test");
    // The member itself must be missing, not merely empty or masked.
    EXPECT_FALSE(info["domain"]["settings"].contains("password"));
    // The list holds groups with a count each; adding them up gives the one server created above,
    // however the groups are formed.
    long long servers = 0;
    for (const auto& s : info["server_status"]) servers += s["count"].get<long long>();
    EXPECT_EQ(servers, 1);
    EXPECT_FALSE(info["migrations"].empty());
    EXPECT_TRUE(info["migrations"][0].contains("applied"));
}

// Measures the statements for a small fleet, enlarges it by 25 servers and two importers, and
// expects the same numbers. A query issued once per row would raise them.
TEST_P(StatusApi, StatementsDoNotGrowWithTheFleet) {
    // The counter is a running total, so the difference belongs to this request, including
    // whatever signing in costs. That part is the same in both measurements.
    auto statements = [&](const char* path) {
        const auto before = fdb::statements_sent_total();
        EXPECT_EQ(call("GET", path).status, 200) << path;
        return fdb::statements_sent_total() - before;
    };
    // The first measurement already has one server, so statements that only run when there is a
    // row are part of the baseline.
    server("first");
    const auto bundle = statements("/api/system/logs/bundle/");
    const auto health = statements("/api/system/health/");
    for (int i = 0; i < 25; ++i) server("more-" + std::to_string(i));
    liveness(7, std::chrono::seconds(1));
    liveness(8, std::chrono::seconds(1));
    EXPECT_EQ(statements("/api/system/logs/bundle/"), bundle);
    EXPECT_EQ(statements("/api/system/health/"), health);
}

// Every TEST_P above runs once for each of the first two engines; SystemDatabaseInfo is a plain
// TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, StatusApi,
                         ::testing::Values(fdb::testing::all_engines()[0],
                                           fdb::testing::all_engines()[1]),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::diagnostics
