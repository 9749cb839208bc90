// The camera pages over loopback HTTP: the inspection page actions and the fragments they
// answer with.
#include "camera/tests/pages_fixture.hpp"
#include "camera/views.hpp"
#include "image/models.hpp"

#include <set>

namespace kestrane::camera::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sends requests to the camera pages as a logged-in browser would, then checks both the answer and
// the rows left in the database. Three suites share the fixture's site: the inspection actions,
// the camera detail page, and the event and alert lists with their acknowledge, delete and undo
// actions. Tests build rows through the helpers, post through a client whose cookies carry the
// session, and query the database again, because objects held by a test do not follow what the
// server writes. Rows of another group, another user or a removed recorder act as controls that a
// request must leave alone.
class InspectionActionsTest : public CameraPagesTest {
  protected:
    // Counts the camera's comments by any user straight from the table, so a row stored by a
    // request that answered "{}" would still show.
    long long comments_of(const Camera& c) {
        return fdb::objects<CameraInspectionComment>().filter("camera", Value(c.id)).count();
    }
    long long inspections_of(const Camera& c) {
        return fdb::objects<CameraInspection>().filter("camera", Value(c.id)).count();
    }
};

// The same text is checked twice: escaped in the returned history and unescaped in the table.
// Escaping therefore belongs to the rendering; escaping before the save would break the second
// check.
TEST_P(InspectionActionsTest, ACommentIsStoredAndAnswersTheCamerasHistory) {
    auto c = logged_in("viewer");
    auto r = post(c, "/addcamerainspectioncomment/cam-1/", {{"comment", "Lens <dirty>"}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    auto reply = json::parse(r.body);
    // The reply holds the history fragment and no other key, unlike a status reply, which carries
    // five.
    ASSERT_EQ(reply.size(), 1u) << r.body;
    const std::string history = reply["history"];
    EXPECT_THAT(history, HasSubstr("Lens &lt;dirty&gt;"));
    EXPECT_THAT(history, HasSubstr("Vera Viewer"));
    auto stored = fdb::objects<CameraInspectionComment>().filter("camera", Value(cam.id)).all();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].comment, "Lens <dirty>");
    EXPECT_EQ(stored[0].user_id, viewer.id);

    // What stores nothing: an empty or missing comment, a camera of another group, a GET, a
    // comment over the bound (refused with its reason).
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        // Compared as exact text, so "{}" means an empty JSON object with no fragment for the page
        // to replace.
        const char* body;
    } cases[] = {
        {"POST", "/addcamerainspectioncomment/cam-1/", {{"comment", ""}}, 200, "{}"},
        {"POST", "/addcamerainspectioncomment/cam-1/", {}, 200, "{}"},
        {"POST", "/addcamerainspectioncomment/cam-far/", {{"comment", "x"}}, 200, "{}"},
        {"POST", "/addcamerainspectioncomment/no-such/", {{"comment", "x"}}, 200, "{}"},
        {"GET", "/addcamerainspectioncomment/cam-1/?comment=x", {}, 200, "{}"},
        {"POST",
         "/addcamerainspectioncomment/cam-1/",
         {{"comment", std::string(301, 'a')}},
         400,
         R"({"detail":"Size of comment should not exceed 300 characters"})"},
    };
    for (const auto& k : cases) {
        // A GET row sends no fields; its comment travels in the query string, which shows that the
        // action does not take a comment from there.
        auto answer = std::string(k.method) == "GET" ? c.get(k.path) : post(c, k.path, k.fields);
        EXPECT_EQ(answer.status, k.status) << k.path;
        EXPECT_EQ(answer.body, k.body) << k.path;
    }
    // Still the one comment from the first post: none of the six cases above added a row, and the
    // other group's camera got none.
    EXPECT_EQ(comments_of(cam), 1);
    EXPECT_EQ(comments_of(far), 0);
    // 300 characters of several bytes each are within the bound.
    std::string wide;
    // The two bytes are one UTF-8 character, so the comment is 600 bytes but 300 characters long.
    // A bound counted in bytes would refuse it; 301 plain letters were refused above.
    for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(post(c, "/addcamerainspectioncomment/cam-1/", {{"comment", wide}}).status, 200);
    EXPECT_EQ(comments_of(cam), 2);

    // Visitors without a login are sent to the login page.
    auto anonymous = client();
    // A client of its own is needed here, since c already holds the cookies of a login.
    auto away = anonymous.get("/addcamerainspectioncomment/cam-1/");
    EXPECT_EQ(away.status, 302);
    EXPECT_THAT(away.header("location"), HasSubstr("/accounts/login/"));
}

TEST_P(InspectionActionsTest, AStatusAnswersTheFiveFragmentsOfTheNewState) {
    auto c = logged_in("viewer");
    // Status 2 is the one the reply names Bad. The next camera's slug is only passed through to
    // the heading's buttons and is not looked up among the cameras made here.
    auto r = post(c, "/addcamerainspectionstatus/cam-1/",
                  {{"status_id", "2"}, {"next_camera_id", "cam-9"}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    auto reply = json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : reply.items()) keys.push_back(k);
    // Matches the exact set of keys in any order: a missing fragment fails, and so does an
    // additional one.
    EXPECT_THAT(keys,
                ::testing::UnorderedElementsAre("history", "inspection", "main_page_status_buttons",
                                                "detail_status_buttons", "new_status_color"));
    auto stored = fdb::objects<CameraInspection>().filter("camera", Value(cam.id)).all();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status_id, 2);
    EXPECT_EQ(stored[0].user_id, viewer.id);
    // The form sent no reason, so the optional stays unset instead of becoming an empty text.
    EXPECT_FALSE(stored[0].reason);

    // Compares the whole object, so a second key beside the border would fail as well.
    EXPECT_EQ(reply["new_status_color"], json({{"border", "bad-status-border"}}));
    EXPECT_THAT(reply["inspection"].get<std::string>(), HasSubstr("Bad"));
    EXPECT_THAT(reply["history"].get<std::string>(), HasSubstr("Status: Bad"));
    // After a Bad inspection the buttons offer Fixed then Bad; only the heading's carry the
    // next camera.
    const std::string heading = reply["main_page_status_buttons"],
                      detail = reply["detail_status_buttons"];
    for (const auto& buttons : {heading, detail}) {
        // The angle brackets tie the search to a button's full label, so the word inside an
        // attribute or a longer label does not count.
        auto fixed = buttons.find(">Fixed<"), bad = buttons.find(">Bad<");
        ASSERT_NE(fixed, std::string::npos) << buttons;
        // Both labels must be found before their positions are compared: npos is the largest
        // position, so a missing Bad would otherwise satisfy the less-than check below.
        ASSERT_NE(bad, std::string::npos) << buttons;
        EXPECT_LT(fixed, bad);
        EXPECT_THAT(buttons, Not(HasSubstr(">Good<")));
    }
    EXPECT_THAT(heading, HasSubstr("btn-group-vertical"));
    EXPECT_THAT(heading, HasSubstr(R"(name="next_camera_id" value="cam-9")"));
    // The same post produced both fragments, so the next camera has to be left out on purpose when
    // the detail buttons are rendered.
    EXPECT_THAT(detail, Not(HasSubstr("next_camera_id")));

    // Fixed: the border turns good and the buttons go back to Good then Bad.
    reply = json::parse(post(c, "/addcamerainspectionstatus/cam-1/", {{"status_id", "3"}}).body);
    // Status 3 is Fixed. It takes the good border although the inspection before it was Bad, so
    // the colour follows the newest status.
    EXPECT_EQ(reply["new_status_color"]["border"], "good-status-border");
    EXPECT_THAT(reply["detail_status_buttons"].get<std::string>(), HasSubstr(">Good<"));
    // A status adds a row and does not overwrite the last one: the Bad and the Fixed inspection
    // make two.
    EXPECT_EQ(inspections_of(cam), 2);

    struct Case {
        const char* path;
        std::vector<std::pair<std::string, std::string>> fields;
        // Two kinds of refusal: an empty or missing status and a camera out of sight answer 200
        // with "{}", while a value that is no number ("Good") or no known status ("99") answers
        // 400.
        int status;
    } refused[] = {
        {"/addcamerainspectionstatus/cam-1/", {{"status_id", ""}}, 200},
        {"/addcamerainspectionstatus/cam-1/", {}, 200},
        {"/addcamerainspectionstatus/cam-far/", {{"status_id", "1"}}, 200},
        {"/addcamerainspectionstatus/cam-1/", {{"status_id", "Good"}}, 400},
        {"/addcamerainspectionstatus/cam-1/", {{"status_id", "99"}}, 400},
    };
    for (const auto& k : refused) {
        auto answer = post(c, k.path, k.fields);
        EXPECT_EQ(answer.status, k.status) << k.path;
        // The body is compared for the quiet refusals only; the wording of a 400 is left open
        // here.
        if (k.status == 200) {
            EXPECT_EQ(answer.body, "{}") << k.path;
        }
    }
    // Unchanged from the two accepted posts, so the five refused ones stored nothing for either
    // camera.
    EXPECT_EQ(inspections_of(cam), 2);
    EXPECT_EQ(inspections_of(far), 0);
}

class CameraDetailTest : public CameraPagesTest {
  protected:
    // Stores a video loss event on the camera and its recorder. The start is given in UTC, and the
    // event lasts five minutes unless it is open.
    CameraEvent event_at(const Camera& c, const std::string& start, std::int32_t count = 0,
                         bool open = false) {
        CameraEvent e;
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = EVENT_VIDEO_LOSS;
        e.startTime = fdb::parse_datetime(start);
        // An open event is one whose endTime stays unset.
        if (!open) e.endTime = e.startTime + std::chrono::minutes(5);
        e.countInDuration = count;
        e.save();
        return e;
    }
    // Turns the escaped apostrophes of the page back into plain ones, so that the chart's data can
    // be compared as it is written in script.
    static std::string unescaped(std::string html) {
        // Replaces until none is found. The entity is six characters long and its replacement
        // contains no new one, so the text shrinks with each pass and the loop ends.
        for (std::size_t at; (at = html.find("&#x27;")) != std::string::npos;)
            html.replace(at, 6, "'");
        return html;
    }
};

TEST_P(CameraDetailTest, ShowsTheChartInTheSitesZoneTheEventsAndTheNewestImageOfEachKind) {
    // New York is five hours behind UTC in January and four in July, so the same UTC hour lands in
    // two different bars, 21:00 and 22:00. A single fixed offset would put both events into one
    // bar.
    event_at(cam, "2026-01-15 02:10:00");      // 21:10 EST
    event_at(cam, "2026-07-15 02:10:00", 12);  // 22:10 EDT, twelve occurrences
    auto open = event_at(cam, "2026-07-16 12:00:00", 0, true);
    // Same hour as the first event but on another group's camera: if it leaked into the chart, the
    // 21:00 bar would not read 1.
    event_at(far, "2026-01-15 02:10:00", 40);
    for (const char* data : {"old", "new"}) {
        CameraImage image;
        image.camera_id = cam.id;
        image.imagePath = std::string(data) + ".jpg";
        // Both words have three letters, so data + 3 is the end of the text without its
        // terminating zero.
        image.imageData = fdb::Blob(data, data + 3);
        image.dataType_id = image::IMAGE_TYPE_DEFAULT;
        fdb::save(image);
    }

    auto c = logged_in("viewer");
    // The e-mails link to the camera through the same path as the page's route.
    EXPECT_EQ(camera_page_path(cam.slug), server_->app().reverse("cameradetail", {cam.slug}));
    auto page = c.get("/camera/cam-1/");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    const std::string body = unescaped(page.body);
    // The first event has a count of 0 and still adds 1 to its hour, while the second adds its 12
    // occurrences. The open event starts at 12:00 UTC, 8:00 in New York, outside the hours
    // compared here.
    EXPECT_THAT(body, HasSubstr("['20:00',0],['21:00',1],['22:00',12],['23:00',0]"));
    EXPECT_THAT(body, HasSubstr("['0:00',0],"));
    // Counts events, not occurrences: cam has three rows, although one of them stands for twelve
    // occurrences.
    EXPECT_THAT(body, HasSubstr(R"(data-eventcount="3")"));
    EXPECT_THAT(body, HasSubstr("data:image;base64,bmV3"));  // "new", the higher identifier
    EXPECT_THAT(body, Not(HasSubstr("data:image;base64,b2xk")));
    EXPECT_THAT(body, HasSubstr("1&ndash;3 of 3"));
    EXPECT_THAT(body, HasSubstr("id=\"open-events\""));

    // The refresh address answers a fragment for the page to insert, so it must hold the open
    // event's row but no html element.
    auto part = c.get("/cameradetailrefresh/cam-1/");
    ASSERT_EQ(part.status, 200) << part.body.substr(0, 300);
    EXPECT_THAT(part.body, HasSubstr("data-pk=\"" + std::to_string(open.id) + "\""));
    EXPECT_THAT(part.body, Not(HasSubstr("<html")));
}

TEST_P(CameraDetailTest, AnInvisibleCameraOrOneOfARemovedRecorderIsNotFound) {
    // The camera is made while its recorder is still live and is not marked removed itself;
    // removing the recorder alone has to hide its page.
    auto gone_rec = server("rec-gone", branch.id);
    slugged(camera(gone_rec, 1, "Orphan"), "cam-gone");
    gone_rec.remove();
    auto c = logged_in("viewer");
    for (const char* path : {"/camera/cam-far/", "/cameradetailrefresh/cam-far/",
                             "/camera/cam-gone/", "/camera/no-such/"})
        EXPECT_EQ(c.get(path).status, 404) << path;
    // The control for the 404 above: the same camera opens for a user of its own group, so the
    // viewer's answer comes from visibility and not from a missing camera.
    EXPECT_EQ(logged_in("outsider").get("/camera/cam-far/").status, 200);
    auto away = client().get("/camera/cam-1/");
    EXPECT_EQ(away.status, 302);
    EXPECT_THAT(away.header("location"), HasSubstr("/accounts/login/"));
}

class CameraEventActionsTest : public CameraPagesTest {
  protected:
    // Stores an open, unacknowledged event that began five minutes ago; the tests below rely on
    // both times being unset.
    CameraEvent event_of(const Camera& c) {
        CameraEvent e;
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = EVENT_VIDEO_LOSS;
        e.startTime = fdb::now() - std::chrono::minutes(5);
        e.save();
        return e;
    }
    // Returns the row as read back from the table, since callers build the delete and undo
    // addresses from its slug, which is not set here.
    CameraAlert alert_of(const CameraEvent& e, const organization::EnterpriseUser& u) {
        CameraAlert a;
        a.event_id = e.id;
        a.user_id = u.id;
        a.save();
        return fdb::objects<CameraAlert>().get("id", Value(a.id));
    }
    // Has to find events of a removed recorder too, because tests reread such an event after the
    // removal to see that it was left alone.
    static CameraEvent reread(const CameraEvent& e) {
        return all_camera_events().get("id", Value(e.id));
    }
    static CameraAlert reread(const CameraAlert& a) {
        return fdb::objects<CameraAlert>().get("id", Value(a.id));
    }
    // Counts the event's history rows; an acknowledgement and its reversal are expected to add one
    // each.
    long long history_of(const CameraEvent& e) {
        return fdb::objects<CameraEventHistory>().filter("event", Value(e.id)).count();
    }
    // The messages the dashboard shows next.
    static std::string messages(ht::Client& c) { return c.get("/dashboard/").body; }
};

TEST_P(CameraEventActionsTest, AcknowledgingGoesBackOnlyToARelativeReferer) {
    auto e = event_of(cam);
    auto c = logged_in("viewer");
    // The server was started on port 0, so the actual port is known only at run time and has to be
    // asked for.
    const std::string self = "http://127.0.0.1:" + std::to_string(*server_->http_port());
    struct Case {
        // Put in front of "cameraevent/" to form the address. The rows alternate the two actions,
        // so each post changes the state the previous one left.
        const char* action;
        std::string referer;  // empty: none
        const char* location;
        bool acknowledged;
    } cases[] = {
        {"acknowledge", "", "/dashboard/", true},
        {"unacknowledge", "/cameraevents/?page=2", "/cameraevents/?page=2", false},
        {"acknowledge", self + "/cameraevents/", "/dashboard/", true},
        {"unacknowledge", "https://elsewhere.example/x/", "/dashboard/", false},
    };
    long long posts = 0;
    for (const auto& k : cases) {
        std::map<std::string, std::string> headers;
        if (!k.referer.empty()) headers["Referer"] = k.referer;
        auto r = post(c, "/" + std::string(k.action) + "cameraevent/" + std::to_string(e.id) + "/",
                      {}, headers);
        ++posts;
        EXPECT_EQ(r.status, 302) << k.referer;
        // Only "/cameraevents/?page=2" is followed, with its query. An absolute address falls back
        // to the dashboard even when it names this very server.
        EXPECT_EQ(r.header("location"), k.location) << k.referer;
        auto now = reread(e);
        EXPECT_EQ(now.ackTime.has_value(), k.acknowledged) << k.action;
        // Reversing an acknowledgement must clear the user along with the time.
        EXPECT_EQ(now.ackUser_id,
                  k.acknowledged ? std::optional<std::int64_t>(viewer.id) : std::nullopt);
    }
    // Four posts, four history rows: the reversals are recorded too and do not erase the earlier
    // entries.
    EXPECT_EQ(history_of(e), posts);
    EXPECT_THAT(messages(c), HasSubstr("Event successfully unacknowledged"));

    // A GET answers the confirmation page and changes nothing.
    auto confirm = c.get("/acknowledgecameraevent/" + std::to_string(e.id) + "/");
    EXPECT_EQ(confirm.status, 200);
    EXPECT_THAT(confirm.body, HasSubstr("Acknowledge this event?"));
    // Meaningful because the last case left the event unacknowledged; a GET that acted would set
    // the time.
    EXPECT_FALSE(reread(e).ackTime);

    // Events out of the user's sight change nothing: another group's, a removed recorder's, an
    // address that is no event.
    auto hidden = event_of(far);
    auto gone_rec = server("rec-gone", branch.id);
    auto orphan = event_of(camera(gone_rec, 1));
    gone_rec.remove();
    // The last value is no number and must end in the same redirect and message as a hidden event,
    // not in an error of its own.
    for (const std::string& id :
         std::vector<std::string>{std::to_string(hidden.id), std::to_string(orphan.id), "x1"}) {
        auto r = post(c, "/acknowledgecameraevent/" + id + "/", {});
        EXPECT_EQ(r.status, 302) << id;
        EXPECT_THAT(messages(c), HasSubstr("Invalid event selected")) << id;
    }
    EXPECT_FALSE(reread(hidden).ackTime);
    EXPECT_FALSE(reread(orphan).ackTime);
}

TEST_P(CameraEventActionsTest, DeletingAnAlertAndItsUndo) {
    auto e = event_of(cam);
    auto mine = alert_of(e, viewer);
    auto theirs = alert_of(event_of(far), outsider);
    auto c = logged_in("viewer");

    // A GET of the delete address changes nothing.
    EXPECT_EQ(c.get("/deletecameraalert/" + mine.slug + "/").status, 200);
    // Deleting an alert sets its removalDate and keeps the row, which is what makes the undo
    // possible.
    EXPECT_FALSE(reread(mine).removalDate);

    auto r =
        post(c, "/deletecameraalert/" + mine.slug + "/", {}, {{"Referer", "/listcameraalerts/"}});
    EXPECT_EQ(r.header("location"), "/listcameraalerts/");
    EXPECT_TRUE(reread(mine).removalDate);
    // The dashboard answers the messages as JSON, so the quotes around the link's address arrive
    // as backslash and quote; the expected text below spells out both characters.
    const std::string shown = messages(c);
    const std::string undo = "/undodeletecameraalert/" + mine.slug + "/";
    EXPECT_THAT(shown, HasSubstr("Successfully deleted camera alert (<a href=\\\"" + undo +
                                 "\\\">undo</a>)"));
    EXPECT_EQ(post(c, undo, {}).status, 302);
    EXPECT_FALSE(reread(mine).removalDate);

    // Another user's alert: nothing is removed or restored, and a warning says so.
    post(c, "/deletecameraalert/" + theirs.slug + "/", {});
    EXPECT_FALSE(reread(theirs).removalDate);
    EXPECT_THAT(messages(c), HasSubstr("No alert was deleted"));
    // Marks the other user's alert as removed directly in the table, so that the viewer's undo has
    // something it could wrongly restore.
    fdb::objects<CameraAlert>()
        .filter("id", Value(theirs.id))
        .update({{"removalDate", Value(fdb::now())}});
    post(c, "/undodeletecameraalert/" + theirs.slug + "/", {});
    EXPECT_TRUE(reread(theirs).removalDate);
}

TEST_P(CameraEventActionsTest, TheDashboardAcknowledgesTheEventsOfTheUsersAlertsItSees) {
    // Three visible events that differ in their alerts: a live one of the viewer, a removed one of
    // the viewer, and one belonging to the outsider.
    auto live = event_of(cam), of_removed_alert = event_of(cam), others = event_of(cam);
    alert_of(live, viewer);
    auto removed = alert_of(of_removed_alert, viewer);
    fdb::objects<CameraAlert>()
        .filter("id", Value(removed.id))
        .update({{"removalDate", Value(fdb::now())}});
    alert_of(others, outsider);
    auto gone_rec = server("rec-gone", branch.id);
    // The viewer has an alert for this event, but its recorder is removed, so the alert alone must
    // not be enough to acknowledge it.
    auto orphan = event_of(camera(gone_rec, 1));
    alert_of(orphan, viewer);
    gone_rec.remove();

    auto c = logged_in("viewer");
    EXPECT_EQ(c.get("/acknowledgedashboardcameraalerts/").status, 200);
    EXPECT_FALSE(reread(live).ackTime) << "a GET changes nothing";
    auto r = post(c, "/acknowledgedashboardcameraalerts/", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(reread(live).ackTime);
    // Removing an alert does not take its event out of this action; the viewer's alert still
    // counts after its removalDate is set.
    EXPECT_TRUE(reread(of_removed_alert).ackTime);
    EXPECT_FALSE(reread(others).ackTime);
    EXPECT_FALSE(reread(orphan).ackTime);
}

// The rows of a list page, by their keys.
std::set<std::int64_t> listed(const std::string& html) {
    // Reads the number after each mark; stoll stops at the closing quote. A set ignores order and
    // repeats, so a row rendered twice goes unnoticed here.
    std::set<std::int64_t> out;
    const std::string mark = "data-pk=\"";
    for (auto at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1))
        out.insert(std::stoll(html.substr(at + mark.size())));
    return out;
}

TEST_P(CameraEventActionsTest, ListsShowTheUsersRowsOfTheDisplayType) {
    // The hidden event is never requested by name; it exists so that a list without the group
    // restriction would show one row too many.
    auto open = event_of(cam), acked = event_of(cam), hidden = event_of(far);
    // Sets both the acknowledgement and the end, so acked differs from open in two ways. Display
    // type 4 keeps both rows, 2 and 1 drop acked, and 5 lists neither.
    fdb::objects<CameraEvent>()
        .filter("id", Value(acked.id))
        .update({{"ackTime", Value(fdb::now())}, {"endTime", Value(fdb::now())}});
    auto gone_rec = server("rec-gone", branch.id);
    auto orphan = event_of(camera(gone_rec, 1));
    auto a_open = alert_of(open, viewer), a_acked = alert_of(acked, viewer);
    alert_of(orphan, viewer);
    // A second alert for the same event: the viewer's alert list must show its own row for the
    // event and not the outsider's.
    alert_of(open, outsider);
    gone_rec.remove();

    auto c = logged_in("viewer");
    struct Case {
        std::string path;
        std::set<std::int64_t> rows;
    } cases[] = {
        {"/cameraevents/?display_type=4", {open.id, acked.id}},
        {"/cameraevents/?display_type=2", {open.id}},
        {"/cameraevents/?display_type=1", {open.id}},
        {"/cameraevents/?display_type=5", {}},
        {"/cameraeventlistrefresh/?display_type=4", {open.id, acked.id}},
        {"/listcameraalerts/?display_type=4", {a_open.id, a_acked.id}},
        {"/listcameraalerts/?display_type=2", {a_open.id}},
        {"/cameraalertlistrefresh/?display_type=4", {a_open.id, a_acked.id}},
    };
    for (const auto& k : cases) {
        auto page = c.get(k.path);
        // Stops at a failed page, so that its text is not searched for rows.
        ASSERT_EQ(page.status, 200) << k.path << page.body.substr(0, 300);
        EXPECT_EQ(listed(page.body), k.rows) << k.path;
    }
    (void)hidden;
    // The list's own address also serves the export, chosen by the cameraevents parameter.
    auto csv = c.get("/cameraevents/?display_type=4&cameraevents=csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_THAT(csv.header("content-type"), HasSubstr("csv"));
}

TEST_P(CameraEventActionsTest, BulkActionsTakeTheListedRowsOnly) {
    auto a = event_of(cam), b = event_of(cam), hidden = event_of(far);
    auto c = logged_in("viewer");
    // The event list's filters select the rows: an id filter keeps one.
    auto r = post(c, "/cameraeventssbulkack/?display_type=4&id_filter=" + std::to_string(a.id), {});
    EXPECT_EQ(r.status, 302);
    // With no Referer sent, the action returns to the plain list, without the filters it was
    // given.
    EXPECT_EQ(r.header("location"), "/cameraevents/");
    EXPECT_TRUE(reread(a).ackTime);
    EXPECT_FALSE(reread(b).ackTime);
    post(c, "/cameraeventssbulkack/?display_type=4", {});
    EXPECT_TRUE(reread(b).ackTime);
    EXPECT_FALSE(reread(hidden).ackTime);
    // Both visible events are acknowledged by now, so nothing is left to take, even though the
    // hidden event is still open.
    post(c, "/cameraeventssbulkack/?display_type=4", {});
    EXPECT_THAT(messages(c), HasSubstr("No events to acknowledge"));

    // Bulk delete of alerts with filters removes only those; its undo restores exactly them.
    auto x = alert_of(event_of(cam), viewer), y = alert_of(event_of(cam), viewer),
         earlier = alert_of(event_of(cam), viewer);
    // An alert removed an hour before the bulk delete, to tell an undo of that one deletion from
    // an undo of everything removed.
    fdb::objects<CameraAlert>()
        .filter("id", Value(earlier.id))
        .update({{"removalDate", Value(fdb::now() - std::chrono::hours(1))}});
    r = post(c, "/bulkremovecameraalerts/?display_type=4&id_filter=" + std::to_string(x.id), {});
    EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
    EXPECT_TRUE(reread(x).removalDate);
    EXPECT_FALSE(reread(y).removalDate);
    const std::string shown = messages(c);
    // Cuts the undo address out of the message: it runs from its path to the backslash that
    // escapes the closing quote in JSON. The check for npos has to come first, as substr would
    // throw on it.
    auto at = shown.find("/undobulkremovecameraalerts/?");
    ASSERT_NE(at, std::string::npos) << shown;
    std::string undo = shown.substr(at, shown.find("\\\"", at) - at);
    // The address was escaped for HTML, so the ampersands between its parameters must be restored
    // before it can be requested.
    for (std::size_t amp; (amp = undo.find("&amp;")) != std::string::npos;)
        undo.replace(amp, 5, "&");
    EXPECT_EQ(post(c, undo, {}).status, 302) << undo;
    EXPECT_FALSE(reread(x).removalDate);
    EXPECT_TRUE(reread(earlier).removalDate) << "removed at another time";
    // A GET of either changes nothing.
    c.get("/bulkremovecameraalerts/?display_type=4");
    // After the undo, y is a live alert that the unfiltered address would select, so its unset
    // date shows that the GET removed nothing.
    EXPECT_FALSE(reread(y).removalDate);
}

// Runs the suite's tests once per database engine. A TEST_P suite needs its own instantiation;
// without one, none of its tests would run.
INSTANTIATE_TEST_SUITE_P(Engines, CameraEventActionsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

INSTANTIATE_TEST_SUITE_P(Engines, CameraDetailTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

INSTANTIATE_TEST_SUITE_P(Engines, InspectionActionsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
