// backup_api_bench [--sizes 1000,10000] [--backups 2,50] [--iterations 20]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/backup_api_bench
//
// For each fleet size, the database kn_backup_api_bench is made anew on PostgreSQL (KN_BENCH_PG
// or KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet. The web service
// runs in this process and the root administrator logs in through the login page. For each
// backup count, made backups and scheduled saves are added up to that count (each made backup
// with a scheduled restore, so both kinds of schedule are listed), and the statements a request
// sends through the data layer, with the median and p95 of `--iterations` requests handled in
// process, are taken of the backup list, the backup settings, the backup schedules, the schedule
// types and the retention values. Statements must be the same at every size and every backup
// count: "same" or "DIFFERS". Times are printed, never checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "options/backups.hpp"
#include "options/scheduling.hpp"
#include "support/fleet.hpp"
#include "support/page_bench.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/stats.hpp"
#include "support/web_options.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace bench = kestrane::bench;
namespace options = kestrane::options;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    std::vector<int> backups = {2, 50};
    int iterations = bench::smoke_run() ? 2 : 20;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (bench::read_page_option(argc, argv, i, o.sizes, o.iterations)) continue;
        const std::string a = argv[i];
        if (a == "--backups" && i + 1 < argc) {
            o.backups = bench::parse_sizes(argv[++i]);
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    std::sort(o.backups.begin(), o.backups.end());
    return o;
}

// The statements are the fewest one of the measured requests sent; the rows are the first
// answer's.
json time_request(bench::Caller& c, const std::string& target, int iterations) {
    const bench::Measure m = bench::measure(c, target, 1);
    const auto t = bench::time_page(c, target, iterations);
    return {t.statements, t.median_ms, t.p95_ms, m.rows};
}

// Made backups and scheduled saves, `made` of each in all, the made ones each with a restore
// scheduled.
void add_backups(int from, int to, const std::string& location) {
    for (int i = from; i < to; ++i) {
        options::Backup b;
        b.slug = db::generate_slug();
        b.name = "made_" + std::to_string(i);
        b.created = db::now();
        b.user = "admin";
        b.path = location;
        b.size = 1024 * (i + 1);
        db::save(b);
        auto r = options::schedule_apply_backup(b, "2030-01-01T22:00:00.000Z", "admin");
        if (r.code != 0) throw std::runtime_error("restore not scheduled: " + r.error);
        r = options::schedule_save_backup("nightly_" + std::to_string(i), location,
                                          "2030-01-02T22:00:00.000Z", json::object(), "admin");
        if (r.code != 0) throw std::runtime_error("save not scheduled: " + r.error);
    }
}

json measure_size(const Options& o, const std::string& server_cs, const std::string& name, int size,
                  const fs::path& site, const std::shared_ptr<spdlog::logger>& logger) {
    json out;
    spdlog::set_default_logger(logger);  // the audit trail of the rows added below
    bench::recreate_database(server_cs, name);
    const std::string connection = bench::with_dbname(server_cs, name);
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(database);
    bench::FleetSize fs_size;
    fs_size.recorders = size;
    fs_size.users_in_one_group = 10;
    fs_size.events_per_recorder = 0;
    fs_size.cameras_per_recorder = 1;
    const auto fleet = bench::build_fleet(*database, fs_size, logger);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);
    options::init_backup_settings(*database);
    const std::string location = options::file_uri(site / "backups");

    const std::vector<std::pair<std::string, std::string>> targets = {
        {"backups", "/api/system/backups/"},
        {"backup settings", "/api/system/backups/settings/"},
        {"backup schedules", "/api/system/backups/schedules/"},
        {"schedule types", "/api/system/backups/schedules/types/"},
        {"retention", "/api/system/retention/"},
    };

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    bench::Caller caller(web.app(),
                         bench::log_in(*web.http_port(), fleet.root_admin, fleet.password));
    int made = 0;
    for (int count : o.backups) {
        add_backups(made, count, location);
        made = count;
        database->execute("ANALYZE");
        for (const auto& [what, target] : targets)
            out[std::to_string(count)][what] = time_request(caller, target, o.iterations);
    }
    web.stop();
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto server_cs = bench::postgresql_server();
    if (!server_cs) return 2;
    const std::string name =
        "kn_backup_api_bench" + (bench::smoke_run() ? "_" + std::to_string(::getpid()) : "");
    const fs::path dir =
        fs::temp_directory_path() / ("kn_backup_api_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "backups");
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
    ::setenv("_KN_BACKUP_ROOTS", (dir / "backups").c_str(), 1);

    // Each size in a process of its own: the fleet's tables and caches start fresh.
    auto results = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, *server_cs, name, size, dir, logger); });

    const int first_size = o.sizes.front();
    const std::string first_count = std::to_string(o.backups.front());
    std::printf(
        "backup REST lists on PostgreSQL for the root administrator; statements, then "
        "median / p95 of %d requests\n",
        o.iterations);
    std::printf("%-18s %-8s", "request", "backups");
    for (int size : o.sizes) std::printf(" %28s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const auto& [what, unused] : results[first_size][first_count].items())
        for (int count : o.backups) {
            const std::string c = std::to_string(count);
            std::printf("%-18s %-8d", what.c_str(), count);
            bool same = true;
            for (int size : o.sizes) {
                const auto& t = results[size][c][what];
                same = same && t[0] == results[first_size][first_count][what][0];
                char cell[64];
                std::snprintf(cell, sizeof cell, "%.0f st, %.1f / %.1f ms", t[0].get<double>(),
                              t[1].get<double>(), t[2].get<double>());
                std::printf(" %28s", cell);
            }
            std::printf("  %s\n", same ? "same" : "DIFFERS");
        }
    fs::remove_all(dir);
    if (bench::smoke_run()) {
        soci::session admin("postgresql", *server_cs);
        admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "backup_api_bench: " << e.what() << "\n";
        return 1;
    }
}
