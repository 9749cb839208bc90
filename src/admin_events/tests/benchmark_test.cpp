// The benchmark command on real engines: every kind end to end against the kept layout, the
// purge of an earlier run's leftovers, clean runs without the handlers, and the handlers
// connected again after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "admin_events/benchmark.hpp"
#include "admin_events/receivers.hpp"
#include "capture_fixture.hpp"
#include "failover/models.hpp"
#include "installer/commands.hpp"
#include "schedule/models.hpp"
#include "server/models.hpp"

namespace kestrane::admin_events {
namespace {

using testing::CaptureDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;

// Numbers become "#" at the right edge of the room they took, so columns keep their widths.
std::string masked(const std::string& text) {
    static const std::regex number(R"(( *)-?[0-9]+(\.[0-9]+)?)");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), number);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += text.substr(last, it->position() - last);
        out += std::string(it->length() - 1, ' ') + "#";
        last = it->position() + it->length();
    }
    return out + text.substr(last);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class BenchmarkTest : public CaptureDbTest {
  protected:
    void SetUp() override {
        CaptureDbTest::SetUp();
        if (!tdb_) return;
        schedule::run_initial_data(nullptr);
        // Events are stored only where a rule listens.
        auto admin = user("admin");
        listening_rule(admin, all_admin_types(), rules::ALERT_ACTION_TYPE_ID, {admin.id});
    }
    void TearDown() override {
        set_audit_receiver_switch({});
        CaptureDbTest::TearDown();
    }
    std::string run(BenchmarkOptions o) {
        std::ostringstream out;
        benchmark_admin_events(o, out, OutputStyle{},
                               {.fixture_password = "", .email_domain = "bench.invalid"});
        return out.str();
    }
    static std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
};

TEST_P(BenchmarkTest, EveryKindRunsAndTheLayoutMatchesTheKeptOne) {
    const std::string golden_path = std::string(KN_ADMIN_EVENTS_TEST_DATA) + "/benchmark_all.txt";
    const std::string first = run({.iterations = 2});
    if (std::getenv("KN_UPDATE_GOLDEN")) std::ofstream(golden_path) << masked(first);
    EXPECT_EQ(masked(first), read_file(golden_path));

    // A second run first removes what the first one left: its fixtures and the soft-deleted
    // records of its clean-ups.
    const std::string second = run({.iterations = 2});
    const auto purged = lines_with(second, "Purged stale fixtures");
    ASSERT_EQ(purged.size(), 1u) << second;
    // Left by the first run: users, the fixture and per-iteration recorders, rules and
    // maintenance rows soft-deleted by the clean-ups (deleted for good only by the delete runs),
    // the fixtures, and every scheduled action; the rows of models without soft delete went.
    EXPECT_EQ(purged[0],
              "  Purged stale fixtures from previous run: 8 user(s), 7 server(s), 5 rule(s), 0 "
              "server_user_role(s), 0 setting(s), 0 failover_log(s), 4 maintenance(s), 14 "
              "scheduled_action(s), 0 failover_group(s)");
    std::string without_purge = second;
    without_purge.erase(without_purge.find(purged[0]), purged[0].size() + 1);
    EXPECT_EQ(masked(without_purge), masked(first));
    // A purge marks live leftovers removed and deletes removed ones for good, so the leftovers
    // level off after two runs instead of growing with every run.
    const auto third = lines_with(run({.iterations = 2}), "Purged stale fixtures");
    EXPECT_EQ(lines_with(run({.iterations = 2}), "Purged stale fixtures"), third);
}

TEST_P(BenchmarkTest, TheChosenOperationsRunForEachKind) {
    struct Case {
        BenchmarkOptions options;
        std::vector<std::string> headings;
    };
    const std::vector<Case> cases{
        // Conditions and actions are only ever updated.
        {{.iterations = 1, .operation = "create", .model = "rule_condition"},
         {"  Model: EventCondition", "  UPDATE (1 ops)"}},
        {{.iterations = 1, .operation = "delete", .model = "rule_action"},
         {"  Model: Action", "  UPDATE (1 ops)"}},
        // Rules are never updated: the heading alone.
        {{.iterations = 1, .operation = "update", .model = "rule"}, {"  Model: Rule"}},
        {{.iterations = 1, .operation = "delete", .model = "failover_log"},
         {"  Model: FailoverLog"}},
        {{.iterations = 1, .operation = "all", .model = "maintenance"},
         {"  Model: ScheduledMaintenance", "  CREATE (1 ops)",
          "  DELETE (1 ops)  [cascade queries excluded from counts]"}},
    };
    for (const auto& c : cases) {
        const auto out = run(c.options);
        std::vector<std::string> headings;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("  Model: ", 0) == 0 || l.find(" ops)") != std::string::npos)
                headings.push_back(l);
        EXPECT_EQ(headings, c.headings) << c.options.model << " " << c.options.operation;
        EXPECT_THAT(out, ::testing::EndsWith("\nBenchmark complete.\n"));
    }
}

TEST_P(BenchmarkTest, NoIterationsCompletesWithZeroPerOperation) {
    const auto out = run({.iterations = 0});
    EXPECT_THAT(out, ::testing::EndsWith("\nBenchmark complete.\n"));
    const auto rows = lines_with(out, "AdminEvents  ");
    ASSERT_FALSE(rows.empty());
    for (const auto& l : rows)
        EXPECT_THAT(l, ::testing::EndsWith("0.000ms         0     0.0")) << l;
    for (const auto& l : lines_with(out, "  Overhead  "))
        EXPECT_THAT(l, ::testing::EndsWith("0.000ms         0     0.0")) << l;
}

TEST_P(BenchmarkTest, RunsWithoutTheHandlersRaiseNothingAndRunsWithThemDo) {
    const auto before = last_event_id();
    run({.iterations = 2});
    // Records of the runs without handlers carry "without_" in their names; the user updates
    // of that run set the first names Bench_2 and Bench_3. The records the delete run removes
    // without handlers ("delwithout_") are made with them, and clean-ups and purges run with
    // them, so deleting the other records for good afterwards may report them.
    std::vector<std::string> without;
    std::set<std::string> with;
    for (auto& e : fdb::objects<AdminEvent>().filter("id__gt", Value(before)).all()) {
        const std::string text = e.key_changes ? e.key_changes->dump() : "";
        const bool plain = text.find("without_") != std::string::npos;
        const bool deleted_plain = text.find("delwithout_") != std::string::npos;
        const bool deleting = e.operation == "DELETE";
        if ((plain && !deleted_plain && !deleting) || (deleted_plain && deleting) ||
            text.find("Bench_2") != std::string::npos || text.find("Bench_3") != std::string::npos)
            without.push_back(e.type().name + " " + e.operation + " " + text);
        if (!plain) with.insert(e.type().name + " " + e.operation);
    }
    EXPECT_THAT(without, ::testing::IsEmpty());
    EXPECT_THAT(with, ::testing::IsSupersetOf({"USER_CREATED CREATE", "USER_MODIFIED UPDATE",
                                               "USER_DELETED DELETE", "SERVER_CREATED CREATE",
                                               "SERVER_MODIFIED UPDATE", "SERVER_DELETED DELETE",
                                               "SETTING_MODIFIED UPDATE"}));
}

TEST_P(BenchmarkTest, AFailureWithoutHandlersLeavesThemAndTheAuditSwitchConnected) {
    std::vector<std::string> audit;
    set_audit_receiver_switch({.disconnect = [&] { audit.push_back("off"); },
                               .reconnect = [&] { audit.push_back("on"); }});
    const auto connected = registered_receivers().size();
    // A store refusing the records of the run without handlers.
    const int refuse = fdb::connect_pre_save<organization::EnterpriseUser>(
        [](const organization::EnterpriseUser& u) {
            if (u.username.find("_bench_without_") == 0) throw std::runtime_error("refused");
        });
    EXPECT_THROW(run({.iterations = 1, .operation = "create", .model = "user"}),
                 std::runtime_error);
    organization::EnterpriseUser::meta().signals.pre_save.disconnect(refuse);
    EXPECT_EQ(audit, (std::vector<std::string>{"off", "on"}));
    // Every handler is connected again: nothing was left to connect.
    EXPECT_EQ(reconnect_receivers(), 0u);
    EXPECT_EQ(registered_receivers().size(), connected);
    const auto before = last_event_id();
    auto later = user("later");
    EXPECT_EQ(events_since(before), (std::vector<std::string>{"USER_CREATED CREATE"}));

    // A missing status row ends the command before any measurement, connected again as well.
    audit.clear();
    fdb::objects<server::ServerStatus>().filter("id", Value(std::int64_t{-1})).remove();
    EXPECT_ANY_THROW(run({.iterations = 1, .model = "server"}));
    EXPECT_EQ(audit, (std::vector<std::string>{"off", "on"}));
    EXPECT_EQ(reconnect_receivers(), 0u);

    // With the audit log asked for, its handlers are left alone.
    audit.clear();
    run({.iterations = 1, .model = "settings", .audit_log = true});
    EXPECT_THAT(audit, ::testing::IsEmpty());
}

TEST_P(BenchmarkTest, TheSwitchedHandlersAreTheRegisteredOnesEachOnce) {
    std::set<std::string> rows;
    for (const auto& r : _get_signal_definitions()) {
        const std::string row =
            std::string(signal_name(r.signal)) + " " + r.receiver + " " + r.sender->model_name;
        EXPECT_TRUE(rows.insert(row).second) << "twice: " << row;
    }
    EXPECT_THAT(rows, ::testing::IsSupersetOf({
                          "pre_save capture_user_pre_save_state EnterpriseUser",
                          "post_save handle_user_changes EnterpriseUser",
                          "post_delete handle_user_deletion EnterpriseUser",
                          "post_delete handle_server_deletion Server",
                          "post_save handle_rule_changes Rule",
                          "pre_save capture_event_condition_pre_save_state EventCondition",
                          "post_save handle_action_changes Action",
                          "pre_save store_previous_failover_state FailoverLog",
                          "post_delete handle_failover_protected_server_removal "
                          "FailoverGroupServer",
                          "pre_save track_scheduled_action_status_changes ScheduledAction",
                          "post_save handle_scheduled_action_status_change ScheduledAction",
                          "post_delete handle_maintenance_hard_delete ScheduledMaintenance",
                      }));
}

TEST_P(BenchmarkTest, TheInstallerRunsTheCommandAndRefusesBadOptionsWithItsUsage) {
    register_benchmark_command(nullptr);
    std::ostringstream out;
    EXPECT_EQ(installer::dispatch({"benchmark_admin_events", "--iterations", "1", "--model",
                                   "settings", "--operation=update"},
                                  out, true, true),
              0)
        << out.str();
    EXPECT_THAT(out.str(), ::testing::HasSubstr("  Model: Settings\n"));
    EXPECT_THAT(out.str(), ::testing::HasSubstr("  UPDATE (1 ops)\n"));
    EXPECT_THAT(out.str(), ::testing::EndsWith("\nBenchmark complete.\n"));
    std::ostringstream bad;
    EXPECT_EQ(installer::dispatch({"benchmark_admin_events", "--model", "camera"}, bad, true, true),
              2);
    EXPECT_THAT(bad.str(), ::testing::HasSubstr("--model: invalid choice: 'camera'"));
    EXPECT_THAT(
        bad.str(),
        ::testing::HasSubstr("Benchmark AdminEvents execution time and database query overhead."));
    EXPECT_THAT(bad.str(), ::testing::Not(::testing::HasSubstr("Benchmark complete.")));
}

INSTANTIATE_TEST_SUITE_P(Engines, BenchmarkTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
