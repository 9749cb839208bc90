// The AI inspection loop over simulated days: the loop's clock and the pass handler are driven
// by the test (every pass is 5 s of simulated time, nothing sleeps), the run is a stand-in that
// records when it started, and the settings and liveness rows are real rows of the settings store
// and the options history.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumivet/service.hpp"
#include "options/app.hpp"
#include "options/models.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "test_database.hpp"
#include "versioning/app.hpp"
#include "zqKestrane/settings.hpp"

namespace db = kestrane::framework::db;
namespace lv = kestrane::lumivet;
namespace kw = kestrane::workers;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// A zone with summer time, though the March dates used below lie before the change, so each local
// time exists exactly once.
const date::time_zone* berlin() {
    return date::locate_zone("Europe/Berlin");
}

// "2027-03-10 05:20" Berlin time.
SysTime local(const std::string& text) {
    // The text is read as wall-clock time and then converted: "2027-03-10 05:20" becomes 04:20
    // UTC. Text that does not match the pattern throws instead of yielding a default time.
    std::istringstream in(text);
    date::local_seconds t;
    in >> date::parse("%Y-%m-%d %H:%M", t);
    if (in.fail()) throw std::runtime_error("bad time " + text);
    return date::make_zoned(berlin(), t).get_sys_time();
}

// Drops the seconds, so a start at 05:00:55 would also read "05:00"; the expected starts are exact
// to the minute only.
std::string local_text(SysTime t) {
    return date::format("%Y-%m-%d %H:%M",
                        date::make_zoned(berlin(), date::floor<std::chrono::seconds>(t)));
}

// The run the loop drives: records its start, takes `length` of simulated time, and may do
// something of the test's while it runs.
struct StandInRun : lv::InspectionRun {
    // The pointers borrow fields of the fixture, which keep the records after Run has destroyed
    // this object.
    SysTime* clock = nullptr;
    std::vector<SysTime>* starts = nullptr;
    std::vector<std::string>* sites = nullptr;
    std::chrono::seconds length{0};
    std::function<void()> during;
    int* rule_trees = nullptr;
    void set_streaming_service_site(const std::string& address) override {
        sites->push_back(address);
    }
    void build_rule_tree() override { ++*rule_trees; }
    void run_inspection() override {
        starts->push_back(*clock);
        // Called before the clock moves, so it sees the start time, and an exception from it
        // leaves the clock where it was.
        if (during) during();
        *clock += length;
    }
};

class LumivetLoop : public ::testing::TestWithParam<db::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        // Queries made through db::objects name no database, so they depend on this default.
        db::Database::set_default(tdb_->db);
        kestrane::organization::register_models();
        kestrane::versioning::app().models();
        kestrane::options::app().models();
        kestrane::organization::add_migrations(registry_);
        kestrane::schedule::add_migrations(registry_);
        kestrane::versioning::app().schema_history(registry_);
        kestrane::options::app().schema_history(registry_);
        db::InitialDataRegistry seeds;
        kestrane::zqKestrane::register_settings_store(registry_, seeds);
        // The name is built from the registered histories, so all the registrations above must
        // come first. The callback creates the tables before it writes the initial settings into
        // them.
        tdb_->prepare("lumivet " + db::testing::history_names(registry_), [this] {
            db::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
            kestrane::zqKestrane::SettingsManager(nullptr, tdb_->db.get()).initialize_settings();
        });
    }
    // Clears the default before the database it refers to goes away. It also runs after a skipped
    // SetUp, when tdb_ is null.
    void TearDown() override {
        db::Database::set_default(nullptr);
        tdb_.reset();
    }

    // Writes the stored row through a manager of its own, past the caches of a running service,
    // which notices the change only at its next refill.
    void set(const std::string& name, nlohmann::json value) {
        kestrane::zqKestrane::SettingsManager(nullptr, tdb_->db.get())
            .update_settings({{name, std::move(value)}});
    }

    // Takes the bare message without time or level, so that whole lines can be compared exactly.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : sink_->last_raw())
            out.emplace_back(m.payload.begin(), m.payload.end());
        return out;
    }
    long count(const std::string& line) const {
        auto l = lines();
        return std::count(l.begin(), l.end(), line);
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }

    // Runs the loop from `start` until `end` of simulated time, a pass every 5 s. `at_pass` is
    // called at the start of each pass with its time.
    bool simulate(SysTime start, SysTime end, std::function<void(SysTime)> at_pass = {}) {
        // The first pass happens at `start` itself and each later one 5 s after the clock's last
        // value, which a run may have moved far ahead. The stop is therefore requested at the
        // first pass at or after `end`, and at_pass is still called on that pass.
        clock_ = start;
        bool first = true;
        // The hooks must exist before the handler they stop, so they reach it through a pointer
        // that is filled in before Run makes the first pass.
        kw::ProcessHandler* handler = nullptr;
        kw::LivenessHooks hooks;
        hooks.on_pass = [&] {
            if (!first) clock_ += 5s;
            first = false;
            if (clock_ >= end) handler->StopService();
            if (at_pass) at_pass(clock_);
        };
        kw::ProcessHandler h(0ms, 0ms, hooks);
        handler = &h;
        // Lets during_run_ request a stop from inside a run; cleared again below because the
        // handler lives only for this call.
        handler_ = &h;
        // A new service for each call starts with empty caches, so settings written between two
        // simulations count at once.
        lv::LumivetService service(*tdb_->db, logger_, options());
        const bool ok = service.Run(h);
        handler_ = nullptr;
        return ok;
    }

    // The clock, the site and the readiness answer are read from the fixture at each call, so a
    // test can change them in mid-simulation. The run's length and action are copied when Run
    // makes its run object, before the first pass, and the beat period is copied here; these must
    // be set before simulate.
    lv::LumivetOptions options() {
        lv::LumivetOptions o;
        o.clock = [this] { return clock_; };
        o.zone = berlin();
        o.wait_for_database = [this](kw::ProcessHandler&) { return database_ready_; };
        o.streaming_site = [this] { return streaming_; };
        o.heart_beat_period = heart_beat_period_;
        o.make_run = [this](const kestrane::utils::Logger&, db::Database&) {
            auto run = std::make_unique<StandInRun>();
            run->clock = &clock_;
            run->starts = &starts_;
            run->sites = &sites_;
            run->length = run_length_;
            run->during = during_run_;
            run->rule_trees = &rule_trees_;
            return run;
        };
        return o;
    }

    std::vector<std::string> start_texts() const {
        std::vector<std::string> out;
        for (auto t : starts_) out.push_back(local_text(t));
        return out;
    }

    std::unique_ptr<db::testing::TestDatabase> tdb_;
    db::MigrationRegistry registry_;
    // A ring: beyond 20000 lines the oldest are lost, and count would then come out too low.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
    std::shared_ptr<spdlog::logger> logger_ = std::make_shared<spdlog::logger>("lumivet", sink_);
    SysTime clock_{};
    kw::ProcessHandler* handler_ = nullptr;
    std::vector<SysTime> starts_;
    std::vector<std::string> sites_;
    int rule_trees_ = 0;
    std::chrono::seconds run_length_{0};
    std::function<void()> during_run_;
    std::optional<std::string> streaming_ = std::string("127.0.0.1:40123");
    bool database_ready_ = true;
    // Keeps the pass loop's refresh out of the tests that do not shorten it: the longest stretch
    // they simulate without a run, 05:40 to 05:00 the next day, is 23 h 20 min.
    std::chrono::milliseconds heart_beat_period_ = 24h;
};

// One simulated span with the stored hour, which may be invalid on purpose, and the starts
// expected in it, to the minute.
struct HourCase {
    const char* name;
    const char* start;
    const char* end;
    int hour;  // inspection_time_to_run
    int run_minutes;
    std::vector<std::string> runs;
    const char* line;  // a line the loop must have logged
};

// The two long runs cover both ways of leaving the hour. The 40 min run ends at 05:40, so the flag
// must hold back the passes until 06:00; the 90 min run ends at 06:30, and the next pass already
// finds another hour.
TEST_P(LumivetLoop, RunsOnceAtTheFirstPassOfItsHourEachDay) {
    const std::vector<HourCase> cases = {
        {"started inside the hour",
         "2027-03-10 05:20",
         "2027-03-10 05:50",
         5,
         1,
         {"2027-03-10 05:20"},
         "AI Inspection will run within hour 5"},
        {"started after the hour",
         "2027-03-10 06:00",
         "2027-03-11 05:10",
         5,
         1,
         {"2027-03-11 05:00"},
         "AI Inspection will run within hour 5"},
        {"a run ending inside its hour is not repeated",
         "2027-03-10 05:00",
         "2027-03-11 05:01",
         5,
         40,
         {"2027-03-10 05:00", "2027-03-11 05:00"},
         "AI Inspection completed successfully."},
        {"a run ending after its hour makes no second run",
         "2027-03-10 05:00",
         "2027-03-10 07:00",
         5,
         90,
         {"2027-03-10 05:00"},
         "AI Inspection completed successfully."},
        {"hour 24 runs at 2",
         "2027-03-10 01:00",
         "2027-03-10 03:00",
         24,
         1,
         {"2027-03-10 02:00"},
         "Invalid inspection_time_to_run setting: 24. Using default 2 AM."},
        {"hour -1 runs at 2",
         "2027-03-10 02:10",
         "2027-03-10 02:20",
         -1,
         1,
         {"2027-03-10 02:10"},
         "Invalid inspection_time_to_run setting: -1. Using default 2 AM."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger holds on to its sink, so both are replaced; otherwise lines of an earlier
        // case could satisfy the count below.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
        logger_ = std::make_shared<spdlog::logger>("lumivet", sink_);
        starts_.clear();
        rule_trees_ = 0;
        set("inspection_time_to_run", c.hour);
        run_length_ = std::chrono::minutes(c.run_minutes);
        EXPECT_TRUE(simulate(local(c.start), local(c.end)));
        EXPECT_EQ(start_texts(), c.runs);
        // The rule tree is built anew for each run, and not on passes that start none.
        EXPECT_EQ(rule_trees_, static_cast<int>(c.runs.size()));
        EXPECT_GE(count(c.line), 1) << text();
        EXPECT_EQ(lines().back(), "Exiting AI Inspection.");
    }
}

// The run hour is not set here; the expected 05:00 start rests on the initial settings written in
// SetUp. The half hour between the switch at 04:30 and the run is longer than the 300 s cache
// life, so the change is known in time.
TEST_P(LumivetLoop, TheSwitchIsAnnouncedOnceEachWayAndSeenWithinTheCacheLife) {
    set("ai_camera_inspection_enabled", false);
    SysTime turned_on{};
    const SysTime on_at = local("2027-03-10 04:30");
    EXPECT_TRUE(simulate(local("2027-03-10 04:00"), local("2027-03-10 05:30"), [&](SysTime t) {
        // Equality is enough because the clock starts on a full minute and moves in 5 s steps, so
        // one pass falls exactly on 04:30:00.
        if (t == on_at) {
            set("ai_camera_inspection_enabled", true);
            turned_on = t;
        }
    }));
    EXPECT_EQ(count("AI Inspection has been disabled."), 1) << text();
    EXPECT_EQ(count("AI Inspection has been enabled."), 1) << text();
    EXPECT_EQ(start_texts(), std::vector<std::string>{"2027-03-10 05:00"});
    // No "enabled" line at a start with the switch on.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
    // The second simulation starts with the switch already on and outside the run hour, so neither
    // announcement has a cause.
    logger_ = std::make_shared<spdlog::logger>("lumivet", sink_);
    EXPECT_TRUE(simulate(local("2027-03-10 06:00"), local("2027-03-10 06:10")));
    EXPECT_EQ(count("AI Inspection has been enabled."), 0) << text();
    EXPECT_EQ(count("AI Inspection has been disabled."), 0) << text();
}

// The address is looked up on each pass and not cached, and a failed lookup does not use up the
// hour.
TEST_P(LumivetLoop, WithoutAStreamingSiteEveryPassOfTheHourTriesAgain) {
    streaming_.reset();
    const SysTime registered = local("2027-03-10 05:10");
    // The callback comes before the loop's work in the same pass, so the site set at 05:10:00 is
    // found by that very pass.
    EXPECT_TRUE(simulate(local("2027-03-10 05:00"), local("2027-03-10 05:20"), [&](SysTime t) {
        if (t == registered) streaming_ = "127.0.0.1:40999";
    }));
    // One try a pass from 05:00:00 to 05:09:55, then the run at the first pass with the site.
    EXPECT_EQ(count("Importer address not found"), 120) << text();
    EXPECT_EQ(start_texts(), std::vector<std::string>{"2027-03-10 05:10"});
    // The passes without a site never reach the run object, so it receives one address only.
    EXPECT_EQ(sites_, std::vector<std::string>{"127.0.0.1:40999"});
    EXPECT_GE(count("Streaming service site: 127.0.0.1:40999"), 1);
}

TEST_P(LumivetLoop, AChangedRunHourIsSeenWithinTheCacheLife) {
    set("inspection_time_to_run", 5);
    SysTime changed{}, logged{};
    EXPECT_TRUE(simulate(local("2027-03-10 02:50"), local("2027-03-10 07:10"), [&](SysTime t) {
        if (t == local("2027-03-10 03:00")) {
            set("inspection_time_to_run", 7);
            changed = t;
        }
        // Keeps the first pass that finds the line; the zero time stands for "not yet".
        if (logged == SysTime{} && count("AI Inspection will run within hour 7") > 0) logged = t;
    }));
    ASSERT_NE(logged, SysTime{}) << text();
    // The cached hour can be up to 300 s old, and the callback looks before the loop reads the
    // setting, so it finds the line one pass, 5 s, after it was logged. The 10 s leave room for
    // that.
    EXPECT_LE(logged - changed, lv::TTL + 10s);
    // Having learned of the change by 03:05 or so, the loop must let 05:00 pass and start at 07:00
    // alone.
    EXPECT_EQ(start_texts(), std::vector<std::string>{"2027-03-10 07:00"});
}

// The stop comes from within run_inspection, on the loop's own thread. The loop looks at it again
// only after the run has returned and its completion has been logged, hence the order of the last
// two lines.
TEST_P(LumivetLoop, AStopDuringARunTakesEffectWhenTheRunEnds) {
    run_length_ = 20min;
    during_run_ = [this] { handler_->StopService(); };
    EXPECT_TRUE(simulate(local("2027-03-10 05:00"), local("2027-03-10 09:00")));
    EXPECT_EQ(start_texts(), std::vector<std::string>{"2027-03-10 05:00"});
    const auto l = lines();
    // Ends the test here if there are fewer lines, since the index below would otherwise wrap
    // around.
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], "AI Inspection completed successfully.");
    EXPECT_EQ(l.back(), "Exiting AI Inspection.");
}

// The two halves differ in result and log. An exception from the run reaches the handler in Run,
// which logs it and returns false; a failed wait returns true before any run object is made.
TEST_P(LumivetLoop, AnErrorEndsRunWithItsTraceAndADatabaseThatNeverAnswersEndsItQuietly) {
    during_run_ = [] { throw std::runtime_error("snapshot source broke"); };
    EXPECT_FALSE(simulate(local("2027-03-10 05:00"), local("2027-03-10 06:00")));
    EXPECT_NE(text().find("snapshot source broke"), std::string::npos) << text();
    EXPECT_EQ(lines().back(), "Exiting AI Inspection.");

    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
    logger_ = std::make_shared<spdlog::logger>("lumivet", sink_);
    // during_run_ still throws, but this Run returns before its loop, so the exit line is the only
    // one.
    database_ready_ = false;
    EXPECT_TRUE(simulate(local("2027-03-10 05:00"), local("2027-03-10 06:00")));
    EXPECT_EQ(lines(), std::vector<std::string>{"Exiting AI Inspection."});
}

TEST_P(LumivetLoop, TheLivenessRowIsRecordedAtStartAndRefreshedDuringALongRun) {
    using kestrane::options::Importer;
    const auto id = kestrane::options::LUMIVET_IMPORTER_ID;
    auto row = [&] { return db::objects<Importer>().filter("id", id).first(); };
    // A short period: the pass loop then beats at every pass, and the thread that beats while a
    // run holds the loop gets its turn quickly.
    heart_beat_period_ = 20ms;
    // Simulated time only: the clock jumps from 05:00 to 07:00 when the run returns, while the
    // beating thread follows real time.
    run_length_ = 2h;
    bool recorded_at_start = false, beaten_in_run = false;
    // This runs on the loop's thread and holds it, so a changed lastActivity can only come from
    // the beating thread. It polls every 5 ms for at most 2000 rounds, about 10 s of real time,
    // and stops at the first change.
    during_run_ = [&] {
        const auto before = row()->lastActivity;
        for (int i = 0; i < 2000 && !beaten_in_run; ++i) {
            std::this_thread::sleep_for(5ms);
            beaten_in_run = row()->lastActivity != before;
        }
    };
    const bool ok = simulate(local("2027-03-10 05:00"), local("2027-03-10 07:10"), [&](SysTime) {
        // The start is recorded before the loop begins, so the row can be expected from the first
        // pass on; the test of r covers a row that is not there.
        if (!recorded_at_start) {
            auto r = row();
            recorded_at_start = r && r->startTime.has_value();
        }
    });
    EXPECT_TRUE(ok) << text();
    EXPECT_TRUE(recorded_at_start);
    EXPECT_TRUE(beaten_in_run) << text();
}

// Each fixture test is made once per engine; where no test database can be created, SetUp skips it
// with the reason.
INSTANTIATE_TEST_SUITE_P(Engines, LumivetLoop, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

// The six errors in a row wait 10, 20, 40, 80, 160 and 300 s, the last cut from 320. The sound run
// adds no wait and resets the delay, so the final error waits 10 s again: seven waits for seven
// errors.
TEST(LumivetConsole, ErrorsInARowWaitLongerEachTimeAndASoundRunResetsTheWait) {
    // Results of the successive calls of Run: false is an error.
    const std::vector<bool> results = {false, false, false, false, false, false, true, false};
    std::size_t call = 0;
    std::vector<long> waits;
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    auto logger = std::make_shared<spdlog::logger>("lumivet", sink);
    const int status = lv::run_console(
        [&](kw::ProcessHandler& h) {
            // Once the results are used up, a stop ends the runner; it is checked before the
            // returned value, so the true here has no effect on the waits.
            if (call == results.size()) {
                h.StopService();
                return true;
            }
            return results[call++];
        },
        logger, [&](std::chrono::seconds d, kw::ProcessHandler&) { waits.push_back(d.count()); },
        0ms);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 300, 10}));
    std::vector<std::string> l;
    for (const auto& m : sink->last_raw()) l.emplace_back(m.payload.begin(), m.payload.end());
    EXPECT_EQ(l.back(), "Graceful shutdown requested. Exiting LumivetService.");
}

}  // namespace
