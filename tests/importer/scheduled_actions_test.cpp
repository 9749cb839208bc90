// Due scheduled server actions carried out by `importer --id N` against simulated recorders on
// PostgreSQL: what reaches each recorder (the simulator's per-operation counts and state), the
// statuses each action ends in, the executor's own saves and maintenance changes that reach no
// recorder, and many actions over two importers, each run once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "importer_site.hpp"
#include "options/models.hpp"
#include "schedule/models.hpp"
#include "server/configs.hpp"
#include "server/media.hpp"
#include "server/scheduling.hpp"
#include "versioning/models.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
namespace sch = kestrane::schedule;
constexpr std::int64_t kConnected = 3;

// The operations of the simulator that carry out recorder kinds of actions.
const std::set<std::string> kActionOps = {"serverupdate", "import", "putblob", "authsecond",
                                          "migratesecure"};

class ScheduledActionsTest : public ImporterSiteTest {
  protected:
    void SetUp() override {
        ImporterSiteTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server::set_media_root(dir_ / "media");
    }
    void TearDown() override {
        server::set_media_root({});
        ImporterSiteTest::TearDown();
    }

    json described(const json& sim) {
        const json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == sim["id"]) return r;
        return json::object();
    }
    json state(const json& sim) {
        return sim_->Must({{"cmd", "state"}, {"id", sim["id"]}})["state"];
    }
    std::uint64_t received(const json& sim, const std::string& op) {
        const json counts = described(sim)["received"];  // null while nothing was received
        return counts.is_object() ? counts.value(op, std::uint64_t{0}) : 0u;
    }

    sch::ScheduledAction action(std::int64_t type) {
        sch::ScheduledAction a;
        a.updateType_id = type;
        a.scheduledTime = fdb::now() - std::chrono::minutes(1);
        a.username = "scheduler";
        fdb::save(a);
        return a;
    }
    template <class T>
    T item(const server::Server& s, std::int64_t type,
           const std::function<void(T&)>& fill = nullptr) {
        T i;
        i.server_id = s.id;
        i.scheduledAction_id = action(type).id;
        if (fill) fill(i);
        fdb::save(i);
        return i;
    }
    versioning::ProductVersion version(const std::string& name) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = 1;
        auto p = fdb::objects<versioning::Platform>().first();
        if (!p) {
            versioning::Platform created;
            created.name = "Linux";
            fdb::save(created);
            p = created;
        }
        v.platform_id = p->id;
        v.downloadLink = "https://updates.example/" + name + ".bundle";
        v.md5Hash = "0123456789abcdef0123456789abcdef";
        fdb::save(v);
        return v;
    }
    sch::ScheduledAction action_of(std::optional<std::int64_t> id) {
        return fdb::objects<sch::ScheduledAction>().filter("id", Value(*id)).get();
    }
    // Waits until no action of the ids is Scheduled or in progress.
    bool all_ended(const std::vector<std::int64_t>& ids, std::chrono::milliseconds limit) {
        std::vector<Value> v(ids.begin(), ids.end());
        return wait_until(
            [&] {
                return fdb::objects<sch::ScheduledAction>()
                           .filter(fdb::Q("id__in", v))
                           .filter(fdb::Q("status__in", std::vector<Value>{Value(6), Value(7)}))
                           .count() == static_cast<long long>(ids.size());
            },
            limit, 200ms);
    }
    bool connected(std::int64_t id) {
        return wait_until([&] { return stored_status(id) == kConnected; }, 30s);
    }
    void maintenance_off_keeps_the_session_and_stores_events_again();
};

TEST_F(ScheduledActionsTest, RecorderKindsReachTheRecorderAndEndWithTheirOutcome) {
    auto sims = start_recorders(6);
    auto updated = add_recorder(sims[0]);
    auto pushed = add_recorder(sims[1]);
    pushed.enhancedAuth = true;
    pushed.save();
    auto strengthened = add_recorder(sims[2]);
    auto refusing = add_recorder(sims[3]);
    auto away = add_recorder(sims[4]);
    auto local = add_recorder(sims[5]);
    // The recorder that is away answers on a port that nobody answers on for the whole test:
    // bound here without listening. A stopped simulated recorder's port would be free for any
    // program running beside the test to take, and the importer would then reach that one.
    struct SilentPort {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~SilentPort() { ::close(fd); }
    } silent;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    socklen_t bound_size = sizeof bound;
    ASSERT_EQ(::getsockname(silent.fd, reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
    sim_->Must({{"cmd", "stop"}, {"id", sims[4]["id"]}});
    away.port = ntohs(bound.sin_port);
    away.save();
    sim_->Must({{"cmd", "fault"},
                {"id", sims[3]["id"]},
                {"failOp", {{"op", "serverupdate"}, {"rc", -6}}}});
    sim_->Must(
        {{"cmd", "patch"},
         {"id", sims[2]["id"]},
         {"notify", false},
         {"state",
          {{"secondReviewer",
            {{"enabled", true}, {"passwordOne", "first-pass"}, {"passwordTwo", "second-pass"}}}}}});

    const auto v = version("9.5.0");
    auto set_version = [&](server::ServerScheduledUpdate& u) { u.serverVersion_id = v.id; };
    auto update_ok = item<server::ServerScheduledUpdate>(updated, 1, set_version);
    auto update_refused = item<server::ServerScheduledUpdate>(refusing, 1, set_version);
    auto update_away = item<server::ServerScheduledUpdate>(away, 1, set_version);

    // The configuration to push: a normal and a secure part, and one map of its normal file.
    server::ServerConfigMedia normal;
    normal.server_id = pushed.id;
    normal.save_file(R"({"description":"Pushed by the schedule"})");
    server::ServerConfigMedia secure;
    secure.server_id = pushed.id;
    secure.save_file(R"({"settings":"secure part"})");
    server::ServerConfig config;
    config.server_id = pushed.id;
    config.media_id = normal.id;
    config.secureMedia_id = secure.id;
    config.name = "to push";
    config.date = fdb::now();
    fdb::save(config);
    server::ServerMap map;
    map.server_id = pushed.id;
    map.uuid = "5f0c2a9e-0000-4000-8000-000000000001";
    map.save_file("map bytes");
    server::ServerConfigServerMapJoin link;
    link.serverMap_id = map.id;
    link.serverConfigMedia_id = normal.id;
    fdb::save(link);
    auto push = item<server::ScheduledConfigChange>(
        pushed, 2, [&](server::ScheduledConfigChange& c) { c.config_id = config.id; });
    auto auth =
        item<server::ScheduledEnhancedAuth>(strengthened, 7, [](server::ScheduledEnhancedAuth& a) {
            a.set_clear_firstReviewer("first-pass");
            a.set_clear_secondReviewer("second-pass");
        });

    // The executor's own kinds, on a recorder of their own: a save of its current configuration
    // and maintenance on.
    server::ServerConfigMedia current_media;
    current_media.server_id = local.id;
    current_media.save_file(R"({"description":"current"})");
    server::ServerConfig current;
    current.server_id = local.id;
    current.media_id = current_media.id;
    current.isCurrent = true;
    current.date = fdb::now();
    fdb::save(current);
    auto save = item<server::ScheduledConfigSave>(
        local, 8, [](server::ScheduledConfigSave& s) { s.name = "kept by the schedule"; });
    auto maintenance = item<server::ScheduledMaintenance>(local, 6);

    start_importer();
    ASSERT_TRUE(connected(updated.id));
    const std::vector<std::int64_t> all = {
        *update_ok.scheduledAction_id,   *update_refused.scheduledAction_id,
        *update_away.scheduledAction_id, *push.scheduledAction_id,
        *auth.scheduledAction_id,        *save.scheduledAction_id,
        *maintenance.scheduledAction_id};
    ASSERT_TRUE(all_ended(all, 60s));

    // The version update: link, hash and name on the recorder, ended by its success report.
    EXPECT_EQ(action_of(update_ok.scheduledAction_id).status_id, 7);
    const auto requests = state(sims[0])["updateRequests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["location"], v.downloadLink);
    EXPECT_EQ(requests[0]["checksum"], v.md5Hash);
    EXPECT_EQ(requests[0]["version"], v.name);
    // A library error and a recorder that is not connected end Failed with their reasons.
    const auto refused = action_of(update_refused.scheduledAction_id);
    EXPECT_EQ(refused.status_id, 6);
    EXPECT_EQ(refused.failureReason, "The recorder did not carry out apply_software_update.");
    EXPECT_EQ(received(sims[3], "serverupdate"), 1u);
    const auto unreachable = action_of(update_away.scheduledAction_id);
    EXPECT_EQ(unreachable.status_id, 6);
    EXPECT_EQ(unreachable.failureReason, "The server is not connected.");

    // The push: the normal and the secure part imported, the map sent.
    EXPECT_EQ(action_of(push.scheduledAction_id).status_id, 7);
    EXPECT_EQ(received(sims[1], "import"), 2u);
    EXPECT_EQ(received(sims[1], "putblob"), 1u);
    EXPECT_EQ(state(sims[1])["description"], "Pushed by the schedule");

    // Enhanced authentication with both reviewer passwords: the second reviewer is authorised.
    EXPECT_EQ(action_of(auth.scheduledAction_id).status_id, 7);
    EXPECT_EQ(received(sims[2], "authsecond"), 1u);
    EXPECT_EQ(state(sims[2])["secondReviewer"]["authorized"], true);
    EXPECT_EQ(log_count("first-pass") + log_count("second-pass"), 0);

    // The save and maintenance reached no recorder.
    EXPECT_EQ(action_of(save.scheduledAction_id).status_id, 7);
    EXPECT_EQ(action_of(maintenance.scheduledAction_id).status_id, 7);
    EXPECT_EQ(fdb::objects<server::ServerConfig>()
                  .filter("server", Value(local.id))
                  .filter("name", Value("kept by the schedule"))
                  .count(),
              1);
    EXPECT_EQ(stored_status(local.id), 1005);
    for (const auto& op : kActionOps) EXPECT_EQ(received(sims[5], op), 0u) << op;
}

// Maintenance switched on and off again keeps each recorder's session: no new login, the
// status follows the recorder again, and its events are stored again from the end on, once each;
// what it raised while in maintenance is not stored. One recorder is in maintenance already when
// the importer starts, so that the importer's server map (reloaded only hourly here) never held
// it: it is served from the end of maintenance on.
void ScheduledActionsTest::maintenance_off_keeps_the_session_and_stores_events_again() {
    constexpr std::int64_t kTemperatureType = 11;
    constexpr std::int64_t kButtonType = 10006;
    auto sims = start_recorders(2);
    const std::vector<server::Server> recorders = {add_recorder(sims[0]), add_recorder(sims[1])};
    ASSERT_EQ(db_->execute("UPDATE settings_settings SET value = '3600' WHERE name = :p1",
                           {Value("server_cache_update_frequency")}),
              1);
    fdb::objects<server::Server>()
        .filter("id", Value(recorders[1].id))
        .update({{"serverStatus", Value(std::int64_t{1005})}});
    auto logins = [&](const json& sim) { return described(sim).value("logins", 0ull); };
    auto presses = [&](const json& sim) {
        const json d = described(sim)["delivered"];
        return d.is_object() && d.contains("DeviceButton")
                   ? d["DeviceButton"].value("1", std::int64_t{0})
                   : std::int64_t{0};
    };
    // Presses of every recorder until each has delivered `count` more; what each delivered.
    auto press = [&](int count) {
        std::vector<std::int64_t> before;
        for (const auto& sim : sims) {
            before.push_back(presses(sim));
            sim_->Must({{"cmd", "schedule"},
                        {"id", sim["id"]},
                        {"kind", "DeviceButton"},
                        {"values", {1}},
                        {"everyMs", 20},
                        {"count", count},
                        {"payload", {{"camera", 1}}}});
        }
        EXPECT_TRUE(wait_until(
            [&] {
                for (std::size_t i = 0; i < sims.size(); ++i)
                    if (presses(sims[i]) < before[i] + count) return false;
                return true;
            },
            30s));
        for (const auto& sim : sims) sim_->Must({{"cmd", "unschedule"}, {"id", sim["id"]}});
    };
    start_importer();
    ASSERT_TRUE(connected(recorders[0].id)) << importer_log();
    ASSERT_TRUE(wait_until([&] { return logins(sims[1]) > 0; }, 30s));
    EXPECT_EQ(stored_status(recorders[1].id), 1005);
    const std::vector<unsigned long long> logins_before = {logins(sims[0]), logins(sims[1])};

    auto switch_all = [&](bool on) {
        std::vector<std::int64_t> ids;
        for (const auto& r : recorders)
            ids.push_back(*item<server::ScheduledMaintenance>(r, 6, [on](auto& m) {
                               m.maintenance = on;
                           }).scheduledAction_id);
        return all_ended(ids, 60s);
    };
    ASSERT_TRUE(switch_all(true));
    for (const auto& r : recorders) EXPECT_EQ(stored_status(r.id), 1005);
    press(5);  // in maintenance: not stored
    ASSERT_TRUE(switch_all(false));
    // Pressed from the moment maintenance has ended.
    const std::vector<std::int64_t> after_off = {presses(sims[0]), presses(sims[1])};
    press(20);
    for (std::size_t i = 0; i < recorders.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(connected(recorders[i].id)) << stored_status(recorders[i].id);
        const auto delivered = static_cast<std::size_t>(presses(sims[i]) - after_off[i]);
        EXPECT_TRUE(wait_until(
            [&] { return rows(recorders[i].id, kButtonType, false) >= delivered; }, 30s));
        EXPECT_EQ(rows(recorders[i].id, kButtonType, false), delivered)
            << "presses after maintenance stored " << rows(recorders[i].id, kButtonType, false)
            << " times of " << delivered << "\n"
            << importer_log();
        const std::size_t before = rows(recorders[i].id, kTemperatureType, false);
        for (int value : {1, 0})
            sim_->Must({{"cmd", "raise"},
                        {"id", sims[i]["id"]},
                        {"kind", "Temperature"},
                        {"value", value},
                        {"payload", {{"camera", 1}}}});
        EXPECT_TRUE(wait_until(
            [&] { return rows(recorders[i].id, kTemperatureType, false) > before; }, 30s))
            << importer_log();
        EXPECT_EQ(logins(sims[i]), logins_before[i]) << "the recorder logged in again";
    }
    EXPECT_EQ(log_count("matching query does not exist"), 0) << importer_log();
    EXPECT_EQ(read(dir_ / "logs" / "logfile-importer1-error"), "");
}

TEST_F(ScheduledActionsTest, MaintenanceOffKeepsTheSessionAndStoresEventsAgain) {
    maintenance_off_keeps_the_session_and_stores_events_again();
}

class ScheduledActionsSqliteTest : public ScheduledActionsTest {
  protected:
    void SetUp() override {
        on_sqlite_ = true;
        ScheduledActionsTest::SetUp();
    }
};

TEST_F(ScheduledActionsSqliteTest, MaintenanceOffKeepsTheSessionAndStoresEventsAgain) {
    maintenance_off_keeps_the_session_and_stores_events_again();
}

TEST_F(ScheduledActionsTest, ManyActionsOverTwoImportersRunOnceEach) {
    fdb::get_or_create<options::Importer>({{"id", Value(std::int64_t{2})}},
                                          [](options::Importer& i) {
                                              i.lastActivity = fdb::now();
                                              i.version = options::DEFAULT_VERSION;
                                          });
    constexpr int kRecorders = 30;
    constexpr int kPerRecorder = 10;
    auto sims = start_recorders(kRecorders);
    const auto v = version("9.6.0");
    std::vector<server::Server> rows;
    for (int i = 0; i < kRecorders; ++i) {
        auto s = add_recorder(sims[i]);
        s.importer_id = i % 2 == 0 ? 1 : 2;
        s.save();
        rows.push_back(s);
        server::ServerConfigMedia m;
        m.server_id = s.id;
        m.save_file(R"({"description":"pushed )" + std::to_string(i) + R"("})");
        // The saves copy the current configuration; the pushes send a saved one, which the
        // importer's own refresh of the current configuration leaves alone.
        for (bool is_current : {true, false}) {
            server::ServerConfig c;
            c.server_id = s.id;
            c.media_id = m.id;
            c.isCurrent = is_current;
            c.name = is_current ? "" : "to push";
            c.date = fdb::now();
            fdb::save(c);
        }
        // Every reviewer check passes, so that every recorder kind can complete.
        sim_->Must({{"cmd", "patch"},
                    {"id", sims[i]["id"]},
                    {"notify", false},
                    {"state",
                     {{"secondReviewer",
                       {{"enabled", true}, {"passwordOne", "one"}, {"passwordTwo", "two"}}}}}});
    }
    // Ten actions per recorder of every kind: updates, pushes, enhanced authentication (the
    // reviewer check), saves; maintenance off, which leaves the recorder as it is.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kRecorders; ++i) {
        const auto& s = rows[i];
        const auto config = fdb::objects<server::ServerConfig>()
                                .filter("server", Value(s.id))
                                .filter("isCurrent", Value(false))
                                .get();
        for (int k = 0; k < kPerRecorder; ++k) {
            std::optional<std::int64_t> id;
            switch (k % 5) {
                case 0:
                    id = item<server::ServerScheduledUpdate>(s, 1, [&](auto& u) {
                             u.serverVersion_id = v.id;
                         }).scheduledAction_id;
                    break;
                case 1:
                    id = item<server::ScheduledConfigChange>(s, 2, [&](auto& c) {
                             c.config_id = config.id;
                         }).scheduledAction_id;
                    break;
                case 2:
                    id = item<server::ScheduledEnhancedAuth>(s, 7, [](auto& a) {
                             a.set_clear_firstReviewer("one");
                             a.set_clear_secondReviewer("two");
                         }).scheduledAction_id;
                    break;
                case 3:
                    id = item<server::ScheduledConfigSave>(s, 8, [&](auto& c) {
                             c.name = "save " + std::to_string(k);
                         }).scheduledAction_id;
                    break;
                default:
                    id = item<server::ScheduledMaintenance>(s, 6, [](auto& m) {
                             m.maintenance = false;
                         }).scheduledAction_id;
                    break;
            }
            ids.push_back(*id);
        }
    }
    ASSERT_EQ(ids.size(), 300u);

    start_importer();
    pid_t second = -1;
    spawn_importer(second, 2);
    struct StopSecond {
        pid_t& pid;
        ~StopSecond() { stop_process(pid, SIGKILL); }
    } stop_second{second};
    ASSERT_TRUE(all_ended(ids, 180s));

    // Every action ended, a failed one with its reason; the operations the recorders received
    // are exactly the recorder kinds' actions that completed, each once.
    std::map<std::pair<std::int64_t, std::string>, std::uint64_t> completed;
    const std::map<std::int64_t, std::vector<std::string>> ops_of_type = {
        {1, {"serverupdate"}}, {2, {"import"}}, {7, {"authsecond"}}};
    std::map<std::string, int> failures;  // reason -> count
    for (const auto id : ids) {
        const auto a = action_of(id);
        if (a.status_id == 6) ++failures[a.failureReason];
        ASSERT_TRUE(a.status_id == 6 || a.status_id == 7) << id;
        if (a.status_id == 6) {
            EXPECT_FALSE(a.failureReason.empty()) << id;
        }
        auto ref = a.get_scheduled_action(a.updateType_id);
        ASSERT_TRUE(ref && ref->server_id);
        auto it = ops_of_type.find(a.updateType_id);
        if (a.status_id == 7 && it != ops_of_type.end())
            for (const auto& op : it->second) ++completed[{*ref->server_id, op}];
    }
    for (int i = 0; i < kRecorders; ++i) {
        for (const auto& op : {"serverupdate", "import", "authsecond"}) {
            const auto key = std::make_pair(rows[i].id, std::string(op));
            EXPECT_EQ(received(sims[i], op), completed.count(key) ? completed[key] : 0u)
                << rows[i].name << " " << op;
        }
    }
    // Every recorder was reachable and every reviewer check passes: nothing had to fail.
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // Both importers carried out actions.
    EXPECT_GT(log_count("Scheduled action", 1), 0);
    EXPECT_GT(log_count("Scheduled action", 2), 0);
}

}  // namespace
}  // namespace kestrane::tests
