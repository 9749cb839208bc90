// scheduling_bench [recorders]: the cost of copying one configuration-save schedule to many
// recorders (10 000 by default) through BulkCreateScheduledActions, against hand-written SQL
// storing the same rows: per chunk of 1000 one multi-row INSERT of the actions returning their
// identifiers and one multi-row INSERT of the child rows, all values bound. Each side runs in
// fresh tables of its own (without foreign keys: both write the same rows, the referenced tables
// are not the subject). Needs KN_BENCH_PG or KN_TEST_PG (a SOCI PostgreSQL connection string).
// Prints the median of five runs of each side and their ratio.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scheduling/bulk.hpp"
#include "server/scheduling.hpp"
#include "support/postgresql.hpp"

namespace db = kestrane::framework::db;
namespace schedule = kestrane::schedule;
namespace server = kestrane::server;
namespace scheduling = kestrane::scheduling;

namespace {

// Set once in main before anything else runs; both sides and reset_tables work on this one
// connection object, so their times are taken against the same database.
std::shared_ptr<db::Database> g_db;

// Leaves both tables empty and newly made. Tables of these names already in the connected database
// are dropped with their rows. The child table goes first, because PostgreSQL refuses to drop a
// table that a foreign key still points to; creation runs the other way round.
void reset_tables() {
    auto& d = g_db->dialect();
    for (auto* m : {&server::ScheduledConfigSave::meta(), &schedule::ScheduledAction::meta()})
        g_db->execute("DROP TABLE IF EXISTS " + d.quote(m->table));
    for (auto* m : {&schedule::ScheduledAction::meta(), &server::ScheduledConfigSave::meta()}) {
        db::TableDef t = m->table_def();
        // Only the local copy t loses its references, not the model's own metadata. Without them
        // the child rows can carry server identifiers 1 to n although no server rows are stored
        // here.
        for (auto& c : t.columns) c.references.clear();
        for (auto& sql : d.create_table(t)) g_db->execute(sql);
    }
}

schedule::ScheduledAction template_action() {
    schedule::ScheduledAction a;
    a.updateType_id = schedule::UpdateTypes::ServerConfigSave;
    a.username = "planner";
    a.scheduledTime = db::now() + std::chrono::hours(2);
    return a;
}

// The items are built before the clock starts, so the time covers constructing the bulk object and
// its run. All items share one child template and are numbered 1 to n, the numbers by_hand binds
// as server_id.
double through_bulk(int n) {
    auto tmpl = std::make_shared<server::ScheduledConfigSave>();
    tmpl->name = "nightly";
    std::vector<scheduling::BulkItem> items;
    for (int i = 0; i < n; ++i) items.push_back({i + 1, tmpl, template_action()});
    auto t0 = std::chrono::steady_clock::now();
    scheduling::BulkCreateScheduledActions(schedule::UpdateTypes::ServerConfigSave,
                                           std::move(items), {}, *g_db)
        .run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Building the SQL text and drawing the slugs count towards the time here. With n = 2500 the
// chunks start at 0, 1000 and 2000, and the last holds 500 rows.
double by_hand(int n) {
    auto& d = g_db->dialect();
    const auto tmpl = template_action();
    auto t0 = std::chrono::steady_clock::now();
    for (int start = 0; start < n; start += 1000) {
        const int end = std::min(n, start + 1000);
        // One atomic block per chunk keeps the actions and the child rows that point to them
        // together.
        db::atomic(
            [&] {
                std::string sql = "INSERT INTO " + d.quote("schedule_scheduledaction") + " (" +
                                  d.quote("slug") + ", " + d.quote("removalDate") + ", " +
                                  d.quote("scheduledTime") + ", " + d.quote("status_id") + ", " +
                                  d.quote("updateType_id") + ", " + d.quote("additionalData") +
                                  ", " + d.quote("failureReason") + ", " + d.quote("username") +
                                  ", " + d.quote("recurrences") + ") VALUES ";
                std::vector<db::Value> params;
                // The number comes from the values bound so far, so p() must be called before its
                // value is added. The first row gets 1, 2 and 3, the second starts at 4; a full
                // chunk binds 3000, well below PostgreSQL's limit of 65535 for one statement.
                auto p = [&] { return d.placeholder(static_cast<int>(params.size()) + 1); };
                for (int i = start; i < end; ++i) {
                    sql += std::string(i == start ? "" : ", ") + "(" + p();
                    params.emplace_back(db::generate_slug());
                    sql += ", NULL, " + p();
                    params.emplace_back(tmpl.scheduledTime);
                    // These constants follow the column list above by position: 1 goes to
                    // status_id, 8 to updateType_id. A column added or moved there must be matched
                    // here.
                    sql += ", 1, 8, '', '', " + p() + ", '')";
                    params.emplace_back(tmpl.username);
                }
                auto ids = g_db->query(sql + " RETURNING id", params);
                std::string child = "INSERT INTO " + d.quote("server_scheduledconfigsave") + " (" +
                                    d.quote("removalDate") + ", " + d.quote("server_id") + ", " +
                                    d.quote("scheduledAction_id") + ", " + d.quote("name") +
                                    ") VALUES ";
                std::vector<db::Value> cparams;
                auto cp = [&] { return d.placeholder(static_cast<int>(cparams.size()) + 1); };
                // Identifiers are paired with servers by position. The chunk's actions differ only
                // in their slug, so it does not matter which server gets which action.
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    child += std::string(i == 0 ? "" : ", ") + "(NULL, " + cp();
                    // Continues the numbering across chunks: with start = 1000, the first row gets
                    // 1001.
                    cparams.emplace_back(std::int64_t(start + i + 1));
                    child += ", " + cp();
                    cparams.push_back(ids[i][0]);
                    child += ", " + cp() + ")";
                    cparams.emplace_back(std::string("nightly"));
                }
                g_db->execute(child, cparams);
            },
            *g_db);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its own copy to sort, and needs at least one value. Five values give the third smallest;
// an even count would give the upper of the two middle ones.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    g_db = kestrane::bench::open_postgresql();
    if (!g_db) return 2;
    db::Database::set_default(g_db);
    schedule::register_models();
    server::register_scheduling_models();  // the per-recorder kinds
    std::vector<double> bulk, hand;
    // Both sides run in every round, so a slow spell of the machine is less likely to fall on one
    // side alone. Each starts from empty tables and never meets the other's rows.
    for (int round = 0, rounds = kestrane::bench::sized(5, 1); round < rounds; ++round) {
        reset_tables();
        bulk.push_back(through_bulk(n));
        reset_tables();
        hand.push_back(by_hand(n));
    }
    reset_tables();
    const double b = median(bulk), h = median(hand);
    // A ratio above 1 means the bulk class was slower: 300 ms against 200 ms prints 1.50.
    std::printf(
        "recorders %d: BulkCreateScheduledActions %.1f ms, hand-written %.1f ms, ratio %.2f\n", n,
        b, h, b / h);
    auto& d = g_db->dialect();
    for (auto* m : {&server::ScheduledConfigSave::meta(), &schedule::ScheduledAction::meta()})
        g_db->execute("DROP TABLE IF EXISTS " + d.quote(m->table));
    return 0;
}
