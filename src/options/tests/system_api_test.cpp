// The system records' REST API over loopback HTTP on every engine: banners and their
// priorities and types by slug (who may write, the fixed rows, a priority still in use, refused
// bodies), and this system's scheduled updates (who sees them, removed ones on request, the
// version of each, the one action type).
#include <gmock/gmock.h>

#include "options/system_api.hpp"
#include "system_site.hpp"

namespace kestrane::options::testing {
namespace {

// The row is followed through its life: a banner stored directly is read over HTTP, then one is
// posted, patched and deleted. After each write the table is read back, so the answer alone is not
// taken as proof.
TEST_P(SystemApi, BannersAreReadBySignedInUsersAndWrittenByTheRootAdministrator) {
    const std::string high = slug_of<BannerNotificationPriority>(BannerPriorities::High);
    const std::string system = slug_of<BannerNotificationType>(BannerTypes::System);
    const BannerNotification shown = banner("Maintenance tonight", BannerPriorities::Low);

    // An empty user name stands for a caller who is not signed in, and the answer to that is 403,
    // not 401.
    EXPECT_EQ(call("GET", "/api/bannernotifications/", "").status, 403);
    const json page = get("/api/bannernotifications/", "plain");
    // This must be an ASSERT, since the next line indexes the first result and has nothing to read
    // on an empty page.
    ASSERT_EQ(page["count"], 1) << page.dump();
    const json& one = page["results"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : one.items()) keys.push_back(k);
    // The fields are compared in order. The expected list is not alphabetical, so this holds only
    // while json keeps its keys in insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"slug", "priority", "data", "type", "url", "urlName",
                                              "created"}));
    EXPECT_EQ(one["slug"], shown.slug);
    EXPECT_EQ(one["priority"], slug_of<BannerNotificationPriority>(BannerPriorities::Low));
    EXPECT_EQ(one["type"], slug_of<BannerNotificationType>(BannerTypes::Generic));
    EXPECT_EQ(get("/api/bannernotifications/" + shown.slug + "/", "branch-admin")["data"],
              "Maintenance tonight");
    EXPECT_EQ(call("GET", "/api/bannernotifications/no-such-slug/").status, 404);

    const json body = {{"data", "Disk almost full"},
                       {"priority", high},
                       {"type", system},
                       {"url", "/dashboard/"},
                       {"urlName", "Look"}};
    // The same body is accepted from root just below, so these 403 answers come from who is asking
    // and not from what was sent.
    for (const char* who : {"plain", "branch-admin"})
        EXPECT_EQ(call("POST", "/api/bannernotifications/", who, body.dump()).status, 403) << who;
    auto r = call("POST", "/api/bannernotifications/", "root", body.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    const json made = json::parse(r.body);
    EXPECT_EQ(made["priority"], high);
    // Clients name the priority and type by slug while the row holds ids. Reading the row back
    // checks that both slugs were resolved to the right ids.
    auto stored =
        fdb::objects<BannerNotification>().get("slug", Value(made["slug"].get<std::string>()));
    EXPECT_EQ(stored.priority_id, BannerPriorities::High);
    EXPECT_EQ(stored.type_id, BannerTypes::System);

    r = call(
        "PATCH", "/api/bannernotifications/" + stored.slug + "/", "root",
        json{{"priority", slug_of<BannerNotificationPriority>(BannerPriorities::Critical)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // The row is fetched again because stored is a copy read before the PATCH and still holds
    // High.
    EXPECT_EQ(fdb::objects<BannerNotification>().get("id", Value(stored.id)).priority_id,
              BannerPriorities::Critical);
    // The refused delete goes first, while the row still exists. After the 204 there would be no
    // row left to be refused on.
    EXPECT_EQ(call("DELETE", "/api/bannernotifications/" + stored.slug + "/", "plain").status, 403);
    EXPECT_EQ(call("DELETE", "/api/bannernotifications/" + stored.slug + "/").status, 204);
    EXPECT_FALSE(fdb::objects<BannerNotification>().filter("id", Value(stored.id)).exists());
}

TEST_P(SystemApi, RefusedBannerBodiesNameTheirField) {
    const std::string high = slug_of<BannerNotificationPriority>(BannerPriorities::High);
    struct Case {
        json body;
        const char* field;
        std::string text;
    };
    // Each body has one fault, so one field is expected in the answer: a missing field, an unknown
    // slug, a number where a slug belongs, a script URL, and a URL that starts with two slashes
    // and so names another host.
    for (const auto& c : std::vector<Case>{
             {{{"priority", high}}, "data", "This field is required."},
             {{{"data", "x"}, {"priority", "nope"}},
              "priority",
              "Object with slug=nope does not exist."},
             {{{"data", "x"}, {"type", 4}}, "type", "Invalid value."},
             {{{"data", "x"}, {"url", "javascript:alert(1)"}}, "url", "Enter a valid URL."},
             {{{"data", "x"}, {"url", "//elsewhere.example/"}}, "url", "Enter a valid URL."},
         }) {
        auto r = call("POST", "/api/bannernotifications/", "root", c.body.dump());
        EXPECT_EQ(r.status, 400) << c.body.dump() << " " << r.body;
        // With exceptions turned off, a body that is not JSON parses to a discarded value. That
        // value contains no keys, so the next check fails and prints the body instead of the parse
        // throwing.
        const json answer = json::parse(r.body, nullptr, false);
        // The lookup below is on a const json, where indexing a missing key is undefined, so the
        // test has to stop here if the field is absent.
        ASSERT_TRUE(answer.contains(c.field)) << r.body;
        EXPECT_EQ(answer[c.field], json::array({c.text})) << c.body.dump();
    }
    // None of the five refused bodies may leave a row behind. This has to be counted before the
    // accepted POST below adds one.
    EXPECT_EQ(fdb::objects<BannerNotification>().count(), 0);
    // Defaults: Medium and Generic.
    auto r = call("POST", "/api/bannernotifications/", "root",
                  json{{"data", "x"}, {"url", "https://help.example/a"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(json::parse(r.body)["priority"],
              slug_of<BannerNotificationPriority>(BannerPriorities::Medium));
}

TEST_P(SystemApi, FixedPrioritiesStayAndAPriorityInUseIsNotDeleted) {
    const std::string fixed = slug_of<BannerNotificationPriority>(BannerPriorities::High);
    const std::string at = "/api/bannernotifications/priorities/" + fixed + "/";
    // Even root gets 405 here: the fixed row itself does not allow the method, whoever asks. A row
    // added through the API accepts PATCH and DELETE further down.
    for (const char* method : {"PUT", "PATCH", "DELETE"}) {
        auto r = call(method, at, "root", R"({"name":"Loud","priority":9})");
        EXPECT_EQ(r.status, 405) << method << " " << r.body;
        EXPECT_EQ(json::parse(r.body)["detail"],
                  std::string("Method \"") + method + "\" not allowed.");
    }
    // Had the PUT or PATCH gone through in spite of its 405, the name would now be Loud.
    EXPECT_EQ(
        fdb::objects<BannerNotificationPriority>().get("id", Value(BannerPriorities::High)).name,
        "High");
    // Counted before Whisper is added, so the 4 are the fixed rows alone, and the DELETE above
    // removed none of them.
    EXPECT_EQ(get("/api/bannernotifications/priorities/?ordering=priority", "plain")["count"], 4);

    auto r = call("POST", "/api/bannernotifications/priorities/", "root",
                  R"({"name":"Whisper","priority":9})");
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string own = json::parse(r.body)["slug"];
    const std::string own_at = "/api/bannernotifications/priorities/" + own + "/";
    EXPECT_EQ(call("PATCH", own_at, "root", R"({"name":"Murmur"})").status, 200);
    // The row is still found by the slug it got at creation, so renaming it leaves its slug, and
    // links built on it, unchanged. The id is needed for the banner that uses it.
    const auto p = fdb::objects<BannerNotificationPriority>().get("slug", Value(own));
    EXPECT_EQ(p.name, "Murmur");
    const BannerNotification uses = banner("quiet", p.id);

    r = call("DELETE", own_at);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"Validation Error", PRIORITY_IN_USE_TEXT}}));
    // The refusal must leave the banner in place too; deleting a priority does not take its
    // banners with it.
    EXPECT_TRUE(fdb::objects<BannerNotification>().filter("id", Value(uses.id)).exists());
    // The priority is still in use at this point, so a 403 in place of the 400 shows that
    // permission is decided before use is looked at.
    EXPECT_EQ(call("DELETE", own_at, "branch-admin").status, 403);

    // Once the banner is gone nothing refers to the priority, and the same request that got 400
    // gets 204. A repeat finds no row and gets 404.
    fdb::objects<BannerNotification>().filter("id", Value(uses.id)).remove();
    EXPECT_EQ(call("DELETE", own_at).status, 204);
    EXPECT_EQ(call("DELETE", own_at).status, 404);
}

TEST_P(SystemApi, TypesAreReadOnly) {
    const std::string slug = slug_of<BannerNotificationType>(BannerTypes::SystemUpdate);
    const json one = get("/api/bannernotifications/types/" + slug + "/", "plain");
    // The creation time is copied from the answer because it is not known beforehand. The
    // comparison still pins the other values and rules out extra fields.
    EXPECT_EQ(one, (json{{"slug", slug},
                         {"name", "System Update Notification"},
                         {"created", one["created"]}}));
    EXPECT_EQ(get("/api/bannernotifications/types/?name__icontains=form")["count"], 2);
    // POST goes to the list and the rest to a single row, the paths where each would act if it
    // were allowed.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/bannernotifications/types/"},
             {"PUT", "/api/bannernotifications/types/" + slug + "/"},
             {"PATCH", "/api/bannernotifications/types/" + slug + "/"},
             {"DELETE", "/api/bannernotifications/types/" + slug + "/"}})
        EXPECT_EQ(call(method, path, "root", R"({"name":"x"})").status, 405) << method;
}

TEST_P(SystemApi, SystemSchedulesShowTheSelfUpdatesToTheRootGroup) {
    const auto live = self_update(system_, "2031-03-01 10:00:00");
    // The last argument marks the update as removed. Its 2030 time is earlier than the live one's,
    // which fixes the order expected when both are listed.
    const auto gone = self_update(recommended_, "2030-01-01 10:00:00", true);
    // Another kind of scheduled work is not this system's.
    schedule::ScheduledAction other;
    // This time falls between the two self-updates, so if the row slipped through it would show up
    // in the middle of the ordered list.
    other.scheduledTime = fdb::parse_datetime("2031-01-01 00:00:00");
    other.updateType_id = 1;
    fdb::save(other);

    // Slugs are returned in page order, and ElementsAre then checks the exact rows and their order
    // together.
    auto slugs = [&](const std::string& query, const std::string& who) {
        std::vector<std::string> out;
        const json page = get("/api/system/schedules/" + query, who);
        for (const auto& a : page["results"]) out.push_back(a["slug"]);
        return out;
    };
    using ::testing::ElementsAre;
    EXPECT_THAT(slugs("", "root"), ElementsAre(live.slug));
    EXPECT_THAT(slugs("", "plain"), ElementsAre(live.slug));
    // The flag is matched without regard to case, so TRUE works like true.
    EXPECT_THAT(slugs("?completed=TRUE&ordering=scheduledTime", "root"),
                ElementsAre(gone.slug, live.slug));
    // A value that is not understood is ignored, not refused: the answer is the same as with no
    // flag.
    EXPECT_THAT(slugs("?completed=yes", "root"), ElementsAre(live.slug));
    // By its notes' date, which no slug can hold (a slug's groups are four characters or more).
    EXPECT_THAT(slugs("?completed=true&search=2030-01-01", "root"), ElementsAre(gone.slug));
    // Outside the root group nothing of it is shown.
    EXPECT_TRUE(slugs("?completed=true", "branch-admin").empty());
    // A single row answers 404 to a user outside the group, which does not reveal that it exists.
    EXPECT_EQ(call("GET", "/api/system/schedules/" + live.slug + "/", "branch-admin").status, 404);
    EXPECT_EQ(call("GET", "/api/system/schedules/", "").status, 403);
    // Nor among the scheduled actions a user sees anywhere else.
    auto seen = [&](const std::string& who) {
        std::vector<std::string> out;
        const json page = get("/api/schedules/", who);
        for (const auto& a : page["results"]) out.push_back(a["slug"]);
        return out;
    };
    EXPECT_THAT(seen("root"), ElementsAre(live.slug));
    EXPECT_TRUE(seen("branch-admin").empty());

    const json one = get("/api/system/schedules/" + live.slug + "/");
    std::vector<std::string> keys;
    for (const auto& [k, v] : one.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"slug", "scheduledTime", "updateType", "updateTypeName",
                                        "additionalData", "status", "statusName", "version"}));
    EXPECT_EQ(one["version"], system_.name);
    EXPECT_EQ(one["updateTypeName"], "System Version Update");
    EXPECT_EQ(one["statusName"], "Scheduled");
    // Ordered by time, the removed update from 2030 comes first. Its version differs from the live
    // one's, so each row must carry its own.
    EXPECT_EQ(get("/api/system/schedules/?completed=true&ordering=scheduledTime")["results"][0]
                                                                                 ["version"],
              recommended_.name);
    EXPECT_EQ(call("DELETE", "/api/system/schedules/" + live.slug + "/").status, 405);

    // The whole page is compared, so type 1, used by the other action above, must not be listed.
    EXPECT_EQ(get("/api/system/schedules/types/", "plain"),
              (json{{"count", 1},
                    {"next", nullptr},
                    {"previous", nullptr},
                    {"results", {{{"id", 5}, {"name", "System Version Update"}}}}}));
}

// The lists and the self-update pages send the same statements for few rows as for many: the
// related priorities, types, statuses and versions come with the page's rows.
TEST_P(SystemApi, StatementsDoNotGrowWithTheRows) {
    // The cost of a request is the difference in a running total, so nothing else may send
    // statements between the two readings.
    auto statements_of = [&](const std::string& path) {
        const auto before = fdb::statements_sent_total();
        auto r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path << " " << r.body.substr(0, 300);
        return fdb::statements_sent_total() - before;
    };
    const std::vector<std::string> paths = {"/api/bannernotifications/",
                                            "/api/system/schedules/?completed=true",
                                            "/api/bannernotifications/priorities/"};
    // Each list needs at least one row before the first measurement. On an empty list the related
    // rows might never be fetched, and the baseline would be too low.
    banner("one", BannerPriorities::Low);
    self_update(system_, "2031-03-01 10:00:00");
    std::vector<std::uint64_t> few;
    for (const auto& p : paths) few.push_back(statements_of(p));
    for (int i = 0; i < 30; ++i) {
        // Priority ids run 1, 2, 3, 4, 1 and so on, so a lookup made once per distinct priority
        // would also raise the count.
        banner("more " + std::to_string(i), 1 + i % 4);
        // Odd rows use one version and even rows the other, and every third is removed (0, 3, up
        // to 27, ten of the 30). The completed=true path lists removed rows as well.
        self_update(i % 2 ? system_ : recommended_, "2031-04-01 10:00:00", i % 3 == 0);
        BannerNotificationPriority p;
        p.name = "p" + std::to_string(i);
        p.priority = 10 + i;
        fdb::save(p);
    }
    // The counts must be equal, not merely close: a single extra statement per row would add
    // dozens.
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(statements_of(paths[i]), few[i]) << paths[i];
}

// Parameterised tests run only once instantiated. This runs each of them against every engine
// returned, with engine_name supplying the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, SystemApi, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::options::testing
