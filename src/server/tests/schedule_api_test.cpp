// The failover log and upcoming server actions resources over loopback HTTP: which entries and
// actions a user sees, the data-restore actions and who may run them, what each action type
// shows, the order of the upcoming actions, the routes beside the recorders' own and the
// statements a page costs.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "camera/api.hpp"
#include "camera/tests/api_loopback.hpp"
#include "failover/models.hpp"
#include "failover_pages/views.hpp"
#include "framework/db/connection.hpp"
#include "organization/app.hpp"
#include "schedule/models.hpp"
#include "scheduling/app.hpp"
#include "server/api.hpp"
#include "server/configs.hpp"
#include "server/events_web.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
#include "versioning/models.hpp"

namespace kestrane::server::testing {
namespace {

namespace fdb = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
namespace sch = kestrane::schedule;
using fdb::Value;
using ojson = nlohmann::ordered_json;
using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The slugs keep the order of the rows, so a comparison with ElementsAre checks the sorting of a
// list as well as its contents. A row must carry a text "slug": the rows are const, so a missing
// key is not inserted here.
std::vector<std::string> slugs(const ojson& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["slug"].get<std::string>());
    return out;
}

// An ordered_json keeps its keys as they were parsed, so the result is the order in which the
// server wrote the fields. Comparing it with a list therefore pins the field order too.
std::vector<std::string> keys(const ojson& row) {
    std::vector<std::string> out;
    for (const auto& [k, v] : row.items()) out.push_back(k);
    return out;
}

// Holds the rows the tests share. Visibility turns on the group: office and spare belong to
// Branch, as does the user plain, while head and root are made without a group. A new recorder
// that plain should see needs branch.id.
class ScheduleApiTest : public camera::testing::ApiLoopbackTest {
  protected:
    void SetUp() override {
        ApiLoopbackTest::SetUp();
        // A skip in the base class ends only the base SetUp, so it has to be asked for here before
        // the database is touched.
        if (IsSkipped()) return;
        sch::run_initial_data(nullptr);
        organization::declare_scopes();
        declare_event_scopes();
        declare_api_scopes();
        scheduling::declare_scopes();
        failover::declare_page_scopes();
        register_scheduling_models();
        root = user("root");
        // The helper has already stored the user, so the flag needs a second save to reach the
        // database, where the requests look for it.
        root.is_superuser = true;
        fdb::save(root);
        branch = group("Branch");
        plain = user("plain", branch.id);
        head = server("head");
        office = server("office", branch.id);
        spare = server("spare", branch.id);
        failover_group.name = "Pairs";
        fdb::save(failover_group);
        serve([](rest::ApiRouter& router) {
            register_api(router);
            register_server_api(router);
        });
    }

    // Stores an entry that began two hours ago and has no end time, which the resource shows as
    // null. Options id 2 is what appears as "Automatic Failover". The returned copy carries the
    // slug and id that the tests use for addresses and lookups.
    failover::FailoverLog log(const Server& protected_server, const Server& spare_server,
                              bool active, std::int64_t status = 0) {
        failover::FailoverLog l;
        l.protectedServer_id = protected_server.id;
        l.spareServer_id = spare_server.id;
        l.failoverGroup_id = failover_group.id;
        l.isActiveFailover = active;
        l.failbackStatus_id = status;
        l.failoverOptions_id = 2;
        l.startTime = fdb::now() - hours(2);
        fdb::save(l);
        return l;
    }
    // Reads the row again, because a PATCH changes the database and not the copy the test holds.
    // The row must have a status, since the value is dereferenced.
    std::int64_t status_of(const failover::FailoverLog& l) {
        return *fdb::QuerySet<failover::FailoverLog>().get("id", Value(l.id)).failbackStatus_id;
    }

    // Makes the action alone; item() ties it to a recorder. The default time is worked out anew at
    // each call, so tests that need equal times pass one stored value instead.
    sch::ScheduledAction action(std::int64_t type, fdb::DateTime when = fdb::now() + hours(1),
                                std::int64_t status = sch::ActionStatuses::Scheduled) {
        sch::ScheduledAction a;
        a.updateType_id = type;
        a.scheduledTime = when;
        a.status_id = status;
        a.username = "root";
        fdb::save(a);
        return a;
    }
    // Creates the row that links an action to a recorder. T is named by the caller and must have
    // server_id and scheduledAction_id. The callback runs before the save, so fields particular to
    // a type go in with the first insert; without a callback that step is skipped.
    template <class T>
    T item(const Server& s, const sch::ScheduledAction& a,
           const std::function<void(T&)>& fill = nullptr) {
        T i;
        i.server_id = s.id;
        i.scheduledAction_id = a.id;
        if (fill) fill(i);
        fdb::save(i);
        return i;
    }
    versioning::ProductVersion version(const std::string& name) {
        versioning::Platform p;
        // Counting the stored platforms gives each call a new name: with none stored it is
        // "Platform 0", then "Platform 1". This matters because one_of_each() may ask for the same
        // version name many times in one test.
        p.name = "Platform " + std::to_string(fdb::QuerySet<versioning::Platform>().count());
        fdb::save(p);
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = 1;
        v.platform_id = p.id;
        v.downloadLink = "https://downloads.example/" + name + ".exe";
        v.md5Hash = "0123456789abcdef0123456789abcdef";
        fdb::save(v);
        return v;
    }
    ServerConfig config(const Server& s, const std::string& name) {
        ServerConfigMedia m;
        m.fileData = "configs/" + name;
        // The media row is saved first because the configuration refers to its id.
        fdb::save(m);
        ServerConfig c;
        c.server_id = s.id;
        c.media_id = m.id;
        c.name = name;
        c.date = fdb::now();
        fdb::save(c);
        return c;
    }
    // One action of each of the five server types on `s`, in type order 1, 2, 6, 7, 8.
    std::vector<sch::ScheduledAction> one_of_each(const Server& s, fdb::DateTime when) {
        // Each call makes its own version and configuration, so rows of different recorders do not
        // share them. A lookup made once per related row would then show in the statement counts.
        auto v = version("24.1.5");
        auto c = config(s, "nightly");
        auto upd = action(1, when), change = action(2, when), maint = action(6, when),
             auth = action(7, when), save = action(8, when);
        item<ServerScheduledUpdate>(s, upd,
                                    [&](ServerScheduledUpdate& i) { i.serverVersion_id = v.id; });
        item<ScheduledConfigChange>(s, change,
                                    [&](ScheduledConfigChange& i) { i.config_id = c.id; });
        item<ScheduledMaintenance>(s, maint);
        item<ScheduledEnhancedAuth>(s, auth);
        item<ScheduledConfigSave>(s, save, [](ScheduledConfigSave& i) { i.name = "daily"; });
        // Callers pick actions by position: index 0 is type 1, index 2 is type 6 and index 4 is
        // type 8. Keep this order when changing the list.
        return {upd, change, maint, auth, save};
    }

    organization::EnterpriseUser root, plain;
    organization::EnterpriseGroup branch;
    Server head, office, spare;
    failover::FailoverGroup failover_group;
};

TEST_P(ScheduleApiTest, FailoverLogListsTheEntriesOfVisibleRecordersByTheirFlag) {
    auto active = log(office, spare, true, 5);
    auto ended = log(office, spare, false, 8);
    // The protected recorder lies outside the branch.
    auto elsewhere = log(head, spare, true);
    struct Case {
        const char* query;
        const char* who;
        std::vector<std::string> slugs;
    };
    // The order of slugs counts, and here it is the order of creation. The spare of "elsewhere" is
    // in the branch but its protected recorder is not, so plain gets two entries where root gets
    // three: the protected recorder decides.
    const std::vector<Case> cases = {
        {"", "root", {active.slug, ended.slug, elsewhere.slug}},
        {"?isActiveFailover=true", "root", {active.slug, elsewhere.slug}},
        {"?isActiveFailover=false", "root", {ended.slug}},
        // Only the text "true" counts as true.
        {"?isActiveFailover=True", "root", {ended.slug}},
        {"?isActiveFailover=1", "root", {ended.slug}},
        {"", "plain", {active.slug, ended.slug}},
        {"?isActiveFailover=true", "plain", {active.slug}},
    };
    for (const auto& c : cases) {
        auto a = send("GET", std::string("servers/failovers/") + c.query, c.who);
        // A failed status ends the test here, since the body of an error has no list of results to
        // compare.
        ASSERT_EQ(a.status, 200) << c.query << " " << c.who << ": " << a.text.substr(0, 300);
        EXPECT_THAT(slugs(a.body["results"]), ElementsAreArray(c.slugs)) << c.query << " " << c.who;
    }

    auto one = send("GET", "servers/failovers/" + active.slug + "/", "plain");
    ASSERT_EQ(one.status, 200) << one.text;
    // The start time is taken from the answer because its exact text is not known beforehand. The
    // rest is fixed by log(): status 5 reads "Data Restore Processing" and the unset end time is
    // null.
    const ojson expected = {{"slug", active.slug},
                            {"spareServer", {{"slug", spare.slug}, {"name", "spare"}}},
                            {"protectedServer", {{"slug", office.slug}, {"name", "office"}}},
                            {"startTime", one.body["startTime"]},
                            {"endTime", nullptr},
                            {"failbackStatus", "Data Restore Processing"},
                            {"failoverType", "Automatic Failover"},
                            {"failoverGroup", {{"slug", failover_group.slug}, {"name", "Pairs"}}},
                            {"isActiveFailover", true}};
    EXPECT_EQ(one.body, expected);
    // The comparison above matches the start time with itself, so a null would pass it; this check
    // rules that out.
    EXPECT_TRUE(one.body["startTime"].is_string());

    // An entry the user may not see answers 404, the same as a slug that does not exist, and not
    // 403. The 403 is kept for a request without a user.
    EXPECT_EQ(send("GET", "servers/failovers/" + elsewhere.slug + "/", "plain").status, 404);
    EXPECT_EQ(send("GET", "servers/failovers/nothere/", "root").status, 404);
    EXPECT_EQ(send("GET", "servers/failovers/", "").status, 403);
}

TEST_P(ScheduleApiTest, DataRestoreActionsSetTheStatusForAdministratorsOnly) {
    const ojson done = {{"details", "Request completed successfully"}};
    struct Case {
        const char* action;
        std::int64_t status;
    };
    // Two of the actions lead to the same status, 1. None of the expected values is 5, the status
    // each entry starts with, so an action that answers 200 but stores nothing fails the test.
    for (const auto& c : std::vector<Case>{{"resumefailback", 1},
                                           {"cancelfailback", 6},
                                           {"makespare", 10},
                                           {"failovervideo", 1}}) {
        auto entry = log(office, spare, true, 5);
        auto a = send("PATCH", "servers/failovers/" + entry.slug + "/" + c.action + "/", "root");
        EXPECT_EQ(a.status, 200) << c.action << ": " << a.text;
        EXPECT_EQ(a.body, done) << c.action;
        EXPECT_EQ(status_of(entry), c.status) << c.action;
    }

    // Stopping a stopped restore answers as the first time and leaves it stopped.
    auto stopped = log(office, spare, true, 5);
    // The first round takes the entry from 5 to 6, the second finds it at 6 already.
    for (int i = 0; i < 2; ++i) {
        auto a = send("PATCH", "servers/failovers/" + stopped.slug + "/cancelfailback/", "root");
        EXPECT_EQ(a.status, 200) << a.text;
        EXPECT_EQ(a.body, done);
    }
    EXPECT_EQ(status_of(stopped), 6);

    // A user who is no administrator is refused and nothing changes.
    auto kept = log(office, spare, true, 5);
    // The entry belongs to recorders that plain can see, so the 403 comes from his missing
    // administrator rights and not from visibility.
    auto refused = send("PATCH", "servers/failovers/" + kept.slug + "/makespare/", "plain");
    EXPECT_EQ(refused.status, 403) << refused.text;
    EXPECT_EQ(status_of(kept), 5);

    auto unknown = send("PATCH", "servers/failovers/no-such-entry/resumefailback/", "root");
    // The actions answer an unknown slug with 400 and a text that repeats it, unlike the GET of a
    // single entry, which answers 404.
    EXPECT_EQ(unknown.status, 400);
    // The parentheses around the JSON value are needed: the preprocessor does not treat braces as
    // grouping and would split the macro's argument at the comma.
    EXPECT_EQ(unknown.body, (ojson{{"details", "Invalid slug no-such-entry provided"}}));

    // An administrator of the branch does not reach an entry of recorders he does not see.
    auto branch_admin = user("branchadmin", branch.id);
    // The superuser flag does not widen what a member of a branch sees. Root, who has no group,
    // reaches the entries of head; this user does not, and gets the same answer as for an unknown
    // slug.
    branch_admin.is_superuser = true;
    fdb::save(branch_admin);
    auto hidden = log(head, spare, true, 5);
    auto a = send("PATCH", "servers/failovers/" + hidden.slug + "/resumefailback/", "branchadmin");
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.body, (ojson{{"details", "Invalid slug " + hidden.slug + " provided"}}));
    EXPECT_EQ(status_of(hidden), 5);
}

TEST_P(ScheduleApiTest, EachActionTypeShowsItsOwnFields) {
    auto actions = one_of_each(office, fdb::now() + hours(1));
    auto a = send("GET", "servers/schedules/", "root");
    ASSERT_EQ(a.status, 200) << a.text;
    // The five actions share one time, so the rows are looked up by slug and the test does not
    // rest on their order in the list.
    std::map<std::string, ojson> by_slug;
    for (const auto& row : a.body["results"]) by_slug[row["slug"]] = row;
    // Must hold before the lookups below, because operator[] on the map would add an empty value
    // for a missing slug. Two rows with one slug would also show here, as a size below 5.
    ASSERT_EQ(by_slug.size(), 5u) << a.text;
    const std::vector<std::string> common = {"slug",           "scheduledTime",  "updateType",
                                             "updateTypeName", "additionalData", "status",
                                             "statusName"};
    // Works on a copy of the common fields, so the cases do not affect one another. The added
    // fields come last, in the order given.
    auto with = [&](std::vector<std::string> more) {
        auto out = common;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    struct Case {
        std::size_t index;
        std::vector<std::string> keys;
        ojson version, configuration;  // null: not shown or empty
    };
    // The index is the position in the list from one_of_each(). The name "daily" stored with the
    // last action has no key of its own in the row.
    const std::vector<Case> cases = {
        {0, with({"version", "server"}), "24.1.5", nullptr},
        {1, with({"configuration", "server"}), nullptr, "nightly"},
        {2, with({"server"}), nullptr, nullptr},
        {3, with({"server"}), nullptr, nullptr},
        {4, with({"server"}), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto& row = by_slug[actions[c.index].slug];
        EXPECT_THAT(keys(row), ElementsAreArray(c.keys)) << row.dump();
        EXPECT_EQ(row["server"], office.slug) << row.dump();
        // The row is const and must not be asked for a key it lacks, so the value is read just
        // where the case expects one.
        if (!c.version.is_null()) {
            EXPECT_EQ(row["version"], c.version);
        }
        if (!c.configuration.is_null()) {
            EXPECT_EQ(row["configuration"], c.configuration);
        }
    }
    EXPECT_EQ(by_slug[actions[0].slug]["updateTypeName"], "Server Version Update");
    EXPECT_EQ(by_slug[actions[0].slug]["statusName"], "Scheduled");

    // A field selection that leaves a field out leaves it out; one that asks for a field of
    // another type does not bring it back.
    auto narrowed =
        send("GET", "servers/schedules/" + actions[4].slug + "/?fields=slug,version", "root");
    ASSERT_EQ(narrowed.status, 200) << narrowed.text;
    EXPECT_EQ(narrowed.body, (ojson{{"slug", actions[4].slug}}));
    auto only_version =
        send("GET", "servers/schedules/" + actions[0].slug + "/?fields=version,server", "root");
    EXPECT_EQ(only_version.body, (ojson{{"version", "24.1.5"}, {"server", office.slug}}));
}

TEST_P(ScheduleApiTest, UpcomingActionsAreTheVisibleServerActionsInListOrder) {
    // The times are taken once and reused. Separate calls to now() could differ slightly, and the
    // tie below would then be settled by time and not by name.
    const auto soon = fdb::now() + hours(1), later = fdb::now() + hours(5),
               earlier = fdb::now() - hours(5);
    // Zeta and its action are created before alpha's, so sorting by creation would put zeta first.
    // Only the recorder's name gives the expected order.
    auto zeta = server("zeta", branch.id), alpha = server("alpha", branch.id);
    // One status, one time: the recorder names decide.
    auto on_zeta = action(6, soon), on_alpha = action(6, soon);
    item<ScheduledMaintenance>(zeta, on_zeta);
    item<ScheduledMaintenance>(alpha, on_alpha);
    // A scheduled one due later comes before a completed one scheduled earlier.
    auto due_later = action(6, later);
    item<ScheduledMaintenance>(office, due_later);
    auto completed = action(6, earlier, sch::ActionStatuses::Completed);
    item<ScheduledMaintenance>(office, completed);
    // Not listed: a recorder outside the branch for the branch user, a removed action, an
    // action of another kind.
    auto at_head = action(6, soon);
    item<ScheduledMaintenance>(head, at_head);
    auto removed = action(6, soon);
    item<ScheduledMaintenance>(office, removed);
    removed.removalDate = fdb::now();
    // Writes just the removal date and leaves the other columns of the stored action as they are.
    fdb::save(removed, {.update_fields = {"removalDate"}});
    // This action gets no item, so no recorder is linked to it, and even root does not see it in
    // the list.
    action(sch::UpdateTypes::KTRVersionUpdate, soon);

    auto a = send("GET", "servers/schedules/", "plain");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_THAT(slugs(a.body["results"]),
                ElementsAre(on_alpha.slug, on_zeta.slug, due_later.slug, completed.slug));
    auto all = send("GET", "servers/schedules/", "root");
    // Root also sees the action of head, which falls between alpha and zeta by name. The other
    // places are the same as for plain.
    EXPECT_THAT(slugs(all.body["results"]), ElementsAre(on_alpha.slug, at_head.slug, on_zeta.slug,
                                                        due_later.slug, completed.slug));

    EXPECT_EQ(send("GET", "servers/schedules/" + at_head.slug + "/", "plain").status, 404);
    EXPECT_EQ(send("GET", "servers/schedules/" + on_alpha.slug + "/", "plain").status, 200);
    EXPECT_EQ(send("GET", "servers/schedules/", "").status, 403);
}

TEST_P(ScheduleApiTest, TypesAreTheFiveServerActionTypes) {
    auto a = send("GET", "servers/schedules/types/", "plain");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["count"], 5);
    // The ids are those one_of_each() uses, with a gap between 2 and 6. The expected list fixes
    // both the names and their order.
    EXPECT_EQ(a.body["results"], (ojson{{{"id", 1}, {"name", "Server Version Update"}},
                                        {{"id", 2}, {"name", "Server Configuration Change"}},
                                        {{"id", 6}, {"name", "Server Maintenance Mode"}},
                                        {{"id", 7}, {"name", "Server Enhanced Auth"}},
                                        {{"id", 8}, {"name", "Server Configuration Save"}}}));
}

TEST_P(ScheduleApiTest, TheResourcesAreRoutedAheadOfARecordersAddress) {
    // The resources answer at their own addresses and a recorder's stays its own.
    auto a = send("GET", "servers/" + office.slug + "/", "root");
    EXPECT_EQ(a.status, 200) << a.text.substr(0, 300);
    // The word "failovers" stands where a recorder's slug would, so "servers/failovers/" also fits
    // the pattern of a recorder's address. A list with "results" shows that the request reached
    // the resource and was not taken for a recorder.
    EXPECT_TRUE(send("GET", "servers/failovers/", "root").body.contains("results"));
    EXPECT_TRUE(send("GET", "servers/schedules/", "root").body.contains("results"));
    auto doc = router_->openapi();
    for (const char* path :
         {"/api/servers/failovers/", "/api/servers/failovers/{slug}/",
          "/api/servers/failovers/{slug}/resumefailback/",
          "/api/servers/failovers/{slug}/cancelfailback/",
          "/api/servers/failovers/{slug}/makespare/",
          "/api/servers/failovers/{slug}/failovervideo/", "/api/servers/schedules/",
          "/api/servers/schedules/{slug}/", "/api/servers/schedules/types/"})
        EXPECT_TRUE(doc["paths"].contains(path)) << path;
}

TEST_P(ScheduleApiTest, APageCostsTheSameStatementsForFewAndManyRows) {
    // Returns a pointer into the router's own entries, valid as long as the router keeps them, or
    // null when no entry has that name. The ASSERT below must therefore come before the pointers
    // are used.
    auto find = [&](const std::string& basename) -> const rest::ViewSet* {
        for (const auto& e : router_->entries())
            if (e.basename == basename) return e.viewset.get();
        return nullptr;
    };
    const rest::ViewSet* schedules = find("servers-schedules");
    const rest::ViewSet* failovers = find("servers-failovers");
    ASSERT_TRUE(schedules && failovers);
    // Calls the view set directly, without the HTTP round trip, and returns the number of
    // statements sent. The row count is checked too, so that a cheap but empty page cannot pass
    // for a good result.
    auto statements = [&](const rest::ViewSet& vs, std::size_t rows) {
        http::Request r;
        r.method = "GET";
        r.path = "/api/x/";
        r.host = "testserver";
        // The limit lies above the 100 rows of the largest case, so the whole list comes in one
        // page.
        r.GET = http::parse_urlencoded("limit=1000");
        r.headers["authorization"] = basic("plain");
        fdb::StatementCounter counter;
        auto answer = vs.handle(r, false, api_settings());
        // Read before the checks, so the figure covers the handling of the request alone.
        const auto sent = counter.count();
        EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
        EXPECT_EQ(ojson::parse(answer.body)["results"].size(), rows);
        return sent;
    };
    // Each set is a new recorder with five actions and one failover entry. Two sets give 10
    // actions and 2 entries; 18 more bring them to 100 and 20. The number in the name is the count
    // of stored recorders, so the second call goes on where the first stopped.
    auto add = [&](int sets) {
        for (int i = 0; i < sets; ++i) {
            auto s = server("rec" + std::to_string(fdb::QuerySet<Server>().count()), branch.id);
            one_of_each(s, fdb::now() + hours(1 + i));
            log(s, spare, i % 2 == 0, 5);
        }
    };
    add(2);
    // The first request reads what the process keeps afterwards (which tables exist).
    statements(*schedules, 10);
    const auto schedules_few = statements(*schedules, 10),
               failovers_few = statements(*failovers, 2);
    add(18);
    // The counts must be equal, not merely close. One extra statement per action would add 90
    // here, for 100 rows against 10, and one per entry would add 18 in the next check.
    EXPECT_EQ(statements(*schedules, 100), schedules_few);
    EXPECT_EQ(statements(*failovers, 20), failovers_few);
}

// Runs each test of the suite once for each database engine the helper returns, with engine_name
// supplying the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ScheduleApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
