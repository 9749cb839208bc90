// The installation's identity provider on simulated recorders served by `importer --id 1`: a
// provider saved in this process reaches every recorder through the requests its save sends,
// each recorder ends with the entry, key set and mappings of its part of the group tree; then
// twenty recorders and fifty association changes, counted write for write at the simulator.
#include "importer_site.hpp"
#include "oauth/models.hpp"
#include "organization/models.hpp"
#include "organization/tree.hpp"

namespace kestrane::tests {
namespace {

using json = nlohmann::json;

const json kDiscovery = {{"issuer", "https://idp.example.test/realm"},
                         {"jwks_uri", "https://idp.example.test/realm/certs"}};
const json kKeys = {{"keys", json::array({{{"kid", "k1"}, {"kty", "RSA"}}})}};

json pairs(const std::vector<std::pair<std::string, std::string>>& list) {
    json out = json::array();
    for (const auto& [group, role] : list) out.push_back(json::array({group, role}));
    return out;
}

class ImporterOAuthPushTest : public ImporterSiteTest {
  protected:
    void SetUp() override {
        // The importer's own periodic repair stays out of the counts.
        ::setenv("_KN_IMPORTER_REFRESH_SECONDS", "3600", 1);
        ImporterSiteTest::SetUp();
    }
    void TearDown() override {
        ImporterSiteTest::TearDown();
        ::unsetenv("_KN_IMPORTER_REFRESH_SECONDS");
    }

    // The provider with both documents cached, so that no push fetches them.
    void save_provider() {
        oauth::OAuthProvider p;
        p.issuer_url = "https://idp.example.test/realm";
        p.public_client_id = "kn-desktop";
        p.private_client_id = "kn-service";
        p.private_client_secret = "unused";
        p.authorization_code_scope = "openid profile";
        p.openid_config = kDiscovery;
        p.openid_config_last_refreshed = fdb::now();
        p.jwks = kKeys;
        p.jwks_last_refreshed = fdb::now();
        fdb::save(p);
    }
    organization::EnterpriseGroup group(const std::string& name,
                                        std::int64_t parent = organization::ROOT_GROUP_ID) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    std::int64_t role_id(const std::string& name) {
        auto found =
            fdb::objects<organization::UserRole>().filter("name", fdb::Value(name)).first();
        if (found) return found->id;
        organization::UserRole r;
        r.name = name;
        r.group_id = organization::ROOT_GROUP_ID;
        fdb::save(r);
        return r.id;
    }
    // A simulated recorder with that state, and its row in the group.
    std::pair<json, server::Server> recorder(const std::string& serial, std::int64_t group_id,
                                             json state = json::object()) {
        json sim = sim_->Must({{"cmd", "start"},
                               {"recorders",
                                {{{"serial", serial},
                                  {"cameras", 0},
                                  {"adminPassword", kAdminPassword},
                                  {"state", state}}}}})["recorders"][0];
        server::Server s = add_recorder(sim);
        s.group_id = group_id;
        s.save();
        return {sim, s};
    }
    json state(const json& sim) {
        return sim_->Must({{"cmd", "state"}, {"id", sim["id"]}})["state"];
    }
    int received(const json& sim, const char* op) {
        return state(sim)["recorder"]["received"].value(op, 0);
    }
    bool connected(const std::vector<server::Server>& rows) {
        for (const auto& r : rows)
            if (stored_status(r.id) != 3) return false;
        return true;
    }
};

TEST_F(ImporterOAuthPushTest, AProviderSaveLeavesEachRecorderItsEntryKeySetAndSubtreeMappings) {
    const auto a = group("A");
    const auto a1 = group("A1", a.id);
    const auto b = group("B");
    const auto admin = role_id("Full Admin"), power = role_id("Power User");
    auto associate = [](const std::string& name, std::int64_t g, std::optional<std::int64_t> r) {
        oauth::OAuthGroupAssociation x;
        x.oauth_group = name;
        x.group_id = g;
        x.userRole_id = r;
        fdb::save(x);
    };
    associate("admins", a.id, admin);
    associate("ops", organization::ROOT_GROUP_ID, power);
    associate("nobody", a.id, std::nullopt);
    associate("bees", b.id, admin);
    // A custom role reaches the recorders through its placeholder user.
    associate("guards", a1.id, role_id("Night Guard"));

    // The generated recorder holds "idp01" with other values and two mappings of its own.
    auto [in_a1, in_a1_row] = recorder("OAUTH-A1", a1.id);
    auto [in_b, in_b_row] =
        recorder("OAUTH-B", b.id,
                 {{"idps", json::array({{{"name", "corp"}, {"roles", pairs({{"x", "y"}})}}})}});
    auto [undeletable, undeletable_row] =
        recorder("OAUTH-UNDELETABLE", a.id,
                 {{"idps", json::array({{{"name", "corp"}, {"roles", pairs({{"x", "y"}})}}})}});
    sim_->Must({{"cmd", "fault"},
                {"id", undeletable["id"]},
                {"failOp", {{"op", "deleteidp"}, {"rc", -6}}}});
    auto [loading, loading_row] = recorder("OAUTH-LOADING", a.id, {{"version", ""}});
    const json loading_before = state(loading)["idps"];

    start_importer();
    ASSERT_TRUE(wait_until(
        [&] {
            return connected({in_a1_row, in_b_row, undeletable_row, loading_row});
        },
        60s));
    ASSERT_TRUE(
        wait_until([&] { return log_count("Internal task message listener started") == 1; }, 10s));

    save_provider();

    const json entry = {{"name", "idp01"},
                        {"issuerUrl", "https://idp.example.test/realm"},
                        {"clientIdAg", "kn-desktop"},
                        {"clientIdCc", "kn-service"},
                        {"scopeAg", "openid profile"},
                        {"roleAryPathAg", "groups"},
                        {"enabled", true},
                        {"metadata", kDiscovery.dump()},
                        {"jwks", kKeys.dump()}};
    struct Case {
        const json* sim;
        json roles;  // an ancestor's association maps, a sibling's does not
    };
    const Case cases[] = {
        {&in_a1,
         pairs({{"admins", "Full Admin"}, {"ops", "Power User"}, {"guards", "Night Guard"}})},
        {&in_b, pairs({{"ops", "Power User"}, {"bees", "Full Admin"}})},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(wait_until(
            [&] {
                const json list = state(*c.sim)["idps"];
                return list.size() == 1 && list[0]["roles"] == c.roles;
            },
            20s))
            << state(*c.sim)["idps"].dump();
        const json list = state(*c.sim)["idps"];
        for (const auto& [k, v] : entry.items()) EXPECT_EQ(list[0][k], v) << k;
    }
    const auto placeholder = fdb::objects<organization::EnterpriseUser>()
                                 .filter("username", fdb::Value("guards__group"))
                                 .first();
    ASSERT_TRUE(placeholder);
    EXPECT_FALSE(placeholder->is_active);
    EXPECT_EQ(placeholder->group_id, a1.id);
    EXPECT_EQ(fdb::objects<organization::EnterpriseUser>()
                  .filter("username__endswith", fdb::Value("__group"))
                  .count(),
              1);
    // A foreign entry that cannot be deleted: nothing else is written.
    EXPECT_TRUE(wait_until(
        [&] {
            return log_count(
                       "Failed to delete non-KN OAuth IDP from server OAUTH-UNDELETABLE: "
                       "zqAPI error -6 (ADD_IDP)") == 1;
        },
        20s));
    EXPECT_EQ(state(undeletable)["idps"][0]["name"], "corp");
    for (const char* op : {"setidp", "setjwks", "addoauthrole", "deleterole"})
        EXPECT_EQ(received(undeletable, op), 0) << op;
    // A recorder still loading its configuration is left as it was.
    EXPECT_EQ(state(loading)["idps"], loading_before);
    for (const char* op : {"setidp", "setjwks", "addoauthrole", "deleterole"})
        EXPECT_EQ(received(loading, op), 0) << op;
    EXPECT_TRUE(importer_running());
}

// Twenty recorders in four groups, fifty association changes: every request a change sent is
// one push at its recorder (one key-set write each), each recorder's entry was added once, the
// mappings added less those deleted are what it holds, which is what the final associations
// give it; then the importer's scheduled pass over the unchanged recorders writes only their
// key sets.
TEST_F(ImporterOAuthPushTest, FiftyAssociationChangesOverTwentyRecordersCountedWriteForWrite) {
    constexpr int kRecorders = 20, kGroups = 4, kChanges = 50;
    save_provider();
    std::vector<organization::EnterpriseGroup> groups;
    for (int g = 0; g < kGroups; ++g) groups.push_back(group("G" + std::to_string(g)));
    const std::vector<std::string> role_names = {"Full Admin", "Power User", "Live Only"};
    std::vector<std::int64_t> roles;
    for (const auto& n : role_names) roles.push_back(role_id(n));
    std::vector<std::pair<json, server::Server>> recs;
    std::vector<server::Server> rows;
    for (int i = 0; i < kRecorders; ++i) {
        recs.push_back(recorder("COUNT-" + std::to_string(i), groups[i % kGroups].id,
                                {{"idps", json::array()}}));
        rows.push_back(recs.back().second);
    }
    // No timed check of the schedule within the test: the importer is asked for its check once
    // every change has been carried out (below), and a pass that came before is caught there.
    ::setenv("_KN_OAUTH_SYNC_CHECK_SECONDS", "3600", 1);
    start_importer();
    ::unsetenv("_KN_OAUTH_SYNC_CHECK_SECONDS");
    ASSERT_TRUE(wait_until([&] { return connected(rows); }, 60s));
    ASSERT_TRUE(
        wait_until([&] { return log_count("Internal task message listener started") == 1; }, 10s));

    // The requests each recorder is owed: a change reaches the recorders of its group's subtree
    // (all of them for the root), a move those of both groups.
    std::vector<int> owed(kRecorders, 0);
    auto owe = [&](std::int64_t group_id) {
        for (int i = 0; i < kRecorders; ++i)
            if (group_id == organization::ROOT_GROUP_ID || groups[i % kGroups].id == group_id)
                ++owed[i];
    };
    std::vector<oauth::OAuthGroupAssociation> made;
    std::optional<oauth::OAuthGroupAssociation> at_root;
    for (int i = 0; i < kChanges; ++i) {
        switch (i % 5) {
            case 0: {
                oauth::OAuthGroupAssociation a;
                a.oauth_group = "grp" + std::to_string(i);
                a.group_id = groups[i % kGroups].id;
                a.userRole_id = roles[i % 3];
                fdb::save(a);
                owe(a.group_id);
                made.push_back(a);
                break;
            }
            case 1: {
                auto& a = made.back();
                const std::int64_t from = a.group_id;
                a.group_id = groups[(i + 1) % kGroups].id;
                fdb::save(a);
                owe(from);
                owe(a.group_id);
                break;
            }
            case 2: {
                auto& a = made.back();
                a.userRole_id = roles[(i + 1) % 3];
                fdb::save(a);
                owe(a.group_id);
                break;
            }
            case 3: {
                oauth::OAuthGroupAssociation a;
                a.oauth_group = "all" + std::to_string(i);
                a.group_id = organization::ROOT_GROUP_ID;
                a.userRole_id = roles[0];
                fdb::save(a);
                owe(a.group_id);
                at_root = a;
                break;
            }
            case 4:
                fdb::remove(*at_root);
                owe(organization::ROOT_GROUP_ID);
                break;
        }
    }

    // Every request has been carried out once its recorder counts as many key-set writes.
    for (int i = 0; i < kRecorders; ++i)
        ASSERT_TRUE(wait_until([&] { return received(recs[i].first, "setjwks") >= owed[i]; }, 60s))
            << recs[i].second.name << ": " << received(recs[i].first, "setjwks") << " of "
            << owed[i];
    EXPECT_EQ(log_count("OAuth sync completed"), 0) << "the scheduled pass came too early";
    std::vector<json> before(kRecorders);
    for (int i = 0; i < kRecorders; ++i) {
        const auto& sim = recs[i].first;
        before[i] = state(sim)["recorder"]["received"];
        EXPECT_EQ(received(sim, "setjwks"), owed[i]) << recs[i].second.name;
        EXPECT_EQ(received(sim, "setidp"), 1) << recs[i].second.name;
        EXPECT_EQ(received(sim, "deleteidp"), 0);
        // What the final associations give this recorder, in association order.
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& a : made)
            if (a.group_id == groups[i % kGroups].id)
                want.emplace_back(a.oauth_group,
                                  role_names[std::find(roles.begin(), roles.end(), *a.userRole_id) -
                                             roles.begin()]);
        const json held = state(sim)["idps"][0]["roles"];
        EXPECT_EQ(held, pairs(want)) << recs[i].second.name;
        EXPECT_EQ(received(sim, "addoauthrole") - received(sim, "deleterole"),
                  static_cast<int>(held.size()));
    }

    // The importer's check of its schedule, asked for now: the associations changed since it
    // started, so it makes the scheduled pass, which finds nothing but the key set to write.
    ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
    ASSERT_TRUE(wait_until(
        [&] { return log_count("OAuth sync completed successfully for importer 1") == 1; }, 120s));
    for (int i = 0; i < kRecorders; ++i) {
        const json after = state(recs[i].first)["recorder"]["received"];
        for (const char* op : {"setidp", "deleteidp", "addoauthrole", "deleterole", "setrole"})
            EXPECT_EQ(after.value(op, 0), before[i].value(op, 0))
                << recs[i].second.name << " " << op;
        EXPECT_EQ(after.value("setjwks", 0), before[i].value("setjwks", 0) + 1);
    }
    EXPECT_TRUE(importer_running());
}

}  // namespace
}  // namespace kestrane::tests
