// The legacy import run as the installer program on a scratch PostgreSQL site, from a second
// PostgreSQL database holding the older product's four tables with 250 000 events: the checks
// before it, the servers, the events by kind, the acknowledgements and the refused second run.
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Splits on whitespace and then at the first '=', so "host=db port=5432" gives host and port
// entries. An item without '=' is dropped, a repeated key keeps its last value, and quotes have no
// meaning here.
std::map<std::string, std::string> parse_kv(const std::string& s) {
    std::map<std::string, std::string> out;
    std::istringstream in(s);
    for (std::string item; in >> item;)
        if (auto eq = item.find('='); eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keep this a multiple of 20: the expected counts divide it by 2, 4 and 5 and follow from g % 4
// and g % 10, so another number would make the exact comparisons fail.
constexpr long long EVENTS = 250000;

// The suite shares one scratch site and one pair of databases, held in static members.
// SetUpTestSuite builds them, run() drives the installer inside the site, and count() looks at the
// result in the system database.
class LegacyImport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without the variable nothing is created: dir_ stays empty, which TearDownTestSuite takes
        // as its sign to do nothing, and SetUp skips the test.
        const char* pg = std::getenv("KN_TEST_PG");
        if (!pg) return;
        kv_ = parse_kv(pg);
        // The process id keeps the directory and both database names apart when several test
        // processes run at once.
        dir_ = fs::temp_directory_path() / ("kn_legacy_import_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A link rather than a copy: remove_all later deletes the link itself and leaves the real
        // templates alone.
        fs::create_directory_symlink(KN_TEMPLATES_DIR, dir_ / "templates");
        system_ = "kn_legacy_sys_" + std::to_string(::getpid());
        legacy_ = "kn_legacy_old_" + std::to_string(::getpid());
        {
            // PostgreSQL refuses CREATE DATABASE inside a transaction block, so these statements
            // run one by one on a plain session. The drops clear what an earlier process with the
            // same id may have left.
            soci::session admin("postgresql", pg);
            for (const auto& name : {system_, legacy_}) {
                admin << "DROP DATABASE IF EXISTS " + name;
                admin << "CREATE DATABASE " + name;
            }
        }
        soci::session old("postgresql", std::string(pg) + " dbname=" + legacy_);
        // The column names are quoted because PostgreSQL would otherwise fold them to lower case.
        old << "CREATE TABLE zqw_systems (\"System_ID\" integer PRIMARY KEY, \"Address\" "
               "varchar(128), \"Port\" integer, \"Username\" varchar(128), \"Password\" "
               "varchar(128), \"Description\" varchar(128), \"Serial\" varchar(128), \"Status\" "
               "integer)";
        // Row 3 repeats the address and user name of row 1, so it is the one to be skipped. Row 2
        // has a null description and serial, for the check of the values that replace them.
        old << "INSERT INTO zqw_systems VALUES (1, '10.0.0.1', 22609, 'admin', 'pw1', 'NVR one', "
               "'S1', 1), (2, '10.0.0.2', 22610, 'admin', 'pw2', NULL, NULL, 1), (3, '10.0.0.1', "
               "22609, 'admin', 'pw3', 'Again', 'S3', 1)";
        // The rows are computed from the event number g. Even numbers get a camera type and
        // recorder 1 + g % 2 = 1, and 1 + g % 5 spreads them over five device identifiers, which
        // is where the five expected cameras come from.
        old << "CREATE TABLE zqw_events (\"Event_ID\" integer PRIMARY KEY, \"System_ID\" integer, "
               "\"Serial\" varchar(128), \"StartTime\" integer, \"EndTime\" integer, "
               "\"EventType_ID\" integer, \"EventType\" varchar(128), \"Details_ID\" integer, "
               "\"Details\" varchar(128))";
        // Types by id: 7 and 6 camera events, 3 and 9101 server events; every tenth event
        // open (EndTime 0) and every tenth after it without an end.
        old << "INSERT INTO zqw_events SELECT g, 1 + g % 2, '', 1700000000 + g, CASE g % 10 WHEN "
               "0 THEN 0 WHEN 1 THEN NULL ELSE 1700000100 + g END, CASE g % 4 WHEN 0 THEN 7 WHEN "
               "1 THEN 3 WHEN 2 THEN 6 ELSE 9101 END, CASE g % 4 WHEN 3 THEN 'Legacy type' ELSE "
               "'Other' END, 1 + g % 5, 'Detail ' || g FROM generate_series(1, " +
                   std::to_string(EVENTS) + ") g";
        old << "CREATE TABLE zqw_acks (\"Event_ID\" integer PRIMARY KEY, \"AckTime\" integer, "
               "\"Name\" varchar(128), \"Comment\" varchar(128))";
        // Event 4 has 4 % 4 = 0, a camera event of type 7; event 5 has 5 % 4 = 1, a server event
        // of type 3. The third number lies above EVENTS, so no event matches it.
        old << "INSERT INTO zqw_acks VALUES (4, 1700000500, 'alice', 'seen'), (5, 1700000600, "
               "'bob', 'fine'), (999999999, 1700000700, 'carol', 'no such event')";
        // Left without rows; the import must succeed with this table empty.
        old << "CREATE TABLE zqw_options (\"OptionName\" varchar(128) PRIMARY KEY, "
               "\"OptionValue\" varchar(128))";
        connect_ = std::string(pg) + " dbname=" + system_;
        // The configuration must be in place before the schema is created, and && stops at the
        // first failure. The legacy port is a dead one here, so creating the schema must work
        // without the legacy database.
        ready_ = configure(kv_["port"], "1") && run("new_migrations --noinput").status == 0;
    }
    static void TearDownTestSuite() {
        if (dir_.empty()) return;
        fs::remove_all(dir_);
        soci::session admin("postgresql", std::getenv("KN_TEST_PG"));
        // FORCE ends connections still open to a database, which would otherwise make the drop
        // fail.
        for (const auto& name : {system_, legacy_})
            admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
    }
    void SetUp() override {
        if (!std::getenv("KN_TEST_PG"))
            GTEST_SKIP() << "KN_TEST_PG is not set (scripts/test sets it)";
        // Every run overwrites installer.out, so after a failed set-up it holds the output of the
        // step that failed.
        ASSERT_TRUE(ready_) << slurp(dir_ / "installer.out");
    }

    struct Result {
        // The exit code read as a signed number, or -1000 if the program did not exit normally.
        int status;
        std::string out;
    };
    // Runs the installer in the site directory and waits for it. The arguments are not quoted, so
    // "runmigration 0" reaches the program as two words; standard error goes into the same file as
    // standard output.
    static Result run(const std::string& args) {
        const fs::path out = dir_ / "installer.out";
        const std::string cmd =
            "cd '" + dir_.string() + "' && _KN_SITE_ROOT='" + dir_.string() +
            "' _KN_DEVELOPMENT=1 _KN_SECRET_SERVER_PASSWORD_KEY=legacytestkey15 '" +
            KN_INSTALLER_PROGRAM + "' " + args + " >'" + out.string() + "' 2>&1";
        const int status = std::system(cmd.c_str());
        // The system hands back an exit code as 0 to 255, so a program ending with -3 shows 253;
        // the cast to signed char turns that into -3 again. -1000 lies outside that range and
        // cannot be mistaken for an exit code.
        return {WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000,
                slurp(out)};
    }
    // Writes the site's configuration file with these ports of the system and legacy
    // databases ("1": a port nothing listens on).
    static bool configure(const std::string& system_port, const std::string& legacy_port) {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the whole file is on disk before the encrypt run starts.
        std::ofstream(dir_ / "KestraneSvc.tmp")
            << "[Kestrane]\nDefaultEngine = kestrane.db.backends.postgresql\nDefaultName = "
            << system_ << "\nDefaultUser = " << kv_["user"] << "\nDefaultPass = " << kv_["password"]
            << "\nDefaultHost = " << kv_["host"] << "\nDefaultPort = " << system_port
            << "\nLegacyEngine = kestrane.db.backends.postgresql\nLegacyName = " << legacy_
            << "\nLegacyUser = " << kv_["user"] << "\nLegacyPass = " << kv_["password"]
            << "\nLegacyHost = " << kv_["host"] << "\nLegacyPort = " << legacy_port << "\n";
        return run("encrypt").status == 0;
    }
    // Opens a new session for each query and so sees what the installer process has committed. If
    // the query returns no row the result stays -1, which no check expects.
    static long long count(const std::string& sql) {
        soci::session s("postgresql", connect_);
        long long n = -1;
        s << sql, soci::into(n);
        return n;
    }

    static inline fs::path dir_;
    static inline std::map<std::string, std::string> kv_;
    static inline std::string system_, legacy_, connect_;
    // Stays false unless both set-up steps succeeded, which makes SetUp fail the test before its
    // body runs.
    static inline bool ready_ = false;
};

// One test rather than several, because the stages build on each other: the checks need a site not
// yet imported, and the refusal at the end needs the finished import.
TEST_F(LegacyImport, ImportsEveryEventOnceAndRefusesASecondRun) {
    // The checks before the import: an unreachable system or legacy database.
    ASSERT_TRUE(configure("1", kv_["port"]));
    // Only the system database is unreachable here, so the status and the message belong to it
    // alone.
    Result r = run("testmigration");
    EXPECT_EQ(r.status, -3) << r.out;
    EXPECT_NE(r.out.find("Could not connect to the default database."), std::string::npos);
    ASSERT_TRUE(configure(kv_["port"], "1"));
    r = run("testmigration");
    EXPECT_EQ(r.status, -2) << r.out;
    // The system database is reachable this time, so the need for a migration is reported along
    // with the legacy failure.
    EXPECT_NE(r.out.find("Migration is required."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Could not connect to the legacy database."), std::string::npos);
    ASSERT_TRUE(configure(kv_["port"], kv_["port"]));
    r = run("testmigration");
    EXPECT_EQ(r.status, 0) << r.out;

    r = run("runmigration 0");
    // Everything below reads the imported rows, so a failed import ends the test here.
    ASSERT_EQ(r.status, 0) << r.out;

    // Servers: the repeated address and user name is skipped with an audit row.
    EXPECT_EQ(count("SELECT count(*) FROM server_server WHERE \"removalDate\" IS NULL"), 2);
    // The legacy row had no description and no serial: the address stands in as the name, the
    // serial becomes an empty text, and the id is kept.
    EXPECT_EQ(count("SELECT count(*) FROM server_server WHERE id = 2 AND name = '10.0.0.2' AND "
                    "serial = '' AND port = 22610"),
              1);
    // The password is kept enciphered, never as the legacy text.
    EXPECT_EQ(count("SELECT count(*) FROM server_server WHERE password IS NULL OR password IN "
                    "('pw1', 'pw2')"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM report_audittrail WHERE text LIKE 'Server at 10.0.0.1 "
                    "was not migrated%'"),
              1);
    // Events: every one once, split by kind, with its type; EndTime 0 or null left open.
    const long long ids = count(
        "SELECT count(*) FROM (SELECT id FROM server_serverevent UNION "
        "ALL SELECT id FROM camera_cameraevent) e");
    // UNION ALL keeps duplicates, so an event stored in both tables would be counted twice and
    // show up here.
    EXPECT_EQ(ids, EVENTS);
    // The sum catches a wrong id that leaves the count unchanged. It is 31 250 125 000, beyond 32
    // bits, hence the long long constant.
    EXPECT_EQ(count("SELECT sum(id) FROM (SELECT id FROM server_serverevent UNION ALL SELECT id "
                    "FROM camera_cameraevent) e"),
              EVENTS * (EVENTS + 1) / 2);
    // Types 7 and 6 fall on g % 4 = 0 and 2, half of the numbers: 125 000.
    EXPECT_EQ(count("SELECT count(*) FROM camera_cameraevent"), EVENTS / 2);
    EXPECT_EQ(count("SELECT count(*) FROM camera_cameraevent WHERE \"cameraEventType_id\" = 7"),
              EVENTS / 4);
    EXPECT_EQ(count("SELECT count(*) FROM server_serverevent WHERE \"serverEventType_id\" = 9101 "
                    "AND details LIKE 'Detail %'"),
              EVENTS / 4);
    // 62 500 events carry this type, yet it must have a single row, named with the events' own
    // text.
    EXPECT_EQ(count("SELECT count(*) FROM server_servereventtype WHERE id = 9101 AND name = "
                    "'Legacy type'"),
              1);
    // g % 10 = 0 gives EndTime 0 and g % 10 = 1 gives null: 25 000 of each, together a fifth of
    // the events.
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT \"endTime\" FROM server_serverevent UNION ALL "
                    "SELECT \"endTime\" FROM camera_cameraevent) e WHERE \"endTime\" IS NULL"),
              EVENTS / 5);
    // One camera per recorder and device identifier (the camera events all lie on recorder 1).
    EXPECT_EQ(count("SELECT count(*) FROM camera_camera"), 5);
    // Acknowledgements as comments by the import user; the one without its event is noted.
    EXPECT_EQ(count("SELECT count(*) FROM camera_cameraeventcomment c JOIN "
                    "organization_enterpriseuser u ON u.id = c.user_id WHERE c.event_id = 4 AND "
                    "c.comment = 'Acknowledged by alice: seen' AND u.username = 'migration' AND "
                    "NOT u.is_active"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM server_servereventcomment WHERE event_id = 5 AND "
                    "comment = 'Acknowledged by bob: fine'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM report_audittrail WHERE text = 'Acknowledgement of "
                    "event 999999999 was not migrated: the event does not exist'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM report_audittrail WHERE text = 'Migration completed "
                    "successfully'"),
              1);
    // New rows are numbered after the imported ones.
    for (const char* table : {"server_serverevent", "camera_cameraevent", "server_server"})
        EXPECT_GE(count(std::string("SELECT last_value FROM ") +
                        "pg_sequences WHERE "
                        "sequencename = (SELECT split_part(pg_get_serial_sequence('" +
                        table + "', 'id'), '.', 2))"),
                  count(std::string("SELECT max(id) FROM ") + table))
            << table;

    r = run("testmigration");
    EXPECT_EQ(r.status, -1) << r.out;
    EXPECT_NE(r.out.find("Migration has been run previously."), std::string::npos);
    r = run("runmigration 0");
    EXPECT_EQ(r.status, -1) << r.out;
    // The refused run must leave the imported rows as they were.
    EXPECT_EQ(count("SELECT count(*) FROM camera_cameraevent"), EVENTS / 2);
}

}  // namespace
