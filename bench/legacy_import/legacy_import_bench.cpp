// The legacy import as an installation runs it: `installer runmigration 0` on a migrated site
// whose "legacy" connection holds `--events` rows (default 1 000 000; half camera events, half
// server events, every fifth open), beside a raw batched INSERT of the same rows into a table
// of the same columns (5 000 rows per statement, the import's batch). Prints rows per second of
// both. Needs KN_BENCH_PG or KN_TEST_PG (a PostgreSQL connection string in keyword form).
#include <soci/soci.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/postgresql.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, std::string> parse_kv(const std::string& s) {
    std::map<std::string, std::string> out;
    std::istringstream in(s);
    for (std::string item; in >> item;)
        if (auto eq = item.find('='); eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    return out;
}

int run_installer(const fs::path& site, const std::string& args) {
    const std::string cmd = "cd '" + site.string() + "' && _KN_SITE_ROOT='" + site.string() +
                            "' _KN_DEVELOPMENT=1 _KN_SECRET_SERVER_PASSWORD_KEY=benchmarkkey015 '" +
                            KN_INSTALLER_PROGRAM + "' " + args + " >>'" +
                            (site / "installer.out").string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000;
}

}  // namespace

int main(int argc, char** argv) {
    long long events = kestrane::bench::sized(1000000LL, 3000LL);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--events") events = std::atoll(argv[++i]);
    auto server = kestrane::bench::postgresql_server();
    if (!server) return 0;
    const auto kv = parse_kv(*server);
    const std::string pid = std::to_string(::getpid());
    const std::string system_db = "kn_bench_legacy_sys_" + pid,
                      legacy_db = "kn_bench_legacy_old_" + pid;
    const fs::path site = fs::temp_directory_path() / ("kn_bench_legacy_" + pid);
    fs::remove_all(site);
    fs::create_directories(site);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, site / "templates");
    int rc = 1;
    try {
        kestrane::bench::recreate_database(*server, system_db);
        kestrane::bench::recreate_database(*server, legacy_db);
        auto param = [&](const char* k) {
            auto it = kv.find(k);
            return it == kv.end() ? std::string() : it->second;
        };
        std::ofstream(site / "KestraneSvc.tmp")
            << "[Kestrane]\nDefaultEngine = kestrane.db.backends.postgresql\nDefaultName = "
            << system_db << "\nDefaultUser = " << param("user")
            << "\nDefaultPass = " << param("password") << "\nDefaultHost = " << param("host")
            << "\nDefaultPort = " << param("port")
            << "\nLegacyEngine = kestrane.db.backends.postgresql\nLegacyName = " << legacy_db
            << "\nLegacyUser = " << param("user") << "\nLegacyPass = " << param("password")
            << "\nLegacyHost = " << param("host") << "\nLegacyPort = " << param("port") << "\n";
        if (run_installer(site, "encrypt") != 0 ||
            run_installer(site, "new_migrations --noinput") != 0)
            throw std::runtime_error("the site could not be made; see " +
                                     (site / "installer.out").string());
        soci::session old("postgresql", kestrane::bench::with_dbname(*server, legacy_db));
        old << "CREATE TABLE zqw_systems (\"System_ID\" integer PRIMARY KEY, \"Address\" "
               "varchar(128), \"Port\" integer, \"Username\" varchar(128), \"Password\" "
               "varchar(128), \"Description\" varchar(128), \"Serial\" varchar(128), \"Status\" "
               "integer)";
        old << "INSERT INTO zqw_systems SELECT g, '10.1.0.' || g, 22609, 'admin', 'pw', 'NVR ' "
               "|| g, 'S' || g, 1 FROM generate_series(1, 20) g";
        old << "CREATE TABLE zqw_events (\"Event_ID\" integer PRIMARY KEY, \"System_ID\" integer, "
               "\"Serial\" varchar(128), \"StartTime\" integer, \"EndTime\" integer, "
               "\"EventType_ID\" integer, \"EventType\" varchar(128), \"Details_ID\" integer, "
               "\"Details\" varchar(128))";
        old << "INSERT INTO zqw_events SELECT g, 1 + g % 20, '', 1700000000 + g, CASE g % 5 WHEN "
               "0 THEN 0 ELSE 1700000100 + g END, CASE g % 2 WHEN 0 THEN 7 ELSE 9101 END, "
               "'Legacy type', 1 + g % 16, 'Detail ' || g FROM generate_series(1, " +
                   std::to_string(events) + ") g";
        old << "CREATE TABLE zqw_acks (\"Event_ID\" integer PRIMARY KEY, \"AckTime\" integer, "
               "\"Name\" varchar(128), \"Comment\" varchar(128))";
        old << "CREATE TABLE zqw_options (\"OptionName\" varchar(128) PRIMARY KEY, "
               "\"OptionValue\" varchar(128))";

        const auto started = Clock::now();
        if (run_installer(site, "runmigration 0") != 0)
            throw std::runtime_error("the import failed; see " + (site / "installer.out").string());
        const double import_s = std::chrono::duration<double>(Clock::now() - started).count();

        // The same rows, read the same way and written by hand: one multi-row INSERT per 5 000.
        soci::session sys("postgresql", kestrane::bench::with_dbname(*server, system_db));
        sys << "CREATE TABLE bench_raw_events (id bigint PRIMARY KEY, server_id bigint, "
               "\"startTime\" timestamptz, \"endTime\" timestamptz, type_id bigint, details "
               "varchar(384))";
        const auto raw_started = Clock::now();
        soci::rowset<soci::row> rows =
            (old.prepare << "SELECT \"Event_ID\", \"System_ID\", \"StartTime\", \"EndTime\", "
                            "\"EventType_ID\", \"Details\" FROM zqw_events ORDER BY \"Event_ID\" "
                            "DESC");
        std::string values;
        int in_batch = 0;
        auto flush = [&] {
            if (!in_batch) return;
            sys << "INSERT INTO bench_raw_events VALUES " + values;
            values.clear();
            in_batch = 0;
        };
        for (const auto& r : rows) {
            const int end = r.get_indicator(3) == soci::i_null ? 0 : r.get<int>(3);
            if (in_batch) values += ",";
            values += "(" + std::to_string(r.get<int>(0)) + "," + std::to_string(r.get<int>(1)) +
                      ",to_timestamp(" + std::to_string(r.get<int>(2)) + ")," +
                      (end ? "to_timestamp(" + std::to_string(end) + ")" : std::string("NULL")) +
                      "," + std::to_string(r.get<int>(4)) + ",'" + r.get<std::string>(5) + "')";
            if (++in_batch == 5000) flush();
        }
        flush();
        const double raw_s = std::chrono::duration<double>(Clock::now() - raw_started).count();
        long long imported = 0;
        sys << "SELECT (SELECT count(*) FROM server_serverevent) + (SELECT count(*) FROM "
               "camera_cameraevent)",
            soci::into(imported);
        std::printf("legacy import of %lld events: %lld imported in %.2f s, %.0f rows/s\n", events,
                    imported, import_s, imported / import_s);
        std::printf("raw batched INSERT of the same rows: %.2f s, %.0f rows/s\n", raw_s,
                    events / raw_s);
        rc = imported == events ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "legacy_import_bench: %s\n", e.what());
    }
    try {
        soci::session admin("postgresql", *server);
        for (const auto& name : {system_db, legacy_db})
            admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
    } catch (const std::exception&) {
    }
    fs::remove_all(site);
    return rc;
}
