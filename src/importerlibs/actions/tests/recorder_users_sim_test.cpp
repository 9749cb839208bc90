// Recorder users, roles and ownership written and read through a session with a simulated
// recorder: the default admin guard, built-in versus custom roles, secure passwords, role
// masks with their device inputs and priorities, read-back of device switches, and ownership.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "importerlibs/connection/recorder_users.hpp"
#include "sim_process.hpp"
#include "zqapi_session/quorlen.hpp"

namespace zq = kestrane::zqapi;
namespace zb = kestrane::zqapi_binding;
namespace ki = kestrane::importerlibs;
using kestrane::zqsim::testing::json;
using kestrane::zqsim::testing::SimProcess;

namespace {

// Used twice, once to configure the simulated recorder and once to log in; the two must match or
// SetUp fails at the login.
const char* kAdminPassword = "sim-admin-secret";
const char* kDefaultOwner = "KTR-TEST-INSTALLATION";

// Gives each test its own simulator process, one recorder configured with two cameras and no
// users, and a logged-in admin session. gtest builds a new fixture object per test, so logged_in
// starts false and the message counters of one test do not carry into the next. Tests write
// through handle and then check the simulator's own state, so a mistake shared by the write and
// read paths still shows.
class RecorderUsers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zq::load_session_module(KN_STANDIN_DIR);
        ki::set_default_owner_name_for_tests(kDefaultOwner);
    }
    // The default owner outlives a single test, so it is cleared here; otherwise suites that run
    // later in the same process would inherit it.
    static void TearDownTestSuite() { ki::set_default_owner_name_for_tests(std::nullopt); }
    void SetUp() override {
        sim = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM, std::vector<std::string>{});
        recorder = sim->Must({{"cmd", "start"},
                              {"recorders",
                               {{{"serial", "USR-1"},
                                 {"cameras", 2},
                                 {"users", 0},
                                 {"adminPassword", kAdminPassword}}}}})["recorders"][0];
        // A non-null result does not yet mean a login. The login is reported through the callback,
        // which sets logged_in on this fixture.
        ASSERT_NE(session.Init(
                      "127.0.0.1", recorder["port"].get<uint16_t>(), "admin", kAdminPassword, false,
                      [this](zb::ZQAPI_ParamType kind, const zb::CallbackValue&,
                             const zb::CallbackPayload&, size_t) {
                          if (kind == zb::ZQAPI_ParamType::Login) logged_in = true;
                      },
                      [] {}),
                  nullptr);
        // Pumps the sockets until the login callback has run. The loop stops as soon as the flag
        // is set and gives up after 100 passes; the assertion then ends SetUp, and gtest skips the
        // test body, so no test runs with a null handle.
        for (int i = 0; i < 100 && !logged_in; ++i) zq::ProcessZQAPISockets(nullptr);
        ASSERT_TRUE(logged_in);
        handle = session.zqapi_handle();
    }
    json state() { return sim->Must({{"cmd", "state"}, {"id", recorder["id"]}})["state"]; }
    // Number of messages of one kind the recorder has counted so far, or 0 when the kind has no
    // entry yet. The count keeps rising during a test, so a check on a single call compares the
    // values before and after it.
    int received(const std::string& op) {
        const json list = sim->Must({{"cmd", "list"}});
        return list["recorders"][0]["received"].value(op, 0);
    }
    // Returns a copy of the user's entry in the simulator state, or a null JSON value when the
    // name is absent. Comparing the result with json() is therefore the test for "no such user".
    json user(const std::string& name) {
        const json st = state();
        for (const auto& u : st["users"])
            if (u["username"] == name) return u;
        return json();
    }
    // Finds a user's group by guid. It takes the result of user() as it is: the is_object() test
    // comes first because a const null value must not be indexed. A missing user and a user
    // without a matching group both give null.
    json group_of(const json& u) {
        const json st = state();
        for (const auto& g : st["groups"])
            if (u.is_object() && g["guid"] == u["groupGuid"]) return g;
        return json();
    }
    void patch(const json& st) {
        sim->Must({{"cmd", "patch"}, {"id", recorder["id"]}, {"notify", false}, {"state", st}});
    }
    // A valid request that tests then vary. The password is either a clear text or a pair of
    // strings, so an empty clear password has to be passed explicitly as std::string().
    ki::UserWriteRequest request(const std::string& name, const std::string& role,
                                 ki::UserPassword password = std::string("Secret-1")) {
        ki::UserWriteRequest r;
        r.username = name;
        r.password = std::move(password);
        r.group_name = role;
        r.owner = "KTR-TEST-INSTALLATION-7";
        return r;
    }

    // Members are destroyed in reverse order, so the session goes before the simulator process it
    // is connected to. Keep sim declared ahead of session.
    std::unique_ptr<SimProcess> sim;
    json recorder;
    zq::Quorlen session;
    zq::ZqApi* handle = nullptr;
    bool logged_in = false;
};

TEST_F(RecorderUsers, TheDefaultAdminIsNeverWrittenOrTakenInAnyCase) {
    // Taken once before the loop, so the final comparison covers all eight create and update
    // calls: a refused write must not reach the recorder at all.
    const int writes = received("updateuser");
    for (const char* name : {"Admin", "admin", "ADMIN", "aDmIn"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ki::create_zqapi_user(handle, request(name, "Full Admin")));
        EXPECT_FALSE(ki::update_zqapi_user(handle, request(name, "Full Admin")));
        // Read again for each spelling because the relinquish below raises the counter by one per
        // pass. A take must leave it unchanged and still return 0, the same value that a
        // successful call gives elsewhere.
        const int takes = received("setownership");
        ki::OwnershipRequest item;
        item.username = name;
        EXPECT_EQ(ki::update_zqapi_ownership(handle, "OWNER-A", ki::OWNERSHIP_TAKE, item), 0);
        EXPECT_EQ(received("setownership"), takes);
        // Relinquishing is sent (and refused: nothing of OWNER-A is held).
        ki::update_zqapi_ownership(handle, "OWNER-A", ki::OWNERSHIP_RELINQUISH, item);
        EXPECT_EQ(received("setownership"), takes + 1);
    }
    EXPECT_EQ(received("updateuser"), writes);
}

TEST_F(RecorderUsers, BuiltInRolesGoWithoutAGroupAndOtherNamesWithAGroupOfTheirName) {
    ASSERT_TRUE(ki::create_zqapi_user(handle, request("op1", "Live Only")));
    // "Live Only" is sent as a role number alone, so no group is found for the user. The role
    // below is sent as number 3 together with a group that carries its name.
    EXPECT_EQ(user("op1")["role"], 10);
    EXPECT_EQ(group_of(user("op1")), json());

    ASSERT_TRUE(ki::create_zqapi_user(handle, request("op2", "Power User (No Video)")));
    const json op2 = user("op2");
    EXPECT_EQ(op2["role"], 3);
    EXPECT_EQ(group_of(op2)["name"], "Power User (No Video)");
    EXPECT_EQ(group_of(op2)["groupPerm"], 15);
    // A second user of that role joins the same group, found by name.
    ASSERT_TRUE(ki::update_zqapi_user(handle, request("op3", "Power User (No Video)")));
    // op3 was not created before: the update call adds a user that does not exist yet, and it must
    // reuse the group made for op2 instead of making a second one of the same name.
    EXPECT_EQ(user("op3")["groupGuid"], op2["groupGuid"]);
    EXPECT_EQ(ki::get_group_guid_by_name(handle, "Power User (No Video)"),
              std::optional<std::string>(op2["groupGuid"].get<std::string>()));

    // Directory users and passwords.
    auto directory = request("dir1", "Live Only", std::string());
    directory.is_ldap = true;
    directory.must_change_password = true;
    // An empty password is accepted here because the request is marked as a directory user. The
    // same empty password is refused for op1 below.
    ASSERT_TRUE(ki::create_zqapi_user(handle, directory));
    EXPECT_EQ(user("dir1")["loginMethod"], 1);
    EXPECT_EQ(user("dir1")["settings"], 2);
    // The recorder reports a password although the request held an empty one.
    EXPECT_EQ(user("dir1")["hasPassword"], true) << user("dir1").dump();
    EXPECT_FALSE(ki::update_zqapi_user(handle, request("op1", "Live Only", std::string())));
    // An empty username is refused even though the password is valid.
    EXPECT_FALSE(ki::create_zqapi_user(handle, request("", "Live Only")));

    // A verifier pair goes as a secure password first; the user keeps no clear one.
    ASSERT_TRUE(ki::create_zqapi_user(
        handle,
        request("sec1", "Live Only", std::make_pair(std::string("ab12"), std::string("cd34")))));
    const json sec1 = user("sec1");
    EXPECT_EQ(sec1["secure"], true) << sec1.dump();
    // The exact count of 1 holds because no earlier request in this test carried a verifier pair.
    EXPECT_EQ(received("setsecure"), 1);
}

TEST_F(RecorderUsers, RolesAreWrittenWithMasksInputsAndPrioritiesAndReadBack) {
    // Creating the user also creates the group "Guards". The group update below looks up both the
    // user and the role name, so this has to come first.
    ASSERT_TRUE(ki::create_zqapi_user(handle, request("guard", "Guards")));
    kestrane::organization::UserRole role;
    role.name = "Guards";
    role.Live = role.Search = role.Users = role.VideoPush = true;
    role.ptzPriority = 4;
    role.twoWayAudioPriority = 5;
    role.remoteClientPriority = 6;
    // Built after the flags and priorities are set, because the container takes them from the role
    // at construction.
    ki::CustomServerGroup container(role);
    // A reference into the container, so the switches set below are part of what is written. The
    // server id 9 must be the one passed to update_zqapi_group.
    auto& basic = container.permission(9);
    // The four switches cover four cases: unset with device rows, true, false, and unset without
    // device rows. Read-back keeps the first three apart and turns the last into false.
    basic.camera = std::nullopt;
    basic.audioinput = true;
    basic.serialport = false;
    basic.softtrigger = std::nullopt;
    basic.devices = {{1, 1, 1}, {2, 1, 2}};

    // The result has three states: empty when the user or the role is not found, otherwise a
    // boolean for the write itself.
    EXPECT_EQ(ki::update_zqapi_group(handle, "nobody", "Guards", container, "", 9), std::nullopt);
    EXPECT_EQ(ki::update_zqapi_group(handle, "guard", "No such role", container, "", 9),
              std::nullopt);
    ASSERT_EQ(ki::update_zqapi_group(handle, "guard", "Guards", container, "", 9),
              std::optional<bool>(true));
    const json g = group_of(user("guard"));
    // Live, Search and VideoPush make up the three bits here, 8388865 in sum. Users is an
    // administrative flag and lands in the separate admin mask as 1.
    EXPECT_EQ(g["perm"], 1 | 256 | 8388608);
    EXPECT_EQ(g["admin"], 1);
    // The only switch that is true is audioinput, which gives 2. The per-device camera switch sets
    // no bit; its rows travel in inputs instead. With all switches on, as for op2 in the test
    // above, the mask is 15.
    EXPECT_EQ(g["groupPerm"], 2);
    EXPECT_EQ(g["inputs"], json::parse("[[1,1,1],[2,1,2]]"));
    // Each pair is a priority kind and its value: 4 for PTZ, 5 for two-way audio and 6 for the
    // remote client, as set on the role.
    EXPECT_EQ(g["priorities"], json::parse("[[1,4],[2,5],[3,6]]"));

    // Read back: a clear bit with inputs of the kind is per device, without inputs false.
    auto read = ki::get_custom_group_by_name(handle, std::string("Guards"));
    ASSERT_TRUE(read);
    const ki::BasicServerGroup back = ki::parse_custom_user_role_response(*read);
    EXPECT_EQ(back.camera, std::nullopt);
    EXPECT_EQ(back.audioinput, std::optional<bool>(true));
    EXPECT_EQ(back.serialport, std::optional<bool>(false));
    EXPECT_EQ(back.softtrigger, std::optional<bool>(false));
    EXPECT_TRUE(back.live_search_split);
    EXPECT_EQ(back, basic);  // null and false compare alike
    EXPECT_EQ(ki::get_zqapi_custom_group_by_guid(handle, g["guid"].get<std::string>()).has_value(),
              true);
    // An unknown guid gives an empty result, not an empty group.
    EXPECT_FALSE(ki::get_zqapi_custom_group_by_guid(
        handle, std::string("00000000-0000-4000-8000-00000000ffff")));

    // The masks of a role come from its true flags only.
    EXPECT_EQ(ki::get_permission_integer({{"Live", true}, {"Search", false}, {"Users", true}},
                                         ki::PRIVILEGE_USER_PERMISSION_NAME_TO_INT_MAP()),
              1u);
    // Adding or removing a permission name in either map changes this sum, so the number has to be
    // updated with it.
    EXPECT_EQ(ki::PRIVILEGE_USER_PERMISSION_NAME_TO_INT_MAP().size() +
                  ki::PRIVILEGE_ADMIN_ACCESS_NAME_TO_INT_MAP().size(),
              32u);
}

TEST_F(RecorderUsers, RemovalRetriesUnderTheOwnerAndOwnershipIsReadAndLetGo) {
    // An unknown user has its own result, -2, distinct from the 0 of a completed removal.
    EXPECT_EQ(ki::delete_zqapi_user(handle, "ghost", "OWNER-A"), -2);
    ASSERT_TRUE(ki::create_zqapi_user(handle, request("kept", "Live Only")));
    ASSERT_TRUE(ki::create_zqapi_user(handle, request("held", "Live Only")));
    // Sets up ownership directly in the simulator: OWNER-B holds the user "held", two indicator
    // types and the feature mask 3, while "kept" has no owner.
    patch({{"ownership",
            {{"ownerGuid", "OWNER-B"},
             {"features", 3},
             {"users", {"held"}},
             {"indicators", {0, 6}}}}});

    const auto all = ki::get_zqapi_ownership(handle);
    // The feature mask is split into its bits, and the map is keyed by bit value: 3 becomes 1 and
    // 2.
    EXPECT_EQ(all.features, (std::map<std::int32_t, std::string>{{1, "OWNER-B"}, {2, "OWNER-B"}}));
    // Items are grouped by kind: 1 holds users by name and 3 holds indicator types by number. Kind
    // 2 is present but empty, so at(2) does not throw.
    EXPECT_EQ(all.items.at(1).at(std::string("held")), "OWNER-B");
    EXPECT_EQ(all.items.at(3).size(), 2u) << "indicator 0 is an item of its own";
    EXPECT_TRUE(all.items.at(2).empty());
    // Filtering by an owner that holds nothing drops the kinds as well, so at() on this result
    // would throw.
    const auto other = ki::get_zqapi_ownership(handle, std::string("OWNER-A"));
    EXPECT_TRUE(other.features.empty());
    EXPECT_TRUE(other.items.empty());
    EXPECT_EQ(ki::get_username_owner_guid(handle, "held"), std::optional<std::string>("OWNER-B"));
    EXPECT_EQ(ki::get_username_owner_guid(handle, "kept"), std::nullopt);

    // Refused under OWNER-A, removed on the second write under OWNER-B.
    EXPECT_EQ(ki::delete_zqapi_user(handle, "held", "OWNER-A"), 0);
    EXPECT_EQ(user("held"), json());
    ASSERT_TRUE(user("kept").is_object());
    // "kept" has no owner, so its removal does not depend on the owner passed.
    EXPECT_EQ(ki::delete_zqapi_user(handle, "kept", "OWNER-A"), 0);
    EXPECT_EQ(user("kept"), json());

    ki::relinquish_all_ownership_for_owner(handle, "OWNER-B", 1);
    const json o = state()["ownership"];
    EXPECT_TRUE(o["users"].empty());
    EXPECT_TRUE(o["indicators"].empty());
    // The same split into bits without a recorder call: 5 becomes 1 and 4, and 0 gives an empty
    // map.
    EXPECT_EQ(ki::get_zqapi_feature_ownership("X", 5),
              (std::map<std::int32_t, std::string>{{1, "X"}, {4, "X"}}));
    EXPECT_TRUE(ki::get_zqapi_feature_ownership("X", 0).empty());
}

// The indicator types an owner holds come with its record: one reading of the ownership asks
// the recorder as often whatever their number, while each type stays an item of its own (0
// among them) and owned users are still read one by one.
TEST_F(RecorderUsers, AnOwnersIndicatorTypesComeWithItsRecord) {
    ASSERT_TRUE(ki::create_zqapi_user(handle, request("held", "Live Only")));
    // Runs from no types to fifteen, so a reading that asked the recorder once per type would show
    // as a differing count.
    const std::vector<std::vector<std::int32_t>> cases = {
        {}, {0}, {0, 6}, {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
    std::optional<int> asks;
    for (const auto& types : cases) {
        SCOPED_TRACE(::testing::PrintToString(types));
        patch({{"ownership",
                {{"ownerGuid", "OWNER-B"},
                 {"features", 0},
                 {"users", {"held"}},
                 {"indicators", types}}}});
        const int before = received("ownership");
        const auto all = ki::get_zqapi_ownership(handle);
        const int now = received("ownership") - before;
        // The first case, with no indicator types, sets the number of requests that the later
        // cases must match.
        if (!asks) asks = now;
        EXPECT_EQ(now, *asks);
        // Rebuilt for each case and compared as a whole, so a missing type, an extra one or a
        // wrong owner fails the check.
        std::map<ki::OwnershipItem, std::string> indicators;
        for (std::int32_t t : types) indicators[t] = "OWNER-B";
        EXPECT_TRUE(all.items.at(3) == indicators) << all.items.at(3).size() << " types read";
        const std::map<ki::OwnershipItem, std::string> users{{std::string("held"), "OWNER-B"}};
        EXPECT_TRUE(all.items.at(1) == users);
    }
}

}  // namespace
