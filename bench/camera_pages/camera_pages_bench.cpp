// camera_pages_bench [--sizes 1000,10000] [--iterations 30] [--rounds 5]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/camera_pages_bench
//
// For each size, the database kn_camera_pages_bench is made anew on PostgreSQL (KN_BENCH_PG or
// KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (10 regions of 10
// sites, the recorders spread over the sites, 16 cameras each, a day of recorder and camera
// events with the alerts of both kinds for both administrators). The web service runs in this
// process; a root administrator and the first region's administrator (a one-group user) log in
// through the login page.
//
// First, for each user: the statements a request sends through the data layer, with the median
// and p95 of `--iterations` requests handled in process (statements: the fewest a request sent;
// any request that sent more is listed with the statements beyond), of the camera list (and its
// partial and its recording-mode filter), the camera event, camera alert, recorder event and
// recorder alert lists at 10 and 100 rows a page, the dashboard's two alert partials and a camera's
// page. Statements must be the same at every size and for both page sizes ("same" or "DIFFERS").
//
// Second, at every size, for each user and each 100-row list: the page through the whole
// middleware against a hand-written handler that sends the very statements the page sent (taken
// from the PostgreSQL server's log, prepared once and kept) and renders every row they return as
// an HTML table, in `--rounds` alternating rounds of `--iterations` requests each. Printed: both
// rates, their ratio per round and the median ratio, and the share of the page's median taken by
// the list's exact count alone. Needs the server's log (KN_BENCH_PG_LOG or KN_TEST_PG_DATA);
// without it the second is left out. Times are printed, never checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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
using nlohmann::json;

namespace {

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::smoke_run() ? 3 : 30;
    int rounds = bench::smoke_run() ? 1 : 5;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!bench::read_page_option(argc, argv, i, o.sizes, o.iterations, &o.rounds))
            throw std::invalid_argument(std::string("unknown argument ") + argv[i]);
    }
    return o;
}

// The lists measured at 10 and 100 rows: name, address (with its own query, if any) and the
// table whose exact count the list sends.
struct List {
    const char* name;
    const char* address;
    const char* counted;
};
const std::vector<List>& lists() {
    static const std::vector<List> all = {
        {"cameras", "/cameras/?", "camera_camera"},
        {"cameras partial", "/camerasrefresh/?", "camera_camera"},
        {"recording mode", "/cameras/?recordingMode_filter=Motion&", "camera_camera"},
        {"camera events", "/cameraevents/?", "camera_cameraevent"},
        {"camera alerts", "/listcameraalerts/?", "camera_cameraalert"},
        {"server events", "/serverevents/?", "server_serverevent"},
        {"server alerts", "/listserveralerts/?", "server_serveralert"},
    };
    return all;
}

json measure_size(const Options& o, const std::string& server_cs, const std::string& name, int size,
                  const std::shared_ptr<spdlog::logger>& logger) {
    json out;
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

    // A camera both users see: one of a recorder of the first region's sites.
    auto shown = db::objects<kestrane::camera::Camera>(*database)
                     .filter("server__group__parent", db::Value(fleet.first_region_id))
                     .order_by({"id"})
                     .first();
    if (!shown) throw std::runtime_error("no camera in the first region");
    std::vector<std::pair<std::string, std::string>> targets;
    for (const auto& l : lists())
        for (int rows : {10, 100})
            targets.emplace_back(std::string(l.name) + ", " + std::to_string(rows) + " rows",
                                 l.address + std::string("p=") + std::to_string(rows));
    targets.emplace_back("dashboard camera alerts", "/cameraalertrefresh/");
    targets.emplace_back("dashboard server alerts", "/serveralertrefresh/");
    targets.emplace_back("camera page", "/camera/" + shown->slug + "/");

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();
    const auto log = bench::postgresql_log();
    for (const auto& [who, user] : {std::pair{std::string("root admin"), fleet.root_admin},
                                    std::pair{std::string("region admin"), fleet.group_admin}}) {
        bench::Caller caller(web.app(), bench::log_in(port, user, fleet.password));
        for (const auto& [what, target] : targets) {
            const auto t = bench::time_page(caller, target, o.iterations);
            out["requests"][who][what] = {t.statements, t.median_ms, t.p95_ms};
            if (!t.extra.empty()) out["extra"][who][what] = {t.most_statements, t.extra};
        }
        if (!log) continue;
        for (const auto& l : lists()) {
            const std::string page = l.address + std::string("p=100");
            const auto statements = bench::fewest_statements_of([&] { caller.get(page); }, *log);
            json r = bench::alternating_rounds(
                [&] {
                    if (caller.get(page).status != 200) throw std::runtime_error(page + " failed");
                },
                [&] { bench::hand_written_list(*database, statements); }, o.rounds, o.iterations);
            // The list's exact count over every row the user sees, alone.
            double count_ms = 0;
            for (const auto& sql : statements)
                if (sql.find("COUNT(") != std::string::npos &&
                    sql.find(l.counted) != std::string::npos) {
                    count_ms = bench::median_query_ms(*database, sql, o.iterations);
                    break;
                }
            const double page_ms =
                out["requests"][who][std::string(l.name) + ", 100 rows"][1].get<double>();
            r["statements"] = statements.size();
            r["count_ms"] = count_ms;
            r["count_share"] = page_ms > 0 ? count_ms / page_ms : 0;
            out["rates"][who][l.name] = std::move(r);
        }
    }
    web.stop();
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    const auto site = bench::BenchSite::open("kn_camera_pages_bench", KN_TEMPLATE_DIR);
    if (!site) return 2;

    auto results = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, site->server, site->name, size, logger); });

    const int first = o.sizes.front();
    std::printf("camera, event and alert pages on PostgreSQL; medians and p95 of %d requests\n",
                o.iterations);
    bench::print_statements_table(results, o.sizes, 30, 26);
    std::printf(
        "(statements: the fewest one request sent; a request that sent more is listed here)\n");
    for (int size : o.sizes)
        for (const auto& [who, by_request] : results[size]["extra"].items())
            for (const auto& [what, e] : by_request.items()) {
                std::printf("%6d recorders %-13s %s: %d statements once, besides:\n", size,
                            who.c_str(), what.c_str(), e[0].get<int>());
                for (const auto& sql : e[1])
                    std::printf("    %s\n", sql.get<std::string>().c_str());
            }
    if (!results[first].contains("rates")) {
        std::printf("no PostgreSQL server log readable: the hand-written comparison is left out\n");
    } else {
        std::printf(
            "100-row lists against the hand-written handler, requests/s (median of %d rounds), "
            "hand-written time / page time:\n",
            o.rounds);
        for (int size : o.sizes)
            for (const auto& [who, by_list] : results[size]["rates"].items())
                for (const auto& [list, r] : by_list.items()) {
                    std::printf(
                        "%6d recorders %-13s %-15s page %7.1f/s  hand %7.1f/s  ratio %.2f "
                        "(rounds",
                        size, who.c_str(), list.c_str(), r["page"].get<double>(),
                        r["hand"].get<double>(), r["ratio"].get<double>());
                    for (const auto& x : r["ratios"]) std::printf(" %.2f", x.get<double>());
                    std::printf(")  %d statements, count %.1f ms = %.0f%% of the page\n",
                                r["statements"].get<int>(), r["count_ms"].get<double>(),
                                100 * r["count_share"].get<double>());
                }
    }
    site->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "camera_pages_bench: " << e.what() << "\n";
        return 1;
    }
}
