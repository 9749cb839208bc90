// The administrator's password re-check of the enhanced-authentication form with the site's
// login backends in their order (the directory's first, then the local one) against a real
// slapd on loopback: a directory user is checked by a bind with the directory password, never by
// a local hash; a local account keeps its local password; and a directory user's wrong password
// counts toward the account's lockout as on the login page.
#include <gmock/gmock.h>

#include "directory_fixture.hpp"
#include "domain/models.hpp"
#include "domain/setup.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "schedule/models.hpp"
#include "server/scheduling_maintenance.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"

namespace kestrane::server::testing {
namespace {

namespace sch = kestrane::schedule;
namespace dt = kestrane::domain::testing;
using fdb::Value;
using ::testing::ElementsAre;

class DirectoryPasswordCheck : public ServerDbTest {
  protected:
    void register_schema() override {
        domain::register_models();
        domain::add_migrations(registry_);
    }
    std::string schema_key() override { return "directory " + ServerDbTest::schema_key(); }
    void build_schema() override {
        ServerDbTest::build_schema();
        fdb::MigrationExecutor(*tdb_->db, registry_,
                               framework::http::testing::quiet_logger("directory-schema"))
            .migrate_all();
    }
    void SetUp() override {
        ServerDbTest::SetUp();
        if (IsSkipped()) return;
        sch::run_initial_data(nullptr);
        register_scheduling_models();
        auto record = dt::directory_record();
        fdb::save(record);
        lockout = std::make_shared<organization::LoginLockout>(
            organization::LockoutPolicy{.failure_limit = 3});
        domain::install_login_backend(auth, nullptr);
        auth.add_backend(std::make_shared<organization::LocalAuthBackend>());
        auth.set_lockout(lockout);
        // A directory user with a local password hash that must never admit him.
        alice = full_admin("alice@example.test", organization::AUTH_TYPES::Domain, "Local-Pass-1");
        local = full_admin("admin", organization::AUTH_TYPES::Enterprise, "right-pass-1");
    }

    organization::EnterpriseUser full_admin(const std::string& name, std::int32_t type,
                                            const std::string& local_password) {
        auto u = user(name);
        u.authType = type;
        u.is_superuser = true;
        organization::set_password(u, local_password);
        fdb::save(u);
        organization::Membership m;
        m.user_id = u.id;
        m.group_id = organization::ROOT_GROUP_ID;
        m.userRole_id = organization::UserRoles::FullAdmin;
        fdb::save(m);
        return u;
    }
    static http::Request request_of(const organization::EnterpriseUser& u) {
        http::Request r;
        r.method = "POST";
        r.remote_addr = "127.0.0.1";
        r.user = http::AuthUser{std::to_string(u.id), u.username, u.is_superuser, false, true, {}};
        return r;
    }
    // The form's errors on "admin_password" for `password` typed by `u` (none: it was valid).
    std::vector<std::string> recheck(const organization::EnterpriseUser& u, const Server& s,
                                     const std::string& password) {
        auto r = request_of(u);
        ScheduledEnhancedAuthForm f(r, s, &auth);
        f.bind({{"admin_password", password}});
        if (f.is_valid()) return {};
        const auto& errors = f.errors();
        const auto e = errors.find("admin_password");
        return e == errors.end() ? std::vector<std::string>{"(another field)"} : e->second;
    }

    std::shared_ptr<organization::LoginLockout> lockout;
    http::Authenticator auth;
    organization::EnterpriseUser alice, local;
};

TEST_P(DirectoryPasswordCheck, TheDirectoryDecidesForItsUsersAndLocalAccountsStayLocal) {
    auto s = server("office");
    struct Case {
        const char* what;
        const organization::EnterpriseUser* who;
        std::string password;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the directory password", &alice, dt::kAlicePassword, true},
        {"a directory user's local hash", &alice, "Local-Pass-1", false},
        {"another directory user's password", &alice, "Bob-Dir-Pass-1", false},
        {"a local account's own password", &local, "right-pass-1", true},
        {"the directory password for a local account", &local, dt::kAlicePassword, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto errors = recheck(*c.who, s, c.password);
        if (c.accepted)
            EXPECT_THAT(errors, ::testing::IsEmpty());
        else
            EXPECT_THAT(errors, ElementsAre("Invalid password"));
        // Each refusal counts once; start every case from a clean account.
        lockout->reset(c.who->username);
    }
}

TEST_P(DirectoryPasswordCheck, ADirectoryUsersWrongPasswordsLockTheAccount) {
    auto s = server("office");
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(recheck(alice, s, "wrong-" + std::to_string(i)),
                    ElementsAre("Invalid password"));
    // Now the right directory password is refused too, and nothing was scheduled.
    EXPECT_THAT(recheck(alice, s, dt::kAlicePassword), ElementsAre(http::kLockedOutMessage));
    EXPECT_TRUE(lockout->is_locked(alice.username, "127.0.0.1"));
    EXPECT_EQ(fdb::objects<sch::ScheduledAction>().count(), 0);
    // The lockout is the account's: the local administrator is not held by it.
    EXPECT_THAT(recheck(local, s, "right-pass-1"), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, DirectoryPasswordCheck,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
