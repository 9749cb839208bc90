// The automatic-failover monitor and the transition manager over a cache the tests fill, with a
// stand-in importer that records every request, on every engine the test run provides.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "camera_fixture.hpp"
#include "failover/automatic_failover.hpp"
#include "failover/models.hpp"
#include "failover/transitions.hpp"
#include "server/configs.hpp"
#include "utils/helpers.hpp"

namespace kestrane::failover {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;
namespace fdb = kestrane::framework::db;
using fdb::Value;

// These are the status ids the cache holds, not the numbers sent in requests. In the cases below a
// spare is asked for standby with 102, for use with 104 and for pinned with 105, a protected
// server for standby with 103, and either for available with 100.
constexpr std::int64_t NOT_SUPPORTED = 1, AVAILABLE = 2, SPARE_STANDBY = 3, PROTECTED_STANDBY = 4,
                       SPARE_IN_USE = 5, PINNED = 6;

struct Sent {
    std::int64_t server_id;
    json request;
};

// "function_name kwarg" for the requests that carry a state or a name, for short comparisons.
std::string brief(const Sent& s) {
    const auto& k = s.request["kwargs"];
    std::string out =
        s.request["function_name"].get<std::string>() + " " + std::to_string(s.server_id);
    // State and description are appended only when present, so a standby request for server 12
    // reads "set_failover_state 12 102". The configuration bytes are left out; tests that check
    // them read the stored request itself.
    if (k.contains("failover_state")) out += " " + std::to_string(k["failover_state"].get<int>());
    if (k.contains("description")) out += " " + k["description"].get<std::string>();
    return out;
}

// Monitor and manager share one cache, one database runner and one ownership rule. A test writes
// rows, copies them into the cache, sets states and connection times by hand and then calls a pass
// directly, so each pass runs on the test's thread and has finished when the call returns.
class FailoverWorkersTest : public camera::testing::CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        // A skip in the base SetUp ends only that function. Without this return the code below
        // would go on to use a database the base did not provide.
        if (IsSkipped()) return;
        runner_ = std::make_shared<DatabaseRunner>(
            *tdb_->db, [] { return true; }, spdlog::default_logger());
        media_root_ = std::filesystem::temp_directory_path() /
                      ("kn_failover_workers_" + std::to_string(::getpid()));
        // Must exist before stored_config is called, because opening an output file does not
        // create missing directories.
        std::filesystem::create_directories(media_root_ / "serverconfig");
        // Whole microseconds, as the stored times carry them.
        now_ = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
        auto shutdown = std::make_shared<workers::ShutdownEvent>();
        // Reads foreign_ at each call, so a test can hand a server to another owner at any time by
        // adding its id to the set.
        auto ours = [this](std::int64_t id) {
            return FailoverOwnershipState{.ours = !foreign_.count(id), .corrupt = false};
        };
        // The monitor asks for the time through this callback. Moving now_ forward lets a group
        // timeout run out without any sleep.
        monitor_ = std::make_shared<AutomaticFailoverMonitor>(
            shutdown, std::chrono::milliseconds(1), nullptr, runner_, cache_, ours,
            [this] { return now_; });
        // Takes the place of the importer: it records each request and answers with an empty
        // object, never with nullopt. The media root lets the manager read the configuration files
        // that stored_config writes.
        manager_ = std::make_shared<FailoverTransitionManager>(
            shutdown, std::chrono::milliseconds(1), nullptr, runner_, cache_, ours,
            [this](std::int64_t id, json request) -> std::optional<json> {
                sent_.push_back({id, std::move(request)});
                return json::object();
            },
            media_root_);
    }
    void TearDown() override {
        std::filesystem::remove_all(media_root_);
        CameraDbTest::TearDown();
    }

    // The tables as the poller caches them.
    void cache_tables() {
        // The cache gets a snapshot. Rows saved or removed afterwards stay unseen by monitor and
        // manager until this runs again, which some tests use on purpose.
        Records groups, spares, protecteds, pairings;
        for (auto& g : fdb::objects<FailoverGroup>().order_by({"id"}).all())
            groups.push_back({{"id", g.id}, {"timeoutInSeconds", g.timeoutInSeconds}});
        for (auto& s : fdb::objects<FailoverGroupSpare>().all())
            spares.push_back(
                {{"server_id", s.server_id}, {"failoverGroup_id", s.failoverGroup_id}});
        for (auto& p : fdb::objects<FailoverGroupServer>().order_by({"id"}).all())
            protecteds.push_back({{"id", p.id},
                                  {"server_id", p.server_id},
                                  {"failoverGroup_id", p.failoverGroup_id}});
        // The manual times are reduced to "set" or null, so the tests rely only on whether a time
        // is there and not on its value.
        for (auto& f : fdb::objects<FailedOverServer>().order_by({"id"}).all())
            pairings.push_back({{"id", f.id},
                                {"failoverGroupServer_id", f.failoverGroupServer_id},
                                {"failoverGroupSpare_id", f.failoverGroupSpare_id},
                                {"manualFailover", f.manualFailover ? json("set") : json()},
                                {"manualFailback", f.manualFailback ? json("set") : json()}});
        cache_.set_db_failover_groups(groups, spares, protecteds, pairings);
        Records servers;
        // Servers with a removal date are left out of the cached list.
        for (auto& s : fdb::objects<server::Server>().filter("removalDate__isnull", true).all())
            servers.push_back({{"id", s.id}});
        cache_.set_db_servers(servers);
    }

    FailoverGroup fgroup(std::int32_t timeout = 30) {
        FailoverGroup g;
        // made_ numbers groups, servers, roles and files alike, so names stay unique within a test
        // even when a loop creates the same kind of row many times.
        g.name = "g" + std::to_string(++made_);
        g.timeoutInSeconds = timeout;
        fdb::save(g);
        return g;
    }
    server::Server recorder(std::int64_t group = organization::ROOT_GROUP_ID) {
        server::Server s;
        s.name = "r" + std::to_string(++made_);
        s.address = s.name + ".example";
        s.serverStatus_id = 1;
        s.group_id = group;
        s.save();
        return s;
    }
    FailoverGroupSpare spare(const FailoverGroup& g, const server::Server& s) {
        FailoverGroupSpare m;
        m.server_id = s.id;
        m.failoverGroup_id = g.id;
        // The spare row is identified by the server id set above and not by a generated id, so the
        // save is told to insert instead of looking for a row to update.
        fdb::save(m, {.force_insert = true});
        return m;
    }
    // The returned row carries the id that the save gave it. Pairings refer to a protected server
    // by this id, not by the server's.
    FailoverGroupServer protect(const FailoverGroup& g, const server::Server& s) {
        FailoverGroupServer m;
        m.server_id = s.id;
        m.failoverGroup_id = g.id;
        fdb::save(m);
        return m;
    }
    // The spare is given by its server id, the protected side by its member row. With both flags
    // false this is the pairing the monitor makes by itself: neither manual time is set.
    FailedOverServer pair(const FailoverGroupServer& p, std::int64_t spare_id, bool manual = false,
                          bool failback = false) {
        FailedOverServer f;
        f.failoverGroupServer_id = p.id;
        f.failoverGroupSpare_id = spare_id;
        if (manual) f.manualFailover = fdb::now();
        if (failback) f.manualFailback = fdb::now();
        fdb::save(f);
        return f;
    }
    // A stored current configuration of the server, cached as the poller caches it.
    void stored_config(std::int64_t server_id, const std::string& normal,
                       std::optional<std::string> secure = std::nullopt) {
        // Writes in binary mode so that the bytes arrive unchanged, stores the path relative to
        // the media root and returns the id of the media row. The normal and the secure
        // configuration each get a file and a row.
        auto file = [&](const std::string& bytes) {
            const std::string name = "serverconfig/c" + std::to_string(++made_);
            std::ofstream(media_root_ / name, std::ios::binary) << bytes;
            server::ServerConfigMedia m;
            m.fileData = name;
            fdb::save(m);
            return m.id;
        };
        json row = {{"id", server_id}, {"media_id", file(normal)}, {"secureMedia_id", nullptr}};
        if (secure) row["secureMedia_id"] = file(*secure);
        // The cache takes the map only as a whole, so the current one is read, extended and put
        // back. Setting a map with just this row would drop the configurations stored before.
        auto map = cache_.get_db_server_config_map();
        map[server_id] = row;
        cache_.set_db_server_config_map(map);
    }
    organization::UserRole role(bool editable) {
        organization::UserRole r;
        r.name = "role" + std::to_string(++made_);
        r.group_id = organization::ROOT_GROUP_ID;
        r.is_editable = editable;
        fdb::save(r);
        return r;
    }
    // An empty all_cameras is used for a permission whose cameras are granted one by one through
    // CameraPermission rows.
    organization::CustomPermission permission(const server::Server& s,
                                              const organization::UserRole& r,
                                              std::optional<bool> all_cameras) {
        organization::CustomPermission p;
        p.server_id = s.id;
        p.userRole_id = r.id;
        p.camera = all_cameras;
        fdb::save(p);
        return p;
    }
    // Empties the record as it reads it, so each comparison covers only the requests since the
    // last call. A test that needs the full requests has to copy sent_ first.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& s : sent_) out.push_back(brief(s));
        sent_.clear();
        return out;
    }
    // Counts back from now_, the same clock the monitor is given, so an age of 30 seconds is
    // exactly 30 however long the test takes to run.
    std::string ago(std::chrono::seconds s) {
        return fdb::format_datetime(
                   std::chrono::time_point_cast<std::chrono::microseconds>(now_ - s)) +
               "+00:00";
    }
    // Reads the row afresh, since a server object held by the test does not follow a change the
    // manager makes in the database.
    std::int64_t group_of(std::int64_t server_id) {
        return fdb::objects<server::Server>().get("id", Value(server_id)).group_id;
    }

    // Members are destroyed in reverse order, so monitor and manager go first, while the cache,
    // the clock, foreign_ and sent_ that their callbacks use still exist. Keep the two at the end
    // when adding members.
    FailoverCache cache_;
    std::shared_ptr<DatabaseRunner> runner_;
    std::filesystem::path media_root_;
    Clock::time_point now_;
    std::set<std::int64_t> foreign_;
    std::vector<Sent> sent_;
    std::shared_ptr<AutomaticFailoverMonitor> monitor_;
    std::shared_ptr<FailoverTransitionManager> manager_;
    int made_ = 0;
};

TEST_P(FailoverWorkersTest, SpareTargetsAndTheirRequests) {
    struct Case {
        const char* what;
        std::optional<std::int64_t> state;
        bool paired;
        bool log_ended;
        bool ours;
        std::vector<std::string> expected;  // "%" stands for the spare's id
    };
    // One call takes a spare one step only. An available spare with a pairing is first sent to
    // standby with 102; the protected configuration and 104 follow once the cache says standby. A
    // spare in use with its failover ended becomes pinned with 105, and it returns to standby when
    // the pairing is gone.
    const Case cases[] = {
        {"available and paired: standby first",
         AVAILABLE,
         true,
         false,
         true,
         {"update_server_description % Spare %", "set_failover_state % 102"}},
        {"standby and paired: the protected configuration with 104",
         SPARE_STANDBY,
         true,
         false,
         true,
         {"apply_config_with_failover_state % 104"}},
        {"standby, no pairing", SPARE_STANDBY, false, false, true, {}},
        {"in use without pairing",
         SPARE_IN_USE,
         false,
         false,
         true,
         {"update_server_description % Spare %", "set_failover_state % 102"}},
        {"in use, failover ended",
         SPARE_IN_USE,
         true,
         true,
         true,
         {"update_server_description % Pinned Spare %", "set_failover_state % 105"}},
        {"in use, failover running", SPARE_IN_USE, true, false, true, {}},
        {"pinned and paired", PINNED, true, false, true, {}},
        {"pinned, pairing gone",
         PINNED,
         false,
         false,
         true,
         {"update_server_description % Spare %", "set_failover_state % 102"}},
        {"state unknown", std::nullopt, false, false, true, {}},
        {"not supported", NOT_SUPPORTED, false, false, true, {}},
        {"feature not ours", AVAILABLE, false, false, false, {}},
    };
    // All cases run in one database. Each makes its own group and servers and passes only its own
    // spare to the manager, so rows left by earlier cases are not acted on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = fgroup();
        auto ps = recorder(), ss = recorder();
        auto p = protect(g, ps);
        spare(g, ss);
        if (c.paired) pair(p, ss.id);
        stored_config(ps.id, "protected bytes", "secure bytes");
        cache_.set_server_failover_state(ss.id, c.state);
        // A null endTime means the failover is still running. For a spare in use without a pairing
        // this does not matter: it goes back to standby although its log is still open.
        cache_.set_active_logs(
            {{{"spareServer_id", ss.id}, {"endTime", c.log_ended ? json("2026-01-01") : json()}}});
        if (!c.ours) foreign_.insert(ss.id);
        cache_tables();
        // Permissions are copied once for a spare in use; mark them done so only the requests
        // are compared here.
        if (c.state == SPARE_IN_USE) {
            cache_.set_spare_custom_permissions(ss.id, {});
            cache_.set_spare_device_permissions(ss.id, {});
        }
        manager_->transition_spare_servers({ss.id});
        std::vector<std::string> expected;
        for (auto e : c.expected) {
            // A description request holds the mark twice, so the search repeats until none is
            // left. It ends because the id put in contains only digits or a sign.
            for (auto at = e.find('%'); at != std::string::npos; at = e.find('%'))
                e.replace(at, 1, std::to_string(ss.id));
            expected.push_back(e);
        }
        EXPECT_EQ(sent(), expected);
        // Takes back the state and the ownership so that neither reaches into the next case.
        cache_.set_server_failover_state(ss.id, std::nullopt);
        foreign_.clear();
    }
}

TEST_P(FailoverWorkersTest, SpareInUseGetsTheProtectedConfigurationInOneRequest) {
    auto g = fgroup();
    auto ps = recorder(), ss = recorder();
    auto p = protect(g, ps);
    spare(g, ss);
    pair(p, ss.id);
    // Nine bytes with a zero in the middle: the explicit length keeps the part after the zero, and
    // the comparison below fails if the configuration is cut there on its way.
    stored_config(ps.id, std::string("cfg\0bytes", 9), "secure");
    // Gives the spare a configuration of its own, so that sending the wrong server's bytes would
    // show.
    stored_config(ss.id, "spare's own");
    cache_.set_server_failover_state(ss.id, SPARE_STANDBY);
    cache_tables();
    manager_->transition_spare_servers({ss.id});
    // State and configuration have to travel together in a single request; two requests, one for
    // each, would fail here.
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].server_id, ss.id);
    const auto& k = sent_[0].request["kwargs"];
    EXPECT_EQ(k["server_id"], ss.id);
    EXPECT_EQ(k["failover_state"], 104);
    EXPECT_EQ(k["raw_config"], utils::base64_encode(std::string("cfg\0bytes", 9)));
    EXPECT_EQ(k["secure_raw_config"], utils::base64_encode("secure"));
    // Without a stored protected configuration nothing goes out, and the next pass tries again.
    sent_.clear();
    cache_.set_db_server_config_map({});
    manager_->transition_spare_servers({ss.id});
    manager_->transition_spare_servers({ss.id});
    EXPECT_TRUE(sent_.empty());
}

TEST_P(FailoverWorkersTest, NotSupportedSpareIsLeftAloneOnEveryPass) {
    auto g = fgroup();
    auto ss = recorder(), ps = recorder();
    spare(g, ss);
    protect(g, ps);
    cache_.set_server_failover_state(ss.id, NOT_SUPPORTED);
    // An available protected server without a pairing needs no request, so whatever is recorded
    // below comes from the spare.
    cache_.set_server_failover_state(ps.id, AVAILABLE);
    cache_tables();
    // transition_servers finds the servers itself from the cache. The state stays the same over
    // three passes, so a request repeated on each of them would show up.
    for (int pass = 0; pass < 3; ++pass) manager_->transition_servers();
    EXPECT_EQ(sent(), std::vector<std::string>{});
    // Once it reports a state it can leave, it is made a spare as usual.
    cache_.set_server_failover_state(ss.id, AVAILABLE);
    manager_->transition_servers();
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"update_server_description " + std::to_string(ss.id) +
                                            " Spare " + std::to_string(ss.id),
                                        "set_failover_state " + std::to_string(ss.id) + " 102"}));
}

TEST_P(FailoverWorkersTest, ProtectedTargetsAndTheirRequests) {
    enum Pairing { None, Automatic, Manual, ManualWithFailback };
    struct Case {
        const char* what;
        std::int64_t state;
        Pairing pairing;
        bool spare_config;
        std::vector<std::string> expected;  // "%" stands for the protected server's id
    };
    // Failback of a paired server needs the spare's configuration: without one nothing is sent,
    // not even a plain 100. A manual pairing waits for manualFailback, while an automatic one
    // fails back as soon as the server is in standby. With no pairing there is no configuration to
    // bring back, and 100 goes alone.
    const Case cases[] = {
        {"manual failover moves an available server to standby",
         AVAILABLE,
         Manual,
         true,
         {"set_failover_state % 103"}},
        {"manual failback: the spare's configuration with 100",
         PROTECTED_STANDBY,
         ManualWithFailback,
         true,
         {"apply_config_with_failover_state % 100"}},
        {"manual failback, spare without configuration: nothing",
         PROTECTED_STANDBY,
         ManualWithFailback,
         false,
         {}},
        {"manual, standby already", PROTECTED_STANDBY, Manual, true, {}},
        {"manual failback of an available server", AVAILABLE, ManualWithFailback, true, {}},
        {"automatic pairing, standby: the spare's configuration",
         PROTECTED_STANDBY,
         Automatic,
         true,
         {"apply_config_with_failover_state % 100"}},
        {"automatic pairing, available", AVAILABLE, Automatic, true, {}},
        {"no pairing, standby: plain 100",
         PROTECTED_STANDBY,
         None,
         true,
         {"set_failover_state % 100"}},
        {"no pairing, available", AVAILABLE, None, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = fgroup();
        auto ps = recorder(), ss = recorder();
        auto p = protect(g, ps);
        spare(g, ss);
        // Turns the kind of pairing into the two flags: Automatic gives false and false, Manual
        // true and false, ManualWithFailback true and true.
        if (c.pairing != None)
            pair(p, ss.id, c.pairing != Automatic, c.pairing == ManualWithFailback);
        cache_.set_db_server_config_map({});
        if (c.spare_config) stored_config(ss.id, "spare bytes");
        cache_.set_server_failover_state(ps.id, c.state);
        cache_tables();
        manager_->transition_protected_servers({ps.id});
        std::vector<std::string> expected;
        for (auto e : c.expected) {
            for (auto at = e.find('%'); at != std::string::npos; at = e.find('%'))
                e.replace(at, 1, std::to_string(ps.id));
            expected.push_back(e);
        }
        // Copied before the next line, because sent() empties the record and the loop below needs
        // the complete requests.
        auto raw = sent_;
        EXPECT_EQ(sent(), expected);
        for (auto& s : raw)
            if (s.request["function_name"] == "apply_config_with_failover_state") {
                EXPECT_EQ(s.request["kwargs"]["raw_config"], utils::base64_encode("spare bytes"));
            }
    }
}

TEST_P(FailoverWorkersTest, ServersOutsideEveryGroupGoBackToAvailable) {
    auto g = fgroup();
    auto member = recorder();
    spare(g, member);
    struct Case {
        std::optional<std::int64_t> state;
        bool ours;
        bool sent;
    };
    // Only a known state that the server can leave leads to a request. An unknown state,
    // NotSupported, a server already available and a server owned by another are left alone.
    const Case cases[] = {
        {SPARE_STANDBY, true, true},   {PINNED, true, true},        {PROTECTED_STANDBY, true, true},
        {AVAILABLE, true, false},      {std::nullopt, true, false}, {NOT_SUPPORTED, true, false},
        {SPARE_STANDBY, false, false},
    };
    std::vector<std::int64_t> ids;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        auto s = recorder();
        ids.push_back(s.id);
        cache_.set_server_failover_state(s.id, c.state);
        if (!c.ours) foreign_.insert(s.id);
        if (c.sent) expected.push_back("set_failover_state " + std::to_string(s.id) + " 100");
    }
    // A group member in a state other than Available is no business of this rule.
    cache_.set_server_failover_state(member.id, SPARE_STANDBY);
    ids.push_back(member.id);
    cache_tables();
    // The expected requests were gathered in the order of the ids, so the comparison also checks
    // that the servers are handled in the order they were passed.
    manager_->transition_removed_failover_servers(ids);
    EXPECT_EQ(sent(), expected);
}

TEST_P(FailoverWorkersTest, SpareCleanedOnStandbyAndGivenTheProtectedPermissionsOnceInUse) {
    auto site = group("site");
    auto g = fgroup();
    auto ps = recorder(site.id), ss = recorder(site.id);
    auto p = protect(g, ps);
    spare(g, ss);
    // The role decides what may be touched: permissions of an editable role are removed from the
    // spare and copied to it, those of a fixed role stay as they are on both servers.
    auto editable = role(true), fixed = role(false);
    auto per_camera = permission(ps, editable, std::nullopt);
    auto kept = permission(ps, fixed, true);
    auto stale = permission(ss, editable, true);
    auto spare_fixed = permission(ss, fixed, true);
    // The number stands for the device guid, by which cameras of the two servers are matched.
    // Camera 7 later gets a partner on the spare; 8 never does, so its grant must not be copied.
    auto pcam = camera(ps, 7), other = camera(ps, 8);
    camera::CameraPermission grant;
    grant.permission_id = per_camera.id;
    grant.device_id = pcam.id;
    fdb::save(grant);
    camera::CameraPermission unrelated;
    unrelated.permission_id = per_camera.id;
    unrelated.device_id = other.id;
    fdb::save(unrelated);
    // Ordered by row id, that is by creation. A copied permission therefore comes after the fixed
    // one that was kept, although the editable role was created first.
    auto spare_perms = [&] {
        std::vector<std::int64_t> roles;
        for (auto& r : fdb::objects<organization::CustomPermission>()
                           .filter("server", Value(ss.id))
                           .order_by({"id"})
                           .all())
            roles.push_back(r.userRole_id);
        return roles;
    };
    auto spare_grants = [&] {
        return fdb::objects<camera::CameraPermission>()
            .filter("permission__server", Value(ss.id))
            .count();
    };

    // Available with a pairing: cleaned and moved to the root group before anything else.
    pair(p, ss.id);
    cache_.set_server_failover_state(ss.id, AVAILABLE);
    cache_tables();
    manager_->transition_spare_servers({ss.id});
    // The spare began with an editable and a fixed permission; only the fixed one is left. The
    // cleaning and the move to the root group are database changes and do not appear among the
    // requests.
    EXPECT_EQ(spare_perms(), std::vector<std::int64_t>{fixed.id});
    EXPECT_EQ(group_of(ss.id), organization::ROOT_GROUP_ID);
    const std::string id = std::to_string(ss.id);
    EXPECT_EQ(sent(), (std::vector<std::string>{"update_server_description " + id + " Spare " + id,
                                                "set_failover_state " + id + " 102"}));
    (void)stale;
    (void)spare_fixed;
    (void)kept;

    // In use before the importer stored the spare's cameras: group and permissions copied, the
    // camera grants wait.
    cache_.set_server_failover_state(ss.id, SPARE_IN_USE);
    // The cached pairing is still there, so the spare takes over the protected server's group and
    // its editable permission.
    manager_->transition_spare_servers({ss.id});
    EXPECT_EQ(group_of(ss.id), site.id);
    EXPECT_EQ(spare_perms(), (std::vector<std::int64_t>{fixed.id, editable.id}));
    EXPECT_EQ(spare_grants(), 0);
    // Still absent and not empty: the camera grants remain to be done, and later passes try them
    // again. An empty entry here would end the copying before the cameras arrive.
    EXPECT_FALSE(cache_.get_spare_device_permissions(ss.id));
    manager_->transition_spare_servers({ss.id});
    EXPECT_EQ(spare_grants(), 0);

    // Its cameras arrive: the grant of the camera with the same device guid is copied, once.
    auto scam = camera(ss, 7);
    // A camera without a partner on the protected server. It must not receive a grant.
    camera(ss, 9);
    for (int pass = 0; pass < 3; ++pass) manager_->transition_spare_servers({ss.id});
    auto copies =
        fdb::objects<camera::CameraPermission>().filter("permission__server", Value(ss.id)).all();
    // One copy after three passes, pointing at the spare's own camera and not at the protected
    // server's. The role permissions have not been copied twice either.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].device_id, scam.id);
    EXPECT_EQ(spare_perms(), (std::vector<std::int64_t>{fixed.id, editable.id}));
    EXPECT_EQ(sent(), std::vector<std::string>{});

    // The pairing ends: the copies go (their grants with them) and the spare returns to the root
    // group; the protected server keeps its own.
    fdb::objects<FailedOverServer>().remove();
    // Makes the removed pairing visible to the manager. The cached state is still in use, so the
    // next call treats the spare as one that has to return to standby.
    cache_tables();
    manager_->transition_spare_servers({ss.id});
    EXPECT_EQ(spare_perms(), std::vector<std::int64_t>{fixed.id});
    EXPECT_EQ(spare_grants(), 0);
    EXPECT_EQ(group_of(ss.id), organization::ROOT_GROUP_ID);
    // The protected server keeps its two permissions and, below, its two camera grants: the
    // cleaning may touch only rows of the spare.
    EXPECT_EQ(fdb::objects<organization::CustomPermission>().filter("server", Value(ps.id)).count(),
              2);
    EXPECT_EQ(
        fdb::objects<camera::CameraPermission>().filter("permission__server", Value(ps.id)).count(),
        2);
}

TEST_P(FailoverWorkersTest, SpareInUseWithNothingEditableIsCopiedOnce) {
    auto g = fgroup();
    auto ps = recorder(), ss = recorder();
    auto p = protect(g, ps);
    spare(g, ss);
    pair(p, ss.id);
    permission(ps, role(false), std::nullopt);
    cache_.set_server_failover_state(ss.id, SPARE_IN_USE);
    cache_tables();
    manager_->transition_spare_servers({ss.id});
    // Compares with an empty map and not with a missing one. The entry must exist, as it marks the
    // copying as done; otherwise each pass would query the database again for nothing.
    EXPECT_EQ(cache_.get_spare_custom_permissions(ss.id), (std::map<std::int64_t, std::int64_t>{}));
    EXPECT_EQ(cache_.get_spare_device_permissions(ss.id), std::vector<std::int64_t>{});
    EXPECT_EQ(fdb::objects<organization::CustomPermission>().filter("server", Value(ss.id)).count(),
              0);
}

TEST_P(FailoverWorkersTest, FailoverOnlyAfterTheGroupTimeOutHasRunOut) {
    struct Case {
        int seconds_ago;
        bool paired;
    };
    // The timeout is 30 seconds and has to be exceeded: 30 seconds offline is not enough, 31 is.
    for (auto c : {Case{30, false}, Case{31, true}, Case{0, false}}) {
        SCOPED_TRACE(c.seconds_ago);
        fdb::objects<FailedOverServer>().remove();
        auto g = fgroup(30);
        auto ps = recorder(), ss = recorder();
        auto p = protect(g, ps);
        spare(g, ss);
        cache_.set_server_failover_state(ss.id, SPARE_STANDBY);
        cache_.set_server_connection_status(ps.id, false, ago(std::chrono::seconds(c.seconds_ago)));
        cache_tables();
        monitor_->monitor();
        auto rows = fdb::objects<FailedOverServer>().all();
        EXPECT_EQ(rows.size(), c.paired ? 1u : 0u);
        if (c.paired) {
            EXPECT_EQ(rows[0].failoverGroupServer_id, p.id);
            EXPECT_EQ(rows[0].failoverGroupSpare_id, ss.id);
            EXPECT_FALSE(rows[0].manualFailover);
            // The monitor adds its new pairing to the cache as well, so the next pass already sees
            // the spare as taken without a reload.
            EXPECT_TRUE(find_in_list("failoverGroupSpare_id", ss.id, cache_.get_db_pairings()));
        }
        // Pairings refer to the protected members and the spares, so they are removed before both.
        fdb::objects<FailedOverServer>().remove();
        fdb::objects<FailoverGroupServer>().remove();
        fdb::objects<FailoverGroupSpare>().remove();
    }
}

TEST_P(FailoverWorkersTest, TwoProtectedServersShareOneStandbySpare) {
    auto g = fgroup(30), other = fgroup(30);
    auto p1s = recorder(), p2s = recorder(), busy = recorder(), pinned = recorder(),
         elsewhere = recorder(), ss = recorder();
    auto p1 = protect(g, p1s);
    auto p2 = protect(g, p2s);
    // Spares that do not qualify: paired already, not standby, another group.
    spare(g, busy);
    spare(g, pinned);
    spare(other, elsewhere);
    spare(g, ss);
    // Belongs to the other group and serves only to occupy the busy spare with a pairing.
    auto holder = protect(other, recorder());
    pair(holder, busy.id);
    for (auto id : {busy.id, elsewhere.id, ss.id})
        cache_.set_server_failover_state(id, SPARE_STANDBY);
    cache_.set_server_failover_state(pinned.id, PINNED);
    for (auto id : {p1s.id, p2s.id})
        cache_.set_server_connection_status(id, false, ago(std::chrono::seconds(60)));
    cache_tables();
    monitor_->monitor();
    // By now the first pass has paired the spare in the cache. The second must neither pair the
    // same server again nor give the spare to the other one.
    monitor_->monitor();
    auto rows = fdb::objects<FailedOverServer>().order_by({"id"}).all();
    // The first row is the one made above for the busy spare. The second is the monitor's: the
    // protected member with the lower id got the spare, and the other goes without.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].failoverGroupServer_id, p1.id);
    EXPECT_EQ(rows[1].failoverGroupSpare_id, ss.id);
    EXPECT_FALSE(find_in_list("failoverGroupServer_id", p2.id, cache_.get_db_pairings()));
}

TEST_P(FailoverWorkersTest, DisconnectedWithoutATimeCountsFromFirstSight) {
    auto g = fgroup(30);
    auto ps = recorder(), ss = recorder(), foreign = recorder(), connected = recorder();
    protect(g, ps);
    protect(g, foreign);
    protect(g, connected);
    spare(g, ss);
    cache_.set_server_failover_state(ss.id, SPARE_STANDBY);
    // With no stored time the monitor has to start counting at its own first pass. Passes follow
    // at 0, 30 and 31 seconds, and only the last exceeds the timeout of 30.
    cache_.set_server_connection_status(ps.id, false, std::nullopt);
    // This server and the connected one have times far beyond the timeout, but one has another
    // owner and the other is online. There is a single spare, so pairing either of them by mistake
    // would take it away.
    cache_.set_server_connection_status(foreign.id, false, ago(std::chrono::hours(1)));
    cache_.set_server_connection_status(connected.id, true, ago(std::chrono::hours(1)));
    foreign_.insert(foreign.id);
    cache_tables();
    monitor_->monitor();
    now_ += std::chrono::seconds(30);
    monitor_->monitor();
    EXPECT_EQ(fdb::objects<FailedOverServer>().count(), 0);
    now_ += std::chrono::seconds(1);
    monitor_->monitor();
    auto rows = fdb::objects<FailedOverServer>().all();
    ASSERT_EQ(rows.size(), 1u);
    // The pairing names the member row, so the server behind it is looked up before it is
    // compared.
    EXPECT_EQ(fdb::objects<FailoverGroupServer>()
                  .get("id", Value(rows[0].failoverGroupServer_id))
                  .server_id,
              ps.id);
}

TEST_P(FailoverWorkersTest, RefusedPairingInsertLeavesTheCacheAsItWas) {
    auto g = fgroup(30);
    auto ps = recorder(), ss = recorder(), rival = recorder();
    auto p = protect(g, ps);
    auto r = protect(g, rival);
    spare(g, ss);
    cache_.set_server_failover_state(ss.id, SPARE_STANDBY);
    cache_.set_server_connection_status(ps.id, false, ago(std::chrono::seconds(60)));
    // Has to come before the rival's pairing is saved, so that the cache still shows the spare as
    // free and the monitor tries to insert.
    cache_tables();
    // Another process paired the spare after the last reload.
    pair(r, ss.id);
    monitor_->monitor();
    // The pairing goes into the cache only after the insert has succeeded. An entry without a row
    // would make the manager act on a failover that the database does not hold.
    EXPECT_TRUE(cache_.get_db_pairings().empty());
    auto rows = fdb::objects<FailedOverServer>().all();
    // Only the rival's pairing is there: the database refuses a second one for the same spare, and
    // the monitor's attempt leaves no row behind.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].failoverGroupServer_id, r.id);
    (void)p;
}

// Runs every test of the fixture once for each engine the run provides and names the run after
// that engine, so a failure shows which database it happened on.
INSTANTIATE_TEST_SUITE_P(Engines, FailoverWorkersTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::failover
