// The identity-provider push inside the importer host against simulated recorders: what a push
// leaves on recorders in different parts of the group tree, what a second push writes again,
// where each refusal of the recorder ends the push, and the host's periodic repair over every
// connected recorder.
#include "oauth_sim_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

// Adds nothing to the fixture; the name ties the tests to their own instantiation below. The test
// thread is also the host's polling thread, so a push moves on only inside pass_until(), either
// directly or through push(). Results are read from the simulated recorder's state and from its
// operation counters, compared before and after a push.
class OAuthPushSimTest : public OAuthSimTest {};

// The tree is A with child A1, and B beside A. One association sits at the root, two at A (one of
// them without a role) and one at B, so each recorder's expected list shows which ancestors count.
// The three recorders also start differently: an "idp01" entry to overwrite, a foreign entry to
// remove, and no entry at all.
TEST_P(OAuthPushSimTest, APushLeavesTheEntryKeySetAndTheMappingsOfTheRecordersSubtree) {
    const auto provider = save_provider();
    const auto a = group("A", false, false);
    const auto a1 = child("A1", a.id);
    const auto b = group("B", false, false);
    const auto admin = role("Full Admin");
    const auto guard = role("Night Guard");  // custom
    associate("admins", a.id, admin.id);
    associate("guards", organization::ROOT_GROUP_ID, guard.id);
    associate("nobody", a.id, std::nullopt);
    associate("bees", b.id, admin.id);

    // The generated recorder holds "idp01" with other values and two mappings of its own.
    auto [in_a1, in_a1_row] = recorder("SIM-A1", a1.id, json::object());
    auto [in_b, in_b_row] = recorder("SIM-B", b.id, json::object(),
                                     {{"idps",
                                       {{{"name", "corp"},
                                         {"issuerUrl", "https://corp.test"},
                                         {"roles", pairs({{"x", "y"}})}}}}});
    auto [in_a, in_a_row] = recorder("SIM-A", a.id, json::object(), {{"idps", json::array()}});

    // Counters stand in for the placeholder steps, so the test sees which associations the push
    // hands to them without placeholder work being done. They are locals captured by reference, so
    // no push may run with these steps once the test body has returned; TearDown resets them.
    std::map<std::string, int> ensured;
    int healed = 0;
    OAuthPlaceholderSteps steps;
    steps.self_heal = [&](const std::vector<OAuthAssociationData>& all, const RunDbQuery&,
                          const utils::Logger&) { healed += static_cast<int>(all.size()); };
    steps.ensure = [&](const OAuthAssociationData& x, const RunDbQuery&, const utils::Logger&) {
        ++ensured[x.row.oauth_group];
        return true;
    };
    set_oauth_placeholder_steps(steps);

    make_host(1h);
    ASSERT_TRUE(pass_until(
        [&] { return ready(in_a1_row.id) && ready(in_b_row.id) && ready(in_a_row.id); }));

    // The first through the listener's row, as another process asks for it.
    EXPECT_EQ(host_->listener()->handle({{"type", "server_action"},
                                         {"function_name", "sync_oauth_to_server"},
                                         {"kwargs", {{"server_id", in_a1_row.id}}}}),
              (json{{"result", true}}));
    // The listener's true cannot mean that the push is done, because this same thread has to poll
    // before the action runs. The success line in the log is what marks its end.
    ASSERT_TRUE(pass_until(
        [&] { return count_lines("Successfully synced OAuth config to server SIM-A1") == 1; }));
    EXPECT_TRUE(push(in_b_row.id));
    EXPECT_TRUE(push(in_a_row.id));

    // Both provider documents are expected as their dumped text, not as nested objects. Mappings
    // are left out because they differ per recorder, and a key not listed here is not compared.
    const json expected_entry = {{"name", "idp01"},
                                 {"issuerUrl", provider.issuer_url},
                                 {"clientIdAg", "kn-desktop"},
                                 {"clientIdCc", "kn-service"},
                                 {"scopeAg", "openid profile"},
                                 {"roleAryPathAg", "groups"},
                                 {"enabled", true},
                                 {"metadata", kDiscovery.dump()},
                                 {"jwks", kKeys.dump()}};
    struct Case {
        const json* sim;
        json roles;
    };
    // "nobody" appears in no list because an association without a role gives no mapping. The
    // order matters too, since JSON arrays compare element by element.
    const Case cases[] = {
        // An ancestor's association maps; a sibling's does not.
        {&in_a1, pairs({{"admins", "Full Admin"}, {"guards", "Night Guard"}})},
        {&in_b, pairs({{"guards", "Night Guard"}, {"bees", "Full Admin"}})},
        {&in_a, pairs({{"admins", "Full Admin"}, {"guards", "Night Guard"}})},
    };
    for (const auto& c : cases) {
        const json list = idps(*c.sim);
        ASSERT_EQ(list.size(), 1u) << list.dump();  // the foreign entry is gone
        for (const auto& [k, v] : expected_entry.items())
            EXPECT_EQ(list[0][k], v) << (*c.sim)["serial"] << " " << k;
        EXPECT_EQ(list[0]["roles"], c.roles) << (*c.sim)["serial"];
    }
    // The custom role's placeholder is ensured once per push that maps it; the built-in never.
    EXPECT_EQ(ensured, (std::map<std::string, int>{{"guards", 3}}));
    // The healing step gets every association, not just those that map to the recorder: 3 pushes
    // times 4 rows is 12, with "nobody" and the other branch's rows counted each time.
    EXPECT_EQ(healed, 3 * 4);

    // Again: an equal entry is not written, the key set is, the mappings are replaced.
    const json before = received(in_a1);
    EXPECT_TRUE(push(in_a1_row.id));
    // The recorder's counters run on from the first push, so only the difference counts. Both
    // mappings, admins and guards, are deleted and added again although nothing changed, hence 2
    // and 2.
    EXPECT_EQ(delta(before, received(in_a1)), (json{{"setidp", 0},
                                                    {"deleteidp", 0},
                                                    {"setjwks", 1},
                                                    {"deleterole", 2},
                                                    {"addoauthrole", 2}}));
    EXPECT_EQ(roles_of(idps(in_a1)), cases[0].roles);

    // A changed groups claim alone rewrites the entry in place.
    fdb::objects<oauth::OAuthProvider>().update({{"groups_claim_name", Value("roles")}});
    const json again = received(in_a1);
    EXPECT_TRUE(push(in_a1_row.id));
    EXPECT_EQ(delta(again, received(in_a1))["setidp"], 1);
    EXPECT_EQ(idps(in_a1)[0]["roleAryPathAg"], "roles");
    // Rewriting the entry must not leave it without its key set.
    EXPECT_EQ(idps(in_a1)[0]["jwks"], kKeys.dump());
}

// Five pushes that must return false, each stopping at a different point. The operation counts
// show how far a push got, and the failure hook separates a recorder that was connected but
// refused or was not ready (1 call) from a server without a connection or a row (0 calls).
TEST_P(OAuthPushSimTest, EachRefusalEndsThePushWhereItHappens) {
    save_provider();
    const auto a = group("A", false, false);
    const auto admin = role("Full Admin");
    associate("admins", a.id, admin.id);
    associate("ops", a.id, role("Power User").id);

    const json foreign = {{"idps", {{{"name", "corp"}, {"roles", pairs({{"x", "y"}})}}}}};
    auto [undeletable, undeletable_row] =
        recorder("SIM-UNDELETABLE", a.id, json::object(), foreign);
    sim_->Must({{"cmd", "fault"},
                {"id", undeletable["id"]},
                {"failOp", {{"op", "deleteidp"}, {"rc", -6}}}});
    auto [one_add_fails, one_add_fails_row] =
        recorder("SIM-ADDFAILS", a.id, json::object(), {{"idps", json::array()}});
    // With a count of 1 only the first addition, admins, is refused, so the one for ops can show
    // that the loop carries on.
    sim_->Must({{"cmd", "fault"},
                {"id", one_add_fails["id"]},
                {"failOp", {{"op", "addoauthrole"}, {"rc", -35}, {"count", 1}}}});
    auto [loading, loading_row] = recorder("SIM-LOADING", a.id, json::object(), {{"version", ""}});
    // This row exists but belongs to importer 2, so the lookup finds the server while this host
    // has no connection for it. The id 987654 further down has no row at all.
    server::Server elsewhere = server("ELSEWHERE", a.id);
    move_to_importer(elsewhere.id, 2);

    logger_->set_level(spdlog::level::debug);
    make_host(1h);
    // The loading recorder is awaited only as connected: with an empty version it does not become
    // ready, and waiting for that would fail the test here.
    ASSERT_TRUE(pass_until([&] {
        return ready(undeletable_row.id) && ready(one_add_fails_row.id) &&
               IsServerConnected(loading_row.id);
    }));

    struct Case {
        std::int64_t server_id;
        const json* sim;
        std::string line;
        int failures;  // calls of the failure hook
        json writes;   // the identity-provider operations the recorder received
    };
    // All five operations are spelled out, zeros included, because delta() returns all five and
    // the objects are compared whole.
    const json nothing = {
        {"setidp", 0}, {"deleteidp", 0}, {"setjwks", 0}, {"deleterole", 0}, {"addoauthrole", 0}};
    // The refused deletion shows the order of the steps: the foreign entry goes first, so after
    // that failure neither entry, key set nor mappings are attempted. In the second case one
    // refused mapping makes the whole push false although the rest was written.
    const Case cases[] = {
        {undeletable_row.id,
         &undeletable,
         "Failed to delete non-KN OAuth IDP from server SIM-UNDELETABLE: zqAPI error -6 (ADD_IDP)",
         1,
         {{"setidp", 0}, {"deleteidp", 1}, {"setjwks", 0}, {"deleterole", 0}, {"addoauthrole", 0}}},
        // The first addition fails, the second is still made.
        {one_add_fails_row.id,
         &one_add_fails,
         "Failed to add OAuth role mapping admins: zqAPI error -35 (MALFORMED_REQ)",
         1,
         {{"setidp", 1}, {"deleteidp", 0}, {"setjwks", 1}, {"deleterole", 0}, {"addoauthrole", 2}}},
        {loading_row.id, &loading,
         "Skipping OAuth sync for server SIM-LOADING: zqAPI session not yet fully established", 1,
         nothing},
        {elsewhere.id, nullptr,
         "Server " + std::to_string(elsewhere.id) +
             " not present in server_connections, skipping OAuth sync",
         0, json()},
        {987654, nullptr, "Could not find server with id 987654 for OAuth sync", 0, json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const json before = c.sim ? received(*c.sim) : json();
        int failures = 0;
        EXPECT_FALSE(push(c.server_id, &failures));
        // The count covers the whole log, so 1 also proves that no earlier case produced this
        // line.
        EXPECT_EQ(count_lines(c.line), 1);
        EXPECT_EQ(failures, c.failures);
        if (c.sim) {
            EXPECT_EQ(delta(before, received(*c.sim)), c.writes);
        }
    }
    EXPECT_EQ(idps(undeletable)[0]["name"], "corp");
    EXPECT_EQ(roles_of(idps(one_add_fails)), pairs({{"ops", "Power User"}}));

    // Once the recorder has loaded its configuration the push goes through.
    sim_->Must({{"cmd", "patch"}, {"id", loading["id"]}, {"state", {{"version", "9.4.1"}}}});
    // Polling has to continue after the patch for the session to take in the version; the same
    // connection then accepts the push.
    EXPECT_TRUE(pass_until([&] { return ready(loading_row.id); }));
    EXPECT_TRUE(push(loading_row.id));
    EXPECT_EQ(roles_of(idps(loading)), pairs({{"admins", "Full Admin"}, {"ops", "Power User"}}));
}

// No push is requested here, so the mappings can only come from the repair hook. The recorders
// start with empty lists, so an entry left over from before cannot satisfy the check.
TEST_P(OAuthPushSimTest, TheRefreshRepairsEveryConnectedRecorder) {
    save_provider();
    const auto a = group("A", false, false);
    associate("admins", a.id, role("Full Admin").id);
    std::vector<std::pair<json, server::Server>> recorders;
    for (int i = 0; i < 4; ++i)
        recorders.push_back(
            recorder("SIM-R" + std::to_string(i), a.id, json::object(), {{"idps", json::array()}}));
    // Set before make_host(), so that the hook is in place when the host is built.
    extra_hooks_ = [this](ImporterHooks& hooks) {
        add_oauth_repair(hooks, make_run_db_query(*tdb_->db), logger_);
    };
    make_host(1s);
    for (const auto& [sim, row] : recorders) {
        EXPECT_TRUE(pass_until([&] {
            const json list = idps(sim);
            // The size is tested first because the list stays empty until the repair reaches this
            // recorder, and list[0] would then have nothing to read.
            return list.size() == 1 && list[0]["roles"] == pairs({{"admins", "Full Admin"}});
        })) << idps(sim).dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, OAuthPushSimTest, ::testing::ValuesIn(sim_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
