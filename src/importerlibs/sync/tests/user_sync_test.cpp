// The decisions over one recorder's users, by mode and by what the recorder and the database
// hold: how a present managed user differs, what becomes of an absent one and of a user the
// system does not manage, the conflict rows' fields, and what each recorder operation's outcome
// yields. Pairs are read by their labels; rows by the records the builders return.
#include <gmock/gmock.h>

#include "importerlibs/sync/user_sync.hpp"
#include "sync_fixture.hpp"

namespace kestrane::importerlibs::sync {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::owner_of;
using testing::SyncFixture;

constexpr std::int64_t kServer = 3;
constexpr std::int64_t kGroup = 10;
const vault::VaultKeys kKeys{"user-sync-test-k", std::string(16, 'v')};

enum class Mode { AutoResolve, AutoResolveAndRemove, ManuallyResolve };
bool auto_sync(Mode m) {
    return m != Mode::ManuallyResolve;
}
bool managed_only(Mode m) {
    return m == Mode::AutoResolveAndRemove;
}
std::string mode_name(Mode m) {
    switch (m) {
        case Mode::AutoResolve:
            return "AutoResolve";
        case Mode::AutoResolveAndRemove:
            return "AutoResolveAndRemove";
        case Mode::ManuallyResolve:
            return "ManuallyResolve";
    }
    return {};
}

std::string vault_of(const std::string& clear) {
    return vault::provide_credential_vault(clear, kKeys, nullptr);
}

organization::UserRole role(std::int64_t id, const std::string& name) {
    organization::UserRole r;
    r.id = id;
    r.name = name;
    r.group_id = kGroup;
    return r;
}

ManagedUserEntry enterprise(const std::string& name, const std::string& password = "pw") {
    organization::EnterpriseUser u;
    u.id = 40;
    u.username = name;
    u.uuid = "uuid-" + name;
    u.serverPassword = vault_of(password);
    ManagedUserEntry e{u, std::nullopt, name};
    e.clear_password = password;
    return e;
}
ManagedUserEntry association(std::int64_t id) {
    domain::DomainGroupEnterpriseGroup a;
    a.id = id;
    a.group_id = kGroup;
    ManagedUserEntry e{a, std::nullopt, "dir-group-" + std::to_string(id)};
    e.clear_password = "placeholder";
    return e;
}

// What a recorder reports for a user that agrees with `enterprise("...")` holding "Guards".
nlohmann::json agreeing(const std::string& password = "pw") {
    return {{"userRoleName", "Guards"},
            {"password", password},
            {"isLdap", false},
            {"role_guid", "guid-guards"},
            {"settings", 0}};
}

UserSyncContext context(Mode mode = Mode::ManuallyResolve) {
    UserSyncContext c;
    c.server_id = kServer;
    c.auto_sync = auto_sync(mode);
    c.managed_only = managed_only(mode);
    c.group_owner = owner_of(kGroup);
    c.role_guids["Guards"] = "guid-guards";
    c.keys = kKeys;
    return c;
}

TEST(UserDifferences, EachKindOfDifferenceIsFoundAndOnlyIt) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&, ManagedUserEntry&)> change;
        UserDifferences expected;
    };
    auto user_of = [](ManagedUserEntry& e) -> organization::EnterpriseUser& {
        return std::get<organization::EnterpriseUser>(e.user);
    };
    const std::vector<Case> cases = {
        {"agreeing", [](auto&, auto&) {}, {}},
        {"role name", [](auto& a, auto&) { a["userRoleName"] = "Live Only"; }, {.role = true}},
        {"guid of the same role name",
         [](auto& a, auto&) { a["role_guid"] = "guid-stale"; },
         {.role = true}},
        {"a built-in role instead of the managed one",
         [](auto& a, auto&) {
             a["userRoleName"] = "Live Only";
             a["role_guid"] = nullptr;
         },
         {.role = true}},
        {"password", [](auto& a, auto&) { a["password"] = "other"; }, {.password = true}},
        {"password of a user logging in through the directory",
         [](auto& a, auto&) {
             a["password"] = "other";
             a["isLdap"] = true;
         },
         {}},
        {"force_password_change with settings 0",
         [&](auto&, auto& u) { user_of(u).force_password_change = true; },
         {.settings = true}},
        {"expired password with settings 0",
         [](auto&, auto& u) { u.password_expired = true; },
         {.settings = true}},
        {"force_password_change already on the recorder",
         [&](auto& a, auto& u) {
             user_of(u).force_password_change = true;
             a["settings"] = USER_SETTINGS_MUST_CHANGE_PASSWORD;
         },
         {}},
        {"settings absent count as 0", [](auto& a, auto&) { a.erase("settings"); }, {}},
        {"directory user with force_password_change",
         [&](auto&, auto& u) {
             user_of(u).force_password_change = true;
             user_of(u).authType = organization::AUTH_TYPES::Domain;
         },
         {}},
        {"foreign owner", [](auto& a, auto&) { a["owner"] = "OTHER"; }, {.ownership = true}},
        {"the group's own owner", [](auto& a, auto&) { a["owner"] = owner_of(kGroup); }, {}},
    };
    for (const auto& c : cases) {
        UserSyncContext ctx = context();
        ManagedUserEntry user = enterprise("ann");
        ctx.user_userroles["ann"] = role(1, "Guards");
        nlohmann::json attributes = agreeing();
        c.change(attributes, user);
        const UserDifferences found = find_user_differences(attributes, user, ctx);
        EXPECT_EQ(found.role, c.expected.role) << c.name;
        EXPECT_EQ(found.password, c.expected.password) << c.name;
        EXPECT_EQ(found.settings, c.expected.settings) << c.name;
        EXPECT_EQ(found.ownership, c.expected.ownership) << c.name;
    }
}

TEST(UserDifferences, ACredentialRecordIsComparedWithTheStoredVerifier) {
    // The recorder keeps verifier-based passwords: the stored vault text holds the salt and
    // verifier it reported; a record with another hash is a bad password.
    const vault::CredentialRecord record{"", "00112233", "a1b2c3d4"};
    const std::string stored = vault::provide_credential_vault(record, kKeys, nullptr);
    UserSyncContext ctx = context();
    nlohmann::json attributes = agreeing();
    attributes["password"] = {{"hash", "ffff"}, {"salt", "00112233"}, {"verifier", "a1b2c3d4"}};
    EXPECT_TRUE(check_password(attributes, stored, ctx));
    attributes["isLdap"] = true;
    EXPECT_FALSE(check_password(attributes, stored, ctx));
    // A clear password compared with a vault text that holds none is bad.
    EXPECT_TRUE(check_password(agreeing("pw"), stored, ctx));
    EXPECT_FALSE(check_password(agreeing("pw"), vault_of("pw"), ctx));
}

TEST(UserConflictRows, NewAndUpdatedRowsCarryWhatWasFound) {
    UserSyncContext ctx = context();
    ctx.user_userroles["ann"] = role(1, "Guards");
    ctx.user_userroles["dir-group-7"] = role(1, "Guards");
    nlohmann::json attributes = agreeing("other");
    attributes["userRoleName"] = "Live Only";
    attributes["role_guid"] = nullptr;
    attributes["owner"] = "OTHER";

    auto row = std::get<organization::CorruptManagedServerUser>(
        create_corrupt_user_db_record(ctx, attributes, enterprise("ann"), true));
    EXPECT_EQ(row.server_id, kServer);
    EXPECT_EQ(row.managed_by_id, 40);
    EXPECT_FALSE(row.missing);
    EXPECT_EQ(row.userRoleName, std::optional<std::string>("Live Only"));
    EXPECT_TRUE(row.badOwnership);
    EXPECT_TRUE(row.badPassword);
    EXPECT_TRUE(row.badSettings);

    // An association reported as a directory user gets the association kind; reported as a
    // local user, the enterprise kind with its password checked.
    attributes["isLdap"] = true;
    auto domain_row = std::get<organization::CorruptManagedServerDomainUser>(
        create_corrupt_user_db_record(ctx, attributes, association(7), false));
    EXPECT_EQ(domain_row.managed_by_id, 7);
    EXPECT_EQ(domain_row.userRoleName, std::optional<std::string>("Live Only"));
    EXPECT_TRUE(domain_row.badOwnership);
    attributes["isLdap"] = false;
    EXPECT_TRUE(std::holds_alternative<organization::CorruptManagedServerUser>(
        create_corrupt_user_db_record(ctx, attributes, association(7), false)));

    // Updating: only a changed field makes a save.
    row.id = 5;
    EXPECT_FALSE(update_corrupt_user_db_record(kServer, attributes, true, true, true, row, true));
    EXPECT_TRUE(update_corrupt_user_db_record(kServer, attributes, false, true, true, row, true));
    row.missing = true;
    EXPECT_TRUE(update_corrupt_user_db_record(kServer, attributes, true, true, true, row, true))
        << "a present user's row no longer says missing";
    row.missing = false;
    row.userRoleName.reset();
    EXPECT_TRUE(update_corrupt_user_db_record(kServer, attributes, true, true, true, row, true));
    // The association kind has no password or settings to compare.
    domain_row.id = 6;
    attributes["isLdap"] = true;
    EXPECT_FALSE(
        update_corrupt_user_db_record(kServer, attributes, true, true, true, domain_row, true));
}

TEST(UnmanagedUserRows, TheRecordersCredentialIsStoredAsAVaultText) {
    std::map<std::string, CustomServerGroup> roles;
    roles.emplace("Guards", CustomServerGroup(role(9, "Guards")));
    SyncFixture f;
    nlohmann::json attributes = {
        {"userRoleName", "Guards"},
        {"password", {{"hash", "abcd"}, {"salt", "0a0b"}, {"verifier", "c0ffee"}}},
        {"isLdap", false}};
    ActionPair pair =
        create_unmanaged_user_db_record(kServer, "zoe", &attributes, roles, kKeys, f.logger);
    EXPECT_EQ(pair.target, ActionTarget::db);
    EXPECT_THAT(pair.label, HasSubstr("create unmanaged user zoe"));

    // What the row would hold is what provide_credential_vault gives: no clear password, the
    // record's salt and verifier.
    const std::string stored = vault::provide_credential_vault(
        vault::CredentialRecord{"abcd", "0a0b", "c0ffee"}, kKeys, nullptr);
    EXPECT_EQ(vault::provide_clear_credentials(std::string(), stored, kKeys, nullptr).first, "");
    EXPECT_EQ(vault::provide_clear_credentials(vault::CredentialRecord{}, stored, kKeys, nullptr),
              (std::pair<std::string, std::string>("c0ffee", "0a0b")));

    ActionPair none =
        create_unmanaged_user_db_record(kServer, "zoe", nullptr, roles, kKeys, f.logger);
    EXPECT_EQ(none.target, ActionTarget::log);
    std::get<LogOperation>(none.payload)(f.logger);
    EXPECT_THAT(f.log_text(), HasSubstr("no server attributes to create unmanaged user: zoe"));
}

// Salt and verifier pairs a recorder may report that are not hexadecimal.
struct UnreadableCredential {
    std::string what, salt, verifier;
};
const std::vector<UnreadableCredential> kUnreadableCredentials = {
    {"letters past f in the salt", "0a0z", "c0ffee"},
    {"an odd-length salt", "0a0", "c0ffee"},
    {"a blank inside the verifier", "0a0b", "c0 ffee"},
    {"a verifier with a trailing blank", "0a0b", "c0ffee "},
    {"a verifier of words", "0a0b", "not hex"},
};

nlohmann::json reported(const std::string& role_name, const UnreadableCredential& c) {
    return {{"userRoleName", role_name},
            {"password", {{"hash", "abcd"}, {"salt", c.salt}, {"verifier", c.verifier}}},
            {"isLdap", false}};
}

TEST(UnmanagedUserRows, AnUnreadableCredentialGivesOneWarningInsteadOfARow) {
    std::map<std::string, CustomServerGroup> roles;
    roles.emplace("Guards", CustomServerGroup(role(9, "Guards")));
    for (const auto& c : kUnreadableCredentials) {
        SyncFixture f;
        const nlohmann::json attributes = reported("Guards", c);
        ActionPair pair =
            create_unmanaged_user_db_record(kServer, "zoe", &attributes, roles, kKeys, f.logger);
        ASSERT_EQ(pair.target, ActionTarget::log) << c.what;
        std::get<LogOperation>(pair.payload)(f.logger);
        EXPECT_THAT(f.log_text(), HasSubstr("server_id: 3 user: zoe")) << c.what;
        EXPECT_THAT(f.log_text(), HasSubstr("not hexadecimal")) << c.what;
    }
}

// ---- outcomes ----

std::vector<ActionPair> run_and_log(ActionSequence sequence, SyncFixture& f) {
    std::vector<ActionPair> out = SyncFixture::pairs(std::move(sequence));
    for (auto& pair : out)
        if (pair.target == ActionTarget::log) std::get<LogOperation>(pair.payload)(f.logger);
    return out;
}
std::vector<std::string> labels_of(const std::vector<ActionPair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.label);
    return out;
}

TEST(UserOutcomes, CreationAndUpdateOutcomesByRow) {
    UserSyncContext ctx = context();
    ctx.user_userroles["ann"] = role(1, "Guards");
    server::CorruptUserRow saved = organization::CorruptManagedServerUser{};
    std::get<organization::CorruptManagedServerUser>(saved).id = 8;
    struct Case {
        bool ok;
        bool update;
        std::optional<server::CorruptUserRow> row;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {true, false, saved, {"delete missing user record of ann"}},
        {true, false, std::nullopt, {}},
        {false, false, saved, {"failed to create user ann on server 3"}},
        {false,
         false,
         std::nullopt,
         {"failed to create user ann on server 3", "create missing user record of ann"}},
        {true, true, saved, {"delete user conflict of ann"}},
        {false,
         true,
         saved,
         {"failed to update user ann on server 3", "delete user conflict of ann"}},
        {false,
         true,
         std::nullopt,
         {"failed to update user ann on server 3", "create user conflict of ann"}},
    };
    for (const auto& c : cases) {
        SyncFixture f;
        ctx.logger = f.logger;
        auto pairs = c.update ? run_and_log(user_update_outcome(c.ok, ctx, enterprise("ann"), c.row,
                                                                agreeing("other")),
                                            f)
                              : run_and_log(user_create_outcome(c.ok, ctx, enterprise("ann"),
                                                                owner_of(kGroup), c.row),
                                            f);
        EXPECT_EQ(labels_of(pairs), c.labels) << c.ok << c.update << c.row.has_value();
    }
    SyncFixture f;
    run_and_log(user_create_outcome(false, ctx, enterprise("ann"), "OWN", std::nullopt), f);
    EXPECT_THAT(f.log_text(),
                HasSubstr("Failed to create zqapi user on server_id: 3 user: ann, userrole: "
                          "Guards is_ldap: false as owner: OWN"));
}

TEST(UserOutcomes, AFailedDeletionRecordsTheUserButNeverLogsTheAdmin) {
    organization::UnmanagedServerUser row;
    row.id = 4;
    row.name = "zoe";
    auto maker = [] { return info_line("made"); };
    struct Case {
        std::int32_t code;
        std::string user;
        std::optional<organization::UnmanagedServerUser> row;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {0, "zoe", row, {"delete unmanaged user record of zoe"}},
        {0, "zoe", std::nullopt, {}},
        {-5, "zoe", std::nullopt, {"failed to delete user zoe on server 3", "made"}},
        {-5, "zoe", row, {"failed to delete user zoe on server 3"}},
        {-5, "admin", std::nullopt, {"made"}},
        {-5, "Admin", std::nullopt, {"made"}},
    };
    for (const auto& c : cases) {
        SyncFixture f;
        auto pairs =
            run_and_log(user_delete_outcome(c.code, kServer, c.user, "OWN", c.row, maker), f);
        EXPECT_EQ(labels_of(pairs), c.labels) << c.code << c.user;
    }
    SyncFixture f;
    run_and_log(user_delete_outcome(-5, kServer, "zoe", "OWN", std::nullopt, maker), f);
    EXPECT_THAT(
        f.log_text(),
        HasSubstr("Failed to delete zqapi user, server_id: 3 user: zoe owner: OWN code: -5"));
}

// ---- the generator over one recorder ----

struct Harness {
    SyncFixture f;
    std::map<std::string, nlohmann::json> recorder;
    std::map<std::string, ManagedUserEntry> managed;
    std::map<std::string, CustomServerGroup> roles;
    UserSyncGenerator::Inputs in;
    Mode mode;
    std::optional<bool> managed_only_flag;  // a group's managedOnly set apart from its mode

    explicit Harness(Mode m) : mode(m) {
        roles.emplace("Guards", CustomServerGroup(role(1, "Guards")));
    }
    void manage(ManagedUserEntry user) {
        std::string name = user.recorder_name;
        managed.emplace(name, std::move(user));
    }
    void conflict(const std::string& name, bool missing, bool marked, bool bad_ownership = false) {
        organization::CorruptManagedServerUser row;
        row.id = 70;
        row.server_id = kServer;
        row.managed_by_id = 40;
        row.missing = missing;
        row.badOwnership = bad_ownership;
        if (marked) row.syncWithServer = framework::db::DateTime{};
        in.conflicts[name] = UserConflictEntry{row, managed.at(name)};
    }
    void unmanaged_row(const std::string& name, const std::string& role_name,
                       const std::string& password) {
        organization::UnmanagedServerUser row;
        row.id = 80;
        row.server_id = kServer;
        row.name = name;
        row.userRoleName = role_name;
        row.password = vault_of(password);
        in.unmanaged[name] = row;
    }
    std::vector<std::string> labels() {
        UserSyncContext ctx = context(mode);
        if (managed_only_flag) ctx.managed_only = *managed_only_flag;
        for (const auto& [name, user] : managed) ctx.user_userroles[name] = role(1, "Guards");
        ctx.managed_roles = &roles;
        ctx.logger = f.logger;
        in.recorder_users = &recorder;
        in.managed_users = &managed;
        UserSyncGenerator generator(kGroup, ctx, in, f.data.server_callback_queue);
        return SyncFixture::labels(generator.get_user_sync_actions());
    }
};

const std::string kCreate = "create user ann on server 3 as " + owner_of(kGroup);
const std::string kUpdate = "update user ann on server 3 as " + owner_of(kGroup);
const std::string kBulkCreate = "bulk create on server 3";
const std::string kBulkDelete = "bulk delete on server 3";

TEST(UserSyncGenerator, AnAbsentManagedUserByModeAndRecord) {
    struct Case {
        Mode mode;
        std::optional<std::pair<bool, bool>> row;  // (missing, marked)
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {Mode::ManuallyResolve, std::nullopt, {kBulkCreate}},
        {Mode::ManuallyResolve, std::pair(true, false), {}},
        {Mode::ManuallyResolve, std::pair(true, true), {kCreate}},
        {Mode::ManuallyResolve, std::pair(false, false), {"mark user ann missing on server 3"}},
        {Mode::AutoResolve, std::nullopt, {kCreate}},
        // Kept while the creation is tried again: neither deleted nor made anew.
        {Mode::AutoResolve, std::pair(true, false), {kCreate}},
        {Mode::AutoResolveAndRemove, std::pair(true, false), {kCreate}},
    };
    for (const auto& c : cases) {
        Harness h(c.mode);
        h.manage(enterprise("ann"));
        if (c.row) h.conflict("ann", c.row->first, c.row->second);
        EXPECT_EQ(h.labels(), c.labels) << mode_name(c.mode) << " row " << c.row.has_value();
    }
}

TEST(UserSyncGenerator, APresentManagedUserByModeAndDifference) {
    struct Case {
        Mode mode;
        std::function<void(nlohmann::json&)> change;
        bool with_row;
        std::vector<std::string> labels;
    };
    auto bad_password = [](nlohmann::json& a) { a["password"] = "other"; };
    auto foreign_owner = [](nlohmann::json& a) { a["owner"] = "OTHER"; };
    auto both = [](nlohmann::json& a) {
        a["password"] = "other";
        a["owner"] = "OTHER";
    };
    auto none = [](nlohmann::json&) {};
    const std::vector<Case> cases = {
        {Mode::ManuallyResolve, bad_password, false, {kBulkCreate}},
        {Mode::ManuallyResolve, bad_password, true, {"update user conflict on server 3"}},
        {Mode::AutoResolve, bad_password, false, {kUpdate}},
        {Mode::AutoResolveAndRemove, bad_password, true, {kUpdate}},
        // A foreign owner alone: no row, and an old one goes.
        {Mode::ManuallyResolve, foreign_owner, false, {}},
        {Mode::AutoResolve, foreign_owner, true, {kBulkDelete}},
        // In the automatic modes a user another owner holds is recorded, not written.
        {Mode::AutoResolve, both, false, {kBulkCreate}},
        {Mode::ManuallyResolve, none, true, {kBulkDelete}},
        {Mode::AutoResolve, none, false, {}},
    };
    for (const auto& c : cases) {
        Harness h(c.mode);
        h.manage(enterprise("ann"));
        nlohmann::json attributes = agreeing();
        c.change(attributes);
        h.recorder["ann"] = attributes;
        if (c.with_row) h.conflict("ann", false, false);
        EXPECT_EQ(h.labels(), c.labels) << mode_name(c.mode) << " " << attributes.dump();
    }
}

TEST(UserSyncGenerator, AMarkedRowWithAForeignOwnerTakesTheUserBeforeWritingHim) {
    Harness h(Mode::ManuallyResolve);
    h.manage(enterprise("ann"));
    nlohmann::json attributes = agreeing("other");
    attributes["owner"] = "OTHER";
    h.recorder["ann"] = attributes;
    h.conflict("ann", false, true, true);
    EXPECT_EQ(h.labels(), (std::vector<std::string>{
                              "OTHER OwnershipAction.Relinquish user ann on server 3", kUpdate}));
}

TEST(UserSyncGenerator, UsersTheSystemDoesNotManageByMode) {
    for (Mode mode : {Mode::ManuallyResolve, Mode::AutoResolve, Mode::AutoResolveAndRemove}) {
        Harness h(mode);
        h.recorder["zoe"] = {{"userRoleName", "Live Only"}, {"password", "z"}, {"isLdap", false}};
        h.recorder["Admin"] = h.recorder["zoe"];
        h.recorder["ADMIN"] = h.recorder["zoe"];
        h.recorder["kept"] = h.recorder["zoe"];
        h.unmanaged_row("kept", "Live Only", "z");
        h.unmanaged_row("moved", "Live Only", "z");  // gone from the recorder
        h.unmanaged_row("admin", "Live Only", "other");
        const auto labels = h.labels();
        EXPECT_THAT(labels, Not(Contains(HasSubstr("dmin")))) << mode_name(mode);
        EXPECT_THAT(labels, Not(Contains(HasSubstr("DMIN")))) << mode_name(mode);
        if (managed_only(mode)) {
            EXPECT_EQ(labels,
                      (std::vector<std::string>{
                          "delete user kept on server 3 as " + owner_of(kGroup),
                          "delete user zoe on server 3 as " + owner_of(kGroup), kBulkDelete}));
        } else {
            EXPECT_EQ(labels, (std::vector<std::string>{"create unmanaged user zoe on server 3",
                                                        kBulkDelete}))
                << mode_name(mode) << ": an unchanged row is not written";
        }
    }
}

TEST(UserSyncGenerator, ManagedOnlyWithoutAutoSyncRemovesNobody) {
    Harness h(Mode::ManuallyResolve);
    h.managed_only_flag = true;
    h.recorder["zoe"] = {{"userRoleName", "Live Only"}, {"password", "z"}, {"isLdap", false}};
    EXPECT_EQ(h.labels(), std::vector<std::string>{"create unmanaged user zoe on server 3"});
}

TEST(UserSyncGenerator, AnUnmanagedRowFollowsTheRecordersRoleAndPassword) {
    for (const auto& [role_name, password, written] :
         std::vector<std::tuple<std::string, std::string, bool>>{
             {"Live Only", "z", false}, {"Guards", "z", true}, {"Live Only", "new", true}}) {
        Harness h(Mode::ManuallyResolve);
        h.recorder["zoe"] = {
            {"userRoleName", role_name}, {"password", password}, {"isLdap", false}};
        h.unmanaged_row("zoe", "Live Only", "z");
        const auto labels = h.labels();
        EXPECT_EQ(labels.size(), written ? 1u : 0u) << role_name << " " << password;
    }
}

// A user whose credential cannot be read is left as he is, new or recorded, and the pass goes
// on with the users after him.
TEST(UserSyncGenerator, AnUnreadableCredentialSkipsOnlyThatUser) {
    for (const auto& c : kUnreadableCredentials) {
        for (Mode mode : {Mode::ManuallyResolve, Mode::AutoResolve}) {
            Harness h(mode);
            h.recorder["ann"] = reported("Live Only", c);  // not yet recorded
            h.recorder["dan"] = reported("Guards", c);     // recorded under another role
            h.unmanaged_row("dan", "Live Only", "z");
            h.recorder["eve"] = {{"userRoleName", "Guards"}, {"password", "z"}, {"isLdap", false}};
            h.unmanaged_row("eve", "Live Only", "z");
            h.recorder["zoe"] = {
                {"userRoleName", "Live Only"}, {"password", "z"}, {"isLdap", false}};
            EXPECT_EQ(h.labels(),
                      (std::vector<std::string>{"skip user ann on server 3: unreadable credential",
                                                "skip user dan on server 3: unreadable credential",
                                                "update unmanaged user eve on server 3",
                                                "create unmanaged user zoe on server 3"}))
                << c.what << ", " << mode_name(mode);
        }
    }
}

}  // namespace
}  // namespace kestrane::importerlibs::sync
