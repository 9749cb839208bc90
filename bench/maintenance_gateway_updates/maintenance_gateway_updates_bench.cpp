// maintenance_gateway_updates_bench [--sizes 1000,10000] [--iterations 20]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/maintenance_gateway_updates_bench
//
// For each size, the database kn_maintenance_gateway_bench is made anew on PostgreSQL
// (KN_BENCH_PG or KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (a
// configuration save scheduled per recorder), then 150 running gateways shared by the recorders,
// each with a scheduled version update, a maintenance change and a move to enhanced
// authentication of one recorder of the first region (whose group both administrators fully
// administer), and 30 failover log entries (fewer on a smoke run's small fleet) between
// recorders of that region. The web service runs in this process; a root administrator and the
// first region's administrator log in through the login page. For each user: the statements a
// request sends through the data layer, with the median and p95 of `--iterations` requests handled
// in process, of the maintenance and enhanced-authentication popups (single and bulk) and detail
// pages, the upcoming gateway updates at 10 and 100 rows, a gateway's update popup and detail page,
// the bulk gateway popup, and the failover log, upcoming actions (10 and 100 rows) and action types
// resources. Statements must be the same at every size (and for both list sizes): "same" or
// "DIFFERS". Times are printed, never checked. KN_BENCH_PLANS=1 writes each statement of the
// upcoming actions resource with its parameters and its EXPLAIN ANALYZE plan to stderr (it reads
// them from the PostgreSQL server's log, see bench::postgresql_log).
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "failover/models.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "organization/models.hpp"
#include "organization/static_data.hpp"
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
#include "versioning/models.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"
#include "webservice/models.hpp"

namespace db = kestrane::framework::db;
namespace bench = kestrane::bench;
namespace server = kestrane::server;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::smoke_run() ? 2 : 20;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!bench::read_page_option(argc, argv, i, o.sizes, o.iterations))
            throw std::invalid_argument(std::string("unknown argument ") + argv[i]);
    }
    return o;
}

// One request's statements go to stderr with KN_BENCH_STATEMENTS; the statements are the fewest
// one of the measured requests sent.
json time_request(bench::Caller& c, const std::string& target, int iterations) {
    (void)bench::measure(c, target, 1);
    const auto t = bench::time_page(c, target, iterations);
    return {t.statements, t.median_ms, t.p95_ms};
}
// The statements of one request of `target` with their plans, to stderr.
void print_plans(bench::Caller& c, const std::string& who, const std::string& target) {
    const auto log = bench::postgresql_log();
    if (!log) {
        std::fprintf(stderr, "no PostgreSQL server log to read the statements from\n");
        return;
    }
    auto& d = db::Database::get();
    for (const auto& sql : bench::fewest_statements_of([&] { c.get(target); }, *log)) {
        if (sql.rfind("SELECT", 0) != 0) continue;
        std::string plan;
        for (const auto& row : d.query("EXPLAIN (ANALYZE) " + sql))
            plan += "    " + db::value_to_string(row.at(0)) + "\n";
        std::fprintf(stderr, "%s %s:\n  %s\n%s", who.c_str(), target.c_str(), sql.c_str(),
                     plan.c_str());
    }
}

// The rows the measured pages read, besides the fleet: see the top of this file.
struct Rows {
    std::int64_t server_id = 0;
    std::string maintenance_slug, enhanced_auth_slug, gateway_update_slug;
    std::int64_t gateway_id = 0;
};

kestrane::schedule::ScheduledAction scheduled(db::Database& d, std::int64_t type) {
    kestrane::schedule::ScheduledAction a;
    a.updateType_id = type;
    a.scheduledTime = db::now() + std::chrono::hours(6);
    a.username = "bench";
    db::save(a, {}, d);
    return a;
}

Rows add_rows(db::Database& d, const bench::Fleet& fleet) {
    namespace org = kestrane::organization;
    namespace ws = kestrane::webservice;
    namespace vs = kestrane::versioning;
    Rows rows;
    auto shown = db::objects<server::Server>(d)
                     .filter("group__parent", db::Value(fleet.first_region_id))
                     .order_by({"id"})
                     .first();
    if (!shown) throw std::runtime_error("no recorder in the first region");
    rows.server_id = shown->id;
    // Both administrators fully administer the recorder's own group.
    for (auto user : {fleet.root_admin_id, fleet.group_admin_id}) {
        org::Membership m;
        m.user_id = user;
        m.group_id = shown->group_id;
        m.userRole_id = org::UserRoles::FullAdmin;
        db::save(m, {}, d);
    }
    {
        auto a = scheduled(d, kestrane::schedule::UpdateTypes::ServerMaintenance);
        server::ScheduledMaintenance m;
        m.server_id = shown->id;
        m.scheduledAction_id = a.id;
        db::save(m, {}, d);
        rows.maintenance_slug = a.slug;
    }
    {
        auto a = scheduled(d, kestrane::schedule::UpdateTypes::ServerEnhancedAuth);
        server::ScheduledEnhancedAuth e;
        e.server_id = shown->id;
        e.scheduledAction_id = a.id;
        db::save(e, {}, d);
        rows.enhanced_auth_slug = a.slug;
    }

    // 150 running gateways on Windows at 22.3.105.1, each with an update to 24.2.0.5, shared by
    // the recorders in turn.
    vs::Platform windows;
    windows.name = "windows";
    db::save(windows, {}, d);
    auto version = [&](const std::string& name) {
        vs::ProductVersion v;
        v.name = name;
        v.product_id = vs::ZQ_WEB;
        v.platform_id = windows.id;
        v.downloadLink = "https://downloads.example/web-" + name + ".exe";
        db::save(v, {}, d);
        return v;
    };
    const auto current = version("22.3.105.1");
    const auto target = version("24.2.0.5");
    std::vector<std::int64_t> gateways;
    std::map<std::int64_t, std::string> update_slugs;
    for (int i = 0; i < 150; ++i) {
        ws::Webservice w;
        w.address = "https://gw-" + std::to_string(i) + ".example";
        w.webserviceStatus_id = ws::HEALTHY_WEBSERVICE_STATUS;
        db::save(w, {}, d);
        ws::WebserviceProduct link;
        link.webservice_id = w.id;
        link.productVersion_id = current.id;
        db::save(link, {}, d);
        auto a = scheduled(d, kestrane::schedule::UpdateTypes::WebserviceVersionUpdate);
        ws::WebserviceScheduledUpdate u;
        u.webservice_id = w.id;
        u.version_id = target.id;
        u.scheduledAction_id = a.id;
        db::save(u, {}, d);
        gateways.push_back(w.id);
        update_slugs[w.id] = a.slug;
    }
    d.execute("UPDATE server_server SET webservice_id = " + std::to_string(gateways.front()) +
              " + (id % " + std::to_string(gateways.size()) + ")");
    // The gateway of the shown recorder, which both administrators see.
    rows.gateway_id = *db::objects<server::Server>(d).get("id", db::Value(shown->id)).webservice_id;
    rows.gateway_update_slug = update_slugs.at(rows.gateway_id);

    // 30 failover log entries between recorders of the first region.
    kestrane::failover::FailoverGroup group;
    group.name = "Pairs";
    db::save(group, {}, d);
    const auto region = db::objects<server::Server>(d)
                            .filter("group__parent", db::Value(fleet.first_region_id))
                            .order_by({"id"})
                            .slice(0, 61)
                            .all();
    // Fewer on the smoke run's small fleets.
    const int pairs = std::min<int>(30, static_cast<int>((region.size() - 1) / 2));
    if (pairs < 1) throw std::runtime_error("too few recorders in the first region");
    for (int i = 0; i < pairs; ++i) {
        kestrane::failover::FailoverLog l;
        l.protectedServer_id = region[2 * i + 1].id;
        l.spareServer_id = region[2 * i + 2].id;
        l.failoverGroup_id = group.id;
        l.isActiveFailover = i % 2 == 0;
        l.failbackStatus_id = 0;
        l.failoverOptions_id = 2;
        l.startTime = db::now() - std::chrono::hours(2);
        db::save(l, {}, d);
    }
    d.execute("ANALYZE");
    return rows;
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
    const Rows rows = add_rows(*database, fleet);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    const std::string serid = "?serid=" + std::to_string(rows.server_id);
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"maintenance popup", "/addscheduledmaintenancepopup/" + serid},
        {"enhanced auth popup", "/addscheduledenhancedauthpopup/" + serid},
        {"bulk maintenance popup", "/bulkscheduledmaintenance/"},
        {"bulk enhanced auth popup", "/bulkscheduledenhancedauth/"},
        {"maintenance detail", "/scheduledmaintenancechange/" + rows.maintenance_slug},
        {"enhanced auth detail", "/scheduledenhancedauth/" + rows.enhanced_auth_slug},
        {"gateway upcoming, 10 rows", "/webservice/upcomingwebserviceactionslist/?p=10"},
        {"gateway upcoming, 100 rows", "/webservice/upcomingwebserviceactionslist/?p=100"},
        {"gateway update popup", "/webservice/addscheduledzqwebversionupdatepopup/?serid=" +
                                     std::to_string(rows.gateway_id)},
        {"gateway bulk popup", "/webservice/bulkscheduledversionupdate/"},
        {"gateway update detail",
         "/webservice/webservicescheduledupdatedetail/" + rows.gateway_update_slug + "/"},
        {"api failovers", "/api/servers/failovers/"},
        {"api schedules, 10 rows", "/api/servers/schedules/?limit=10"},
        {"api schedules, 100 rows", "/api/servers/schedules/?limit=100"},
        {"api schedule types", "/api/servers/schedules/types/"},
    };

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();
    for (const auto& [who, user] : {std::pair{std::string("root admin"), fleet.root_admin},
                                    std::pair{std::string("region admin"), fleet.group_admin}}) {
        bench::Caller caller(web.app(), bench::log_in(port, user, fleet.password));
        for (const auto& [what, target] : targets) {
            out["requests"][who][what] = time_request(caller, target, o.iterations);
            if (std::getenv("KN_BENCH_PLANS") && what.rfind("api schedules,", 0) == 0)
                print_plans(caller, who, target);
        }
    }
    web.stop();
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    const auto site = bench::BenchSite::open("kn_maintenance_gateway_bench", KN_TEMPLATE_DIR);
    if (!site) return 2;

    // Each size in a process of its own: the fleet's tables and caches start fresh.
    auto results = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, site->server, site->name, size, logger); });

    std::printf(
        "maintenance, gateway update pages and two resources on PostgreSQL; medians and p95 of %d "
        "requests\n",
        o.iterations);
    bench::print_statements_table(results, o.sizes, 28, 28);
    site->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "maintenance_gateway_updates_bench: " << e.what() << "\n";
        return 1;
    }
}
