// importer_ingest_bench: how fast the importer program stores what its recorders raise.
//
// One site on PostgreSQL (KN_BENCH_PG, else KN_TEST_PG), laid out by the installer; simulated
// recorders (one zqsim process) served by `importer --id 1` as an operator runs it. Per fleet
// size (KN_BENCH_RECORDERS, default 200):
//
//   button  every recorder raises device-button callbacks, more than the importer can store
//           (KN_BENCH_OFFER callbacks a second in all, default 30000, for KN_BENCH_SECONDS,
//           default 20). Reported: offered and stored rows a second while offered, then the
//           same rows (one server event row each) written from one client as multi-row INSERTs
//           of 100 rows a transaction, and the ratio of the two.
//   camera  every recorder raises video-loss open/close pulses at the same offered rate; the
//           importer's batching windows fold them into a few rows. Reported: callbacks a second
//           offered, and whether every pulse was counted once the windows closed.
//
// The alarm case (KN_BENCH_RECORDERS, default 100): every recorder raises archive-target alarm
// pulses (open, then close) on KN_BENCH_TARGETS targets (default 20) each second and a bit, for
// KN_BENCH_SECONDS. Each opening reads its target from the recorder inside the callback and
// makes its own row after a look at the open rows (its closing, when it comes in the same write
// group, closes the row before it is stored); reported are the rows a second stored while
// offered beside a batched INSERT of as many rows, and whether every pulse was stored. The
// stored rate cannot pass the offer: raise KN_BENCH_TARGETS to find where the importer falls
// behind (the queue it reports grows).
//
// Then the overload minute (KN_BENCH_OVERLOAD_SECONDS, default 60; 0 skips it): 200 recorders
// (or the fleet KN_BENCH_RECORDERS names) offered 10 000 button callbacks a second: connections
// lost, delivered and stored per recorder, and the largest write queue the importer reported.
//
// Run, one case a process:
//   eval "$(scripts/start-test-db)"
//   KN_BENCH_RECORDERS=200 build/bin/importer_ingest_bench --gtest_filter='*StoredRate*'
//   KN_BENCH_RECORDERS=1000 build/bin/importer_ingest_bench --gtest_filter='*StoredRate*'
//   build/bin/importer_ingest_bench --gtest_filter='*Minute*'
//   KN_BENCH_RECORDERS=100 build/bin/importer_ingest_bench --gtest_filter='*Alarm*'
//   KN_BENCH_RECORDERS=1000 build/bin/importer_ingest_bench --gtest_filter='*Minute*'
// (a gtest program for its site fixture; it asserts only that its runs completed). The
// importer takes its write-queue settings (_KN_DB_THREAD_POOL_SIZE and the others) from the
// environment as it does in production.
#include <sys/resource.h>

#include "importer_site.hpp"
#include "support/smoke.hpp"

namespace kestrane::tests {
namespace {

using bench::sized;

std::vector<int> fleet_sizes() {
    std::vector<int> out;
    std::stringstream in(env_text("KN_BENCH_RECORDERS").empty() ? sized<std::string>("200", "2")
                                                                : env_text("KN_BENCH_RECORDERS"));
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(std::stoi(part));
    return out;
}
double env_number(const char* name, double fallback) {
    const std::string v = env_text(name);
    return v.empty() ? fallback : std::stod(v);
}

constexpr std::int64_t kButtonType = 10006;   // server event type of a device button
constexpr std::int64_t kVideoLossType = 6;    // camera event type
constexpr std::int64_t kArchiveType = 10007;  // server event type of an archive target alarm

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class ImporterIngestBench : public ImporterSiteTest {
  protected:
    std::vector<std::string> sim_arguments() const override { return {}; }

    void SetUp() override {
        rlimit l{};
        if (::getrlimit(RLIMIT_NOFILE, &l) == 0) {
            l.rlim_cur = l.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &l);
        }
        ImporterSiteTest::SetUp();
    }

    std::int64_t count(const std::string& sql) {
        return std::get<std::int64_t>(db_->query(sql)[0][0]);
    }
    std::int64_t rows_of(std::int64_t type) {
        return count("SELECT COUNT(*) FROM server_serverevent WHERE \"serverEventType_id\" = " +
                     std::to_string(type));
    }
    std::int64_t buttons() { return rows_of(kButtonType); }
    std::int64_t video_loss_counts() {
        return count(
            "SELECT COALESCE(SUM(\"countInDuration\"), 0) FROM camera_cameraevent WHERE "
            "\"cameraEventType_id\" = " +
            std::to_string(kVideoLossType));
    }
    // Delivered callbacks of `kind` with `value`, in all and per serial.
    std::int64_t delivered(const char* kind, const char* value,
                           std::map<std::string, std::int64_t>* per_serial = nullptr) {
        std::int64_t n = 0;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"]) {
            const auto& d = r["delivered"];
            const std::int64_t k = d.contains(kind) ? d[kind].value(value, std::int64_t{0}) : 0;
            n += k;
            if (per_serial) (*per_serial)[r["serial"].get<std::string>()] = k;
        }
        return n;
    }
    int logged_in() {
        int n = 0;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["loggedIn"] == 1) ++n;
        return n;
    }
    void schedule(const char* kind, const nlohmann::json& values, double every_ms) {
        for (const auto& r : sims_)
            sim_->Must({{"cmd", "schedule"},
                        {"id", r["id"]},
                        {"kind", kind},
                        {"values", values},
                        {"everyMs", std::max(1, static_cast<int>(every_ms))},
                        {"payload", {{"camera", 1}, {"type", 0}}}});
    }
    void unschedule() {
        for (const auto& r : sims_) sim_->Must({{"cmd", "unschedule"}, {"id", r["id"]}});
    }
    // Waits until `stored()` reaches `target` or makes no progress for 30 s; the last value.
    std::int64_t drain(const std::function<std::int64_t()>& stored, std::int64_t target) {
        std::int64_t last = stored(), at_progress = last;
        auto progress = std::chrono::steady_clock::now();
        while (last < target && seconds_since(progress) < 30) {
            std::this_thread::sleep_for(500ms);
            last = stored();
            if (last != at_progress) {
                at_progress = last;
                progress = std::chrono::steady_clock::now();
            }
        }
        return last;
    }
    void start_fleet(int recorders) {
        sims_ = start_recorders(recorders);
        for (const auto& r : sims_) {
            server::Server row = add_recorder(r, 1);
            ids_.push_back(row.id);
        }
        start_importer();
        ASSERT_TRUE(wait_until([&] { return logged_in() == recorders; }, 120s, 250ms));
    }
    // The same rows as the importer's button saves, written from one client in transactions of
    // 100 rows (one multi-row INSERT each); rows a second. The rows are removed afterwards.
    double batched_insert(std::int64_t rows, std::int64_t type = kButtonType,
                          const std::string& details = "button 1") {
        constexpr int kPerTransaction = 100;
        constexpr std::int64_t kFirstId = 1'000'000'000'000;
        const auto start = fdb::now();
        auto t0 = std::chrono::steady_clock::now();
        for (std::int64_t first = 0; first < rows; first += kPerTransaction) {
            const std::int64_t n = std::min<std::int64_t>(kPerTransaction, rows - first);
            std::string sql =
                "INSERT INTO server_serverevent (id, server_id, \"startTime\", details, "
                "\"countInDuration\", \"serverEventType_id\", lookup) VALUES ";
            std::vector<Value> params;
            for (std::int64_t k = 0; k < n; ++k) {
                const std::int64_t i = first + k;
                sql += k ? ", (" : "(";
                for (int c = 1; c <= 7; ++c)
                    sql += (c > 1 ? ", :p" : ":p") + std::to_string(k * 7 + c);
                sql += ")";
                params.insert(
                    params.end(),
                    {Value(kFirstId + i), Value(ids_[static_cast<std::size_t>(i) % ids_.size()]),
                     Value(start + std::chrono::milliseconds(i)), Value(details),
                     Value(std::int64_t{0}), Value(type), Value(std::int64_t{1})});
            }
            db_->execute(sql, params);
        }
        const double secs = seconds_since(t0);
        db_->execute("DELETE FROM server_serverevent WHERE id >= " + std::to_string(kFirstId));
        return static_cast<double>(rows) / secs;
    }
    // The largest write-queue backlog the importer reported.
    long largest_reported_queue() {
        const std::string log = importer_log();
        long largest = 0;
        const std::string key = "Write queue behind: ";
        for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
            largest = std::max(largest, std::atol(log.c_str() + at + key.size()));
        return largest;
    }

    nlohmann::json sims_;
    std::vector<std::int64_t> ids_;
};

TEST_F(ImporterIngestBench, StoredRateBesideABatchedInsert) {
    const int recorders = fleet_sizes().empty() ? 200 : fleet_sizes().front();
    const double offer = env_number("KN_BENCH_OFFER", sized(30000, 100));
    const double seconds = env_number("KN_BENCH_SECONDS", sized(20, 1));
    const auto settle = sized<std::chrono::milliseconds>(3s, 500ms);  // past the start
    start_fleet(recorders);
    if (HasFatalFailure()) return;

    // Buttons: offered faster than they can be stored; the stored rate is read while offered.
    const std::int64_t before = buttons();
    schedule("DeviceButton", {1}, 1000.0 * recorders / offer);
    std::this_thread::sleep_for(settle);
    const std::int64_t d0 = delivered("DeviceButton", "1"), s0 = buttons();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::int64_t d1 = delivered("DeviceButton", "1"), s1 = buttons();
    const double window = seconds_since(t0);
    unschedule();
    const std::int64_t all = delivered("DeviceButton", "1");
    const std::int64_t stored = drain([&] { return buttons(); }, before + all);
    const double offered_rate = static_cast<double>(d1 - d0) / window;
    const double stored_rate = static_cast<double>(s1 - s0) / window;
    const double insert_rate =
        batched_insert(std::max<std::int64_t>(s1 - s0, sized<std::int64_t>(20000, 200)));
    std::printf(
        "button, %d recorders: offered %.0f/s, stored %.0f rows/s; batched INSERT "
        "(100 rows a transaction) %.0f rows/s; ratio %.2f\n",
        recorders, offered_rate, stored_rate, insert_rate, stored_rate / insert_rate);
    std::printf(
        "  after the offer: %lld delivered, %lld stored; connections logged in %d of %d; "
        "\"disconnected from\" lines %ld; largest reported queue %ld\n",
        static_cast<long long>(all), static_cast<long long>(stored - before), logged_in(),
        recorders, log_count("disconnected from"), largest_reported_queue());

    // Camera pulses: one video-loss open and close each, folded by the batching windows.
    const std::int64_t c_before = video_loss_counts();
    const std::int64_t c_delivered_before = delivered("VideoLoss", "0");
    schedule("VideoLoss", {1, 0}, 2000.0 * recorders / offer);
    std::this_thread::sleep_for(settle);
    const std::int64_t p0 = delivered("VideoLoss", "0");
    t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::int64_t p1 = delivered("VideoLoss", "0");
    const double c_window = seconds_since(t0);
    unschedule();
    const std::int64_t pulses = delivered("VideoLoss", "0") - c_delivered_before;
    // The batching windows close in 11 s: a smoke run reads what is counted by then.
    const std::int64_t counted =
        bench::smoke_run() ? video_loss_counts() - c_before
                           : drain([&] { return video_loss_counts() - c_before; }, pulses);
    std::printf(
        "camera, %d recorders: offered %.0f callbacks/s (%.0f pulses/s); %lld pulses "
        "delivered, %lld counted; connections logged in %d of %d\n",
        recorders, 2.0 * static_cast<double>(p1 - p0) / c_window,
        static_cast<double>(p1 - p0) / c_window, static_cast<long long>(pulses),
        static_cast<long long>(counted), logged_in(), recorders);
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

TEST_F(ImporterIngestBench, AlarmsReadFromTheRecorderWrittenBesideABatchedInsert) {
    const int recorders = env_text("KN_BENCH_RECORDERS").empty() || fleet_sizes().empty()
                              ? sized(100, 2)
                              : fleet_sizes().front();
    const int targets = static_cast<int>(env_number("KN_BENCH_TARGETS", sized(20, 2)));
    const double seconds = env_number("KN_BENCH_SECONDS", sized(20, 1));
    const auto settle = sized<std::chrono::milliseconds>(3s, 500ms);
    start_fleet(recorders);
    if (HasFatalFailure()) return;
    nlohmann::json list = nlohmann::json::array();
    for (int t = 1; t <= targets; ++t)
        list.push_back({{"id", t},
                        {"address", "\\\\nas" + std::to_string(t) + "\\video"},
                        {"mountPoint", "/mnt/archive" + std::to_string(t)}});
    // Each target pulses a little over once a second (two openings of one target never share a
    // start time), the targets of a recorder spread over the period.
    for (const auto& r : sims_) {
        sim_->Must(
            {{"cmd", "patch"}, {"id", r["id"]}, {"notify", false}, {"state", {{"targets", list}}}});
        for (int t = 1; t <= targets; ++t)
            sim_->Must({{"cmd", "schedule"},
                        {"id", r["id"]},
                        {"kind", "ArchiveAlarm"},
                        {"values", {-1, 0}},
                        {"everyMs", 1100 + (t * 37) % 100},
                        {"payload", {{"camera", t}}}});
    }
    const std::int64_t before = rows_of(kArchiveType);
    std::this_thread::sleep_for(settle);
    const std::int64_t d0 = delivered("ArchiveAlarm", "-1"), s0 = rows_of(kArchiveType);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::int64_t d1 = delivered("ArchiveAlarm", "-1"), s1 = rows_of(kArchiveType);
    const double window = seconds_since(t0);
    unschedule();
    const std::int64_t all = delivered("ArchiveAlarm", "-1");
    const std::int64_t stored = drain([&] { return rows_of(kArchiveType); }, before + all);
    const double offered_rate = static_cast<double>(d1 - d0) / window;
    const double stored_rate = static_cast<double>(s1 - s0) / window;
    const double insert_rate =
        batched_insert(std::max<std::int64_t>(s1 - s0, sized<std::int64_t>(20000, 200)),
                       kArchiveType, "Disconnected for \\\\nas1\\video at /mnt/archive1");
    std::printf(
        "archive alarms, %d recorders x %d targets: offered %.0f openings/s (as many closings), "
        "stored %.0f rows/s; batched INSERT (100 rows a transaction) %.0f rows/s; ratio %.2f\n",
        recorders, targets, offered_rate, stored_rate, insert_rate, stored_rate / insert_rate);
    std::printf(
        "  after the offer: %lld openings delivered, %lld rows stored; connections logged in %d "
        "of %d; largest reported queue %ld\n",
        static_cast<long long>(all), static_cast<long long>(stored - before), logged_in(),
        recorders, largest_reported_queue());
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

TEST_F(ImporterIngestBench, TwoHundredRecordersOfferedTenThousandASecondForAMinute) {
    const double seconds = env_number("KN_BENCH_OVERLOAD_SECONDS", 60);
    if (seconds <= 0) GTEST_SKIP() << "KN_BENCH_OVERLOAD_SECONDS is 0";
    // 200 unless KN_BENCH_RECORDERS names another fleet; the offer stays 10 000 a second.
    const int recorders = env_text("KN_BENCH_RECORDERS").empty() || fleet_sizes().empty()
                              ? 200
                              : fleet_sizes().front();
    start_fleet(recorders);
    if (HasFatalFailure()) return;
    const std::int64_t before = buttons();
    schedule("DeviceButton", {1}, 1000.0 * recorders / 10000.0);
    int lowest_logged_in = recorders;
    auto t0 = std::chrono::steady_clock::now();
    while (seconds_since(t0) < seconds) {
        std::this_thread::sleep_for(1s);
        lowest_logged_in = std::min(lowest_logged_in, logged_in());
    }
    const double window = seconds_since(t0);
    unschedule();
    std::map<std::string, std::int64_t> per_serial;
    const std::int64_t all = delivered("DeviceButton", "1", &per_serial);
    const std::int64_t stored = drain([&] { return buttons(); }, before + all) - before;
    int short_recorders = 0;
    for (const auto& r : sims_) {
        const std::string serial = r["serial"].get<std::string>();
        const std::int64_t mine = count(
            "SELECT COUNT(*) FROM server_serverevent e JOIN server_server s ON s.id = e.server_id "
            "WHERE e.\"serverEventType_id\" = " +
            std::to_string(kButtonType) + " AND s.serial = '" + serial + "'");
        if (mine != per_serial[serial]) ++short_recorders;
    }
    std::printf(
        "overload: %d recorders offered %.0f/s for %.0f s: %lld delivered, %lld stored; "
        "recorders whose stored count differs from delivered: %d; fewest logged in %d; "
        "\"disconnected from\" lines %ld; largest reported queue %ld; overload lines "
        "%ld\n",
        recorders, static_cast<double>(all) / window, window, static_cast<long long>(all),
        static_cast<long long>(stored), short_recorders, lowest_logged_in,
        log_count("disconnected from"), largest_reported_queue(), log_count("Write queue behind"));
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

}  // namespace
}  // namespace kestrane::tests

// One case a process (the site fixture serves one test a process): choose it with
// --gtest_filter and the fleet size with KN_BENCH_RECORDERS.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
