// Costs of the data framework against raw SOCI on PostgreSQL:
//   fetch of 10 000 rows through a query set vs the same fetch through SOCI statements;
//   bulk insert of 100 000 rows vs raw multi-row INSERT statements.
// Needs KN_BENCH_PG or KN_TEST_PG (a SOCI PostgreSQL connection string); uses its own table.
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "support/postgresql.hpp"

#ifdef KN_HAVE_GBENCH
#include <benchmark/benchmark.h>
#endif

namespace db = kestrane::framework::db;

namespace {

// The row that both sides of the comparison move. The query set side takes table and columns from
// meta(), while fetch_raw and insert_raw spell out the table name and column list by hand, so a
// changed field has to be changed in all three places.
struct BenchRow {
    std::int32_t id = 0;
    std::string name;
    std::int64_t amount = 0;
    bool flag = false;
    db::DateTime created{};
    std::optional<std::string> note;
    static const db::ModelMeta& meta() {
        // Built once, on the first call; later calls return the same object.
        static auto m = [] {
            db::ModelBuilder<BenchRow> b("bench", "Row");
            b.auto_id(&BenchRow::id);
            b.char_field(&BenchRow::name, "name", 100);
            b.field(&BenchRow::amount, "amount", db::FieldKind::Int64);
            b.field(&BenchRow::flag, "flag", db::FieldKind::Bool);
            b.field(&BenchRow::created, "created", db::FieldKind::DateTime);
            b.field(&BenchRow::note, "note", db::FieldKind::Text, {.null = true});
            return b.build();
        }();
        return *m;
    }
};

std::shared_ptr<db::Database> g_db;

// Leaves an empty table laid out from the model. The dialect may give several statements for one
// table, and they run in the order given. Needs g_db, so connect() must have succeeded.
void reset_table() {
    auto& d = g_db->dialect();
    g_db->execute("DROP TABLE IF EXISTS " + d.quote(BenchRow::meta().table));
    for (auto& sql : d.create_table(BenchRow::meta().table_def())) g_db->execute(sql);
}

// Rows follow from their index except for the start time, so both insert paths get like data. Row
// 8 has amount 1000000008, flag true and note "note 8"; row 9 has no note, as has every third row
// from 0. The id stays 0.
std::vector<BenchRow> make_rows(int n) {
    std::vector<BenchRow> rows(n);
    auto t = db::now();
    for (int i = 0; i < n; ++i) {
        rows[i].name = "row number " + std::to_string(i);
        // The LL factor makes the product 64-bit: it reaches 6000000000, more than a 32-bit int
        // holds.
        rows[i].amount = 1'000'000'000LL * (i % 7) + i;
        rows[i].flag = i % 2 == 0;
        rows[i].created = t + std::chrono::seconds(i);
        if (i % 3) rows[i].note = "note " + std::to_string(i);
    }
    return rows;
}

std::size_t fetch_queryset() {
    auto rows = db::objects<BenchRow>(*g_db).all();
    return rows.size();
}

// Builds the same vector of rows as the query set does, so that the cost of filling BenchRow
// counts on both sides.
std::size_t fetch_raw() {
    db::Database::Lease lease(*g_db);
    soci::session& s = lease.session();
    std::vector<BenchRow> out;
    BenchRow r;
    std::tm created{};
    std::string note;
    // Tells a NULL note from a text; without an indicator SOCI throws when it fetches a NULL.
    soci::indicator note_ind = soci::i_ok;
    int flag = 0;
    long long amount = 0;
    // The into() targets are bound by reference, so each fetch overwrites the same variables and
    // they must outlive the statement.
    soci::statement st =
        (s.prepare
             << "SELECT id, name, amount, CAST(flag AS integer), created, note FROM bench_row",
         soci::into(r.id), soci::into(r.name), soci::into(amount), soci::into(flag),
         soci::into(created), soci::into(note, note_ind));
    // Runs the query without fetching; the first row arrives with the first fetch() below.
    st.execute();
    while (st.fetch()) {
        r.amount = amount;
        r.flag = flag != 0;
        // std::tm counts years from 1900 and months from 0: tm_year 124, tm_mon 1, tm_mday 29
        // becomes 2024-02-29. It has no fraction, so created comes back in whole seconds.
        r.created = db::DateTime(std::chrono::sys_days{std::chrono::year{created.tm_year + 1900} /
                                                       (created.tm_mon + 1) / created.tm_mday} +
                                 std::chrono::hours{created.tm_hour} +
                                 std::chrono::minutes{created.tm_min} +
                                 std::chrono::seconds{created.tm_sec});
        r.note = note_ind == soci::i_null ? std::nullopt : std::optional<std::string>(note);
        out.push_back(r);
    }
    return out.size();
}

// Takes the rows by value, so the caller's vector is the same for every round; copying it is part
// of the measured time.
void insert_queryset(std::vector<BenchRow> rows) {
    db::bulk_create(rows, 1000, *g_db);
}

// Makes an SQL text literal by doubling single quotes: it's becomes 'it''s', and an empty string
// becomes ''.
std::string lit(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// All statements share one transaction, which SOCI rolls back if an exception leaves before
// commit(). The id column is left out for the database to fill.
void insert_raw(const std::vector<BenchRow>& rows) {
    db::Database::Lease lease(*g_db);
    soci::session& s = lease.session();
    soci::transaction tr(s);
    // Batches of 1000, the size insert_queryset passes to bulk_create; 2500 rows would go as 1000,
    // 1000 and 500.
    for (std::size_t i = 0; i < rows.size(); i += 1000) {
        std::string sql = "INSERT INTO bench_row (name, amount, flag, created, note) VALUES ";
        for (std::size_t k = i; k < std::min(rows.size(), i + 1000); ++k) {
            const auto& r = rows[k];
            if (k != i) sql += ", ";
            sql += "(" + lit(r.name) + ", " + std::to_string(r.amount) + ", " +
                   (r.flag ? "true" : "false") + ", " + lit(db::format_datetime(r.created, true)) +
                   ", " + (r.note ? lit(*r.note) : "NULL") + ")";
        }
        s << sql;
    }
    tr.commit();
}

template <class F>
double seconds_of(F&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fetched and the inserted row counts: small in a smoke run.
const int kFetchRows = kestrane::bench::sized(10000, 200);
const int kInsertRows = kestrane::bench::sized(100000, 1000);

bool connect() {
    g_db = kestrane::bench::open_postgresql();
    return g_db != nullptr;
}

#ifdef KN_HAVE_GBENCH
void BM_FetchQuerySet(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(fetch_queryset());
}
void BM_FetchRawSoci(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(fetch_raw());
}
void BM_BulkCreate100k(benchmark::State& st) {
    auto rows = make_rows(kInsertRows);
    for (auto _ : st) {
        st.PauseTiming();
        // Each iteration starts from an empty table, and the rebuild stays outside the measured
        // time.
        reset_table();
        st.ResumeTiming();
        insert_queryset(rows);
    }
}
void BM_RawMultiRowInsert100k(benchmark::State& st) {
    auto rows = make_rows(kInsertRows);
    for (auto _ : st) {
        st.PauseTiming();
        reset_table();
        st.ResumeTiming();
        insert_raw(rows);
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (!connect()) return 2;
    reset_table();
    // The fetch benchmarks read these rows, so they must be in place before anything is measured.
    insert_queryset(make_rows(kFetchRows));
#ifdef KN_HAVE_GBENCH
    benchmark::RegisterBenchmark("fetch_10k/query_set", BM_FetchQuerySet)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("fetch_10k/raw_soci", BM_FetchRawSoci)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("insert_100k/bulk_create", BM_BulkCreate100k)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("insert_100k/raw_multi_row", BM_RawMultiRowInsert100k)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The insert benchmarks leave their own rows behind; the fetches below need exactly kFetchRows
    // again.
    reset_table();
    insert_queryset(make_rows(kFetchRows));
#else
    (void)argc;
    (void)argv;
#endif
    // Ratios from interleaved runs, best of several, so that the two sides see the same load.
    double qs = 1e9, raw = 1e9, bc = 1e9, rm = 1e9;
    for (int i = 0, rounds = kestrane::bench::sized(10, 1); i < rounds; ++i) {
        qs = std::min(qs, seconds_of(fetch_queryset));
        raw = std::min(raw, seconds_of(fetch_raw));
    }
    auto rows = make_rows(kInsertRows);
    for (int i = 0, rounds = kestrane::bench::sized(3, 1); i < rounds; ++i) {
        // Rebuilt before each side, so neither inserts into a table the other has filled.
        reset_table();
        bc = std::min(bc, seconds_of([&] { insert_queryset(rows); }));
        reset_table();
        rm = std::min(rm, seconds_of([&] { insert_raw(rows); }));
    }
    // Times are kept in seconds and printed in milliseconds. A ratio above 1 means the framework
    // was slower: 30 ms against 20 ms gives 1.50.
    std::printf("fetch %d rows: query set %.1f ms, raw SOCI %.1f ms, ratio %.2f (target <= 1.5)\n",
                kFetchRows, qs * 1e3, raw * 1e3, qs / raw);
    std::printf(
        "insert %d rows: bulk_create %.1f ms, raw multi-row INSERT %.1f ms, ratio %.2f (target "
        "<= 2)\n",
        kInsertRows, bc * 1e3, rm * 1e3, bc / rm);
    g_db->execute("DROP TABLE IF EXISTS bench_row");
    return 0;
}
