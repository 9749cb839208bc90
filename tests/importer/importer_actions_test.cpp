// Server actions asked of `importer --id 1` through call_importer, against simulated recorders on
// PostgreSQL: each action leaves on the recorder (and, for the state reads, at a running
// failover service) what it was asked for; the diagnostics requests are answered as soon as they
// ran; snapshots come back through make_image_request.
#include <spawn.h>

#include <mutex>
#include <set>
#include <thread>

#include "importer_site.hpp"
#include "server/configs.hpp"
#include "server/services.hpp"
#include "utils/helpers.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
// The status number connected() waits for in the stored row; any other value that persists makes
// it give up after 30 seconds.
constexpr std::int64_t kConnected = 3;

// Adds a failover process, started only by the tests that need it, to the importer and simulator
// of the base fixture. Helpers read three places: the simulator for what the recorder holds, the
// database for the stored status, and the failover log for what reached that service.
class ImporterActionsTest : public ImporterSiteTest {
  protected:
    // The failover process is stopped first, while the base fixture is still whole. This also runs
    // after tests that never started one, and failover_pid_ is then still -1.
    void TearDown() override {
        stop_process(failover_pid_, SIGKILL);
        ImporterSiteTest::TearDown();
    }

    // Spawns the service with its output in failover.out under the test's folder. The return type
    // has to stay void because ASSERT_EQ leaves the function with a plain return.
    void start_failover() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "failover.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order they were added, so stderr is duplicated from the already
        // redirected stdout. Swapped, stderr would keep pointing at the test's own output.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string program = KN_FAILOVER_PROGRAM;
        // posix_spawn takes mutable, null-terminated argument strings, hence the local string
        // instead of the literal. The child inherits environ, so whatever the fixture put in the
        // environment reaches it.
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&failover_pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Rereads the whole log on each call, so it can be polled inside wait_until.
    std::string failover_log() { return read(dir_ / "logs" / "logfile-FailoverProcess"); }

    bool connected(std::int64_t id) {
        return wait_until([&] { return stored_status(id) == kConnected; }, 30s);
    }
    // Waits until the importer's listener answers, then sends the action.
    std::optional<json> call(const server::Server& s, const std::string& action,
                             const json& kwargs) {
        return server::call_importer(s, action, kwargs);
    }
    // Probes with a made-up action name. Any non-empty reply will do, a refusal included, because
    // only the listener's presence matters. Tests run this before their first real action.
    bool listener_up(const server::Server& s) {
        return wait_until(
            [&] {
                auto reply = call(s, "no_such_action", json::object());
                return reply && !reply->empty();
            },
            30s);
    }
    json state(const json& sim) {
        return sim_->Must({{"cmd", "state"}, {"id", sim["id"]}})["state"];
    }
    // Returns the simulator's list entry for one recorder, found by id. The per-operation counters
    // (received, succeeded, answered) are taken from here, while settings and running flags come
    // from state().
    json described(const json& sim) {
        const json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == sim["id"]) return r;
        return json::object();
    }

    // Filled in by posix_spawn; -1 means that no failover process was started.
    pid_t failover_pid_ = -1;
};

// One row per action: what is asked, and what the recorder (or the failover service) holds
// once the importer has carried it out.
struct ActionCase {
    // Sent as the action name and also used as the trace label. Names may repeat, as with the
    // start and stop rows of one action.
    std::string function;
    // Called only when the row's turn comes, with the row of the recorder under test.
    std::function<json(const server::Server&)> kwargs;
    // Polled with fresh data until it holds or ten seconds pass, so it must be free of side
    // effects and describe a lasting condition rather than a passing one.
    std::function<bool(const json& state, const json& described)> done;
};

// Runs a table of actions one after another against a single recorder, then checks the importer's
// log, the ownership hand-over, the state reads and a recorder that is out of reach. Later parts
// rely on what earlier ones left behind.
TEST_F(ImporterActionsTest, EveryActionReachesTheRecorderOrTheFailoverService) {
    auto sims = start_recorders(2, 2);
    server::Server rec = add_recorder(sims[0], 2);
    // A row served by this importer whose recorder cannot be reached: it never gets a handle.
    server::Server away = add_recorder(sims[1], 0);
    // Stopped before the importer starts, so no connection can have been made in between.
    sim_->Must({{"cmd", "stop"}, {"id", sims[1]["id"]}});
    // The state reads near the end are looked up in this service's log.
    start_failover();
    start_importer();
    ASSERT_TRUE(connected(rec.id)) << stored_status(rec.id);
    // Two separate conditions: the line above covers the link from importer to recorder, this one
    // the request channel from test to importer. The actions need both.
    ASSERT_TRUE(listener_up(rec));

    // Prepares the user and ownership rows: clerk and guard are there to be removed, admin has to
    // remain, and guard belongs to OTHER-OWNER, which also holds the ownership.
    sim_->Must({{"cmd", "patch"},
                {"id", sims[0]["id"]},
                {"notify", false},
                {"state",
                 {{"users",
                   {{{"username", "admin"}, {"password", kAdminPassword}, {"role", 5}},
                    {{"username", "clerk"}, {"password", "x"}, {"role", 10}},
                    {{"username", "guard"}, {"password", "y"}, {"role", 10}}}},
                  {"ownership", {{"ownerGuid", "OTHER-OWNER"}, {"users", {"guard"}}}}}}});

    // A configuration blob as RFC 2045 sends it, in lines of 76 characters.
    const std::string blob(200, 'c');
    std::string mime = utils::base64_encode(blob);
    // The step is 78 because each inserted break adds two characters to the 76 of a line. The 200
    // bytes encode to 268 characters, so breaks go in at 76, 154 and 232, leaving lines of 76, 76,
    // 76 and 40.
    for (std::size_t at = 76; at < mime.size(); at += 78) mime.insert(at, "\r\n");
    const std::string secure = "secure users";
    const json id = {{"server_id", rec.id}};
    // Copies the server id keywords and lays the extra ones over them; id itself stays unchanged
    // and is reused for actions that need nothing else.
    auto with = [&](json extra) {
        json k = id;
        for (auto& [key, value] : extra.items()) k[key] = value;
        return k;
    };
    // A set, so the order in which the recorder lists its users does not matter.
    auto user_names = [](const json& st) {
        std::set<std::string> out;
        for (const auto& u : st["users"]) out.insert(u["username"].get<std::string>());
        return out;
    };
    // What the recorder had received before the action runs: its configuration events keep the
    // recorder's ownership tidy on their own, so the ownership case counts only the action's
    // calls.
    json before_action;
    // Order matters, since the rows share one recorder: a connection is added before it is
    // removed, and agent, failback and stream are started before they are stopped. Neighbouring
    // failover rows ask for different states (102, 103, 100, 104), so a leftover state cannot
    // satisfy the next check.
    const std::vector<ActionCase> cases = {
        {"add_outbound_connection",
         [&](const server::Server& s) {
             // The port goes out as text, while the check expects the number 5443, so the
             // conversion on the way is covered too.
             return json{
                 {"serial", s.serial}, {"outbound_address", "10.1.2.3"}, {"outbound_port", "5443"}};
         },
         [](const json& st, const json&) {
             return st["autoConnections"].size() == 1 &&
                    st["autoConnections"][0]["address"] == "10.1.2.3" &&
                    st["autoConnections"][0]["port"] == 5443 &&
                    st["autoConnections"][0]["enabled"] == 1;
         }},
        {"remove_outbound_connection",
         [&](const server::Server& s) {
             // Id 1 is the connection the previous row created, the only one in the list at that
             // point.
             return json{{"serial", s.serial}, {"outbound_id", 1}};
         },
         [](const json& st, const json&) { return st["autoConnections"].empty(); }},
        {"trigger_server_config",
         [&](const server::Server& s) {
             return json{{"serial", s.serial}};
         },
         [](const json&, const json& d) { return d["answered"].value("SettingsExport", 0) == 1; }},
        {"make_spare", [&](const server::Server&) { return id; },
         [](const json& st, const json&) { return st["failover"]["state"] == 102; }},
        {"set_failover_state",
         [&](const server::Server&) {
             return with({{"failover_state", 103}});
         },
         [](const json& st, const json&) { return st["failover"]["state"] == 103; }},
        {"apply_config_with_failover_state",
         [&](const server::Server&) {
             return with({{"failover_state", 100},
                          {"raw_config", mime},
                          {"secure_raw_config", utils::base64_encode(secure)}});
         },
         [&](const json& st, const json&) {
             // Equality with blob shows that the line breaks in the encoded text were skipped on
             // decoding and that both configurations arrived decoded.
             return st["failover"]["state"] == 100 && st["failover"]["settings"] == blob &&
                    st["failover"]["secureGiven"] == true &&
                    st["failover"]["secureSettings"] == secure;
         }},
        {"apply_config_with_failover_state",
         [&](const server::Server&) {
             return with(
                 {{"failover_state", 104}, {"raw_config", mime}, {"secure_raw_config", ""}});
         },
         [&](const json& st, const json&) {
             // The settings equal those of the previous row, so state 104 and secureGiven are what
             // tell this call from the one before.
             return st["failover"]["state"] == 104 && st["failover"]["settings"] == blob &&
                    st["failover"]["secureGiven"] == false;
         }},
        {"start_stop_failback_agent",
         [&](const server::Server&) {
             return with({{"token", "agent-token"},
                          {"start_time", 1000},
                          {"end_time", 2000},
                          {"start", true}});
         },
         [](const json& st, const json&) {
             // Port 28774 is not among the keywords, so it is supplied after the request has left
             // the test. Token and times must come through unchanged.
             const json& f = st["failover"];
             return f["agentRunning"] == true && f["agentToken"] == "agent-token" &&
                    f["agentPort"] == 28774 && f["agentStart"] == 1000 && f["agentEnd"] == 2000;
         }},
        {"start_stop_failback_agent",
         [&](const server::Server&) {
             return with({{"token", "agent-token"},
                          {"start_time", 1000},
                          {"end_time", 2000},
                          {"start", false}});
         },
         [](const json& st, const json&) { return st["failover"]["agentRunning"] == false; }},
        {"start_stop_failback",
         [&](const server::Server&) {
             return with(
                 {{"token", "fb-token"}, {"host", "10.0.0.9"}, {"port", 28775}, {"start", true}});
         },
         [](const json& st, const json&) {
             // Unlike the agent row, host and port are part of the request here and must arrive as
             // given.
             const json& f = st["failover"];
             return f["failbackRunning"] == true && f["failbackHost"] == "10.0.0.9" &&
                    f["failbackPort"] == 28775 && f["failbackToken"] == "fb-token";
         }},
        {"start_stop_failback",
         [&](const server::Server&) {
             return with(
                 {{"token", "fb-token"}, {"host", "10.0.0.9"}, {"port", 28775}, {"start", false}});
         },
         [](const json& st, const json&) { return st["failover"]["failbackRunning"] == false; }},
        {"pinned_spare_reset",
         [&](const server::Server&) {
             return with({{"start_time", 300}, {"end_time", 400}});
         },
         [](const json& st, const json&) {
             return st["failover"]["resets"] == 1 && st["failover"]["resetStart"] == 300 &&
                    st["failover"]["resetEnd"] == 400;
         }},
        {"update_server_description",
         [&](const server::Server&) {
             return with({{"description", "Front door"}});
         },
         [](const json& st, const json&) { return st["description"] == "Front door"; }},
        {"update_discovery_timeout",
         [&](const server::Server&) {
             return with({{"timeout", 77}});
         },
         [](const json& st, const json&) { return st["discoverInterval"] == 77; }},
        {"subscribe_live_camera",
         [&](const server::Server&) {
             return with({{"camera_id", 2}, {"width", 640}, {"height", 480}});
         },
         [](const json& st, const json&) { return st["streams"] == json::array({2}); }},
        {"unsubscribe_live_camera",
         [&](const server::Server&) {
             return with({{"camera_id", 2}, {"width", 640}, {"height", 480}});
         },
         [](const json& st, const json&) { return st["streams"].empty(); }},
        // "guard" is held by another owner: the removal is refused under ours and goes through
        // under that owner's name.
        {"remove_user_from_server",
         [&](const server::Server&) {
             // Each pair is a user and the owner the caller believes in. For guard that is
             // KTR-SOMEONE, but the recorder holds OTHER-OWNER, so the removal can only succeed
             // once the importer uses the owner the recorder reports. The log check for the retry
             // further down confirms this.
             return with(
                 {{"user_owner_list", json::array({json::array({"clerk", ""}),
                                                   json::array({"guard", "KTR-SOMEONE"})})}});
         },
         [&](const json& st, const json&) {
             return user_names(st) == std::set<std::string>{"admin"};
         }},
        {"wrapped_update_zqapi_ownership",
         [&](const server::Server&) {
             return with(
                 {{"owner_guid", "FAILOVER-OWNER"}, {"ownership_action", 1}, {"feature", 2}});
         },
         // Relinquishing a feature held by another owner is refused by the recorder.
         [&](const json& st, const json& d) {
             // Change in one setownership counter since just before this action; a counter that
             // does not exist yet counts as 0.
             auto added = [&](const char* what) {
                 return d[what].value("setownership", 0) -
                        before_action[what].value("setownership", 0);
             };
             // An unchanged owner alone would also fit a request that was never sent. One more
             // call received and none more succeeded shows that it arrived and was turned down.
             return st["ownership"]["ownerGuid"] == "OTHER-OWNER" && added("received") == 1 &&
                    added("succeeded") == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // Must be taken right before the call, because events from earlier rows may already have
        // raised the counters.
        before_action = described(sims[0]);
        auto reply = call(rec, c.function, c.kwargs(rec));
        ASSERT_TRUE(reply);
        // The reply is the same for the ownership row, which the recorder refuses: true means that
        // the importer took the action on, not that the recorder agreed. The effect is therefore
        // checked separately below.
        EXPECT_EQ(*reply, (json{{"result", true}}));
        EXPECT_TRUE(wait_until([&] { return c.done(state(sims[0]), described(sims[0])); }, 10s))
            << state(sims[0]).dump() << "\n"
            << described(sims[0]).dump();
    }
    EXPECT_EQ(
        log_count("Added outbound connection address: 10.1.2.3 from server serial: " + rec.serial),
        1);
    EXPECT_EQ(log_count("Removed outbound connection id: 1 from server serial: " + rec.serial), 1);
    EXPECT_EQ(log_count("Triggered configuration callback from server serial: " + rec.serial), 1);
    EXPECT_EQ(log_count("Server name changed to Front door"), 1);
    EXPECT_EQ(log_count("Removed user: clerk from server id: " + std::to_string(rec.id)), 1);
    EXPECT_EQ(log_count("Removed user: guard from server id: " + std::to_string(rec.id)), 1);
    // Exactly one retry: guard needed it, clerk has no other owner and did not.
    EXPECT_EQ(log_count("retrying under its owner OTHER-OWNER"), 1) << importer_log();

    // Ownership taken for the failover service once the other owner let go, then read back.
    sim_->Must({{"cmd", "patch"},
                {"id", sims[0]["id"]},
                {"notify", false},
                {"state", {{"ownership", json::object()}}}});
    // Action 0 takes the ownership, where action 1 in the table gave it up. It can succeed now
    // because the patch above emptied the recorder's ownership.
    ASSERT_EQ(
        *call(rec, "wrapped_update_zqapi_ownership",
              with({{"owner_guid", "FAILOVER-OWNER"}, {"ownership_action", 0}, {"feature", 2}})),
        (json{{"result", true}}));
    EXPECT_TRUE(wait_until(
        [&] {
            const json o = state(sims[0])["ownership"];
            return o["ownerGuid"] == "FAILOVER-OWNER" && o["features"] == 2;
        },
        10s))
        << state(sims[0]).dump();

    // The state reads store what the recorder reports and reach the failover service.
    const std::string sid = std::to_string(rec.id);
    // None of the rows above asked for 105 or 200, so finding these values later shows that they
    // came from the reads that follow.
    sim_->Must({{"cmd", "patch"},
                {"id", sims[0]["id"]},
                {"notify", false},
                {"state", {{"failover", {{"state", 105}, {"failbackState", 200}}}}}});
    for (const char* read : {"get_failover_state", "get_failback_state", "get_failover_ownership",
                             "get_server_connection_status"})
        EXPECT_EQ(*call(rec, read, id), (json{{"result", true}})) << read;
    EXPECT_TRUE(wait_until(
        [&] {
            // The row does not store the recorder's number itself: a reported 105 appears as
            // failoverStatus_id 6.
            auto row = fdb::objects<server::Server>().filter("id", Value(rec.id)).first();
            return row && row->failoverStatus_id == std::optional<std::int64_t>(6);
        },
        10s));
    EXPECT_TRUE(wait_until(
        [&] {
            // One line is expected per read. The owner line depends on the hand-over above, with
            // feature 2 as the key and FAILOVER-OWNER as its holder.
            const std::string log = failover_log();
            return log.find("Server " + sid + " failover_state 105") != std::string::npos &&
                   log.find("Server " + sid + " failback_state 200") != std::string::npos &&
                   log.find("Server " + sid + " owner {\"2\":\"FAILOVER-OWNER\"}") !=
                       std::string::npos &&
                   log.find("Server " + sid + " connected True") != std::string::npos;
        },
        20s))
        << failover_log();

    // A server of this importer without a connected recorder: the failure line has no code.
    auto reply =
        call(away, "add_outbound_connection",
             {{"serial", away.serial}, {"outbound_address", "10.9.9.9"}, {"outbound_port", 1}});
    // Only the presence of a reply is required here; the failure itself is looked for in the log.
    ASSERT_TRUE(reply);
    EXPECT_TRUE(wait_until(
        [&] {
            // The newline in the searched text makes the line end right after the address, so a
            // return code appended there would break the match.
            return log_count("Failed to add outbound connection for server serial " + away.serial +
                             ", outbound address: 10.9.9.9\n") == 1;
        },
        10s))
        << importer_log();
    EXPECT_EQ(log_count("zqapi return code"), 0);

    // The last row has its function too: the push is queued (with no provider configured it
    // writes nothing).
    EXPECT_EQ(*call(rec, "sync_oauth_to_server", id), (json{{"result", true}}));
    EXPECT_EQ(log_count("cannot be carried out by this importer"), 0);
}

// A burst of mixed actions over many recorders, sent from several threads at once: every
// request is answered, and each recorder receives each operation exactly as often as it was
// asked for and the importer accepted it.
TEST_F(ImporterActionsTest, ABurstOfMixedActionsReachesEachRecorderOncePerAcceptedRequest) {
    // Each of the 5 senders makes 100 of the 500 requests.
    constexpr int kRecorders = 20, kRequests = 500, kSenders = 5;
    auto sims = start_recorders(kRecorders, 1, "BURST");
    std::vector<server::Server> rows;
    for (const auto& sim : sims) rows.push_back(add_recorder(sim, 1));
    start_importer();
    for (const auto& row : rows) ASSERT_TRUE(connected(row.id)) << row.serial;
    ASSERT_TRUE(listener_up(rows[0]));
    std::vector<json> baseline;
    // Taken after every recorder is connected, so operations caused by connecting are not counted
    // as part of the burst.
    for (const auto& sim : sims) baseline.push_back(described(sim)["received"]);

    // Action -> the recorder operation it makes, and its keywords for a request number.
    struct Kind {
        const char* function;
        const char* operation;
        std::function<json(const server::Server&, int)> kwargs;
    };
    const std::vector<Kind> kinds = {
        {"update_server_description", "settext",
         [](const server::Server& s, int n) {
             return json{{"server_id", s.id}, {"description", "burst " + std::to_string(n)}};
         }},
        {"set_failover_state", "setfailover",
         [](const server::Server& s, int n) {
             // Odd numbers ask for 102, even ones for 103. Requests to one recorder lie 20 apart,
             // so it keeps being asked for the same state, and each repeat must still reach it.
             return json{{"server_id", s.id}, {"failover_state", n % 2 ? 102 : 103}};
         }},
        {"pinned_spare_reset", "resetspare",
         [](const server::Server& s, int n) {
             return json{{"server_id", s.id}, {"start_time", n}, {"end_time", n + 1}};
         }},
        {"trigger_server_config", "exportsettings",
         [](const server::Server& s, int) {
             return json{{"serial", s.serial}};
         }},
        {"update_discovery_timeout", "setdiscover",
         [](const server::Server& s, int n) {
             return json{{"server_id", s.id}, {"timeout", 60 + n}};
         }},
    };
    // Guards accepted and answered, which all senders write.
    std::mutex m;
    std::map<std::pair<int, std::string>, int> accepted;
    int answered = 0;
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        senders.emplace_back([&, t] {
            // Sender 0 takes 0, 5, 10 and so on, sender 1 takes 1, 6, 11, so together they cover
            // each number below 500 once without sharing a counter.
            for (int n = t; n < kRequests; n += kSenders) {
                // A spread that is not a plain rotation, so that neighbours differ.
                const int recorder = (n * 7) % kRecorders;
                // The n / kRecorders term moves a recorder on to another action each time its turn
                // returns: requests 1 and 21 both go to recorder 7, with kinds 3 and 4. Without it
                // each recorder would see a single kind. As it stands, each of the 20 recorders
                // gets each of the 5 kinds 5 times.
                const Kind& kind = kinds[(n * 3 + n / kRecorders) % kinds.size()];
                auto reply = server::call_importer(rows[recorder], kind.function,
                                                   kind.kwargs(rows[recorder], n));
                // Locked only after the reply is in, so the calls themselves overlap; holding it
                // earlier would make the senders take turns.
                std::lock_guard lk(m);
                if (reply && !reply->empty()) ++answered;
                if (reply && *reply == json{{"result", true}})
                    ++accepted[{recorder, kind.operation}];
            }
        });
    }
    // After the joins the counters can be read without the lock.
    for (auto& t : senders) t.join();
    EXPECT_EQ(answered, kRequests);
    int total = 0;
    for (const auto& [key, count] : accepted) total += count;
    // Stricter than the check on answered: each request must have been accepted, not merely
    // replied to.
    EXPECT_EQ(total, kRequests);

    auto received_now = [&](int recorder, const std::string& operation) {
        return described(sims[recorder])["received"].value(operation, 0) -
               baseline[recorder].value(operation, 0);
    };
    // Waits for at least the accepted number, since actions may reach the recorder after their
    // reply. The loop below then demands equality, so an operation carried out twice fails there.
    auto all_arrived = [&] {
        for (const auto& [key, count] : accepted)
            if (received_now(key.first, key.second) < count) return false;
        return true;
    };
    EXPECT_TRUE(wait_until(all_arrived, 60s));
    for (int recorder = 0; recorder < kRecorders; ++recorder) {
        for (const auto& kind : kinds) {
            // Walks all pairs of recorder and kind, not just the accepted ones, so an operation
            // that reached a recorder nobody asked it of is noticed as well.
            const auto it = accepted.find({recorder, kind.operation});
            EXPECT_EQ(received_now(recorder, kind.operation), it == accepted.end() ? 0 : it->second)
                << rows[recorder].serial << " " << kind.operation;
        }
    }
}

// Follows one running count of stream requests through the three keep_stream settings, then checks
// a stream held by a live view and cameras that answer with empty frames.
TEST_F(ImporterActionsTest, SnapshotsComeBackAsBase64AndLeaveHeldStreamsOpen) {
    auto sims = start_recorders(1, 2);
    server::Server rec = add_recorder(sims[0], 2);
    start_importer();
    ASSERT_TRUE(connected(rec.id));
    ASSERT_TRUE(listener_up(rec));
    auto snapshot = [&](std::optional<bool> keep, std::int64_t guid = 1) {
        return server::make_image_request(rec.id, 17, guid, rec.importer_id, keep, 10, 320, 240);
    };
    auto streams = [&] { return state(sims[0])["streams"]; };
    // Opening and closing a stream each add one to this total, which is never reset during the
    // test.
    auto stream_requests = [&] { return described(sims[0])["received"].value("stream", 0); };
    auto is_jpeg = [](const std::string& b64) {
        const std::string bytes = utils::base64_decode(b64);
        // A JPEG begins with the bytes FF D8. The casts are needed because char may be signed, in
        // which case FF would read as -1 and never equal 255.
        return bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
               static_cast<unsigned char>(bytes[1]) == 0xD8;
    };

    // keep_stream empty: opened, and closed after the picture came.
    std::string image = snapshot(std::nullopt);
    EXPECT_TRUE(is_jpeg(image));
    // One request to open and one to close.
    EXPECT_EQ(stream_requests(), 2);
    EXPECT_TRUE(streams().empty());
    // keep_stream true never opens or closes; false closes.
    EXPECT_TRUE(is_jpeg(snapshot(true)));
    EXPECT_EQ(stream_requests(), 2);
    EXPECT_TRUE(is_jpeg(snapshot(false)));
    // Up by one only, from 2 to 3: the close is sent although no open came before it.
    EXPECT_EQ(stream_requests(), 3);

    // A live view holds camera 2: a snapshot of it leaves the stream open.
    ASSERT_EQ(*server::call_importer(
                  rec, "subscribe_live_camera",
                  {{"server_id", rec.id}, {"camera_id", 2}, {"width", 640}, {"height", 480}}),
              (json{{"result", true}}));
    // The action's reply can come before the stream is open, so the state is polled before the
    // next snapshot relies on it.
    ASSERT_TRUE(wait_until([&] { return streams() == json::array({2}); }, 10s));
    EXPECT_TRUE(is_jpeg(snapshot(std::nullopt, 2)));
    EXPECT_EQ(streams(), json::array({2}));

    // Frames that come only after a few empty answers still make a snapshot; a camera that
    // gives none in every attempt gives nothing, and its stream stays open.
    sim_->Must(
        {{"cmd", "patch"},
         {"id", sims[0]["id"]},
         {"notify", false},
         {"state",
          {{"cameras",
            {{{"id", 1}, {"name", "one"}, {"emptyFrames", 3}}, {{"id", 2}, {"name", "two"}}}}}}});
    EXPECT_TRUE(is_jpeg(snapshot(std::nullopt)));
    sim_->Must({{"cmd", "patch"},
                {"id", sims[0]["id"]},
                {"notify", false},
                {"state",
                 {{"cameras",
                   {{{"id", 1}, {"name", "one"}, {"emptyFrames", 1000}},
                    {{"id", 2}, {"name", "two"}}}}}}});
    EXPECT_EQ(snapshot(std::nullopt), "");
    // Camera 2 is still held by the live view; camera 1 comes after it because the failed snapshot
    // opened its stream and did not close it.
    EXPECT_EQ(streams(), (json::array({2, 1})));
}

// The replies here come only after the work is done, so files and recorder state are read straight
// away without polling.
TEST_F(ImporterActionsTest, DiagnosticsRequestsAreAnsweredOnceTheyRanAndStayInsideTheFolder) {
    auto sims = start_recorders(1, 1);
    server::Server rec = add_recorder(sims[0], 1);
    {
        server::ServerConfigMedia media;
        media.server_id = rec.id;
        // Saved before the configuration row, which refers to it through media.id.
        media.save_file("stored configuration bytes");
        server::ServerConfig config;
        config.server_id = rec.id;
        config.media_id = media.id;
        config.isCurrent = true;
        config.name = "current";
        config.date = fdb::now();
        fdb::save(config);
    }
    const fs::path diagnostics = dir_ / "media" / "Diagnostics";
    fs::create_directories(diagnostics / "req-1");
    fs::create_directories(dir_ / "outside");
    // A path through this link reads as lying inside the diagnostics folder but leads out of it.
    fs::create_directory_symlink(dir_ / "outside", diagnostics / "link");
    start_importer();
    ASSERT_TRUE(connected(rec.id));
    ASSERT_TRUE(listener_up(rec));
    // These requests are answered after the work has run, so the channel gets 15 seconds to wait.
    // The setting outlives the call and is put back at the end of the test.
    server::set_importer_channel({.wait_ms = 15000});

    auto config_request = [&](const std::string& identifier, const fs::path& folder) {
        return server::call_importer(rec, "get_server_config",
                                     {{"request_identifier", identifier},
                                      {"server_id", rec.id},
                                      {"server_path", folder.string()}});
    };
    auto reply = config_request("diag_1", diagnostics / "req-1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"result", true}}));
    // The request names only the folder; the file name is chosen on the importer's side.
    EXPECT_EQ(read(diagnostics / "req-1" / "settings.settings"), "stored configuration bytes");

    // Three ways out: a plain outside path, one that climbs up with "..", and the link. The last
    // two begin with the diagnostics path, so comparing the leading text would let them through;
    // the path has to be resolved first.
    for (const fs::path& folder :
         {dir_ / "outside", diagnostics / ".." / ".." / "outside", diagnostics / "link"}) {
        SCOPED_TRACE(folder.string());
        reply = config_request("diag_2", folder);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["result"], false);
        EXPECT_EQ((*reply)["error"], "the folder lies outside the diagnostics folder");
    }
    // Shows that the refusals came before anything was written, not after.
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));

    // Both log kinds: the request is answered once the recorder took it.
    const std::vector<std::pair<std::string, json>> logs = {
        {"Audit Logs", {{"type", 3}, {"start", 10}, {"end", 20}}},
        {"Server Logs", {{"type", 1}, {"start", 10}, {"end", 20}, {"level", 25}}}};
    for (std::size_t i = 0; i < logs.size(); ++i) {
        SCOPED_TRACE(logs[i].first);
        reply = server::call_importer(rec, "get_server_log",
                                      {{"request_identifier", "diag_log_" + std::to_string(i)},
                                       {"server_id", rec.id},
                                       {"start_time", 10},
                                       {"end_time", 20},
                                       {"log_type", logs[i].first},
                                       {"log_file_path", (diagnostics / "req-1").string()},
                                       {"log_filename", "log"}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (json{{"result", true}}));
        const json requests = state(sims[0])["logRequests"];
        // The simulator keeps earlier requests, so the list grows by one per round and the newest
        // sits at index i.
        ASSERT_EQ(requests.size(), i + 1);
        json expected = logs[i].second;
        // The request carries neither type nor level, so both must follow from the log name:
        // "Audit Logs" gives type 3 with level 0, "Server Logs" gives type 1 with level 25.
        if (!expected.contains("level")) expected["level"] = 0;
        EXPECT_EQ(requests[i], expected);
    }
    // Restores the default channel settings, so the long wait does not carry over to later tests
    // in the same process.
    server::set_importer_channel({});
}

}  // namespace
}  // namespace kestrane::tests
