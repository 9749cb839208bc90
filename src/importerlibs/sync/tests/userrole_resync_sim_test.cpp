// A managed role of a group that resolves by hand, against simulated recorders inside the
// importer host: the notices the role's detail page shows once the importer has compared the
// recorders (a recorder without the role, one whose copy grants another privilege), and the
// resync an administrator asks for, which the importer carries out on the recorders whose copy
// differs and on no other, and, where a role is missing with its holder, by creating the holder
// there and writing the role.
#include "framework/http/application.hpp"
#include "framework/templates/engine.hpp"
#include "organization/models.hpp"
#include "server/userrole_views.hpp"
#include "sync_sim_fixture.hpp"
#include "vault/credentials.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace http = kestrane::framework::http;

constexpr int kCustomRole = 3;
constexpr std::uint32_t kLive = 1;  // the recorder's bit of the Live privilege

class UserroleResyncSimTest : public SyncSimTest {
  protected:
    void SetUp() override {
        SyncSimTest::SetUp();
        if (IsSkipped()) return;
        manual_ = group("Manual", false, false);
        guards_ = organization::UserRole{};
        guards_.name = "Guards";
        guards_.group_id = manual_.id;
        guards_.allowAll = std::nullopt;
        fdb::save(guards_);
        admin_.username = "root";
        admin_.group_id = organization::ROOT_GROUP_ID;
        admin_.is_superuser = true;
        fdb::save(admin_);
        // The resync answers with a redirect to one of the role lists.
        pages_ = std::make_unique<http::Application>(
            http::AppOptions{}, logger_, std::make_shared<framework::templates::Engine>());
        auto none = [](http::Request&) { return http::Response::text("", 200); };
        pages_->router().add("userroles/", none, "listuserroles");
        pages_->router().add("unmanageduserroles/", none, "listunmanageduserroles");
    }

    // A recorder of the group; with `perm` it holds the role as a group of those privilege bits,
    // and a user of it (through whom the importer writes the role), else neither.
    std::pair<json, server::Server> member(const std::string& serial,
                                           std::optional<std::uint32_t> perm) {
        json users =
            json::array({{{"username", "admin"}, {"password", kAdminPassword}, {"role", 4}}});
        json groups = json::array();
        if (perm) {
            const std::string guid =
                "6f1d3a4e-0000-4000-8000-" + fmt::format("{:0>12}", serial.substr(4));
            groups.push_back({{"guid", guid},
                              {"name", guards_.name},
                              {"perm", *perm},
                              {"groupPerm", 0},
                              {"admin", 0}});
            users.push_back({{"username", "guard"},
                             {"password", "pw-guard"},
                             {"role", kCustomRole},
                             {"groupGuid", guid}});
        }
        return recorder(serial, manual_.id, json::object(), {{"groups", groups}, {"users", users}});
    }
    std::vector<organization::CorruptUserRole> role_records() {
        return fdb::objects<organization::CorruptUserRole>()
            .filter("managed_by", Value(guards_.id))
            .order_by({"id"})
            .all();
    }
    std::string shown_records() {
        std::string out;
        for (const auto& r : role_records())
            out += fmt::format("[server {} missing {} bad permission {} sync {} Live {}] ",
                               r.server_id, r.missing, r.badPermission,
                               r.syncWithServer.has_value(), r.Live);
        return out;
    }
    // The detail page's notices of the role: {missing, bad privileges, bad permissions}.
    std::vector<json> notices() {
        return server::get_corrupt_user_role_messages(manual_, admin_, guards_.id);
    }
    http::Response resync() { return resync_of(guards_); }
    http::Response resync_of(const organization::UserRole& role) {
        http::Request r;
        r.method = "POST";
        r.path = "/syncuserrolewithserver/" + role.slug + "/";
        r.app = pages_.get();
        r.user = http::AuthUser{
            .id = std::to_string(admin_.id), .username = admin_.username, .is_superuser = true};
        return server::sync_user_role_with_server(r, role.slug);
    }
    // The role writes the recorders received (the group travels with a user write).
    std::int64_t pushes(const std::vector<std::pair<json, server::Server>>& members) {
        std::int64_t n = 0;
        const json all = sim_->Must({{"cmd", "list"}});
        for (const auto& r : all["recorders"])
            for (const auto& [sim, row] : members)
                if (r["id"] == sim["id"]) n += r["received"].value("updateuser", 0);
        return n;
    }
    std::optional<std::uint32_t> perm_of_role(const json& sim) {
        const json st = state(sim);
        for (const auto& g : st["groups"])
            if (g["name"] == guards_.name) return g["perm"].get<std::uint32_t>();
        return std::nullopt;
    }

    organization::EnterpriseGroup manual_;
    organization::UserRole guards_;
    organization::EnterpriseUser admin_;
    std::unique_ptr<http::Application> pages_;
};

// One recorder lacks the role, one grants Live in it, one holds it as managed: the first two
// get a notice each, the third none; the resync marks the other record only, and the
// importer writes the managed definition to that recorder alone.
TEST_P(UserroleResyncSimTest, MissingAndDifferingNoticesThenResyncOfTheDifferingOnly) {
    auto absent = member("SIM-0001", std::nullopt);
    auto changed = member("SIM-0002", kLive);
    auto same = member("SIM-0003", 0u);
    const std::vector<std::pair<json, server::Server>> all = {absent, changed, same};

    make_host(1s);
    ASSERT_TRUE(pass_until([&] {
        const auto n = notices();
        return n[0].size() == 1 && n[2].size() == 1;
    })) << "records "
        << shown_records() << " notices " << json(notices()).dump();
    passes_for(2s);
    auto n = notices();
    ASSERT_EQ(n[0].size(), 1u) << n[0].dump();
    // The importer records any difference of a role it finds on a recorder as one of its
    // device permissions, naming no privilege: the notice is among the bad permissions.
    ASSERT_EQ(n[2].size(), 1u) << n[2].dump();
    EXPECT_TRUE(n[1].empty()) << n[1].dump();
    EXPECT_EQ(n[0][0]["server_slug"], absent.second.slug);
    EXPECT_EQ(n[0][0]["user_role_name"], "Guards");
    EXPECT_EQ(n[2][0]["server_slug"], changed.second.slug);
    EXPECT_EQ(pushes(all), 0) << "a group that resolves by hand writes nothing by itself";
    EXPECT_EQ(perm_of_role(changed.first), kLive);

    const auto answer = resync();
    EXPECT_EQ(answer.status, 302);
    std::int64_t marked = 0;
    for (const auto& record : role_records()) {
        EXPECT_EQ(record.syncWithServer.has_value(), !record.missing)
            << "server " << record.server_id << " missing " << record.missing;
        marked += record.syncWithServer.has_value();
    }
    EXPECT_EQ(marked, 1);

    ASSERT_TRUE(pass_until([&] { return perm_of_role(changed.first) == 0u; }))
        << state(changed.first)["groups"].dump();
    ASSERT_TRUE(pass_until([&] { return role_records().size() == 1; })) << shown_records();
    passes_for(2s);
    n = notices();
    EXPECT_EQ(n[0].size(), 1u) << "the recorder without the role keeps its notice";
    EXPECT_TRUE(n[2].empty());
    EXPECT_EQ(pushes({changed}), marked);
    EXPECT_EQ(pushes({absent, same}), 0);
    EXPECT_FALSE(perm_of_role(absent.first)) << "resync creates no role where it is missing";
    EXPECT_EQ(driver_->counts().failed_passes, 0u);
}

// Twenty recorders granting Live in the role and five without it: each role write a recorder
// received answers one record the resync marked, and the writes stop once they are settled.
TEST_P(UserroleResyncSimTest, OverTwentyRecordersThePushesEqualTheRecordsResynced) {
    std::vector<std::pair<json, server::Server>> changed, absent;
    for (int i = 0; i < 20; ++i) changed.push_back(member(fmt::format("SIM-1{:03}", i), kLive));
    for (int i = 0; i < 5; ++i)
        absent.push_back(member(fmt::format("SIM-2{:03}", i), std::nullopt));

    // The driver pushes to a recorder at a refresh (its pass drops the reads from before the
    // push ran), so refreshes come as often as a pass over these recorders allows.
    make_host(100ms);
    ASSERT_TRUE(pass_until([&] {
        const auto n = notices();
        return n[0].size() == absent.size() && n[2].size() == changed.size();
    })) << "records "
        << shown_records() << " notices " << json(notices()).dump();
    EXPECT_EQ(pushes(changed) + pushes(absent), 0);

    resync();
    std::int64_t marked = 0;
    for (const auto& record : role_records()) marked += record.syncWithServer.has_value();
    EXPECT_EQ(marked, static_cast<std::int64_t>(changed.size()));

    // A marked record leaves the notices at once; it goes once the recorder took the push.
    ASSERT_TRUE(pass_until([&] { return role_records().size() == absent.size(); }))
        << "pushes " << pushes(changed) << ", bad notices left " << notices()[2].size();
    ASSERT_TRUE(refreshes_pass(3));
    EXPECT_EQ(pushes(changed), marked);
    EXPECT_EQ(pushes(absent), 0);
    for (const auto& [sim, row] : changed) EXPECT_EQ(perm_of_role(sim), 0u) << row.serial;
    EXPECT_EQ(notices()[0].size(), absent.size());
    EXPECT_EQ(driver_->counts().failed_passes, 0u);
}

// A role one recorder lacks, together with its holder, while another holds both as managed:
// the lacking one has a notice for each. The resync marks both records, the importer creates
// the holder there, which brings the role, and then writes the role's definition into it; the
// other recorder gets no write, and no notice is left.
TEST_P(UserroleResyncSimTest, ResyncBringsAMissingRoleWithItsHolder) {
    organization::UserRole night;
    night.name = "Night";
    night.group_id = manual_.id;
    night.allowAll = false;
    night.Live = true;
    fdb::save(night);
    organization::EnterpriseUser gil;
    gil.username = "gil";
    gil.group_id = manual_.id;
    gil.serverPassword = vault::provide_credential_vault("pw-gil", vault::vault_keys(), nullptr);
    fdb::save(gil);
    organization::Membership m;
    m.user_id = gil.id;
    m.group_id = manual_.id;
    m.userRole_id = night.id;
    fdb::save(m);

    const json admin = {{"username", "admin"}, {"password", kAdminPassword}, {"role", 4}};
    const std::string guid = "6f1d3a4e-0000-4000-8000-0000000000e1";
    auto lacking = recorder("SIM-LACK", manual_.id, json::object(),
                            {{"groups", json::array()}, {"users", {admin}}});
    auto holding = recorder(
        "SIM-HOLD", manual_.id, json::object(),
        {{"groups",
          {{{"guid", guid}, {"name", "Night"}, {"perm", kLive}, {"groupPerm", 0}, {"admin", 0}}}},
         {"users",
          {admin,
           {{"username", "gil"},
            {"password", "pw-gil"},
            {"role", kCustomRole},
            {"groupGuid", guid}}}}});
    organization::ServerUserRole link;
    link.userRole_id = night.id;
    link.server_id = holding.second.id;
    link.guid = guid;
    fdb::save(link);

    auto role_rows = [&] {
        return fdb::objects<organization::CorruptUserRole>()
            .filter("managed_by", Value(night.id))
            .all();
    };
    auto user_rows = [&] {
        return fdb::objects<organization::CorruptManagedServerUser>()
            .filter("managed_by", Value(gil.id))
            .all();
    };
    auto night_on = [&](const json& sim) -> std::optional<json> {
        const json st = state(sim);
        for (const auto& g : st["groups"])
            if (g["name"] == "Night") return g;
        return std::nullopt;
    };
    make_host(300ms);
    ASSERT_TRUE(pass_until([&] { return role_rows().size() == 1 && user_rows().size() == 1; }))
        << role_rows().size() << " role records, " << user_rows().size() << " user records";
    ASSERT_TRUE(refreshes_pass(2));
    ASSERT_EQ(role_rows().size(), 1u);
    EXPECT_TRUE(role_rows()[0].missing);
    EXPECT_EQ(role_rows()[0].server_id, lacking.second.id);
    ASSERT_EQ(user_rows().size(), 1u);
    EXPECT_TRUE(user_rows()[0].missing);
    EXPECT_EQ(server::get_corrupt_user_role_messages(manual_, admin_, night.id)[0].size(), 1u);
    EXPECT_EQ(pushes({lacking, holding}), 0) << "a group that resolves by hand writes nothing";

    EXPECT_EQ(resync_of(night).status, 302);
    EXPECT_TRUE(role_rows()[0].syncWithServer.has_value());
    EXPECT_TRUE(user_rows()[0].syncWithServer.has_value()) << "the holder brings the role";

    ASSERT_TRUE(pass_until([&] {
        auto role = night_on(lacking.first);
        return role && (*role)["perm"] == kLive && (*role)["groupPerm"] == 0 &&
               role_rows().empty() && user_rows().empty();
    })) << state(lacking.first)["groups"].dump()
        << " role records " << role_rows().size() << " user records " << user_rows().size();
    ASSERT_TRUE(refreshes_pass(2));
    const json st = state(lacking.first);
    bool gil_there = false;
    for (const auto& u : st["users"])
        if (u["username"] == "gil") {
            gil_there = true;
            EXPECT_EQ(u["groupGuid"], (*night_on(lacking.first))["guid"]);
        }
    EXPECT_TRUE(gil_there);
    EXPECT_EQ(pushes({holding}), 0) << "the recorder that held the role is left alone";
    EXPECT_TRUE(role_rows().empty());
    EXPECT_TRUE(user_rows().empty());
    for (const auto& n : server::get_corrupt_user_role_messages(manual_, admin_, night.id))
        EXPECT_TRUE(n.empty()) << n.dump();
    EXPECT_EQ(count_lines("Failed to"), 0);
    EXPECT_EQ(driver_->counts().failed_passes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, UserroleResyncSimTest, ::testing::ValuesIn(sim_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
