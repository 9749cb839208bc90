// The failover service beside `importer --id 1` on PostgreSQL, with two simulated recorders in
// one failover group: a spare whose recorder offers less memory and another software version than
// the protected recorder, and whose failover feature another installation holds, shows those
// issues and one ownership conflict; the protected recorder's failover feature is taken.
#include <spawn.h>

#include <set>

#include "failover_site.hpp"
#include "ownership/models.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;

// The failover site's short periods and pass lines; the failover program is started here on
// its own rather than by the service host.
class FailoverFitnessTest : public FailoverSiteTest {
  protected:
    void TearDown() override {
        stop_process(failover_pid_, SIGKILL);
        FailoverSiteTest::TearDown();
    }
    void start_failover() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "failover.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string program = KN_FAILOVER_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&failover_pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    std::set<std::int64_t> issues(const failover::FailoverGroupServer& member,
                                  const server::Server& spare) {
        std::set<std::int64_t> out;
        for (const auto& i : fdb::objects<failover::SpareServerIssue>()
                                 .filter("failoverGroupServer", Value(member.id))
                                 .filter("failoverGroupSpare", Value(spare.id))
                                 .all())
            out.insert(i.compatibilityIssueType_id);
        return out;
    }

    pid_t failover_pid_ = -1;
};

TEST_F(FailoverFitnessTest, AnUnfitSpareShowsItsIssuesAndAForeignOwnerOneConflict) {
    auto sims = start_recorders(2, 1, "FIT");
    sim_->Must({{"cmd", "patch"},
                {"id", sims[0]["id"]},
                {"notify", false},
                {"state",
                 {{"version", "9.3.0"},
                  {"platform", {{"memoryMb", 2048}}},
                  {"ownership", {{"ownerGuid", "KTR-ELSEWHERE"}, {"features", 2}}}}}});
    auto spare_server = add_recorder(sims[0]);
    auto protected_server = add_recorder(sims[1]);
    failover::FailoverGroup group;
    group.name = "fitness";
    fdb::save(group);
    failover::FailoverGroupSpare spare;
    spare.server_id = spare_server.id;
    spare.failoverGroup_id = group.id;
    fdb::save(spare, {.force_insert = true});
    failover::FailoverGroupServer member;
    member.server_id = protected_server.id;
    member.failoverGroup_id = group.id;
    fdb::save(member);

    start_failover();
    start_importer();
    // Version (2) and Memory (3) from the comparison, Not Supported (1) for the conflict.
    EXPECT_TRUE(wait_until([&] { return issues(member, spare_server).size() == 3; }, 120s, 100ms));
    EXPECT_EQ(issues(member, spare_server), (std::set<std::int64_t>{1, 2, 3}));
    auto conflicts = [&] {
        return fdb::objects<ownership::CorruptFeatureOwnership>()
            .filter("featureType", Value(ownership::FAILOVER_FEATURE_ID))
            .all();
    };
    ASSERT_EQ(conflicts().size(), 1u);
    EXPECT_EQ(conflicts()[0].server_id, spare_server.id);
    // The protected recorder, held by nobody, is taken; the spare stays with its owner.
    auto owner = [&](const json& sim) {
        return sim_->Must({{"cmd", "state"}, {"id", sim["id"]}})["state"]["ownership"];
    };
    EXPECT_TRUE(wait_until(
        [&] {
            auto o = owner(sims[1]);
            return o["ownerGuid"].get<std::string>().starts_with("KTR-") &&
                   (o["features"].get<int>() & 2) != 0;
        },
        60s, 100ms))
        << owner(sims[1]);
    EXPECT_EQ(owner(sims[0])["ownerGuid"], "KTR-ELSEWHERE");
    // Later passes add nothing: two whole passes of the cache reload, the ownership check and
    // the comparison, each begun after the state above was reached.
    ASSERT_TRUE(wait_for_passes_of_each(
        {"Poller", "FailoverOwnership", "FailoverCompatibilityManager"}, 2, 60s));
    EXPECT_EQ(conflicts().size(), 1u);
    EXPECT_EQ(issues(member, spare_server), (std::set<std::int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kestrane::tests
