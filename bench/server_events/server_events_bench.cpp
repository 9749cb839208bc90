// Cost of storing one server event through the model (identifier drawn from the shared event
// generator, then the row inserted under it) against the same two statements prepared once and
// run through raw SOCI. Each event is its own transaction on both sides, as the importer's write
// threads store them. Needs KN_BENCH_PG or KN_TEST_PG (a SOCI PostgreSQL connection string);
// uses its own tables, dropped at the end.
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/db/helpers.hpp"
#include "report/models.hpp"
#include "server/models.hpp"
#include "support/postgresql.hpp"

namespace db = kestrane::framework::db;
namespace server = kestrane::server;

namespace {

std::shared_ptr<db::Database> g_db;
const int kEvents = kestrane::bench::sized(3000, 50);

void reset_tables() {
    auto& d = g_db->dialect();
    for (auto* m : {&server::ServerEvent::meta(), &kestrane::report::EventID::meta()})
        g_db->execute("DROP TABLE IF EXISTS " + d.quote(m->table));
    // The event table alone, without its references: both sides write the same rows, and the
    // tables the constraints would name are not the subject here.
    for (auto* m : {&kestrane::report::EventID::meta(), &server::ServerEvent::meta()}) {
        db::TableDef t = m->table_def();
        for (auto& c : t.columns) c.references.clear();
        for (auto& sql : d.create_table(t)) g_db->execute(sql);
    }
}

void store_through_model(db::DateTime start) {
    for (int i = 0; i < kEvents; ++i) {
        server::ServerEvent e;
        e.server_id = 1;
        e.serverEventType_id = 18;
        e.startTime = start + std::chrono::seconds(i);
        e.details = "fan 2 below threshold";
        e.lookup = i % 4;
        e.save(*g_db);
    }
}

// The same, drawing first and then storing with the generic save (two statements, the second
// one planned afresh each time): what the combined statement saves.
void store_in_two_steps(db::DateTime start) {
    for (int i = 0; i < kEvents; ++i) {
        server::ServerEvent e;
        e.server_id = 1;
        e.serverEventType_id = 18;
        e.startTime = start + std::chrono::seconds(i);
        e.details = "fan 2 below threshold";
        e.lookup = i % 4;
        e.id = kestrane::report::EventID::generate(*g_db);
        db::save(e, {.force_insert = true}, *g_db);
    }
}

void store_through_soci(db::DateTime start) {
    db::Database::Lease lease(*g_db);
    soci::session& s = lease.session();
    long long id = 0;
    std::string when, details = "fan 2 below threshold";
    int lookup = 0, server_id = 1, type = 18, count = 0;
    soci::indicator null_ind = soci::i_null;
    long long null_user = 0;
    std::string null_time;
    soci::statement draw =
        (s.prepare << "INSERT INTO report_eventid DEFAULT VALUES RETURNING id", soci::into(id));
    soci::statement insert =
        (s.prepare << "INSERT INTO server_serverevent (id, server_id, \"startTime\", \"endTime\", "
                      "\"ackTime\", \"ackUser_id\", details, \"countInDuration\", "
                      "\"serverEventType_id\", lookup) VALUES (:id, :server, :start, :end, :ack, "
                      ":user, :details, :count, :type, :lookup)",
         soci::use(id), soci::use(server_id), soci::use(when), soci::use(null_time, null_ind),
         soci::use(null_time, null_ind), soci::use(null_user, null_ind), soci::use(details),
         soci::use(count), soci::use(type), soci::use(lookup));
    for (int i = 0; i < kEvents; ++i) {
        when = db::format_datetime(start + std::chrono::seconds(i), true);
        lookup = i % 4;
        draw.execute(true);
        insert.execute(true);
    }
}

template <class F>
double seconds_of(F&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    g_db = kestrane::bench::open_postgresql();
    if (!g_db) return 2;
    server::register_models();
    // Interleaved runs, best of several, so that both sides see the same load.
    double model = 1e9, raw = 1e9, two_steps = 1e9;
    for (int round = 0, rounds = kestrane::bench::sized(5, 1); round < rounds; ++round) {
        reset_tables();
        model = std::min(model, seconds_of([] { store_through_model(db::now()); }));
        reset_tables();
        two_steps = std::min(two_steps, seconds_of([] { store_in_two_steps(db::now()); }));
        reset_tables();
        raw = std::min(raw, seconds_of([] { store_through_soci(db::now()); }));
    }
    std::printf(
        "store %d server events with drawn identifiers: model %.1f us/event, raw SOCI %.1f "
        "us/event, ratio %.2f (target <= 1.5)\n",
        kEvents, model * 1e6 / kEvents, raw * 1e6 / kEvents, model / raw);
    std::printf("  draw, then generic save: %.1f us/event, ratio %.2f\n", two_steps * 1e6 / kEvents,
                two_steps / raw);
    for (auto* m : {&server::ServerEvent::meta(), &kestrane::report::EventID::meta()})
        g_db->execute("DROP TABLE IF EXISTS " + g_db->dialect().quote(m->table));
    return 0;
}
