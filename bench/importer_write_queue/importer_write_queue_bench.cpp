// Throughput of the importer's database write queue: server event rows saved one work item per
// event through DBWriteWrapper (default mode: each save its own statement pair and commit;
// transaction mode: up to five items per commit), spread over eight recorders, against the same
// rows written by multi-row INSERT statements of 500 rows each. Then the recorders' own path:
// button presses as queued events whose saves make their rows through the importer's event
// cache, so that each write thread gathers the rows of what it takes at once into multi-row
// INSERTs (one write thread, then four, each with its connection). Needs KN_BENCH_PG or KN_TEST_PG
// (a SOCI PostgreSQL connection string); uses its own tables, dropped at the end.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "framework/db/helpers.hpp"
#include "importerlibs/cache.hpp"
#include "importerlibs/db/write_queue.hpp"
#include "importerlibs/event_cache.hpp"
#include "importerlibs/runner.hpp"
#include "report/models.hpp"
#include "server/models.hpp"
#include "support/postgresql.hpp"

namespace db = kestrane::framework::db;
namespace server = kestrane::server;
namespace il = kestrane::importerlibs;

namespace {

std::shared_ptr<db::Database> g_db;
const int kEvents = kestrane::bench::sized(4000, 100);
const int kPresses = kestrane::bench::sized(40000, 200);  // through the event cache
constexpr int kServers = 8;
constexpr int kRowsPerInsert = 500;

void reset_tables() {
    auto& d = g_db->dialect();
    for (auto* m : {&server::ServerEvent::meta(), &kestrane::report::EventID::meta()})
        g_db->execute("DROP TABLE IF EXISTS " + d.quote(m->table));
    // The event table alone, without its references: every side writes the same rows.
    for (auto* m : {&kestrane::report::EventID::meta(), &server::ServerEvent::meta()}) {
        db::TableDef t = m->table_def();
        for (auto& c : t.columns) c.references.clear();
        for (auto& sql : d.create_table(t)) g_db->execute(sql);
    }
}

server::ServerEvent event_row(int i, db::DateTime start) {
    server::ServerEvent e;
    e.server_id = 1 + i % kServers;
    e.serverEventType_id = 18;
    e.startTime = start + std::chrono::seconds(i);
    e.details = "fan 2 below threshold";
    e.lookup = i % 4;
    return e;
}

double through_pool(il::WriteQueueSettings settings, db::DateTime start) {
    il::WriteQueueOptions o;
    o.settings = settings;
    o.database = g_db.get();
    auto quiet =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    il::DBWriteWrapper pool(quiet, o);
    pool.Start();
    std::atomic<int> done{0};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        auto row = event_row(i, start);
        std::vector<il::QueueAction::Action> save = {
            {"ServerEvent.save", [row, &done](const il::ActionArguments&) mutable {
                 row.save(*g_db);
                 ++done;
             }}};
        pool.add_to_queue(row.server_id, std::make_shared<il::QueueAction>(std::move(save),
                                                                           il::ActionArguments{}));
    }
    while (done < kEvents) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pool.Stop();
    return secs;
}

// A button press as the write queue takes it from a recorder: its save makes a closed row
// through the event cache.
class Press : public il::WriteQueueEvent {
  public:
    Press(il::ServerEventCache& events, server::ServerEvent row, std::atomic<int>& done)
        : events_(events), row_(std::move(row)), done_(done) {}
    void save() override {
        events_.CreateServerEvent(row_.server_id, row_.serverEventType_id, row_.lookup,
                                  row_.startTime, row_.startTime, row_.details, 1);
        ++done_;
    }
    std::string class_name() const override { return "Press"; }
    std::string str() const override { return "Press"; }
    std::optional<double> received_wall_time() const override { return std::nullopt; }
    std::optional<double> received_thread_clock() const override { return std::nullopt; }
    std::vector<kestrane::rules::RuleActionPtr> rule_actions() const override { return {}; }
    std::shared_ptr<kestrane::rules::DatabaseEventFunctions> databaseEventFunctions()
        const override {
        return nullptr;
    }

  private:
    il::ServerEventCache& events_;
    server::ServerEvent row_;
    std::atomic<int>& done_;
};

// Seconds until every press is written, the rows gathered per group of each write thread.
double through_event_cache(int threads, db::DateTime start, il::Cache& cache) {
    il::WriteQueueOptions o;
    o.settings = il::WriteQueueSettings{.pool_size = threads};
    o.database = g_db.get();
    auto quiet =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    il::DBWriteWrapper pool(quiet, o);
    pool.Start();
    std::atomic<int> done{0};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPresses; ++i) {
        auto row = event_row(i, start);
        const auto id = row.server_id;
        pool.add_to_queue(id, std::make_shared<il::QueueEvent>(std::make_shared<Press>(
                                  cache.server_events(), std::move(row), done)));
    }
    pool.wait_until_written(600);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pool.Stop();
    if (done != kPresses) std::fprintf(stderr, "%d of %d presses saved\n", done.load(), kPresses);
    return secs;
}

double multi_row_insert(db::DateTime start) {
    auto t0 = std::chrono::steady_clock::now();
    for (int first = 0; first < kEvents; first += kRowsPerInsert) {
        const int n = std::min(kRowsPerInsert, kEvents - first);
        std::string sql =
            "INSERT INTO server_serverevent (id, server_id, \"startTime\", details, "
            "\"countInDuration\", \"serverEventType_id\", lookup) VALUES ";
        std::vector<db::Value> params;
        for (int k = 0; k < n; ++k) {
            auto e = event_row(first + k, start);
            sql += k ? ", (" : "(";
            for (int c = 1; c <= 7; ++c) sql += (c > 1 ? ", :p" : ":p") + std::to_string(k * 7 + c);
            sql += ")";
            params.insert(params.end(),
                          {db::Value(std::int64_t{first + k + 1}), db::Value(e.server_id),
                           db::Value(e.startTime), db::Value(e.details), db::Value(std::int64_t{0}),
                           db::Value(e.serverEventType_id), db::Value(std::int64_t{*e.lookup})});
        }
        g_db->execute(sql, params);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long long rows() {
    return std::get<std::int64_t>(g_db->query("SELECT COUNT(*) FROM server_serverevent")[0][0]);
}

}  // namespace

int main() {
    g_db = kestrane::bench::open_postgresql();
    if (!g_db) return 2;
    server::register_models();
    db::Database::set_default(g_db);
    struct Side {
        const char* name;
        il::WriteQueueSettings settings;
        double best = 1e9;
    };
    Side sides[] = {
        {"pool, default mode, 1 thread", {}},
        {"pool, transaction mode, 1 thread", {.transaction_mode = true}},
        {"pool, default mode, 4 threads", {.pool_size = 4}},
        {"pool, transaction mode, 4 threads", {.pool_size = 4, .transaction_mode = true}},
    };
    struct Path {
        const char* name;
        int threads;
        double best = 1e9;
    };
    Path paths[] = {{"event cache path, 1 thread", 1}, {"event cache path, 4 threads", 4}};
    auto quiet =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    il::CacheOptions cache_options;
    cache_options.database = g_db.get();
    il::Cache cache(il::make_run_db_query(*g_db), quiet, std::move(cache_options));
    double raw = 1e9;
    // Interleaved rounds, best of each, so that every side sees the same load.
    for (int round = 0, rounds = kestrane::bench::sized(3, 1); round < rounds; ++round) {
        for (auto& s : sides) {
            reset_tables();
            s.best = std::min(s.best, through_pool(s.settings, db::now()));
            if (rows() != kEvents) std::fprintf(stderr, "%s wrote %lld rows\n", s.name, rows());
        }
        for (auto& p : paths) {
            reset_tables();
            p.best = std::min(p.best, through_event_cache(p.threads, db::now(), cache));
            if (rows() != kPresses) std::fprintf(stderr, "%s wrote %lld rows\n", p.name, rows());
        }
        reset_tables();
        raw = std::min(raw, multi_row_insert(db::now()));
        if (rows() != kEvents) std::fprintf(stderr, "raw insert wrote %lld rows\n", rows());
    }
    std::printf("%d server event rows over %d recorders, PostgreSQL\n", kEvents, kServers);
    std::printf("  raw multi-row INSERT (%d rows a statement): %.0f rows/s\n", kRowsPerInsert,
                kEvents / raw);
    for (const auto& s : sides)
        std::printf("  %-36s %8.0f saves/s  (%.1fx slower than the raw INSERT)\n", s.name,
                    kEvents / s.best, s.best / raw);
    for (const auto& p : paths)
        std::printf("  %-36s %8.0f rows/s   (%d presses; %.2f of the raw INSERT's rate)\n", p.name,
                    kPresses / p.best, kPresses, kPresses / p.best / (kEvents / raw));
    for (auto* m : {&server::ServerEvent::meta(), &kestrane::report::EventID::meta()})
        g_db->execute("DROP TABLE IF EXISTS " + g_db->dialect().quote(m->table));
    return 0;
}
