// scheduled_server_actions_bench [--sizes 1000,10000] [--iterations 20] [--pause-ms 0]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/scheduled_server_actions_bench
//
// For each size, the database kn_scheduled_actions_bench is made anew on PostgreSQL (KN_BENCH_PG
// or KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (a configuration
// save scheduled per recorder), plus a saved configuration per recorder. The web service runs in
// this process; a root administrator and the first region's administrator log in through the
// login page. For each user: the statements a request sends through the data layer, with the
// median and p95 of `--iterations` requests handled in process, of the upcoming actions list at
// 10 and 100 rows, a configuration save's detail page, the three create popups and the three
// bulk popups. Statements must be the same at every size (and for both list sizes): "same" or
// "DIFFERS"; a count that varied between the requests of one size shows as "fewest-most", with
// the statements that came and went printed above the table. Times are printed, never checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "schedule/models.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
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
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::smoke_run() ? 2 : 20;
    // A pause before each measured request: statements that a cache sends once it has run out
    // show up at any fleet size then.
    int pause_ms = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (bench::read_page_option(argc, argv, i, o.sizes, o.iterations)) continue;
        const std::string a = argv[i];
        if (a == "--pause-ms" && i + 1 < argc) {
            o.pause_ms = std::max(0, std::stoi(argv[++i]));
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

// The statements and times of `iterations` requests of `target` after three to warm up. Every
// request's statements are logged: when one sends more or other statements than the first, the
// difference is printed (with the request's time), so that a statement that comes and goes with
// time (a cache running out) is told apart from one that grows with the fleet.
json time_request(bench::Caller& c, const std::string& target, int iterations, int pause_ms) {
    for (int i = 0; i < 3; ++i) c.get(target);
    std::vector<double> ms;
    std::vector<std::vector<std::string>> sent;
    for (int i = 0; i < iterations; ++i) {
        if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        db::StatementLog log;
        const auto t0 = Clock::now();
        auto r = c.get(target);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(r.status));
        std::vector<std::string> sql;
        for (const auto& st : log.statements()) sql.push_back(st.sql.substr(0, 160));
        sent.push_back(std::move(sql));
    }
    std::size_t fewest = sent.front().size(), most = fewest;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        fewest = std::min(fewest, sent[i].size());
        most = std::max(most, sent[i].size());
        if (sent[i] == sent.front()) continue;
        std::vector<std::string> a = sent.front(), b = sent[i], extra, missing;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
        std::fprintf(stderr, "%s, request %zu (%.0f ms) against the first:\n", target.c_str(),
                     i + 1, ms[i]);
        for (const auto& q : extra) std::fprintf(stderr, "  + %s\n", q.c_str());
        for (const auto& q : missing) std::fprintf(stderr, "  - %s\n", q.c_str());
    }
    return {fewest, bench::percentile(ms, 0.5), bench::percentile(ms, 0.95), most};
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
    fs_size.events_per_recorder = 0;
    fs_size.cameras_per_recorder = 1;
    const auto fleet = bench::build_fleet(*database, fs_size, logger);
    bench::add_saved_configurations(*database);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    auto shown = db::objects<server::Server>(*database)
                     .filter("group__parent", db::Value(fleet.first_region_id))
                     .order_by({"id"})
                     .first();
    if (!shown) throw std::runtime_error("no recorder in the first region");
    auto save = db::objects<server::ScheduledConfigSave>(*database)
                    .filter("server", db::Value(shown->id))
                    .first();
    if (!save) throw std::runtime_error("no scheduled configuration save");
    const auto action = db::objects<kestrane::schedule::ScheduledAction>(*database).get(
        "id", db::Value(*save->scheduledAction_id));
    const std::string serid = "?serid=" + std::to_string(shown->id);
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"upcoming, 10 rows", "/upcomingserveractionslist/?p=10"},
        {"upcoming, 100 rows", "/upcomingserveractionslist/?p=100"},
        {"save detail", "/scheduledconfigsave/" + action.slug},
        {"version popup", "/addscheduledversionupdatepopup/" + serid},
        {"change popup", "/addscheduledconfigchangepopup/" + serid},
        {"save popup", "/addscheduledconfigsavepopup/" + serid},
        {"bulk version popup", "/bulkscheduledversionupdate/"},
        {"bulk change popup", "/bulkscheduledconfigchange/"},
        {"bulk save popup", "/scheduledconfigsavebulk/"},
    };

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();
    for (const auto& [who, user] : {std::pair{std::string("root admin"), fleet.root_admin},
                                    std::pair{std::string("region admin"), fleet.group_admin}}) {
        bench::Caller caller(web.app(), bench::log_in(port, user, fleet.password));
        for (const auto& [what, target] : targets)
            out["requests"][who][what] = time_request(caller, target, o.iterations, o.pause_ms);
    }
    web.stop();
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    const auto site = bench::BenchSite::open("kn_scheduled_actions_bench", KN_TEMPLATE_DIR);
    if (!site) return 2;

    // Each size in a process of its own: the fleet's tables and caches start fresh.
    auto results = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, site->server, site->name, size, logger); });

    const int first = o.sizes.front();
    std::printf("scheduled server action pages on PostgreSQL; medians and p95 of %d requests\n",
                o.iterations);
    std::printf("%-20s %-13s", "request", "user");
    for (int size : o.sizes) std::printf(" %28s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const auto& [what, row] : results[first]["requests"]["root admin"].items())
        for (const std::string who : {"root admin", "region admin"}) {
            std::printf("%-20s %-13s", what.c_str(), who.c_str());
            bool same = true;
            for (int size : o.sizes) {
                const auto& t = results[size]["requests"][who][what];
                same = same && t[0] == results[first]["requests"][who][what][0] && t[0] == t[3];
                if (what == "upcoming, 100 rows")
                    same = same && t[0] == results[size]["requests"][who]["upcoming, 10 rows"][0];
                char cell[64];
                const std::string count = t[0] == t[3] ? std::to_string(t[0].get<long>())
                                                       : std::to_string(t[0].get<long>()) + "-" +
                                                             std::to_string(t[3].get<long>());
                std::snprintf(cell, sizeof cell, "%s st, %.1f / %.1f ms", count.c_str(),
                              t[1].get<double>(), t[2].get<double>());
                std::printf(" %28s", cell);
            }
            std::printf("  %s\n", same ? "same" : "DIFFERS");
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
        std::cerr << "scheduled_server_actions_bench: " << e.what() << "\n";
        return 1;
    }
}
