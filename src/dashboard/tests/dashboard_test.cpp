// The dashboard's context builders and pages on every engine: the order and visibility of the
// recorder and camera tables, the pager's edges, the group rules, the alert preferences and
// chart, the tour flags, the header contexts, statements that do not grow with the fleet, and
// the pages over HTTP.
#include <map>
#include <set>

#include "dashboard/tags.hpp"
#include "dashboard/tests/dashboard_fixture.hpp"
#include "dashboard/views.hpp"
#include "domain/models.hpp"
#include "failover/models.hpp"
#include "framework/scope/scope.hpp"
#include "options/banners.hpp"
#include "ownership/models.hpp"
#include "server/pictures.hpp"
#include "server/scheduling_bases.hpp"
#include "server/scheduling_maintenance.hpp"
#include "server/scheduling_views.hpp"
#include "server/views.hpp"
#include "versioning/api.hpp"
#include "versioning/models.hpp"
#include "versioning/views.hpp"

namespace kestrane::dashboard::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Two event type ids of each kind, by name.
std::vector<std::pair<std::int64_t, std::string>> types_of(const fdb::ModelMeta& meta) {
    // Reads the whole type table, sorted by name with the id to break ties. Tests that take
    // front() or the first two entries so get the same types on each engine, and the chart tests
    // can rely on the order of the names.
    fdb::QueryCore q(meta, fdb::Database::get());
    q.set_order({"name", "id"});
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& row : q.values({"id", "name"}))
        out.emplace_back(fdb::value_to_int(row[0].second), fdb::to_text(row[1].second));
    return out;
}

class ServerTableTest : public DashboardTest {};

// The names are chosen so that sorting by name alone would fail: that gives a-warn, b-det, b-ok,
// z-err, while health puts the error first and the detached recorder last.
TEST_P(ServerTableTest, OrdersByHealthAndShowsOnlyTheUsersLiveRecorders) {
    recorder("b-ok", branch.id, healthy_status);
    recorder("b-det", leaf.id, detached_status);
    recorder("a-warn", branch.id, warning_status);
    recorder("z-err", leaf.id, error_status);
    // The removed recorder and the one elsewhere both have the error status, so they would stand
    // at the top of the table if either slipped in.
    auto gone = recorder("b-gone", branch.id, error_status);
    remove(gone);
    recorder("far", elsewhere.id, error_status);

    auto r = request_as(viewer);
    json ctx = getservercontext(r);
    EXPECT_THAT(names(ctx["servers"]), ElementsAre("z-err", "a-warn", "b-ok", "b-det"));
    // Two recorders in the branch and two in the leaf below it. The whole list fits on one page,
    // so the range runs from 1 to 4.
    EXPECT_EQ(ctx["totalservers"], 4);
    EXPECT_EQ(ctx["serverstart"], 1);
    EXPECT_EQ(ctx["serverend"], 4);
    EXPECT_EQ(ctx["groupid"], branch.id);
    // The branch has the leaf below it. The outsider's group has no child, and the last check of
    // this test expects true there.
    EXPECT_EQ(ctx["is_leaf_group"], false);
    EXPECT_EQ(ctx["servers"][0]["status"].get<std::string>().empty(), false);

    // In a group: that group's recorders only.
    json in_leaf = getservercontext(r, leaf.id);
    // The order by health holds inside a group as well, and the branch's own two recorders are
    // left out although the leaf lies below the branch.
    EXPECT_THAT(names(in_leaf["servers"]), ElementsAre("z-err", "b-det"));
    EXPECT_EQ(in_leaf["groupid"], leaf.id);

    auto root = request_as(root_admin);
    // The viewer's four and the one elsewhere. The removed recorder stays hidden from the root
    // administrator too.
    EXPECT_EQ(getservercontext(root)["totalservers"], 5);
    auto far = request_as(outsider);
    json outside = getservercontext(far);
    EXPECT_THAT(names(outside["servers"]), ElementsAre("far"));
    EXPECT_EQ(outside["is_leaf_group"], true);
}

// Seven recorders at five a page make two pages, 1 to 5 and 6 to 7.
TEST_P(ServerTableTest, PagesFromTheRequestsPageParameter) {
    for (int i = 0; i < 7; ++i) recorder("r" + std::to_string(i), branch.id);
    struct Case {
        std::string page;
        long long start, end;
    };
    // A whole number outside the range, 0 and -1 included, gives the last page. Text that is not a
    // whole number gives the first, and "2.0" counts as such text, so it does not lead to page 2.
    for (const Case& c : std::vector<Case>{{"", 1, 5},
                                           {"page=1", 1, 5},
                                           {"page=2", 6, 7},
                                           {"page=0", 6, 7},
                                           {"page=-1", 6, 7},
                                           {"page=9", 6, 7},
                                           {"page=two", 1, 5},
                                           {"page=2.0", 1, 5}}) {
        auto r = request_as(viewer, c.page);
        json ctx = getservercontext(r);
        EXPECT_EQ(ctx["serverstart"], c.start) << c.page;
        EXPECT_EQ(ctx["serverend"], c.end) << c.page;
        EXPECT_EQ(ctx["totalservers"], 7) << c.page;
        // The number of rows has to match the stated range: for page 2 that is 7 - 6 + 1 = 2.
        EXPECT_EQ(ctx["servers"].size(), static_cast<std::size_t>(c.end - c.start + 1)) << c.page;
    }
    // An empty list: one page with start and end 0.
    auto empty = request_as(outsider, "page=3");
    // The outsider's group has no recorders here, and asking for page 3 of nothing is not an
    // error.
    json ctx = getservercontext(empty);
    EXPECT_EQ(ctx["totalservers"], 0);
    EXPECT_EQ(ctx["serverstart"], 0);
    EXPECT_EQ(ctx["serverend"], 0);
    EXPECT_TRUE(ctx["servers"].empty());
}

// One recorder is behind a gateway and one is not. The filters are passed as text in the third
// argument, in the form they would have in a query.
TEST_P(ServerTableTest, FiltersByGatewayAndProductVersion) {
    webservice::WebserviceStatus running;
    running.name = "Running";
    fdb::save(running);
    webservice::Webservice w;
    w.address = "gw.example";
    w.webserviceStatus_id = running.id;
    fdb::save(w);
    auto behind = recorder("behind", branch.id);
    // The link to the gateway is a column of the recorder, so it needs a second save after
    // recorder() has made the row.
    behind.webservice_id = w.id;
    behind.save();
    recorder("direct", branch.id);
    auto r = request_as(viewer);
    // No group is given, so the gateway filter works on everything the viewer may see.
    json ctx = getservercontext(r, std::nullopt, {{"webservice_id", std::to_string(w.id)}});
    EXPECT_THAT(names(ctx["servers"]), ElementsAre("behind"));
    // The filter comes back as the text that was passed in, not as a number.
    EXPECT_EQ(ctx["webservice_id"], std::to_string(w.id));
    // One bad entry spoils the whole list: "1,x" is refused although 1 alone would be a usable id.
    EXPECT_THROW(getservercontext(r, std::nullopt, {{"productVersions", "1,x"}}), http::BadRequest);
    // A version that no recorder runs gives an empty table. It must not be taken for "no filter",
    // which would list both recorders.
    json none = getservercontext(r, std::nullopt, {{"productVersions", "999999"}});
    EXPECT_EQ(none["totalservers"], 0);
}

// Over HTTP an id can fail in two ways: it is no number (400), or it names a group the user cannot
// see (404).
TEST_P(ServerTableTest, GroupsOutsideTheTreeAnswer404AndBadIdsAnswer400) {
    recorder("mine", branch.id);
    recorder("far", elsewhere.id);
    auto c = logged_in("viewer");
    struct Case {
        std::string query;
        int status;
    };
    // An empty id and the word "None" both count as no group given. A group that exists elsewhere
    // and one that does not exist get the same 404, so the answer does not tell them apart. Unlike
    // the page number, a malformed id has no fallback.
    for (const Case& k : std::vector<Case>{{"", 200},
                                           {"?groupid=", 200},
                                           {"?groupid=None", 200},
                                           {"?groupid=" + std::to_string(leaf.id), 200},
                                           {"?groupid=" + std::to_string(elsewhere.id), 404},
                                           {"?groupid=987654", 404},
                                           {"?groupid=abc", 400},
                                           {"?groupid=1.5", 400}}) {
        auto page = c.get("/serverrefresh/" + k.query);
        EXPECT_EQ(page.status, k.status) << k.query << page.body.substr(0, 200);
        // "mine" is in the branch itself, so the request for the leaf succeeds without showing it.
        if (k.status == 200 && k.query != "?groupid=" + std::to_string(leaf.id)) {
            EXPECT_THAT(page.body, HasSubstr(">mine<")) << k.query;
        }
        // Checked for the refused requests as well: an error page must not name the hidden
        // recorder either.
        EXPECT_THAT(page.body, Not(HasSubstr(">far<"))) << k.query;
    }
    // The camera and gateway tables apply the same two rules to their own ids.
    EXPECT_EQ(c.get("/camerarefresh/?serverid=x").status, 400);
    EXPECT_EQ(c.get("/webservicerefresh/?groupid=" + std::to_string(elsewhere.id)).status, 404);
}

TEST_P(ServerTableTest, CamerasFollowTheRecordersVisibilityAndHealth) {
    auto mine = recorder("mine", branch.id);
    auto far = recorder("far", elsewhere.id);
    // The healthy camera has the lower number and the bad one the earlier name, and the table must
    // still be sorted by health first.
    auto ok = camera(mine, 1, "b-ok");
    ok.status_id = camera_healthy_status;
    ok.save();
    auto bad = camera(mine, 2, "a-bad");
    bad.status_id = camera_error_status;
    bad.save();
    camera(far, 1, "far cam");
    auto gone = recorder("gone", branch.id);
    camera(gone, 1, "gone cam");
    // Only the recorder is removed. Its camera's own row is untouched, so the camera can drop out
    // of the table only by way of its recorder.
    remove(gone);

    auto r = request_as(viewer);
    json all = getcameracontext(r);
    EXPECT_THAT(names(all["cameras"]), ElementsAre("a-bad", "b-ok"));
    EXPECT_EQ(all["totalcameras"], 2);
    // The key is present only when one recorder's cameras were asked for.
    EXPECT_FALSE(all.contains("serverid"));
    // A recorder out of sight gives an empty table and not an exception, and its id is still
    // passed on.
    json of_far = getcameracontext(r, far.id);
    EXPECT_EQ(of_far["totalcameras"], 0);
    EXPECT_EQ(of_far["serverid"], far.id);

    // The sums cover the same rows as the tables: two cameras, and the one recorder "mine",
    // healthy by default. The removed recorder and the one elsewhere are not counted.
    json health = add_server_and_camera_health_to_context(r, json::object());
    EXPECT_EQ(health["errorCameras"], 1);
    EXPECT_EQ(health["healthyCameras"], 1);
    EXPECT_EQ(health["healthyServers"], 1);
    EXPECT_EQ(health["errorServers"], 0);
    // Starting from the user instead of a request must give the same object, key for key.
    EXPECT_EQ(add_server_and_camera_health_to_context_for_user(viewer, json::object()), health);
}

// The camera table is read status by status: every page, also one that starts inside a status
// or spans several, shows the cameras in the table's order, and statuses that sort alike (the
// same flags and name) are one run of names.
TEST_P(ServerTableTest, CameraPagesFollowTheStatusOrderAcrossStatuses) {
    // Saves a status with the given flags and returns its id. The flags decide the order before
    // the name does.
    auto status = [](const std::string& name, int error, int warning, int detached) {
        camera::CameraStatus st;
        st.name = name;
        st.isError = error;
        st.isWarning = warning;
        st.isDetached = detached;
        fdb::save(st);
        return st.id;
    };
    const auto fault = status("Fault", 1, 0, 0);
    const auto loss = status("Loss", 1, 0, 0);
    const auto loss_again = status("Loss", 1, 0, 0);  // sorts exactly as "Loss"
    // "Loss" is the beginning of this name, so the status sorts right behind the two called "Loss"
    // and must not be merged into their run.
    const auto loss_later = status("Loss, later", 1, 0, 0);
    const auto warned = status("Warned", 0, 1, 0);
    const auto asleep = status("Asleep", 0, 0, 1);  // detached: after the attached ones
    auto mine = recorder("mine", branch.id);
    auto far = recorder("far", elsewhere.id);
    // One counter serves both recorders, so no two cameras here share a number.
    int guid = 0;
    auto cam = [&](const server::Server& s, const std::string& name, std::int64_t st) {
        auto c = camera(s, ++guid, name);
        c.status_id = st;
        c.save();
        return c;
    };
    // The cameras are added in mixed order, so neither the order of insertion nor that of the ids
    // can pass for the right one.
    for (const auto& [name, st] :
         std::vector<std::pair<std::string, std::int64_t>>{{"m2", camera_healthy_status},
                                                           {"e", loss},
                                                           {"d1", asleep},
                                                           {"w2", warned},
                                                           {"a", loss},
                                                           {"f2", fault},
                                                           {"b", loss_again},
                                                           {"m1", camera_healthy_status},
                                                           {"c", loss},
                                                           {"a2", loss_later},
                                                           {"d", loss_again},
                                                           {"w1", warned},
                                                           {"f1", fault}})
        cam(mine, name, st);
    // This camera and the removed one both have the status "Loss", whose run crosses a page
    // boundary. Counting either would shift the rows that follow and raise the total above 13.
    cam(far, "far", loss);  // not the viewer's
    auto gone = cam(mine, "gone", loss);
    gone.removalDate = fdb::now();
    gone.save();

    // The run of "Loss" cameras (two statuses) crosses the first page's end.
    const std::vector<std::string> first = {"f1", "f2", "a", "b", "c"};
    // The full order is Fault f1 f2, both Loss statuses a b c d e, then a2, w1 w2, m1 m2 and d1.
    // That makes 2 + 5 + 1 + 2 + 2 + 1 = 13 cameras, cut into pages of 5, 5 and 3. In the Loss run
    // "b" and "d" come from the second status, so reading one status after the other would give a
    // c e b d.
    const std::vector<std::string> second = {"d", "e", "a2", "w1", "w2"};
    // The healthy cameras come after the warned ones, and the detached one closes the list.
    const std::vector<std::string> last = {"m1", "m2", "d1"};
    const struct {
        std::string query;
        std::vector<std::string> names;
        long long start, end;
    } cases[] = {
        {"", first, 1, 5},        {"page=2", second, 6, 10},
        {"page=3", last, 11, 13}, {"page=4", last, 11, 13},  // past the end: the last page
        {"page=0", last, 11, 13}, {"page=x", first, 1, 5},
    };
    for (const auto& c : cases) {
        // Names the query in the message of any check that fails below.
        SCOPED_TRACE(c.query);
        json page = getcameracontext(request_as(viewer, c.query));
        EXPECT_EQ(names(page["cameras"]), c.names);
        EXPECT_EQ(page["totalcameras"], 13);
        EXPECT_EQ(page["camerastart"], c.start);
        EXPECT_EQ(page["cameraend"], c.end);
    }
    // One recorder's cameras alone, and a recorder with none.
    EXPECT_EQ(names(getcameracontext(request_as(viewer, "page=2"), mine.id)["cameras"]), second);
    // The viewer's recorder is out of the outsider's sight. The list must be an empty array, not
    // null or a missing key, and the range is 0 to 0.
    json none = getcameracontext(request_as(outsider), mine.id);
    EXPECT_EQ(none["cameras"], json::array());
    EXPECT_EQ(none["totalcameras"], 0);
    EXPECT_EQ(none["camerastart"], 0);
    EXPECT_EQ(none["cameraend"], 0);
}

// On the dashboard page the header's health counts come from the recorder and camera tables'
// own counts: each is counted once per request, and the sums are those the health counts of
// the user find.
TEST_P(ServerTableTest, DashboardHeaderTakesTheHealthSumsFromTheTables) {
    auto mine = recorder("mine", branch.id, error_status);
    recorder("mine too", branch.id, warning_status);
    auto far = recorder("far", elsewhere.id);
    int guid = 0;
    // Two cameras with an error and a healthy one, so no two camera sums can be swapped without
    // being noticed.
    for (std::int64_t st : {camera_error_status, camera_error_status, camera_healthy_status}) {
        auto c = camera(mine, ++guid);
        c.status_id = st;
        c.save();
    }
    // This camera keeps the status the base fixture gives it. The outsider's check at the end of
    // the test counts it as healthy.
    camera(far, 1);
    // Without recent activity of the main importer the header leaves the health counts out, so the
    // row is refreshed first.
    importer(MAIN_IMPORTER_ID, std::chrono::seconds(1));

    // The same request object goes through the calls below, because the counts of the tables are
    // kept per request.
    auto r = request_as(viewer);
    (void)organization::current_user(r);  // the user as the middleware reads it
    // Both tables are built before the log starts. The header is expected to reuse their counts,
    // so it must come after them.
    json cameras = getdashboardcameracontext(r);
    json servers = getdashboardservercontext(r);
    EXPECT_EQ(cameras["totalcameras"], 3);
    EXPECT_EQ(servers["totalservers"], 2);
    EXPECT_THAT(names(servers["servers"]), ElementsAre("mine", "mine too"));
    // The log covers the header alone. With the user and the table counts already read, a count
    // taken a second time would appear here as a further statement.
    fdb::StatementLog log;
    json health = gethealthcontext(r);
    EXPECT_EQ(log.statements().size(), 1u);  // the services' last activity alone
    EXPECT_EQ(health["errorCameras"], 2);
    EXPECT_EQ(health["healthyCameras"], 1);
    EXPECT_EQ(health["errorServers"], 1);
    EXPECT_EQ(health["warningServers"], 1);
    // Worked out from the user and without the request, so this comparison does not lean on the
    // counts that were kept.
    json expected = add_server_and_camera_health_to_context_for_user(viewer, json::object());
    for (const char* key :
         {"errorCameras", "warningCameras", "maintenanceCameras", "healthyCameras", "errorServers",
          "warningServers", "maintenanceServers", "healthyServers"})
        EXPECT_EQ(health[key], expected[key]) << key;
    // Another request counts for itself.
    auto other = request_as(outsider);
    // The new request must not inherit the viewer's sums: the outsider has one camera and one
    // recorder, both healthy.
    json theirs = add_server_and_camera_health_to_context(other, json::object());
    EXPECT_EQ(theirs["healthyCameras"], 1);
    EXPECT_EQ(theirs["healthyServers"], 1);
}

// Compares the number of statements per query for a small and a larger fleet. A builder that ran a
// statement for each row would differ between the two.
TEST_P(ServerTableTest, StatementsDoNotGrowWithTheFleet) {
    // Adds recorders to those already there and returns one statement count for each of the four
    // queries. The second call adds 30 to the first 6, so it measures 36.
    auto count_for = [&](int recorders) {
        for (int i = 0; i < recorders; ++i) {
            // The size of the batch is part of the name, so "s0-6" and "s0-30" stay distinct.
            // Healthy and failing recorders alternate to give the sort more than one status.
            auto s = recorder("s" + std::to_string(i) + "-" + std::to_string(recorders), branch.id,
                              i % 2 ? error_status : healthy_status);
            camera(s, 1);
            camera(s, 2);
            auto e = server_event(s, types_of(server::ServerEventType::meta()).front().first);
            // The alert tables are measured too, so each recorder brings an alert of its own.
            server_alert(e, viewer);
        }
        importer(MAIN_IMPORTER_ID, std::chrono::seconds(1));
        std::vector<std::uint64_t> counts;
        // Read once, before the counting. The builders change this object as well: "chart=true"
        // turns the chart on and "chart=false", the last query, turns it off again, so the second
        // run starts with the same switch as the first.
        auto p = profile(viewer);
        for (const std::string query : {"", "page=2", "chart=true", "chart=false"}) {
            auto r = request_as(viewer, query);
            (void)organization::current_user(r);  // the user as the middleware reads it
            // Started after the user has been read, so that the statements of that step are not
            // counted.
            fdb::StatementCounter counter;
            getservercontext(r);
            getcameracontext(r);
            getwebservicecontext(r);
            getserveralertcontext(r, p);
            getcameraalertcontext(r, p);
            gethealthcontext(r);
            getnotificationcontext(r, p);
            counts.push_back(counter.count());
        }
        return counts;
    };
    // Six recorders already fill more than one page of five, so "page=2" shows real rows in both
    // runs: one of 6, and five of 36.
    const auto small = count_for(6);
    const auto large = count_for(30);
    EXPECT_EQ(small, large);
}

class AlertTableTest : public DashboardTest {};

// The four events cover each combination of ended and acknowledged. Their starts, 1 to 4 minutes
// ago, put them in the order open, ended, acked_open, closed, and the lists below are compared in
// that order.
TEST_P(AlertTableTest, PreferencesSelectTheAlertsWithTheirTitles) {
    auto s = recorder("rec", branch.id);
    const auto type = types_of(server::ServerEventType::meta()).front().first;
    auto open = server_event(s, type, 1, false, false, 1);
    auto ended = server_event(s, type, 1, true, false, 2);
    auto acked_open = server_event(s, type, 1, false, true, 3);
    auto closed = server_event(s, type, 1, true, true, 4);
    for (const auto& e : {open, ended, acked_open, closed}) server_alert(e, viewer);
    // It refers to an event the viewer has an alert of, so reading alerts by event instead of by
    // user would list that event twice.
    server_alert(open, outsider);  // another user's alert
    struct Case {
        std::string data;
        std::vector<std::int64_t> events;
        std::string server_title, camera_title;
    };
    // "unacked" ignores whether an event has ended and "open" ignores whether it was acknowledged.
    // "openorunacked" is the union of the two, so it leaves out only the event that is both ended
    // and acknowledged. An unknown word behaves like "all".
    for (const Case& c : std::vector<Case>{{"unacked",
                                            {open.id, ended.id},
                                            "Alerts for Unacknowledged Server Events",
                                            "Alerts for Unacknowledged Camera Events"},
                                           {"open",
                                            {open.id, acked_open.id},
                                            "Alerts for Open Server Events",
                                            "Alerts for Open Camera Events"},
                                           {"openorunacked",
                                            {open.id, ended.id, acked_open.id},
                                            "Alerts for Open or Unacknowledged Server Events",
                                            "Alerts for Open or Unacknowledged Camera Events"},
                                           {"all",
                                            {open.id, ended.id, acked_open.id, closed.id},
                                            "All Server Alerts",
                                            "All Camera Alerts"},
                                           {"bogus",
                                            {open.id, ended.id, acked_open.id, closed.id},
                                            "All Server Alerts",
                                            "All Camera Alerts"}}) {
        // The profile is read anew for each case, with the choice stored by the case before it.
        // The query must win over that stored choice.
        auto p = profile(viewer);
        auto r = request_as(viewer, "data=" + c.data);
        json ctx = getserveralertcontext(r, p);
        std::vector<std::int64_t> shown;
        for (const auto& a : ctx["serveralerts"]) shown.push_back(a["event"]["id"]);
        EXPECT_EQ(shown, c.events) << c.data;
        EXPECT_EQ(ctx["serverTypeDisplayName"], c.server_title) << c.data;
        // The word is passed on as it came, so "bogus" stays "bogus" here although its title is
        // that of "all".
        EXPECT_EQ(ctx["serverDataType"], c.data);
        EXPECT_EQ(ctx["totalserveralerts"], c.events.size());
        // There are no camera alerts in this test. The title depends on the choice alone.
        json cam = getcameraalertcontext(r, p);
        EXPECT_EQ(cam["cameraTypeDisplayName"], c.camera_title) << c.data;
        // Stored: the next request without "data" keeps it.
        EXPECT_EQ(profile(viewer).dashboardServerAlertDisplayPref, c.data);
    }
}

TEST_P(AlertTableTest, ChartSumsCountsPerTypeAndTheSwitchIsRemembered) {
    auto s = recorder("rec", branch.id);
    auto gone = recorder("gone", branch.id);
    const auto types = types_of(server::ServerEventType::meta());
    ASSERT_GE(types.size(), 2u);
    // The first type adds up to 5: the 0 counts as 1, and the next event brings 4.
    server_alert(server_event(s, types[0].first, 0), viewer);  // 0 counts as 1
    server_alert(server_event(s, types[0].first, 4), viewer);
    server_alert(server_event(s, types[1].first, 2), viewer);
    // The large count makes a mistake plain: with the removed recorder included the second type
    // would show 52 instead of 2.
    server_alert(server_event(gone, types[1].first, 50), viewer);
    remove(gone);

    auto p = profile(viewer);
    auto chart = request_as(viewer, "chart=true");
    json ctx = getserveralertcontext(chart, p);
    EXPECT_EQ(ctx["serverAlertChartData"], true);
    // The chart's data is JSON text inside a string value, so it is parsed before the comparison
    // and its spacing does not matter. Each entry is a pair of type name and sum, in the order of
    // the names.
    EXPECT_EQ(json::parse(ctx["serverJsvars"].get<std::string>()),
              json::parse(json::array({json::array({types[0].second, 5}),
                                       json::array({types[1].second, 2})})
                              .dump()));
    EXPECT_EQ(ctx["serveralertspresent"], 1);
    EXPECT_TRUE(profile(viewer).showServerAlertChart);

    // Remembered on the next visit, until "chart=false" switches back.
    auto plain = request_as(viewer);
    // A new read of the profile, so the check rests on the stored switch and not on `p`, which the
    // first call changed.
    auto again = profile(viewer);
    EXPECT_EQ(getserveralertcontext(plain, again)["serverAlertChartData"], true);
    auto list = request_as(viewer, "chart=false");
    json listed = getserveralertcontext(list, again);
    // In list form the key is missing altogether; it is not set to false.
    EXPECT_FALSE(listed.contains("serverAlertChartData"));
    EXPECT_EQ(listed["totalserveralerts"], 3);  // the removed recorder's alert left out
    auto later = profile(viewer);
    EXPECT_FALSE(later.showServerAlertChart);
    // `plain` has no "chart" in its query, so the result follows the stored switch, which is off
    // by now.
    EXPECT_FALSE(getserveralertcontext(plain, later).contains("serverAlertChartData"));

    // A type name with a quote stays inside its JSON text.
    fdb::objects<server::ServerEventType>()
        .filter("id", Value(types[1].first))
        .core()
        .update({{"name", Value(std::string("it's \"odd\""))}});
    auto quoted = request_as(viewer, "chart=true");
    json q = getserveralertcontext(quoted, later);
    // Only the names are collected, and the new one is looked for anywhere among them, because
    // renaming a type can change its place in the order.
    std::vector<std::string> type_names;
    for (const auto& pair : json::parse(q["serverJsvars"].get<std::string>()))
        type_names.push_back(pair[0]);
    EXPECT_THAT(type_names, ::testing::Contains("it's \"odd\""));
}

TEST_P(AlertTableTest, CameraAlertsPageByTenAndChartByCameraEventType) {
    auto s = recorder("rec", branch.id);
    auto c = camera(s, 1, "gate");
    const auto types = types_of(camera::CameraEventType::meta());
    std::vector<camera::CameraEvent> events;
    // A count of 0 stands for one occurrence, so the twelve events add up to 12 in the chart at
    // the end.
    for (int i = 0; i < 12; ++i) {
        events.push_back(camera_event(c, types[0].first, 0));
        camera_alert(events.back(), viewer);
    }
    // "data=all" is stored in this profile, so the later requests that carry only a page or a
    // chart switch still select every alert.
    auto p = profile(viewer);
    auto r = request_as(viewer, "data=all");
    json ctx = getcameraalertcontext(r, p);
    EXPECT_EQ(ctx["totalcameraalerts"], 12);
    // Ten alerts a page, against five rows in the recorder and camera tables.
    EXPECT_EQ(ctx["cameraalertend"], 10);
    EXPECT_EQ(ctx["cameraalerts"][0]["event"]["cameraEventType"]["name"], types[0].second);
    // The last page holds the two oldest, newest first, each with its own event's names.
    for (const char* page : {"page=2", "page=9"}) {
        // Page 9 does not exist and falls back to page 2, the last, which holds alerts 11 and 12.
        auto last = request_as(viewer, page);
        json tail = getcameraalertcontext(last, p);
        EXPECT_EQ(tail["cameraalertstart"], 11) << page;
        ASSERT_EQ(tail["cameraalerts"].size(), 2u) << page;
        EXPECT_EQ(tail["cameraalerts"][0]["event"]["id"], events[1].id) << page;
        EXPECT_EQ(tail["cameraalerts"][1]["event"]["id"], events[0].id) << page;
        // The source shown for a camera event is the camera's name.
        EXPECT_EQ(tail["cameraalerts"][1]["event"]["source"], "gate") << page;
        EXPECT_EQ(tail["cameraalerts"][1]["event"]["cameraEventType"]["name"], types[0].second);
    }
    // An event raised through a recorder removed since is left out of the list and the chart,
    // though its camera sits on a live recorder now.
    auto gone = recorder("gone", branch.id);
    // camera_event() takes the recorder from the camera, so the event first belongs to "rec" and
    // is then moved to "gone" by hand.
    auto through_gone = camera_event(c, types[0].first, 0);
    through_gone.server_id = gone.id;
    through_gone.save();
    camera_alert(through_gone, viewer);
    // While "gone" is live its event counts as the thirteenth alert. Removing the recorder is the
    // single change between this check and the next one.
    EXPECT_EQ(getcameraalertcontext(r, p)["totalcameraalerts"], 13);
    remove(gone);
    EXPECT_EQ(getcameraalertcontext(r, p)["totalcameraalerts"], 12);
    auto chart = request_as(viewer, "chart=true");
    json charted = getcameraalertcontext(chart, p);
    EXPECT_EQ(json::parse(charted["cameraJsvars"].get<std::string>()),
              json::array({json::array({types[0].second, 12})}));
}

// The alert tables read the user's own live alerts of events in the events' scope. Each user
// has an alert of an event on a recorder in the branch, in the leaf below it and elsewhere,
// and one deleted alert; the tables of both kinds, count and page alike, hold exactly the
// alerts the alerts' declared scope gives.
TEST_P(AlertTableTest, EachUserSeesTheirLiveAlertsOfTheEventsInTheirScope) {
    const auto server_type = types_of(server::ServerEventType::meta()).front().first;
    const auto camera_type = types_of(camera::CameraEventType::meta()).front().first;
    std::map<std::string, server::ServerEvent> server_events;
    std::map<std::string, camera::CameraEvent> camera_events;
    // Each camera gets its own number, although they are on different recorders.
    int guid = 1;
    for (const auto& [where, group_id] : std::vector<std::pair<std::string, std::int64_t>>{
             {"branch", branch.id}, {"leaf", leaf.id}, {"elsewhere", elsewhere.id}}) {
        auto s = recorder(where, group_id);
        // The events are kept by the name of the place, so the expected sets below can be written
        // as places instead of ids.
        server_events[where] = server_event(s, server_type);
        camera_events[where] = camera_event(camera(s, guid++, where), camera_type);
    }
    const std::vector<const organization::EnterpriseUser*> users = {&root_admin, &viewer,
                                                                    &outsider};
    // Every user gets an alert of every event, also of those outside their tree. Owning an alert
    // is therefore not enough to see it, and the scope has to take the rest away.
    for (const auto* u : users) {
        for (const auto& [where, e] : server_events) server_alert(e, *u);
        for (const auto& [where, e] : camera_events) camera_alert(e, *u);
        // A deleted alert of the branch's events is no longer the user's.
        auto gone = server_alert(server_events["branch"], *u);
        fdb::objects<server::ServerAlert>()
            .filter("id", Value(gone.id))
            .core()
            .update({{"removalDate", Value(fdb::now())}});
        auto gone_camera = camera_alert(camera_events["branch"], *u);
        fdb::objects<camera::CameraAlert>()
            .filter("id", Value(gone_camera.id))
            .core()
            .update({{"removalDate", Value(fdb::now())}});
    }
    // Sets are compared because this test is about which alerts are shown and not about their
    // order.
    auto ids = [](const json& rows) {
        std::set<std::int64_t> out;
        for (const auto& a : rows) out.insert(a["id"].get<std::int64_t>());
        return out;
    };
    // Finds the expected alerts by another way: live rows of the model, narrowed by the scope
    // declared for it and this request. If the tables use a query of their own, it has to agree
    // with this one.
    auto declared = [&](const http::Request& r, const fdb::ModelMeta& meta) {
        fdb::QueryCore rows(meta, fdb::Database::get());
        rows.add(fdb::Q("removalDate__isnull", Value(true)));
        rows = framework::scope::apply(r, std::move(rows));
        std::set<std::int64_t> out;
        for (auto id : rows.ids()) out.insert(id);
        return out;
    };
    struct Case {
        const organization::EnterpriseUser* user;
        std::set<std::string> seen;
    };
    // The root administrator sees all three places, the viewer the branch and the leaf below it,
    // the outsider only elsewhere.
    for (const Case& c : std::vector<Case>{{&root_admin, {"branch", "leaf", "elsewhere"}},
                                           {&viewer, {"branch", "leaf"}},
                                           {&outsider, {"elsewhere"}}}) {
        auto p = profile(*c.user);
        auto r = request_as(*c.user, "data=all");
        json servers = getserveralertcontext(r, p);
        json cameras = getcameraalertcontext(r, p);
        std::set<std::int64_t> server_seen, camera_seen;
        for (const auto& a : servers["serveralerts"])
            server_seen.insert(a["event"]["id"].get<std::int64_t>());
        for (const auto& a : cameras["cameraalerts"])
            camera_seen.insert(a["event"]["id"].get<std::int64_t>());
        std::set<std::int64_t> server_expected, camera_expected;
        for (const auto& where : c.seen) {
            server_expected.insert(server_events[where].id);
            camera_expected.insert(camera_events[where].id);
        }
        EXPECT_EQ(server_seen, server_expected) << c.user->username;
        EXPECT_EQ(camera_seen, camera_expected) << c.user->username;
        // A set of event ids would hide a duplicate. If the deleted alert were still read, the
        // root administrator's set would keep its three events while the total rose to 4.
        EXPECT_EQ(servers["totalserveralerts"], c.seen.size()) << c.user->username;
        EXPECT_EQ(cameras["totalcameraalerts"], c.seen.size()) << c.user->username;
        // Compares the ids of the alerts themselves, which tells the live alert of the branch's
        // event from the deleted one.
        EXPECT_EQ(ids(servers["serveralerts"]), declared(r, server::ServerAlert::meta()))
            << c.user->username;
        EXPECT_EQ(ids(cameras["cameraalerts"]), declared(r, camera::CameraAlert::meta()))
            << c.user->username;
    }
}

// Building the page has a lasting effect: it hands out the tour flags and clears them in the
// stored profile, so a second build in the same test gives other values.
TEST_P(AlertTableTest, DashboardShowsTourFlagsOnceThenClearsThem) {
    auto first = request_as(viewer);
    json ctx = dashboard_context(first);
    EXPECT_EQ(ctx["auto_launch_joyride"], 1);
    EXPECT_EQ(ctx["auto_launch_alerts_joyride"], 1);
    // Read after the first build, so this proves that the cleared flags were saved.
    auto p = profile(viewer);
    EXPECT_EQ(p.autoLaunchJoyride, 0);
    EXPECT_EQ(p.autoLaunchAlertsJoyride, 0);
    auto second = request_as(viewer);
    json next = dashboard_context(second);
    EXPECT_EQ(next["auto_launch_joyride"], 0);
    EXPECT_EQ(next["auto_launch_alerts_joyride"], 0);
    // The page's context also has to carry the keys of the tables it contains; the flags do not
    // replace them.
    for (const char* key : {"servers", "cameras", "serverTypeDisplayName", "cameraTypeDisplayName",
                            "totalservers", "totalcameras"})
        EXPECT_TRUE(next.contains(key)) << key;
}

class EventTableTest : public DashboardTest {};

TEST_P(EventTableTest, EventsAndCommentsFollowTheUsersVisibility) {
    auto mine = recorder("mine", branch.id);
    auto far = recorder("far", elsewhere.id);
    auto gone = recorder("gone", branch.id);
    const auto type = types_of(server::ServerEventType::meta()).front();
    // The older event is saved first, so its id is the lower one. The expected order, newest
    // first, is then the reverse of the order of insertion.
    auto older = server_event(mine, type.first, 1, false, false, 10);
    auto newer = server_event(mine, type.first, 1, false, false, 1);
    server_event(far, type.first);
    // Raised on a live recorder that is removed afterwards, which must take the event out of the
    // table.
    server_event(gone, type.first);
    remove(gone);

    auto r = request_as(viewer);
    json events = getservereventcontext(r);
    std::vector<std::int64_t> ids;
    for (const auto& e : events["serverevents"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{newer.id, older.id}));
    EXPECT_EQ(events["serverevents"][0]["serverEventType"]["name"], type.second);
    EXPECT_FALSE(events.contains("serverid"));
    // As with the cameras, a recorder out of sight gives an empty table that still names the id.
    json of_far = getservereventcontext(r, far.id);
    EXPECT_EQ(of_far["totalserverevents"], 0);
    EXPECT_EQ(of_far["serverid"], far.id);

    auto cam = camera(mine, 1, "gate");
    auto far_cam = camera(far, 1, "far gate");
    const auto camera_type = types_of(camera::CameraEventType::meta()).front().first;
    auto seen = camera_event(cam, camera_type);
    camera_event(far_cam, camera_type);
    json cameras = getcameraeventcontext(r);
    ASSERT_EQ(cameras["totalcameraevents"], 1);
    EXPECT_EQ(cameras["cameraevents"][0]["id"], seen.id);
    // A camera on a recorder elsewhere gives no events and no exception.
    EXPECT_EQ(getcameraeventcontext(r, far_cam.id)["totalcameraevents"], 0);

    // Comments of both kinds, merged newest first; only on events the requester sees.
    auto comment = [&](const auto& meta_of, std::int64_t event, const std::string& text,
                       int minutes_ago) {
        using C = std::decay_t<decltype(meta_of)>;
        // C is the type of the empty object passed as first argument. That object only selects the
        // model, so one helper serves recorder and camera comments.
        C c;
        c.event_id = event;
        c.user_id = viewer.id;
        c.comment = text;
        fdb::save(c);
        // The creation time is put back by an update of the saved row, so the ages of the comments
        // do not depend on how fast the test runs.
        fdb::objects<C>()
            .filter("id", Value(c.id))
            .core()
            .update({{"created", Value(fdb::now() - std::chrono::minutes(minutes_ago))}});
    };
    comment(server::ServerEventComment{}, older.id, "first", 30);
    // The camera comment lies between the two recorder comments in time. Joining the two lists one
    // after the other, without merging them by time, would put it in the wrong place.
    comment(camera::CameraEventComment{}, seen.id, "second", 20);
    comment(server::ServerEventComment{}, newer.id, "third", 10);
    json comments = getcommentcontext(r, viewer.id);
    EXPECT_THAT(names(comments["comments"], "comment"), ElementsAre("third", "second", "first"));
    EXPECT_EQ(comments["totalcomments"], 3);
    EXPECT_EQ(comments["userid"], viewer.id);
    // An explicit first page gives the same range as none, ending at the third and last comment.
    auto second_page = request_as(viewer, "page=1");
    EXPECT_EQ(getcommentcontext(second_page, viewer.id)["commentend"], 3);
    auto outside = request_as(outsider);
    // The outsider may not see the viewer, and a missing id is answered in the same way, with not
    // found.
    EXPECT_THROW(getcommentcontext(outside, viewer.id), http::NotFound);
    EXPECT_THROW(getcommentcontext(r, std::nullopt), http::NotFound);

    auto c = logged_in("outsider");
    EXPECT_EQ(c.get("/commentrefresh/?userid=" + std::to_string(viewer.id)).status, 404);
    EXPECT_EQ(c.get("/commentrefresh/").status, 404);
    // The chart form answers without a user id, while the table form one line above needs one.
    EXPECT_EQ(c.get("/commentrefresh/?chart=1").status, 200);
    EXPECT_EQ(c.get("/commentrefresh/?userid=x").status, 400);
    // For events a recorder that the user may see is enough, with or without events on it.
    EXPECT_EQ(c.get("/servereventrefresh/?serverid=" + std::to_string(far.id)).status, 200);
}

// Asked for its chart form, a comment, user or event table answers the chart slot without
// reading a row (so neither a missing nor an invisible id fails it), and its poll asks for the
// chart form again instead of turning the slot back into the table.
TEST_P(EventTableTest, ChartFormKeepsItsSlotAndItsPolling) {
    auto far = recorder("far", elsewhere.id);
    const auto type = types_of(server::ServerEventType::meta()).front().first;
    server_event(far, type);
    auto c = logged_in("outsider");
    // `holder` is the id of the chart's element, and `table_mark` is text of the table form that
    // must not appear.
    struct Case {
        std::string target, holder, table_mark;
    };
    // Each target but "/userrefresh/" with "chart=yes" and the bare comment request carries an id,
    // and two of those ids would fail a table: the viewer is out of the outsider's sight, and "x"
    // is no number. The value of "chart" may be any text that is not empty.
    const std::vector<Case> cases = {
        {"/commentrefresh/?chart=1&userid=" + std::to_string(viewer.id), "comment-chart",
         "comment-count"},
        {"/commentrefresh/?chart=1", "comment-chart", "comment-count"},
        {"/userrefresh/?chart=yes", "user-chart", "user-count"},
        {"/cameraeventrefresh/?chart=1&cameraid=x", "camera-events-chart", "<table"},
        {"/servereventrefresh/?chart=1&serverid=" + std::to_string(far.id), "server-events-chart",
         "<table"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        auto r = c.get(k.target);
        ASSERT_EQ(r.status, 200);
        EXPECT_THAT(r.body, HasSubstr("id=\"" + k.holder + "\""));
        EXPECT_THAT(r.body, Not(HasSubstr(k.table_mark)));
        // The polling address is cut out of the first hx-get attribute. `hx-get="` has 8
        // characters, so the search for the closing quote starts right behind them; otherwise it
        // would stop at the opening quote.
        const auto poll = r.body.find("hx-get=\"");
        ASSERT_NE(poll, std::string::npos);
        const std::string address = r.body.substr(poll, r.body.find('"', poll + 8) - poll);
        EXPECT_THAT(address, HasSubstr("chart="));
    }
    // Without "chart" the same tables are read again, with their errors.
    EXPECT_EQ(c.get("/commentrefresh/?chart=").status, 404);
    EXPECT_THAT(c.get("/servereventrefresh/?serverid=" + std::to_string(far.id)).body,
                Not(HasSubstr("server-events-chart")));
    // The alert tables' "chart" stays a one-shot switch of the stored preference.
    auto alerts = c.get("/serveralertrefresh/?chart=true");
    ASSERT_EQ(alerts.status, 200);
    const auto poll = alerts.body.find("hx-get=\"");
    ASSERT_NE(poll, std::string::npos);
    // If the poll repeated the switch, each refresh would store the chart choice again and undo a
    // change the user made elsewhere.
    EXPECT_THAT(alerts.body.substr(poll, alerts.body.find('"', poll + 8) - poll),
                Not(HasSubstr("chart=")));
}

// The table covers the named group and those below it, sorted by user name. That puts "deeper" of
// the leaf before "viewer" of the branch.
TEST_P(EventTableTest, UsersOfAGroupSubtreeAndRole) {
    auto deeper = account("deeper", leaf.id);
    auto r = request_as(viewer);
    json users = getusercontext(r, branch.id);
    EXPECT_THAT(names(users["users"], "username"), ElementsAre("deeper", "viewer"));
    EXPECT_EQ(users["groupid"], branch.id);
    json in_leaf = getusercontext(r, leaf.id);
    EXPECT_THAT(names(in_leaf["users"], "username"), ElementsAre("deeper"));
    // A group outside the tree and a missing group both end in not found. This differs from the
    // event tables, where an id out of sight gives an empty list.
    EXPECT_THROW(getusercontext(r, elsewhere.id), http::NotFound);
    EXPECT_THROW(getusercontext(r, std::nullopt), http::NotFound);
    // The third argument narrows the list to one role. An unknown role matches no user and is not
    // an error.
    EXPECT_EQ(getusercontext(r, branch.id, 987654)["totalusers"], 0);
    auto c = logged_in("viewer");
    EXPECT_EQ(c.get("/userrefresh/").status, 404);
    EXPECT_EQ(c.get("/userrefresh/?groupid=" + std::to_string(branch.id)).status, 200);
    EXPECT_EQ(c.get("/userrefresh/?groupid=" + std::to_string(elsewhere.id)).status, 404);
    (void)deeper;
}

// The tables of the directory groups and of the recorders' feature ownership besides.
class NeighbourTableTest : public DashboardTest {
  protected:
    // A test run alone reuses the schema an earlier run made, and so never builds these models
    // through build_schema: they are registered here.
    void SetUp() override {
        // Registration comes before the base class's SetUp, because that is where the schema is
        // built or reused.
        domain::register_models();
        ownership::register_models();
        DashboardTest::SetUp();
    }
    // The key tells schemas apart. With a key of its own, this larger schema is not taken for the
    // one of the plain dashboard tests, which lacks these tables.
    std::string schema_key() override {
        return DashboardTest::schema_key() + " directory groups, ownership";
    }
    void build_schema() override {
        // The base tables come first, since the new ones refer to users, groups and recorders.
        DashboardTest::build_schema();
        fdb::create_model_tables(
            {&domain::Domain::meta(), &domain::DomainGroup::meta(),
             &domain::DomainGroupEnterpriseGroup::meta(), &domain::DomainGroupMembership::meta(),
             &ownership::FeatureType::meta(), &ownership::CorruptFeatureOwnership::meta()});
        ownership::run_initial_data(nullptr);
    }
};

// A user belongs to a directory group by way of an association with one of the organization's
// groups. The table must follow that path for the directory group asked for and still show only
// live users inside the requester's tree.
TEST_P(NeighbourTableTest, UsersOfADirectoryGroupThatTheRequesterSees) {
    domain::DomainGroup directory;
    directory.distinguishedName = "CN=Night,DC=example";
    directory.name = "Night";
    fdb::save(directory);
    domain::DomainGroup other = directory;
    // Clearing the id turns the copy into a new row. It keeps the name "Night", so the two
    // directory groups can be told apart by id and distinguished name but not by name.
    other.id = 0;
    other.distinguishedName = "CN=Day,DC=example";
    fdb::save(other);
    auto association = [](const domain::DomainGroup& g, std::int64_t group) {
        domain::DomainGroupEnterpriseGroup a;
        a.group_id = group;
        a.domaingroup_id = g.id;
        fdb::save(a);
        return a;
    };
    // The same directory group is tied to two groups, one inside and one outside the viewer's
    // tree.
    auto in_branch = association(directory, branch.id);
    auto in_elsewhere = association(directory, elsewhere.id);
    auto day = association(other, branch.id);
    auto hold = [](const organization::EnterpriseUser& u,
                   const domain::DomainGroupEnterpriseGroup& a) {
        domain::DomainGroupMembership m;
        m.user_id = u.id;
        m.association_id = a.id;
        fdb::save(m);
    };
    auto zed = account("zed", branch.id);
    auto amy = account("amy", leaf.id);
    auto gone = account("gone", branch.id);
    gone.removalDate = fdb::now();
    fdb::save(gone);
    auto day_user = account("dayuser", branch.id);
    // Zed's membership is saved before Amy's, so the expected order by user name is not the order
    // of insertion.
    hold(zed, in_branch);
    hold(amy, in_branch);
    hold(gone, in_branch);
    hold(outsider, in_elsewhere);  // a user outside the requester's tree
    // This user is in the viewer's branch but belongs to the other directory group, which has the
    // same name.
    hold(day_user, day);

    json users = getdomainusercontext(request_as(viewer), directory.id);
    // Amy is in the leaf below the branch, so the subtree counts. The removed user, the outsider
    // and the member of the other group are left out.
    EXPECT_THAT(names(users["users"], "username"), ElementsAre("amy", "zed"));
    EXPECT_EQ(users["totalusers"], 2);
    // Here "groupid" holds the id of the directory group, not of one of the organization's groups.
    EXPECT_EQ(users["groupid"], directory.id);
    // Amy, Zed and the outsider. The removed user is hidden from the root administrator as well.
    EXPECT_EQ(getdomainusercontext(request_as(root_admin), directory.id)["totalusers"], 3);
    // Without an id this builder returns an empty object, where getusercontext throws not found.
    EXPECT_EQ(getdomainusercontext(request_as(viewer), std::nullopt), json::object());
}

TEST_P(EventTableTest, SavedConfigurationsAndAssignableRoles) {
    auto mine = recorder("mine", branch.id);
    auto far = recorder("far", elsewhere.id);
    // Saves the media row first because the configuration needs its id. `days_ago` sets the date
    // that the table sorts by.
    auto config = [&](const server::Server& s, const std::string& name, int days_ago,
                      bool current = false, bool removed = false) {
        server::ServerConfigMedia media;
        media.fileData = name + ".xml";
        fdb::save(media);
        server::ServerConfig c;
        c.server_id = s.id;
        c.name = name;
        c.media_id = media.id;
        c.isCurrent = current;
        c.date = fdb::now() - std::chrono::hours(24 * days_ago);
        if (removed) c.removalDate = fdb::now();
        fdb::save(c);
    };
    config(mine, "older", 3);
    config(mine, "newer", 1);
    // The current configuration and the removed one carry the latest dates, so they would head the
    // list if they were not left out.
    config(mine, "current", 0, true);
    config(mine, "removed", 0, false, true);
    config(far, "far", 1);
    auto r = request_as(viewer);
    json configs = getserverconfigcontext(r, mine.id);
    // Newest first, and the reverse of the order in which the two were saved.
    EXPECT_THAT(names(configs["configs"]), ElementsAre("newer", "older"));
    EXPECT_EQ(configs["configsend"], 2);
    EXPECT_EQ(configs["serverid"], mine.id);
    // The recorder elsewhere does have a configuration, so the 0 comes from the user's visibility
    // and not from missing data.
    EXPECT_EQ(getserverconfigcontext(r, far.id)["totalconfigs"], 0);

    organization::UserRole role;
    role.name = "Branch role";
    role.group_id = branch.id;
    fdb::save(role);
    organization::UserRole other;
    other.name = "Elsewhere role";
    other.group_id = elsewhere.id;
    fdb::save(other);
    auto all = request_as(viewer, "page=1");
    json roles = getuserrolecontext(all, branch.id);
    std::vector<std::string> role_names = names(roles["user_roles"]);
    EXPECT_EQ(roles["groupid"], branch.id);
    // Roles other than the two made here may be in the list, so the test checks what must be
    // absent instead of the exact contents.
    EXPECT_THAT(role_names, Not(::testing::Contains("Elsewhere role")));
    // Roles that cannot be edited have to come before those that can. Once an editable row has
    // been seen, a later one that is not editable fails, and its contents are printed.
    bool editable_seen = false;
    for (const auto& row : roles["user_roles"]) {
        if (row["is_editable"].get<bool>()) editable_seen = true;
        EXPECT_FALSE(editable_seen && !row["is_editable"].get<bool>()) << row.dump();
    }
    // A group out of sight and a missing group are both not found, as with the table of users.
    EXPECT_THROW(getuserrolecontext(r, elsewhere.id), http::NotFound);
    EXPECT_THROW(getuserrolecontext(r, std::nullopt), http::NotFound);
    auto c = logged_in("viewer");
    EXPECT_EQ(c.get("/serverconfigrefresh/").status, 404);
    EXPECT_EQ(c.get("/serverconfigrefresh/?serverid=" + std::to_string(mine.id)).status, 200);
    EXPECT_EQ(c.get("/userrolerefresh/?groupid=" + std::to_string(branch.id)).status, 200);
}

class HeaderTest : public DashboardTest {};

// Each service is checked without a row, with recent activity and with old activity. The ages lie
// on both sides of the limits: 50 and 70 seconds for the import and the mail service, 29 and 31
// hours for the rolloff.
TEST_P(HeaderTest, HealthFollowsTheServicesLastActivity) {
    using std::chrono::hours;
    using std::chrono::seconds;
    // Without rows (the recorders' importer row goes first: deleting it takes its recorders).
    no_importer(MAIN_IMPORTER_ID);
    no_importer(EMAIL_SERVICE_ID);
    no_importer(ROLLOFF_SERVICE_ID);
    auto r = request_as(viewer);
    json none = gethealthcontext(r);
    // The header reports trouble by adding a key. An empty text means that there is no activity on
    // record, and the health counts are left out in that case.
    EXPECT_EQ(none["lastImport"], "");
    EXPECT_FALSE(none.contains("errorServers"));
    EXPECT_EQ(none["lastEmailNotRun"], true);
    EXPECT_EQ(none["lastRolloff"], "");

    // Recorders depend on the main importer's row, so it is put back before one is added.
    importer(MAIN_IMPORTER_ID, seconds(50));
    recorder("rec", branch.id, error_status);
    importer(MAIN_IMPORTER_ID, seconds(50));
    importer(EMAIL_SERVICE_ID, seconds(50));
    importer(ROLLOFF_SERVICE_ID, hours(29));
    json fresh = gethealthcontext(r);
    // With recent activity the warning keys are missing altogether, and the health counts appear
    // in their place.
    EXPECT_FALSE(fresh.contains("lastImport"));
    EXPECT_EQ(fresh["errorServers"], 1);
    EXPECT_FALSE(fresh.contains("lastEmail"));
    EXPECT_FALSE(fresh.contains("lastEmailNotRun"));
    EXPECT_FALSE(fresh.contains("lastRolloff"));

    importer(MAIN_IMPORTER_ID, seconds(70));
    importer(EMAIL_SERVICE_ID, seconds(70));
    importer(ROLLOFF_SERVICE_ID, hours(31));
    json stale = gethealthcontext(r);
    // With old activity the key holds a text that says something about the last run, in contrast
    // to the empty one for a missing row.
    EXPECT_FALSE(stale["lastImport"].get<std::string>().empty());
    // The recorder with the error still exists. Its count is withheld because the import that
    // supplies it is out of date.
    EXPECT_FALSE(stale.contains("errorServers"));
    EXPECT_FALSE(stale["lastEmail"].get<std::string>().empty());
    EXPECT_FALSE(stale["lastRolloff"].get<std::string>().empty());
}

TEST_P(HeaderTest, NewSystemMessagesCountSinceTheLastViewAndUrgentOnesOpenThePanel) {
    // The creation time is set by an update after the save, so a banner can be given any age.
    auto banner = [](std::int64_t type, std::int64_t priority, fdb::DateTime created) {
        options::BannerNotification b;
        b.data = "message";
        b.type_id = type;
        b.priority_id = priority;
        fdb::save(b);
        fdb::objects<options::BannerNotification>()
            .filter("id", Value(b.id))
            .core()
            .update({{"created", Value(created)}});
    };
    const auto now = fdb::now();
    using options::BannerPriorities;
    using options::BannerTypes;
    // Of these three only the Generic one counts at first: this one is older than the last view an
    // hour ago, and the ServerAddForm one belongs to a page and not to the system messages.
    banner(BannerTypes::System, BannerPriorities::Critical, now - std::chrono::hours(3));
    banner(BannerTypes::Generic, BannerPriorities::Low, now - std::chrono::minutes(5));
    banner(BannerTypes::ServerAddForm, BannerPriorities::Critical, now - std::chrono::minutes(5));

    auto p = profile(viewer);
    // The profile is changed in memory and not saved. The builder takes it as an argument, so
    // these values apply at once.
    p.showBannerNotifications = false;
    p.lastViewedBannerNotifications = now - std::chrono::hours(1);
    auto r = request_as(viewer);
    json low = getnotificationcontext(r, p);
    EXPECT_EQ(low["newSystemMessages"], 1);  // the page banner and the old one left out
    // The new message has low priority, so it is counted but does not open the panel.
    EXPECT_EQ(low["openMessages"], false);

    // This second new message has high priority, which is enough to open the panel against the
    // user's stored choice.
    banner(BannerTypes::SystemUpdate, BannerPriorities::High, now - std::chrono::minutes(1));
    json urgent = getnotificationcontext(r, p);
    EXPECT_EQ(urgent["newSystemMessages"], 2);
    EXPECT_EQ(urgent["openMessages"], true);

    p.lastViewedBannerNotifications.reset();  // never viewed: every system banner is new
    // The System, Generic and SystemUpdate banners. The one for the form stays out even now, since
    // its type excludes it and not its age.
    EXPECT_EQ(getnotificationcontext(r, p)["newSystemMessages"], 3);
    // The user's own choice keeps the panel open although nothing is new.
    p.showBannerNotifications = true;
    p.lastViewedBannerNotifications = now;
    json kept = getnotificationcontext(r, p);
    EXPECT_EQ(kept["newSystemMessages"], 0);
    EXPECT_EQ(kept["openMessages"], true);
}

class DashboardPagesTest : public DashboardTest {};

TEST_P(DashboardPagesTest, TheRootIsTheDashboardAndEveryPartialRenders) {
    auto mine = recorder("mine", branch.id);
    recorder("far", elsewhere.id);
    EXPECT_EQ(server_->app().reverse(DASHBOARD_ROUTE), "/");

    // A client that has not logged in is sent to the login page, both from the dashboard and from
    // a partial.
    auto anonymous = client();
    auto refused = anonymous.get("/");
    EXPECT_EQ(refused.status, 302);
    EXPECT_THAT(refused.headers["location"], HasSubstr("/accounts/login/"));
    EXPECT_EQ(anonymous.get("/serverrefresh/").status, 302);

    auto c = logged_in("viewer");
    auto page = c.get("/");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 500);
    EXPECT_THAT(page.body, HasSubstr("id=\"server-table\""));
    // The angle brackets tie the match to the text of an element, so "mine" inside an attribute or
    // an address does not count.
    EXPECT_THAT(page.body, HasSubstr(">mine<"));
    EXPECT_THAT(page.body, Not(HasSubstr(">far<")));
    EXPECT_THAT(page.body, HasSubstr("id=\"health-status\""));
    // Goes through the list the dashboard itself gives, so a partial added later is requested here
    // as well. One that needs an id has to get its query below, or it will not answer 200.
    for (const auto& p : partials()) {
        // The comment, user, role and configuration tables name their user, group or recorder.
        std::string query;
        if (p.route == "commentrefresh") query = "?userid=" + std::to_string(viewer.id);
        if (p.route == "userrefresh" || p.route == "userrolerefresh")
            query = "?groupid=" + std::to_string(branch.id);
        if (p.route == "serverconfigrefresh") query = "?serverid=" + std::to_string(mine.id);
        // The compatibility table names a failover group member (its own test shows it).
        if (p.route == "servercompatibilityrefresh") {
            // Requested without an id it must answer not found, which still shows that the missing
            // id is handled.
            EXPECT_EQ(c.get("/" + p.address).status, 404);
            continue;
        }
        auto part = c.get("/" + p.address + query);
        EXPECT_EQ(part.status, 200) << p.address << part.body.substr(0, 300);
    }
    EXPECT_EQ(c.post("/serverrefresh/", "").status, 403);  // no CSRF token: refused
}

// A member is a protected recorder of the failover group, and a spare stands in for it. The same
// builder lists issues from either side, with open ownership conflicts of the given recorder
// placed ahead of them.
TEST_P(NeighbourTableTest, CompatibilityOfAMemberOrASpareWithTheOwnershipConflictsFirst) {
    auto mine = recorder("mine", branch.id);
    auto spare = recorder("spare", branch.id);
    auto far = recorder("far", elsewhere.id);
    auto far_spare = recorder("far spare", elsewhere.id);
    failover::FailoverGroup group;
    group.name = "G";
    fdb::save(group);
    // A spare's row has no id of its own to fill in: it is saved under the recorder's id, hence
    // the forced insert. This is why spare.id serves below both as the recorder and as the spare.
    for (const auto* s : {&spare, &far_spare}) {
        failover::FailoverGroupSpare sp;
        sp.server_id = s->id;
        sp.failoverGroup_id = group.id;
        fdb::save(sp, {.force_insert = true});
    }
    // A member, unlike a spare, has an id of its own, and that id is what the builder and the
    // query expect.
    auto member_of = [&](const server::Server& s) {
        failover::FailoverGroupServer m;
        m.server_id = s.id;
        m.failoverGroup_id = group.id;
        fdb::save(m);
        return m;
    };
    auto mine_member = member_of(mine), far_member = member_of(far);
    // Any existing issue type will do, so the first is taken. The assertion ends the test here if
    // the table has none.
    const auto type_row = fdb::objects<failover::ServerCompatibilityIssueTypes>().first();
    ASSERT_TRUE(type_row);
    const auto type = type_row->id;
    auto issue = [&](const failover::FailoverGroupServer& m, const server::Server& sp) {
        failover::SpareServerIssue i;
        i.failoverGroupServer_id = m.id;
        i.failoverGroupSpare_id = sp.id;
        i.compatibilityIssueType_id = type;
        fdb::save(i);
        return i;
    };
    // Five issues and one open conflict make six rows, one more than a page holds.
    for (int n = 0; n < 5; ++n) issue(mine_member, spare);
    auto across = issue(far_member, spare);
    ownership::CorruptFeatureOwnership open_conflict;
    open_conflict.server_id = mine.id;
    open_conflict.featureType_id = ownership::FAILOVER_FEATURE_ID;
    fdb::save(open_conflict);
    ownership::CorruptFeatureOwnership settled;
    settled.server_id = spare.id;
    settled.featureType_id = ownership::FAILOVER_FEATURE_ID;
    // The date of the sync is what marks this conflict as settled.
    settled.syncWithServer = fdb::now();
    fdb::save(settled);

    auto r = request_as(viewer);
    // The arguments after the request are the member, the spare and the recorder whose ownership
    // conflicts are shown.
    json first = getservercompatibilitycontext(r, mine_member.id, std::nullopt, mine.id);
    EXPECT_EQ(first["totalissues"], 6);
    // The first page holds the conflict and four issues, which leaves the fifth for the second
    // page.
    ASSERT_EQ(first["issues"].size(), 5u);
    EXPECT_EQ(first["issues"][0]["kind"], "ownership");
    EXPECT_EQ(first["issues"][1]["kind"], "issue");
    EXPECT_EQ(first["issues"][1]["spare"], "spare");
    // The second page holds the last issue, past the conflict.
    auto second_page = request_as(viewer, "page=2");
    json second = getservercompatibilitycontext(second_page, mine_member.id, std::nullopt, mine.id);
    ASSERT_EQ(second["issues"].size(), 1u);
    // Conflicts and issues are numbered as one list, so the last issue is row 6, and the conflict
    // is not repeated at the top of page 2.
    EXPECT_EQ(second["issuesstart"], 6);
    EXPECT_EQ(second["issues"][0]["kind"], "issue");

    // A spare's issues by protected member, those of a recorder the user does not see included;
    // a settled conflict is not shown.
    json of_spare = getservercompatibilitycontext(r, std::nullopt, spare.id, spare.id);
    // Five issues with "mine" and one with "far" as the protected member. The settled conflict
    // belongs to this same recorder and would make it seven.
    EXPECT_EQ(of_spare["totalissues"], 6);
    json spare_last = getservercompatibilitycontext(second_page, std::nullopt, spare.id, spare.id);
    ASSERT_EQ(spare_last["issues"].size(), 1u);
    // The member for "far" was saved after the one for "mine", so its issue is last and falls on
    // the second page alone.
    EXPECT_EQ(spare_last["issues"][0]["id"], across.id) << "ordered by protected member";
    EXPECT_EQ(of_spare["fgspareid"], spare.id);

    // The query's member wins over the arguments.
    auto by_query = request_as(viewer, "fgserverid=" + std::to_string(mine_member.id) +
                                           "&serverid=" + std::to_string(mine.id));
    // The spare passed as an argument is out of the viewer's sight and would be refused by itself.
    // Getting the six rows of "mine" shows that it was not used.
    EXPECT_EQ(getservercompatibilitycontext(by_query, std::nullopt, far_spare.id)["totalissues"],
              6);

    // A member or spare the user does not see is refused; no id at all is not found.
    EXPECT_THROW(getservercompatibilitycontext(r, far_member.id, std::nullopt),
                 http::PermissionDenied);
    EXPECT_THROW(getservercompatibilitycontext(r, std::nullopt, far_spare.id),
                 http::PermissionDenied);
    EXPECT_THROW(getservercompatibilitycontext(r, std::nullopt, std::nullopt), http::NotFound);
    auto c = logged_in("viewer");
    // Over HTTP the refusal becomes 403, a request without an id 404 and an id that is no number
    // 400.
    EXPECT_EQ(
        c.get("/servercompatibilityrefresh/?fgserverid=" + std::to_string(far_member.id)).status,
        403);
    EXPECT_EQ(c.get("/servercompatibilityrefresh/").status, 404);
    EXPECT_EQ(c.get("/servercompatibilityrefresh/?fgspareid=x").status, 400);
    auto table = c.get("/servercompatibilityrefresh/?fgserverid=" + std::to_string(mine_member.id) +
                       "&serverid=" + std::to_string(mine.id));
    ASSERT_EQ(table.status, 200);
    // The ownership row is found by the id of the open conflict, and the range shows that the page
    // counts conflicts and issues together.
    EXPECT_THAT(table.body, HasSubstr("id=\"ownership-" + std::to_string(open_conflict.id) + "\""));
    EXPECT_THAT(table.body, HasSubstr("1 to 5 of 6"));
}

// The recorder's page with the dashboard's tables of its cameras and events.
class RecorderPageTest : public DashboardTest {
  protected:
    // The page shows the recorder's pictures.
    std::string schema_key() override { return DashboardTest::schema_key() + " server images"; }
    // Adds one table to those of the dashboard tests. The schema key above is extended for the
    // same reason as in NeighbourTableTest.
    void build_schema() override {
        DashboardTest::build_schema();
        fdb::create_model_tables({&server::ServerImage::meta()});
    }
    // Runs within SetUp, after the scopes were reset and before the service starts, so the scopes
    // declared here last for this test and the pages are there from the first request.
    void add_pages(http::Application& app) override {
        server::install_server_pages(app, "/accounts/login/");
        // The page's buttons open the scheduling popups.
        server::declare_scheduled_item_scopes();
        server::install_scheduled_action_pages(app);
        // The pointer borrows the authenticator from server_ without owning it, as in SetUp.
        server::install_maintenance_and_enhanced_auth_pages(
            app, std::shared_ptr<const http::Authenticator>(std::shared_ptr<void>{},
                                                            &server_->authenticator()));
    }
};

TEST_P(RecorderPageTest, ShowsTheRecordersOwnCamerasAndEventsPolledByItsId) {
    auto mine = recorder("mine", branch.id);
    auto next = recorder("next", branch.id);
    // Seven cameras, so the list needs a second page and the totals can be told from the number of
    // rows shown.
    for (int i = 0; i < 7; ++i) camera(mine, i + 1, "cam" + std::to_string(i));
    // The viewer may see this recorder too. Its camera and event must be missing because they
    // belong to another recorder, not because of visibility.
    camera(next, 1, "elsewhere-cam");
    const auto type = types_of(server::ServerEventType::meta()).front().first;
    auto own_event = server_event(mine, type);
    auto other_event = server_event(next, type);
    auto c = logged_in("viewer");
    auto page = c.get("/server/" + mine.slug + "/");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 500);
    // Five cameras a page, of this recorder only.
    EXPECT_THAT(page.body, HasSubstr("1 to 5 of 7"));
    EXPECT_THAT(page.body, Not(HasSubstr("elsewhere-cam")));
    const std::string query = "?serverid=" + std::to_string(mine.id);
    // The tables refresh themselves by these addresses. Without the recorder's id a refresh would
    // replace its list by that of all visible recorders.
    EXPECT_THAT(page.body, HasSubstr("/camerarefresh/" + query));
    EXPECT_THAT(page.body, HasSubstr("/servereventrefresh/" + query));
    // The partials it polls agree with it.
    auto cameras = c.get("/camerarefresh/" + query + "&page=2");
    ASSERT_EQ(cameras.status, 200);
    EXPECT_THAT(cameras.body, HasSubstr("6 to 7 of 7"));
    auto events = c.get("/servereventrefresh/" + query);
    ASSERT_EQ(events.status, 200);
    // The page and the partial are held to the same rule. The closing quote is part of the search
    // text, so event 5 is not mistaken for event 51.
    for (const auto& body : {page.body, events.body}) {
        EXPECT_THAT(body, HasSubstr("id=\"event-" + std::to_string(own_event.id) + "\""));
        EXPECT_THAT(body, Not(HasSubstr("id=\"event-" + std::to_string(other_event.id) + "\"")));
    }
    // The partial of the page carries the same keys without the tables (they poll themselves).
    auto part = c.get("/serverdetailrefresh/" + mine.slug + "/");
    EXPECT_EQ(part.status, 200);
    EXPECT_THAT(part.body, Not(HasSubstr("/camerarefresh/")));
    // A recorder outside the user's tree has no page.
    auto far = recorder("far", elsewhere.id);
    // The same 404 as for a recorder that does not exist, though this one does.
    EXPECT_EQ(c.get("/server/" + far.slug + "/").status, 404);
}

// The membership list of a user over a group's subtree, read from the database.
class MembershipTagTest : public DashboardTest {};

TEST_P(MembershipTagTest, ListsTheSubtreeInTreeOrderWithTheRoleOfEachMembership) {
    group("Second", branch.id);
    const auto deep = group("Deep", leaf.id);  // added last, listed before Second
    // The tag is rendered by an engine made for this test, with no request involved, so the
    // dashboard's tags have to be added before a template can load them.
    templates::Engine engine(templates::EngineOptions{.dirs = {KN_DEFAULT_TEMPLATE_DIR}});
    add_tag_libraries(engine);
    // The memberships come in different shapes: the group as "group_id" or "group", the role as a
    // name in "userRole" or as an id in "userRole_id". The third one belongs to a group outside
    // the subtree.
    const json vars = {{"group", {{"id", branch.id}, {"name", branch.name}}},
                       {"memberships",
                        {{{"group_id", leaf.id}, {"userRole", "Operator"}},
                         {{"group", deep.id}, {"userRole_id", 7}},
                         {{"group_id", elsewhere.id}, {"userRole", "Outside"}}}}};
    const std::string out =
        engine.from_string("{% load user_role_extras %}{% render_memberships group memberships %}")
            ->render(vars);
    std::vector<std::string> rows;
    const std::string open = "<tr id=\"membership-group-";
    // Cuts the output into "name:role" texts, one for each table row. Both searches start from the
    // row's opening tag, so a name is paired with the role of its own row.
    for (auto at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
        const auto name = out.find("\">", out.find("group-name", at)) + 2;
        // The 12 skipped characters are `group-role">` itself, which leaves the position at the
        // start of the role's text.
        const auto role = out.find("group-role\">", at) + 12;
        rows.push_back(out.substr(name, out.find("</td>", name) - name) + ":" +
                       out.substr(role, out.find("</td>", role) - role));
    }
    // Each group is followed by those below it, so Deep comes before Second. Groups without a
    // membership are listed with an empty role, and a membership that has only a role id shows
    // that id, here 7.
    EXPECT_THAT(rows, ElementsAre("Branch:", "Leaf:Operator", "Deep:7", "Second:"));
    EXPECT_THAT(out, Not(HasSubstr("Outside")));
    // A group that is not there lists nothing.
    const std::string none = engine
                                 .from_string(
                                     "{% load user_role_extras %}"
                                     "{% render_memberships 987654 memberships %}")
                                 ->render(vars);
    EXPECT_THAT(none, HasSubstr("No groups."));
}

// A version's page on a site with the dashboard: the recorders or gateways running it.
class VersionPageTest : public DashboardTest {
  protected:
    // The version pages bring scopes of their own. They are declared here because SetUp drops
    // earlier declarations before it calls this hook.
    void add_pages(http::Application& app) override {
        versioning::declare_scopes();
        versioning::install_pages(app);
    }
    // The platform row is made on the first call and shared by the later ones, with 0 in platform_
    // meaning that there is none yet. googletest makes a new fixture object for each test, so the
    // id does not carry over.
    versioning::ProductVersion version(std::int64_t product, const std::string& name) {
        if (!platform_) {
            versioning::Platform p;
            p.name = "linux";
            fdb::save(p);
            platform_ = p.id;
        }
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = product;
        v.platform_id = platform_;
        fdb::save(v);
        return v;
    }
    // A recorder runs a version by way of a link row; the recorder's own row is not changed.
    void runs(const server::Server& s, const versioning::ProductVersion& v) {
        server::ServerProduct link;
        link.server_id = s.id;
        link.productVersion_id = v.id;
        fdb::save(link);
    }
    std::int64_t platform_ = 0;
};

TEST_P(VersionPageTest, ListsTheRecordersOrGatewaysRunningTheVersion) {
    const auto current = version(versioning::ZQ_SERVER, "7.2.0");
    const auto older = version(versioning::ZQ_SERVER, "7.1.0");
    runs(recorder("current", branch.id), current);
    runs(recorder("older", branch.id), older);
    // A recorder elsewhere with the same version, to show that the root administrator's list is
    // not limited to one group.
    runs(recorder("far", elsewhere.id), current);
    const std::string page = "/availableupdate/" + std::to_string(current.id) + "/";

    // The page is the root administrators': their group is the whole tree.
    auto server_page = logged_in("rootadmin").get(page);
    ASSERT_EQ(server_page.status, 200) << server_page.body.substr(0, 300);
    EXPECT_THAT(server_page.body, HasSubstr("class=\"server-name\">current<"));
    EXPECT_THAT(server_page.body, HasSubstr("class=\"server-name\">far<"));
    // The version filter has to keep out a recorder that runs another version of the same product.
    EXPECT_THAT(server_page.body, Not(HasSubstr(">older<")));
    EXPECT_THAT(server_page.body, HasSubstr("1 to 2 of 2"));
    // The list polls the dashboard's partial with the version as its filter.
    EXPECT_THAT(server_page.body,
                HasSubstr("/serverrefresh/?productVersions=" + std::to_string(current.id)));

    webservice::WebserviceStatus running;
    running.name = "Running";
    fdb::save(running);
    webservice::Webservice on, off;
    on.address = "gw-on.example";
    off.address = "gw-off.example";
    // Both gateways get the same status, so only the version can tell them apart.
    on.webserviceStatus_id = off.webserviceStatus_id = running.id;
    fdb::save(on);
    fdb::save(off);
    for (const auto* w : {&on, &off}) {  // a recorder behind each gateway
        auto behind = recorder("behind " + w->address, branch.id);
        behind.webservice_id = w->id;
        behind.save();
    }
    // A version of another product. The page must now list gateways, where for the earlier version
    // it listed recorders.
    const auto gateway_version = version(versioning::ZQ_WEB, "3.0.0");
    webservice::WebserviceProduct link;
    // Only this gateway is linked to the version. The other one has a recorder behind it too, so a
    // list that ignored the version would show both.
    link.webservice_id = on.id;
    link.productVersion_id = gateway_version.id;
    fdb::save(link);
    auto gateway_page =
        logged_in("rootadmin").get("/availableupdate/" + std::to_string(gateway_version.id) + "/");
    ASSERT_EQ(gateway_page.status, 200) << gateway_page.body.substr(0, 300);
    EXPECT_THAT(gateway_page.body, HasSubstr(">gw-on.example<"));
    EXPECT_THAT(gateway_page.body, Not(HasSubstr("gw-off.example")));
    EXPECT_THAT(gateway_page.body, HasSubstr("/webservicerefresh/?productVersions="));
    // The recorders' table must be absent altogether from a gateway version's page, although
    // recorders stand behind the gateway.
    EXPECT_THAT(gateway_page.body, Not(HasSubstr("id=\"server-table\"")));
}

// The tests above are parameterized and run only through these lines, once for each engine in the
// list. A new fixture class needs a line of its own here.
INSTANTIATE_TEST_SUITE_P(Engines, VersionPageTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, MembershipTagTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, NeighbourTableTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, RecorderPageTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, ServerTableTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, AlertTableTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, EventTableTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, HeaderTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, DashboardPagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::dashboard::testing
