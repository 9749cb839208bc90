// The users and roles of the enterprise groups against simulated recorders, inside the
// importer host: per mode, what becomes of a managed user who is absent, differs or is held by
// another owner, and of a recorder user the system does not manage; a creation the recorder
// keeps refusing; then two hundred users in twenty roles over thirty recorders, counted call
// for call, and passes over the settled recorders that call and write nothing.
#include "importerlibs/sync/user_sync.hpp"
#include "organization/models.hpp"
#include "sync_sim_fixture.hpp"
#include "vault/credentials.hpp"

namespace kestrane::importerlibs::testing {
namespace {

constexpr int kCustomRole = 3;
constexpr int kDirectoryLogin = 1;

class UserSyncSimTest : public SyncSimTest {
  protected:
    // A managed role of the group; `allow_all` empty takes its grants from the first recorder.
    organization::UserRole managed_role(const organization::EnterpriseGroup& g,
                                        const std::string& name, bool rvw = false) {
        organization::UserRole role;
        role.name = name;
        role.group_id = g.id;
        role.allowAll = std::nullopt;
        role.Rvw = rvw;
        fdb::save(role);
        return role;
    }
    // The role's link to a recorder, holding the guid of the recorder's group of that name.
    void link(const organization::UserRole& role, const server::Server& s,
              const std::string& guid) {
        organization::ServerUserRole row;
        row.userRole_id = role.id;
        row.server_id = s.id;
        row.guid = guid;
        fdb::save(row);
    }
    organization::EnterpriseUser managed_user(const organization::EnterpriseGroup& g,
                                              const std::string& name,
                                              const organization::UserRole& role,
                                              const std::string& password, bool directory = false,
                                              bool force_change = false) {
        organization::EnterpriseUser u;
        u.username = name;
        u.uuid = "uuid-" + name;
        u.group_id = g.id;
        u.authType =
            directory ? organization::AUTH_TYPES::Domain : organization::AUTH_TYPES::Enterprise;
        u.force_password_change = force_change;
        u.serverPassword = vault::provide_credential_vault(password, vault::vault_keys(), nullptr);
        fdb::save(u);
        organization::Membership m;
        m.user_id = u.id;
        m.group_id = g.id;
        m.userRole_id = role.id;
        fdb::save(m);
        return u;
    }
    static json sim_group(const std::string& guid, const std::string& name) {
        return {{"guid", guid}, {"name", name}, {"perm", 0}, {"groupPerm", 0}, {"admin", 0}};
    }
    static json sim_user(const std::string& name, const std::string& password,
                         const std::string& group_guid, int settings = 0, bool ldap = false) {
        return {{"username", name},     {"password", password},
                {"role", kCustomRole},  {"groupGuid", group_guid},
                {"settings", settings}, {"loginMethod", ldap ? kDirectoryLogin : 0}};
    }
    static json sim_admin() {
        return {{"username", "admin"}, {"password", kAdminPassword}, {"role", 4}};
    }
    // The recorder's users by name, a group tag after a dot left out.
    std::map<std::string, json> users_of(const json& sim) {
        std::map<std::string, json> out;
        const json st = state(sim);
        for (const auto& u : st["users"]) {
            const std::string name = u["username"].get<std::string>();
            json shown = u;
            shown.erase("username");
            out[name.substr(0, name.find('.'))] = shown;
        }
        return out;
    }
    json listed(const json& sim) {
        const json all = sim_->Must({{"cmd", "list"}});
        for (const auto& r : all["recorders"])
            if (r["id"] == sim["id"]) return r;
        return json::object();
    }
    template <class Row>
    std::vector<Row> rows_of(std::int64_t server_id) {
        return fdb::objects<Row>().filter("server", Value(server_id)).order_by({"id"}).all();
    }
    std::vector<organization::CorruptManagedServerUser> conflicts(std::int64_t server_id,
                                                                  std::int64_t user_id) {
        return fdb::objects<organization::CorruptManagedServerUser>()
            .filter("server", Value(server_id))
            .filter("managed_by", Value(user_id))
            .all();
    }
};

// Per mode, one recorder holding: the admin, bob in another role, cid with another password,
// dee without the must-change flag her account asks for, eve held by another owner, the
// directory user dan with another password, and zoe whom the system does not manage; ann is
// managed and absent.
TEST_P(UserSyncSimTest, EachModeEndsWithTheUsersWhereTheyBelong) {
    const std::string guards_guid = "6f1d3a4e-0000-4000-8000-0000000000a1";
    const std::string viewers_guid = "6f1d3a4e-0000-4000-8000-0000000000a2";
    struct Member {
        organization::EnterpriseGroup group;
        json sim;
        server::Server row;
        std::map<std::string, organization::EnterpriseUser> users;
        std::optional<organization::UserRole> night;
    };
    std::vector<Member> members;
    int n = 0;
    for (auto [name, auto_sync, managed_only] : std::vector<std::tuple<std::string, bool, bool>>{
             {"Manual", false, false}, {"Resolve", true, false}, {"Take", true, true}}) {
        Member m;
        m.group = group(name, auto_sync, managed_only);
        // User names are unique in the system: each group's are tagged with its initial.
        const std::string tag = "." + std::string(1, static_cast<char>(std::tolower(name[0])));
        auto tagged = [&](const std::string& base) { return base + tag; };
        const auto guards = managed_role(m.group, "Guards");
        for (const auto& [user, password, directory, force] :
             std::vector<std::tuple<std::string, std::string, bool, bool>>{
                 {"ann", "pw-ann", false, false},
                 {"bob", "pw-bob", false, false},
                 {"cid", "pw-cid", false, false},
                 {"dee", "pw-dee", false, true},
                 {"eve", "pw-eve", false, false},
                 {"dan", "pw-dan", true, true}})
            m.users[user] = managed_user(m.group, tagged(user), guards, password, directory, force);
        if (name == "Manual") {
            // A role none of the recorder's users holds yet, and its absent user.
            m.night = managed_role(m.group, "Night");
            m.users["nia"] = managed_user(m.group, tagged("nia"), *m.night, "pw-nia");
        }
        json state = {
            {"groups", {sim_group(guards_guid, "Guards"), sim_group(viewers_guid, "Viewers")}},
            {"users",
             {sim_admin(), sim_user(tagged("bob"), "pw-bob", viewers_guid),
              sim_user(tagged("cid"), "stale", guards_guid),
              sim_user(tagged("dee"), "pw-dee", guards_guid),
              sim_user(tagged("eve"), "pw-eve", guards_guid),
              sim_user(tagged("dan"), "directory-side", guards_guid, 0, true),
              sim_user("zoe", "pw-zoe", viewers_guid)}}};
        auto [sim, row] = recorder("SIM-U" + std::to_string(n++), m.group.id,
                                   {{"ownerGuid", "OTHER"}, {"users", {tagged("eve")}}}, state);
        link(guards, row, guards_guid);
        m.sim = sim;
        m.row = row;
        members.push_back(std::move(m));
    }
    // A second recorder of the removing group that refuses every user write.
    const auto& take = members[2];
    auto [refusing, refusing_row] =
        recorder("SIM-U-REFUSING", take.group.id, json::object(),
                 {{"groups", {sim_group(viewers_guid, "Viewers")}},
                  {"users", {sim_admin(), sim_user("zoe", "pw-zoe", viewers_guid)}}});
    sim_->Must(
        {{"cmd", "fault"}, {"id", refusing["id"]}, {"failOp", {{"op", "updateuser"}, {"rc", -5}}}});

    const auto& manual = members[0];
    const auto& resolve = members[1];
    auto settled = [&] {
        const auto m = rows_of<organization::CorruptManagedServerUser>(manual.row.id);
        // ann and nia missing, bob's role, cid's password, dee's settings
        if (m.size() != 5) return false;
        for (const auto* member : {&resolve, &take}) {
            auto users = users_of(member->sim);
            if (!users.count("ann") || users["bob"]["groupGuid"] != guards_guid ||
                users["dee"]["settings"] != sync::USER_SETTINGS_MUST_CHANGE_PASSWORD)
                return false;
            if (!rows_of<organization::CorruptManagedServerUser>(member->row.id).empty())
                return false;
        }
        if (users_of(take.sim).count("zoe")) return false;
        return rows_of<organization::UnmanagedServerUser>(refusing_row.id).size() == 1 &&
               rows_of<organization::UnmanagedServerUser>(manual.row.id).size() == 1 &&
               rows_of<organization::UnmanagedServerUser>(resolve.row.id).size() == 1;
    };
    make_host(1s);
    auto shown = [&](const Member& m) {
        return fmt::format("{}: users {} ownership {}, {} conflicts, {} unmanaged", m.group.name,
                           state(m.sim)["users"].dump(), state(m.sim)["ownership"].dump(),
                           rows_of<organization::CorruptManagedServerUser>(m.row.id).size(),
                           rows_of<organization::UnmanagedServerUser>(m.row.id).size());
    };
    ASSERT_TRUE(pass_until(settled))
        << shown(manual) << "\n"
        << shown(resolve) << "\n"
        << shown(take)
        << "\nrefusing: " << rows_of<organization::UnmanagedServerUser>(refusing_row.id).size();
    passes_for(3s);
    ASSERT_TRUE(settled()) << "settled stays settled";

    // ManuallyResolve records and writes nothing.
    {
        const std::int64_t s = manual.row.id;
        auto ann = conflicts(s, manual.users.at("ann").id);
        ASSERT_EQ(ann.size(), 1u);
        EXPECT_TRUE(ann[0].missing);
        EXPECT_EQ(ann[0].userRoleName, std::optional<std::string>("Guards"));
        auto bob = conflicts(s, manual.users.at("bob").id);
        ASSERT_EQ(bob.size(), 1u);
        EXPECT_EQ(bob[0].userRoleName, std::optional<std::string>("Viewers"));
        EXPECT_FALSE(bob[0].badPassword);
        auto cid = conflicts(s, manual.users.at("cid").id);
        ASSERT_EQ(cid.size(), 1u);
        EXPECT_TRUE(cid[0].badPassword);
        EXPECT_FALSE(cid[0].badSettings);
        auto dee = conflicts(s, manual.users.at("dee").id);
        ASSERT_EQ(dee.size(), 1u);
        EXPECT_TRUE(dee[0].badSettings);
        EXPECT_TRUE(conflicts(s, manual.users.at("eve").id).empty()) << "a foreign owner only";
        EXPECT_TRUE(conflicts(s, manual.users.at("dan").id).empty())
            << "a directory user has no bad password, and no must-change flag";
        auto users = users_of(manual.sim);
        EXPECT_FALSE(users.count("ann"));
        EXPECT_EQ(users["bob"]["groupGuid"], viewers_guid);
    }
    // The automatic modes write; the directory user keeps settings 0, eve is left to her owner.
    for (const auto* member : {&resolve, &take}) {
        auto users = users_of(member->sim);
        EXPECT_EQ(users["ann"]["groupGuid"], guards_guid);
        EXPECT_EQ(users["ann"]["role"], kCustomRole);
        EXPECT_EQ(users["dan"]["settings"], 0);
        EXPECT_EQ(users["eve"], users_of(manual.sim)["eve"]);
        EXPECT_TRUE(conflicts(member->row.id, member->users.at("eve").id).empty());
    }
    // zoe: recorded where the system does not remove, removed by AutoResolveAndRemove, and
    // recorded when the recorder refuses; the admin is never touched.
    {
        auto zoe = rows_of<organization::UnmanagedServerUser>(manual.row.id);
        ASSERT_EQ(zoe.size(), 1u);
        EXPECT_EQ(zoe[0].name, "zoe");
        EXPECT_EQ(zoe[0].userRoleName, "Viewers");
        EXPECT_FALSE(zoe[0].userRole_id) << "Viewers is no managed role";
        EXPECT_TRUE(vault::do_credentials_match(std::string("pw-zoe"), zoe[0].password,
                                                vault::vault_keys(), nullptr));
        EXPECT_TRUE(rows_of<organization::UnmanagedServerUser>(take.row.id).empty());
        EXPECT_TRUE(users_of(refusing).count("zoe"));
        for (const json& sim : {manual.sim, resolve.sim, take.sim, refusing}) {
            auto users = users_of(sim);
            ASSERT_TRUE(users.count("admin"));
            EXPECT_EQ(users["admin"]["role"], 4);
        }
        EXPECT_EQ(fdb::objects<organization::UnmanagedServerUser>()
                      .filter("name__iexact", Value("admin"))
                      .count(),
                  0);
    }

    // Roles: the role no user holds has a missing record in ManuallyResolve; the recorder's
    // Viewers is recorded as an unmanaged role except by AutoResolveAndRemove.
    auto role_records = [&](bool missing) {
        return fdb::objects<organization::CorruptUserRole>()
            .filter("server", Value(manual.row.id))
            .filter("managed_by", Value(manual.night->id))
            .filter("missing", Value(missing))
            .count();
    };
    EXPECT_EQ(role_records(true), 1);
    auto unmanaged_roles = [&](const server::Server& s) {
        return fdb::objects<organization::ServerUserRole>()
            .filter("server", Value(s.id))
            .filter("userRole__name", Value("Viewers"))
            .filter("userRole__group__isnull", Value(true))
            .count();
    };
    EXPECT_EQ(unmanaged_roles(manual.row), 1);
    EXPECT_EQ(unmanaged_roles(resolve.row), 1);
    EXPECT_EQ(unmanaged_roles(take.row), 0);

    // Marking the missing records creates ann and nia at the next pass, and their records go;
    // the role nia brings loses its missing record.
    for (const std::string who : {"ann", "nia"}) {
        auto row = conflicts(manual.row.id, manual.users.at(who).id)[0];
        row.syncWithServer = fdb::now() + std::chrono::seconds(30);
        fdb::save(row, {.update_fields = {"syncWithServer"}});
    }
    EXPECT_TRUE(pass_until([&] {
        return users_of(manual.sim).count("ann") && users_of(manual.sim).count("nia") &&
               conflicts(manual.row.id, manual.users.at("ann").id).empty() &&
               conflicts(manual.row.id, manual.users.at("nia").id).empty() &&
               role_records(true) == 0;
    })) << state(manual.sim)["users"].dump();
    EXPECT_EQ(users_of(manual.sim)["ann"]["groupGuid"], guards_guid);
    EXPECT_EQ(driver_->counts().failed_passes, 0u);
}

// In AutoResolve a creation the recorder refuses leaves one missing record, which stays (the
// same row) while the creation is tried at every pass, and goes once the recorder takes him.
TEST_P(UserSyncSimTest, ACreationThatKeepsFailingKeepsOneMissingRecord) {
    const auto resolve = group("Resolve", true, false);
    const auto guards = managed_role(resolve, "Guards");
    const auto ann = managed_user(resolve, "ann", guards, "pw-ann");
    const std::string guid = "6f1d3a4e-0000-4000-8000-0000000000b1";
    auto [sim, row] = recorder("SIM-FAILING", resolve.id, json::object(),
                               {{"groups", {sim_group(guid, "Guards")}}, {"users", {sim_admin()}}});
    link(guards, row, guid);
    sim_->Must(
        {{"cmd", "fault"}, {"id", sim["id"]}, {"failOp", {{"op", "updateuser"}, {"rc", -5}}}});
    auto tries = [&] { return listed(sim)["received"].value("updateuser", 0); };

    make_host(1s);
    ASSERT_TRUE(pass_until([&] { return conflicts(row.id, ann.id).size() == 1; }));
    const std::int64_t first = conflicts(row.id, ann.id)[0].id;
    const int tried = tries();
    ASSERT_TRUE(pass_until([&] { return tries() >= tried + 3; })) << "tried at every pass";
    auto kept = conflicts(row.id, ann.id);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, first) << "neither deleted nor made anew";
    EXPECT_TRUE(kept[0].missing);
    EXPECT_GE(count_lines("Failed to create zqapi user on server_id: " + std::to_string(row.id) +
                          " user: ann, userrole: Guards"),
              3);

    sim_->Must({{"cmd", "fault"}, {"id", sim["id"]}, {"clear", true}});
    EXPECT_TRUE(pass_until(
        [&] { return users_of(sim).count("ann") && conflicts(row.id, ann.id).empty(); }));
}

// Two hundred users in twenty roles over thirty recorders in AutoResolveAndRemove (the mode
// that creates users and takes none: the simulator keeps one owner per recorder). Once settled
// every
// recorder holds exactly the managed users in their roles, each user and role write the
// recorders received is a recorder operation the passes yielded, and passes over the unchanged
// recorders call and write nothing, a role with Rvw included.
TEST_P(UserSyncSimTest, TwoHundredUsersOverThirtyRecordersCountedCallForCall) {
    constexpr int kUsers = 200;
    constexpr int kRecorders = 30;
    const auto take = group("Take", true, true);
    std::vector<organization::UserRole> roles;
    json groups = json::array();
    for (int r = 0; r < 20; ++r) {
        roles.push_back(managed_role(take, fmt::format("Role {:02}", r), r == 0));
        groups.push_back(
            sim_group(fmt::format("6f1d3a4e-0000-4000-8000-0000000c{:04}", r), roles.back().name));
    }
    std::map<std::string, std::string> expected_guid;  // user -> role guid
    for (int u = 0; u < kUsers; ++u) {
        const std::string name = fmt::format("user{:03}", u);
        managed_user(take, name, roles[u % 20], "pw-" + name);
        expected_guid[name] = groups[u % 20]["guid"];
    }
    std::vector<std::pair<json, server::Server>> recorders;
    for (int i = 0; i < kRecorders; ++i) {
        // The simulator keeps one owner record per recorder: it is the group's already, as
        // for the removing group of the ownership runs.
        auto member = recorder("SIM-C" + std::to_string(i), take.id,
                               {{"ownerGuid", owner_of(take)}, {"features", 2}},
                               {{"groups", groups}, {"users", {sim_admin()}}});
        for (int r = 0; r < 20; ++r) link(roles[r], member.second, groups[r]["guid"]);
        recorders.push_back(std::move(member));
    }
    // User and role writes and the ownership calls made under the group's name.
    auto writes = [&] {
        std::int64_t n = 0;
        const json all = sim_->Must({{"cmd", "list"}});
        for (const auto& r : all["recorders"]) {
            n += r["received"].value("updateuser", 0);
            n += r["ownershipCalls"].value(owner_of(take), 0);
        }
        return n;
    };
    auto holds_managed_definition = [&](const json& sim) {
        auto users = users_of(sim);
        if (users.size() != static_cast<std::size_t>(kUsers) + 1) return false;
        for (const auto& [name, guid] : expected_guid) {
            auto it = users.find(name);
            if (it == users.end() || it->second["groupGuid"] != guid ||
                it->second["role"] != kCustomRole || it->second["settings"] != 0)
                return false;
        }
        return true;
    };
    auto settled = [&] {
        for (const auto& [sim, row] : recorders)
            if (!holds_managed_definition(sim)) return false;
        // Each role's grants taken from each recorder, the pass after its users came.
        if (fdb::objects<organization::CustomPermission>().count() != 20 * kRecorders) return false;
        return static_cast<std::uint64_t>(writes()) == driver_->counts().server_pairs;
    };
    make_host(1s);
    ASSERT_TRUE(pass_until(settled))
        << "writes " << writes() << ", server pairs " << driver_->counts().server_pairs
        << ", in flight " << driver_->operations_in_flight() << ", passes "
        << driver_->counts().passes << ", recorders off the definition " << [&] {
               int off = 0;
               for (const auto& [sim, row] : recorders) off += !holds_managed_definition(sim);
               return off;
           }();
    EXPECT_GE(driver_->counts().server_pairs, static_cast<std::uint64_t>(kUsers * kRecorders))
        << "one creation per user and recorder";
    EXPECT_EQ(fdb::objects<organization::CorruptManagedServerUser>().count(), 0);
    EXPECT_EQ(fdb::objects<organization::CorruptUserRole>().count(), 0);

    // Passes over unchanged recorders: no call and no write (every database write of the
    // synchronisation is a database pair).
    const auto before = driver_->counts();
    const auto calls = writes();
    ASSERT_TRUE(pass_until([&] { return driver_->counts().passes >= before.passes + 3; }));
    EXPECT_EQ(writes(), calls);
    EXPECT_EQ(driver_->counts().server_pairs, before.server_pairs);
    EXPECT_EQ(driver_->counts().db_pairs, before.db_pairs);
    EXPECT_EQ(driver_->counts().failed_passes, 0u);
}

// A group set to resolve by itself, a role new to its recorders and users made as the API and
// the pages make them (a login, no recorder password): every recorder gets the role with its
// users, all with the one password now stored for each (later passes find it matching and
// write nothing); no write is refused. A user of the group without a role in it has no access and
// is put on no recorder.
TEST_P(UserSyncSimTest, ANewRoleAndUsersWithoutRecorderPasswordsReachEveryRecorder) {
    const auto resolve = group("Resolve", true, false);
    organization::UserRole road;
    road.name = "Road";
    road.group_id = resolve.id;
    road.Live = true;
    road.allowAll = true;
    fdb::save(road);
    struct Person {
        std::string name;
        bool holds_role;
    };
    const std::vector<Person> people = {{"ann", true}, {"cy", true}, {"bob", false}};
    std::map<std::string, std::int64_t> ids;
    for (const auto& p : people) {
        organization::EnterpriseUser u;
        u.username = p.name;
        u.group_id = resolve.id;
        fdb::save(u);
        ids[p.name] = u.id;
        if (!p.holds_role) continue;
        organization::Membership m;
        m.user_id = u.id;
        m.group_id = resolve.id;
        m.userRole_id = road.id;
        fdb::save(m);
    }
    std::vector<std::pair<json, server::Server>> recorders;
    for (int i = 0; i < 4; ++i)
        recorders.push_back(recorder("SIM-ROAD" + std::to_string(i), resolve.id, json::object(),
                                     {{"users", {sim_admin()}}}));
    auto road_guid = [&](const json& sim) -> std::string {
        const json st = state(sim);
        for (const auto& g : st["groups"])
            if (g["name"] == "Road") return g["guid"];
        return "";
    };
    auto holds_road = [&](const json& sim) {
        const std::string guid = road_guid(sim);
        if (guid.empty()) return false;
        auto users = users_of(sim);
        for (const auto& p : people) {
            if (p.holds_role != (users.count(p.name) == 1)) return false;
            if (p.holds_role &&
                (users[p.name]["groupGuid"] != guid || users[p.name]["role"] != kCustomRole))
                return false;
        }
        return true;
    };
    auto settled = [&] {
        for (const auto& [sim, row] : recorders)
            if (!holds_road(sim)) return false;
        return fdb::objects<organization::CorruptManagedServerUser>().count() == 0 &&
               fdb::objects<organization::CorruptUserRole>().count() == 0 &&
               fdb::objects<organization::ServerUserRole>()
                       .filter("userRole", Value(road.id))
                       .filter("guid__isnull", Value(false))
                       .count() == static_cast<long long>(recorders.size());
    };
    auto shown = [&] {
        std::string out;
        for (const auto& [sim, row] : recorders)
            out += fmt::format("{} holds the role: {}; ", row.serial, holds_road(sim));
        out += fmt::format("{} user records, {} role records, {} role links; ",
                           fdb::objects<organization::CorruptManagedServerUser>().count(),
                           fdb::objects<organization::CorruptUserRole>().count(),
                           fdb::objects<organization::ServerUserRole>()
                               .filter("userRole", Value(road.id))
                               .filter("guid__isnull", Value(false))
                               .count());
        for (const auto& [sim, row] : recorders)
            out += row.serial + ": " + state(sim)["users"].dump() + " " +
                   state(sim)["groups"].dump() + " " + state(sim)["otherOwners"].dump() + "\n";
        return out;
    };
    make_host(300ms);
    ASSERT_TRUE(pass_until(settled)) << shown();
    // Passes over the settled recorders write nothing more.
    ASSERT_TRUE(refreshes_pass(3));
    const auto before = driver_->counts();
    ASSERT_TRUE(refreshes_pass(3));
    EXPECT_EQ(driver_->counts().server_pairs, before.server_pairs) << shown();
    EXPECT_TRUE(settled());

    for (const auto& p : people) {
        const auto u =
            fdb::objects<organization::EnterpriseUser>().get("id", Value(ids.at(p.name)));
        EXPECT_EQ(u.serverPassword.empty(), !p.holds_role) << p.name;
        EXPECT_EQ(count_lines("Stored a recorder password for user " + p.name + ","),
                  p.holds_role ? 1 : 0)
            << p.name;
    }
    for (const auto& [sim, row] : recorders) {
        const json st = state(sim);
        for (const auto& g : st["groups"])
            EXPECT_NE(g["name"], "") << "a role without a name on " << row.serial;
    }
    EXPECT_EQ(count_lines("Failed to"), 0);
    EXPECT_EQ(driver_->counts().failed_passes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, UserSyncSimTest, ::testing::ValuesIn(sim_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
