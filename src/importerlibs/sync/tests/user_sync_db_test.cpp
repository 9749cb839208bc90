// The user stage of the driver's passes against a real database, in ManuallyResolve (nothing
// is written to a recorder): the expected role of a user comes from his membership and an
// association's from its own role; conflict rows of both kinds are written once with what was
// found and left alone while nothing changes; a recorder user reported with a credential
// record is stored with its salt and verifier and no clear password.
#include "domain/models.hpp"
#include "driver_db_fixture.hpp"
#include "importerlibs/sync/user_sync.hpp"
#include "rurivuzozoz/spake2plus.hpp"
#include "vault/credentials.hpp"

namespace kestrane::importerlibs::sync {
namespace {

// Saves the managed side (group, roles, users, memberships) to the database, describes the
// recorder side in a hand-built snapshot, runs driver passes over that snapshot and compares the
// conflict and unmanaged rows left behind. The steps of a test share one database and one driver,
// so each pass starts from the rows the previous one left and their order matters. Write counts
// are compared between passes to show that an unchanged snapshot causes no further writes.
class UserSyncDbTest : public SyncDriverDbTest {
  protected:
    // Saved before it is returned, because callers need the generated id for memberships and
    // associations.
    organization::UserRole role(const organization::EnterpriseGroup& g, const std::string& name) {
        organization::UserRole r;
        r.name = name;
        r.group_id = g.id;
        fdb::save(r);
        return r;
    }
    // The user is saved first, since the membership needs his id. His role is held only by the
    // membership, and his password is stored in vault form, so the clear text expected later must
    // come from decrypting it.
    organization::EnterpriseUser user(const organization::EnterpriseGroup& g,
                                      const std::string& name, const organization::UserRole& r,
                                      const std::string& password) {
        organization::EnterpriseUser u;
        u.username = name;
        u.uuid = "uuid-" + name;
        u.group_id = g.id;
        u.serverPassword = vault::provide_credential_vault(password, vault::vault_keys(), nullptr);
        fdb::save(u);
        organization::Membership m;
        m.user_id = u.id;
        m.group_id = g.id;
        m.userRole_id = r.id;
        fdb::save(m);
        return u;
    }
    // Builds the recorder's view of a user in memory only; the caller picks the name by choosing
    // the key in the snapshot's users map.
    static RecorderUser on_recorder(const std::string& role_name, const std::string& password,
                                    bool ldap = false) {
        RecorderUser u;
        u.userRoleName = role_name;
        u.password = password;
        u.isLdap = ldap;
        return u;
    }
};

TEST_P(UserSyncDbTest, ConflictRowsAreWrittenOnceWithWhatWasFound) {
    // Both flags off select ManuallyResolve, which the empty operation queue checked below depends
    // on.
    const auto manual = group("Manual", false, false);
    server::Server s = server("R1", manual.id);
    const auto guards = role(manual, "Guards");
    const auto ann = user(manual, "ann", guards, "pw-ann");
    const auto bob = user(manual, "bob", guards, "pw-bob");

    // Checks the expected side on its own before any pass: the role is reached through the
    // membership and the password is already decrypted.
    SyncData data = build_sync_data({config(s.id, std::nullopt)});
    ASSERT_EQ(data.group_info.size(), 1u);
    EXPECT_EQ(data.group_info[0].user_userroles.at("ann").name, "Guards");
    EXPECT_EQ(data.users.managed_user_name_to_clear_password.at("bob"), "pw-bob");

    UserConfigSnapshot seen = config(s.id, std::nullopt);
    // Bob differs in role and password, while ann is left out of the snapshot so that she counts
    // as missing.
    seen.users["bob"] = on_recorder("Live Only", "stale");
    seen.users["zoe"] = on_recorder("Guards", "");
    // The recorder's hash is the verifier hash of its verifier and salt.
    seen.users["zoe"].password = CredentialInfo{
        rurivuzozoz::verifier_hash(std::string("\xc0\xff\xee"), std::string("\x0a\x0b\x0c")),
        "0a0b0c", "c0ffee"};
    auto d = driver();
    ASSERT_TRUE(d->run_pass({seen}));

    // Ann was saved before bob and has the lower id, so ordering by managed_by puts her row first.
    auto rows = fdb::objects<organization::CorruptManagedServerUser>()
                    .filter("server", Value(s.id))
                    .order_by({"managed_by"})
                    .all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].managed_by_id, ann.id);
    EXPECT_TRUE(rows[0].missing);
    // A missing user's row carries the role he should have; a user who is present, like bob below,
    // gets the role found on the recorder.
    EXPECT_EQ(rows[0].userRoleName, std::optional<std::string>("Guards"));
    EXPECT_EQ(rows[1].managed_by_id, bob.id);
    EXPECT_FALSE(rows[1].missing);
    EXPECT_EQ(rows[1].userRoleName, std::optional<std::string>("Live Only"));
    EXPECT_TRUE(rows[1].badPassword);
    EXPECT_FALSE(rows[1].badSettings);
    EXPECT_EQ(run_queued(), 0u) << "ManuallyResolve writes nothing to the recorder";

    auto zoe =
        fdb::objects<organization::UnmanagedServerUser>().filter("server", Value(s.id)).all();
    ASSERT_EQ(zoe.size(), 1u);
    EXPECT_EQ(zoe[0].userRoleName, "Guards");
    // Zoe is unmanaged, but her role name matches a managed role of the group, so the row links to
    // it as well.
    EXPECT_EQ(zoe[0].userRole_id, std::optional<std::int64_t>(guards.id));
    const auto keys = vault::vault_keys();
    // The string form asks for a clear password, and a credential record has none to give.
    EXPECT_EQ(vault::provide_clear_credentials(std::string(), zoe[0].password, keys, nullptr).first,
              "");
    // The record form returns the verifier first and then the salt, the reverse of their order in
    // CredentialInfo above.
    EXPECT_EQ(
        vault::provide_clear_credentials(vault::CredentialRecord{}, zoe[0].password, keys, nullptr),
        (std::pair<std::string, std::string>("c0ffee", "0a0b0c")));

    // Unchanged: no write.
    const auto before = d->counts();
    ASSERT_TRUE(d->run_pass({seen}));
    // db_pairs is a running total, so an equal value means the second pass added no database
    // write.
    EXPECT_EQ(d->counts().db_pairs, before.db_pairs);

    // bob's password now agrees: his row is brought to the role difference alone.
    seen.users["bob"] = on_recorder("Live Only", "pw-bob");
    ASSERT_TRUE(d->run_pass({seen}));
    auto bob_row = fdb::objects<organization::CorruptManagedServerUser>()
                       .filter("managed_by", Value(bob.id))
                       .all();
    ASSERT_EQ(bob_row.size(), 1u);
    // The same id shows that the row was updated in place, not deleted and created again.
    EXPECT_EQ(bob_row[0].id, rows[1].id);
    EXPECT_FALSE(bob_row[0].badPassword);
    EXPECT_EQ(bob_row[0].userRoleName, std::optional<std::string>("Live Only"));

    // Everything agrees: the rows go, and the unmanaged user gone from the recorder goes too.
    UserConfigSnapshot agreed = config(s.id, std::nullopt);
    agreed.users["ann"] = on_recorder("Guards", "pw-ann");
    agreed.users["bob"] = on_recorder("Guards", "pw-bob");
    ASSERT_TRUE(d->run_pass({agreed}));
    EXPECT_EQ(fdb::objects<organization::CorruptManagedServerUser>().count(), 0);
    EXPECT_EQ(fdb::objects<organization::UnmanagedServerUser>().count(), 0);
}

// A directory group gets its role from the association row, so no user or membership is created
// here.
TEST_P(UserSyncDbTest, AnAssociationIsRecordedWithItsOwnKind) {
    const auto manual = group("Manual", false, false);
    server::Server s = server("R1", manual.id);
    const auto guards = role(manual, "Guards");
    domain::DomainGroup directory_group;
    directory_group.name = "cctv";
    directory_group.uuid = "dir-guid-1";
    fdb::save(directory_group);
    domain::DomainGroupEnterpriseGroup association;
    association.group_id = manual.id;
    association.domaingroup_id = directory_group.id;
    association.userRole_id = guards.id;
    fdb::save(association);

    SyncData data = build_sync_data({config(s.id, std::nullopt)});
    ASSERT_EQ(data.group_info.size(), 1u);
    // The key is the directory group's uuid, not its name "cctv"; the snapshot below must use the
    // same key to match.
    EXPECT_EQ(data.group_info[0].user_userroles.at("dir-guid-1").name, "Guards");

    UserConfigSnapshot seen = config(s.id, std::nullopt);
    seen.users["dir-guid-1"] = on_recorder("Live Only", "anything", true);
    auto d = driver();
    ASSERT_TRUE(d->run_pass({seen}));
    auto rows = fdb::objects<organization::CorruptManagedServerDomainUser>().all();
    ASSERT_EQ(rows.size(), 1u);
    // managed_by refers to the association, not to the directory group it points at.
    EXPECT_EQ(rows[0].managed_by_id, association.id);
    EXPECT_EQ(rows[0].userRoleName, std::optional<std::string>("Live Only"));
    EXPECT_FALSE(rows[0].missing);
    // The conflict must go to the domain table alone, with no second row among the ordinary users.
    EXPECT_EQ(fdb::objects<organization::CorruptManagedServerUser>().count(), 0);

    const auto before = d->counts();
    ASSERT_TRUE(d->run_pass({seen}));
    EXPECT_EQ(d->counts().db_pairs, before.db_pairs);
}

// Runs each test above once per database engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, UserSyncDbTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::importerlibs::sync
