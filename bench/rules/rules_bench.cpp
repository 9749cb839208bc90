// rules_bench [recorders] [iterations]: the grouped pickers' server side over a fleet of
// `recorders` (default 10 000) in 500 groups, seen by the root administrator:
// - the server count service's counting (group_server_counts over the visible recorders, a
//   search text that matches about a tenth of them) beside the one GROUP BY statement it sends,
//   written by hand and run with raw SOCI;
// - servers_with_groups over every visible recorder, collapsed (no group selected) and expanded
//   (every group selected, as the scheduling form asks above 500 recorders), beside the raw
//   statement it needs (the live recorders counted per group).
// Prints the median time of each, the ratios and the statements per call counted by the data
// layer. Needs KN_BENCH_PG or KN_TEST_PG.
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "organization/visibility.hpp"
#include "rules/forms.hpp"
#include "rules/services.hpp"
#include "server/models.hpp"
#include "support/fleet.hpp"
#include "support/postgresql.hpp"
#include "support/smoke.hpp"

namespace db = kestrane::framework::db;
namespace org = kestrane::organization;
namespace rules = kestrane::rules;
namespace fs = std::filesystem;

namespace {

// Median wall time of `iterations` calls, in milliseconds.
double median_ms(int iterations, const std::function<void()>& fn) {
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
        auto start = std::chrono::steady_clock::now();
        fn();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// An integer column of a raw row, whichever width the engine gives it.
long long int_of(const soci::row& r, std::size_t i) {
    switch (r.get_properties(i).get_data_type()) {
        case soci::dt_integer:
            return r.get<int>(i);
        case soci::dt_long_long:
            return r.get<long long>(i);
        case soci::dt_unsigned_long_long:
            return static_cast<long long>(r.get<unsigned long long>(i));
        default:
            return std::stoll(r.get<std::string>(i));
    }
}

std::uint64_t statements_of(const std::function<void()>& fn) {
    db::StatementCounter counter;
    fn();
    return counter.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int recorders = argc > 1 ? std::atoi(argv[1]) : kestrane::bench::sized(10000, 60);
    const int iterations = argc > 2 ? std::atoi(argv[2]) : kestrane::bench::sized(30, 2);
    auto connection = kestrane::bench::postgresql_connection();
    if (!connection) return 0;
    auto logger = std::make_shared<spdlog::logger>("rules-bench",
                                                   std::make_shared<spdlog::sinks::null_sink_mt>());
    // A site folder of its own: the seeds read the e-mail templates from it.
    const fs::path dir =
        fs::temp_directory_path() / ("kn_rules_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
    int status = 0;
    try {
        std::optional<kestrane::bench::ScratchDatabase> scratch;
        std::string conn = *connection;
        if (!kestrane::bench::smoke_run()) {
            // A measuring run gets a database of its own too, so that it never meets test tables.
            scratch.emplace(*connection);
            conn = scratch->connection();
        }
        auto database = std::make_shared<db::Database>(
            db::DatabaseConfig{"postgresql", conn, db::Engine::PostgreSQL}, logger);
        db::Database::set_default(database);
        kestrane::bench::FleetSize size;
        size.recorders = recorders;
        size.regions = kestrane::bench::sized(10, 2);
        size.sites_per_region = kestrane::bench::sized(50, 3);
        size.cameras_per_recorder = size.audio_inputs_per_recorder = 0;
        size.serial_ports_per_recorder = size.soft_triggers_per_recorder = 0;
        size.schedules_per_recorder = size.events_per_recorder = size.users_in_one_group = 0;
        const auto fleet = kestrane::bench::build_fleet(*database, size, logger);
        std::printf("fleet: %d recorders in %d groups, filled in %.1f s\n", recorders,
                    size.regions * size.sites_per_region, fleet.seconds);

        const auto admin =
            db::objects<org::EnterpriseUser>().get("id", db::Value(fleet.root_admin_id));
        auto& d = *database;
        const auto& dq = d.dialect();
        const auto& sm = kestrane::server::Server::meta();
        const auto& gm = org::EnterpriseGroup::meta();
        auto col = [&](const db::ModelMeta& m, const char* f) {
            return dq.quote(m.field_or_throw(f).column);
        };
        soci::session raw("postgresql", conn);

        // ---- the server count service ----
        const std::string search = "recorder 1";
        auto visible = [&] {
            return org::get_visible_objects<kestrane::server::Server>(admin, "nondeleted").core();
        };
        nlohmann::ordered_json counted;
        const double service_ms =
            median_ms(iterations, [&] { counted = rules::group_server_counts(visible(), search); });
        const auto service_statements =
            statements_of([&] { rules::group_server_counts(visible(), search); });
        // By hand: the visible groups are the administrator's group's subtree.
        const auto top = db::objects<org::EnterpriseGroup>().get("id", db::Value(*admin.group_id));
        const std::string raw_count =
            "SELECT s." + col(sm, "group") + ", COUNT(*) FROM " + dq.quote(sm.table) +
            " s WHERE s." + col(sm, "removalDate") + " IS NULL AND LOWER(s." + col(sm, "name") +
            ") LIKE LOWER(:p) AND s." + col(sm, "group") + " IN (SELECT g.id FROM " +
            dq.quote(gm.table) + " g WHERE g." + col(gm, "tree_id") + " = :t AND g." +
            col(gm, "lft") + " >= :l AND g." + col(gm, "rght") + " <= :r) GROUP BY s." +
            col(sm, "group") + " ORDER BY 1";
        nlohmann::ordered_json by_hand;
        const double raw_ms = median_ms(iterations, [&] {
            nlohmann::ordered_json count = nlohmann::ordered_json::object();
            soci::rowset<soci::row> rows =
                (raw.prepare << raw_count, soci::use("%" + search + "%"), soci::use(top.tree_id),
                 soci::use(top.lft), soci::use(top.rght));
            for (const auto& r : rows)
                count[std::to_string(int_of(r, 0))] = std::to_string(int_of(r, 1));
            by_hand = {{"count", count}};
        });
        if (counted != by_hand) {
            std::fprintf(stderr, "the count service and the raw query disagree:\n%s\n%s\n",
                         counted.dump().c_str(), by_hand.dump().c_str());
            return 1;
        }
        std::printf(
            "group_server_counts: %.3f ms (%llu statements), raw query %.3f ms, ratio %.2f"
            " (%zu groups matched)\n",
            service_ms, static_cast<unsigned long long>(service_statements), raw_ms,
            service_ms / raw_ms, counted["count"].size());

        // ---- the grouped server picker ----
        const auto servers = org::get_visible_objects<kestrane::server::Server>(admin, "nondeleted")
                                 .order_by({"name"})
                                 .all();
        std::set<std::int64_t> group_ids;
        for (const auto& s : servers) group_ids.insert(s.group_id);
        std::vector<db::Value> ids(group_ids.begin(), group_ids.end());
        const auto groups = db::objects<org::EnterpriseGroup>().filter("id__in", ids).all();
        std::map<std::int64_t, org::GroupParent> dictionary;
        for (const auto& g : groups) dictionary[g.id] = {g.name, g.parent_id};
        std::size_t options = 0;
        const double collapsed_ms = median_ms(iterations, [&] {
            options = rules::servers_with_groups(admin, servers, dictionary, groups, {}).size();
        });
        const double expanded_ms = median_ms(iterations, [&] {
            options =
                rules::servers_with_groups(admin, servers, dictionary, groups, group_ids).size();
        });
        const auto picker_statements = statements_of(
            [&] { rules::servers_with_groups(admin, servers, dictionary, groups, group_ids); });
        const std::string raw_live = "SELECT " + col(sm, "group") + ", COUNT(*) FROM " +
                                     dq.quote(sm.table) + " WHERE " + col(sm, "removalDate") +
                                     " IS NULL GROUP BY " + col(sm, "group");
        const double raw_live_ms = median_ms(iterations, [&] {
            std::map<long long, long long> live;
            soci::rowset<soci::row> rows = raw.prepare << raw_live;
            for (const auto& r : rows) live[int_of(r, 0)] = int_of(r, 1);
        });
        std::printf(
            "servers_with_groups over %zu servers: collapsed %.3f ms, expanded %.3f ms "
            "(%zu option groups, %llu statements), raw count query %.3f ms, ratios "
            "%.2f / %.2f\n",
            servers.size(), collapsed_ms, expanded_ms, options,
            static_cast<unsigned long long>(picker_statements), raw_live_ms,
            collapsed_ms / raw_live_ms, expanded_ms / raw_live_ms);
        db::Database::set_default(nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rules_bench: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
