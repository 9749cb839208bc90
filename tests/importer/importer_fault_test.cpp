// Nothing lost across faults: fifty simulated recorders (or KN_FAULT_RECORDERS) raise camera and
// device callbacks on a schedule all the time while the importer program serves them. The database
// server is stopped for at least four of the recorders' heartbeats and started again, the importer
// is stopped in order and started again, then killed and started again. The simulator counts every
// callback it wrote to a logged-in connection; the stored rows are compared with those counts:
// count-batched camera rows by their summed counts, rows closed at once one by one.
//
// An orderly stop loses nothing the recorders sent. A kill loses what the process held in
// memory at that instant (batching windows and write queues live only there, and what was on
// its sockets unread); what it lost is printed, and every callback raised after the next
// importer's login is stored exactly once, with nothing stored earlier stored again.
//
// With a small write-queue bound, an outage shorter than the recorders' heartbeats allow keeps
// the importer's queue at its bound while the callbacks wait in the sockets; all are stored after.
//
// It stops and starts a PostgreSQL server of its own (made with the test run's binaries).
#include <regex>

#include "importer_site.hpp"
#include "options/models.hpp"
#include "pg_server.hpp"

namespace kestrane::tests {
namespace {

// The fleet of the outage run (KN_FAULT_RECORDERS, default 50) and the recorders' heartbeat
// through its outage in seconds (KN_FAULT_OUTAGE_HEARTBEAT, default 1; 0 keeps the recorders' own
// of once in 5 s, so that the outage lasts about 20 s).
int fault_recorders() {
    const std::string v = env_text("KN_FAULT_RECORDERS");
    return v.empty() ? 50 : std::stoi(v);
}
double fault_outage_heartbeat() {
    const std::string v = env_text("KN_FAULT_OUTAGE_HEARTBEAT");
    return v.empty() ? 1.0 : std::stod(v);
}
constexpr std::int64_t kVideoLossType = 6, kCameraDisconnectedType = 8;  // camera event types
constexpr std::int64_t kTemperatureType = 11, kButtonType = 10006;       // server event types

using database::testing::PgServer;
// Callbacks (or stored occurrences) by recorder serial, then by kind.
using Tally = std::map<std::string, std::map<std::string, std::int64_t>>;

// The scheduled callbacks of every recorder: two count-batched camera kinds raised as open and
// close pulses, two device kinds whose rows are closed at once. What the simulator counts of
// each (kind name and value) is one stored occurrence.
struct Raised {
    const char* name;    // as the tally and the messages name it
    const char* kind;    // the simulator's kind name
    const char* counts;  // the value whose deliveries are counted
    nlohmann::json values;
    int every_ms;
};
const std::vector<Raised>& raised() {
    static const std::vector<Raised> r = {
        {"video loss", "VideoLoss", "0", {1, 0}, 700},
        {"camera disconnected", "Connected", "1", {0, 1}, 900},
        {"temperature", "Temperature", "1", {1}, 1000},
        {"button", "DeviceButton", "1", {1}, 1000},
    };
    return r;
}

class ImporterFaultTest : public ImporterSiteTest {
  protected:
    void SetUp() override {
        if (!pg_server_.available())
            GTEST_SKIP() << "needs the test run's PostgreSQL binaries (KN_TEST_PG_BIN)";
        ImporterSiteTest::SetUp();
    }
    void TearDown() override {
        // Whatever happened, the server runs again for the clean-up of the site database.
        if (pg_server_.available() && !pg_server_.running()) pg_server_.start();
        ImporterSiteTest::TearDown();
    }
    // This process's own connections died with the server: a fresh data layer.
    void reopen_database() {
        fdb::Database::set_default(nullptr);
        db_ = kestrane::apps::open_default_database(logger_);
        fdb::Database::set_default(db_);
    }
    void schedule_all() {
        for (const auto& r : sims_)
            for (const Raised& k : raised())
                sim_->Must({{"cmd", "schedule"},
                            {"id", r["id"]},
                            {"kind", k.kind},
                            {"values", k.values},
                            {"everyMs", k.every_ms},
                            {"payload", {{"camera", 1}, {"type", 0}}}});
    }
    void unschedule_all() {
        for (const auto& r : sims_) sim_->Must({{"cmd", "unschedule"}, {"id", r["id"]}});
    }
    // What the simulator delivered to logged-in connections.
    Tally delivered() {
        Tally out;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"]) {
            auto& t = out[r["serial"].get<std::string>()];
            for (const Raised& k : raised()) {
                const auto& d = r["delivered"];
                t[k.name] = d.contains(k.kind) ? d[k.kind].value(k.counts, std::int64_t{0}) : 0;
            }
        }
        return out;
    }
    // The stored occurrences in rows made after `after_id` (event identifiers come from one
    // generator), how many camera rows of the pulsed kinds are still open, and how many rows
    // there are of each kind (an open camera row has no occurrence counted yet).
    Tally stored(std::int64_t after_id = 0, std::int64_t* open_camera_rows = nullptr,
                 Tally* rows = nullptr) {
        Tally out;
        for (const auto& [serial, id] : serial_ids_)
            for (const Raised& k : raised()) out[serial][k.name] = 0;
        if (rows) *rows = out;
        std::int64_t open = 0;
        for (const auto& e : camera::all_camera_events().filter("id__gt", Value(after_id)).all()) {
            const char* name = e.cameraEventType_id == kVideoLossType ? "video loss"
                               : e.cameraEventType_id == kCameraDisconnectedType
                                   ? "camera disconnected"
                                   : nullptr;
            if (!name) continue;
            out[serials_.at(e.server_id)][name] += e.countInDuration;
            if (rows) (*rows)[serials_.at(e.server_id)][name] += 1;
            if (!e.endTime) ++open;
        }
        for (const auto& e : server::all_server_events().filter("id__gt", Value(after_id)).all()) {
            const char* name = e.serverEventType_id == kTemperatureType ? "temperature"
                               : e.serverEventType_id == kButtonType    ? "button"
                                                                        : nullptr;
            if (!name) continue;
            out[serials_.at(e.server_id)][name] += 1;
            if (rows) (*rows)[serials_.at(e.server_id)][name] += 1;
        }
        if (open_camera_rows) *open_camera_rows = open;
        return out;
    }
    // True once every recorder has a row of every kind made after `after_id`: what it raised
    // reaches the database.
    bool rows_of_every_kind_of_every_recorder(std::int64_t after_id = 0) {
        Tally rows;
        stored(after_id, nullptr, &rows);
        for (const auto& [serial, kinds] : rows)
            for (const auto& [kind, n] : kinds)
                if (n < 1) return false;
        return true;
    }
    std::int64_t last_event_id() {
        std::int64_t last = 0;
        for (const auto& e : camera::all_camera_events().all()) last = std::max(last, e.id);
        for (const auto& e : server::all_server_events().all()) last = std::max(last, e.id);
        return last;
    }
    static Tally minus(const Tally& a, const Tally& b) {
        Tally out = a;
        for (auto& [serial, kinds] : out)
            for (auto& [kind, n] : kinds) n -= b.count(serial) ? b.at(serial).at(kind) : 0;
        return out;
    }
    static std::map<std::string, std::int64_t> totals(const Tally& t) {
        std::map<std::string, std::int64_t> out;
        for (const auto& [serial, kinds] : t)
            for (const auto& [kind, n] : kinds) out[kind] += n;
        return out;
    }
    // Per recorder serial: its logins, and the logged-in connections it dropped itself (a
    // heartbeat the importer missed three times over, say).
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> sessions() {
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            out[r["serial"].get<std::string>()] = {r["logins"].get<std::int64_t>(),
                                                   r["drops"].get<std::int64_t>()};
        return out;
    }
    bool all_logged_in(std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                const nlohmann::json list = sim_->Must({{"cmd", "list"}});
                for (const auto& r : list["recorders"])
                    if (r["loggedIn"] != 1) return false;
                return true;
            },
            limit, 250ms);
    }

    PgServer pg_server_;
    nlohmann::json sims_;
    std::map<std::string, std::int64_t> serial_ids_;
    std::map<std::int64_t, std::string> serials_;
};

TEST_F(ImporterFaultTest, EveryRaisedEventIsStoredOnceAcrossAnOutageAStopAndAKill) {
    // The retries of a database operation wait 2 s at most, so the importer is back at the
    // database within seconds of its return; the ten tries still span 13 s or more, well past
    // the outage of four one-second heartbeats. Through the outage of four heartbeats at the
    // recorders' default (about 20 s) they wait 5 s at most, so that the ten tries span 28 s or
    // more. The importer hands the first opening of a counted window on within a quarter of a
    // second; the windows themselves keep their length, so that the kill still finds them
    // holding counts.
    program_setting("_KN_DB_RETRY_MAX_SECONDS", fault_outage_heartbeat() > 0 ? "2" : "5");
    program_setting("_KN_EVENT_FLUSH_INTERVAL", "0.25");
    const int recorders = fault_recorders();
    sims_ = start_recorders(recorders);
    for (const auto& r : sims_) {
        server::Server row = add_recorder(r, 1);
        serial_ids_[row.serial] = row.id;
        serials_[row.id] = row.serial;
    }
    const int dial_in_port = free_port();
    ASSERT_GT(dial_in_port, 0);
    ::setenv("_KN_INBOUND_PORT", std::to_string(dial_in_port).c_str(), 1);
    start_importer();
    ASSERT_TRUE(all_logged_in(120s));
    schedule_all();
    // The outage cuts into a stream that reaches the database: every recorder has rows of every
    // kind stored.
    ASSERT_TRUE(wait_until([&] { return rows_of_every_kind_of_every_recorder(); }, 60s, 250ms))
        << "the importer did not store what the recorders raised";
    const auto sessions_before = sessions();

    // The database goes away for four heartbeats of every recorder while the recorders go on
    // raising: the importer keeps answering them all the while, or they end its sessions, and
    // meanwhile three peers announce themselves on the dial-in port and then never answer. The
    // recorders beat once a second through the outage, rather than at their default of once in
    // 5 s, which the logins of fifty recorders at once on a loaded machine need, and which they
    // keep otherwise; KN_FAULT_OUTAGE_HEARTBEAT=0 leaves them at their default throughout.
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(pg_server_.stop(), 0);
    std::vector<std::unique_ptr<SilentDialInPeer>> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<SilentDialInPeer>(dial_in_port));
    const double outage_heartbeat = fault_outage_heartbeat();
    const double default_heartbeat = outage_heartbeat > 0 ? set_sim_heartbeat(outage_heartbeat) : 0;
    ASSERT_TRUE(wait_for_heartbeats(heartbeats_sent(), 4, 60s))
        << "a recorder stopped sending heartbeats during the outage";
    std::cerr << "the outage lasted "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count()
              << " s\n";
    ASSERT_EQ(pg_server_.start(), 0);
    if (outage_heartbeat > 0) set_sim_heartbeat(default_heartbeat);
    // The silent peers leave with the outage: the importer's identification of one still
    // waiting for its serial would hold the orderly stop below until the library's time-out,
    // whereas after the 20 s outage this test had before, the importer had closed them itself.
    silent.clear();
    const auto at_restart = totals(delivered());
    EXPECT_EQ(sessions(), sessions_before) << "a recorder lost its session during the outage";
    reopen_database();
    ASSERT_TRUE(importer_running());
    // The importer's own heartbeat row moves again: its polling thread's calls, which gave up
    // at once while the server was away, reach the database once it is back.
    const fdb::DateTime back = fdb::now();
    EXPECT_TRUE(wait_until(
        [&] {
            auto row = fdb::objects<options::Importer>().filter("id", Value(1)).first();
            return row && row->lastActivity > back;
        },
        30s, 500ms))
        << "the importer's heartbeat did not resume after the outage";
    // The importer catches up with what waited on its sockets, then stops in order while the
    // recorders still raise.
    ASSERT_TRUE(wait_until([&] { return totals(stored()).at("button") >= at_restart.at("button"); },
                           60s, 500ms));
    const auto sessions_at_stop = sessions();
    EXPECT_EQ(sessions_at_stop, sessions_before) << "a recorder lost its session after the outage";
    ASSERT_EQ(stop_importer(SIGTERM), 0);

    // Everything delivered before the stop, during the outage included, is stored exactly once
    // and every pulse is closed.
    std::int64_t open = -1;
    const Tally after_stop = delivered();
    const Tally kept_at_stop = stored(0, &open);
    EXPECT_EQ(kept_at_stop, after_stop);
    EXPECT_EQ(open, 0);
    for (const auto& [kind, n] : totals(after_stop)) EXPECT_GT(n, 0) << kind;
    const long retries = log_count("Database query error (attempt");
    // The importer's error lines by what they begin with (their first 60 characters after the
    // time and the level), for the figures printed at the end.
    long error_lines = 0;
    std::map<std::string, long> error_heads;
    {
        std::ifstream in(dir_ / "logs" / "logfile-importer1-error");
        const std::regex head(R"(^\[[^\]]*\] \w+ (.{0,60}))");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, head)) continue;
            ++error_lines;
            ++error_heads[m[1].str()];
        }
    }
    EXPECT_GT(retries, 0) << "no retry was logged";
    EXPECT_EQ(log_count("not retried"), 0);
    EXPECT_EQ(log_count("item dropped after its failure"), 0);

    // Started again, then killed while the recorders raise, once it stores rows of every kind
    // of every recorder.
    const std::int64_t before_second = last_event_id();
    start_importer();
    ASSERT_TRUE(all_logged_in(60s));
    ASSERT_TRUE(
        wait_until([&] { return rows_of_every_kind_of_every_recorder(before_second); }, 60s, 250ms))
        << "the importer started again did not store what the recorders raised";
    ASSERT_EQ(stop_importer(SIGKILL), -1);
    // Once the recorders have seen their connections go, nothing more is delivered until the
    // next importer logs in.
    ASSERT_TRUE(wait_until(
        [&] {
            const nlohmann::json list = sim_->Must({{"cmd", "list"}});
            for (const auto& r : list["recorders"])
                if (r["loggedIn"] != 0) return false;
            return true;
        },
        10s, 100ms));
    const Tally at_kill = delivered();
    std::int64_t open_at_kill = 0;
    const Tally kept_at_kill = stored(0, &open_at_kill);
    const std::int64_t cut = last_event_id();

    // The next importer stores every callback raised after its login exactly once and nothing
    // stored before a second time. It stops in order once it stores rows of every kind of every
    // recorder.
    start_importer();
    ASSERT_TRUE(all_logged_in(60s));
    ASSERT_TRUE(wait_until([&] { return rows_of_every_kind_of_every_recorder(cut); }, 60s, 250ms))
        << "the importer started after the kill did not store what the recorders raised";
    ASSERT_EQ(stop_importer(SIGTERM), 0);
    const Tally after_restart = delivered();
    const Tally since_kill = minus(after_restart, at_kill);
    std::int64_t open_after = 0;
    const Tally fresh = stored(cut, &open_after);
    EXPECT_EQ(fresh, since_kill);
    EXPECT_EQ(open_after, 0);
    for (const auto& [kind, n] : totals(since_kill)) EXPECT_GT(n, 0) << kind;
    // The rows stored before the kill are not written again, nor counted again: the first
    // login closes the camera rows the kill left open without a pulse nobody reported.
    const auto earlier = totals(minus(minus(stored(), kept_at_kill), fresh));
    EXPECT_EQ(earlier.at("temperature"), 0);
    EXPECT_EQ(earlier.at("button"), 0);
    EXPECT_EQ(earlier.at("video loss") + earlier.at("camera disconnected"), 0);

    std::int64_t logins = 0, drops = 0;
    for (const auto& [serial, counts] : sessions_at_stop) {
        logins += counts.first;
        drops += counts.second;
    }
    std::cerr << recorders << " recorders at the orderly stop: " << logins << " logins, " << drops
              << " drops; importer error lines " << error_lines << ", of them retries " << retries
              << "\n";
    for (const auto& [text, n] : error_heads) std::cerr << "  " << n << " x " << text << "\n";
    for (const auto& [kind, n] : totals(after_stop))
        std::cerr << "through the outage and the orderly stop, " << kind << ": "
                  << totals(kept_at_stop).at(kind) << " stored of " << n << " delivered\n";
    std::cerr << "database query retries logged: " << retries
              << "; camera rows open at the kill: " << open_at_kill << "\n";
    for (const auto& [kind, n] : totals(fresh))
        std::cerr << "since the kill, " << kind << ": " << n << " stored in new rows of "
                  << totals(since_kill).at(kind) << " delivered\n";
    for (const auto& [kind, n] : totals(minus(at_kill, kept_at_kill)))
        std::cerr << "lost by the kill, " << kind << ": " << n << " of "
                  << totals(minus(at_kill, after_stop)).at(kind) << " delivered to that importer\n";
}

// The write queue holds its bound while the database is away: once the bound is reached the
// importer stops reading its recorders' sockets, so what they raise meanwhile waits there (and
// on the recorders) instead of in the importer; no recorder loses its session for it and, once
// the database is back, every delivered callback is stored.
TEST_F(ImporterFaultTest, AFullWriteQueueLeavesTheCallbacksInTheSocketsAndLosesNothing) {
    constexpr int kFew = 10, kBound = 100, kEveryMs = 20;  // 500 buttons a second in all
    constexpr int kPerSecond = kFew * 1000 / kEveryMs;
    sims_ = start_recorders(kFew);
    for (const auto& r : sims_) {
        server::Server row = add_recorder(r, 1);
        serial_ids_[row.serial] = row.id;
        serials_[row.id] = row.serial;
    }
    // The pause may last through the whole outage and the write thread's back-off after it (a
    // 5 s outage is over for it within about 8 s), and still stays inside the recorders'
    // default heartbeats (three misses of 5 s).
    ::setenv("_KN_WRITE_QUEUE_BOUND", std::to_string(kBound).c_str(), 1);
    ::setenv("_KN_LONGEST_POLL_PAUSE_SECONDS", "12", 1);
    start_importer();
    ::unsetenv("_KN_WRITE_QUEUE_BOUND");
    ::unsetenv("_KN_LONGEST_POLL_PAUSE_SECONDS");
    ASSERT_TRUE(all_logged_in(60s));
    for (const auto& r : sims_)
        sim_->Must({{"cmd", "schedule"},
                    {"id", r["id"]},
                    {"kind", "DeviceButton"},
                    {"values", {1}},
                    {"everyMs", kEveryMs},
                    {"payload", {{"camera", 1}, {"type", 0}}}});
    std::this_thread::sleep_for(2s);
    const auto sessions_before = sessions();

    ASSERT_EQ(pg_server_.stop(), 0);
    const std::int64_t at_stop = totals(delivered()).at("button");
    std::this_thread::sleep_for(5s);
    const std::int64_t at_start = totals(delivered()).at("button");
    ASSERT_EQ(pg_server_.start(), 0);
    reopen_database();
    ASSERT_TRUE(wait_until([&] { return log_count("Write queue has room again") > 0; }, 60s, 250ms))
        << "the write queue never reported its bound reached and left";
    unschedule_all();
    ASSERT_TRUE(wait_until([&] { return stored() == delivered(); }, 60s, 500ms));
    EXPECT_EQ(sessions(), sessions_before) << "a recorder lost its session";
    ASSERT_EQ(stop_importer(SIGTERM), 0);
    EXPECT_EQ(stored(), delivered());

    // The pause: it began at the bound, no poll step ran while the queue was full, and the
    // queue grew no further than the step that reached the bound read (well under a second of
    // what the recorders raised), although the recorders raised many times the bound meanwhile.
    // (The first step after it takes what waited in the sockets, which passes the bound by that
    // much once; the later pauses are not logged within the report interval.)
    const std::string log = importer_log();
    std::smatch full, room;
    ASSERT_TRUE(std::regex_search(log, full, std::regex("Write queue full: ([0-9]+) items")));
    ASSERT_TRUE(std::regex_search(
        log, room,
        std::regex("([0-9]+) at most while it was full; ([0-9]+) poll steps kept the recorders")));
    const long first = std::stol(full[1]), largest = std::stol(room[1]);
    EXPECT_GE(first, kBound);
    EXPECT_EQ(std::stol(room[2]), 0);
    EXPECT_LT(largest, kBound + kPerSecond);
    EXPECT_GT(at_start - at_stop, 4 * largest) << "the outage raised too little to fill the queue";
    std::cerr << "the queue reached " << first << " items (bound " << kBound << "), at most "
              << largest << " while full; " << at_start - at_stop
              << " buttons delivered during the outage\n";
}

}  // namespace
}  // namespace kestrane::tests
