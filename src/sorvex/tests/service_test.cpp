// The search indexer loop over simulated time: the loop's clocks and the pass handler are driven
// by the test (every pass is 5 s of simulated time, nothing sleeps), the index operations are a
// stand-in that records each call and answers as the test says, and the settings and liveness
// rows are real rows of the settings store and the options history.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "options/app.hpp"
#include "options/models.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "sorvex/service.hpp"
#include "test_database.hpp"
#include "versioning/app.hpp"
#include "zqKestrane/settings.hpp"

namespace db = kestrane::framework::db;
namespace ks = kestrane::sorvex;
namespace kw = kestrane::workers;
namespace kz = kestrane::zqKestrane;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// One hour ahead of UTC in winter and two in summer, changing on 28 March in 2027; the cases below
// depend on both.
const date::time_zone* berlin() {
    return date::locate_zone("Europe/Berlin");
}

// "2027-03-10 05:20:00" Berlin time.
SysTime local(const std::string& text) {
    std::istringstream in(text);
    // A local time without a zone; the zone is applied only on return, so the text is read as
    // Berlin time whatever the machine's zone is.
    date::local_seconds t;
    in >> date::parse("%Y-%m-%d %H:%M:%S", t);
    if (in.fail()) throw std::runtime_error("bad time " + text);
    return date::make_zoned(berlin(), t).get_sys_time();
}

// Cut to whole seconds because the format would otherwise print the fraction as well, and the
// texts could not be compared.
std::string local_text(SysTime t) {
    return date::format("%Y-%m-%d %H:%M:%S",
                        date::make_zoned(berlin(), date::floor<std::chrono::seconds>(t)));
}

// One call of the stand-in index.
struct Call {
    std::string op;  // "update" or "rebuild"
    std::string at;  // local time of the call
    bool remove_missing = false;
    std::string start;  // local time of the window start, or "none"
    bool operator==(const Call&) const = default;
};

// Lets a failed comparison print readable calls, such as "update@2027-03-10 10:00:05 remove from
// none".
std::ostream& operator<<(std::ostream& out, const Call& c) {
    return out << c.op << "@" << c.at << (c.remove_missing ? " remove" : "") << " from " << c.start;
}

// The service owns this object and destroys it when Run's loop is over, so the clock, the call
// list and the answers belong to the fixture and are only pointed to. All three pointers must be
// set before the first call.
struct StandInIndex : ks::IndexMaintenance {
    SysTime* clock = nullptr;
    std::vector<Call>* calls = nullptr;
    std::deque<bool>* answers = nullptr;  // empty: success
    std::chrono::seconds length{0};
    // Updates and rebuilds draw from the same queue in call order, so a test lists its answers in
    // the order in which the loop will ask.
    bool answer() {
        if (answers->empty()) return true;
        bool a = answers->front();
        answers->pop_front();
        return a;
    }
    bool update(const kestrane::search::RunDbQuery&, bool remove_missing,
                std::optional<db::DateTime> start, const kestrane::utils::Logger&) override {
        // Recorded before the clock moves, so the call carries its starting time; the added length
        // then makes the operation seem to take that long.
        calls->push_back({"update", local_text(*clock), remove_missing,
                          start ? local_text(SysTime(start->time_since_epoch())) : "none"});
        *clock += length;
        return answer();
    }
    bool rebuild(const kestrane::search::RunDbQuery&, const kestrane::utils::Logger&) override {
        calls->push_back({"rebuild", local_text(*clock), false, "none"});
        *clock += length;
        return answer();
    }
};

class SorvexLoop : public ::testing::TestWithParam<db::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        // The liveness test queries through db::objects without naming a database, so it needs
        // this default.
        db::Database::set_default(tdb_->db);
        kestrane::organization::register_models();
        kestrane::versioning::app().models();
        kestrane::options::app().models();
        // The histories of all the tables used are gathered before prepare, which gets their names
        // and the callback that runs the migrations.
        kestrane::organization::add_migrations(registry_);
        kestrane::schedule::add_migrations(registry_);
        kestrane::versioning::app().schema_history(registry_);
        kestrane::options::app().schema_history(registry_);
        db::InitialDataRegistry seeds;
        kz::register_settings_store(registry_, seeds);
        tdb_->prepare("sorvex " + db::testing::history_names(registry_), [this] {
            db::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
            // The settings rows must exist before a test changes one, and their table exists only
            // after the migrations.
            kz::SettingsManager(nullptr, tdb_->db.get()).initialize_settings();
        });
    }
    void TearDown() override {
        // Withdrawn before the database goes, so the default does not point at a destroyed one.
        // This also runs after a skipped SetUp, where tdb_ is null and the reset does nothing.
        db::Database::set_default(nullptr);
        tdb_.reset();
    }

    void set(const std::string& name, nlohmann::json value) {
        kz::SettingsManager(nullptr, tdb_->db.get()).update_settings({{name, std::move(value)}});
    }
    kz::SearchSettings stored() {
        return kz::SettingsManager(nullptr, tdb_->db.get()).get_search_settings();
    }

    // The bare messages, oldest first and without time or level, so that front() and back() are
    // the first and last lines of a run.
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
    // Searching backwards from position 0 can match only at the start, which makes rfind a prefix
    // test.
    long count_starting(const std::string& part) const {
        long n = 0;
        for (const auto& l : lines())
            if (l.rfind(part, 0) == 0) ++n;
        return n;
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }

    ks::SorvexOptions options() {
        ks::SorvexOptions o;
        o.clock = [this] { return clock_; };
        o.monotonic = [this] {
            return std::chrono::steady_clock::time_point(clock_.time_since_epoch());
        };
        o.zone = berlin();
        // Reads the field when called, unlike the liveness period below, which is copied when the
        // options are made.
        o.wait_for_database = [this](kw::ProcessHandler&) { return database_ready_; };
        o.heart_beat_period = heart_beat_period_;
        o.make_maintenance = [this] {
            auto index = std::make_unique<StandInIndex>();
            index->clock = &clock_;
            index->calls = &calls_;
            index->answers = &answers_;
            index->length = op_length_;
            return index;
        };
        return o;
    }

    // Runs the loop from `start` until `end` of simulated time, a pass every 5 s. `at_pass` is
    // called at the start of each pass with its time.
    bool simulate(SysTime start, SysTime end, std::function<void(SysTime)> at_pass = {}) {
        clock_ = start;
        // The first pass happens at the start time itself; only the later ones move the clock. An
        // operation with a length moves it too, so after a 20 minute update the next pass comes 20
        // minutes and 5 seconds later.
        bool first = true;
        // The hook needs the handler, and the handler is built from the hooks, so the hook goes
        // through a pointer that is set after construction.
        kw::ProcessHandler* handler = nullptr;
        kw::LivenessHooks hooks;
        hooks.on_pass = [&] {
            if (!first) clock_ += 5s;
            first = false;
            // The stop is asked for at the first pass that reaches the end, and at_pass is still
            // called for that pass.
            if (clock_ >= end) handler->StopService();
            if (at_pass) at_pass(clock_);
        };
        // Both waits are zero, so a simulated day costs no real waiting.
        kw::ProcessHandler h(0ms, 0ms, hooks);
        handler = &h;
        ks::SorvexService service(*tdb_->db, logger_, options());
        return service.Run(h);
    }
    // For tests that run the loop more than once. The logger holds its sink, so both are replaced
    // together, and the calls and answers of the previous run go as well.
    void reset_log() {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
        logger_ = std::make_shared<spdlog::logger>("sorvex", sink_);
        calls_.clear();
        answers_.clear();
    }

    std::unique_ptr<db::testing::TestDatabase> tdb_;
    db::MigrationRegistry registry_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
    std::shared_ptr<spdlog::logger> logger_ = std::make_shared<spdlog::logger>("sorvex", sink_);
    SysTime clock_{};
    std::vector<Call> calls_;
    std::deque<bool> answers_;
    std::chrono::seconds op_length_{0};
    bool database_ready_ = true;
    // Longer than the simulated runs, so the loop does not refresh the row unless a test sets a
    // shorter period.
    std::chrono::milliseconds heart_beat_period_ = 24h;
};

TEST_P(SorvexLoop, FirstFullUpdateThenEveryTwoMinutesOverAnOverlappingWindow) {
    set("next_scheduled_rebuild_index", ks::stored_time(local("2027-03-13 03:00:00")));
    // Ten seconds past the fourth update: the next one would be due at 10:08:00.
    EXPECT_TRUE(simulate(local("2027-03-10 10:00:00"), local("2027-03-10 10:06:10")));
    // 12 minutes = the window offset of 600 + 120 s.
    const std::vector<Call> want = {
        {"update", "2027-03-10 10:00:00", false, "none"},
        {"update", "2027-03-10 10:02:00", false, "2027-03-10 09:48:00"},
        {"update", "2027-03-10 10:04:00", false, "2027-03-10 09:50:00"},
        {"update", "2027-03-10 10:06:00", false, "2027-03-10 09:52:00"},
    };
    EXPECT_EQ(calls_, want);
    EXPECT_EQ(lines().front(), "Search indexer has started");
    EXPECT_EQ(count_starting("Search Engine Settings: {"), 1) << text();
    EXPECT_EQ(count("Update search engine index finished in 0.00 seconds."), 4) << text();
    EXPECT_EQ(lines().back(), "Exiting search indexer.");
}

TEST_P(SorvexLoop, AFailedUpdateIsRetriedAtTheNextPassFromTheLastSuccess) {
    set("next_scheduled_rebuild_index", ks::stored_time(local("2027-03-13 03:00:00")));
    set("update_index_skew_offset_seconds", 0);
    // In order: the full update at 09:58:00 succeeds, the one at 10:00:00 fails, and its repeat
    // one pass later succeeds.
    answers_ = {true, false, true};
    EXPECT_TRUE(simulate(local("2027-03-10 09:58:00"), local("2027-03-10 10:00:10")));
    const std::vector<Call> want = {
        {"update", "2027-03-10 09:58:00", false, "none"},
        {"update", "2027-03-10 10:00:00", false, "2027-03-10 09:56:00"},
        // The window still starts from the last success, less 120 s and a zero skew.
        {"update", "2027-03-10 10:00:05", false, "2027-03-10 09:56:00"},
    };
    EXPECT_EQ(calls_, want);
}

TEST_P(SorvexLoop, AnOverdueRebuildRunsFirstAndSchedulesTheNextOne) {
    set("next_scheduled_rebuild_index", ks::stored_time(local("2027-03-09 03:00:00")));
    // Applies to the rebuild and to each update alike.
    op_length_ = 20min;
    // Starts 10 March 05:20; the rebuild takes until 05:40.
    EXPECT_TRUE(simulate(local("2027-03-10 05:20:00"), local("2027-03-10 06:05:00"))) << text();
    // An ASSERT, because the lines below index into the list and must not run on a shorter one.
    ASSERT_GE(calls_.size(), 2u);
    EXPECT_EQ(calls_[0], (Call{"rebuild", "2027-03-10 05:20:00", false, "none"}));
    // The same pass updates, over every record.
    EXPECT_EQ(calls_[1], (Call{"update", "2027-03-10 05:40:00", false, "none"}));
    // No second rebuild follows, which shows that the loop took over the new due time.
    for (std::size_t i = 1; i < calls_.size(); ++i) EXPECT_EQ(calls_[i].op, "update");
    EXPECT_EQ(count("Rebuild search engine index finished in 1200.00 seconds."), 1) << text();
    EXPECT_EQ(count("Search engine index was rebuilt successfully."), 1);
    EXPECT_EQ(count("Next scheduled rebuild of search engine index is '2027-03-17 03:00:00+0100'."),
              1)
        << text();
    const auto next = ks::parse_stored_time(*stored().get_text("next_scheduled_rebuild_index"));
    ASSERT_TRUE(next);
    // The stored text is in UTC, so it is compared after conversion to Berlin time.
    EXPECT_EQ(local_text(*next), "2027-03-17 03:00:00");
}

// The second case shows that a day ahead can be one second away: 23:59:59 plus one day lies on 11
// March, and hour 0 is its midnight. In the last, 02:00 on 28 March does not exist because the
// clocks jump from 02:00 to 03:00, so the earliest moment is 03:00.
TEST_P(SorvexLoop, NextScheduledTimeIsTheLocalDateDaysAheadAtTheHour) {
    struct Case {
        const char* now;
        int days, hour;
        const char* want;
    };
    // Across the change to summer time (28 March) the hour stays the local hour.
    const std::vector<Case> cases = {{"2027-03-10 05:40:00", 7, 3, "2027-03-17 03:00:00"},
                                     {"2027-03-10 23:59:59", 1, 0, "2027-03-11 00:00:00"},
                                     {"2027-03-25 01:00:00", 7, 3, "2027-04-01 03:00:00"},
                                     {"2027-03-21 04:00:00", 7, 2, "2027-03-28 03:00:00"}};
    for (const auto& c : cases) {
        clock_ = local(c.now);
        ks::SorvexService service(*tdb_->db, logger_, options());
        EXPECT_EQ(local_text(service._get_next_scheduled_time(c.days, c.hour)), c.want) << c.now;
    }
}

TEST_P(SorvexLoop, SettingsChecksEndTheRunWithTheirText) {
    struct Case {
        std::map<std::string, nlohmann::json> values;
        const char* line;
    };
    // Each case breaks one setting. The first two fail before the rebuild settings are looked at,
    // and from the third on the resets at the end of the loop have already supplied a valid
    // rebuild time.
    const std::vector<Case> cases = {
        {{{"update_index_seconds", 0}}, "Update index seconds '0' must be greater or equal to 1."},
        {{{"update_index_skew_offset_seconds", -1}},
         "Update index skew offset seconds '-1' must be greater or equal to 0."},
        {{{"rebuild_index_schedule_days", 0}},
         "Rebuild index schedule days '0' must be greater or equal to 1."},
        {{{"hour_of_day_to_rebuild_index", 24}},
         "Hour of day to rebuild index '24' must be between [0, 23]."},
        {{{"hour_of_day_to_rebuild_index", -1}},
         "Hour of day to rebuild index '-1' must be between [0, 23]."},
        {{{"next_scheduled_rebuild_index", nullptr}},
         "Next scheduled rebuild index 'None' must be a date time."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        reset_log();
        kz::SettingsManager(nullptr, tdb_->db.get()).update_settings(c.values);
        EXPECT_FALSE(simulate(local("2027-03-10 10:00:00"), local("2027-03-10 10:05:00")));
        EXPECT_TRUE(calls_.empty());
        // Searched for within the log, since the text of an exception may be part of a longer
        // line.
        EXPECT_NE(text().find(c.line), std::string::npos) << text();
        EXPECT_EQ(lines().back(), "Exiting search indexer.");
        // Back to the defaults for the next case.
        set("update_index_seconds", 120);
        set("update_index_skew_offset_seconds", 600);
        set("rebuild_index_schedule_days", 7);
        set("hour_of_day_to_rebuild_index", 3);
        set("next_scheduled_rebuild_index", ks::stored_time(local("2027-03-13 03:00:00")));
    }
    // Without scheduled rebuilds the rebuild settings are not checked, and none runs.
    reset_log();
    set("is_rebuild_index_scheduled", false);
    set("hour_of_day_to_rebuild_index", 30);
    set("next_scheduled_rebuild_index", nullptr);
    EXPECT_TRUE(simulate(local("2027-03-10 10:00:00"), local("2027-03-10 10:01:00")));
    // One update only: the next would be due at 10:02:00, after the end.
    EXPECT_EQ(calls_, (std::vector<Call>{{"update", "2027-03-10 10:00:00", false, "none"}}));
}

TEST_P(SorvexLoop, AFailedRebuildEndsTheRunAndKeepsItsDueTime) {
    const std::string due = ks::stored_time(local("2027-03-09 03:00:00"));
    set("next_scheduled_rebuild_index", due);
    // The single answer goes to the rebuild, which is asked before any update.
    answers_ = {false};
    EXPECT_FALSE(simulate(local("2027-03-10 05:20:00"), local("2027-03-10 05:30:00")));
    // No update follows, because the error leaves the loop in the middle of the pass.
    EXPECT_EQ(calls_, (std::vector<Call>{{"rebuild", "2027-03-10 05:20:00", false, "none"}}));
    EXPECT_NE(text().find("Search engine index rebuild failed."), std::string::npos) << text();
    EXPECT_EQ(count_starting("Rebuild search engine index finished"), 0);
    EXPECT_EQ(lines().back(), "Exiting search indexer.");
    // The overdue time is kept, so a restarted service would try the rebuild again first.
    EXPECT_EQ(*stored().get_text("next_scheduled_rebuild_index"), due);
}

TEST_P(SorvexLoop, ARemovalRequestIsReadBeforeEachUpdateAndTakenOffWhenDone) {
    set("next_scheduled_rebuild_index", ks::stored_time(local("2027-03-13 03:00:00")));
    set("should_remove_missing", true);
    // The roll-off asks again while the loop runs; the first removal pass fails and is tried
    // again at the next pass.
    answers_ = {false, true, true, true};
    EXPECT_TRUE(
        simulate(local("2027-03-10 10:00:00"), local("2027-03-10 10:04:10"), [&](SysTime t) {
            // An exact match works because the operations take no time here, so the passes fall on
            // whole multiples of 5 s.
            if (t == local("2027-03-10 10:03:00")) set("should_remove_missing", true);
        }));
    const std::vector<Call> want = {
        {"update", "2027-03-10 10:00:00", true, "none"},
        {"update", "2027-03-10 10:00:05", true, "none"},
        {"update", "2027-03-10 10:02:05", false, "2027-03-10 09:48:05"},
        {"update", "2027-03-10 10:04:05", true, "none"},
    };
    EXPECT_EQ(calls_, want);
    // The last removal pass succeeded, so its request was not put back.
    EXPECT_FALSE(stored().get_bool("should_remove_missing"));
}

TEST_P(SorvexLoop, LivenessRowAtStartAndEveryHalfMinute) {
    set("next_scheduled_rebuild_index", ks::stored_time(local("2027-03-13 03:00:00")));
    heart_beat_period_ = 30s;
    // Each pass looks whether the row was stamped since the last look, then marks it old.
    const db::DateTime old = db::parse_datetime("2000-01-01 00:00:00");
    // Builds a new query at each use, so every look reads the row as it is now.
    auto rows = [] {
        return db::objects<kestrane::options::Importer>().filter(
            "id", db::Value(kestrane::options::SORVEX_IMPORTER_ID));
    };
    std::vector<std::string> beats;
    EXPECT_TRUE(
        simulate(local("2027-03-10 10:00:00"), local("2027-03-10 10:02:10"), [&](SysTime t) {
            auto row = rows().first();
            if (!row) return;
            // Compared with the mark and not with a time, so it does not matter which clock
            // stamped the row.
            if (row->lastActivity != old) beats.push_back(local_text(t));
            rows().update({{"lastActivity", db::Value(old)}});
        }));
    // Read again after the run; the start time must have survived the marking, which changes
    // lastActivity alone.
    auto row = rows().first();
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->startTime.has_value());
    // The start, then seen at the pass after each 30 s.
    const std::vector<std::string> want = {"2027-03-10 10:00:00", "2027-03-10 10:00:35",
                                           "2027-03-10 10:01:05", "2027-03-10 10:01:35",
                                           "2027-03-10 10:02:05"};
    EXPECT_EQ(beats, want);
}

TEST_P(SorvexLoop, ADatabaseThatNeverAnswersEndsQuietly) {
    database_ready_ = false;
    // Giving up on the database is not an error, so the result is true.
    EXPECT_TRUE(simulate(local("2027-03-10 10:00:00"), local("2027-03-10 10:01:00")));
    EXPECT_TRUE(calls_.empty());
    // The exact list also shows that the start line is not logged.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Exiting search indexer."}));
}

// Needs no database, so it is a plain test and does not run once per engine.
TEST(SorvexTimes, StoredTextsRoundTrip) {
    const SysTime t = local("2027-03-17 03:00:00");
    // Berlin is one hour ahead in March before the change, so 03:00 there is stored as 02:00 UTC.
    EXPECT_EQ(ks::stored_time(t), "2027-03-17T02:00:00+00:00");
    // Four spellings of one moment: with "T" or a blank, with another offset, and with none, which
    // is read as UTC.
    for (const char* text : {"2027-03-17T02:00:00+00:00", "2027-03-17 02:00:00+00:00",
                             "2027-03-17T03:00:00+01:00", "2027-03-17 02:00:00"})
        EXPECT_EQ(ks::parse_stored_time(text), t) << text;
    EXPECT_FALSE(ks::parse_stored_time("next week"));
}

// Runs each loop test once for every engine listed and puts the engine's name into the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, SorvexLoop, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace
