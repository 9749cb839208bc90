// dashboard_bench [--sizes 1000,10000] [--iterations 30]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/dashboard_bench
//
// For each size, the database kn_dashboard_bench is made anew on PostgreSQL (KN_BENCH_PG or
// KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (10 regions of 10
// sites, the recorders spread over the sites, 16 cameras each, a day of recorder events), plus
// one camera event per camera and, for both the root administrator and the first region's
// administrator, a recorder alert and a camera alert per recorder. The web service runs in this
// process; both users log in through the login page. For the dashboard page and its recorder,
// camera, alert and health partials it prints, per user, the statements a request sends through
// the data layer and the median and p95 of `--iterations` requests handled in process, and beside
// them the median of the bare SQL of the table's count and page (what the page cannot do with
// less). Statements per request must be the same at every size (printed as "same" or "DIFFERS");
// the times are printed, never checked. KN_BENCH_STATEMENTS=1 writes each request's statements.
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

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "camera/models.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "server/models.hpp"
#include "support/fleet.hpp"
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
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            o.sizes = bench::parse_sizes(argv[++i]);
        } else if (a == "--iterations" && i + 1 < argc) {
            o.iterations = std::max(1, std::stoi(argv[++i]));
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

// The camera events and both administrators' alerts, copied from one saved row each.
void add_events_and_alerts(db::Database& d, const bench::Fleet& fleet) {
    const auto& q = d.dialect();
    auto min_id = [&](const db::ModelMeta& m) {
        return db::value_to_int(
            d.query("SELECT MIN(" + q.quote(m.pk().column) + ") FROM " + q.quote(m.table))
                .at(0)
                .at(0));
    };
    auto count_of = [&](const db::ModelMeta& m) {
        return db::value_to_int(d.query("SELECT COUNT(*) FROM " + q.quote(m.table)).at(0).at(0));
    };
    const auto& cm = kestrane::camera::Camera::meta();
    const long long cameras = count_of(cm);
    const std::int64_t first_camera = min_id(cm);
    const auto camera_type = db::objects<kestrane::camera::CameraEventType>(d).first();
    const auto first = db::objects<kestrane::camera::Camera>(d).order_by({"id"}).first();
    if (!first || !camera_type) throw std::runtime_error("no cameras or camera event types");
    kestrane::camera::CameraEvent e;
    e.camera_id = first->id;
    e.server_id = first->server_id;
    e.cameraEventType_id = camera_type->id;
    e.startTime = db::now() - std::chrono::minutes(30);
    e.save(d);
    const std::string camera_of =
        std::to_string(first_camera) + " + (s.i % " + std::to_string(cameras) + ")";
    bench::copy_saved_row(d, kestrane::camera::CameraEvent::meta(), e.id, cameras - 1,
                          {{"camera", camera_of},
                           {"server", "(SELECT c." + q.quote(cm.field_or_throw("server").column) +
                                          " FROM " + q.quote(cm.table) + " c WHERE c." +
                                          q.quote(cm.pk().column) + " = " + camera_of + ")"}});
    const long long recorders = fleet.size.recorders;
    // Alerts of both kinds draw their ids from one generator table: past the copies before the
    // next saved row draws its own.
    auto move_alert_generator = [&] {
        d.execute(
            "SELECT setval(pg_get_serial_sequence('event_alertid', 'id'), GREATEST("
            "(SELECT COALESCE(MAX(id), 1) FROM server_serveralert), "
            "(SELECT COALESCE(MAX(id), 1) FROM camera_cameraalert)))");
    };
    const std::int64_t first_server_event = min_id(kestrane::server::ServerEvent::meta());
    for (std::int64_t user : {fleet.root_admin_id, fleet.group_admin_id}) {
        kestrane::server::ServerAlert sa;
        sa.event_id = first_server_event;
        sa.user_id = user;
        sa.save(d);
        bench::copy_saved_row(d, kestrane::server::ServerAlert::meta(), sa.id, recorders - 1,
                              {{"event", std::to_string(first_server_event) + " + s.i * " +
                                             std::to_string(fleet.size.events_per_recorder)}});
        move_alert_generator();
        kestrane::camera::CameraAlert ca;
        ca.event_id = e.id;
        ca.user_id = user;
        ca.save(d);
        bench::copy_saved_row(d, kestrane::camera::CameraAlert::meta(), ca.id, recorders - 1,
                              {{"event", std::to_string(e.id) + " + s.i * 16"}});
        move_alert_generator();
    }
    d.execute("VACUUM ANALYZE");
}

struct Timing {
    double statements = 0, median_ms = 0, p95_ms = 0;
};

Timing time_request(bench::Caller& c, const std::string& target, int iterations) {
    const bench::Measure m = bench::measure(c, target, 1);
    std::vector<double> ms;
    for (int i = 0; i < iterations; ++i) {
        const auto t0 = Clock::now();
        auto r = c.get(target);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(r.status));
    }
    return {m.statements, bench::percentile(ms, 0.5), bench::percentile(ms, 0.95)};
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

void measure_size(const Options& o, const std::string& server_cs, const std::string& name, int size,
                  const std::shared_ptr<spdlog::logger>& logger, nlohmann::json& out) {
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
    add_events_and_alerts(*database, fleet);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();
    for (const auto& [who, user] : {std::pair{std::string("root admin"), fleet.root_admin},
                                    std::pair{std::string("region admin"), fleet.group_admin}}) {
        bench::Caller caller(web.app(), bench::log_in(port, user, fleet.password));
        // The services in contact, so that the health header counts.
        database->execute(
            "UPDATE options_importer SET \"lastActivity\" = now() AT TIME ZONE 'UTC'");
        for (const auto& [what, target] : targets()) {
            const Timing t = time_request(caller, target, o.iterations);
            out["requests"][who][what] = {t.statements, t.median_ms, t.p95_ms};
        }
    }
    web.stop();
    for (const auto& [what, sql] : bare_sql(*database)) {
        const Timing t = time_sql(*database, sql, o.iterations);
        out["bare"][what] = {t.statements, t.median_ms, t.p95_ms};
    }
    db::Database::set_default(nullptr);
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
    for (int size : o.sizes) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            ::close(fds[0]);
            nlohmann::json out;
            try {
                measure_size(o, *server_cs, name, size, logger, out);
            } catch (const std::exception& e) {
                out = {{"error", e.what()}};
            }
            const std::string text = out.dump();
            if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(1);
            ::close(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto got = nlohmann::json::parse(text.empty() ? "{}" : text);
        if (got.contains("error")) throw std::runtime_error(got["error"].get<std::string>());
        for (const auto& [who, row] : got["requests"].items())
            for (const auto& [what, t] : row.items()) results[size][who][what] = {t[0], t[1], t[2]};
        for (const auto& [what, t] : got["bare"].items()) bare[size][what] = {t[0], t[1], t[2]};
    }

    std::printf("dashboard on PostgreSQL; medians and p95 of %d requests in process\n",
                o.iterations);
    std::printf("%-22s %-13s", "request", "user");
    for (int size : o.sizes) std::printf(" %26s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const auto& [what, target] : targets())
        for (const std::string who : {"root admin", "region admin"}) {
            std::printf("%-22s %-13s", what.c_str(), who.c_str());
            bool same = true;
            for (int size : o.sizes) {
                const Timing& t = results[size][who][what];
                same = same && t.statements == results[o.sizes.front()][who][what].statements;
                char cell[64];
                std::snprintf(cell, sizeof cell, "%.0f st, %.1f / %.1f ms", t.statements,
                              t.median_ms, t.p95_ms);
                std::printf(" %26s", cell);
            }
            std::printf("  %s\n", same ? "same" : "DIFFERS");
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
