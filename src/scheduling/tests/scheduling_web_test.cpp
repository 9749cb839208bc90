// The scheduling page bases and the schedules endpoint through a running web service.
#include <iostream>

#include "options/scheduling.hpp"
#include "scheduling/tests/scheduling_web.hpp"

namespace kestrane::scheduling::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads the stored row again, since the test's own copy does not see what the service changed.
// There is no live() filter, so a soft-deleted action is found too, which the removalDate checks
// need.
ScheduledAction reload(const ScheduledAction& a) {
    return fdb::objects<ScheduledAction>().get("id", fdb::Value(a.id));
}

class DetailAndRemoveTest : public SchedulingWebTest {
  protected:
    // The counterpart of config_save for the kind with the stricter permission rule. The action is
    // saved first because the child needs its id.
    std::pair<ScheduledAction, server::ScheduledEnhancedAuth> enhanced_auth(const Server& s) {
        ScheduledAction a;
        a.slug = fdb::generate_slug();
        a.updateType_id = schedule::UpdateTypes::ServerEnhancedAuth;
        a.scheduledTime = fdb::now() + std::chrono::hours(2);
        a.username = "full";
        fdb::save(a);
        server::ScheduledEnhancedAuth c;
        c.server_id = s.id;
        c.scheduledAction_id = a.id;
        fdb::save(c);
        return {a, c};
    }
};

TEST_P(DetailAndRemoveTest, DetailLinksFollowTheUsersRights) {
    auto [save, save_child] = config_save(n1, schedule::ActionStatuses::Scheduled, "full");
    auto [auth, auth_child] = enhanced_auth(n1);
    const std::string save_page = "/scheduledconfigsave/" + save.slug + "/";
    const std::string auth_page = "/scheduledenhancedauth/" + auth.slug + "/";
    struct Case {
        const char* user;
        // Refers to save_page or auth_page, which outlive the table.
        const std::string& page;
        bool links;
    };
    // All three users may open both pages; only the links differ. A configuration save asks for a
    // superuser, so full and super get them. Enhanced authentication also asks for a Full Admin of
    // the group, so super loses them there.
    const Case cases[] = {
        {"full", save_page, true}, {"super", save_page, true},  {"plain", save_page, false},
        {"full", auth_page, true}, {"super", auth_page, false}, {"plain", auth_page, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.page);
        auto client = logged_in(c.user);
        auto page = client.get(c.page);
        ASSERT_EQ(page.status, 200);
        // Compared with c.links, so that a link shown to the wrong user fails just as a missing
        // one does.
        EXPECT_EQ(page.body.find("id=\"edit\"") != std::string::npos, c.links);
        EXPECT_EQ(page.body.find("id=\"remove\"") != std::string::npos, c.links);
        EXPECT_THAT(page.body, HasSubstr("id=\"recurrence-rule\">Does not repeat<"));
        // The stored user name names a visible user by his full name.
        EXPECT_THAT(page.body, HasSubstr("id=\"scheduled-by\">Ffull<"));
    }

    // Another group's action, a stale slug and a removed row are all "not found".
    auto [south_save, south_child] = config_save(s1);
    // super belongs to north and the action to a recorder in south. The answer is the same as for
    // a slug that does not exist, so it does not tell whether the action is there.
    auto c = logged_in("super");
    for (const std::string& path : {"/scheduledconfigsave/" + south_save.slug + "/",
                                    std::string("/scheduledconfigsave/no-such-slug/")}) {
        auto r = c.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_THAT(r.body, HasSubstr(NO_MATCHING_ACTION_TEXT));
    }
}

TEST_P(DetailAndRemoveTest, RemoveAndUndoCarryTheActionByPostOnly) {
    auto [save, child] = config_save(n1);
    const std::string remove = "/removescheduledconfigsave/" + save.slug + "/";
    const std::string undo = "/undodeletescheduledconfigsave/" + save.slug + "/";

    // Only superusers reach the operations; GET only asks for a confirmation.
    auto plain_client = logged_in("plain");
    // The refusal is a redirect, and a successful removal below answers 302 as well. Only the
    // stored row tells the two apart.
    EXPECT_EQ(post_form(plain_client, remove).status, 302);
    EXPECT_FALSE(reload(save).removalDate);
    auto c = logged_in("full");
    auto confirm = c.get(remove);
    EXPECT_EQ(confirm.status, 200);
    EXPECT_THAT(confirm.body, HasSubstr("id=\"confirm\""));
    EXPECT_FALSE(reload(save).removalDate);
    // A POST without the CSRF token is refused by the site.
    EXPECT_EQ(c.post(remove, "").status, 403);
    EXPECT_FALSE(reload(save).removalDate);

    EXPECT_EQ(post_form(c, remove).status, 302);
    EXPECT_TRUE(reload(save).removalDate);
    // The page operation marks the child row along with its action, unlike the REST delete, which
    // leaves the child as it was.
    EXPECT_TRUE(fdb::objects<ScheduledConfigSave>().get("id", fdb::Value(child.id)).removalDate);
    // The undo address is part of the message, so the user can reach it from the next page.
    EXPECT_THAT(messages(c),
                HasSubstr(std::string(DELETED_TEXT) + "(<a href=\"" + undo + "\">undo</a>)"));
    // Removing it again finds nothing live.
    post_form(c, remove);
    EXPECT_THAT(messages(c), HasSubstr(CANNOT_DELETE_TEXT));

    // Undo clears the date on both rows, so the pair is live again together.
    EXPECT_EQ(post_form(c, undo).status, 302);
    EXPECT_FALSE(reload(save).removalDate);
    EXPECT_FALSE(fdb::objects<ScheduledConfigSave>().get("id", fdb::Value(child.id)).removalDate);

    // A user of another group cannot restore what he does not see.
    auto [south_save, south_child] = config_save(s1);
    // full is a superuser but sits in north, and the flag does not widen what he sees. The attempt
    // ends in the same message as removing an action that is already gone.
    post_form(c, "/removescheduledconfigsave/" + south_save.slug + "/");
    EXPECT_THAT(messages(c), HasSubstr(CANNOT_DELETE_TEXT));
    EXPECT_FALSE(reload(south_save).removalDate);
    post_form(c, "/undodeletescheduledconfigsave/" + south_save.slug + "/");
    // This action was not removed at all, so the check covers the message; the stored row would
    // look the same either way.
    EXPECT_THAT(messages(c), HasSubstr(CANNOT_UNDO_TEXT));
}

TEST_P(DetailAndRemoveTest, TheOperationsRefuseGetAndNonSuperusersThemselves) {
    auto [save, child] = config_save(n1);
    // These routes ask only for a login, so a refusal here comes from the operation itself and not
    // from the guard of the page.
    const std::string remove = "/test/operations/remove/" + save.slug + "/";
    const std::string undo = "/test/operations/undo/" + save.slug + "/";
    auto plain_client = logged_in("plain");
    // The status is not checked, because the route redirects whether or not the operation did
    // anything. The message and the row show the outcome.
    post_form(plain_client, remove);
    EXPECT_THAT(messages(plain_client), HasSubstr(CANNOT_DELETE_TEXT));
    EXPECT_FALSE(reload(save).removalDate);
    auto c = logged_in("full");
    // full has every right needed here, so the method is the only reason for the refusal.
    c.get(remove);  // a GET changes nothing
    EXPECT_THAT(messages(c), HasSubstr(CANNOT_DELETE_TEXT));
    EXPECT_FALSE(reload(save).removalDate);
    post_form(c, remove);
    EXPECT_TRUE(reload(save).removalDate);
    // Without an undo address the message has no link.
    EXPECT_THAT(messages(c), HasSubstr(std::string(DELETED_TEXT) + "</li>"));
    // The action is removed at this point, so plain is turned down for his missing rights and not
    // because there is nothing to restore.
    post_form(plain_client, undo);
    EXPECT_THAT(messages(plain_client), HasSubstr(CANNOT_UNDO_TEXT));
    EXPECT_TRUE(reload(save).removalDate);
    c.get(undo);
    EXPECT_TRUE(reload(save).removalDate);
}

TEST_P(DetailAndRemoveTest, EnhancedAuthNeedsAFullAdminOfTheGroup) {
    auto [auth, child] = enhanced_auth(n1);
    const std::string remove = "/removescheduledenhancedauth/" + auth.slug + "/";
    // super has the superuser flag and sees n1, but has no membership row as Full Admin. That
    // passes the page's guard and fails the rule of this kind.
    auto c = logged_in("super");
    post_form(c, remove);
    EXPECT_THAT(messages(c), HasSubstr(CANNOT_DELETE_TEXT));
    EXPECT_FALSE(reload(auth).removalDate);
    auto f = logged_in("full");
    // The same request from full succeeds, which shows that the membership made the difference.
    post_form(f, remove);
    EXPECT_TRUE(reload(auth).removalDate);
    // Undo by the superuser who is no Full Admin is refused the same way.
    post_form(c, "/undodeletescheduledenhancedauth/" + auth.slug + "/");
    EXPECT_THAT(messages(c), HasSubstr(CANNOT_UNDO_TEXT));
    EXPECT_TRUE(reload(auth).removalDate);
}

// Runs every test of the class once per engine the test run provides, with the engine in the
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, DetailAndRemoveTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

class SchedulesApiTest : public SchedulingWebTest {
  protected:
    // Gives the action a backup child whatever its type, so types other than backups get one too.
    // The user name "planner" is there for the search test, which checks that it is not matched.
    ScheduledAction action(std::int64_t type, const std::string& notes = "") {
        ScheduledAction a;
        a.slug = fdb::generate_slug();
        a.updateType_id = type;
        a.scheduledTime = fdb::now() + std::chrono::hours(1);
        a.additionalData = notes;
        a.username = "planner";
        fdb::save(a);
        // Backups are seen through their child row.
        options::ScheduledBackup b;
        b.slug = fdb::generate_slug();
        b.scheduledAction_id = a.id;
        fdb::save(b);
        return a;
    }
    static std::vector<std::string> slugs(const nlohmann::json& page) {
        std::vector<std::string> out;
        for (const auto& r : page["results"]) out.push_back(r.value("slug", ""));
        // Sorted so that a comparison does not depend on the order in which the service lists the
        // rows.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_P(SchedulesApiTest, ListsTheVisibleActionsWithTheirNames) {
    auto [mine, mine_child] = config_save(n1);
    auto [theirs, theirs_child] = config_save(s1);
    auto r = api("GET", "/api/schedules/", "plain");
    ASSERT_EQ(r.status, 200) << r.body;
    auto page = nlohmann::json::parse(r.body);
    // plain is in north, so the action on s1 must be absent and not merely listed later.
    EXPECT_EQ(slugs(page), std::vector<std::string>{mine.slug});
    const auto& row = page["results"][0];
    EXPECT_EQ(row["updateType"], schedule::UpdateTypes::ServerConfigSave);
    EXPECT_EQ(row["updateTypeName"], "Server Configuration Save");
    EXPECT_EQ(row["statusName"], "Scheduled");
    EXPECT_EQ(row["status"], 1);
    for (const char* key : {"slug", "scheduledTime", "recurrences", "additionalData"})
        EXPECT_TRUE(row.contains(key)) << key;
    // Four keys are checked by value and four by presence, which makes eight. Any further field,
    // such as the user name, would fail here.
    EXPECT_EQ(row.size(), 8u);

    r = api("GET", "/api/schedules/" + theirs.slug + "/", "plain");
    // An action outside the user's view is "not found" and not "forbidden".
    EXPECT_EQ(r.status, 404);
    r = api("GET", "/api/schedules/" + mine.slug + "/?fields=slug,statusName", "plain");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body),
              (nlohmann::json{{"slug", mine.slug}, {"statusName", "Scheduled"}}));
    EXPECT_EQ(client().get("/api/schedules/").status, 403);  // no credentials

    r = api("GET", "/api/schedules/types/?fields=name", "plain");
    ASSERT_EQ(r.status, 200) << r.body;
    page = nlohmann::json::parse(r.body);
    // The count is the total of all types, independent of the page asked for.
    EXPECT_EQ(page["count"], 9);
    ASSERT_EQ(page["results"].size(), 9u);
    EXPECT_EQ(page["results"][0], (nlohmann::json{{"name", "Server Version Update"}}));
    page =
        nlohmann::json::parse(api("GET", "/api/schedules/types/?limit=2&offset=8", "plain").body);
    EXPECT_EQ(page["count"], 9);
    // Offset 8 of 9 rows leaves one, although the limit is 2. Its id is 10 while the count is 9,
    // so ids must not be taken for positions in the list.
    EXPECT_EQ(page["results"],
              (nlohmann::json::array({{{"id", 10}, {"name", "Apply KN backup"}}})));
    // The schema is read without credentials, unlike the list above.
    auto doc = nlohmann::json::parse(client().get("/api/schema/").body);
    EXPECT_TRUE(doc["paths"].contains("/api/schedules/types/"));
    EXPECT_TRUE(doc["paths"].contains("/api/schedules/{slug}/"));
}

TEST_P(SchedulesApiTest, FiltersSearchAndOrderingTakeOnlyTheNamedFields) {
    auto [a, ac] = config_save(n1);
    auto b = action(schedule::UpdateTypes::SaveBackup, "weekly backup");
    // A second copy of action a, moved to 48 hours from now; b stays at one hour. The time filter
    // and the ordering below rest on this gap.
    ScheduledAction later = reload(a);
    later.scheduledTime = fdb::now() + std::chrono::hours(48);
    later.additionalData = "planner note";
    fdb::save(later);

    auto get = [&](const std::string& q) {
        auto r = api("GET", "/api/schedules/" + q, "root");
        EXPECT_EQ(r.status, 200) << q << " " << r.body;
        return nlohmann::json::parse(r.body);
    };
    // 9 is the type id of the backup made above, so only b matches.
    EXPECT_EQ(slugs(get("?updateType=9")), std::vector<std::string>{b.slug});
    EXPECT_EQ(slugs(get("?additionalData__icontains=WEEKLY")), std::vector<std::string>{b.slug});
    // An ISO 8601 date-time, as clients send it.
    std::string tomorrow = fdb::format_datetime(
        std::chrono::floor<std::chrono::seconds>(fdb::now() + std::chrono::hours(24)));
    // 24 hours from now lies between the two actions, so "greater than" leaves only the later one.
    // The time was floored to whole seconds, so there is no fraction before the "Z".
    tomorrow[10] = 'T';
    EXPECT_EQ(get("?scheduledTime__gt=" + http::percent_encode(tomorrow + "Z"))["count"], 1);
    EXPECT_EQ(get("?search=weekly")["count"], 1);
    // username is neither searched nor a filter nor an ordering: it changes nothing.
    EXPECT_EQ(get("?search=planner")["count"], 1);  // the notes of `later` only
    // An unknown filter is ignored instead of matching nothing, so both actions come back.
    EXPECT_EQ(get("?username=nobody")["count"], 2);
    auto by_time = get("?ordering=-scheduledTime");
    // Descending order puts the action at 48 hours before the one at one hour.
    EXPECT_EQ(by_time["results"][0]["slug"], a.slug);
    // Encoded so that the space, semicolon and comma arrive as one value. The check is that the
    // request still succeeds with both rows; their order is left open.
    auto unlisted = get("?ordering=" + http::percent_encode("username;DROP TABLE x,-id"));
    EXPECT_EQ(unlisted["count"], 2);
}

TEST_P(SchedulesApiTest, DeleteRules) {
    auto backup = action(schedule::UpdateTypes::SaveBackup);
    auto restore = action(schedule::UpdateTypes::ApplyBackup);
    auto [save, child] = config_save(n1);

    // Anyone but the root administrator is refused for system updates and backups.
    for (const char* user : {"super", "full"}) {
        auto r = api("DELETE", "/api/schedules/" + backup.slug + "/", user);
        EXPECT_EQ(r.status, 403) << user;
        EXPECT_EQ(nlohmann::json::parse(r.body),
                  (nlohmann::json{{"details", ROOT_ADMIN_DELETE_TEXT}}));
    }
    // plain sees this action, so the answer is 403 and not 404.
    EXPECT_EQ(api("DELETE", "/api/schedules/" + save.slug + "/", "plain").status, 403);
    EXPECT_FALSE(reload(save).removalDate);
    EXPECT_FALSE(reload(backup).removalDate);

    for (const auto* a : {&backup, &restore}) {
        auto r = api("DELETE", "/api/schedules/" + a->slug + "/", "root");
        EXPECT_EQ(r.status, 204);
        EXPECT_TRUE(r.body.empty());
        // For root the backup types are deleted outright, with their child rows. exists() is used
        // because there is no row left to reload.
        EXPECT_FALSE(fdb::objects<ScheduledAction>().filter("id", fdb::Value(a->id)).exists());
        EXPECT_FALSE(fdb::objects<options::ScheduledBackup>()
                         .filter("scheduledAction", fdb::Value(a->id))
                         .exists());
    }
    // Other types: the action alone is soft-deleted.
    auto r = api("DELETE", "/api/schedules/" + save.slug + "/", "super");
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(reload(save).removalDate);
    // Only the action carries the removal date here; the child stays untouched. The action alone
    // is enough to hide it from the endpoint, as the 404 below shows.
    EXPECT_FALSE(fdb::objects<ScheduledConfigSave>().get("id", fdb::Value(child.id)).removalDate);
    EXPECT_EQ(api("GET", "/api/schedules/" + save.slug + "/", "super").status, 404);
}

// A logged-in list of schedules costs what any other list costs, whatever the rows and the kinds
// of scheduled action the site knows: which kinds have their tables is known once, not asked
// again on every request.
TEST_P(SchedulesApiTest, AListCostsTheSameStatementsForAnyRows) {
    for (const char* as : {"root", "plain"}) {
        auto c = logged_in(as);
        std::vector<std::uint64_t> counted;
        // Each step adds two actions per round, so the database holds 2, then 42 for root, and 44,
        // then 84 for plain. All of it stays below the limit of 100, so paging does not cut the
        // larger lists.
        for (int more : {1, 20}) {
            for (int i = 0; i < more; ++i) {
                config_save(n1);
                action(schedule::UpdateTypes::SaveBackup);
            }
            // An uncounted first request takes the statements that are sent once, so they do not
            // blur the comparison.
            ASSERT_EQ(c.get("/api/schedules/?limit=100").status, 200);  // warm
            // The counter is a running total, so the cost of a request is the difference around
            // it. Nothing else may send statements between the two readings.
            const auto before = fdb::statements_sent_total();
            auto r = c.get("/api/schedules/?limit=100");
            counted.push_back(fdb::statements_sent_total() - before);
            ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
            EXPECT_FALSE(nlohmann::json::parse(r.body)["results"].empty()) << as;
            std::cout << "[ counted  ] " << GetParam().backend << " schedules as " << as << " with "
                      << more << " more of each: " << counted.back() << " statements\n";
        }
        // A query per row would make the second figure grow with the 40 extra actions.
        EXPECT_EQ(counted[0], counted[1]) << as << ": more rows, same statements";
        // The user with its group, the count, the page with its names; one more when the
        // session row is read again.
        EXPECT_LE(counted[1], 4u + 1u) << as;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SchedulesApiTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::scheduling::testing
