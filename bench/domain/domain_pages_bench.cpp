// domain_pages_bench [--sizes 1000,10000] [--iterations 30]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/domain_pages_bench
//
// For each size, the database kn_domain_pages_bench is made anew on PostgreSQL (KN_BENCH_PG or
// KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (10 regions of 10
// sites, the recorders spread over the sites, its group of 10 000 users), plus a directory record
// with 2 000 directory users and 50 directory groups, each group associated with the big group,
// every user of the big group holding the first group's association, and one notice of that
// association per recorder (missing and bad in turns). The web service runs in this process; the
// root administrator logs in through the login page. For every directory page and REST resource
// it prints the statements a request sends through the data layer and the median and p95 of
// `--iterations` requests handled in process. Statements per request must be the same at every
// size (printed as "same" or "DIFFERS"); the times are printed, never checked.
// KN_BENCH_STATEMENTS=1 writes each request's statements.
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

#include <nlohmann/json.hpp>

#include "domain/models.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "organization/models.hpp"
#include "organization/user_records.hpp"
#include "server/models.hpp"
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
namespace dom = kestrane::domain;
namespace fs = std::filesystem;

namespace {

constexpr int kDirectoryUsers = 2000;
constexpr int kDirectoryGroups = 50;

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::smoke_run() ? 3 : 30;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!bench::read_page_option(argc, argv, i, o.sizes, o.iterations))
            throw std::invalid_argument(std::string("unknown argument ") + argv[i]);
    }
    return o;
}

// The identifiers the requests name.
struct Directory {
    std::int64_t domain = 0, group = 0, association = 0, user = 0;
};

Directory add_directory(db::Database& d, const bench::Fleet& fleet, int users_in_big_group) {
    Directory out;
    dom::Domain record;
    record.hostname = "dc.example.test";
    record.domainName = "example.test";
    record.username = "svc@example.test";
    record.set_clearpassword("Bench-Bind-Pass-1");
    record.userSearchBase = "ou=people,dc=example,dc=test";
    record.groupSearchBase = "ou=groups,dc=example,dc=test";
    record.lastRefresh = db::now();
    db::save(record, {}, d);
    out.domain = record.id;

    dom::DomainGroup g;
    g.domain_id = record.id;
    g.distinguishedName = "cn=group,ou=groups,dc=example,dc=test";
    g.name = "Group";
    g.uuid = "00000000-0000-0000-0000-000000000000";
    db::save(g, {}, d);
    out.group = g.id;
    bench::copy_saved_row(d, dom::DomainGroup::meta(), g.id, kDirectoryGroups - 1,
                          {{"name", "'Group ' || s.i"}});

    dom::DomainUser u;
    u.username = "user@example.test";
    u.domain_id = record.id;
    u.firstName = "First";
    u.lastName = "Last";
    u.email = "user@mail.example.test";
    u.distinguishedName = "cn=user,ou=people,dc=example,dc=test";
    db::save(u, {}, d);
    out.user = u.id;
    bench::copy_saved_row(
        d, dom::DomainUser::meta(), u.id, kDirectoryUsers - 1,
        {{"username", "'user' || s.i || '@example.test'"}, {"lastName", "'Last ' || s.i"}});

    dom::DomainGroupEnterpriseGroup a;
    a.domaingroup_id = g.id;
    a.group_id = fleet.big_group_id;
    db::save(a, {}, d);
    out.association = a.id;
    bench::copy_saved_row(d, dom::DomainGroupEnterpriseGroup::meta(), a.id, kDirectoryGroups - 1,
                          {{"domaingroup", "t.domaingroup_id + s.i"}});

    // The big group's users were copied from one saved row: their identifiers follow it.
    const auto first_user = db::objects<kestrane::organization::EnterpriseUser>(d)
                                .filter("group", db::Value(fleet.big_group_id))
                                .order_by({"id"})
                                .first();
    if (first_user && users_in_big_group > 0) {
        dom::DomainGroupMembership m;
        m.user_id = first_user->id;
        m.association_id = a.id;
        db::save(m, {}, d);
        bench::copy_saved_row(d, dom::DomainGroupMembership::meta(), m.id, users_in_big_group - 1,
                              {{"user", "t.user_id + s.i"}});
    }

    const auto first = db::objects<kestrane::server::Server>(d).order_by({"id"}).first();
    if (!first) throw std::runtime_error("the fleet holds no recorders");
    kestrane::organization::CorruptManagedServerDomainUser n;
    n.managed_by_id = a.id;
    n.server_id = first->id;
    n.userRoleName = "Viewer";
    n.missing = true;
    db::save(n, {}, d);
    bench::copy_saved_row(d, kestrane::organization::CorruptManagedServerDomainUser::meta(), n.id,
                          fleet.size.recorders - 1,
                          {{"server", "t.server_id + s.i"},
                           {"missing", "(s.i % 2 = 0)"},
                           {"badOwnership", "(s.i % 2 = 1)"}});
    d.execute("VACUUM ANALYZE");
    return out;
}

struct Timing {
    double statements = 0, median_ms = 0, p95_ms = 0;
};

// One request's statements go to stderr with KN_BENCH_STATEMENTS; the statements are the fewest
// one of the measured requests sent.
Timing time_request(bench::Caller& c, const std::string& target, int iterations) {
    (void)bench::measure(c, target, 1);
    const auto t = bench::time_page(c, target, iterations);
    return {t.statements, t.median_ms, t.p95_ms};
}
std::vector<std::pair<std::string, std::string>> targets(const Directory& x) {
    auto id = [](std::int64_t v) { return std::to_string(v); };
    return {
        {"directory record page", "/domain/"},
        {"record edit page", "/editdomain/"},
        {"group list page", "/domaingroups/"},
        {"group list, page 3", "/domaingroups/?page=3"},
        {"group detail page", "/domaingroup/" + id(x.group) + "/"},
        {"group notices part", "/domaingroupnotifications/" + id(x.group) + "/"},
        {"api domain list", "/api/domain/"},
        {"api domain", "/api/domain/" + id(x.domain) + "/"},
        {"api association list", "/api/domain/association/?limit=100"},
        {"api association", "/api/domain/association/" + id(x.association) + "/"},
        {"api group list", "/api/domain/group/?limit=100"},
        {"api group", "/api/domain/group/" + id(x.group) + "/"},
        {"api user list", "/api/domain/user/?limit=100"},
        {"api user", "/api/domain/user/" + id(x.user) + "/"},
    };
}

nlohmann::json measure_size(const Options& o, const std::string& server_cs, const std::string& name,
                            int size, const std::shared_ptr<spdlog::logger>& logger) {
    nlohmann::json out;
    bench::recreate_database(server_cs, name);
    const std::string connection = bench::with_dbname(server_cs, name);
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(database);
    bench::FleetSize fs_size;
    fs_size.recorders = size;
    fs_size.users_in_one_group = bench::smoke_run() ? 100 : 10000;
    fs_size.cameras_per_recorder = 0;
    fs_size.audio_inputs_per_recorder = 0;
    fs_size.serial_ports_per_recorder = 0;
    fs_size.soft_triggers_per_recorder = 0;
    fs_size.schedules_per_recorder = 0;
    fs_size.events_per_recorder = 0;
    const auto fleet = bench::build_fleet(*database, fs_size, logger);
    const Directory x = add_directory(*database, fleet, fs_size.users_in_one_group);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    bench::Caller root(web.app(),
                       bench::log_in(*web.http_port(), fleet.root_admin, fleet.password));
    for (const auto& [what, target] : targets(x)) {
        const Timing t = time_request(root, target, o.iterations);
        out[what] = {t.statements, t.median_ms, t.p95_ms};
    }
    web.stop();
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    const auto site = bench::BenchSite::open("kn_domain_pages_bench", KN_TEMPLATE_DIR);
    if (!site) return 2;

    // size -> request -> timing
    std::map<int, std::map<std::string, Timing>> results;
    // Each size in a process of its own: the site's process-wide state belongs to one database.
    const auto got = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, site->server, site->name, size, logger); });
    for (const auto& [size, by_request] : got)
        for (const auto& [what, t] : by_request.items()) results[size][what] = {t[0], t[1], t[2]};

    std::printf(
        "directory pages and REST on PostgreSQL, %d directory users, %d groups; root "
        "administrator; medians and p95 of %d requests in process\n",
        kDirectoryUsers, kDirectoryGroups, o.iterations);
    std::printf("%-24s", "request");
    for (int size : o.sizes) std::printf(" %28s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const auto& [what, target] : targets({})) {
        (void)target;
        std::printf("%-24s", what.c_str());
        bool same = true;
        for (int size : o.sizes) {
            const Timing& t = results[size][what];
            same = same && t.statements == results[o.sizes.front()][what].statements;
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.0f st, %.1f / %.1f ms", t.statements, t.median_ms,
                          t.p95_ms);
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
        std::cerr << "domain_pages_bench: " << e.what() << "\n";
        return 1;
    }
}
