// An importer host run in the test process against simulated recorders with the installation's
// identity provider, its associations and roles in the database: what the push and the sync
// thread tests share.
#pragma once

#include <future>

#include "importerlibs/actions/server_action_functions.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/oauth/oauth_push.hpp"
#include "oauth/models.hpp"
#include "sync_sim_fixture.hpp"

namespace kestrane::importerlibs::testing {

inline const json kDiscovery = {{"issuer", "https://idp.example.test/realm"},
                                {"jwks_uri", "https://idp.example.test/realm/certs"}};
inline const json kKeys = {{"keys", json::array({{{"kid", "k1"}, {"kty", "RSA"}}})}};

class OAuthSimTest : public SyncSimTest {
  protected:
    void SetUp() override {
        SyncSimTest::SetUp();
        if (IsSkipped()) return;
        oauth::register_models();
        oauth::add_migrations(registry_);
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        install_oauth_server_action();
        set_oauth_placeholder_steps({});
    }
    void TearDown() override {
        reset_oauth_placeholder_steps();
        SyncSimTest::TearDown();
    }

    // The provider with both documents cached now, so that no push fetches them.
    oauth::OAuthProvider save_provider() {
        oauth::OAuthProvider p;
        p.issuer_url = "https://idp.example.test/realm";
        p.public_client_id = "kn-desktop";
        p.private_client_id = "kn-service";
        p.private_client_secret = "unused";
        p.authorization_code_scope = "openid profile";
        p.groups_claim_name = "groups";
        p.openid_config = kDiscovery;
        p.openid_config_last_refreshed = fdb::now();
        p.jwks = kKeys;
        p.jwks_last_refreshed = fdb::now();
        fdb::save(p);
        return p;
    }
    organization::UserRole role(const std::string& name) {
        organization::UserRole r;
        r.name = name;
        r.group_id = organization::ROOT_GROUP_ID;
        fdb::save(r);
        return r;
    }
    organization::EnterpriseGroup child(const std::string& name, std::int64_t parent) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    void associate(const std::string& oauth_group, std::int64_t group_id,
                   std::optional<std::int64_t> role_id) {
        oauth::OAuthGroupAssociation a;
        a.oauth_group = oauth_group;
        a.group_id = group_id;
        a.userRole_id = role_id;
        fdb::save(a);
    }

    // Runs the push to that server as a server action of the polling thread; its result.
    bool push(std::int64_t server_id, int* failures = nullptr) {
        std::optional<bool> result;
        host_->queues().server_actions->put([&](ConnectionMap& c) {
            result = sync_oauth_to_server(c, server_id, make_run_db_query(*tdb_->db), logger_,
                                          [failures](std::int64_t) {
                                              if (failures) ++*failures;
                                          });
        });
        EXPECT_TRUE(pass_until([&] { return result.has_value(); }));
        return result.value_or(false);
    }
    bool ready(std::int64_t server_id) {
        auto session = registered_session(server_id);
        return session && session->is_full_config_loaded();
    }
    json idps(const json& sim) { return state(sim)["idps"]; }
    // Role mappings as the recorder lists them: (provider group, role) pairs in order.
    static json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
        json out = json::array();
        for (const auto& [group, role] : list) out.push_back(json::array({group, role}));
        return out;
    }
    static json roles_of(const json& idp_list) {
        return idp_list.empty() ? json::array() : idp_list[0]["roles"];
    }
    // What the recorder received of each identity-provider operation, logged in or not.
    json received(const json& sim) {
        json r = state(sim)["recorder"]["received"];
        json out = json::object();
        for (const char* op : {"setidp", "deleteidp", "setjwks", "deleterole", "addoauthrole"})
            out[op] = r.value(op, 0);
        return out;
    }
    static json delta(const json& before, const json& after) {
        json out = json::object();
        for (const auto& [op, n] : after.items()) out[op] = n.get<int>() - before[op].get<int>();
        return out;
    }
    // Runs fn on a thread of its own while this thread polls as the host's polling thread.
    template <class F>
    void while_polling(F&& fn) {
        auto done = std::async(std::launch::async, std::forward<F>(fn));
        ASSERT_TRUE(pass_until(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        done.get();
    }
};

}  // namespace kestrane::importerlibs::testing
