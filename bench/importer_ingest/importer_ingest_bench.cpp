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
// KN_BENCH_SECONDS (KN_BENCH_ALARM_PERIOD_MS sets the period). Each opening's details name its
// target, which the importer reads from the recorder once and keeps; each makes its own row after a
// look at the open rows (its closing, when it comes in the same write group, closes the row before
// it is stored). At the same time the three kinds kept only for a rule (motion, analytics, input
// triggers; a rule listens to them) pulse at KN_BENCH_RULE_OFFER pulses a second over the fleet and
// the three kinds (default 9000; 0 leaves them out). Reported are the archive rows a second stored
// while offered beside a batched INSERT of as many rows, whether every opening was stored, the rule
// kinds' pulses delivered and counted, the recorder reads of target details, and the importer's
// callback error lines. The stored rate cannot pass the offer: raise KN_BENCH_TARGETS to find
// where the importer falls behind (the queue it reports grows).
//
// The move case (KN_BENCH_RECORDERS, default 30; KN_BENCH_MOVED, default 10): the recorders
// raise pulses of every kind the batching windows hold (video loss, camera connection, soft
// triggers, and motion, analytics and input triggers for a listening rule), temperatures and
// button presses all the time while importers 1 and 2 run; after KN_BENCH_SECONDS / 2 the first
// KN_BENCH_MOVED rows are moved to importer 2. After the offer both importers stop in order;
// reported per kind are the callbacks delivered and the occurrences stored (count-batched camera
// rows by their counts).
//
// Then the overload run (KN_BENCH_OVERLOAD_SECONDS, default 60; 0 skips it): 200 recorders
// (or the fleet KN_BENCH_RECORDERS names) offered KN_BENCH_OVERLOAD_OFFER button callbacks a
// second (default 10 000): connections lost, delivered and stored per recorder, the largest
// write queue the importer reported and the importer's largest resident memory, read each second.
// A recorder the importer reads more slowly than it raises holds what it could not send; that is
// delivered after the offer (reported apart) and counted with the rest.
//
// The maintenance case (KN_BENCH_RECORDERS, default 100): every recorder presses a button about
// once a second (KN_BENCH_OFFER in all, default one a recorder); KN_BENCH_CYCLES times (default
// 3) the presses run KN_BENCH_SECONDS (default 10), then a scheduled maintenance action switches
// every recorder on, the presses run as long again (not stored, as intended), a second action
// switches them off, and the presses run again from the moment it has ended. Reported per cycle:
// presses delivered outside maintenance and stored, the recorders' new logins, and the importer's
// error lines.
//
// Run, one case a process:
//   eval "$(scripts/start-test-db)"
//   KN_BENCH_RECORDERS=200 build/bin/importer_ingest_bench --gtest_filter='*StoredRate*'
//   KN_BENCH_RECORDERS=1000 build/bin/importer_ingest_bench --gtest_filter='*StoredRate*'
//   build/bin/importer_ingest_bench --gtest_filter='*Minute*'
//   KN_BENCH_OVERLOAD_OFFER=30000 KN_BENCH_OVERLOAD_SECONDS=180 build/bin/importer_ingest_bench
//     --gtest_filter='*Minute*'
//   KN_BENCH_RECORDERS=100 build/bin/importer_ingest_bench --gtest_filter='*Alarm*'
//   build/bin/importer_ingest_bench --gtest_filter='*Maintenance*'
//   KN_BENCH_RECORDERS=30 build/bin/importer_ingest_bench --gtest_filter='*Moved*'
//   KN_BENCH_RECORDERS=1000 build/bin/importer_ingest_bench --gtest_filter='*Minute*'
// (a gtest program for its site fixture; it asserts only that its runs completed). The
// importer takes its write-queue settings (_KN_DB_THREAD_POOL_SIZE and the others) from the
// environment as it does in production.
#include <sys/resource.h>

#include <set>
#include <sstream>

#include "importer_site.hpp"
#include "options/models.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "schedule/models.hpp"
#include "server/scheduling.hpp"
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

// A kind the simulator raises as pulses, and how its stored rows are counted: camera or server
// rows of `type`, by their summed counts or one by one.
struct Pulsed {
    const char* name;
    const char* kind;    // the simulator's
    const char* counts;  // the value whose deliveries are counted
    nlohmann::json values;
    nlohmann::json payload;
    bool camera;
    std::int64_t type;
    bool summed;
};
// The kinds kept only for a rule; their types are what the listening rule names.
const std::vector<Pulsed>& rule_kinds() {
    static const std::vector<Pulsed> k = {
        {"motion", "Motion", "1", {1, 0}, {{"camera", 1}}, true, 7, true},
        {"analytics", "Analytics", "1", {1, 0}, {{"camera", 1}, {"trigger", 1}}, true, 9999, true},
        {"input trigger",
         "InputTrigger",
         "1",
         {1, 0},
         {{"camera", 1001}, {"trigger", 0}},
         false,
         10,
         true},
    };
    return k;
}
// The kinds of the move case: the two the batching windows hold and two written at once.
const std::vector<Pulsed>& moved_kinds() {
    static const std::vector<Pulsed> k = {
        {"video loss", "VideoLoss", "0", {1, 0}, {{"camera", 1}}, true, 6, true},
        {"camera disconnected",
         "Connected",
         "1",
         {0, 1},
         {{"camera", 1}, {"type", 0}},
         true,
         8,
         true},
        {"soft trigger", "SoftTrigger", "1", {1, 0}, {{"trigger", 1}}, false, 9, true},
        {"temperature", "Temperature", "1", {1}, {{"camera", 1}}, false, 11, false},
        {"button", "DeviceButton", "1", {1}, {{"camera", 1}}, false, kButtonType, false},
    };
    return k;
}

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
    // Delivered callbacks of each kind, in all.
    std::map<std::string, std::int64_t> delivered_of(const std::vector<Pulsed>& kinds) {
        std::map<std::string, std::int64_t> out;
        for (const Pulsed& k : kinds) out[k.name] = delivered(k.kind, k.counts);
        return out;
    }
    // Stored occurrences of each kind (summed counts or rows), in all or of one server.
    std::map<std::string, std::int64_t> stored_of(const std::vector<Pulsed>& kinds,
                                                  std::optional<std::int64_t> server = {}) {
        std::map<std::string, std::int64_t> out;
        for (const Pulsed& k : kinds) {
            const std::string table = k.camera ? "camera_cameraevent" : "server_serverevent";
            const std::string type = k.camera ? "\"cameraEventType_id\"" : "\"serverEventType_id\"";
            out[k.name] =
                count("SELECT " +
                      std::string(k.summed ? "COALESCE(SUM(\"countInDuration\"), 0)" : "COUNT(*)") +
                      " FROM " + table + " WHERE " + type + " = " + std::to_string(k.type) +
                      (server ? " AND server_id = " + std::to_string(*server) : ""));
        }
        return out;
    }
    // Delivered callbacks of each kind by recorder serial.
    std::map<std::string, std::map<std::string, std::int64_t>> delivered_by_serial(
        const std::vector<Pulsed>& kinds) {
        std::map<std::string, std::map<std::string, std::int64_t>> out;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"]) {
            auto& mine = out[r["serial"].get<std::string>()];
            const auto& d = r["delivered"];
            for (const Pulsed& k : kinds)
                mine[k.name] = d.contains(k.kind) ? d[k.kind].value(k.counts, std::int64_t{0}) : 0;
        }
        return out;
    }
    // The recorders' requests of one operation, in all.
    std::int64_t requests(const char* op) {
        std::int64_t n = 0;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r.contains("received")) n += r["received"].value(op, std::int64_t{0});
        return n;
    }
    // The largest write-queue backlog the importer reported: in its lines every 10 s while
    // behind, and the largest of each spell at the bound.
    long largest_reported_queue() {
        const std::string log = importer_log();
        long largest = 0;
        const std::string key = "Write queue behind: ";
        for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
            largest = std::max(largest, std::atol(log.c_str() + at + key.size()));
        const std::string most = " at most while it was full";
        for (auto at = log.find(most); at != std::string::npos; at = log.find(most, at + 1))
            if (const auto start = log.rfind(", ", at); start != std::string::npos)
                largest = std::max(largest, std::atol(log.c_str() + start + 2));
        return largest;
    }

    // Bytes waiting in the kernel's buffers of the connections to the recorders: received by the
    // importer's host but not yet read, and written by the recorders but not yet taken.
    std::pair<long, long> socket_bytes() {
        std::set<unsigned> ports;
        for (const auto& r : sims_)
            if (r.contains("port")) ports.insert(r["port"].get<unsigned>());
        long unread = 0, unsent = 0;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream f(line);
                std::string sl, local, remote, state, queues;
                f >> sl >> local >> remote >> state >> queues;
                auto port = [](const std::string& a) {
                    return static_cast<unsigned>(
                        std::stoul(a.substr(a.find(':') + 1), nullptr, 16));
                };
                const auto colon = queues.find(':');
                if (colon == std::string::npos) continue;
                const long tx = std::stol(queues.substr(0, colon), nullptr, 16);
                const long rx = std::stol(queues.substr(colon + 1), nullptr, 16);
                if (ports.count(port(remote))) unread += rx;
                if (ports.count(port(local))) unsent += tx;
            }
        }
        return {unread, unsent};
    }

    // The importer's resident memory now, in KiB (0 when it is not running).
    long importer_rss_kib() {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0;
    }
    long error_lines() {
        std::ifstream in(dir_ / "logs" / "logfile-importer1-error");
        long n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    long logins() {
        long n = 0;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"]) n += r.value("logins", 0L);
        return n;
    }
    // Switches every recorder's maintenance on or off by one scheduled maintenance action each;
    // true once all of them have ended.
    bool switch_maintenance(bool on) {
        std::vector<fdb::Value> actions;
        for (std::int64_t id : ids_) {
            kestrane::schedule::ScheduledAction a;
            a.updateType_id = 6;
            a.scheduledTime = fdb::now() - std::chrono::minutes(1);
            a.username = "scheduler";
            fdb::save(a);
            server::ScheduledMaintenance m;
            m.server_id = id;
            m.scheduledAction_id = a.id;
            m.maintenance = on;
            fdb::save(m);
            actions.push_back(fdb::Value(a.id));
        }
        return wait_until(
            [&] {
                return fdb::objects<kestrane::schedule::ScheduledAction>()
                           .filter(fdb::Q("id__in", actions))
                           .filter(fdb::Q("status__in",
                                          std::vector<fdb::Value>{fdb::Value(6), fdb::Value(7)}))
                           .count() == static_cast<long long>(actions.size());
            },
            120s, 100ms);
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
    const double rule_offer = env_number("KN_BENCH_RULE_OFFER", sized(9000, 30));
    // Each target's pulse period (KN_BENCH_ALARM_PERIOD_MS, default 1100 ms): shorter ones offer
    // more openings a second than the database takes.
    const int period_ms = static_cast<int>(env_number("KN_BENCH_ALARM_PERIOD_MS", 1100));
    const auto settle = sized<std::chrono::milliseconds>(3s, 500ms);
    if (rule_offer > 0) listening_rule("7,9999,10");
    start_fleet(recorders);
    if (HasFatalFailure()) return;
    const std::int64_t target_reads_before = requests("targetinfo");
    const std::int64_t trigger_reads_before = requests("inputtriggername");
    const std::int64_t rule_reads_before = requests("analyticsrulename");
    const auto rule_delivered_before = delivered_of(rule_kinds());
    const auto rule_stored_before = stored_of(rule_kinds());
    // Read before the first pulse, which may be stored before the schedules are all set.
    const std::int64_t before = rows_of(kArchiveType);
    nlohmann::json list = nlohmann::json::array();
    for (int t = 1; t <= targets; ++t)
        list.push_back({{"id", t},
                        {"address", "\\\\nas" + std::to_string(t) + "\\video"},
                        {"mountPoint", "/mnt/archive" + std::to_string(t)}});
    // Each target pulses once a period and a bit (at the default period two openings of one
    // target never share a start time), the targets of a recorder spread over the period.
    for (const auto& r : sims_) {
        sim_->Must(
            {{"cmd", "patch"}, {"id", r["id"]}, {"notify", false}, {"state", {{"targets", list}}}});
        for (int t = 1; t <= targets; ++t)
            sim_->Must({{"cmd", "schedule"},
                        {"id", r["id"]},
                        {"kind", "ArchiveAlarm"},
                        {"values", {-1, 0}},
                        {"everyMs", period_ms + (t * 37) % std::max(1, period_ms / 11)},
                        {"payload", {{"camera", t}}}});
        // Each rule kind pulses at a third of the offer, over the fleet.
        if (rule_offer > 0)
            for (const Pulsed& k : rule_kinds())
                sim_->Must(
                    {{"cmd", "schedule"},
                     {"id", r["id"]},
                     {"kind", k.kind},
                     {"values", k.values},
                     {"everyMs", std::max(1, static_cast<int>(6000.0 * recorders / rule_offer))},
                     {"payload", k.payload}});
    }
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
    // The rule kinds' windows close 11 s after their last pulse, or at the orderly stop.
    const auto rule_delivered = delivered_of(rule_kinds());
    const std::int64_t target_reads = requests("targetinfo") - target_reads_before;
    const std::int64_t trigger_reads = requests("inputtriggername") - trigger_reads_before;
    const std::int64_t rule_reads = requests("analyticsrulename") - rule_reads_before;
    EXPECT_EQ(stop_importer(SIGTERM), 0);
    const auto rule_stored = stored_of(rule_kinds());
    if (rule_offer > 0)
        for (const Pulsed& k : rule_kinds())
            std::printf(
                "  %s: %lld pulses delivered, %lld counted\n", k.name,
                static_cast<long long>(rule_delivered.at(k.name) -
                                       rule_delivered_before.at(k.name)),
                static_cast<long long>(rule_stored.at(k.name) - rule_stored_before.at(k.name)));
    std::printf(
        "  recorder reads during the offer: target details %lld, input-trigger names %lld, "
        "analytics-rule names %lld; \"zqAPICallback\" error lines %ld; \"disconnected from\" "
        "lines %ld\n",
        static_cast<long long>(target_reads), static_cast<long long>(trigger_reads),
        static_cast<long long>(rule_reads), log_count("zqAPICallback"),
        log_count("disconnected from"));
}

TEST_F(ImporterIngestBench, RecordersMovedToASecondImporterUnderLoad) {
    const int recorders = env_text("KN_BENCH_RECORDERS").empty() || fleet_sizes().empty()
                              ? sized(30, 3)
                              : fleet_sizes().front();
    const int moved =
        std::min(recorders, static_cast<int>(env_number("KN_BENCH_MOVED", sized(10, 1))));
    const double seconds = env_number("KN_BENCH_SECONDS", sized(20, 4));
    fdb::get_or_create<options::Importer>({{"id", Value(std::int64_t{2})}},
                                          [](options::Importer& i) {
                                              i.lastActivity = fdb::now();
                                              i.version = options::DEFAULT_VERSION;
                                          });
    listening_rule("7,9999,10");
    pid_t second = -1;
    spawn_importer(second, 2);
    struct StopSecond {
        pid_t& pid;
        ~StopSecond() { stop_process(pid, SIGKILL); }
    } stop_second{second};
    start_fleet(recorders);
    if (HasFatalFailure()) return;
    // Every kind the batching windows hold (the rule kinds for the listening rule), and two
    // written at once.
    std::vector<Pulsed> kinds = moved_kinds();
    kinds.insert(kinds.end(), rule_kinds().begin(), rule_kinds().end());
    for (const auto& r : sims_)
        for (std::size_t k = 0; k < kinds.size(); ++k)
            sim_->Must({{"cmd", "schedule"},
                        {"id", r["id"]},
                        {"kind", kinds[k].kind},
                        {"values", kinds[k].values},
                        {"everyMs", 700 + 100 * static_cast<int>(k)},
                        {"payload", kinds[k].payload}});
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    for (int i = 0; i < moved; ++i)
        db_->execute("UPDATE server_server SET importer_id = 2 WHERE id = " +
                     std::to_string(ids_[static_cast<std::size_t>(i)]));
    const auto moved_at = std::chrono::steady_clock::now();
    // Moved once importer 2 holds each of them logged in.
    const bool all_moved = wait_until(
        [&] {
            const nlohmann::json list = sim_->Must({{"cmd", "list"}});
            int done = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(moved); ++i)
                if (list["recorders"][i]["logins"].get<int>() >= 2 &&
                    list["recorders"][i]["loggedIn"] == 1)
                    ++done;
            return done == moved;
        },
        120s, 250ms);
    const double move_seconds = seconds_since(moved_at);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    unschedule();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(stop_process(second, SIGTERM), 0);
    EXPECT_EQ(stop_importer(SIGTERM), 0);

    const auto sent = delivered_by_serial(kinds);
    std::map<std::string, std::int64_t> sent_moved, sent_stayed, kept_moved, kept_stayed;
    int differing = 0;
    for (std::size_t i = 0; i < sims_.size(); ++i) {
        const std::string serial = sims_[i]["serial"].get<std::string>();
        const auto mine = stored_of(kinds, ids_[i]);
        const bool was_moved = static_cast<int>(i) < moved;
        bool differs = false;
        for (const Pulsed& k : kinds) {
            (was_moved ? sent_moved : sent_stayed)[k.name] += sent.at(serial).at(k.name);
            (was_moved ? kept_moved : kept_stayed)[k.name] += mine.at(k.name);
            differs = differs || mine.at(k.name) != sent.at(serial).at(k.name);
        }
        if (differs) ++differing;
    }
    std::printf("move: %d recorders, %d moved to importer 2 (%s in %.1f s), %.0f s of load\n",
                recorders, moved, all_moved ? "all logged in there" : "NOT all logged in there",
                move_seconds, seconds);
    for (const Pulsed& k : kinds)
        std::printf(
            "  %-20s moved: %lld delivered, %lld stored; stayed: %lld delivered, %lld stored\n",
            k.name, static_cast<long long>(sent_moved[k.name]),
            static_cast<long long>(kept_moved[k.name]), static_cast<long long>(sent_stayed[k.name]),
            static_cast<long long>(kept_stayed[k.name]));
    std::printf(
        "  recorders whose stored counts differ from delivered: %d; \"zqAPICallback\" error "
        "lines %ld + %ld\n",
        differing, log_count("zqAPICallback"), log_count("zqAPICallback", 2));
}

TEST_F(ImporterIngestBench, TwoHundredRecordersOverloadedForMinutes) {
    const double seconds = env_number("KN_BENCH_OVERLOAD_SECONDS", 60);
    if (seconds <= 0) GTEST_SKIP() << "KN_BENCH_OVERLOAD_SECONDS is 0";
    // 200 unless KN_BENCH_RECORDERS names another fleet; the offer stays 10 000 a second.
    const int recorders = env_text("KN_BENCH_RECORDERS").empty() || fleet_sizes().empty()
                              ? 200
                              : fleet_sizes().front();
    start_fleet(recorders);
    if (HasFatalFailure()) return;
    const std::int64_t before = buttons();
    const double offer = env_number("KN_BENCH_OVERLOAD_OFFER", 10000);
    schedule("DeviceButton", {1}, 1000.0 * recorders / offer);
    int lowest_logged_in = recorders;
    long largest_rss = importer_rss_kib(), most_unread = 0, most_unsent = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (seconds_since(t0) < seconds) {
        std::this_thread::sleep_for(1s);
        lowest_logged_in = std::min(lowest_logged_in, logged_in());
        largest_rss = std::max(largest_rss, importer_rss_kib());
        const auto [unread, unsent] = socket_bytes();
        most_unread = std::max(most_unread, unread);
        most_unsent = std::max(most_unsent, unsent);
    }
    const double window = seconds_since(t0);
    unschedule();
    const std::int64_t at_offer_end = delivered("DeviceButton", "1");
    // What the recorders could not send yet goes out behind one temperature callback each: once
    // every one is delivered, so is every press.
    for (const auto& r : sims_)
        sim_->Must({{"cmd", "raise"},
                    {"id", r["id"]},
                    {"kind", "Temperature"},
                    {"value", 1},
                    {"payload", {{"camera", 1}}}});
    const auto held_from = std::chrono::steady_clock::now();
    const bool held_out = wait_until(
        [&] {
            largest_rss = std::max(largest_rss, importer_rss_kib());
            lowest_logged_in = std::min(lowest_logged_in, logged_in());
            return delivered("Temperature", "1") == recorders;
        },
        600s, 1s);
    const double held_seconds = seconds_since(held_from);
    std::map<std::string, std::int64_t> per_serial;
    const std::int64_t all = delivered("DeviceButton", "1", &per_serial);
    const std::int64_t stored = drain(
                                    [&] {
                                        largest_rss = std::max(largest_rss, importer_rss_kib());
                                        return buttons();
                                    },
                                    before + all) -
                                before;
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
        "overload: %d recorders delivered %.0f/s for %.0f s (%lld more held on the recorders "
        "at the end, delivered %s in %.0f s): %lld delivered, %lld stored; "
        "recorders whose stored count differs from delivered: %d; fewest logged in %d; "
        "\"disconnected from\" lines %ld; largest reported queue %ld; overload lines "
        "%ld; importer's largest resident memory %.0f MiB\n",
        recorders, static_cast<double>(at_offer_end) / window, window,
        static_cast<long long>(all - at_offer_end), held_out ? "all" : "NOT all", held_seconds,
        static_cast<long long>(all), static_cast<long long>(stored), short_recorders,
        lowest_logged_in, log_count("disconnected from"), largest_reported_queue(),
        log_count("Write queue behind"), static_cast<double>(largest_rss) / 1024.0);
    std::printf(
        "  most bytes in the sockets' kernel buffers at once: %.1f MiB received, not yet read; "
        "%.1f MiB written by the recorders, not yet taken\n",
        static_cast<double>(most_unread) / (1 << 20), static_cast<double>(most_unsent) / (1 << 20));
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

TEST_F(ImporterIngestBench, HundredRecordersPressThroughMaintenanceOnAndOff) {
    const int recorders = env_text("KN_BENCH_RECORDERS").empty() || fleet_sizes().empty()
                              ? sized(100, 2)
                              : fleet_sizes().front();
    const double offer = env_number("KN_BENCH_OFFER", recorders);
    const auto phase = std::chrono::duration<double>(env_number("KN_BENCH_SECONDS", sized(10, 1)));
    const int cycles = static_cast<int>(env_number("KN_BENCH_CYCLES", sized(3, 1)));
    start_fleet(recorders);
    if (HasFatalFailure()) return;
    auto press = [&] {
        const std::int64_t d0 = delivered("DeviceButton", "1");
        schedule("DeviceButton", {1}, 1000.0 * recorders / offer);
        std::this_thread::sleep_for(phase);
        unschedule();
        // The last presses queued on the recorder side are delivered a moment later.
        std::int64_t d1 = delivered("DeviceButton", "1"), seen = -1;
        while (d1 != seen) {
            seen = d1;
            std::this_thread::sleep_for(300ms);
            d1 = delivered("DeviceButton", "1");
        }
        return d1 - d0;
    };
    std::int64_t outside = 0;  // presses delivered outside maintenance, over every cycle
    const std::int64_t first = buttons();
    const long logins_at_start = logins();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const long logins0 = logins(), errors0 = error_lines();
        const std::int64_t stored0 = buttons();
        const std::int64_t before_on = press();
        outside += before_on;
        const bool on = switch_maintenance(true);
        const std::int64_t during = press();
        const std::int64_t stored_during = buttons();
        const bool off = switch_maintenance(false);
        const std::int64_t after_off = press();
        outside += after_off;
        const std::int64_t stored = drain([&] { return buttons(); }, first + outside);
        std::printf(
            "maintenance cycle %d, %d recorders: switched on %s, off %s; presses delivered "
            "before %lld, during %lld, after %lld; stored %lld of the %lld outside maintenance "
            "(%lld while in it); new logins %ld; importer error lines %ld\n",
            cycle, recorders, on ? "in time" : "LATE", off ? "in time" : "LATE",
            static_cast<long long>(before_on), static_cast<long long>(during),
            static_cast<long long>(after_off), static_cast<long long>(stored - stored0),
            static_cast<long long>(before_on + after_off),
            static_cast<long long>(stored_during - stored0 - before_on), logins() - logins0,
            error_lines() - errors0);
    }
    std::printf("all %d cycles: %lld stored of %lld presses outside maintenance; logins %ld\n",
                cycles, static_cast<long long>(buttons() - first), static_cast<long long>(outside),
                logins() - logins_at_start);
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
