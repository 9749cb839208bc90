// The maintenance and enhanced-authentication forms on a real database: the time rules, who is
// recorded as having scheduled a change, the administrator's password checked by the site's
// authenticator under its lockout, the Full Admin rule, the reviewer passwords and the bulk run.
#include <gmock/gmock.h>

#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "schedule/models.hpp"
#include "scheduling/choices.hpp"
#include "server/scheduling_maintenance.hpp"
#include "server_fixture.hpp"

namespace kestrane::server::testing {
namespace {

namespace sch = kestrane::schedule;
using fdb::Value;
using std::chrono::hours;
using ::testing::ElementsAre;

// Drives the forms directly, without a web server: a handmade request and a server go into a form,
// bind takes the posted fields, is_valid checks them and save writes the row and its action. The
// authenticator is put together here, so the tests can question its lockout.
class MaintenanceAndAuthForms : public ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        if (IsSkipped()) return;
        sch::run_initial_data(nullptr);
        register_scheduling_models();
        // The limit of 3 matches the three wrong passwords posted in the lockout test; a higher
        // limit here would leave that account unlocked. The object is shared, so the tests ask the
        // same lockout that the authenticator uses.
        lockout = std::make_shared<organization::LoginLockout>(
            organization::LockoutPolicy{.failure_limit = 3});
        auth.add_backend(std::make_shared<organization::LocalAuthBackend>());
        auth.set_lockout(lockout);
        branch.name = "Branch";
        organization::insert_group(branch, organization::ROOT_GROUP_ID);
        admin = member("admin", organization::ROOT_GROUP_ID, organization::UserRoles::FullAdmin);
    }

    // Makes a superuser with the given role in one group. All members share the password
    // "right-pass-1", which the tests post as admin_password. The save comes before the
    // membership, which needs the user's id.
    organization::EnterpriseUser member(const std::string& name, std::int64_t group,
                                        std::int64_t role) {
        auto u = user(name);
        u.is_superuser = true;
        organization::set_password(u, "right-pass-1");
        fdb::save(u);
        organization::Membership m;
        m.user_id = u.id;
        m.group_id = group;
        m.userRole_id = role;
        fdb::save(m);
        return u;
    }
    http::Request request_of(const organization::EnterpriseUser& u) {
        http::Request r;
        r.method = "POST";
        r.remote_addr = "127.0.0.1";
        r.user = http::AuthUser{std::to_string(u.id), u.username, u.is_superuser, false, true, {}};
        return r;
    }
    // Reads the action from the database again, so the tests compare stored values and not a
    // form's copy. The id is dereferenced unchecked: pass that of a saved row.
    sch::ScheduledAction action_of(std::optional<std::int64_t> id) {
        return fdb::objects<sch::ScheduledAction>().get("id", Value(*id));
    }
    // Writes a time as the form field takes it, on a 12-hour clock and without seconds: 14:05:37
    // becomes "02:05 PM". A test that expects the exact time back must first cut it to the minute.
    static std::string at(fdb::DateTime t) {
        // The forms read times without a zone in the site's zone (UTC here).
        return scheduling::format_in_zone(t, "UTC", "%Y-%m-%d %I:%M %p");
    }

    std::shared_ptr<organization::LoginLockout> lockout;
    http::Authenticator auth;
    organization::EnterpriseGroup branch;
    organization::EnterpriseUser admin;
};

TEST_P(MaintenanceAndAuthForms, MaintenanceTimeIsNeverPastAndTheEditorSchedulesIt) {
    auto s = server("office");
    auto r = request_of(admin);
    // Passed to each save as the current time, so the expected times can be compared exactly, with
    // no drift from the clock.
    const auto before = fdb::now();
    ScheduledMaintenanceForm past(r, s);
    // Five hours in the past is still valid input. The save moves it up to the time given as now
    // instead of refusing it.
    past.bind({{"scheduledTime", at(before - hours(5))}, {"maintenance", "1"}});
    ASSERT_TRUE(past.is_valid());
    auto row = past.save(before);
    EXPECT_TRUE(row.maintenance);
    EXPECT_EQ(action_of(row.scheduledAction_id).scheduledTime, before);
    EXPECT_EQ(action_of(row.scheduledAction_id).username, "admin");

    // Cut to the minute because at() drops the seconds. With before at 14:05:37 the field says
    // 07:05 PM, and a later that still held 37 seconds would not equal the stored time.
    const auto later = std::chrono::floor<std::chrono::minutes>(before + hours(5));
    ScheduledMaintenanceForm future(r, s);
    future.bind({{"scheduledTime", at(later)}, {"maintenance", "0"}});
    ASSERT_TRUE(future.is_valid());
    auto off = future.save(before);
    EXPECT_FALSE(off.maintenance);
    EXPECT_EQ(action_of(off.scheduledAction_id).scheduledTime, later);

    // Anything but "0" starts maintenance; the one who edits it has scheduled it.
    auto editor = member("editor", organization::ROOT_GROUP_ID, organization::UserRoles::FullAdmin);
    auto er = request_of(editor);
    // Passing the stored row makes this an edit: the id stays the same, and the linked action is
    // updated instead of a new one being made.
    ScheduledMaintenanceForm edit(er, s, &off);
    edit.bind({{"scheduledTime", at(later)}, {"maintenance", ""}});
    ASSERT_TRUE(edit.is_valid());
    auto edited = edit.save(before);
    EXPECT_EQ(edited.id, off.id);
    EXPECT_TRUE(edited.maintenance);
    EXPECT_EQ(action_of(edited.scheduledAction_id).username, "editor");
    // One action for the past form and one for the future form; the edit added none.
    EXPECT_EQ(fdb::objects<sch::ScheduledAction>().count(), 2);
}

TEST_P(MaintenanceAndAuthForms, AWrongPasswordIsRefusedAndCountsAsALoginFailure) {
    auto s = server("office");
    auto r = request_of(admin);
    // A new form for each try, as each post would have. The count is kept by the lockout behind
    // auth and not by the form, so three separate forms add up to the limit of 3.
    for (int i = 0; i < 3; ++i) {
        ScheduledEnhancedAuthForm f(r, s, &auth);
        f.bind({{"admin_password", "wrong"}});
        EXPECT_FALSE(f.is_valid());
        EXPECT_THAT(f.errors().at("admin_password"), ElementsAre("Invalid password"));
    }
    // The lockout follows after its number of failures, for this form as for the login page.
    EXPECT_TRUE(lockout->is_locked("admin", "127.0.0.1"));
    ScheduledEnhancedAuthForm locked(r, s, &auth);
    // The password is right this time, so the refusal can come only from the lockout. The error
    // sits on the same field but has the lockout's own text.
    locked.bind({{"admin_password", "right-pass-1"}});
    EXPECT_FALSE(locked.is_valid());
    EXPECT_THAT(locked.errors().at("admin_password"), ElementsAre(http::kLockedOutMessage));
    // is_valid alone writes no action, and no form here was saved.
    EXPECT_EQ(fdb::objects<sch::ScheduledAction>().count(), 0);
}

TEST_P(MaintenanceAndAuthForms, EnhancedAuthNeedsFullAdminOfTheServersOwnGroup) {
    // The recorder belongs to the branch, one level below the group in which admin has the role.
    auto child_server = server("child", branch.id);
    auto r = request_of(admin);
    // Full Admin of the root group only: not a full administrator of the branch's server.
    ScheduledEnhancedAuthForm f(r, child_server, &auth);
    // The right password is posted, so that the missing role is the only thing left to refuse. The
    // message still appears on the password field.
    f.bind({{"admin_password", "right-pass-1"}});
    EXPECT_FALSE(f.is_valid());
    EXPECT_THAT(f.errors().at("admin_password"),
                ElementsAre("User must be granted Full Admin privileges on the server."));

    // A recorder already on enhanced authentication is refused the same way.
    auto done = server("done");
    done.enhancedAuth = true;
    done.save();
    ScheduledEnhancedAuthForm again(r, done, &auth);
    again.bind({{"admin_password", "right-pass-1"}});
    EXPECT_FALSE(again.is_valid());

    auto at_root = server("root-office");
    ScheduledEnhancedAuthForm ok(r, at_root, &auth);
    ok.bind({{"admin_password", "right-pass-1"}});
    ASSERT_TRUE(ok.is_valid()) << ok.errors().size();
    const auto now = fdb::now();
    // No time was posted, so the action falls 120 seconds after the time passed in. Since now is
    // given, the comparison can be exact.
    auto row = ok.save(now);
    EXPECT_EQ(action_of(row.scheduledAction_id).scheduledTime, now + std::chrono::seconds(120));
    // Tells an empty value from a missing one: a missing value would give "x" and fail. Without a
    // second reviewer on the recorder, the stored password reads back as an empty string.
    EXPECT_EQ(row.clear_firstReviewer().value_or("x"), "");
    // The refusals above came with the right password, and the account is not locked after them.
    EXPECT_FALSE(lockout->is_locked("admin", "127.0.0.1"));
}

TEST_P(MaintenanceAndAuthForms, ASecondReviewerNeedsBothPasswordsAndAnEditKeepsTheCreator) {
    auto s = server("guarded");
    // This flag makes both reviewer fields required. In the previous test a recorder without it
    // passed with the administrator's password alone.
    s.hasSecondReviewer = true;
    s.save();
    auto r = request_of(admin);
    ScheduledEnhancedAuthForm missing(r, s, &auth);
    missing.bind({{"admin_password", "right-pass-1"}});
    EXPECT_FALSE(missing.is_valid());
    EXPECT_EQ(missing.errors().count("firstReviewer"), 1u);
    EXPECT_EQ(missing.errors().count("secondReviewer"), 1u);

    ScheduledEnhancedAuthForm given(r, s, &auth);
    given.bind({{"admin_password", "right-pass-1"},
                {"firstReviewer", "first-secret"},
                {"secondReviewer", "second-secret"}});
    ASSERT_TRUE(given.is_valid());
    auto row = given.save();
    // Loaded again so that the checks see what the database holds, not the row that save returned.
    auto stored = fdb::objects<ScheduledEnhancedAuth>().get("id", Value(row.id));
    // The column does not hold the password as typed, while clear_firstReviewer gives the typed
    // text back. The stored form is therefore reversible and not a one-way hash.
    EXPECT_NE(stored.firstReviewer.value_or(""), "first-secret");
    EXPECT_EQ(stored.clear_firstReviewer().value_or(""), "first-secret");
    EXPECT_EQ(stored.clear_secondReviewer().value_or(""), "second-secret");

    // Another full administrator edits it: the creator stays the one who scheduled it.
    auto other = member("other", organization::ROOT_GROUP_ID, organization::UserRoles::FullAdmin);
    auto orq = request_of(other);
    // The fourth argument makes this an edit of the stored row. Both reviewer passwords are posted
    // again along with the password of the user who edits.
    ScheduledEnhancedAuthForm edit(orq, s, &auth, &stored);
    edit.bind({{"admin_password", "right-pass-1"},
               {"firstReviewer", "first-2"},
               {"secondReviewer", "second-2"}});
    ASSERT_TRUE(edit.is_valid());
    auto edited = edit.save();
    EXPECT_EQ(edited.id, row.id);
    // Differs from the maintenance form, where an edit puts the editor's name on the action.
    EXPECT_EQ(action_of(edited.scheduledAction_id).username, "admin");

    // A reviewer password too long for its column is refused, not cut.
    ScheduledEnhancedAuthForm long_one(r, s, &auth);
    // Only the 96 letters of the first reviewer's password are at issue: the administrator's
    // password is right and the second field is filled.
    long_one.bind({{"admin_password", "right-pass-1"},
                   {"firstReviewer", std::string(96, 'a')},
                   {"secondReviewer", "b"}});
    EXPECT_FALSE(long_one.is_valid());
    EXPECT_EQ(long_one.errors().count("firstReviewer"), 1u);
}

TEST_P(MaintenanceAndAuthForms, BulkMoveSchedulesOnlyWhatMayGoAndNamesTheRest) {
    auto guarded = server("guarded");
    guarded.hasSecondReviewer = true;
    guarded.save();
    auto done = server("done");
    done.enhancedAuth = true;
    done.save();
    auto fine = server("fine");
    auto r = request_of(admin);
    BulkServers servers;
    // The order here is done, fine, guarded, while the post below names guarded first. The reply
    // lists "done, guarded", so it does not follow the order of the post.
    servers.visible = {done, fine, guarded};
    servers.filtered = servers.visible;
    ScheduledEnhancedAuthBulkForm f(r, servers, &auth);
    const auto now = fdb::now();
    // Fixes the form's clock before bind and save. The stored time is compared with exactly this
    // value: unlike the single form, the bulk form adds no 120 seconds when no time is posted.
    f.now = now;
    // The field "server" is repeated once for each chosen recorder, with its slug as the value.
    f.bind({{"admin_password", "right-pass-1"},
            {"server", guarded.slug},
            {"server", done.slug},
            {"server", fine.slug}});
    // The form is valid although two of the three recorders cannot go. They are sorted out in save
    // and named in the reply, so one unsuitable choice does not stop the others.
    ASSERT_TRUE(f.is_valid()) << f.errors().size();
    auto reply = f.outcome_reply(f.save());
    // Status 0 here means that a part of the recorders failed; the one that could go has still
    // been stored, as the rows below show.
    EXPECT_EQ(reply["status"], 0);
    EXPECT_EQ(reply["message"],
              "Unsuccessful in scheduling secure password migrations for done, guarded. Please "
              "check user permissions,\nand schedule servers with Double Password Protection "
              "individually");
    auto rows = fdb::objects<ScheduledEnhancedAuth>().all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].server_id, fine.id);
    EXPECT_EQ(action_of(rows[0].scheduledAction_id).scheduledTime, now);

    // The password is checked for the whole form, so a wrong one refuses the run in is_valid,
    // before any recorder is looked at in save.
    ScheduledEnhancedAuthBulkForm wrong(r, servers, &auth);
    wrong.bind({{"admin_password", "nope"}, {"server", fine.slug}});
    EXPECT_FALSE(wrong.is_valid());
    EXPECT_THAT(wrong.errors().at("admin_password"), ElementsAre("Invalid password"));
}

// Each test of the class runs once for each engine in all_engines().
INSTANTIATE_TEST_SUITE_P(Engines, MaintenanceAndAuthForms,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
