// Services other modules call on the organization model: ending a user's sessions, the user's
// picture, visible roles, removal requests to the importers, and the REST bases of the user
// resource and of group associations.
#include <gmock/gmock.h>

#include <Poco/Base64Encoder.h>

#include <sstream>
#include <thread>

#include "framework/db/connection.hpp"
#include "messaging/ipc_listener.hpp"
#include "org_fixture.hpp"
#include "organization/api_bases.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/services.hpp"
#include "organization/user_records.hpp"
#include "organization/visibility.hpp"
#include "test_support.hpp"
#include "vault/credentials_vault.hpp"

namespace kestrane::organization::testing {
namespace {

namespace http = framework::http;
using fdb::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Two groups, three recorders: 11 and 12 in north (served by importers 2 and 1), 21 in south
// (importer 3).
class FakeRecorders : public RecorderDirectory {
  public:
    std::int64_t north = 0, south = 0;
    std::vector<RecorderRef> servers_in_groups(const std::vector<std::int64_t>& groups,
                                               fdb::Database&) const override {
        std::vector<RecorderRef> all{{11, north, 2}, {12, north, 1}, {21, south, 3}};
        std::vector<RecorderRef> out;
        for (auto& r : all)
            if (std::find(groups.begin(), groups.end(), r.group_id) != groups.end())
                out.push_back(r);
        return out;
    }
    std::string owner_name(std::int64_t group_id) const override {
        return "KTR-TEST-" + std::to_string(group_id);
    }
};

class ServicesTest : public OrgDbTest {
  protected:
    void SetUp() override {
        OrgDbTest::SetUp();
        if (IsSkipped()) return;
        north = group("north", ROOT_GROUP_ID);
        south = group("south", ROOT_GROUP_ID);
        recorders = std::make_shared<FakeRecorders>();
        recorders->north = north.id;
        recorders->south = south.id;
        set_recorder_directory(recorders);
    }
    void TearDown() override {
        set_recorder_directory(nullptr);
        set_visible_servers_hook(nullptr);
        OrgDbTest::TearDown();
    }
    UserRole role(const std::string& name, std::optional<std::int64_t> group_id) {
        UserRole r;
        r.name = name;
        r.group_id = group_id;
        fdb::save(r);
        return r;
    }
    void grant(const EnterpriseUser& u, std::int64_t group_id, const UserRole& r) {
        Membership m;
        m.user_id = u.id;
        m.group_id = group_id;
        m.userRole_id = r.id;
        fdb::save(m);
    }
    EnterpriseGroup north, south;
    std::shared_ptr<FakeRecorders> recorders;
};

// The session table lives in the same test database, reached through this thread's lease.
TEST_P(ServicesTest, RemovingAUsersSessionsLeavesEveryOtherSession) {
    fdb::Database::Lease lease(*tdb_->db);
    auto inner = std::make_shared<http::SqlSessionStore>(
        [&lease]() -> soci::session& { return lease.session(); }, "kn_session_svc");
    inner->create_table();
    http::CachingSessionStore store(inner);

    std::vector<EnterpriseUser> users{user("ann", north.id), user("bob", north.id),
                                      user("cy", south.id)};
    auto later = http::Clock::now() + std::chrono::hours(1);
    std::map<std::string, std::int64_t> owner;
    for (auto& u : users)
        for (int i = 0; i < 2; ++i) {
            auto key = http::new_session_key();
            // One of each pair carries the identifier as a number, as older sessions do.
            nlohmann::json id =
                i == 0 ? nlohmann::json(std::to_string(u.id)) : nlohmann::json(u.id);
            store.save(key, {{http::kSessionUserId, id}, {"n", i}}, later);
            owner[key] = u.id;
        }
    auto anonymous = http::new_session_key();
    store.save(anonymous, {{"csrf", "x"}}, later);
    // A session whose user id only starts like bob's is not bob's.
    auto lookalike = http::new_session_key();
    store.save(lookalike, {{http::kSessionUserId, std::to_string(users[1].id) + "0"}}, later);
    for (auto& [key, id] : owner) ASSERT_TRUE(store.load(key)) << "cached before removal";

    EXPECT_EQ(remove_all_sessions_for_user(users[1], store), 2u);
    for (auto& [key, id] : owner) EXPECT_EQ(store.load(key).has_value(), id != users[1].id);
    EXPECT_TRUE(store.load(anonymous));
    EXPECT_TRUE(store.load(lookalike));
    EXPECT_EQ(remove_all_sessions_for_user(users[1], store), 0u);
    lease.session() << "DROP TABLE kn_session_svc";
}

TEST_P(ServicesTest, UserImageKeepsEveryByteAndGoesWithItsUser) {
    auto u = user("pictured", north.id);
    UserImage img;
    img.user_id = u.id;
    for (int b = 0; b < 256; ++b) img.imageData.push_back(static_cast<std::uint8_t>(255 - b));
    img.imageData.insert(img.imageData.end(), {0, 0, 0x27, 0x5c, 0});
    fdb::save(img);
    auto back = fdb::objects<UserImage>().get("user", Value(u.id));
    EXPECT_EQ(back.imageData, img.imageData);

    UserImage empty;
    empty.user_id = user("blank", north.id).id;
    fdb::save(empty);
    EXPECT_TRUE(fdb::objects<UserImage>().get("id", Value(empty.id)).imageData.empty());

    UserImage second;
    second.user_id = u.id;
    EXPECT_ANY_THROW(fdb::save(second)) << "one picture per user";

    fdb::remove(u, true);
    EXPECT_FALSE(fdb::objects<UserImage>().filter("user", Value(u.id)).exists());
}

TEST_P(ServicesTest, VisibleRolesJoinManagedRolesAndUnmanagedLinksOfVisibleRecorders) {
    auto north_role = role("north-role", north.id);
    auto south_role = role("south-role", south.id);
    auto found_on_11 = role("found-11", std::nullopt);
    auto found_on_21 = role("found-21", std::nullopt);
    for (auto [r, server] : {std::pair{found_on_11.id, 11}, std::pair{found_on_21.id, 21},
                             std::pair{north_role.id, 11}}) {
        ServerUserRole link;
        link.userRole_id = r;
        link.server_id = server;
        fdb::save(link);
    }
    set_visible_servers_hook([](const EnterpriseUser& u, fdb::Database&) {
        return u.username == "north-admin" ? std::vector<std::int64_t>{11, 12}
                                           : std::vector<std::int64_t>{};
    });
    auto north_admin = user("north-admin", north.id, true);
    auto names = [](fdb::QuerySet<UserRole> qs) {
        std::vector<std::string> out;
        for (auto& r : qs.all()) out.push_back(r.name);
        return out;
    };
    auto links = get_visible_unmanaged_user_roles(north_admin).all();
    ASSERT_EQ(links.size(), 1u) << "the managed role's link is not an unmanaged one";
    EXPECT_EQ(links[0].userRole_id, found_on_11.id);
    // The root group's predefined roles are assignable from above.
    auto visible = names(get_visible_user_roles(north_admin));
    EXPECT_THAT(visible, ::testing::Contains("north-role"));
    EXPECT_THAT(visible, ::testing::Contains("found-11"));
    EXPECT_THAT(visible, ::testing::Not(::testing::Contains("south-role")));
    EXPECT_THAT(visible, ::testing::Not(::testing::Contains("found-21")));
    fdb::remove(found_on_11);
    EXPECT_THAT(names(get_visible_user_roles(north_admin, "deleted")), ElementsAre("found-11"));

    EXPECT_THAT(names(get_visible<UserRole>(north, "nondeleted")), ElementsAre("north-role"));
    std::vector<std::int64_t> link_servers;
    for (auto& l : get_visible<ServerUserRole>(south).all()) link_servers.push_back(l.server_id);
    EXPECT_THAT(link_servers, ElementsAre(21));
}

TEST_P(ServicesTest, RemovalRequestsGoToEveryImporterTheMainOneIncluded) {
    auto north_role = role("r-north", north.id);
    auto south_role = role("r-south", south.id);
    auto leaving = user("leaving", north.id);
    grant(leaving, north.id, north_role);
    grant(leaving, south.id, south_role);

    auto map = get_server_users_to_remove_for_deleted_enterprise_user(leaving);
    using Pair = std::pair<std::string, std::string>;
    ASSERT_EQ(map.size(), 3u);
    EXPECT_THAT(map[2][11], ElementsAre(Pair{"leaving", "KTR-TEST-" + std::to_string(north.id)}));
    EXPECT_THAT(map[1][12], ElementsAre(Pair{"leaving", "KTR-TEST-" + std::to_string(north.id)}));
    EXPECT_THAT(map[3][21], ElementsAre(Pair{"leaving", "KTR-TEST-" + std::to_string(south.id)}));

    // Listeners stand in for importers 1 and 2; importer 3 has no registered address.
    std::vector<std::pair<int, nlohmann::json>> received;
    std::mutex mu;
    auto listener = [&](int importer) {
        return std::make_unique<messaging::IPCMessagingListener>(
            "s3cret",
            [&, importer](const nlohmann::json& request) {
                std::lock_guard lk(mu);
                received.emplace_back(importer, request);
                return nlohmann::json{{"result", true}};
            },
            http::testing::quiet_logger());
    };
    auto importer1 = listener(1);
    auto importer2 = listener(2);
    importer1->serve();
    importer2->serve();
    std::vector<std::string> asked;
    ImporterMessaging how{[&](const std::string& site) -> std::optional<std::string> {
                              asked.push_back(site);
                              if (site == "ktrImporter1_messenger") return importer1->address();
                              if (site == "ktrImporter2_messenger") return importer2->address();
                              return std::nullopt;
                          },
                          "s3cret", 2000};
    EXPECT_EQ(request_remove_users_from_server(map, http::testing::quiet_logger(), how), 2);
    importer1->stop();
    importer2->stop();
    EXPECT_THAT(asked, UnorderedElementsAre("ktrImporter1_messenger", "ktrImporter2_messenger",
                                            "ktrImporter3_messenger"));
    auto request = [&](std::int64_t server) {
        auto pairs = nlohmann::json::array();
        pairs.push_back(nlohmann::json::array({"leaving", "KTR-TEST-" + std::to_string(north.id)}));
        return nlohmann::json{{"type", "server_action"},
                              {"function_name", "remove_user_from_server"},
                              {"kwargs", {{"server_id", server}, {"user_owner_list", pairs}}}};
    };
    EXPECT_THAT(received, UnorderedElementsAre(std::pair<int, nlohmann::json>{1, request(12)},
                                               std::pair<int, nlohmann::json>{2, request(11)}));
}

TEST_P(ServicesTest, PasswordChangesReachTheAuditHook) {
    auto u = user("changer", north.id);
    std::vector<std::string> seen;
    set_password_audit_hook([&](const EnterpriseUser& who, const std::string& detail,
                                const std::optional<std::string>& actor, bool ok) {
        seen.push_back(who.username + "|" + detail + "|" + actor.value_or("-") + "|" +
                       (ok ? "ok" : "failed"));
    });
    log_password_change(u, "changed on the profile page", "admin");
    log_password_change_failure(u, "wrong current password", std::nullopt);
    set_password_audit_hook(nullptr);
    log_password_change(u, "not recorded", "admin");
    EXPECT_THAT(seen, ElementsAre("changer|changed on the profile page|admin|ok",
                                  "changer|wrong current password|-|failed"));
}

TEST_P(ServicesTest, RecorderUsersBecomeEnterpriseUsersWithTheirRecorderPassword) {
    vault::CredentialsVault vault(vault::VaultKeys{"test-vault-key-1", std::string(16, 'i')},
                                  http::testing::quiet_logger());
    UnmanagedServerUser with_clear;
    with_clear.name = "operator";
    {
        vault::CredentialsVault v = vault;
        v.store_vault_formatted(std::nullopt);
        v.set_clear_password("Rec0rder!pw");
        with_clear.password = v.construct_vault();
    }
    auto u = get_managed_user(with_clear, north.id, vault);
    EXPECT_EQ(u.username, "operator");
    EXPECT_EQ(u.group_id, north.id);
    EXPECT_EQ(u.authType, AUTH_TYPES::Enterprise);
    EXPECT_EQ(u.serverPassword, with_clear.password);
    EXPECT_EQ(clear_server_password(u, vault), "Rec0rder!pw");
    EXPECT_TRUE(check_password("Rec0rder!pw", u.password));

    // A recorder that keeps only a verifier: the vault text itself is the first local password.
    UnmanagedServerUser verifier_only;
    verifier_only.name = "verifier";
    {
        vault::CredentialsVault v = vault;
        std::string full = v.generate_vault_items("Only0n!recorder");
        ASSERT_NE(full.find('$'), std::string::npos);
        verifier_only.password = full.substr(full.find('$'));  // no password part
    }
    auto w = get_managed_user(verifier_only, north.id, vault);
    EXPECT_EQ(clear_server_password(w, vault), "");
    EXPECT_TRUE(check_password(verifier_only.password, w.password));
    EXPECT_FALSE(check_password("Only0n!recorder", w.password));

    UnmanagedServerUser directory;
    directory.name = "jdoe";
    directory.domainUsername = "CORP\\jdoe";
    directory.password = with_clear.password;
    auto d = get_managed_user(directory, south.id, vault);
    EXPECT_EQ(d.username, "CORP\\jdoe");
    EXPECT_EQ(d.authType, AUTH_TYPES::Domain);
    EXPECT_TRUE(d.password.empty());
    EXPECT_TRUE(d.serverPassword.empty());
    fdb::save(u);
    EXPECT_EQ(fdb::objects<EnterpriseUser>().get("id", Value(u.id)).serverPassword,
              with_clear.password);
}

// ---- REST bases, driven through the viewsets without a server ----

struct SampleAssociation : GroupAssociationModel {
    std::int64_t id = 0;
    std::string outside_group;
    static const fdb::ModelMeta& meta() {
        static auto m = [] {
            fdb::ModelBuilder<SampleAssociation> b("orgtest", "SampleAssociation");
            b.field(&SampleAssociation::id, "id", fdb::FieldKind::AutoId);
            b.char_field(&SampleAssociation::outside_group, "outside_group", 64);
            add_group_association_fields(b, "sample");
            return b.build();
        }();
        return *m;
    }
};

class Accounts : public http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string&) override {
        auto row = fdb::objects<EnterpriseUser>().filter("username", Value(u)).first();
        if (!row) return std::nullopt;
        return http::AuthUser{
            std::to_string(row->id), row->username, row->is_superuser, false, true, {}};
    }
    std::optional<http::AuthUser> get_user(const std::string&) override { return std::nullopt; }
};

class RestBasesTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        if (IsSkipped()) return;
        for (const auto& sql :
             tdb_->db->dialect().create_table(SampleAssociation::meta().table_def()))
            tdb_->db->execute(sql);
        // The viewsets serve their rows within the organization's scope, as on the site.
        declare_scopes();
        framework::scope::declare(SampleAssociation::meta(), visible_rows());
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<Accounts>());
        settings.authenticator = auth;
        settings.logger = http::testing::quiet_logger();
        admin = user("admin", ROOT_GROUP_ID, true);
        plain = user("plain", north.id);
        other = user("other", north.id);
    }
    http::Response call(const rest::ViewSet& vs, const std::string& method,
                        std::optional<std::int64_t> pk, const std::string& as,
                        nlohmann::json body = nullptr) {
        http::Request r;
        r.method = method;
        r.path = "/api/x/";
        r.host = "testserver";
        if (pk) r.params["pk"] = std::to_string(*pk);
        if (!body.is_null()) {
            r.body = body.dump();
            r.content_type = "application/json";
        }
        if (!as.empty()) {
            std::ostringstream out;
            Poco::Base64Encoder enc(out);
            enc << as << ":pw";
            enc.close();
            r.headers["authorization"] = "Basic " + out.str();
        }
        return vs.handle(r, pk.has_value(), settings);
    }
    // The requests are built in memory, not over HTTPS.
    rest::ApiSettings settings{.basic_over_http = true};
    EnterpriseUser admin, plain, other;
};

TEST_P(RestBasesTest, UserPermissionLetsUsersReadAllAndEditOnlyThemselves) {
    rest::DynamicFieldsModelViewSet<EnterpriseUser> users("EnterpriseUserViewSet");
    users.permissions = {UserPermission()};
    auto ser = std::make_shared<rest::ModelSerializer>(EnterpriseUser::meta());
    ser->exclude({"password", "serverPassword", "slug", "lastSaveOrUpdate", "password_changed"});
    ser->read_only({"uuid", "last_login", "date_joined", "removalDate"});
    users.serializer = ser;
    struct Case {
        const char* who;
        const char* method;
        std::optional<std::int64_t> pk;
        nlohmann::json body;
        int status;
    };
    const nlohmann::json rename{{"first_name", "New"}};
    const std::vector<Case> cases{
        {"", "GET", std::nullopt, nullptr, 403},
        {"", "GET", plain.id, nullptr, 403},
        {"plain", "GET", std::nullopt, nullptr, 200},
        {"plain", "GET", other.id, nullptr, 200},
        {"plain", "PATCH", plain.id, rename, 200},
        {"plain", "PATCH", other.id, rename, 403},
        {"plain", "PATCH", plain.id, {{"is_superuser", true}}, 403},
        {"plain", "PATCH", plain.id, {{"isSuperUser", true}}, 403},
        // Every text the serializer takes for true is a change of the flag.
        {"plain", "PATCH", plain.id, {{"is_superuser", "yes"}}, 403},
        {"plain", "PATCH", plain.id, {{"is_superuser", "on"}}, 403},
        {"plain", "PATCH", plain.id, {{"is_superuser", false}}, 200},
        {"plain", "DELETE", plain.id, nullptr, 403},
        {"plain", "POST", std::nullopt, {{"username", "new1"}}, 403},
        {"admin", "PATCH", other.id, rename, 200},
        {"admin", "PATCH", admin.id, {{"is_superuser", false}}, 403},
        {"admin", "POST", std::nullopt, {{"username", "new2"}, {"group", north.id}}, 201},
        {"admin", "DELETE", other.id, nullptr, 204},
    };
    for (const auto& c : cases) {
        auto r = call(users, c.method, c.pk, c.who, c.body);
        EXPECT_EQ(r.status, c.status)
            << c.who << " " << c.method << " " << (c.pk ? std::to_string(*c.pk) : "list") << " "
            << c.body.dump() << " -> " << r.body;
    }
    EXPECT_EQ(fdb::objects<EnterpriseUser>().get("id", Value(plain.id)).first_name, "New");
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().get("id", Value(plain.id)).is_superuser);
}

TEST_P(RestBasesTest, GroupAssociationsCheckAccessAndTheRolesGroup) {
    GroupAssociationViewSet<SampleAssociation> vs("SampleAssociationViewSet",
                                                  http::testing::quiet_logger());
    vs.permissions = {rest::IsAdminRequiredForWrite()};
    auto north_role = role("north-role", north.id);
    auto south_role = role("south-role", south.id);
    auto root_role = fdb::objects<UserRole>().filter("group", Value(ROOT_GROUP_ID)).first();
    ASSERT_TRUE(root_role) << "the seeded roles belong to the root group";
    auto gone_role = role("gone-role", north.id);
    fdb::remove(gone_role);

    auto body = [](std::int64_t group, std::optional<std::int64_t> role, bool admin, bool active) {
        nlohmann::json j{{"outside_group", "cn=ops"},
                         {"group", group},
                         {"isAdmin", admin},
                         {"is_active", active}};
        j["userRole"] = role ? nlohmann::json(*role) : nlohmann::json(nullptr);
        return j;
    };
    EXPECT_EQ(call(vs, "GET", std::nullopt, "").status, 403);
    EXPECT_EQ(call(vs, "GET", std::nullopt, "plain").status, 200);
    EXPECT_EQ(
        call(vs, "POST", std::nullopt, "plain", body(north.id, north_role.id, false, true)).status,
        403);

    auto created =
        call(vs, "POST", std::nullopt, "admin", body(north.id, north_role.id, true, true));
    ASSERT_EQ(created.status, 201) << created.body;
    auto id = nlohmann::json::parse(created.body).at("id").get<std::int64_t>();
    EXPECT_TRUE(fdb::objects<SampleAssociation>().get("id", Value(id)).isAdmin);

    // An association that grants nothing is never an administrator, also on a later update
    // that does not repeat is_active.
    auto inactive =
        call(vs, "POST", std::nullopt, "admin", body(north.id, std::nullopt, true, false));
    ASSERT_EQ(inactive.status, 201) << inactive.body;
    auto inactive_id = nlohmann::json::parse(inactive.body).at("id").get<std::int64_t>();
    EXPECT_FALSE(fdb::objects<SampleAssociation>().get("id", Value(inactive_id)).isAdmin);
    EXPECT_EQ(call(vs, "PATCH", inactive_id, "admin", {{"isAdmin", true}}).status, 200);
    EXPECT_FALSE(fdb::objects<SampleAssociation>().get("id", Value(inactive_id)).isAdmin);

    struct Case {
        std::int64_t group;
        std::int64_t role;
        int status;
    };
    const std::vector<Case> cases{
        {north.id, south_role.id, 400},       // the role belongs elsewhere
        {ROOT_GROUP_ID, south_role.id, 201},  // the root group takes any role
        {south.id, root_role->id, 201},       // a root role fits any group
        {north.id, gone_role.id, 404},        // removed role
        // Ids that name no row at all are refused by the serializer before the check.
        {north.id, 999999, 400},
        {999999, north_role.id, 400},
    };
    for (const auto& c : cases) {
        auto r = call(vs, "POST", std::nullopt, "admin", body(c.group, c.role, false, true));
        EXPECT_EQ(r.status, c.status) << c.group << "/" << c.role << " -> " << r.body;
    }
    auto refused =
        call(vs, "POST", std::nullopt, "admin", body(north.id, south_role.id, false, true));
    EXPECT_EQ(nlohmann::json::parse(refused.body),
              (nlohmann::json{
                  {"details", "User role south-role not in group " + std::to_string(north.id)}}));
    // Moving an existing association to a group its role does not fit is refused as well.
    EXPECT_EQ(
        call(vs, "PATCH", id, "admin", {{"group", south.id}, {"userRole", north_role.id}}).status,
        400);
    EXPECT_EQ(fdb::objects<SampleAssociation>().get("id", Value(id)).group_id, north.id);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServicesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Engines, RestBasesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::organization::testing
