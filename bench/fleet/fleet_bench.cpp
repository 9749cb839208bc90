// fleet_bench [--sizes 100,1000,10000] [--seconds 5] [--connections 8] [--iterations 30] [--sqlite]
//
// The web service on the fleet generator's data (bench/support/fleet.hpp), one fresh database and
// one process per fleet size (the program runs itself with --one N for each), as the root
// administrator and as a group administrator who sees a tenth of the fleet:
//  - the 100-row lists of audio inputs ("api/audioinputs/"), schedules ("api/schedules/"),
//    cameras ("api/cameras/", the camera module's own), recorders ("api/servers/") and
//    recorder events (a viewset over them with their declared scope, at "api/serverevents/", as
//    the server module would declare it),
//    the server module's own event lists (all recorders' at "api/servers/events/", one
//    recorder's) and one recorder's saved configurations, and the REST retrieve of one user:
//    statements per request (the data layer's counter, session lookup included), the median
//    time of a request handled in this process through the whole middleware chain, and for the
//    event and configuration lists how many statements read the group tree (where their scope
//    lies) and the most times one statement names it;
//  - the root administrator's user retrieve and audio-input list over loopback with wrk
//    (requests a second) and, for both on PostgreSQL, pgbench running the statements that
//    one such request sends (taken from the server's statement log, parameters written in) at
//    the same number of connections;
//  - the organization's page of the group holding the many users (bytes);
//  - the rule editor's page ("rules/") and the first page of each of its pickers: statements,
//    median time and bytes, as both administrators;
//  - with 100 000 administrative events added (each with an alert to the root administrator):
//    their list and alert pages, "api/adminevents/" and the REST calls of one event's page
//    (the event, its comments, its history), as both administrators;
//  - the process's resident memory after all of that.
// Prints one table over the sizes. Needs KN_BENCH_PG or KN_TEST_PG (keyword form, a role that may
// create databases and set log_statement) unless --sqlite; the databases kn_fleet_<N> are
// dropped and made anew. pgbench reads the statements from the server's log: KN_BENCH_PG_LOG, or
// the log scripts/start-test-db writes beside KN_TEST_PG_DATA; without it pgbench is left out.
// KN_BENCH_LOG=1 writes the service's log to stderr, KN_BENCH_STATEMENTS=1 each measured request's
// statements (their first 300 characters).
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "admin_events/models.hpp"
#include "api/api.hpp"
#include "event/bases.hpp"
#include "framework/db/connection.hpp"
#include "framework/rest/viewsets.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "support/fleet.hpp"
#include "support/load_options.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/web_options.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
namespace fs = std::filesystem;
using json = nlohmann::json;

using kestrane::bench::Caller;
using kestrane::bench::log_in;
using kestrane::bench::Measure;
using kestrane::bench::measure;
using kestrane::bench::pgbench_rate;
using kestrane::bench::postgresql_log;
using kestrane::bench::run;
using kestrane::bench::wrk_rate;

namespace {

struct Options : kestrane::bench::LoadOptions {
    Options() : LoadOptions(5) {}
    std::vector<int> sizes = kestrane::bench::sized(std::vector<int>{100, 1000, 10000}, {20});
    bool sqlite = false;
    int one = 0;  // the child's fleet size
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (kestrane::bench::parse_load_option(o, argc, argv, i)) continue;
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--sqlite") {
            o.sqlite = true;
        } else if (a == "--sizes" && has_value) {
            o.sizes.clear();
            std::stringstream in(argv[++i]);
            for (std::string n; std::getline(in, n, ',');) o.sizes.push_back(std::stoi(n));
        } else if (a == "--one" && has_value) {
            o.one = std::stoi(argv[++i]);
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

long resident_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// How one request through `c` reads the group tree, where the scope of every fleet record lies:
// how many of its statements name the group table, and the most times one statement names it
// (a scope's sub-select sent twice shows as 2). With KN_BENCH_STATEMENTS set those statements
// go to stderr whole.
std::pair<int, int> group_reads(Caller& c, const std::string& target) {
    const std::string table =
        db::Database::get().dialect().quote(kestrane::organization::EnterpriseGroup::meta().table);
    db::StatementLog log;
    c.get(target);
    int statements = 0, most = 0;
    for (const auto& st : log.statements()) {
        int n = 0;
        for (auto at = st.sql.find(table); at != std::string::npos;
             at = st.sql.find(table, at + table.size()))
            ++n;
        if (n == 0) continue;
        ++statements;
        most = std::max(most, n);
        if (std::getenv("KN_BENCH_STATEMENTS"))
            std::fprintf(stderr, "%s names the groups %d times in: %s\n", target.c_str(), n,
                         st.sql.c_str());
    }
    return {statements, most};
}

// The measuring child: one fleet of `recorders`, results as "key value" lines on stdout.
// `count` administrative events (one recorder renamed by the root administrator), each with an
// alert to the root administrator, copied from one saved event and alert as the fleet is.
void add_admin_events(db::Database& d, const kestrane::bench::Fleet& fleet, long long count) {
    namespace ae = kestrane::admin_events;
    auto first = [&](const db::ModelMeta& m) {
        auto rows = d.query("SELECT MIN(id) FROM " + d.dialect().quote(m.table));
        return db::value_to_int(rows.at(0).at(0));
    };
    db::atomic(
        [&] {
            ae::AdminEvent e;
            e.event_type_id = first(ae::AdminEventType::meta());
            e.source_model_id =
                ae::RecordType::get_for_model(kestrane::server::Server::meta(), d).id;
            e.source_id = first(kestrane::server::Server::meta());
            e.source_label = "recorder 0";
            e.operation = "UPDATE";
            e.user_id = fleet.root_admin_id;
            e.timestamp = db::now();
            e.key_changes =
                nlohmann::ordered_json{{"name", {{"old", "recorder"}, {"new", "recorder 0"}}}};
            e.processed = true;
            db::save(e, {}, d);
            // A second apart, older with each copy, as a site's history is.
            const std::string earlier = d.engine() == db::Engine::PostgreSQL
                                            ? "t.\"timestamp\" - s.i * INTERVAL '1 second'"
                                            : "datetime(t.\"timestamp\", '-' || s.i || ' seconds')";
            kestrane::bench::copy_saved_row(d, ae::AdminEvent::meta(), e.id, count - 1,
                                            {{"timestamp", earlier}});
            ae::AdminAlert a;
            a.event_id = e.id;
            a.user_id = fleet.root_admin_id;
            kestrane::event::save_alert(a, d);
            kestrane::bench::copy_saved_row(d, kestrane::event::AlertID::meta(), a.id, count - 1,
                                            {});
            kestrane::bench::copy_saved_row(d, ae::AdminAlert::meta(), a.id, count - 1,
                                            {{"event", std::to_string(e.id) + " + s.i"}});
        },
        d);
    d.execute(d.engine() == db::Engine::PostgreSQL ? "VACUUM ANALYZE" : "ANALYZE");
}

int run_one(const Options& o) {
    // KN_BENCH_LOG=1 shows the service's log (the causes of failing requests) on stderr.
    auto logger = std::getenv("KN_BENCH_LOG")
                      ? std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::stderr_sink_mt>())
                      : std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    std::string connection, web_database, database_name;
    db::DatabaseConfig cfg;
    // A site folder of its own: the seeds read the e-mail templates from it.
    const fs::path dir = fs::temp_directory_path() / ("kn_fleet_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
    if (o.sqlite) {
        cfg = {"sqlite3", "db=" + (dir / "fleet.db").string(), db::Engine::SQLite};
        web_database = "sqlite3://" + cfg.connection_string;
    } else {
        auto server = kestrane::bench::postgresql_server();
        if (!server) return 2;
        database_name =
            "kn_fleet_" + std::to_string(o.one) +
            (kestrane::bench::smoke_run() ? "_" + std::to_string(::getpid()) : std::string());
        const std::string& name = database_name;
        kestrane::bench::recreate_database(*server, name);
        connection = kestrane::bench::with_dbname(*server, name);
        cfg = {"postgresql", connection, db::Engine::PostgreSQL};
        web_database = "postgresql://" + connection;
    }
    auto database = std::make_shared<db::Database>(cfg, logger);
    db::Database::set_default(database);
    kestrane::bench::FleetSize size;
    size.recorders = o.one;
    if (kestrane::bench::smoke_run()) {
        size.regions = 2;
        size.sites_per_region = 2;
        size.users_in_one_group = 150;
    }
    const auto fleet = kestrane::bench::build_fleet(*database, size, logger);
    std::printf("fill_seconds %.1f\n", fleet.seconds);
    add_admin_events(*database, fleet, kestrane::bench::sized(100000LL, 50LL));
    const std::string admin_event =
        "/api/adminevents/" +
        std::to_string(db::value_to_int(
            database
                ->query("SELECT MAX(id) FROM " +
                        database->dialect().quote(kestrane::admin_events::AdminEvent::meta().table))
                .at(0)
                .at(0))) +
        "/";

    auto wo = kestrane::bench::web_options(web_database, database);
    kestrane::webserver::WebServer web(wo, logger);
    // No module serves the recorder events over REST yet: this is the viewset a fleet module
    // would declare, so that their list is measured with its declared scope.
    auto events =
        std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<kestrane::server::ServerEvent>>(
            "ServerEventViewSet");
    events->permissions = {rest::IsAuthenticated()};
    events->ordering = {"-startTime"};
    kestrane::api::current_api().register_viewset("serverevents", events, "serverevents");
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();

    struct Who {
        const char* key;
        std::string username;
    };
    const Who people[] = {{"root", fleet.root_admin}, {"group", fleet.group_admin}};
    const std::string user_path =
        "/api/organization/users/" + std::to_string(fleet.some_user_id) + "/";
    // A recorder both administrators see (in a site of the group administrator's region), for
    // the lists below one recorder.
    const auto some_server = db::objects<kestrane::server::Server>(*database)
                                 .filter("group__parent", db::Value(fleet.first_region_id))
                                 .order_by({"id"})
                                 .first();
    if (!some_server) throw std::runtime_error("the fleet has no recorder in the first region");
    const std::string server_path = "/api/servers/" + some_server->slug + "/";
    const std::pair<const char*, std::string> targets[] = {
        {"audioinputs", "/api/audioinputs/?limit=100"},
        {"schedules", "/api/schedules/?limit=100"},
        {"events", "/api/serverevents/?limit=100"},
        {"cameras", "/api/cameras/?limit=100"},
        {"servers", "/api/servers/?limit=100"},
        {"user", user_path},
        // The server module's event lists (all recorders', one recorder's) and one recorder's
        // saved configurations.
        {"allevents", "/api/servers/events/?limit=100"},
        {"serverevents", server_path + "events/?limit=100"},
        {"configs", server_path + "configs/?limit=100"},
        // The rule editor's page and the first page of each of its pickers, as it asks them.
        {"rulepage", "/rules/"},
        {"rulepage_servers",
         "/api/servers/?limit=50&offset=0&ordering=name%2Cslug&fields=slug%2Cname%2Cgroup_id"},
        {"rulepage_cameras",
         "/api/cameras/?limit=50&offset=0&ordering=name%2Cslug&fields=slug%2C"
         "name%2Cserver%2Cserver_name"},
        {"rulepage_users",
         "/api/rules/users/?limit=50&offset=0&ordering=username&fields=slug%2C"
         "username%2Cfirst_name%2Clast_name"},
        // The administrative events: both lists, the REST list, and what the event's own page
        // asks of the REST API.
        {"adminevents_page", "/adminevents/"},
        {"adminalerts_page", "/listadminalerts/"},
        {"adminevents", "/api/adminevents/?limit=100"},
        {"adminevent", admin_event},
        {"adminevent_comments", admin_event + "comments/"},
        {"adminevent_history", admin_event + "history/"},
    };
    std::map<std::string, std::unique_ptr<Caller>> callers;
    for (const auto& p : people) {
        callers[p.key] =
            std::make_unique<Caller>(web.app(), log_in(port, p.username, fleet.password));
        for (const auto& [what, target] : targets) {
            Measure m;
            try {
                m = measure(*callers[p.key], target, o.iterations);
            } catch (const std::exception& e) {  // a failing list is a figure too
                std::fprintf(stderr, "%s as %s: %s\n", target.c_str(), p.key, e.what());
                std::printf("%s_%s_failed 1\n", p.key, what);
                continue;
            }
            std::printf("%s_%s_statements %.1f\n%s_%s_ms %.2f\n%s_%s_rows %ld\n%s_%s_bytes %zu\n",
                        p.key, what, m.statements, p.key, what, m.median_ms, p.key, what, m.rows,
                        p.key, what, m.bytes);
            const auto [scoped, most] = group_reads(*callers[p.key], target);
            std::printf("%s_%s_group_statements %d\n%s_%s_group_most %d\n", p.key, what, scoped,
                        p.key, what, most);
        }
    }
    Caller& root = *callers["root"];
    std::printf("root_user_rate %.0f\n",
                wrk_rate(port, user_path, o.seconds, o.connections, root.cookie()));
    std::printf("root_audioinputs_rate %.0f\n",
                wrk_rate(port, targets[0].second, o.seconds, o.connections, root.cookie()));
    std::printf(
        "group_audioinputs_rate %.0f\n",
        wrk_rate(port, targets[0].second, o.seconds, o.connections, callers["group"]->cookie()));
    if (!o.sqlite) {
        // Setting log_statement needs a superuser's connection; without one the rest stands.
        try {
            if (auto log = postgresql_log()) {
                auto logged = [&](const std::string& target) {
                    return kestrane::bench::fewest_statements_of([&] { root.get(target); }, *log);
                };
                const auto statements = logged(user_path);
                for (const auto& s : statements)
                    std::fprintf(stderr, "  statement: %s\n", s.c_str());
                std::printf("root_user_logged_statements %zu\n", statements.size());
                if (!statements.empty())
                    std::printf("pgbench_rate %.0f\n",
                                pgbench_rate(statements, connection, o.connections, o.seconds));
                // The list's own statements, so that what grows with the fleet shows as the
                // engine's share or as ours.
                const auto list = logged(targets[0].second);
                if (!list.empty())
                    std::printf("audioinputs_pgbench_rate %.0f\n",
                                pgbench_rate(list, connection, o.connections, o.seconds));
            } else {
                std::fprintf(stderr, "no PostgreSQL log to read: pgbench left out\n");
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pgbench left out: %s\n", e.what());
        }
    }
    const http::Response page =
        root.get("/organization/groups/" + std::to_string(fleet.big_group_id) + "/");
    if (page.status != 200)
        throw std::runtime_error("the group page answered " + std::to_string(page.status));
    std::printf("group_page_bytes %zu\n", page.body.size());
    std::printf("resident_mb %.1f\n", static_cast<double>(resident_kb()) / 1024);
    web.stop();
    callers.clear();
    db::Database::set_default(nullptr);
    database.reset();
    fs::remove_all(dir);
    if (!o.sqlite && kestrane::bench::smoke_run()) {
        soci::session admin("postgresql", *kestrane::bench::postgresql_server());
        admin << "DROP DATABASE IF EXISTS " + database_name + " WITH (FORCE)";
    }
    return 0;
}

std::string cell(const std::map<std::string, std::string>& r, const std::string& key) {
    auto it = r.find(key);
    return it == r.end() ? "-" : it->second;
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
    if (o.one > 0) {
        try {
            return run_one(o);
        } catch (const std::exception& e) {
            std::cerr << "fleet of " << o.one << ": " << e.what() << "\n";
            return 1;
        }
    }
    if (!o.sqlite && !kestrane::bench::postgresql_server()) return 2;

    // One process per size: each gets a fresh process (its memory, its registries).
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::map<std::string, std::string>> results;
    for (int n : o.sizes) {
        std::cerr << "fleet of " << n << " recorders...\n";
        std::string cmd = "'" + self + "' --one " + std::to_string(n) + " --seconds " +
                          std::to_string(o.seconds) + " --connections " +
                          std::to_string(o.connections) + " --iterations " +
                          std::to_string(o.iterations) + (o.sqlite ? " --sqlite" : "");
        std::string out;
        try {
            out = run(cmd);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
        std::map<std::string, std::string> r;
        // The child's figures are "key value" lines; its log lines share the stream.
        std::istringstream in(out);
        static const std::regex figure(R"(^([a-z_]+) (\S+)$)");
        for (std::string line; std::getline(in, line);)
            if (std::smatch m; std::regex_match(line, m, figure)) r[m[1]] = m[2];
        results.push_back(std::move(r));
    }

    std::printf(
        "fleet: %s, 16 cameras, 2 audio inputs, 1 serial port, 1 soft trigger, 1 schedule "
        "and 24 events a recorder; 10 regions of 10 sites; 10 000 users in one site\n",
        o.sqlite ? "SQLite" : "PostgreSQL");
    std::printf("%-32s", "recorders");
    for (int n : o.sizes) std::printf(" %22d", n);
    std::printf("\n%-32s", "fill (s)");
    for (const auto& r : results) std::printf(" %22s", cell(r, "fill_seconds").c_str());
    std::printf("\n");
    for (const char* who : {"root", "group"})
        for (const char* what :
             {"audioinputs", "schedules", "events", "allevents", "serverevents", "configs",
              "cameras", "servers", "user", "rulepage", "rulepage_servers", "rulepage_cameras",
              "rulepage_users", "adminevents_page", "adminalerts_page", "adminevents", "adminevent",
              "adminevent_comments", "adminevent_history"}) {
            const std::string k = std::string(who) + "_" + what;
            std::printf("%-32s", (std::string(who) + " " + what + " stmts / median ms").c_str());
            for (const auto& r : results)
                if (r.count(k + "_failed"))
                    std::printf(" %22s", "failed");
                else
                    std::printf(" %22s",
                                (cell(r, k + "_statements") + " / " + cell(r, k + "_ms") +
                                 (cell(r, k + "_rows") == "-1" ? std::string()
                                                               : " (" + cell(r, k + "_rows") + ")"))
                                    .c_str());
            std::printf("\n");
        }
    auto line = [&](const char* title, const char* key) {
        std::printf("%-32s", title);
        for (const auto& r : results) std::printf(" %22s", cell(r, key).c_str());
        std::printf("\n");
    };
    line("root user retrieve, req/s (wrk)", "root_user_rate");
    line("  its statements, pgbench tps", "pgbench_rate");
    line("  statements in the log", "root_user_logged_statements");
    auto ratio = [&](const char* title, const char* ours_key, const char* theirs_key) {
        std::printf("%-32s", title);
        for (const auto& r : results) {
            const auto ours = r.find(ours_key), theirs = r.find(theirs_key);
            if (ours == r.end() || theirs == r.end() || std::stod(theirs->second) <= 0)
                std::printf(" %22s", "-");
            else
                std::printf(" %22.2f", std::stod(ours->second) / std::stod(theirs->second));
        }
        std::printf("\n");
    };
    ratio("  retrieve rate / pgbench rate", "root_user_rate", "pgbench_rate");
    line("root audioinputs, req/s (wrk)", "root_audioinputs_rate");
    line("group audioinputs, req/s (wrk)", "group_audioinputs_rate");
    ratio("  group rate / root rate", "group_audioinputs_rate", "root_audioinputs_rate");
    line("  its statements, pgbench tps", "audioinputs_pgbench_rate");
    ratio("  list rate / pgbench rate", "root_audioinputs_rate", "audioinputs_pgbench_rate");
    // Statements naming the group table / the most names in one (a scope sent twice: 2).
    for (const char* who : {"root", "group"})
        for (const char* what : {"events", "allevents", "serverevents", "configs"}) {
            const std::string k = std::string(who) + "_" + what;
            std::printf("%-32s", (std::string(who) + " " + what + " group reads").c_str());
            for (const auto& r : results)
                std::printf(" %22s",
                            (cell(r, k + "_group_statements") + " / " + cell(r, k + "_group_most"))
                                .c_str());
            std::printf("\n");
        }
    line("group page with the users (B)", "group_page_bytes");
    line("root rule editor page (B)", "root_rulepage_bytes");
    line("group rule editor page (B)", "group_rulepage_bytes");
    line("  its recorder picker's page (B)", "group_rulepage_servers_bytes");
    line("  its camera picker's page (B)", "group_rulepage_cameras_bytes");
    line("  its user picker's page (B)", "group_rulepage_users_bytes");
    line("resident memory after (MB)", "resident_mb");
    std::printf(
        "(%d requests each for the medians, in process; wrk and pgbench %d s at %d "
        "connections)\n",
        o.iterations, o.seconds, o.connections);
    return 0;
}
