// The role editor's resources over loopback HTTP: the write checks of a role, its custom
// permissions and device grants as stored, the refusals that store nothing, and the statements
// a write costs as its permissions grow.
#include <gmock/gmock.h>

#include "camera/tests/api_loopback.hpp"
#include "framework/db/connection.hpp"
#include "organization/app.hpp"
#include "server/events_web.hpp"
#include "userroles/api.hpp"

namespace kestrane::userroles::testing {
namespace {

namespace fdb = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
using camera::testing::ApiLoopbackTest;
using ojson = nlohmann::ordered_json;
using fdb::Value;
using organization::CustomPermission;
using organization::UserRole;
using server::testing::CapturedLog;

// Fixture for the role editor's tests. SetUp builds three users' worth of visibility (root sees
// both groups, brancher just Branch) and serves the API over loopback. The helpers write through
// HTTP but read roles, permissions and grants straight from the database, so a test can hold the
// answer against what was stored. Each TEST_P runs once per database engine.
class UserRolesApiTest : public ApiLoopbackTest {
  protected:
    void SetUp() override {
        ApiLoopbackTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked here;
        // going on would use a database and router that were not set up.
        if (IsSkipped()) return;
        organization::declare_scopes();
        server::declare_event_scopes();
        camera::declare_scopes();
        userroles::declare_scopes();
        // The flag is changed on the object in memory, so it takes the second save to make the
        // stored user a superuser; the same goes for brancher below.
        root = user("root");
        root.is_superuser = true;
        fdb::save(root);
        branch = group("Branch");
        other = group("Other");
        // An administrator of the branch only.
        auto b = user("brancher", branch.id);
        b.is_superuser = true;
        fdb::save(b);
        // head belongs to the root group, which brancher does not see; far belongs to Other, which
        // brancher does not see either. The tests use both to separate "exists" from "visible to
        // this writer".
        head = server("head");
        far = server("far", other.id);
        // Both cameras hang on head, so a grant for one of them under far names a live camera on
        // the wrong recorder, which is a different case from a slug that exists nowhere.
        lobby = camera(head, 1, "lobby");
        gate = camera(head, 2, "gate");
        audio::AudioInput mic;
        mic.server_id = head.id;
        mic.name = "mic";
        mic.serverDeviceGuid = 1;
        fdb::save(mic);
        // No slug is assigned above, so it is read after the save. The tests need nothing else of
        // the input, hence the slug alone is kept.
        mic_slug = mic.slug;
        // The API gets the capturing logger, which lets a test search log_ for the lines a request
        // wrote.
        serve([this](rest::ApiRouter& r) { register_api(r, log_.logger()); },
              {[](http::Request& r, const http::Next& next) {
                  // How many statements the request sent, for the tests that compare them.
                  fdb::StatementCounter counter;
                  // The counter is constructed before the handler runs and read after it returns,
                  // so the statements of the whole request fall between the two. Tests read the
                  // header back under its lower-case name.
                  http::Response out = next(r);
                  out.set_header("X-Statements", std::to_string(counter.count()));
                  return out;
              }});
        // An unexpected failure shows in the test's output, not only as its reference.
        router_->settings().on_exception = [](const std::string& context) {
            try {
                // A bare throw raises the exception currently being handled again, which is how
                // its text is reached here. It works because the callback runs while that
                // exception is being handled; called at any other time it would end the process.
                throw;
            } catch (const std::exception& e) {
                ADD_FAILURE() << context << ": " << e.what();
            }
        };
    }

    // A role body with every required member.
    ojson role_body(const std::string& name, std::int64_t group = organization::ROOT_GROUP_ID) {
        // These three members are exactly the ones the API document lists as required, so a test
        // makes a refused body by erasing one and a richer one by adding to it.
        return {{"name", name}, {"group", group}, {"RestrictedViews", false}};
    }
    ojson element(const server::Server& s, ojson extra = ojson::object()) {
        // The members of extra are copied over the base object, so a "server" in extra would
        // replace the recorder's slug.
        ojson e = {{"server", s.slug}};
        for (auto& [k, v] : extra.items()) e[k] = v;
        return e;
    }
    static ojson grant(const std::string& slug, int type = 1) {
        return {{"device__slug", slug}, {"permissionType", type}};
    }
    Answer create(ojson body, const std::string& who = "root") {
        return send("POST", "userroles/", who, body);
    }
    // Deleting a role sets its removalDate and keeps the row, so this finds removed roles too; the
    // delete checks rely on that.
    UserRole role(const std::string& slug) {
        return fdb::objects<UserRole>().get("slug", Value(slug));
    }
    // No order is asked for, so an element may be picked by index only where the role is known to
    // have a single permission, as the callers do.
    std::vector<CustomPermission> permissions_of(const UserRole& r) {
        return fdb::objects<CustomPermission>().filter("userRole", Value(r.id)).all();
    }
    // Follows each camera grant through its permission to the role. Grants of other kinds are not
    // in this number; tests on audio inputs query their own table.
    long long grants_of(const UserRole& r) {
        return fdb::objects<camera::CameraPermission>()
            .filter("permission__userRole", Value(r.id))
            .count();
    }
    // Everything a refused write could have left behind.
    long long stored_rows() {
        // One sum is enough to compare before and after a write. A stored role with one permission
        // and one camera grant adds 4: the role, the permission, the grant and the recorder link.
        // An edit that dropped old permissions before being refused would lower it.
        return fdb::objects<UserRole>().count() + fdb::objects<CustomPermission>().count() +
               fdb::objects<camera::CameraPermission>().count() +
               fdb::objects<audio::AudioInputPermission>().count() +
               fdb::objects<organization::ServerUserRole>().count();
    }

    CapturedLog log_;
    organization::EnterpriseUser root;
    organization::EnterpriseGroup branch, other;
    server::Server head, far;
    camera::Camera lobby, gate;
    std::string mic_slug;
};

// Runs a table of writes against one database, then checks who may write a role at all. The cases
// share state, so their order and the names they use matter.
TEST_P(UserRolesApiTest, RoleFieldChecks) {
    struct Case {
        const char* why;
        std::string method;
        ojson body;
        int status;
        ojson answer;  // null: not compared
    };
    // The body is taken by value here and in the next helper, so base stays unchanged from case to
    // case.
    auto without = [](ojson b, const char* k) {
        b.erase(k);
        return b;
    };
    auto with = [](ojson b, const char* k, ojson v) {
        b[k] = std::move(v);
        return b;
    };
    const auto base = role_body("Viewers");
    // The limit comes from the model's own field, so the boundary cases below move with it when
    // the column's length changes.
    const auto name_length =
        static_cast<std::size_t>(UserRole::meta().field_or_throw("name").options.max_length);
    const ojson too_long = {
        {"name",
         {"Ensure this field has no more than " + std::to_string(name_length) + " characters."}}};
    // Builds a string from a multi-byte piece. The two-byte character repeated name_length times
    // is twice that many bytes, so it is accepted only if the check counts characters.
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // Has to exist before the table runs: it is the target of every PUT and PATCH case and the
    // live role that the duplicate name case collides with.
    auto existing = create(role_body("Existing"));
    ASSERT_EQ(existing.status, 201) << existing.text;
    const std::string item = "userroles/" + existing.body["slug"].get<std::string>() + "/";
    // The cases on base that come before "priorities 1 and 10" are all refused, so the name
    // Viewers is still free when that case stores it. A later case posting Viewers again would
    // fail as a duplicate instead of for its own reason.
    const std::vector<Case> cases = {
        {"a create without RestrictedViews",
         "POST",
         without(base, "RestrictedViews"),
         400,
         {{"RestrictedViews", {"This field is required."}}}},
        {"a full update without it",
         "PUT",
         without(role_body("Existing"), "RestrictedViews"),
         400,
         {{"RestrictedViews", {"This field is required."}}}},
        {"a partial update without it", "PATCH", {{"allowAll", false}}, 200, nullptr},
        {"PTZ priority 0",
         "POST",
         with(base, "ptzPriority", 0),
         400,
         {{"ptzPriority", {"PTZ Priority must be between 1 and 10"}}}},
        {"PTZ priority 11",
         "POST",
         with(base, "ptzPriority", 11),
         400,
         {{"ptzPriority", {"PTZ Priority must be between 1 and 10"}}}},
        {"remote client priority 11 on an edit",
         "PATCH",
         {{"remoteClientPriority", 11}},
         400,
         {{"remoteClientPriority", {"Remote Client Priority must be between 1 and 10"}}}},
        {"two-way audio priority 0",
         "POST",
         with(base, "twoWayAudioPriority", 0),
         400,
         {{"twoWayAudioPriority", {"Two-way Audio Priority must be between 1 and 10"}}}},
        {"priorities 1 and 10", "POST",
         with(with(base, "ptzPriority", 1), "twoWayAudioPriority", 10), 201, nullptr},
        {"the name of a live role in another group",
         "POST",
         role_body("Existing", branch.id),
         400,
         {{"name", "Duplicate user role called Existing exists"}}},
        // The name is held to its field's length, counted in characters.
        {"a name at its field's length", "POST", role_body(std::string(name_length, 'n')), 201,
         nullptr},
        {"a name of two-byte characters at that length", "POST",
         role_body(repeat("\xc3\xa9", name_length)), 201, nullptr},
        {"a name one character longer", "POST", role_body(std::string(name_length + 1, 'n')), 400,
         too_long},
        {"a longer name on an edit",
         "PATCH",
         {{"name", std::string(name_length + 1, 'n')}},
         400,
         too_long},
        // Just under the server's body limit, so that the field's own bound answers.
        {"a name of nine megabytes", "POST", role_body(std::string(9 * 1024 * 1024, 'n')), 400,
         too_long},
    };
    for (const auto& c : cases) {
        // POST cases create a new role; PUT and PATCH cases act on the Existing role.
        auto a = c.method == "POST" ? create(c.body) : send(c.method, item, "root", c.body);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        if (!c.answer.is_null()) {
            EXPECT_EQ(a.body, c.answer) << c.why;
        }
    }
    EXPECT_EQ(create(role_body("Elsewhere", other.id), "brancher").status, 400)
        << "a group the writer does not see";
    // The one accepted Viewers body carried 1 and 10, so both ends of the range are shown to be
    // included and stored as sent.
    auto stored = fdb::objects<UserRole>().get("name", Value(std::string("Viewers")));
    EXPECT_EQ(stored.ptzPriority, 1);
    EXPECT_EQ(stored.twoWayAudioPriority, 10);
    // The branch administrator sees the root group's role but may not write it.
    auto a = send("PATCH", item, "brancher", {{"name", "Renamed"}});
    // The two refusals differ, 400 for the edit and 403 for the delete, and after each the stored
    // row is read to show that it was left alone.
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(role(existing.body["slug"]).name, "Existing");
    EXPECT_EQ(send("DELETE", item, "brancher").status, 403);
    EXPECT_FALSE(role(existing.body["slug"]).removalDate.has_value());
}

// Follows one role through create, an edit with permissions and an edit without, checking the
// stored rows, the answer and the log at each step.
TEST_P(UserRolesApiTest, PermissionsAreStoredAsTheEditorSendsThem) {
    auto body = role_body("Operators");
    body["RestrictedViews"] = true;
    // The element covers both states of a switch: camera is set to true and also sends a list,
    // while audioInput is left out, so there the list decides. The input's grant uses type 2 to
    // differ from the helper's default of 1.
    body["permissions"] = ojson::array(
        {element(head, {{"camera", true},
                        {"cameraPermission", ojson::array({grant(lobby.slug)})},
                        {"audioInputPermission", ojson::array({grant(mic_slug, 2)})}})});
    auto a = create(body);
    ASSERT_EQ(a.status, 201) << a.text;
    const UserRole r = role(a.body["slug"]);
    // The request's RestrictedViews is stored in the column Rvw.
    EXPECT_TRUE(r.Rvw);
    ASSERT_EQ(permissions_of(r).size(), 1u);
    EXPECT_EQ(permissions_of(r)[0].camera, std::optional<bool>(true));
    EXPECT_EQ(permissions_of(r)[0].audioInput, std::nullopt);
    EXPECT_EQ(grants_of(r), 0) << "a camera switch that is set ignores its list";
    // Filtering on type 2 shows that the type sent was stored, not merely that some grant exists.
    EXPECT_EQ(fdb::objects<audio::AudioInputPermission>()
                  .filter("permission__userRole", Value(r.id))
                  .filter("permissionType", Value(std::int64_t{2}))
                  .count(),
              1);
    // A new role gets a recorder link for the recorder its permissions name, here one.
    EXPECT_EQ(fdb::objects<organization::ServerUserRole>().filter("userRole", Value(r.id)).count(),
              1);
    // The answer shows them as the editor reads them.
    ASSERT_EQ(a.body["permissions"].size(), 1u);
    EXPECT_EQ(a.body["permissions"][0]["server"], head.slug);
    EXPECT_EQ(a.body["permissions"][0]["audioInputPermission"], ojson::array({grant(mic_slug, 2)}));

    // An edit naming a camera that exists nowhere keeps the rest and says what it skipped.
    const std::string item = "userroles/" + r.slug + "/";
    // The camera switch is open this time, so the list counts. The unknown slug is dropped because
    // this is an edit; the same slug on a create refuses the whole request.
    auto edit = send(
        "PATCH", item, "root",
        {{"permissions",
          ojson::array(
              {element(head, {{"userRole", r.slug},
                              {"cameraPermission",
                               ojson::array({grant(gate.slug, 3), grant("no-such-camera")})}})})}});
    ASSERT_EQ(edit.status, 200) << edit.text;
    EXPECT_EQ(grants_of(r), 1);
    // The count covers the whole table, which works because this role held the only audio input
    // grant in the test.
    EXPECT_EQ(fdb::objects<audio::AudioInputPermission>().count(), 0)
        << "an edit with permissions replaces the stored ones";
    // Any captured line may hold the message, so the result is accumulated over all of them; the
    // text must name the role, the recorder and the skipped slug.
    bool logged = false;
    for (const auto& line : log_.lines())
        logged = logged ||
                 line.find("User role '" + r.slug + "' server '" + head.slug +
                           "' camera permission slug(s) 'no-such-camera' were not "
                           "associated with any cameras and were skipped.") != std::string::npos;
    EXPECT_TRUE(logged);

    // A change of the name alone keeps them.
    auto rename = send("PATCH", item, "root", {{"name", "Night operators"}});
    ASSERT_EQ(rename.status, 200) << rename.text;
    EXPECT_EQ(permissions_of(r).size(), 1u);
    EXPECT_EQ(grants_of(r), 1);
    EXPECT_EQ(rename.body["permissions"][0]["cameraPermission"],
              ojson::array({grant(gate.slug, 3)}));
}

// Sends each bad "permissions" value as a create and, where it applies, as a full update of a
// stored role, and compares the row total after every refusal.
TEST_P(UserRolesApiTest, RefusedPermissionsStoreNothing) {
    const std::string far_slug = far.slug;
    struct Case {
        const char* why;
        ojson permissions;
        std::string named;  // a text the refusal must contain
        std::string who = "root";
        // Also refused as an edit of a stored role (an edit drops unknown camera slugs).
        bool on_edit = true;
    };
    // on_edit is off for two cases: the edit is sent by root, who does see far, and an edit drops
    // the unknown camera "ghost". The camera of another recorder stays on for edits, since lobby
    // is a live camera and so is not dropped, yet it does not belong to far.
    const std::vector<Case> cases = {
        {"an unknown recorder", ojson::array({{{"server", "no-such-recorder"}}}),
         "no-such-recorder"},
        {"a recorder of a group the writer does not see", ojson::array({{{"server", far_slug}}}),
         far_slug, "brancher", false},
        {"an unknown camera on create",
         ojson::array({element(head, {{"cameraPermission", ojson::array({grant("ghost")})}})}),
         "ghost", "root", false},
        {"a camera of another recorder",
         ojson::array({element(far, {{"cameraPermission", ojson::array({grant(lobby.slug)})}})}),
         far_slug},
        {"a grant without permissionType",
         ojson::array({element(
             head, {{"cameraPermission", ojson::array({{{"device__slug", lobby.slug}}})}})}),
         "permissionType"},
        {"a permission type that does not exist",
         ojson::array(
             {element(head, {{"cameraPermission", ojson::array({grant(lobby.slug, 9)})}})}),
         "permissionType"},
        {"permissions that are no list", ojson{{"server", head.slug}}, "permissions"},
        {"a grant list that is no list", ojson::array({element(head, {{"cameraPermission", 1}})}),
         "device_permissions"},
    };
    // Refused on create, and on the edit of a role that has permissions.
    auto body = role_body("Kept");
    body["permissions"] =
        ojson::array({element(head, {{"cameraPermission", ojson::array({grant(lobby.slug)})}})});
    auto kept = create(body);
    ASSERT_EQ(kept.status, 201) << kept.text;
    // Taken after Kept is stored and before the first case, so every refusal must bring the total
    // back to this same number.
    const long long before = stored_rows();
    for (const auto& c : cases) {
        // The case's text makes the role name unique, so a refusal cannot come from a duplicate
        // name. The branch administrator writes into the branch, so the group is not the reason
        // either.
        auto b = role_body(std::string("New ") + c.why,
                           c.who == "root" ? organization::ROOT_GROUP_ID : branch.id);
        b["permissions"] = c.permissions;
        auto a = create(b, c.who);
        EXPECT_EQ(a.status, 400) << c.why << ": " << a.text;
        EXPECT_THAT(a.text, ::testing::HasSubstr(c.named)) << c.why;
        EXPECT_EQ(stored_rows(), before) << c.why;
        if (!c.on_edit) continue;
        // This is an otherwise valid full update that also changes RestrictedViews to true, so
        // that a partly stored edit would show in the role itself.
        auto e = send("PUT", "userroles/" + kept.body["slug"].get<std::string>() + "/", "root",
                      {{"name", "Kept"},
                       {"group", 1},
                       {"RestrictedViews", true},
                       {"permissions", c.permissions}});
        EXPECT_EQ(e.status, 400) << c.why << ": " << e.text;
        EXPECT_EQ(stored_rows(), before) << c.why;
    }
    // Kept was created with false and every refused PUT sent true; the column still being false
    // shows that the role's own fields were not stored either.
    EXPECT_FALSE(role(kept.body["slug"]).Rvw);
}

// Covers the rules that depend on a role's state: not editable, moved between groups with and
// without members, and removed.
TEST_P(UserRolesApiTest, RoleRulesOnEdit) {
    auto made = create(role_body("Fixed"));
    ASSERT_EQ(made.status, 201);
    // Sets the flag directly in the database, so the edit that follows meets a stored role that is
    // not editable.
    fdb::objects<UserRole>()
        .filter("slug", Value(made.body["slug"].get<std::string>()))
        .update({{"is_editable", Value(false)}});
    auto a = send("PATCH", "userroles/" + made.body["slug"].get<std::string>() + "/", "root",
                  {{"name", "Other name"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, (ojson{{"detail", "This user role is not editable"}}));

    // A member in the root group is not seen by the branch.
    auto moved = create(role_body("Movers"));
    ASSERT_EQ(moved.status, 201);
    const std::string item = "userroles/" + moved.body["slug"].get<std::string>() + "/";
    // The same move succeeds here and is refused further down; the membership saved in between is
    // the only difference. The role goes back to the root group first so that the second attempt
    // starts from the same place.
    auto empty = send("PATCH", item, "root", {{"group", branch.id}});
    EXPECT_EQ(empty.status, 200) << "a role without members moves: " << empty.text;
    auto back = send("PATCH", item, "root", {{"group", organization::ROOT_GROUP_ID}});
    ASSERT_EQ(back.status, 200) << back.text;
    organization::Membership m;
    m.user_id = root.id;
    m.group_id = organization::ROOT_GROUP_ID;
    m.userRole_id = role(moved.body["slug"]).id;
    fdb::save(m);
    auto refused = send("PATCH", item, "root", {{"group", branch.id}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              (ojson{{"group",
                      "Cannot move user role to Branch due to attached users that are "
                      "not visible in the new group"}}));
    // The stored group shows that the refused move changed nothing.
    EXPECT_EQ(role(moved.body["slug"]).group_id, organization::ROOT_GROUP_ID);

    // The name of a removed role is free again.
    auto gone = send("DELETE", item, "root");
    EXPECT_EQ(gone.status, 204);
    EXPECT_TRUE(role(moved.body["slug"]).removalDate.has_value());
    EXPECT_EQ(create(role_body("Movers")).status, 201);
    EXPECT_EQ(get(item).status, 404);
}

// Compares the statement count of a small and a large create, which must be equal and not merely
// close.
TEST_P(UserRolesApiTest, StatementsOfAWriteDoNotGrowWithItsPermissions) {
    // Permissions with one camera grant each, spread over `recorders` recorders.
    auto write = [&](const std::string& name, int count, int recorders) {
        std::vector<server::Server> fleet;
        std::vector<camera::Camera> cams;
        for (int i = 0; i < recorders; ++i) {
            // The role's name is part of each recorder's name, so the two writes get separate
            // fleets.
            fleet.push_back(server(name + "-" + std::to_string(i)));
            cams.push_back(camera(fleet.back(), 1));
        }
        auto body = role_body(name);
        body["permissions"] = ojson::array();
        // Permissions are dealt out round robin. With 2500 over 300 recorders, the first 100
        // recorders get 9 each and the others 8, so one recorder and camera occur in several
        // elements of the same request.
        for (int i = 0; i < count; ++i)
            body["permissions"].push_back(
                element(fleet[i % recorders],
                        {{"cameraPermission", ojson::array({grant(cams[i % recorders].slug)})}}));
        auto a = create(body);
        // The lambda returns a value, so a fatal assertion cannot be used in it. The answer is cut
        // to 300 characters because a body with 2500 permissions would flood the output.
        EXPECT_EQ(a.status, 201) << a.text.substr(0, 300);
        // Repeated grants for one camera sit in separate permissions and are stored one by one, so
        // the total equals count and not the number of cameras.
        EXPECT_EQ(grants_of(role(a.body["slug"])), count);
        return std::stoll(a.headers["x-statements"]);
    };
    // 25 and 300 distinct recorders both lie under the lookup batch of 1000, so the larger write
    // needs no further batch of them.
    const long long few = write("few", 25, 25);
    const long long many = write("many", 2500, 300);
    EXPECT_EQ(many, few);
    RecordProperty("statements", std::to_string(many));
}

// Lists the roles twice, first 2 and then 12 of them, and expects the same number of statements;
// then checks what a reader with a narrower view is shown.
TEST_P(UserRolesApiTest, ListShowsPermissionsWithoutAStatementPerRole) {
    auto audio_on = [&](const server::Server& s) {
        audio::AudioInput mic;
        mic.server_id = s.id;
        mic.name = "mic";
        mic.serverDeviceGuid = 1;
        fdb::save(mic);
        return mic.slug;
    };
    std::map<std::string, ojson> answers;  // by slug: the permissions the create answer showed
    // Even numbers go to the root group and odd ones to the branch. Each role gets two
    // permissions, one on a recorder of its own and one on head, and the create answer is kept as
    // the expected list entry.
    auto add_roles = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            auto s = server("rec-" + std::to_string(i), i % 2 ? branch.id : 1);
            auto cam = camera(s, 1);
            auto body = role_body("role " + std::to_string(i), i % 2 ? branch.id : 1);
            body["permissions"] = ojson::array(
                {element(s, {{"cameraPermission", ojson::array({grant(cam.slug, 2)})},
                             {"audioInputPermission", ojson::array({grant(audio_on(s))})},
                             {"softTrigger", false}}),
                 element(head, {{"camera", true}})});
            auto a = create(body);
            ASSERT_EQ(a.status, 201) << a.text;
            answers[a.body["slug"]] = a.body["permissions"];
        }
    };
    long long statements[2];
    add_roles(0, 2);
    for (int round = 0; round < 2; ++round) {
        auto list = get("userroles/?name__contains=role&limit=100");
        ASSERT_EQ(list.status, 200) << list.text;
        // The limit of 100 is above the 12 roles of the second round, so both rounds fit on one
        // page and their counts can be compared.
        statements[round] = std::stoll(list.headers["x-statements"]);
        ASSERT_EQ(list.body["results"].size(), answers.size());
        for (const auto& r : list.body["results"])
            EXPECT_EQ(r["permissions"], answers[r["slug"]]) << r["name"];
        if (round == 0) add_roles(2, 12);
    }
    EXPECT_EQ(statements[1], statements[0]);

    // Recorders the reader does not see, or that are removed, are left out of the list.
    auto list =
        get("userroles/?name__contains=role&group=" + std::to_string(branch.id), "brancher");
    ASSERT_EQ(list.status, 200) << list.text;
    // Of the roles 0 to 11 the six odd ones are in the branch. Each shows one permission of its
    // two, as head is in the root group and brancher does not see it.
    EXPECT_EQ(list.body["count"], 6);
    for (const auto& r : list.body["results"]) {
        ASSERT_EQ(r["group"], branch.id);
        ASSERT_EQ(r["permissions"].size(), 1u) << "not the root group's recorder";
        EXPECT_NE(r["permissions"][0]["server"], head.slug);
    }
    // Every role has a permission on head, so whichever comes first in the map goes from two shown
    // permissions to one, even for root.
    fdb::remove(head);
    auto one = get("userroles/" + answers.begin()->first + "/");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.body["permissions"].size(), 1u);
}

// Works on the two resources that write parts of a role: its columns by id, and single custom
// permissions by slug.
TEST_P(UserRolesApiTest, PrivilegesAndPermissionsAlone) {
    auto body = role_body("Alone");
    body["permissions"] =
        ojson::array({element(head, {{"cameraPermission", ojson::array({grant(lobby.slug, 2)})}})});
    auto made = create(body);
    ASSERT_EQ(made.status, 201) << made.text;
    const UserRole r = role(made.body["slug"]);

    // The role's columns under their stored names.
    const std::string privilege = "privileges/" + std::to_string(r.id) + "/";
    // One valid member and one invalid one in the same request: the answer names just the invalid
    // one, under its stored name.
    auto refused = send("PATCH", privilege, "root", {{"Rvw", true}, {"ptzPriority", 11}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, (ojson{{"ptzPriority", {"PTZ Priority must be between 1 and 10"}}}));
    auto changed = send("PATCH", privilege, "root", {{"Rvw", true}, {"Live", true}});
    ASSERT_EQ(changed.status, 200) << changed.text;
    EXPECT_TRUE(role(r.slug).Rvw);
    EXPECT_EQ(permissions_of(r).size(), 1u) << "the columns alone";
    EXPECT_EQ(grants_of(r), 1);

    // One custom permission: its switches change, its grants stay.
    const std::string slug = permissions_of(r)[0].slug;
    auto shown = get("permissions/" + slug + "/");
    ASSERT_EQ(shown.status, 200) << shown.text;
    EXPECT_EQ(shown.body["server"], head.slug);
    EXPECT_EQ(shown.body["userRole"], r.slug);
    EXPECT_EQ(shown.body["cameraPermission"], ojson::array({grant(lobby.slug, 2)}));
    EXPECT_EQ(get("permissions/" + slug + "/", "brancher").status, 404)
        << "a recorder of the root group";
    // In a role's own body a set switch makes the grant list ignored, but here the switch alone is
    // changed and the stored grant remains.
    auto on = send("PATCH", "permissions/" + slug + "/", "root", {{"camera", true}});
    ASSERT_EQ(on.status, 200) << on.text;
    EXPECT_EQ(permissions_of(r)[0].camera, std::optional<bool>(true));
    EXPECT_EQ(grants_of(r), 1);

    // The branch administrator sees the root group's role, but neither writes its permissions
    // nor gives it new ones.
    EXPECT_EQ(send("PATCH", "permissions/" + slug + "/", "brancher", {{"camera", false}}).status,
              404);
    // The recorder is one that brancher sees, so the refusal of the next request is down to the
    // root group's role.
    auto branch_recorder = server("branch-recorder", branch.id);
    auto foreign = send("POST", "permissions/", "brancher",
                        {{"server", branch_recorder.slug}, {"userRole", r.slug}});
    EXPECT_EQ(foreign.status, 400) << foreign.text;
    EXPECT_EQ(permissions_of(r).size(), 1u);
    auto unknown = send("POST", "permissions/", "root",
                        {{"server", "no-such-recorder"}, {"userRole", r.slug}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_TRUE(unknown.body.contains("server")) << unknown.text;
    auto added = send("POST", "permissions/", "root",
                      {{"server", far.slug}, {"userRole", r.slug}, {"audioInput", false}});
    ASSERT_EQ(added.status, 201) << added.text;
    EXPECT_EQ(added.body["server"], far.slug);
    EXPECT_EQ(permissions_of(r).size(), 2u);

    // The list reads the recorders, roles and grants of every row shown at once.
    auto list = get("permissions/?limit=100");
    ASSERT_EQ(list.status, 200) << list.text;
    // Two permissions exist at this point. Ten more are added below, and the list of 12 must cost
    // exactly what the list of 2 did.
    const auto before = list.headers["x-statements"];
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(send("POST", "permissions/", "root", {{"server", far.slug}, {"userRole", r.slug}})
                      .status,
                  201);
    list = get("permissions/?limit=100");
    EXPECT_EQ(list.body["count"], 12);
    EXPECT_EQ(list.headers["x-statements"], before);

    // Of the 12 permissions this one held the role's only camera grant, so the grants fall to 0
    // and 11 permissions are left.
    EXPECT_EQ(send("DELETE", "permissions/" + slug + "/", "root").status, 204);
    EXPECT_EQ(grants_of(r), 0);
    EXPECT_EQ(permissions_of(r).size(), 11u);
}

// Checks the generated API document first, then sends requests to show that the members it calls
// required are sufficient and individually necessary.
TEST_P(UserRolesApiTest, DocumentedWithTheRoleEditorsMembers) {
    const auto doc = router_->openapi();
    std::vector<std::string> paths;
    for (auto& [path, ops] : doc["paths"].items())
        if (path.find("roles") != std::string::npos ||
            path.find("privileges") != std::string::npos ||
            path.find("permissions") != std::string::npos)
            paths.push_back(path);
    EXPECT_THAT(paths, ::testing::IsSupersetOf({"/api/userroles/", "/api/userroles/{slug}/",
                                                "/api/privileges/", "/api/privileges/{id}/",
                                                "/api/permissions/", "/api/permissions/{slug}/"}));
    // The document keeps its members in order, so positions can be checked: permissions comes last
    // and RestrictedViews fifth from the end.
    std::vector<std::string> members;
    for (auto& [name, schema] :
         doc["components"]["schemas"]["ServerUserRoleSerializer"]["properties"].items())
        members.push_back(name);
    // Has to stop the test when it fails, because the size is unsigned and subtracting 5 from a
    // smaller one would wrap to a huge index.
    ASSERT_GE(members.size(), 6u);
    EXPECT_EQ(members.back(), "permissions");
    EXPECT_EQ(members[members.size() - 5], "RestrictedViews");

    // The body a create takes: what the document requires is enough, and each of it is needed.
    const auto& request = doc["components"]["schemas"]["ServerUserRoleSerializerRequest"];
    for (const char* taken : {"name", "group", "RestrictedViews", "permissions", "ptzPriority"})
        EXPECT_TRUE(request["properties"].contains(taken)) << taken;
    EXPECT_EQ(request["required"], (ojson{"name", "group", "RestrictedViews"}));
    // A partial update may leave out anything, so its schema carries no "required" list at all.
    EXPECT_FALSE(doc["components"]["schemas"]["PatchedServerUserRoleSerializerRequest"].contains(
        "required"));
    const ojson minimal = role_body("Documented");
    auto made = create(minimal);
    EXPECT_EQ(made.status, 201) << made.text;
    // Leaves out one required member at a time and expects the refusal under that member's name.
    // No such body is stored, so reusing the name Undocumented causes no duplicate.
    for (const auto& field : request["required"]) {
        SCOPED_TRACE(field.get<std::string>());
        ojson without = role_body("Undocumented");
        without.erase(field.get<std::string>());
        auto refused = create(without);
        EXPECT_EQ(refused.status, 400) << refused.text;
        EXPECT_EQ(refused.body[field.get<std::string>()], (ojson{"This field is required."}))
            << refused.text;
    }
}

// Creates one copy of every test above for each engine the helper returns, with the engine's name
// in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, UserRolesApiTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::userroles::testing
