// dashboard_bench [--sizes 1000,10000] [--iterations 30] [--rounds 3] [--seconds 2]
//                 [--connections 4]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/dashboard_bench
//
// For each size, the database kn_dashboard_bench is made anew on PostgreSQL (KN_BENCH_PG or
// KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (10 regions of 10
// sites, the recorders spread over the sites, 16 cameras each, a day of recorder and camera
// events, the root administrator's alerts of every event and the first region's administrator's
// of the events of the first site's recorders). The web service runs in this
// process; both users log in through the login page. For the dashboard page and its recorder,
// camera, alert and health partials it prints, per user, the statements a request sends through
// the data layer and the median and p95 of `--iterations` requests handled in process, and beside
// them the median of the bare SQL of the table's count and page (what the page cannot do with
// less). Statements per request must be the same at every size (printed as "same" or "DIFFERS");
// the times are printed, never checked. KN_BENCH_STATEMENTS=1 writes each request's statements.
//
// Beside them, for every request and user, the statements one request sent are taken from the
// PostgreSQL server's log (KN_BENCH_PG_LOG, or the log scripts/start-test-db writes beside
// KN_TEST_PG_DATA; setting log_statement needs a superuser) with their parameters written in,
// and wrk's rate of the request over loopback HTTP and pgbench's rate of exactly those
// statements (prepared, as the data layer sends them) take turns: `--rounds` rounds of
// `--seconds` each at `--connections` connections, wrk first in one round and pgbench first in
// the next, so that a machine whose speed drifts slows both alike. Printed: the mean rates, the
// median of the rounds' ratios with their lowest and highest, and the share of the request's
// p95 spent in its COUNT statements (each run alone, median; every SELECT that counts rows: the
// plain counts, the tables' counts per status and the health sums). `--rounds 0` leaves them out.
// KN_BENCH_PLANS=1 writes each logged statement with its EXPLAIN ANALYZE plan to stderr.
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

#include "camera/models.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "server/models.hpp"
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
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::smoke_run() ? 3 : 30;
    int rounds = bench::smoke_run() ? 1 : 3;
    int seconds = bench::smoke_run() ? 1 : 2;
    int connections = bench::smoke_run() ? 1 : 4;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (bench::read_page_option(argc, argv, i, o.sizes, o.iterations)) continue;
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            o.rounds = std::max(0, std::stoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--connections" && i + 1 < argc) {
            o.connections = std::max(1, std::stoi(argv[++i]));
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

struct Timing {
    double statements = 0, median_ms = 0, p95_ms = 0;
    // wrk's and pgbench's mean rates over the rounds, the rounds' ratios (median, lowest,
    // highest), the medians of the request's COUNT statements run alone; -1 when not measured.
    double wrk = -1, pgbench = -1, ratio = -1, ratio_low = -1, ratio_high = -1, count_ms = -1;
    double mean_statements = 0;  // over the measured requests (see time_request)
};

nlohmann::json to_json(const Timing& t) {
    return {t.statements, t.median_ms, t.p95_ms,     t.wrk,      t.pgbench,
            t.ratio,      t.ratio_low, t.ratio_high, t.count_ms, t.mean_statements};
}

Timing from_json(const nlohmann::json& j) {
    Timing t;
    t.statements = j.at(0);
    t.median_ms = j.at(1);
    t.p95_ms = j.at(2);
    if (j.size() > 3) {
        t.wrk = j.at(3);
        t.pgbench = j.at(4);
        t.ratio = j.at(5);
        t.ratio_low = j.at(6);
        t.ratio_high = j.at(7);
        t.count_ms = j.at(8);
        t.mean_statements = j.at(9);
    }
    return t;
}

// The statements of a request are the fewest any of the measured requests sent: now and then a
// request also reads again what a cache of the process kept for a while (its session among
// them), which comes after a time and not after a number of rows, so that a slower fleet meets
// it in more of its requests.
Timing time_request(bench::Caller& c, const std::string& target, int iterations) {
    (void)bench::measure(c, target, 1);  // warm, and KN_BENCH_STATEMENTS's listing
    std::vector<double> ms;
    std::uint64_t fewest = 0, total = 0;
    for (int i = 0; i < iterations; ++i) {
        db::StatementCounter counter;
        const auto t0 = Clock::now();
        auto r = c.get(target);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        fewest = i == 0 ? counter.count() : std::min<std::uint64_t>(fewest, counter.count());
        total += counter.count();
        if (r.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(r.status));
    }
    Timing t;
    t.statements = static_cast<double>(fewest);
    t.median_ms = bench::percentile(ms, 0.5);
    t.p95_ms = bench::percentile(ms, 0.95);
    t.mean_statements = static_cast<double>(total) / iterations;
    return t;
}

// The rounds of wrk and pgbench of one request (see the top of the file), its plans when asked,
// and the time of its COUNT statements, added to `t`.
void compare_with_pgbench(const Options& o, bench::Caller& c, std::uint16_t port,
                          const std::string& connection, const std::filesystem::path& log,
                          const std::string& label, const std::string& target, Timing& t) {
    auto& d = db::Database::get();
    const auto statements = bench::fewest_statements_of([&] { c.get(target); }, log);
    const bool plans = std::getenv("KN_BENCH_PLANS") != nullptr;
    double count_ms = 0;
    for (const auto& sql : statements) {
        if (plans && sql.rfind("SELECT", 0) == 0) {
            std::string plan;
            for (const auto& row : d.query("EXPLAIN (ANALYZE) " + sql))
                plan += "    " + db::value_to_string(row.at(0)) + "\n";
            std::fprintf(stderr, "%s %s:\n  %s\n%s", label.c_str(), target.c_str(), sql.c_str(),
                         plan.c_str());
        }
        if (sql.rfind("SELECT", 0) == 0 && sql.find("COUNT(") != std::string::npos)
            count_ms += bench::median_query_ms(d, sql, o.iterations);
    }
    t.count_ms = count_ms;
    if (o.rounds == 0 || statements.empty()) return;
    std::vector<double> ratios;
    double wrk_sum = 0, pg_sum = 0;
    for (int k = 0; k < o.rounds; ++k) {
        double w = 0, p = 0;
        auto run_wrk = [&] {
            w = bench::wrk_rate(port, target, o.seconds, o.connections, c.cookie());
        };
        auto run_pg = [&] {
            p = bench::pgbench_rate(statements, connection, o.connections, o.seconds);
        };
        if (k % 2 == 0) {
            run_wrk();
            run_pg();
        } else {
            run_pg();
            run_wrk();
        }
        std::fprintf(stderr, "%s %s round %d: %.0f req/s, pgbench %.0f tps, %.2f\n", label.c_str(),
                     target.c_str(), k + 1, w, p, w / p);
        wrk_sum += w;
        pg_sum += p;
        ratios.push_back(w / p);
    }
    t.wrk = wrk_sum / o.rounds;
    t.pgbench = pg_sum / o.rounds;
    t.ratio = bench::percentile(ratios, 0.5);
    t.ratio_low = *std::min_element(ratios.begin(), ratios.end());
    t.ratio_high = *std::max_element(ratios.begin(), ratios.end());
}

Timing time_sql(db::Database& d, const std::string& sql, int iterations) {
    std::vector<double> ms;
    for (int i = 0; i < iterations + 3; ++i) {
        const auto t0 = Clock::now();
        d.query(sql);
        if (i >= 3)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return {1, bench::percentile(ms, 0.5), bench::percentile(ms, 0.95)};
}

const std::vector<std::pair<std::string, std::string>>& targets() {
    static const std::vector<std::pair<std::string, std::string>> t = {
        {"dashboard", "/"},
        {"serverrefresh", "/serverrefresh/"},
        {"camerarefresh", "/camerarefresh/"},
        {"serveralertrefresh", "/serveralertrefresh/"},
        {"cameraalertrefresh", "/cameraalertrefresh/"},
        {"healthrefresh", "/healthrefresh/"},
    };
    return t;
}

// The bare SQL of the root administrator's recorder and camera tables: count and first page.
std::map<std::string, std::string> bare_sql(db::Database& d) {
    const auto& q = d.dialect();
    const auto& sm = kestrane::server::Server::meta();
    const auto& st = kestrane::server::ServerStatus::meta();
    const auto& cm = kestrane::camera::Camera::meta();
    const auto& ct = kestrane::camera::CameraStatus::meta();
    auto col = [&](const db::ModelMeta& m, const char* f) {
        return q.quote(m.field_or_throw(f).column);
    };
    const std::string servers = q.quote(sm.table) + " s JOIN " + q.quote(st.table) + " st ON st." +
                                q.quote(st.pk().column) + " = s." + col(sm, "serverStatus") +
                                " WHERE s." + col(sm, "removalDate") + " IS NULL";
    const std::string cameras = q.quote(cm.table) + " c JOIN " + q.quote(ct.table) + " ct ON ct." +
                                q.quote(ct.pk().column) + " = c." + col(cm, "status") + " JOIN " +
                                q.quote(sm.table) + " s ON s." + q.quote(sm.pk().column) + " = c." +
                                col(cm, "server") + " WHERE c." + col(cm, "removalDate") +
                                " IS NULL AND s." + col(sm, "removalDate") + " IS NULL";
    return {
        {"server count", "SELECT COUNT(*) FROM " + servers},
        {"server page", "SELECT s.* FROM " + servers + " ORDER BY st." + col(st, "isError") +
                            " DESC, st." + col(st, "isWarning") + " DESC, st." +
                            col(st, "isDetached") + ", st." + col(st, "name") + ", s." +
                            col(sm, "name") + ", s." + q.quote(sm.pk().column) + " LIMIT 5"},
        {"camera count", "SELECT COUNT(*) FROM " + cameras},
        {"camera page", "SELECT c.* FROM " + cameras + " ORDER BY ct." + col(ct, "isError") +
                            " DESC, ct." + col(ct, "isWarning") + " DESC, ct." +
                            col(ct, "isDetached") + ", ct." + col(ct, "name") + ", c." +
                            col(cm, "name") + ", c." + q.quote(cm.pk().column) + " LIMIT 5"},
        {"server health", "SELECT SUM(st." + col(st, "isError") + "), COUNT(*) FROM " + servers},
        {"camera health", "SELECT SUM(ct." + col(ct, "isError") + "), COUNT(*) FROM " + cameras},
    };
}

nlohmann::json measure_size(const Options& o, const std::string& server_cs, const std::string& name,
                            int size, const std::shared_ptr<spdlog::logger>& logger) {
    nlohmann::json out;
    bench::recreate_database(server_cs, name);
    const std::string connection = bench::with_dbname(server_cs, name);
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(database);
    bench::FleetSize fs_size;
    fs_size.recorders = size;
    fs_size.users_in_one_group = 10;
    fs_size.schedules_per_recorder = 0;
    const auto fleet = bench::build_fleet(*database, fs_size, logger);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();
    const auto log = bench::postgresql_log();
    if (!log) std::fprintf(stderr, "no PostgreSQL log to read: pgbench left out\n");
    for (const auto& [who, user] : {std::pair{std::string("root admin"), fleet.root_admin},
                                    std::pair{std::string("region admin"), fleet.group_admin}}) {
        bench::Caller caller(web.app(), bench::log_in(port, user, fleet.password));
        for (const auto& [what, target] : targets()) {
            // The services in contact, so that the health header counts (the rounds before
            // take longer than the minute the header allows).
            database->execute(
                "UPDATE options_importer SET \"lastActivity\" = now() AT TIME ZONE 'UTC'");
            Timing t = time_request(caller, target, o.iterations);
            if (log)
                compare_with_pgbench(o, caller, port, connection, *log,
                                     std::to_string(size) + " " + who, target, t);
            out["requests"][who][what] = to_json(t);
        }
    }
    web.stop();
    for (const auto& [what, sql] : bare_sql(*database)) {
        const Timing t = time_sql(*database, sql, o.iterations);
        out["bare"][what] = {t.statements, t.median_ms, t.p95_ms};
    }
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto server_cs = bench::postgresql_server();
    if (!server_cs) return 2;
    const std::string name =
        "kn_dashboard_bench" + (bench::smoke_run() ? "_" + std::to_string(::getpid()) : "");
    const fs::path dir =
        fs::temp_directory_path() / ("kn_dashboard_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);

    // size -> user -> target -> timing
    std::map<int, std::map<std::string, std::map<std::string, Timing>>> results;
    std::map<int, std::map<std::string, Timing>> bare;
    // Each size in a process of its own: the site's process-wide state (its login backends'
    // memory of users among it) belongs to one database.
    const auto measured = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, *server_cs, name, size, logger); });
    for (const auto& [size, got] : measured) {
        for (const auto& [who, row] : got["requests"].items())
            for (const auto& [what, t] : row.items()) results[size][who][what] = from_json(t);
        for (const auto& [what, t] : got["bare"].items()) bare[size][what] = {t[0], t[1], t[2]};
    }

    std::printf(
        "dashboard on PostgreSQL; statements: the fewest of a request (their mean); medians and "
        "p95 of %d requests in process\n",
        o.iterations);
    std::printf("%-22s %-13s", "request", "user");
    for (int size : o.sizes) std::printf(" %33s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const auto& [what, target] : targets())
        for (const std::string who : {"root admin", "region admin"}) {
            std::printf("%-22s %-13s", what.c_str(), who.c_str());
            bool same = true;
            for (int size : o.sizes) {
                const Timing& t = results[size][who][what];
                same = same && t.statements == results[o.sizes.front()][who][what].statements;
                char cell[64];
                std::snprintf(cell, sizeof cell, "%.0f st (%.1f), %.1f / %.1f ms", t.statements,
                              t.mean_statements, t.median_ms, t.p95_ms);
                std::printf(" %33s", cell);
            }
            std::printf("  %s\n", same ? "same" : "DIFFERS");
        }
    std::printf(
        "wrk (whole stack, loopback HTTP) and pgbench (the request's statements, prepared) in "
        "%d alternating rounds of %d s at %d connections; COUNT = the request's statements that "
        "count rows, run alone (median), as a share of its p95\n",
        o.rounds, o.seconds, o.connections);
    std::printf("%-22s %-13s %8s %9s %9s %6s %11s %14s\n", "request", "user", "size", "req/s",
                "pgbench", "ratio", "low-high", "COUNT");
    for (const auto& [what, target] : targets())
        for (const std::string who : {"root admin", "region admin"})
            for (int size : o.sizes) {
                const Timing& t = results[size][who][what];
                std::printf("%-22s %-13s %8d", what.c_str(), who.c_str(), size);
                if (t.wrk >= 0)
                    std::printf(" %9.0f %9.0f %6.2f %5.2f-%5.2f", t.wrk, t.pgbench, t.ratio,
                                t.ratio_low, t.ratio_high);
                else
                    std::printf(" %9s %9s %6s %11s", "-", "-", "-", "-");
                if (t.count_ms >= 0)
                    std::printf(" %5.1f ms %3.0f%%\n", t.count_ms,
                                t.p95_ms > 0 ? 100.0 * t.count_ms / t.p95_ms : 0.0);
                else
                    std::printf(" %14s\n", "-");
            }
    std::printf("bare SQL (root administrator's rows), median / p95 ms:\n");
    for (const auto& [what, t] : bare[o.sizes.front()]) {
        std::printf("%-22s %-13s", what.c_str(), "");
        for (int size : o.sizes) {
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.1f / %.1f ms", bare[size][what].median_ms,
                          bare[size][what].p95_ms);
            std::printf(" %26s", cell);
        }
        std::printf("\n");
    }
    std::printf("goal: p95 under 200 ms; statements the same at every size\n");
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
        std::cerr << "dashboard_bench: " << e.what() << "\n";
        return 1;
    }
}
