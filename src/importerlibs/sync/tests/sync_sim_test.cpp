// The synchronisation inside the importer host with simulated recorders: a recorder's
// configuration reaches the driver through the user-updates queue, the feature ends as each
// mode wants it, a foreign owner is recorded and released once marked, a recorder without
// ownership support is left alone without a line, and every library call stays on the polling
// thread. Then thirty recorders in three groups: the ownership calls the recorders received
// equal the recorder operations the passes yielded, the stored owners match the recorders, and
// passes over unchanged recorders call and write nothing.
#include "sync_sim_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

TEST_P(SyncSimTest, EachModeEndsWithTheFeatureWhereItBelongs) {
    const auto take = group("Take", true, true);         // AutoResolveAndRemove
    const auto resolve = group("Resolve", true, false);  // AutoResolve
    const auto manual = group("Manual", false, false);   // ManuallyResolve
    // The simulator keeps one owner record per recorder; the recorder that is to be taken has
    // its failover feature under the group's name already, so that record is the group's.
    auto [taken, taken_row] =
        recorder("SIM-TAKE", take.id, {{"ownerGuid", owner_of(take)}, {"features", 2}});
    auto [held, held_row] =
        recorder("SIM-HELD", resolve.id, {{"ownerGuid", owner_of(resolve)}, {"features", 1}});
    auto [foreign, foreign_row] =
        recorder("SIM-FOREIGN", manual.id, {{"ownerGuid", "OTHER"}, {"features", 1}});
    auto [refusing, refusing_row] = recorder("SIM-REFUSING", take.id, json::object());
    sim_->Must({{"cmd", "fault"},
                {"id", refusing["id"]},
                {"failOp", {{"op", "setownership"}, {"rc", -2}}}});

    zqapi_binding::testing::Hooks hooks;
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    hooks.zqtest_ResetCallingThreads();
    make_host(1s);

    EXPECT_TRUE(pass_until([&] { return holds_feature(state(taken), owner_of(take)); }))
        << state(taken).dump();
    EXPECT_TRUE(pass_until([&] { return feature_free(state(held)); })) << state(held).dump();
    ASSERT_TRUE(pass_until([&] { return records(foreign_row.id).size() == 1; }));
    passes_for(3s);  // refreshes pass: the unmarked record stays, the other owner keeps it
    EXPECT_EQ(records(foreign_row.id).size(), 1u);
    EXPECT_TRUE(holds_feature(state(foreign), "OTHER"));
    EXPECT_TRUE(records(refusing_row.id).empty());
    EXPECT_EQ(count_lines("failed to"), 0) << "-2 is neither logged nor recorded";
    EXPECT_GT(driver_->counts().passes, 0u);

    // Marked as the page action marks it: released under the other owner's name at a refresh,
    // and the record goes at the pass that finds the feature free.
    auto marked = records(foreign_row.id)[0];
    marked.syncWithServer = fdb::now() + std::chrono::seconds(30);
    fdb::save(marked, {.update_fields = {"syncWithServer"}});
    EXPECT_TRUE(pass_until([&] { return feature_free(state(foreign)); })) << state(foreign).dump();
    EXPECT_TRUE(pass_until([&] { return records(foreign_row.id).empty(); }));

    std::vector<std::int64_t> callers(8);
    callers.resize(
        std::min<std::size_t>(hooks.zqtest_CallingThreads(callers.data(), callers.size()), 8));
    EXPECT_EQ(callers, std::vector<std::int64_t>{static_cast<std::int64_t>(::syscall(SYS_gettid))})
        << "the library was called off the polling thread";
}

TEST_P(SyncSimTest, ThirtyRecordersInThreeGroupsCountedCallForCall) {
    const auto take = group("Take", true, true);
    const auto resolve = group("Resolve", true, false);
    const auto manual = group("Manual", false, false);
    struct Member {
        json sim;
        server::Server row;
        const organization::EnterpriseGroup* group;
    };
    std::vector<Member> members;
    for (int i = 0; i < 10; ++i) {
        auto [a, ar] = recorder("SIM-T" + std::to_string(i), take.id,
                                {{"ownerGuid", owner_of(take)}, {"features", 2}});
        members.push_back({a, ar, &take});
        auto [b, br] = recorder("SIM-R" + std::to_string(i), resolve.id,
                                {{"ownerGuid", owner_of(resolve)}, {"features", 1}});
        members.push_back({b, br, &resolve});
        auto [c, cr] = recorder("SIM-M" + std::to_string(i), manual.id,
                                {{"ownerGuid", "OTHER"}, {"features", 1}});
        members.push_back({c, cr, &manual});
    }
    // The calls the synchronisation makes, told from the importer's own ownership calls of its
    // reads by the names they act under.
    const std::set<std::string> sync_names = {owner_of(take), owner_of(resolve), owner_of(manual),
                                              "OTHER"};
    auto sync_calls = [&] {
        std::int64_t n = 0;
        const json listed = sim_->Must({{"cmd", "list"}});
        for (const auto& r : listed["recorders"])
            for (const auto& [name, count] : r["ownershipCalls"].items())
                if (sync_names.count(name)) n += count.get<std::int64_t>();
        return n;
    };
    auto settled = [&] {
        for (const auto& m : members) {
            const json st = state(m.sim);
            if (m.group == &take && !holds_feature(st, owner_of(take))) return false;
            if (m.group == &resolve && !feature_free(st)) return false;
            if (m.group == &manual && records(m.row.id).size() != 1) return false;
        }
        return static_cast<std::uint64_t>(sync_calls()) == driver_->counts().server_pairs;
    };
    // The driver's operations go out at refreshes (a pass drops the reads from before its
    // operations ran), so refreshes come as often as a pass over thirty recorders allows.
    make_host(100ms);
    ASSERT_TRUE(pass_until(settled))
        << "calls " << sync_calls() << ", server pairs " << driver_->counts().server_pairs;
    auto repeated = [&] {
        std::string out;
        const json listed = sim_->Must({{"cmd", "list"}});
        for (const auto& r : listed["recorders"])
            for (const auto& [name, count] : r["ownershipCalls"].items())
                if (sync_names.count(name) && count.get<std::int64_t>() > 1)
                    out += r.value("serial", r.value("name", std::string("?"))) + " " + name +
                           " x" + std::to_string(count.get<std::int64_t>()) + "; ";
        return out;
    };
    EXPECT_EQ(driver_->counts().server_pairs, 20u)
        << "one take or relinquish per recorder; repeated: " << repeated();
    for (const auto& m : members) {
        const bool foreign = state(m.sim)["ownership"].value("ownerGuid", "") == "OTHER";
        EXPECT_EQ(records(m.row.id).size(), foreign ? 1u : 0u) << m.row.name;
    }

    // Passes over unchanged recorders: no call, no write.
    const auto before = driver_->counts();
    const auto calls = sync_calls();
    const auto until_passes = before.passes + 3;
    ASSERT_TRUE(pass_until([&] { return driver_->counts().passes >= until_passes; }));
    EXPECT_EQ(sync_calls(), calls);
    EXPECT_EQ(driver_->counts().server_pairs, before.server_pairs);
    EXPECT_EQ(driver_->counts().db_pairs, before.db_pairs);
    EXPECT_EQ(driver_->counts().failed_passes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncSimTest, ::testing::ValuesIn(sim_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
