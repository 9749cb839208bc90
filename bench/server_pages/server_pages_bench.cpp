// server_pages_bench [--sizes 1000,10000] [--iterations 30] [--rounds 5]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/server_pages_bench
//
// For each size, the database kn_server_pages_bench is made anew on PostgreSQL (KN_BENCH_PG or
// KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (10 regions of 10
// sites, the recorders spread over the sites, 16 cameras each, a day of recorder events), plus a
// saved configuration per recorder. The web service runs in this process; a root administrator
// and the first region's administrator (a one-group user) log in through the login page.
//
// First, for each user: the statements a request sends through the data layer, with the median
// and p95 of `--iterations` requests handled in process, of the recorder list with every column
// at 10 and at 100 rows a page, a recorder's page, a saved configuration's page and its edit
// form. Statements must be the same at every size and for both page sizes ("same" or "DIFFERS").
//
// Second, at every size, for each user: the list page (100 rows, every column) through the whole
// middleware against a hand-written handler that sends the very statements the page sent (taken
// from the PostgreSQL server's log, with their parameters as literals; prepared once and kept,
// as the data layer keeps the page's statements) and renders every row they
// return as an HTML table, in `--rounds` alternating rounds of `--iterations` requests each (the
// machine's speed drifts, so each round compares like with like). Printed: both rates, their
// ratio per round and the median ratio (goal: at least 0.5), and the share of the page's median
// taken by the list's exact count alone. Needs the server's log (KN_BENCH_PG_LOG or
// KN_TEST_PG_DATA); without it the second is left out. Times are printed, never checked.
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

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"
#include "server/tables.hpp"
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
namespace server = kestrane::server;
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

// Every column of the recorder list shown, as the address asks.
std::string all_columns() {
    std::string q;
    for (const auto& c : server::server_list_preferences()->table().columns)
        q += (q.empty() ? "" : "&") + std::string("show_") + c.name + "=on";
    return q;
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
    bench::add_saved_configurations(*database);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    // A recorder both users see: one of the first region's sites.
    auto shown = db::objects<server::Server>(*database)
                     .filter("group__parent", db::Value(fleet.first_region_id))
                     .order_by({"id"})
                     .first();
    if (!shown) throw std::runtime_error("no recorder in the first region");
    auto config =
        db::objects<server::ServerConfig>(*database).filter("server", db::Value(shown->id)).first();
    if (!config) throw std::runtime_error("no saved configuration");
    const std::string list = "/servers/?" + all_columns();
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"list, 10 rows", list + "&p=10"},
        {"list, 100 rows", list + "&p=100"},
        {"recorder page", "/server/" + shown->slug + "/"},
        {"configuration page", "/serverconfig/" + config->slug + "/"},
        {"configuration edit", "/serverconfigedit/" + config->slug},
    };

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
            (void)bench::measure(caller, target, 1);  // KN_BENCH_STATEMENTS's listing
            const auto t = bench::time_page(caller, target, o.iterations);
            out["requests"][who][what] = {t.statements, t.median_ms, t.p95_ms};
        }
        if (!log) continue;
        const std::string page = list + "&p=100";
        const auto statements = bench::fewest_statements_of([&] { caller.get(page); }, *log);
        json r = bench::alternating_rounds(
            [&] {
                if (caller.get(page).status != 200) throw std::runtime_error(page + " failed");
            },
            [&] { bench::hand_written_list(*database, statements); }, o.rounds, o.iterations);
        // The list's exact count over every recorder the user sees, alone.
        double count_ms = 0;
        for (const auto& sql : statements)
            if (sql.find("COUNT(") != std::string::npos &&
                sql.find("server_server") != std::string::npos) {
                count_ms = bench::median_query_ms(*database, sql, o.iterations);
                break;
            }
        const double page_ms = out["requests"][who]["list, 100 rows"][1].get<double>();
        r["statements"] = statements.size();
        r["count_ms"] = count_ms;
        r["count_share"] = page_ms > 0 ? count_ms / page_ms : 0;
        out["rates"][who] = std::move(r);
    }
    web.stop();
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    const auto site = bench::BenchSite::open("kn_server_pages_bench", KN_TEMPLATE_DIR);
    if (!site) return 2;

    // Each size in a process of its own: the site's process-wide state (its login backends'
    // memory of users among it) belongs to one database.
    auto results = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, site->server, site->name, size, logger); });

    const int first = o.sizes.front();
    std::printf("recorder pages on PostgreSQL; medians and p95 of %d requests in process\n",
                o.iterations);
    bench::print_statements_table(results, o.sizes, 20, 26);
    if (!results[first].contains("rates")) {
        std::printf("no PostgreSQL server log readable: the hand-written comparison is left out\n");
    } else {
        std::printf(
            "list (100 rows, every column) against the hand-written handler, requests/s "
            "(median of %d rounds), hand-written time / page time:\n",
            o.rounds);
        for (int size : o.sizes)
            for (const auto& [who, r] : results[size]["rates"].items()) {
                std::printf("%6d recorders %-13s page %7.1f/s  hand %7.1f/s  ratio %.2f (rounds",
                            size, who.c_str(), r["page"].get<double>(), r["hand"].get<double>(),
                            r["ratio"].get<double>());
                for (const auto& x : r["ratios"]) std::printf(" %.2f", x.get<double>());
                std::printf(")  %d statements, count %.1f ms = %.0f%% of the page\n",
                            r["statements"].get<int>(), r["count_ms"].get<double>(),
                            100 * r["count_share"].get<double>());
            }
        std::printf("goal: ratio at least 0.50\n");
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
        std::cerr << "server_pages_bench: " << e.what() << "\n";
        return 1;
    }
}
