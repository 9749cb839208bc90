// The scheduled identity-provider sync of one importer under a fake clock, against simulated
// recorders in the importer host: when a full pass runs, what a recorder connecting later gets,
// how a failed replacement of a foreign entry is written back to that recorder alone, which
// mappings are orphans, and that every recorder call stays on the polling thread.
#include "importerlibs/oauth/oauth_sync_thread.hpp"
#include "oauth_sim_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using Clock = OAuthSyncThread::Clock;

class OAuthSyncThreadSimTest : public OAuthSimTest {
  protected:
    void TearDown() override {
        thread_.reset();
        OAuthSimTest::TearDown();
    }
    OAuthSyncThread& sync_thread(OAuthSyncThreadOptions o = {}) {
        o.clock = [this] { return now_; };
        o.sync_interval_minutes = 30;
        thread_ = std::make_unique<OAuthSyncThread>(1, host_->queues().server_actions,
                                                    make_run_db_query(*tdb_->db), logger_,
                                                    host_->shutting_down(), std::move(o));
        return *thread_;
    }
    void check() {
        while_polling([this] { thread_->run_periodic_check(); });
    }
    bool due() {
        bool out = false;
        while_polling([&] { out = thread_->should_sync_now(); });
        return out;
    }

    Clock::time_point now_ = Clock::time_point(std::chrono::hours(500000));
    std::unique_ptr<OAuthSyncThread> thread_;
};

TEST_P(OAuthSyncThreadSimTest, FullPassesComeWithChangesOrTheIntervalAndLateRecordersAlone) {
    save_provider();
    const auto a = group("A", false, false);
    const auto admin = role("Full Admin");
    associate("admins", a.id, admin.id);
    auto [first, first_row] =
        recorder("SIM-FIRST", a.id, json::object(), {{"idps", json::array()}});
    make_host(1h);
    ASSERT_TRUE(pass_until([&] { return ready(first_row.id); }));

    // The loop: the configuration is backed up at the start, the first check comes one wait
    // later and, with no pass yet, runs one.
    OAuthSyncThreadOptions o;
    int waits = 0;
    o.wait = [&](const workers::ShutdownEvent&, std::chrono::milliseconds d) {
        if (++waits == 2) return true;
        now_ += d;
        return false;
    };
    auto& t = sync_thread(o);
    const auto started = now_;
    while_polling([&] { t.run(); });
    ASSERT_TRUE(t.last_sync_time());
    EXPECT_EQ(*t.last_sync_time(), started + std::chrono::seconds(60));
    EXPECT_EQ(t.synced_servers(), (std::set<std::int64_t>{first_row.id}));
    EXPECT_EQ(roles_of(idps(first)), pairs({{"admins", "Full Admin"}}));
    EXPECT_EQ(idps(first)[0]["jwks"], kKeys.dump());

    // A new secret alone is no change: it waits for the interval.
    fdb::objects<oauth::OAuthProvider>().update({{"private_client_secret", Value("other")}});
    now_ += std::chrono::minutes(29);
    EXPECT_FALSE(due());
    now_ += std::chrono::minutes(1);
    EXPECT_TRUE(due());
    now_ -= std::chrono::minutes(1);

    // A recorder that connects later is pushed alone at the next check after it has loaded its
    // configuration; while it still loads it is left for a later check.
    auto [late, late_row] =
        recorder("SIM-LATE", a.id, json::object(), {{"idps", json::array()}, {"version", ""}});
    ASSERT_TRUE(pass_until([&] { return IsServerConnected(late_row.id); }));
    check();
    EXPECT_EQ(t.synced_servers(), (std::set<std::int64_t>{first_row.id}));
    EXPECT_EQ(received(late)["setidp"], 0);
    sim_->Must({{"cmd", "patch"}, {"id", late["id"]}, {"state", {{"version", "9.4.1"}}}});
    ASSERT_TRUE(pass_until([&] { return ready(late_row.id); }));
    const json first_before = received(first);
    check();
    EXPECT_EQ(roles_of(idps(late)), pairs({{"admins", "Full Admin"}}));
    EXPECT_EQ(delta(first_before, received(first))["setjwks"], 0) << "no full pass ran";
    EXPECT_EQ(count_lines("Starting OAuth sync for single server " + std::to_string(late_row.id)),
              1);

    // An association change is noticed at the next check: a full pass maps it in place.
    associate("guards", a.id, role("Night Guard").id);
    EXPECT_TRUE(due());
    const json before = received(first);
    check();
    EXPECT_EQ(roles_of(idps(first)), pairs({{"admins", "Full Admin"}, {"guards", "Night Guard"}}));
    EXPECT_EQ(delta(before, received(first)), (json{{"setidp", 0},
                                                    {"deleteidp", 0},
                                                    {"setjwks", 1},
                                                    {"deleterole", 0},
                                                    {"addoauthrole", 1}}));
    EXPECT_FALSE(due());
}

TEST_P(OAuthSyncThreadSimTest, AFailedReplacementIsWrittenBackAndOnlyOrphansOfPastPassesGo) {
    save_provider();
    const auto a = group("A", false, false);
    const auto admin = role("Full Admin");
    associate("g1", a.id, admin.id);
    associate("g2", a.id, admin.id);
    associate("g3", a.id, admin.id);
    const json corp = {{"idps",
                        {{{"name", "corp"},
                          {"issuerUrl", "https://corp.test"},
                          {"roleAryPathAg", "memberOf"},
                          {"roles", pairs({{"c1", "Live Only"}, {"c2", "Power User"}})}}}}};
    auto [failing, failing_row] = recorder("SIM-FAILING", a.id, json::object(), corp);
    auto [other, other_row] = recorder("SIM-OTHER", a.id, json::object(), corp);
    // The addition of "idp01" fails once; the writing back of the foreign entry then succeeds.
    sim_->Must({{"cmd", "fault"},
                {"id", failing["id"]},
                {"failOp", {{"op", "setidp"}, {"rc", -6}, {"count", 1}}}});

    zqapi_binding::testing::Hooks hooks;
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    make_host(1h);
    ASSERT_TRUE(pass_until([&] { return ready(failing_row.id) && ready(other_row.id); }));
    hooks.zqtest_ResetCallingThreads();

    auto& t = sync_thread();
    while_polling([&] { t.force_sync(); });
    const json back = idps(failing);
    ASSERT_EQ(back.size(), 1u) << back.dump();
    EXPECT_EQ(back[0]["name"], "corp");
    EXPECT_EQ(back[0]["roleAryPathAg"], "memberOf");
    EXPECT_EQ(back[0]["roles"], pairs({{"c1", "Live Only"}, {"c2", "Power User"}}));
    const json replaced = idps(other);
    ASSERT_EQ(replaced.size(), 1u) << replaced.dump();
    EXPECT_EQ(replaced[0]["name"], "idp01");
    EXPECT_EQ(replaced[0]["roles"],
              pairs({{"g1", "Full Admin"}, {"g2", "Full Admin"}, {"g3", "Full Admin"}}));
    EXPECT_EQ(count_lines("OAuth sync completed with some failures for importer 1"), 1);

    // A mapping the system never wrote stays; the two deleted associations' mappings go.
    sim_->Must({{"cmd", "patch"},
                {"id", other["id"]},
                {"notify", false},
                {"state",
                 {{"idps",
                   {{{"name", "idp01"},
                     {"issuerUrl", "https://idp.example.test/realm"},
                     {"clientIdAg", "kn-desktop"},
                     {"clientIdCc", "kn-service"},
                     {"scopeAg", "openid profile"},
                     {"roleAryPathAg", "groups"},
                     {"roles", pairs({{"g1", "Full Admin"},
                                      {"g2", "Full Admin"},
                                      {"manual", "Live Only"},
                                      {"g3", "Full Admin"}})}}}}}}});
    fdb::objects<oauth::OAuthGroupAssociation>()
        .filter(fdb::Q("oauth_group__in", std::vector<Value>{Value("g1"), Value("g2")}))
        .remove();
    check();
    EXPECT_EQ(roles_of(idps(other)), pairs({{"manual", "Live Only"}, {"g3", "Full Admin"}}));
    EXPECT_EQ(count_lines("Removed orphaned OAuth role mapping: g"), 2);

    std::vector<std::int64_t> callers(8);
    callers.resize(
        std::min<std::size_t>(hooks.zqtest_CallingThreads(callers.data(), callers.size()), 8));
    EXPECT_EQ(callers, std::vector<std::int64_t>{static_cast<std::int64_t>(::syscall(SYS_gettid))})
        << "the library was called off the polling thread";
}

INSTANTIATE_TEST_SUITE_P(Engines, OAuthSyncThreadSimTest, ::testing::ValuesIn(sim_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
