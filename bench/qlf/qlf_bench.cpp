// qlf_bench [--sizes 1000,10000] [--iterations 20]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/qlf_bench
//
// For each size, the database kn_qlf_bench is made anew on PostgreSQL (KN_BENCH_PG or
// KN_TEST_PG) with the fleet generator's fleet (10 regions of 10 sites, the recorders spread over
// the sites, 16 cameras each). The web service runs in this process. For a root administrator
// (who sees every recorder) and the first region's administrator (a one-group user): the
// desktop client's password login at the site root, answered with the server list of every
// recorder the user sees, and a launch descriptor of one recorder for a logged-in session. For
// each, the statements one request sends through the data layer, and the median and p95 of
// `--iterations` requests handled in process, with the reply's size (and, for the login, the
// recorders its deciphered server list names). Statements must be the same
// at every size ("same" or "DIFFERS"). Times are printed, never checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "server/models.hpp"
#include "settings/secrets.hpp"
#include "support/fleet.hpp"
#include "support/page_bench.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/stats.hpp"
#include "support/web_options.hpp"
#include "utils/blob_cipher.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace bench = kestrane::bench;
namespace server = kestrane::server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::smoke_run() ? 3 : 20;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!bench::read_page_option(argc, argv, i, o.sizes, o.iterations))
            throw std::invalid_argument(std::string("unknown argument ") + argv[i]);
    }
    return o;
}

// The sections of a login reply's deciphered server list.
int listed_recorders(const std::string& reply) {
    const std::string text = kestrane::utils::decrypt_and_decompress(
        reply, kestrane::settings::secret(kestrane::settings::secret_names::client_file_key));
    int n = 0;
    for (auto at = text.find("[Main/"); at != std::string::npos; at = text.find("[Main/", at + 1))
        ++n;
    return n;
}

// Statements of one request (after warming up), its median and p95 times, reply size and body.
json time_requests(const std::function<http::Response()>& send, int iterations,
                   const std::string& what) {
    for (int i = 0; i < 2; ++i) send();
    std::vector<double> ms;
    std::uint64_t statements = 0;
    std::string body;
    for (int i = 0; i < iterations; ++i) {
        db::StatementCounter counter;
        const auto t0 = Clock::now();
        http::Response r = send();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (i == 0) statements = counter.count();
        if (counter.count() != statements)
            throw std::runtime_error(what + " sent a varying number of statements");
        if (r.status != 200)
            throw std::runtime_error(what + " answered " + std::to_string(r.status) + ": " +
                                     r.body.substr(0, 300));
        body = std::move(r.body);
    }
    return {statements, bench::percentile(ms, 0.5), bench::percentile(ms, 0.95), body.size(), body};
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
    fs_size.events_per_recorder = 1;
    const auto fleet = bench::build_fleet(*database, fs_size, logger);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    // A recorder both users see: one of the first region's sites.
    auto shown = db::objects<server::Server>(*database)
                     .filter("group__parent", db::Value(fleet.first_region_id))
                     .order_by({"id"})
                     .first();
    if (!shown) throw std::runtime_error("no recorder in the first region");

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();
    const auto handler = web.app().handler_factory(false);
    for (const auto& [who, user] : {std::pair{std::string("root admin"), fleet.root_admin},
                                    std::pair{std::string("region admin"), fleet.group_admin}}) {
        const std::string form = "format=qlf&username=" + http::percent_encode(user) +
                                 "&password=" + http::percent_encode(fleet.password);
        out[who]["client login"] = time_requests(
            [&] {
                http::RawRequest raw;
                raw.method = "POST";
                raw.target = "/";
                raw.headers = {{"Host", "127.0.0.1"},
                               {"Content-Type", "application/x-www-form-urlencoded"},
                               {"Content-Length", std::to_string(form.size())}};
                raw.body = form;
                raw.remote_addr = "127.0.0.1";
                return handler.handle(raw);
            },
            o.iterations, who + " client login");
        auto& login = out[who]["client login"];
        login[4] = listed_recorders(login[4].get<std::string>());
        bench::Caller caller(web.app(), bench::log_in(port, user, fleet.password));
        const std::string launch = "/qlf/launchclient/?type=server&slug=" + shown->slug;
        out[who]["launch descriptor"] =
            time_requests([&] { return caller.get(launch); }, o.iterations, who + " launch");
        out[who]["launch descriptor"][4] = 0;  // the descriptor's bytes are not carried over
    }
    web.stop();
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    const auto site = bench::BenchSite::open("kn_qlf_bench", KN_TEMPLATE_DIR);
    if (!site) return 2;

    // Each size in a process of its own: the site's process-wide state (its login backends'
    // memory of users among it) belongs to one database.
    auto results = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, site->server, site->name, size, logger); });

    const int first = o.sizes.front();
    std::printf(
        "desktop client on PostgreSQL: statements, median / p95 of %d requests in process, "
        "reply size\n",
        o.iterations);
    std::printf("%-18s %-13s", "request", "user");
    for (int size : o.sizes) std::printf(" %34s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const std::string what : {"client login", "launch descriptor"})
        for (const std::string who : {"root admin", "region admin"}) {
            std::printf("%-18s %-13s", what.c_str(), who.c_str());
            bool same = true;
            for (int size : o.sizes) {
                const auto& t = results[size][who][what];
                same = same && t[0] == results[first][who][what][0];
                char cell[96];
                const std::string listed = what == "client login"
                                               ? ", " + std::to_string(t[4].get<int>()) + " listed"
                                               : std::string();
                std::snprintf(cell, sizeof cell, "%.0f st, %.1f / %.1f ms, %.0f B%s",
                              t[0].get<double>(), t[1].get<double>(), t[2].get<double>(),
                              t[3].get<double>(), listed.c_str());
                std::printf(" %46s", cell);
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
        std::cerr << "qlf_bench: " << e.what() << "\n";
        return 1;
    }
}
