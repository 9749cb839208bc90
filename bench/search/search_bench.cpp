// search_bench [--fleets 1000,10000] [--documents 1000000] [--changed 1000] [--iterations 30]
//
// Run (one command, after a build; the test database of scripts/start-test-db serves):
//   eval "$(scripts/start-test-db)"; build/bin/search_bench
//
// The full-text search on PostgreSQL (KN_BENCH_PG or KN_TEST_PG, a role that may create
// databases), over the fleet generator's sites, with the site's index in a folder of its own:
//
// 1. Statements: for each fleet of `--fleets` recorders (two cameras, two recorder events and
//    the generator's 24 camera events each, indexed completely), GET
//    /api/search/?q=recorder&limit=100 (a page of 100 hits) as the root administrator and as a
//    region's administrator (who sees one group's subtree), handled in process; the statements a
//    request sends must not grow with the fleet.
// 2. Time: a fleet of about `--documents` indexed documents (recorders with 15 cameras each):
//    the same REST search beside the bare index query of the same page (no record read) and
//    the bulk load and rendering of the same hits; then `--changed` recorders saved anew,
//    updated incrementally, beside a full update of every kind. Both ratios are printed, never
//    checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "framework/rest/serializers.hpp"
#include "search/api.hpp"
#include "search/maintenance.hpp"
#include "server/models.hpp"
#include "server/serializers.hpp"
#include "support/fleet.hpp"
#include "support/load_options.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/web_options.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace bench = kestrane::bench;
namespace search = kestrane::search;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options : bench::LoadOptions {
    Options() : LoadOptions(4) {}
    std::vector<int> fleets =
        bench::smoke_run() ? std::vector<int>{60, 200} : std::vector<int>{1000, 10000};
    long long documents = bench::sized(1000000LL, 2000LL);
    int changed = bench::sized(1000, 20);
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (bench::parse_load_option(o, argc, argv, i)) continue;
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--fleets" && has_value) {
            o.fleets.clear();
            std::stringstream in(argv[++i]);
            for (std::string part; std::getline(in, part, ',');)
                o.fleets.push_back(std::max(1, std::stoi(part)));
        } else if (a == "--documents" && has_value) {
            o.documents = std::max(16LL, std::stoll(argv[++i]));
        } else if (a == "--changed" && has_value) {
            o.changed = std::max(1, std::stoi(argv[++i]));
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `fn` in a child process and waits for it; throws when it failed.
template <class F>
void in_child(F fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int status = 0;
        try {
            fn();
        } catch (const std::exception& e) {
            std::cerr << "search_bench: " << e.what() << "\n";
            status = 1;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a measurement failed");
}

// A site on a fresh database: the fleet, its index in `dir`, the web service in process.
struct Site {
    std::string name;
    std::shared_ptr<db::Database> database;
    bench::Fleet fleet;
    std::unique_ptr<search::XapianIndex> index;
    std::unique_ptr<kestrane::webserver::WebServer> web;
    double index_seconds = 0;
};

void open_site(Site& s, const std::string& server_cs, const std::string& name,
               const bench::FleetSize& size, const fs::path& dir,
               const std::shared_ptr<spdlog::logger>& logger) {
    s.name = name;
    bench::recreate_database(server_cs, name);
    const std::string connection = bench::with_dbname(server_cs, name);
    s.database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(s.database);
    s.fleet = bench::build_fleet(*s.database, size, logger);
    s.database->execute("VACUUM ANALYZE");
    const fs::path folder = dir / ("index-" + name);
    fs::remove_all(folder);
    search::set_search_index_folder(folder);
    s.index = std::make_unique<search::XapianIndex>(
        folder, std::make_shared<kestrane::framework::templates::Engine>(
                    kestrane::framework::templates::EngineOptions{.dirs = {KN_TEMPLATE_DIR}}));
    const auto t0 = Clock::now();
    if (!search::update_search_indexes(
            *s.index, [](const std::function<void()>& op) { op(); }, false, std::nullopt, logger,
            search::DEFAULT_BATCH_SIZE, std::vector<std::string>{}))
        throw std::runtime_error("the index update failed");
    s.index_seconds = ms_since(t0) / 1000;
    auto wo = bench::web_options("postgresql://" + connection, s.database);
    s.web = std::make_unique<kestrane::webserver::WebServer>(wo, logger);
    kestrane::webserver::install_applications(*s.web, logger);
    s.web->start();
}

void close_site(Site& s, const std::string& server_cs) {
    if (s.web) s.web->stop();
    s.web.reset();
    s.index.reset();
    db::Database::set_default(nullptr);
    s.database.reset();
    if (bench::smoke_run()) {
        soci::session admin("postgresql", server_cs);
        admin << "DROP DATABASE IF EXISTS " + s.name + " WITH (FORCE)";
    }
}

int run_bench(const Options& o) {
    auto logger = std::getenv("KN_BENCH_LOG")
                      ? std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::stderr_sink_mt>())
                      : std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto server_cs = bench::postgresql_server();
    if (!server_cs) return 2;
    const std::string suffix =
        bench::smoke_run() ? "_" + std::to_string(::getpid()) : std::string();
    // A site folder of its own: the seeds read the e-mail templates from it.
    const fs::path dir =
        fs::temp_directory_path() / ("kn_search_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
    const std::string target = "/api/search/?q=recorder&limit=100";

    // 1. Statements at each fleet size. Each site runs in a child process of its own: the
    // data layer and the login keep per-process state of the database they were started on.
    std::printf("REST search %s, PostgreSQL, medians of %d requests in process\n", target.c_str(),
                o.iterations);
    std::printf("%-12s %-10s %14s %10s %10s %12s\n", "recorders", "user", "statements", "hits",
                "count", "median ms");
    std::fflush(stdout);
    for (int recorders : o.fleets) {
        in_child([&] {
            bench::FleetSize size;
            size.recorders = recorders;
            size.cameras_per_recorder = 2;
            size.events_per_recorder = 2;
            size.audio_inputs_per_recorder = 0;
            size.serial_ports_per_recorder = 0;
            size.soft_triggers_per_recorder = 0;
            size.schedules_per_recorder = 0;
            size.users_in_one_group = 0;
            Site s;
            open_site(s, *server_cs, "kn_search_bench_" + std::to_string(recorders) + suffix, size,
                      dir, logger);
            const std::uint16_t port = *s.web->http_port();
            bench::Caller root(s.web->app(),
                               bench::log_in(port, s.fleet.root_admin, s.fleet.password));
            bench::Caller group(s.web->app(),
                                bench::log_in(port, s.fleet.group_admin, s.fleet.password));
            const auto r = bench::measure(root, target, o.iterations);
            const auto g = bench::measure(group, target, o.iterations);
            for (const auto& [who, m] : {std::pair{"root", r}, std::pair{"region", g}})
                std::printf("%-12d %-10s %14.1f %10ld %10ld %12.2f\n", recorders, who, m.statements,
                            m.rows, m.count, m.median_ms);
            close_site(s, *server_cs);
        });
    }

    in_child([&] {
        // 2. Time over about `documents` documents: recorders with 15 cameras each.
        bench::FleetSize size;
        size.recorders = static_cast<int>(std::max(1LL, o.documents / 16));
        size.cameras_per_recorder = 15;
        size.events_per_recorder = 0;
        size.audio_inputs_per_recorder = 0;
        size.serial_ports_per_recorder = 0;
        size.soft_triggers_per_recorder = 0;
        size.schedules_per_recorder = 0;
        size.users_in_one_group = 0;
        // Sixteen documents a recorder: no camera events either.
        size.camera_events_per_recorder = 0;
        Site s;
        open_site(s, *server_cs, "kn_search_bench_time" + suffix, size, dir, logger);
        const long long docs = s.index->document_count();
        const std::uint16_t port = *s.web->http_port();
        bench::Caller root(s.web->app(), bench::log_in(port, s.fleet.root_admin, s.fleet.password));
        const bench::Measure rest = bench::measure(root, target, o.iterations);

        // The bare query of the same page (every kind, the root's groups) and the bulk load of its
        // hits with the serializers of the REST search.
        std::vector<std::int64_t> groups =
            db::objects<kestrane::organization::EnterpriseGroup>(*s.database).ids();
        groups.push_back(search::UNASSIGNED_GROUP_INDEX_ID);
        std::vector<double> bare_ms, load_ms;
        for (int i = 0; i < o.iterations + 3; ++i) {
            auto t0 = Clock::now();
            // Reads no record: the index's part alone.
            s.index->query({}, "recorder", groups, 0, 100, {},
                           [](const search::IndexDefinition&, db::QueryCore) {
                               return std::vector<std::int64_t>();
                           });
            const double bare = ms_since(t0);
            t0 = Clock::now();
            std::size_t rendered = 0;
            s.index->query({}, "recorder", groups, 0, 100, {},
                           [&](const search::IndexDefinition& def, db::QueryCore rows) {
                               for (const auto& k : search::SEARCH_RESULT_SERIALIZER_CLASSES())
                                   if (k.model == def.get_model().key()) {
                                       kestrane::framework::rest::DynamicFieldsModelSerializer ser(
                                           k.serializer());
                                       rendered += ser.represent(std::move(rows)).size();
                                       break;
                                   }
                               return std::vector<std::int64_t>();
                           });
            const double with_load = ms_since(t0);
            if (i >= 3) {
                bare_ms.push_back(bare);
                load_ms.push_back(std::max(0.0, with_load - bare));
            }
            if (rendered == 0) throw std::runtime_error("no hit was rendered");
        }

        // Incremental update of `changed` recorders beside a full update.
        const auto before = db::now();
        const auto changed_ids =
            db::objects<kestrane::server::Server>(*s.database).order_by({"id"}).ids();
        std::vector<db::Value> some;
        for (std::size_t k = 0;
             k < changed_ids.size() && some.size() < static_cast<std::size_t>(o.changed);
             k += std::max<std::size_t>(1, changed_ids.size() / o.changed))
            some.emplace_back(changed_ids[k]);
        db::objects<kestrane::server::Server>(*s.database)
            .filter(db::Q("id__in", some))
            .update({{"lastSaveOrUpdate", db::Value(db::now())}});
        auto direct = [](const std::function<void()>& op) { op(); };
        auto t0 = Clock::now();
        if (!search::update_search_indexes(*s.index, direct, false, before))
            throw std::runtime_error("the incremental update failed");
        const double incremental_ms = ms_since(t0);
        t0 = Clock::now();
        if (!search::update_search_indexes(*s.index, direct))
            throw std::runtime_error("the full update failed");
        const double full_ms = ms_since(t0);

        std::printf("\n%lld documents (%d recorders, 15 cameras each), indexed in %.1f s\n", docs,
                    size.recorders, s.index_seconds);
        const double bare = median(bare_ms), load = median(load_ms);
        std::printf("%-44s %12.2f ms (%.1f statements)\n", "REST search, 100 hits, median",
                    rest.median_ms, rest.statements);
        std::printf("%-44s %12.2f ms\n", "bare index query of the page, median", bare);
        std::printf("%-44s %12.2f ms\n", "bulk load and rendering of its hits, median", load);
        std::printf("%-44s %12.2f\n", "REST / (bare query + bulk load)",
                    rest.median_ms / (bare + load));
        std::printf(
            "%-44s %12.2f ms\n",
            ("incremental update, " + std::to_string(some.size()) + " changed recorders").c_str(),
            incremental_ms);
        std::printf("%-44s %12.2f ms\n", "full update of every kind", full_ms);
        std::printf("%-44s %12.4f\n", "incremental / full", incremental_ms / full_ms);
        close_site(s, *server_cs);
    });
    search::set_search_index_folder(std::nullopt);
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "search_bench: " << e.what() << "\n";
        return 1;
    }
}
