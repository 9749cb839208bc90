// servers_api_bench [--servers 100000] [--seconds 4] [--rounds 5] [--connections 8]
//                   [--iterations 30] [--only list|retrieve]
//
// Run (one command, after a build; the test database of scripts/start-test-db serves):
//   eval "$(scripts/start-test-db)"; build/bin/servers_api_bench
//   scripts/start-test-db --stop "$KN_TEST_DB_DIR"          (when done)
//
// The recorders' REST list and retrieve against the ceiling of the database itself. On
// PostgreSQL (KN_BENCH_PG or KN_TEST_PG, keyword form, a role that may create databases and set
// log_statement) the database kn_servers_bench is dropped and made anew: the site's schema and
// seeds, the fleet generator's group tree (10 regions of 10 sites) and `--servers` recorders
// spread over the sites, their statuses varied over the seeded ones, platforms and models on
// most of them, a saved configuration on one in fifty. The web service runs in this process on
// a loopback port; the root administrator and a region's administrator log in through the login
// page and use their session cookies. For
//   list      GET /api/servers/?limit=100   (the count and the first 100 rows)
//   retrieve  GET /api/servers/<slug>/      (a recorder in the middle of the table)
// it prints the statements a request sends and its median time (handled in process, both
// users), the root administrator's requests a second with wrk, and pgbench running exactly the
// statements one such request sent (taken from the server's log with their parameters written
// in: KN_BENCH_PG_LOG, or the log scripts/start-test-db writes beside KN_TEST_PG_DATA) at the
// same number of connections for the same time, and the ratio of the two. The two take turns:
// `--rounds` rounds of `--seconds` each, wrk first in one round and pgbench first in the next,
// so that a machine whose speed drifts over a minute (a shared host's does, by a third and
// more) slows both alike; the ratio printed is the median of the rounds' ratios, beside their
// lowest and highest, and the rates are the means over the rounds. The targets (the
// list at 0.85 of pgbench's rate or more, the retrieve at 0.50 or more) are printed beside the
// ratios, never checked: the machine's load decides the figures as much as the code.
// KN_BENCH_LOG=1 writes the service's log to stderr, KN_BENCH_STATEMENTS=1 each measured
// request's statements as the data layer sent them.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"
#include "support/fleet.hpp"
#include "support/load_options.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/web_options.hpp"
#include "versioning/models.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace bench = kestrane::bench;
namespace server = kestrane::server;
namespace fs = std::filesystem;

namespace {

struct Options : bench::LoadOptions {
    Options() : LoadOptions(4) {}
    int servers = bench::sized(100000, 300);
    // How many turns wrk and pgbench take, each of `seconds`.
    int rounds = bench::smoke_run() ? 1 : 5;
    // "list" or "retrieve": that request only (the other's cells print "-").
    std::string only;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (bench::parse_load_option(o, argc, argv, i)) continue;
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--servers" && has_value) {
            o.servers = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--rounds" && has_value) {
            o.rounds = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--only" && has_value) {
            o.only = argv[++i];
            if (o.only != "list" && o.only != "retrieve")
                throw std::invalid_argument("--only takes list or retrieve");
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

// What a site's recorders carry besides their group: statuses over all the seeded ones, a
// platform and a model on three in four, a saved configuration (with its file row) on one in
// fifty. Bulk statements, then the statistics anew.
void vary_recorders(db::Database& d) {
    const auto& q = d.dialect();
    const auto& sm = server::Server::meta();
    const std::string table = q.quote(sm.table), id = q.quote(sm.pk().column);
    auto column = [&](const char* field) { return q.quote(sm.field_or_throw(field).column); };
    db::atomic(
        [&] {
            const auto statuses = db::objects<server::ServerStatus>(d).order_by({"id"}).ids();
            for (std::size_t k = 0; k < statuses.size(); ++k)
                d.execute("UPDATE " + table + " SET " + column("serverStatus") + " = " +
                          std::to_string(statuses[k]) + " WHERE " + id + " % " +
                          std::to_string(statuses.size()) + " = " + std::to_string(k));
            for (int k = 1; k <= 3; ++k) {
                kestrane::versioning::Platform p;
                p.name = "platform " + std::to_string(k);
                db::save(p, {}, d);
                server::ServerModel m;
                m.name = "model " + std::to_string(k);
                db::save(m, {}, d);
                d.execute("UPDATE " + table + " SET " + column("serverPlatform") + " = " +
                          std::to_string(p.id) + ", " + column("serverModel") + " = " +
                          std::to_string(m.id) + " WHERE " + id + " % 4 = " + std::to_string(k));
            }
            const auto saved = db::objects<server::Server>(d).order_by({"id"}).ids();
            for (std::size_t k = 0; k < saved.size(); k += 50) {
                server::ServerConfigMedia media;
                media.fileData = "configs/recorder-" + std::to_string(saved[k]) + ".cfg";
                db::save(media, {}, d);
                server::ServerConfig c;
                c.server_id = saved[k];
                c.media_id = media.id;
                c.isCurrent = true;
                c.name = "nightly";
                c.date = db::now();
                db::save(c, {}, d);
            }
        },
        d);
    d.execute("VACUUM ANALYZE");
}

struct Row {
    bench::Measure root, group;
    double rate = -1, pgbench = -1;
    // Each round's req/s over pgbench's tps, in the order they ran.
    std::vector<double> ratios;
    std::size_t logged = 0;
    bool ran = false;
};

int run_bench(const Options& o) {
    auto logger = std::getenv("KN_BENCH_LOG")
                      ? std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::stderr_sink_mt>())
                      : std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto server_cs = bench::postgresql_server();
    if (!server_cs) return 2;
    const std::string name =
        "kn_servers_bench" +
        (bench::smoke_run() ? "_" + std::to_string(::getpid()) : std::string());
    bench::recreate_database(*server_cs, name);
    const std::string connection = bench::with_dbname(*server_cs, name);

    // A site folder of its own: the seeds read the e-mail templates from it.
    const fs::path dir =
        fs::temp_directory_path() / ("kn_servers_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);

    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(database);
    bench::FleetSize size;
    size.recorders = o.servers;
    size.cameras_per_recorder = 0;
    size.audio_inputs_per_recorder = 0;
    size.serial_ports_per_recorder = 0;
    size.soft_triggers_per_recorder = 0;
    size.schedules_per_recorder = 0;
    size.events_per_recorder = 0;
    size.users_in_one_group = 0;
    const auto fleet = bench::build_fleet(*database, size, logger);
    vary_recorders(*database);
    // A recorder in the middle of the table that both users see (the first site's).
    const auto middle = db::objects<server::Server>(*database)
                            .filter("group", db::Value(fleet.big_group_id))
                            .filter("id__gte", db::Value(std::int64_t{o.servers / 2}))
                            .order_by({"id"})
                            .first();
    if (!middle) throw std::runtime_error("the fleet holds no recorders");
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", o.servers, fleet.seconds);

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();

    bench::Caller root(web.app(), bench::log_in(port, fleet.root_admin, fleet.password));
    bench::Caller group(web.app(), bench::log_in(port, fleet.group_admin, fleet.password));
    const std::pair<const char*, std::string> targets[] = {
        {"list", "/api/servers/?limit=100"},
        {"retrieve", "/api/servers/" + middle->slug + "/"},
    };
    const auto log = bench::postgresql_log();
    if (!log) std::fprintf(stderr, "no PostgreSQL log to read: pgbench left out\n");
    std::map<std::string, Row> rows;
    for (const auto& [what, target] : targets) {
        Row& r = rows[what];
        if (!o.only.empty() && o.only != what) continue;
        r.ran = true;
        r.root = bench::measure(root, target, o.iterations);
        r.group = bench::measure(group, target, o.iterations);
        if (r.root.count >= 0 && r.root.count != o.servers)
            throw std::runtime_error("the list counts " + std::to_string(r.root.count) +
                                     " recorders of " + std::to_string(o.servers));
        auto wrk = [&, t = target] {
            return bench::wrk_rate(port, t, o.seconds, o.connections, root.cookie());
        };
        std::vector<std::string> statements;
        if (log) {
            // Setting log_statement needs a superuser's connection; without one wrk runs alone.
            try {
                statements = bench::fewest_statements_of([&, t = target] { root.get(t); }, *log);
                for (const auto& s : statements)
                    std::fprintf(stderr, "%s statement: %s\n", what, s.c_str());
                r.logged = statements.size();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "pgbench left out: %s\n", e.what());
            }
        }
        if (statements.empty()) {
            r.rate = wrk();
            continue;
        }
        // pgbench failing leaves wrk's rate alone, as without a log.
        auto pg = [&]() -> std::optional<double> {
            try {
                return bench::pgbench_rate(statements, connection, o.connections, o.seconds);
            } catch (const std::runtime_error& e) {
                std::fprintf(stderr, "pgbench left out: %s\n", e.what());
                return std::nullopt;
            }
        };
        double wrk_sum = 0, pgbench_sum = 0;
        for (int k = 0; k < o.rounds; ++k) {
            double w = 0;
            std::optional<double> p;
            if (k % 2 == 0) {
                w = wrk();
                p = pg();
            } else {
                p = pg();
                w = wrk();
            }
            if (!p) {
                r.ratios.clear();
                r.rate = w;
                break;
            }
            std::fprintf(stderr, "%s round %d: %.0f req/s, pgbench %.0f tps, %.2f\n", what, k + 1,
                         w, *p, w / *p);
            wrk_sum += w;
            pgbench_sum += *p;
            r.ratios.push_back(w / *p);
        }
        if (!r.ratios.empty()) {
            r.rate = wrk_sum / o.rounds;
            r.pgbench = pgbench_sum / o.rounds;
        }
    }
    web.stop();

    std::printf(
        "%d recorders on PostgreSQL in 10 regions of 10 sites; wrk and pgbench in turns, %d "
        "rounds of %d s at %d connections; medians of %d requests in process\n",
        o.servers, o.rounds, o.seconds, o.connections, o.iterations);
    std::printf("%-40s %18s %18s\n", "", "list (count+100)", "retrieve (slug)");
    auto line = [&](const char* title, auto cell) {
        std::printf("%-40s", title);
        for (const char* what : {"list", "retrieve"})
            std::printf(" %18s", rows[what].ran ? cell(rows[what]).c_str() : "-");
        std::printf("\n");
    };
    auto num = [](double v, const char* f) {
        if (v < 0) return std::string("-");
        char buf[32];
        std::snprintf(buf, sizeof buf, f, v);
        return std::string(buf);
    };
    line("root: statements / median ms", [&](const Row& r) {
        return num(r.root.statements, "%.1f") + " / " + num(r.root.median_ms, "%.2f");
    });
    line("region admin: statements / median ms", [&](const Row& r) {
        return num(r.group.statements, "%.1f") + " / " + num(r.group.median_ms, "%.2f");
    });
    line("root: req/s (wrk, session cookie), mean",
         [&](const Row& r) { return num(r.rate, "%.0f"); });
    line("  its logged statements",
         [&](const Row& r) { return r.logged ? std::to_string(r.logged) : std::string("-"); });
    line("  the same SQL, pgbench tps, mean", [&](const Row& r) { return num(r.pgbench, "%.0f"); });
    line("  req/s / pgbench tps, median", [&](const Row& r) {
        if (r.ratios.empty()) return std::string("-");
        auto v = r.ratios;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return num(n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, "%.2f");
    });
    line("    lowest - highest round", [&](const Row& r) {
        if (r.ratios.empty()) return std::string("-");
        const auto [lo, hi] = std::minmax_element(r.ratios.begin(), r.ratios.end());
        return num(*lo, "%.2f") + " - " + num(*hi, "%.2f");
    });
    std::printf("%-40s %18s %18s\n", "  target", ">= 0.85", ">= 0.50");

    db::Database::set_default(nullptr);
    database.reset();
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
        std::cerr << "servers_api_bench: " << e.what() << "\n";
        return 1;
    }
}
