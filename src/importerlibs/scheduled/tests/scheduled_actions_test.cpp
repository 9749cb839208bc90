// The executor of due scheduled server actions on every engine, with a clock the test sets and
// recorder sessions that record what they are asked: what runs, what does not, the statuses
// each action passes through, the outcomes from the status queue, the executor's own
// configuration saves and maintenance changes, and recurring actions carried forward.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "importerlibs/scheduled/scheduled_actions.hpp"
#include "server/tests/configs_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace fdb = kestrane::framework::db;
namespace sch = kestrane::schedule;
namespace srv = kestrane::server;
using fdb::Value;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A session that records every call and answers with `answer`.
class RecordingSession : public srv::Quorlen {
  public:
    // One recorded call. The strings go into args in parameter order, and a field that the
    // operation has no value for stays empty, so a test can compare args as a whole.
    struct Call {
        std::string op;
        std::vector<std::string> args;
        std::map<std::string, std::string> maps;
        std::optional<bool> enhanced_auth;
        std::optional<std::int64_t> group;
    };
    bool apply_software_update(const std::string& link, const std::string& hash,
                               const std::string& name) override {
        check();
        calls.push_back({"apply_software_update", {link, hash, name}, {}, {}, {}});
        return answer;
    }
    bool apply_config(const srv::ServerConfigContents& config,
                      const std::map<std::string, std::string>& maps,
                      std::optional<bool> enhanced_auth, bool is_failover) override {
        calls.push_back(
            {"apply_config",
             {config.normal, config.secure.value_or("<none>"), is_failover ? "failover" : "plain"},
             maps,
             enhanced_auth,
             {}});
        return answer;
    }
    bool migrate_system_to_secure_passwords(std::optional<std::int64_t> group,
                                            const std::string& first,
                                            const std::string& second) override {
        check();
        calls.push_back({"migrate_system_to_secure_passwords", {first, second}, {}, {}, group});
        return answer;
    }
    std::vector<Call> calls;
    bool answer = true;
    int holders = 0;  // wrappers alive now
    bool called_without_wrapper = false;

  private:
    void check() {
        // With no wrapper alive the session pointer would be dangling in the importer. Here the
        // session outlives its wrappers, so the misuse is noted in a flag that a test can read
        // afterwards instead of crashing.
        if (holders == 0) called_without_wrapper = true;
    }
};

// What a recorder's connection looks like to the executor.
struct ConnectionState {
    // Three faults that can be set independently: no library handle, not connected, or no session
    // to hand out. The defaults describe a recorder that is ready for work.
    bool handle = true, connected = true, logged_in = true;
};

// A wrapper made for each lookup, as the importer makes them; the session it hands out is
// usable only while the wrapper lives, which the session checks at each call.
class FakeConnection : public srv::ZqapiServerConnection {
  public:
    FakeConnection(RecordingSession& s, const ConnectionState& state) : session_(s), state_(state) {
        // Counts this wrapper as alive until its destructor runs. If the executor kept the session
        // pointer but dropped the wrapper, holders would be back at 0 by the time of the call.
        ++session_.holders;
    }
    ~FakeConnection() override { --session_.holders; }
    bool has_library_handle() const override { return state_.handle; }
    bool isConnected() const override { return state_.connected; }
    srv::Quorlen* session() const override { return state_.logged_in ? &session_ : nullptr; }

  private:
    RecordingSession& session_;
    // A copy, so a change that a test makes to its ConnectionState reaches the wrappers of later
    // lookups and not one already handed out.
    ConnectionState state_;
};

// Runs every test once per database engine. The executor reads clock_ through a captured this, so
// a test moves time by assigning clock_ and never has to sleep; everything the executor does to an
// action is read back from the database.
class ExecutorTest : public srv::testing::ConfigsDbTest {
  protected:
    void SetUp() override {
        ConfigsDbTest::SetUp();
        // A skip in the base class ends only the base SetUp(), so this one has to return by itself
        // before it touches the database.
        if (IsSkipped()) return;
        webservice::run_initial_data(nullptr);
        sch::run_initial_data(nullptr);
        clock_ = fdb::now();
        executor_ = make_executor(1);
    }
    void TearDown() override {
        // The handlers are registered on the model's metadata, which outlives the fixture, and
        // they capture this. Left connected, they would write into a destroyed fixture during the
        // next test. After a skip the list is empty and the executor null, so this still works.
        for (int id : signal_ids_) sch::ScheduledAction::meta().signals.post_save.disconnect(id);
        executor_.reset();
        ConfigsDbTest::TearDown();
    }

    // Executors made here share the clock and the log, so a test can set two of them against the
    // same rows. Options not set here keep their defaults: a report time-out of two hours and a
    // pending grace of 60 seconds, which the time-out test counts on.
    std::unique_ptr<ScheduledActionExecutor> make_executor(std::int64_t importer) {
        ScheduledActionExecutorOptions o;
        o.importer_id = importer;
        o.clock = [this] { return clock_; };
        return std::make_unique<ScheduledActionExecutor>(direct_db_query(), log_.logger(), o);
    }
    ScheduledConnectionLookup lookup() {
        return [this](std::int64_t id) -> std::shared_ptr<srv::ZqapiServerConnection> {
            // Counted before the search, so that a lookup which finds nothing counts too. Tests of
            // work that needs no recorder expect this to stay 0.
            ++lookups_;
            auto it = connections_.find(id);
            if (it == connections_.end()) return nullptr;
            return std::make_shared<FakeConnection>(session_, it->second);
        };
    }
    // A recorder with a connected, logged-in session.
    srv::Server recorder(const std::string& name, std::int64_t status = 3) {
        // The default status 3 is one that the executor accepts. Tests pass 1 for Locating, where
        // actions wait, and -5000 for Disconnected, where they fail.
        auto s = server(name);
        s.serverStatus_id = status;
        s.save();
        connections_[s.id] = ConnectionState{};
        return s;
    }
    // at() throws for a server that was not made with recorder() or whose entry was erased, so a
    // wrong setup shows at once.
    ConnectionState& connection(const srv::Server& s) { return connections_.at(s.id); }

    sch::ScheduledAction action(std::int64_t type, fdb::DateTime when,
                                const std::string& recurrences = {}) {
        // The status is not set: new actions start with the model's default, which the tests
        // expect to be Scheduled.
        sch::ScheduledAction a;
        a.updateType_id = type;
        a.scheduledTime = when;
        a.username = "author";
        a.additionalData = "notes";
        a.recurrences = recurrences;
        fdb::save(a);
        return a;
    }
    template <class T>
    T item(const srv::Server& s, std::int64_t type, fdb::DateTime when,
           const std::function<void(T&)>& fill = nullptr, const std::string& recurrences = {}) {
        T i;
        i.server_id = s.id;
        // The action is saved first because the item refers to it by id. The type has to be the
        // one that belongs to T, since the two are not checked against each other here.
        i.scheduledAction_id = action(type, when, recurrences).id;
        if (fill) fill(i);
        fdb::save(i);
        return i;
    }
    versioning::ProductVersion version(const std::string& name) {
        versioning::ProductVersion v;
        // Link and hash are derived from the name, so a test can predict what the recorder is
        // sent: "9.5.0" gives the hash "md5-of-9.5.0".
        v.name = name;
        v.downloadLink = "https://updates.example/" + name;
        v.md5Hash = "md5-of-" + name;
        v.product_id = 1;
        // A version needs a platform; the first one stored is reused and one is made only when the
        // table is empty, so repeated calls do not add more.
        if (auto p = fdb::QuerySet<versioning::Platform>().first()) {
            v.platform_id = p->id;
        } else {
            versioning::Platform p2;
            p2.name = "Linux";
            fdb::save(p2);
            v.platform_id = p2.id;
        }
        fdb::save(v);
        return v;
    }
    srv::ServerScheduledUpdate update(const srv::Server& s, fdb::DateTime when,
                                      const versioning::ProductVersion& v) {
        return item<srv::ServerScheduledUpdate>(
            s, 1, when, [&](srv::ServerScheduledUpdate& u) { u.serverVersion_id = v.id; });
    }
    sch::ScheduledAction reload(std::optional<std::int64_t> id) {
        // Reads the row again, since the executor works on its own copies and the test's objects
        // do not see its changes. The id must be set: an empty optional is dereferenced here.
        return fdb::QuerySet<sch::ScheduledAction>().filter("id", Value(*id)).get();
    }
    template <class T>
    sch::ScheduledAction action_of(const T& i) {
        return reload(i.scheduledAction_id);
    }
    // The statuses of every save of scheduled actions, per action, in order.
    void record_saves() {
        // The id is kept for TearDown(). Saves made before this call are missing from saves_, so a
        // test calls it after creating its actions to see the executor's steps alone.
        signal_ids_.push_back(fdb::connect_post_save<sch::ScheduledAction>(
            [this](const sch::ScheduledAction& a, bool) { saves_[a.id].push_back(a.status_id); }));
    }

    fdb::DateTime clock_;
    srv::testing::CapturedLog log_;
    std::unique_ptr<ScheduledActionExecutor> executor_;
    RecordingSession session_;
    std::map<std::int64_t, ConnectionState> connections_;
    int lookups_ = 0;
    std::map<std::int64_t, std::vector<std::int64_t>> saves_;
    std::vector<int> signal_ids_;
};

TEST_P(ExecutorTest, VersionUpdateReachesTheRecorderAndEndsWithItsReport) {
    auto r1 = recorder("R1");
    auto r2 = recorder("R2");
    auto v = version("9.5.0");
    auto u1 = update(r1, clock_ - minutes(1), v);
    auto u2 = update(r2, clock_ - minutes(1), v);
    // Comes after the updates were created, so the lists checked at the end start with the first
    // save of the executor.
    record_saves();

    EXPECT_EQ(executor_->run_pass(lookup()), 2);
    ASSERT_EQ(session_.calls.size(), 2u);
    EXPECT_EQ(session_.calls[0].op, "apply_software_update");
    EXPECT_THAT(session_.calls[0].args,
                ElementsAre("https://updates.example/9.5.0", "md5-of-9.5.0", "9.5.0"));
    // The recorder accepting the call does not complete the update; the action stays Installing
    // until a report arrives.
    EXPECT_EQ(action_of(u1).status_id, sch::ActionStatuses::Installing);

    // The recorder's reports: downloading, then success for R1 and failure for R2.
    executor_->on_status({r1.id, 1, 10002});
    EXPECT_EQ(action_of(u1).status_id, sch::ActionStatuses::Downloading);
    executor_->on_status({r1.id, 1, 10005});
    executor_->on_status({r2.id, 1, 10004});
    EXPECT_EQ(action_of(u1).status_id, sch::ActionStatuses::Completed);
    EXPECT_EQ(action_of(u1).failureReason, "");
    EXPECT_EQ(action_of(u2).status_id, sch::ActionStatuses::Failed);
    EXPECT_EQ(action_of(u2).failureReason, UPDATE_FAILED_REASON);
    // A late report with nothing in progress changes nothing.
    executor_->on_status({r1.id, 1, 10004});
    EXPECT_EQ(action_of(u1).status_id, sch::ActionStatuses::Completed);

    // Each status change was its own save, in order.
    EXPECT_THAT(saves_[*u1.scheduledAction_id], ElementsAre(2, 3, 5, 4, 7));
    // R2 goes through Pending (2), Processing (3), Installing (5) and Failed (6). R1 has
    // Downloading (4) after Installing, because its report of 10002 came once the call had
    // returned, and ends with Completed (7). The late 10004 added no save.
    EXPECT_THAT(saves_[*u2.scheduledAction_id], ElementsAre(2, 3, 5, 6));

    // Nothing is taken twice.
    EXPECT_EQ(executor_->run_pass(lookup()), 0);
    EXPECT_EQ(session_.calls.size(), 2u);
    // The session was used only while its connection's wrapper was held.
    EXPECT_FALSE(session_.called_without_wrapper);
}

TEST_P(ExecutorTest, ActionsThatMustNotRunStayScheduled) {
    auto r = recorder("R1");
    auto v = version("9.5.0");
    auto removed_action = update(r, clock_ - minutes(1), v);
    {
        // remove() marks the row instead of deleting it: the check further down still reads this
        // action and finds it Scheduled.
        auto a = action_of(removed_action);
        fdb::remove(a);
    }
    auto removed_child = update(r, clock_ - minutes(1), v);
    {
        auto c = removed_child;
        fdb::remove(c);
    }
    // Has a version of its own, because removing v would also hold back the other updates and hide
    // the reason each of them has for not running.
    auto removed_version = update(r, clock_ - minutes(1), version("9.6.0"));
    fdb::objects<versioning::ProductVersion>()
        .filter("id", Value(removed_version.serverVersion_id))
        .update({{"removalDate", Value(clock_)}});
    auto later = update(r, clock_ + hours(1), v);
    options::Importer second_importer;
    second_importer.id = 2;
    second_importer.lastActivity = clock_;
    fdb::save(second_importer, {.force_insert = true});
    auto other = server("Elsewhere");
    other.importer_id = 2;
    other.save();
    // The other importer's recorder has a working connection, so nothing but its importer keeps
    // the update from running.
    connections_[other.id] = ConnectionState{};
    auto other_importer = update(other, clock_ - minutes(1), v);
    // A recorder whose connection is still being made keeps its action for a later pass.
    auto locating = recorder("Locating", 1);
    // Not connected and status 1, Locating: the action is left untaken. The same connection with
    // status -5000 makes it fail at the end of this test.
    connection(locating).connected = false;
    auto waiting = update(locating, clock_ - minutes(1), v);
    auto gone = recorder("Gone");
    auto of_removed_server = update(gone, clock_ - minutes(1), v);
    // The server is removed after its update was scheduled, so the update itself is intact and
    // due.
    gone.removalDate = clock_;
    gone.save();

    EXPECT_EQ(executor_->run_pass(lookup()), 0);
    EXPECT_TRUE(session_.calls.empty());
    for (const auto* i : {&removed_action, &removed_child, &removed_version, &later,
                          &other_importer, &of_removed_server, &waiting})
        EXPECT_EQ(action_of(*i).status_id, sch::ActionStatuses::Scheduled) << i->id;

    // A configuration change whose configuration was removed does not run either.
    auto m = media(r, "normal");
    auto c = config(r, m);
    auto change = item<srv::ScheduledConfigChange>(
        r, 2, clock_ - minutes(1), [&](srv::ScheduledConfigChange& ch) { ch.config_id = c.id; });
    fdb::remove(c);
    EXPECT_EQ(executor_->run_pass(lookup()), 0);
    EXPECT_EQ(action_of(change).status_id, sch::ActionStatuses::Scheduled);

    // The action moved to a later time runs once that time has come, and only then.
    auto moved = action_of(later);
    // The action was due one hour ahead and now is due two hours ahead. At 1:01 the old time has
    // passed but not the new one, so the pass takes nothing; at 2:01 it takes this action.
    moved.scheduledTime = clock_ + hours(2);
    fdb::save(moved);
    clock_ += hours(1) + minutes(1);
    EXPECT_EQ(executor_->run_pass(lookup()), 0);
    clock_ += hours(1);
    EXPECT_EQ(executor_->run_pass(lookup()), 1);
    EXPECT_EQ(action_of(later).status_id, sch::ActionStatuses::Installing);
    // One call in the whole test so far, so the held-back actions did not run in the later passes
    // either.
    EXPECT_EQ(session_.calls.size(), 1u);

    // Once the connection attempt has failed, the waiting action fails.
    fdb::objects<srv::Server>()
        .filter("id", Value(locating.id))
        .update({{"serverStatus", Value(-5000)}});
    // The pass returns 1 although the action fails, because it counts the actions taken, not those
    // that succeeded.
    EXPECT_EQ(executor_->run_pass(lookup()), 1);
    EXPECT_EQ(action_of(waiting).status_id, sch::ActionStatuses::Failed);
    // Both the connection and the status are bad here, and the reason names the connection, so
    // that is checked before the status.
    EXPECT_EQ(action_of(waiting).failureReason, NOT_CONNECTED_REASON);
}

TEST_P(ExecutorTest, FailuresEndTheActionWithTheirReason) {
    auto v = version("9.5.0");
    // One fault per case with the rest in order, so that the expected reason can come from that
    // fault alone.
    struct Case {
        const char* name;
        std::function<void(ConnectionState&)> connection;  // null: no connection at all
        std::int64_t server_status;
        // The session's answer. It is false only where the call is meant to reach the recorder, so
        // it also tells how many calls to expect: none for true, one for false.
        bool answer;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no connection", nullptr, 3, true, NOT_CONNECTED_REASON},
        {"not connected", [](ConnectionState& c) { c.connected = false; }, 3, true,
         NOT_CONNECTED_REASON},
        {"no session", [](ConnectionState& c) { c.logged_in = false; }, 3, true,
         NOT_CONNECTED_REASON},
        {"no library handle", [](ConnectionState& c) { c.handle = false; }, 3, true,
         NOT_CONNECTED_REASON},
        {"disconnected status", [](ConnectionState&) {}, -5000, true,
         std::string(BAD_STATUS_REASON) + "Disconnected"},
        {"library error", [](ConnectionState&) {}, 3, false,
         std::string(REFUSED_REASON) + "apply_software_update."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = recorder(c.name, c.server_status);
        // recorder() always adds a connection, so the case without one has to erase it again.
        if (c.connection)
            c.connection(connection(r));
        else
            connections_.erase(r.id);
        session_.answer = c.answer;
        session_.calls.clear();
        auto u = update(r, clock_ - minutes(1), v);
        // Exactly one action is due in each round, since those of the earlier cases have ended
        // Failed and are not tried again.
        EXPECT_EQ(executor_->run_pass(lookup()), 1);
        const auto a = action_of(u);
        EXPECT_EQ(a.status_id, sch::ActionStatuses::Failed);
        EXPECT_EQ(a.failureReason, c.reason);
        // Only the library error reached the recorder.
        EXPECT_EQ(session_.calls.size(), c.answer ? 0u : 1u);
    }
}

TEST_P(ExecutorTest, ConfigurationPushSendsTheFilesAndMaps) {
    auto r = recorder("R1");
    // The push takes this setting from the server's row; the scheduled change itself is given
    // nothing but the configuration.
    r.enhancedAuth = true;
    r.save();
    auto normal = media(r, "normal settings");
    auto secure = media(r, "secure settings");
    auto c = config(r, normal);
    c.secureMedia_id = secure.id;
    fdb::save(c);
    srv::ServerMap sm;
    sm.server_id = r.id;
    sm.uuid = "map-guid";
    sm.save_file("map bytes");
    srv::ServerConfigServerMapJoin j;
    // Ties the map to the normal settings. The push then carries it as an entry from its uuid to
    // the bytes of its file, here "map-guid" to "map bytes".
    j.serverMap_id = sm.id;
    j.serverConfigMedia_id = normal.id;
    fdb::save(j);
    auto change = item<srv::ScheduledConfigChange>(
        r, 2, clock_ - minutes(1), [&](srv::ScheduledConfigChange& ch) { ch.config_id = c.id; });

    EXPECT_EQ(executor_->run_pass(lookup()), 1);
    ASSERT_EQ(session_.calls.size(), 1u);
    EXPECT_EQ(session_.calls[0].op, "apply_config");
    // The last argument shows that a scheduled push is not sent as a failover configuration.
    EXPECT_THAT(session_.calls[0].args, ElementsAre("normal settings", "secure settings", "plain"));
    EXPECT_EQ(session_.calls[0].maps,
              (std::map<std::string, std::string>{{"map-guid", "map bytes"}}));
    EXPECT_EQ(session_.calls[0].enhanced_auth, true);
    EXPECT_EQ(action_of(change).status_id, sch::ActionStatuses::Completed);

    // A file that cannot be read fails the push before the recorder is asked.
    std::filesystem::remove(file_of(sm.fileData));
    auto again = item<srv::ScheduledConfigChange>(
        r, 2, clock_ - minutes(1), [&](srv::ScheduledConfigChange& ch) { ch.config_id = c.id; });
    EXPECT_EQ(executor_->run_pass(lookup()), 1);
    // Still the one call of the first push: the files are read while the arguments are built, so
    // an unreadable map stops the action before the session is used.
    EXPECT_EQ(session_.calls.size(), 1u);
    EXPECT_EQ(action_of(again).status_id, sch::ActionStatuses::Failed);
    EXPECT_EQ(action_of(again).failureReason, NO_ARGUMENTS_REASON);
}

TEST_P(ExecutorTest, EnhancedAuthenticationPassesGroupAndPasswordsNeverLogged) {
    auto r = recorder("R1");
    auto auth = item<srv::ScheduledEnhancedAuth>(r, 7, clock_ - minutes(1),
                                                 [](srv::ScheduledEnhancedAuth& a) {
                                                     a.set_clear_firstReviewer("first-Secret1");
                                                     a.set_clear_secondReviewer("second-Secret2");
                                                 });
    auto damaged = item<srv::ScheduledEnhancedAuth>(
        r, 7, clock_ - minutes(1), [](srv::ScheduledEnhancedAuth& a) {
            a.set_clear_firstReviewer("x");
            // Assigned directly and not through the setter that enciphers, so deciphering this
            // value fails when the arguments are built.
            a.secondReviewer = "bm90IGEgY2lwaGVyIHRleHQ=$c2FsdA==";
        });
    EXPECT_EQ(executor_->run_pass(lookup()), 2);
    // Two actions were taken but one call was made; the damaged one ended before the recorder was
    // asked and did not keep the other from running.
    ASSERT_EQ(session_.calls.size(), 1u);
    EXPECT_EQ(session_.calls[0].op, "migrate_system_to_secure_passwords");
    EXPECT_EQ(session_.calls[0].group, r.group_id);
    EXPECT_THAT(session_.calls[0].args, ElementsAre("first-Secret1", "second-Secret2"));
    EXPECT_EQ(action_of(auth).status_id, sch::ActionStatuses::Completed);
    EXPECT_EQ(action_of(damaged).status_id, sch::ActionStatuses::Failed);
    EXPECT_THAT(action_of(damaged).failureReason, HasSubstr("could not be deciphered"));
    // Joins all log lines into one text. Both passwords contain "Secret", so a single search
    // covers them, whichever line they might appear in.
    const auto text = ::testing::PrintToString(log_.lines());
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Secret")));
}

TEST_P(ExecutorTest, ConfigurationSavesCountAgainstTheirLimitsAndRecur) {
    auto r = recorder("R1");
    auto current_media = media(r, "current settings");
    auto current = config(r, current_media, /*current=*/true);
    // The root of the group tree has the left value 1. Its limits are set to one stored
    // configuration of each kind, so the second save of a kind exceeds them.
    auto root = fdb::objects<organization::EnterpriseGroup>().filter("lft", Value(1)).get();
    root.maxServerConfigs = 1;
    root.maxRecurringConfigs = 1;
    fdb::save(root);
    connections_.clear();  // the saves need no recorder

    // Leaves out the current configuration and separates the recurring saves from the others, as
    // the two limits do.
    auto saved = [&](bool recurring) {
        return fdb::objects<srv::ServerConfig>()
            .filter("server", Value(r.id))
            .filter("isCurrent", Value(false))
            .filter("recurringSave", Value(recurring))
            .all();
    };
    auto once = item<srv::ScheduledConfigSave>(
        r, 8, clock_ - minutes(1), [](srv::ScheduledConfigSave& s) { s.name = "once"; });
    EXPECT_EQ(executor_->run_pass(lookup()), 1);
    EXPECT_EQ(action_of(once).status_id, sch::ActionStatuses::Completed);
    ASSERT_EQ(saved(false).size(), 1u);
    EXPECT_EQ(saved(false)[0].name, "once");
    // The saved configuration points to the same media as the current one; no second file is
    // written.
    EXPECT_EQ(saved(false)[0].media_id, current.media_id);

    // The manual limit is reached; a recurring save counts against its own limit.
    auto second = item<srv::ScheduledConfigSave>(
        r, 8, clock_ - minutes(1), [](srv::ScheduledConfigSave& s) { s.name = "two"; });
    const std::string daily = "DTSTART:20240105T143000Z\nRRULE:FREQ=DAILY";
    auto recurring = item<srv::ScheduledConfigSave>(
        r, 8, clock_ - minutes(1), [](srv::ScheduledConfigSave& s) { s.name = "daily"; }, daily);
    // Both are taken, but "two" meets a manual count of 1 with a limit of 1 and fails, while
    // "daily" meets a recurring count of 0 and is stored.
    EXPECT_EQ(executor_->run_pass(lookup()), 2);
    EXPECT_EQ(action_of(second).status_id, sch::ActionStatuses::Failed);
    EXPECT_EQ(action_of(second).failureReason, srv::CONFIG_LIMIT_REACHED_WARNING);
    EXPECT_EQ(action_of(recurring).status_id, sch::ActionStatuses::Completed);
    ASSERT_EQ(saved(true).size(), 1u);
    EXPECT_EQ(saved(true)[0].name, "daily");

    // Exactly one next action, with its own child, at the next occurrence after now.
    auto next = fdb::objects<sch::ScheduledAction>()
                    .filter("status", Value(sch::ActionStatuses::Scheduled))
                    .filter("updateType", Value(8))
                    .all();
    ASSERT_EQ(next.size(), 1u);
    const auto first = action_of(recurring);
    // A new slug shows that the next occurrence is a new action; the finished one keeps its row
    // and its outcome.
    EXPECT_NE(next[0].slug, first.slug);
    EXPECT_EQ(next[0].recurrences, daily);
    EXPECT_EQ(next[0].username, "author");
    EXPECT_EQ(next[0].additionalData, "notes");
    // The rule repeats every day at 14:30. At 10:00 the next occurrence is 4.5 hours away and at
    // 15:00 it is 23.5 hours away, so the bounds hold whatever time the test runs at.
    EXPECT_GT(next[0].scheduledTime, clock_);
    EXPECT_LE(next[0].scheduledTime, clock_ + hours(24));
    auto children =
        fdb::objects<srv::ScheduledConfigSave>().filter("scheduledAction", Value(next[0].id)).all();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].name, "daily");
    EXPECT_EQ(children[0].server_id, r.id);

    // The next occurrence meets the recurring limit and fails, but still recurs.
    clock_ = next[0].scheduledTime + minutes(1);
    // One minute past the copied action's time, with one recurring configuration already stored
    // against a limit of 1.
    EXPECT_EQ(executor_->run_pass(lookup()), 1);
    EXPECT_EQ(reload(next[0].id).status_id, sch::ActionStatuses::Failed);
    // Counts the actions of every type: the failed occurrence was replaced by exactly one new one.
    EXPECT_EQ(fdb::objects<sch::ScheduledAction>()
                  .filter("status", Value(sch::ActionStatuses::Scheduled))
                  .count(),
              1);

    // A server without a stored configuration has nothing to save.
    auto bare = recorder("Bare");
    auto none = item<srv::ScheduledConfigSave>(bare, 8, clock_ - minutes(1),
                                               [](srv::ScheduledConfigSave& s) { s.name = "n"; });
    // Only the new action is due; the next daily occurrence lies almost a day ahead and does not
    // add to the count.
    EXPECT_EQ(executor_->run_pass(lookup()), 1);
    EXPECT_EQ(action_of(none).failureReason, NO_CURRENT_CONFIG_REASON);
    // No connection was looked up, not even for Bare, which has one: these saves are done in the
    // database alone.
    EXPECT_EQ(lookups_, 0);
    EXPECT_TRUE(session_.calls.empty());
}

TEST_P(ExecutorTest, MaintenanceOnAndOffChangeTheServerOnly) {
    auto r = recorder("R1");
    auto dialling = recorder("Dials in");
    dialling.connectionType_id = 2;
    dialling.importer_id = 1;
    dialling.save();
    std::vector<std::pair<std::int64_t, bool>> changes;
    // Records the calls in order, so that the list at the end shows both their number and the
    // state each one reported.
    executor_->on_maintenance_changed = [&](const srv::Server& s, bool on) {
        changes.emplace_back(s.id, on);
    };
    auto status_of = [](const srv::Server& s) {
        return fdb::objects<srv::Server>().filter("id", Value(s.id)).get().serverStatus_id;
    };

    auto on = item<srv::ScheduledMaintenance>(
        r, 6, clock_ - minutes(1), [](srv::ScheduledMaintenance& m) { m.maintenance = true; });
    // Given no fill function, so it relies on the model's default, which turns maintenance on.
    auto on2 = item<srv::ScheduledMaintenance>(dialling, 6, clock_ - minutes(1));
    EXPECT_EQ(executor_->run_pass(lookup()), 2);
    EXPECT_EQ(status_of(r), 1005);
    EXPECT_EQ(status_of(dialling), 1005);
    EXPECT_EQ(action_of(on).status_id, sch::ActionStatuses::Completed);
    EXPECT_EQ(action_of(on2).status_id, sch::ActionStatuses::Completed);

    auto off = item<srv::ScheduledMaintenance>(
        r, 6, clock_ - minutes(1), [](srv::ScheduledMaintenance& m) { m.maintenance = false; });
    // Only R1 is brought back; the other recorder stays in maintenance and gets no further call of
    // the handler.
    EXPECT_EQ(executor_->run_pass(lookup()), 1);
    EXPECT_EQ(status_of(r), 1);  // Locating: the importer connects it again
    EXPECT_EQ(action_of(off).status_id, sch::ActionStatuses::Completed);
    EXPECT_THAT(changes, ElementsAre(std::pair<std::int64_t, bool>{r.id, true},
                                     std::pair<std::int64_t, bool>{dialling.id, true},
                                     std::pair<std::int64_t, bool>{r.id, false}));
    EXPECT_EQ(lookups_, 0);
    EXPECT_TRUE(session_.calls.empty());
}

TEST_P(ExecutorTest, AnActionTakenByAnotherExecutorIsNotRunAgain) {
    auto v = version("9.5.0");
    std::vector<srv::ServerScheduledUpdate> updates;
    for (int i = 0; i < 3; ++i)
        updates.push_back(update(recorder("R" + std::to_string(i)), clock_ - minutes(1), v));
    // While the first executor carries out its first action, a second one makes its pass: it
    // takes the actions that the first had selected but not taken yet.
    auto other = make_executor(1);
    // -1 means that the second executor has not run yet. The nested lookup starts it once, and
    // that pass gets the plain lookup, so it cannot start another.
    int inner = -1;
    ScheduledConnectionLookup nested = [&](std::int64_t id) {
        if (inner < 0) inner = other->run_pass(lookup());
        return lookup()(id);
    };
    // The first executor selects three actions and takes one; its lookup then lets the other take
    // the remaining two. Back in the first, the take fails for both, which leaves it with 1. The
    // action held by the first is Pending meanwhile, but the clock stands still, so no grace runs
    // out.
    const int outer = executor_->run_pass(nested);
    EXPECT_EQ(inner, 2);
    EXPECT_EQ(outer, 1);
    // Three calls for three updates: none was sent twice and none was lost.
    ASSERT_EQ(session_.calls.size(), 3u);
    for (const auto& u : updates)
        EXPECT_EQ(action_of(u).status_id, sch::ActionStatuses::Installing);
    EXPECT_EQ(executor_->run_pass(lookup()) + other->run_pass(lookup()), 0);
}

TEST_P(ExecutorTest, StatusReportsEndTheActionInProgressOfTheirKind) {
    auto r = recorder("R1");
    auto other = recorder("R2");
    auto m = media(r, "normal");
    auto c = config(r, m);
    // Actions left in the recorder's hands, one per kind that a report can end.
    auto in_progress = [&](std::int64_t type, const srv::Server& s) -> std::int64_t {
        std::optional<std::int64_t> id;
        switch (type) {
            case 2:
                id = item<srv::ScheduledConfigChange>(
                         s, 2, clock_, [&](srv::ScheduledConfigChange& ch) { ch.config_id = c.id; })
                         .scheduledAction_id;
                break;
            case 6:
                id = item<srv::ScheduledMaintenance>(s, 6, clock_).scheduledAction_id;
                break;
            default:
                id = item<srv::ScheduledEnhancedAuth>(s, 7, clock_).scheduledAction_id;
        }
        // Put into Installing by hand, because a pass would carry these kinds out and end them
        // before any report could arrive.
        auto a = reload(id);
        a.status_id = sch::ActionStatuses::Installing;
        fdb::save(a);
        return a.id;
    };
    struct Case {
        std::int64_t type;
        // JSON, because the reports of these kinds differ: type 7 is given numbers here, the
        // others true or false.
        nlohmann::json value;
        std::int64_t status;
    };
    // The expected 7 is Completed and 6 is Failed. For type 7 the number 0 is a success and -3 a
    // failure. The loop's c hides the configuration c, which in_progress still refers to.
    for (const auto& c :
         std::vector<Case>{{2, true, 7}, {2, false, 6}, {6, true, 7}, {7, 0, 7}, {7, -3, 6}}) {
        SCOPED_TRACE(c.type);
        const auto mine = in_progress(c.type, r);
        const auto elsewhere = in_progress(c.type, other);
        executor_->on_status({r.id, c.type, c.value});
        EXPECT_EQ(reload(mine).status_id, c.status);
        if (c.status == sch::ActionStatuses::Failed) {
            EXPECT_FALSE(reload(mine).failureReason.empty());
        }
        // The report of one recorder leaves the other's action alone.
        EXPECT_EQ(reload(elsewhere).status_id, sch::ActionStatuses::Installing);
        // Ends the other recorder's action too, so that the next case does not start with one left
        // in progress.
        auto a = reload(elsewhere);
        a.status_id = sch::ActionStatuses::Completed;
        fdb::save(a);
    }
    // A version report of a recorder with nothing in progress changes nothing.
    auto scheduled = update(r, clock_ + hours(1), version("9.5.0"));
    // The update is Scheduled, not in progress, so even a report of success must not complete it
    // before it has run.
    executor_->on_status({r.id, 1, 10005});
    EXPECT_EQ(action_of(scheduled).status_id, sch::ActionStatuses::Scheduled);
}

// What no report or save ends: an update whose recorder never reports ends Failed after the
// report time-out (each report starts it again), as does an action left Processing; an action
// left Pending by a failure between its take and its next save is taken again after the grace.
TEST_P(ExecutorTest, ActionsNoReportEndsFailAfterTheTimeOutAndLeftPendingOnesAreTakenAgain) {
    auto v = version("9.5.0");
    auto silent = recorder("Silent");
    auto reporting = recorder("Reporting");
    auto u_silent = update(silent, clock_ - minutes(1), v);
    auto u_reporting = update(reporting, clock_ - minutes(1), v);
    EXPECT_EQ(executor_->run_pass(lookup()), 2);
    ASSERT_EQ(action_of(u_silent).status_id, sch::ActionStatuses::Installing);

    // Stands for an operation that broke off while running: Processing is set by hand and nothing
    // will move the action on.
    auto left_processing = item<srv::ScheduledMaintenance>(recorder("Stuck"), 6, clock_);
    auto lp = action_of(left_processing);
    lp.status_id = sch::ActionStatuses::Processing;
    fdb::save(lp);
    auto left_pending = update(recorder("Dropped"), clock_ - minutes(1), v);
    auto pending = action_of(left_pending);
    pending.status_id = sch::ActionStatuses::Pending;
    fdb::save(pending);

    // The grace starts when a pass first finds the action Pending, not when it was saved. Seen at
    // 0 seconds, it is left alone at 59 and taken again at 60, so the limit itself already counts.
    EXPECT_EQ(executor_->run_pass(lookup()), 0);  // first seen
    clock_ += seconds(59);
    EXPECT_EQ(executor_->run_pass(lookup()), 0);
    EXPECT_EQ(action_of(left_pending).status_id, sch::ActionStatuses::Pending);
    clock_ += seconds(1);
    EXPECT_EQ(executor_->run_pass(lookup()), 1) << "the action left Pending was not taken again";
    EXPECT_EQ(action_of(left_pending).status_id, sch::ActionStatuses::Installing);
    int retaken_lines = 0;
    for (const auto& line : log_.lines())
        retaken_lines +=
            line.find("was left Pending without being carried out") != std::string::npos;
    // The earlier passes, which only watched the action, must not log this line.
    EXPECT_EQ(retaken_lines, 1);

    // One hour in, the reporting recorder says it downloads: its time-out starts again.
    clock_ += hours(1);
    executor_->run_pass(lookup());
    executor_->on_status({reporting.id, 1, 10002});
    // This pass notes the change to Downloading now, one hour and one minute after the first
    // sighting, so the two hours count from here.
    executor_->run_pass(lookup());
    clock_ += hours(1);
    executor_->run_pass(lookup());
    EXPECT_EQ(action_of(u_silent).status_id, sch::ActionStatuses::Failed);
    // The default time-out of 7200 seconds is written as 120 minutes.
    EXPECT_EQ(action_of(u_silent).failureReason, std::string(NO_REPORT_REASON) + "120 minutes.");
    EXPECT_EQ(action_of(left_processing).status_id, sch::ActionStatuses::Failed);
    EXPECT_EQ(action_of(u_reporting).status_id, sch::ActionStatuses::Downloading);
    // Taken again two hours ago, but first seen Installing by the pass one hour ago, so it has
    // used half of its time-out.
    EXPECT_EQ(action_of(left_pending).status_id, sch::ActionStatuses::Installing);
    clock_ += hours(1);
    executor_->run_pass(lookup());
    EXPECT_EQ(action_of(u_reporting).status_id, sch::ActionStatuses::Failed);
    // Both have now been seen in one status for exactly two hours, which is enough to end them.
    EXPECT_EQ(action_of(left_pending).status_id, sch::ActionStatuses::Failed);
}

// Makes one copy of every test for each engine, named after it; those an engine cannot run are
// dealt with by the skip in SetUp().
INSTANTIATE_TEST_SUITE_P(Engines, ExecutorTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         srv::testing::engine_name);

}  // namespace
}  // namespace kestrane::importerlibs::testing
