// fleet_pages_bench [--sizes 1000,10000] [--seconds 3] [--rounds 3] [--connections 8]
//                   [--only audioinputs]
//
// The recorder list page ("servers/") of a site filled by the fleet generator, logged in as the
// root administrator, beside a bare handler on the same HTTP core answering a body of the same
// size, in alternating wrk rounds (medians, their ratio, statements per request through the
// data layer); and the REST retrieve of one user beside pgbench running the statements that one
// such retrieve sends (taken from the server's statement log, parameters written in) at the same
// number of connections. The audio-input list ("api/audioinputs/") as the root administrator
// and as the administrator of one region (a tenth of the fleet), the same way (which of the two
// goes first alternates between rounds), beside pgbench running the statements of one request
// of each at the same connections and at one. "--only audioinputs" measures that pair alone.
// One process and one fresh database (kn_fleet_pages_<N>) per size. Needs KN_BENCH_PG or
// KN_TEST_PG; pgbench needs the server's statement log (KN_BENCH_PG_LOG, or the log beside
// KN_TEST_PG_DATA) and is left out without it.
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <utility>

#include "framework/db/connection.hpp"
#include "framework/http/application.hpp"
#include "framework/http/server.hpp"
#include "support/fleet.hpp"
#include "support/page_bench.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/web_options.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace bench = kestrane::bench;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Options {
    std::vector<int> sizes = bench::sized(std::vector<int>{1000, 10000}, {20});
    int seconds = bench::sized(3, 1);
    int rounds = bench::sized(3, 1);
    int connections = bench::sized(8, 2);
    bool audio_only = false;  // --only audioinputs
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--sizes") {
            o.sizes.clear();
            std::stringstream in(v);
            for (std::string n; std::getline(in, n, ',');) o.sizes.push_back(std::stoi(n));
        } else if (a == "--seconds") {
            o.seconds = std::stoi(v);
        } else if (a == "--rounds") {
            o.rounds = std::stoi(v);
        } else if (a == "--connections") {
            o.connections = std::stoi(v);
        } else if (a == "--only" && v == "audioinputs") {
            o.audio_only = true;
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

json measure_fleet(const Options& o, int recorders) {
    auto logger = std::make_shared<spdlog::logger>("fleet-pages",
                                                   std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::set_default_logger(logger);
    // A site folder of its own: the seeds read the e-mail templates from it.
    const fs::path dir =
        fs::temp_directory_path() / ("kn_fleet_pages_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
    const auto server = bench::postgresql_server();
    if (!server) throw std::runtime_error("no PostgreSQL (set KN_BENCH_PG or KN_TEST_PG)");
    const std::string name =
        "kn_fleet_pages_" + std::to_string(recorders) +
        (bench::smoke_run() ? "_" + std::to_string(::getpid()) : std::string());
    bench::recreate_database(*server, name);
    const std::string connection = bench::with_dbname(*server, name);
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(database);
    bench::FleetSize size;
    size.recorders = recorders;
    size.users_in_one_group = bench::sized(1000, 50);
    if (bench::smoke_run()) {
        size.regions = 2;
        size.sites_per_region = 2;
    }
    const auto fleet = bench::build_fleet(*database, size, logger);

    json out;
    // The web service lives for this block; "--only audioinputs" leaves it after that pair.
    [&] {
        kestrane::webserver::WebServer web(
            bench::web_options("postgresql://" + connection, database), logger);
        kestrane::webserver::install_applications(web, logger);
        web.start();
        const std::uint16_t port = *web.http_port();
        bench::Caller root(web.app(), bench::log_in(port, fleet.root_admin, fleet.password));
        bench::Caller region(web.app(), bench::log_in(port, fleet.group_admin, fleet.password));

        const std::string audio = "/api/audioinputs/?limit=100";
        std::vector<double> root_audio, region_audio;
        for (int round = 0; round < o.rounds; ++round) {
            auto as_root = [&] {
                root_audio.push_back(
                    bench::wrk_rate(port, audio, o.seconds, o.connections, root.cookie()));
            };
            auto as_region = [&] {
                region_audio.push_back(
                    bench::wrk_rate(port, audio, o.seconds, o.connections, region.cookie()));
            };
            if (round % 2 == 0) {
                as_root();
                as_region();
            } else {
                as_region();
                as_root();
            }
        }
        out["root_audio_rate"] = bench::percentile(root_audio, 0.5);
        out["region_audio_rate"] = bench::percentile(region_audio, 0.5);
        // The statements one such request sends, in pgbench at the same connections and at one:
        // how much of each rate is the engine's, and how its plans bear more connections.
        try {
            if (auto log = bench::postgresql_log()) {
                for (auto [who, caller] :
                     {std::pair<std::string, bench::Caller*>{"root", &root}, {"region", &region}}) {
                    const auto sent =
                        bench::fewest_statements_of([&] { caller->get(audio); }, *log);
                    out[who + "_audio_statements"] = sent.size();
                    if (sent.empty()) continue;
                    out[who + "_audio_pgbench_rate"] =
                        bench::pgbench_rate(sent, connection, o.connections, o.seconds);
                    out[who + "_audio_pgbench1_rate"] =
                        bench::pgbench_rate(sent, connection, 1, o.seconds);
                }
            }
        } catch (const std::exception& e) {  // the rates stand without the engine's share
            std::fprintf(stderr, "pgbench left out: %s\n", e.what());
        }
        if (o.audio_only) {
            web.stop();
            return;
        }

        // The bare handler answers a body the size of the recorder list page.
        const std::string list = "/servers/";
        const auto page = root.get(list);
        if (page.status != 200)
            throw std::runtime_error(list + " answered " + std::to_string(page.status));
        auto engine = std::make_shared<kestrane::framework::templates::Engine>(
            kestrane::framework::templates::EngineOptions{});
        http::Application bare_app(http::AppOptions{}, logger, engine);
        auto body = std::make_shared<std::string>(page.body.size(), 'x');
        bare_app.router().add("bare/",
                              [body](http::Request&) { return http::Response::html(*body); });
        http::ServerOptions so;
        so.address = "127.0.0.1";
        http::HttpServer bare(bare_app.handler_factory(false), so);
        bare.start();

        std::vector<double> ours, plain;
        std::uint64_t statements = 0;
        double requests = 0;
        for (int round = 0; round < o.rounds; ++round) {
            auto ours_round = [&] {
                const auto before = db::statements_sent_total();
                const double rate =
                    bench::wrk_rate(port, list, o.seconds, o.connections, root.cookie());
                statements += db::statements_sent_total() - before;
                requests += rate * o.seconds;
                ours.push_back(rate);
            };
            auto plain_round = [&] {
                plain.push_back(
                    bench::wrk_rate(bare.port(), "/bare/", o.seconds, o.connections, ""));
            };
            if (round % 2 == 0) {
                ours_round();
                plain_round();
            } else {
                plain_round();
                ours_round();
            }
        }
        bare.stop();
        out["list_bytes"] = page.body.size();
        out["list_rate"] = bench::percentile(ours, 0.5);
        out["bare_rate"] = bench::percentile(plain, 0.5);
        out["list_statements"] = requests > 0 ? static_cast<double>(statements) / requests : 0.0;

        const std::string user =
            "/api/organization/users/" + std::to_string(fleet.some_user_id) + "/";
        out["retrieve_rate"] = bench::wrk_rate(port, user, o.seconds, o.connections, root.cookie());
        try {
            if (auto log = bench::postgresql_log()) {
                const auto sent = bench::fewest_statements_of([&] { root.get(user); }, *log);
                out["retrieve_statements"] = sent.size();
                if (!sent.empty())
                    out["retrieve_pgbench_rate"] =
                        bench::pgbench_rate(sent, connection, o.connections, o.seconds);
            }
        } catch (const std::exception& e) {  // the rest stands without the ceiling
            std::fprintf(stderr, "pgbench left out: %s\n", e.what());
        }
        web.stop();
    }();
    db::Database::set_default(nullptr);
    database.reset();
    fs::remove_all(dir);
    if (bench::smoke_run()) {
        soci::session admin("postgresql", *server);
        admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
    }
    return out;
}

std::string figure(const json& r, const char* key, const char* format = "%.0f") {
    if (!r.contains(key)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, format, r[key].get<double>());
    return buf;
}

std::string ratio(const json& r, const char* ours, const char* theirs) {
    if (!r.contains(ours) || !r.contains(theirs) || r[theirs].get<double>() <= 0) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", r[ours].get<double>() / r[theirs].get<double>());
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    if (!bench::postgresql_server()) {
        std::cout << "no PostgreSQL (set KN_BENCH_PG or KN_TEST_PG)\n";
        return 0;
    }
    std::map<int, json> results;
    try {
        results = bench::measure_each_size_apart(
            o.sizes, [&](int recorders) { return measure_fleet(o, recorders); });
    } catch (const std::exception& e) {
        std::cerr << "fleet_pages_bench: " << e.what() << "\n";
        return 1;
    }
    std::printf("PostgreSQL, %d connections, %d s a round, %d rounds (medians)\n", o.connections,
                o.seconds, o.rounds);
    std::printf("%-44s", "recorders");
    for (int n : o.sizes) std::printf(" %12d", n);
    std::printf("\n");
    auto row = [&](const char* title, const std::function<std::string(const json&)>& cell) {
        std::printf("%-44s", title);
        for (int n : o.sizes) std::printf(" %12s", cell(results[n]).c_str());
        std::printf("\n");
    };
    row("servers/ page, bytes", [](const json& r) { return figure(r, "list_bytes"); });
    row("servers/ page, req/s", [](const json& r) { return figure(r, "list_rate"); });
    row("  bare handler, req/s", [](const json& r) { return figure(r, "bare_rate"); });
    row("  page / bare handler", [](const json& r) { return ratio(r, "list_rate", "bare_rate"); });
    row("  statements a request",
        [](const json& r) { return figure(r, "list_statements", "%.2f"); });
    row("api/audioinputs/ root, req/s", [](const json& r) { return figure(r, "root_audio_rate"); });
    row("api/audioinputs/ region, req/s",
        [](const json& r) { return figure(r, "region_audio_rate"); });
    row("  region / root",
        [](const json& r) { return ratio(r, "region_audio_rate", "root_audio_rate"); });
    row("  root's statements, pgbench tps",
        [](const json& r) { return figure(r, "root_audio_pgbench_rate"); });
    row("  region's statements, pgbench tps",
        [](const json& r) { return figure(r, "region_audio_pgbench_rate"); });
    row("  region / root in pgbench", [](const json& r) {
        return ratio(r, "region_audio_pgbench_rate", "root_audio_pgbench_rate");
    });
    row("  the same at 1 connection, root tps",
        [](const json& r) { return figure(r, "root_audio_pgbench1_rate"); });
    row("  region tps", [](const json& r) { return figure(r, "region_audio_pgbench1_rate"); });
    row("  region / root at 1 connection", [](const json& r) {
        return ratio(r, "region_audio_pgbench1_rate", "root_audio_pgbench1_rate");
    });
    row("user retrieve, req/s", [](const json& r) { return figure(r, "retrieve_rate"); });
    row("  its statements", [](const json& r) { return figure(r, "retrieve_statements"); });
    row("  their pgbench rate, tps",
        [](const json& r) { return figure(r, "retrieve_pgbench_rate"); });
    row("  retrieve / pgbench",
        [](const json& r) { return ratio(r, "retrieve_rate", "retrieve_pgbench_rate"); });
    return 0;
}
