// The camera REST API over loopback HTTP: its routes and their precedence, what a user who may
// not see a camera gets from each endpoint, the inspection-status refusals and record, the
// latest-inspection filters and the statements a camera list page costs.
#include <gmock/gmock.h>

#include <set>

#include "camera/api.hpp"
#include "camera/tests/api_loopback.hpp"
#include "comment/comments.hpp"
#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/scope/scope.hpp"
#include "image/models.hpp"
#include "organization/app.hpp"
#include "test_support.hpp"
#include "versioning/models.hpp"

namespace kestrane::camera::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
using ojson = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Two recorders in two groups give the cases a camera that both users see (`seen`) and one that
// only `root` sees (`hidden`). Most cases send the same kind of request under both names and
// compare what comes back, so a new row in SetUp changes the counts and lists they expect.
class CameraApiTest : public ApiLoopbackTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        // A skip in the base SetUp returns only from the base; without this check the lines below
        // would go on to use a database that was not set up.
        if (IsSkipped()) return;
        organization::declare_scopes();
        declare_scopes();
        // `user()` has already stored the row, so the flag and the names set on the returned
        // object need the second save to reach it. "Rita" and "Root" come back later as the
        // inspection's "Rita Root" and in the name filters.
        root = user("root");
        root.is_superuser = true;
        root.first_name = "Rita";
        root.last_name = "Root";
        fdb::save(root);
        branch = group("Branch");
        // An administrator of the branch: he sees the branch's recorders and their cameras only.
        plain = user("plain", branch.id);
        plain.is_superuser = true;
        fdb::save(plain);
        head_office = server("head");
        branch_office = server("branch", branch.id);
        // Channel numbers are unique within a recorder. Channel 1 here is the `server_camera_id=1`
        // of the image requests, and cases that add more cameras to the head office start at 10 or
        // above.
        hidden = camera(head_office, 1, "lobby");
        seen = camera(branch_office, 2, "gate");

        serve([](rest::ApiRouter& r) { register_api(r); });
    }
    // The slugs of a camera list answer.
    std::set<std::string> slugs(const std::string& query) {
        // No user name is given, and the expected sets include cameras of both groups, so the
        // request has to run as a user who sees both.
        auto a = get("cameras/?" + query);
        EXPECT_EQ(a.status, 200) << query << ": " << a.text.substr(0, 300);
        // A set, because the filters are judged by which cameras they pick: the order of the
        // answer does not count and a slug listed twice counts once.
        std::set<std::string> out;
        for (const auto& row : a.body["results"]) out.insert(row["slug"].get<std::string>());
        return out;
    }

    // Stores an event with the seeded type 9997, "Failed inspection". Both the recorder and the
    // camera are set, and the recorder is taken from the camera so that the two agree.
    CameraEvent event_of(const Camera& c) {
        CameraEvent e;
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = 9997;
        e.startTime = fdb::now();
        e.save();
        return e;
    }
    // Stores an inspection as if made at `when`. An empty `by` leaves the user out, as for a
    // record of the inspection run. The save fills in the id that the update then filters on; the
    // returned object is not read again, so only the row carries `when`.
    CameraInspection inspect(const Camera& c, std::int64_t status, std::optional<std::int64_t> by,
                             fdb::DateTime when) {
        CameraInspection i;
        i.camera_id = c.id;
        i.status_id = status;
        i.user_id = by;
        fdb::save(i);
        // The creation time is stamped on insert; the test sets its own afterwards.
        fdb::objects<CameraInspection>()
            .filter("id", Value(i.id))
            .update({{"created", Value(when)}});
        return i;
    }

    // Kept as members because the expected answers are built from their ids and slugs, which are
    // known only after SetUp has stored them.
    organization::EnterpriseUser root, plain;
    organization::EnterpriseGroup branch;
    server::Server head_office, branch_office;
    Camera hidden, seen;
};

// Each row of the table is one request on the same data. No row is meant to write anything, so
// their order does not matter and the two checks after the loop hold for the whole table.
TEST_P(CameraApiTest, RoutesKeepTheirPrecedenceAndAnswerOnlyWhatTheUserMaySee) {
    auto hidden_event = event_of(hidden);
    auto seen_event = event_of(seen);
    // The local object keeps its slug after the removal, so the item route can be asked for a slug
    // that did exist and must still answer 404.
    auto gone = camera(branch_office, 3, "gone");
    fdb::remove(gone);
    const std::string hidden_id = std::to_string(hidden_event.id);
    // The image endpoint gives this one body both for a bad width and for a camera the user may
    // not see, so the answer does not tell him that the camera exists. Its key is `details`, while
    // the other refusals in the table use `detail`.
    const ojson details{{"details", "required input parameters are invalid or not provided"}};
    // All the ids name `hidden` correctly. For `root` the width is then the only thing left to
    // refuse, and for `plain` only the visibility.
    const std::string ids = "camera_id=" + std::to_string(hidden.id) +
                            "&server_id=" + std::to_string(head_office.id) + "&server_camera_id=1";
    // An empty `who` sends the request without a login, which the last row expects to end in 403.
    struct Case {
        const char* why;
        const char* method;
        std::string path;
        std::string who;
        int status;
        ojson body;  // null: not compared
    };
    // The events route has to win over the item route: "cameras/events/" would also fit
    // "cameras/<slug>/" with the slug "events". Lists below an invisible camera or event come back
    // empty with 200, its item is a 404, and writing to its event is a 400 that reads as if the
    // event did not exist.
    const std::vector<Case> cases = {
        {"the all-events list is no camera named events", "GET", "cameras/events/?fields=id",
         "plain", 200,
         ojson{{"count", 1},
               {"next", nullptr},
               {"previous", nullptr},
               {"results", ojson::array({{{"id", seen_event.id}}})}}},
        {"a camera of another group has no item", "GET", "cameras/" + hidden.slug + "/", "plain",
         404, ojson{{"detail", "Not found."}}},
        {"its events are an empty list", "GET", "cameras/" + hidden.slug + "/events/", "plain", 200,
         ojson{
             {"count", 0}, {"next", nullptr}, {"previous", nullptr}, {"results", ojson::array()}}},
        {"the owner sees them", "GET", "cameras/" + hidden.slug + "/events/?fields=id", "root", 200,
         ojson{{"count", 1},
               {"next", nullptr},
               {"previous", nullptr},
               {"results", ojson::array({{{"id", hidden_event.id}}})}}},
        {"an event of the camera by its id", "GET",
         "cameras/" + hidden.slug + "/events/" + hidden_id + "/?fields=id,camera", "root", 200,
         ojson{{"id", hidden_event.id}, {"camera", hidden.slug}}},
        {"an event of another camera under this one", "GET",
         "cameras/" + seen.slug + "/events/" + hidden_id + "/", "root", 404, nullptr},
        {"an event id that is no number", "GET", "cameras/" + seen.slug + "/events/abc/comments/",
         "root", 400,
         ojson{{"detail", "abc is not a valid value for event id. Please enter a valid value."}}},
        {"an id of more digits than any identifier names no event", "GET",
         "cameras/" + seen.slug + "/events/123456789012345678901234567890/comments/", "root", 200,
         ojson{
             {"count", 0}, {"next", nullptr}, {"previous", nullptr}, {"results", ojson::array()}}},
        {"comments of an invisible event are none", "GET",
         "cameras/events/" + hidden_id + "/comments/", "plain", 200, ojson::array()},
        {"a comment on an invisible event is refused as unknown", "POST",
         "cameras/events/" + hidden_id + "/comments/", "plain", 400,
         ojson{{"detail", "There is no event with id " + hidden_id + "."}}},
        {"acknowledging an invisible event likewise", "PUT",
         "cameras/events/" + hidden_id + "/acknowledge/", "plain", 400,
         ojson{{"detail", "There is no event with id " + hidden_id + "."}}},
        {"a width with a unit", "GET", "cameras/images/?" + ids + "&width=400px", "root", 400,
         details},
        {"the image of an invisible camera", "GET", "cameras/images/?" + ids, "plain", 400,
         details},
        {"the statuses are a plain list", "GET", "cameras/statuses/?fields=id", "plain", 200,
         ojson::array({{{"id", 1}}, {{"id", 2}}, {{"id", 3}}, {{"id", 4}}, {{"id", 5}}})},
        {"a removed camera is not listed", "GET", "cameras/?fields=slug", "plain", 200,
         ojson{{"count", 1},
               {"next", nullptr},
               {"previous", nullptr},
               {"results", ojson::array({{{"slug", seen.slug}}})}}},
        {"nor has an item", "GET", "cameras/" + gone.slug + "/", "plain", 404, nullptr},
        {"health counts the visible cameras", "GET", "cameras/health/", "plain", 200,
         ojson{{"error", 0}, {"warning", 0}, {"healthy", 1}, {"maintenance", 0}}},
        {"no login", "GET", "cameras/", "", 403, nullptr},
    };
    for (const Case& c : cases) {
        // The method is wrapped in a std::string so that the text is compared and not two
        // pointers. A POST carries a comment and a PUT an acknowledgement that would be accepted
        // for a visible event, so the refusal can come only from the visibility; a GET goes out
        // with a null body.
        ojson body = c.method == std::string("POST")  ? ojson{{"comment", "seen it"}}
                     : c.method == std::string("PUT") ? ojson{{"ack", true}}
                                                      : ojson();
        auto a = send(c.method, c.path, c.who, body);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text.substr(0, 300);
        if (!c.body.is_null()) {
            // An ordered_json object compares its members in sequence, so the expected bodies also
            // fix the order of the keys, such as `count`, `next`, `previous`, `results`.
            EXPECT_EQ(a.body, c.body) << c.why;
        }
    }
    // The status alone would not show a write that happened before the refusal, so the tables are
    // read directly: no comment at all, and no acknowledgement time on the hidden event.
    EXPECT_EQ(fdb::objects<CameraEventComment>().count(), 0);
    EXPECT_FALSE(fdb::objects<CameraEvent>().get("id", Value(hidden_event.id)).ackTime);
}

TEST_P(CameraApiTest, CommentsAreBoundedInCharacters) {
    // On the visible camera, so that `plain` may comment and only the length can lead to a
    // refusal.
    auto e = event_of(seen);
    const std::string path = "cameras/events/" + std::to_string(e.id) + "/comments/";
    // Comments and history entries of this event, counted together because a stored comment has to
    // add one row to each table and a refused one none to either.
    auto rows = [&] {
        return std::pair{fdb::objects<CameraEventComment>().filter("event", Value(e.id)).count(),
                         fdb::objects<CameraEventHistory>().filter("event", Value(e.id)).count()};
    };
    // Characters, not bytes: "é" is two bytes of UTF-8.
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        out.reserve(s.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::size_t bound = comment::MAX_COMMENT_LENGTH;
    // A field error is a list of messages under the field's name. The bound is put into the text
    // from the constant, so a changed limit needs no edit here.
    const ojson too_long{
        {"comment",
         {"Ensure this field has no more than " + std::to_string(bound) + " characters."}}};
    struct Case {
        const char* why;
        std::string comment;
        bool stored;
    };
    // The two-byte rows tell characters from bytes: "é" repeated `bound` times is 2 * bound bytes
    // long and must still be stored, while one more repeat must be refused.
    const std::vector<Case> cases = {
        {"at the bound", repeat("a", bound), true},
        {"at the bound in two-byte characters", repeat("\xc3\xa9", bound), true},
        {"one over", repeat("a", bound + 1), false},
        {"one over in two-byte characters", repeat("\xc3\xa9", bound + 1), false},
        // Just under the server's body limit, so that the comment's own bound answers.
        {"nine megabytes", std::string(9 * 1024 * 1024, 'x'), false},
    };
    for (const auto& c : cases) {
        // Counted anew before each request, because stored comments stay for the following cases.
        // Starting from (0, 0), the first two cases lead to (1, 1) and (2, 2), and the three
        // refusals leave (2, 2).
        const auto [comments, history] = rows();
        auto a = send("POST", path, "plain", ojson{{"comment", c.comment}});
        EXPECT_EQ(a.status, c.stored ? 201 : 400) << c.why << ": " << a.text.substr(0, 300);
        if (c.stored) {
            // The whole text is compared, so a comment cut to fit some limit would fail here even
            // though it was stored.
            EXPECT_EQ(a.body["comment"], c.comment) << c.why;
        } else {
            EXPECT_EQ(a.body, too_long) << c.why;
        }
        const long long added = c.stored ? 1 : 0;
        EXPECT_EQ(rows(), std::pair(comments + added, history + added)) << c.why;
    }
}

// The steps build on each other: the comment and then the acknowledgement write the history that
// is read afterwards, and the alerts refer to the same event. The ASSERTs stop the case where
// later lines could not mean anything.
TEST_P(CameraApiTest, CommentsAndHistoryOfACameraEventAndTheAlertsOfTheUser) {
    auto e = event_of(seen);
    const std::string id = std::to_string(e.id);
    auto posted = send("POST", "cameras/events/" + id + "/comments/", "plain",
                       ojson{{"comment", "lens cleaned"}});
    ASSERT_EQ(posted.status, 201) << posted.text;
    EXPECT_EQ(posted.body["comment"], "lens cleaned");
    EXPECT_EQ(posted.body["user"], plain.slug);
    auto acked = send("PUT", "cameras/events/" + id + "/acknowledge/", "plain", {{"ack", true}});
    ASSERT_EQ(acked.status, 200) << acked.text;
    // Users appear as slugs in comments, acknowledgements and alerts, unlike the stored inspection
    // record, which answers with the numeric id.
    EXPECT_EQ(acked.body["ackUser"], plain.slug);

    // The two requests above left one history row each, and the list gives them in the order they
    // were made. Below a camera the list is paged and has `results`; the same list below
    // "cameras/events/" is a plain array.
    auto nested =
        get("cameras/" + seen.slug + "/events/" + id + "/history/?fields=action_type", "plain");
    ASSERT_EQ(nested.status, 200) << nested.text;
    EXPECT_EQ(nested.body["results"],
              ojson::array({{{"action_type", "Comment"}}, {{"action_type", "Acknowledged"}}}));
    auto comments = get("cameras/" + seen.slug + "/events/" + id + "/comments/", "plain");
    EXPECT_EQ(comments.body["count"], 1);
    // The same event under a camera it does not belong to has no comments.
    auto elsewhere = get("cameras/" + hidden.slug + "/events/" + id + "/comments/", "root");
    // `root` sees both cameras, so the empty list can come only from the event not belonging to
    // the camera in the path.
    EXPECT_EQ(elsewhere.body["count"], 0) << elsewhere.text;

    // Two alerts of the same user for the same event, so that the removal date is what separates
    // them. The loop goes over pointers because `save` has to fill in the id and slug of these two
    // objects and not of copies.
    CameraAlert kept, removed;
    for (CameraAlert* a : {&kept, &removed}) {
        a->user_id = plain.id;
        a->event_id = e.id;
        a->save();
    }
    // Removal only sets a date and the row stays in the table, so the list itself has to leave it
    // out.
    fdb::objects<CameraAlert>()
        .filter("id", Value(removed.id))
        .update({{"removalDate", Value(fdb::now())}});
    auto alerts = get("cameras/alerts/", "plain");
    ASSERT_EQ(alerts.status, 200) << alerts.text;
    EXPECT_EQ(alerts.body["results"],
              ojson::array({{{"slug", kept.slug}, {"event", e.id}, {"user", plain.slug}}}));
    // Being a superuser makes no difference here: alerts are listed for the user they belong to.
    EXPECT_EQ(get("cameras/alerts/", "root").body["count"], 0) << "another user's alerts";
}

TEST_P(CameraApiTest, InspectionStatusRefusalsAndTheRecordItShows) {
    // `plain` sees this camera, so the refusals in the table below come from the body that is sent
    // and not from the access check.
    const std::string path = "cameras/" + seen.slug + "/inspection-status/";
    // The refusals of this endpoint are plain text, compared through `text`. The two spaces after
    // the colon are part of the message.
    const std::string required =
        "Status ID is required for camera inspection with slug:  " + seen.slug;
    struct Case {
        const char* why;
        ojson body;
        std::string text;  // the start of the refusal
    };
    // Zero, a missing value, an empty string and a word all count as no status given and share one
    // message. 999 is a whole number, so it passes that check and is refused only when the record
    // is stored; just the start of that message is compared.
    const std::vector<Case> refused = {
        {"zero", {{"status", 0}}, required},
        {"missing", ojson::object(), required},
        {"empty", {{"status", ""}}, required},
        {"no whole number", {{"status", "two"}}, required},
        {"no such status",
         {{"status", 999}},
         "Integrity error while creating camera inspection:  "},
    };
    for (const Case& c : refused) {
        auto a = send("PUT", path, "plain", c.body);
        EXPECT_EQ(a.status, 400) << c.why;
        EXPECT_THAT(a.text, ::testing::StartsWith(c.text)) << c.why;
    }
    // Status 2 is accepted for a visible camera further down, so here only the access check can
    // refuse it. The same message covers a camera that is hidden and one that does not exist.
    auto other =
        send("PUT", "cameras/" + hidden.slug + "/inspection-status/", "plain", {{"status", 2}});
    EXPECT_EQ(other.status, 400);
    EXPECT_EQ(other.text, "Access not allowed or camera not found with slug:  " + hidden.slug);
    // Has to run before the accepted request below, which stores the first record.
    EXPECT_EQ(fdb::objects<CameraInspection>().count(), 0) << "nothing stored by a refusal";

    // Stored by `root` and read back by `plain`, so the name shown is that of the inspector and
    // not of the reader.
    auto stored = send("PUT", path, "root", {{"status", 2}});
    ASSERT_EQ(stored.status, 201) << stored.text;
    std::vector<std::string> keys;
    // The parsed body keeps the keys in the order they were sent, so the list of keys checks the
    // order as well as the names.
    for (auto it = stored.body.begin(); it != stored.body.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("id", "camera", "status", "user", "created"));
    EXPECT_EQ(stored.body["status"], 2);
    EXPECT_EQ(stored.body["user"], root.id);

    auto shown = get("cameras/" + seen.slug + "/?fields=camera_inspection_rec", "plain");
    ASSERT_EQ(shown.status, 200) << shown.text;
    // A reference into `shown.body`, so `shown` has to stay alive and unchanged while it is used.
    // The record gives names where the PUT answer gave ids: status 2 reads "Bad" and the user
    // "Rita Root". No reason was sent, so it is null.
    const ojson& rec = shown.body["camera_inspection_rec"];
    EXPECT_EQ(rec["statusName"], "Bad");
    EXPECT_EQ(rec["createdBy"], "Rita Root");
    EXPECT_EQ(rec["reason"], nullptr);
}

TEST_P(CameraApiTest, TheCameraRepresentationKeepsItsOrderAndNarrowsToTheAskedFields) {
    auto a = get("cameras/" + seen.slug + "/");
    ASSERT_EQ(a.status, 200) << a.text;
    std::vector<std::string> keys;
    for (auto it = a.body.begin(); it != a.body.end(); ++it) keys.push_back(it.key());
    // The full list in sequence: a field that is added, dropped or moved in the representation
    // fails here and needs the matching change in this list.
    EXPECT_THAT(
        keys,
        ElementsAre("slug", "name", "status", "lastStatusUpdate", "server", "server_name",
                    "serverDeviceGuid", "streams", "model", "mac", "lastConnection",
                    "lastRecordedVideo", "lastMotion", "ipaddr", "port", "resolution",
                    "recordingMode", "framerate", "format", "group_id", "group_name",
                    "camera_inspection_rec", "reference_image_data", "thumbnail_image_data",
                    "camera_id", "server_id", "server_live_streaming", "last_comment", "firmware"));
    // `server` holds the recorder's slug; its numeric id has the separate key `server_id`.
    EXPECT_EQ(a.body["server"], branch_office.slug);
    EXPECT_EQ(a.body["group_name"], "Branch");
    // A new camera gets model 1, whose full name is empty, so the field is an empty string and not
    // null. The inspection record, in contrast, is null as long as there is none.
    EXPECT_EQ(a.body["model"], "") << "the unknown model";
    EXPECT_EQ(a.body["camera_inspection_rec"], nullptr);

    auto narrow = get("cameras/?fields=slug,name", "plain");
    ASSERT_EQ(narrow.status, 200);
    // The comparison is exact, so a field that was not asked for would fail it, and so would a
    // second camera.
    EXPECT_EQ(narrow.body["results"], ojson::array({{{"slug", seen.slug}, {"name", "gate"}}}));
}

TEST_P(CameraApiTest, LatestInspectionAndFirmwareFilters) {
    using namespace std::chrono_literals;
    // The latest records end up at 09:00 for `mended` and `broken` and at 10:00 for `unseen`, so
    // the time filters can cut between them at 09:30.
    const auto t0 = fdb::parse_datetime("2025-03-01 08:00:00");
    auto mended = camera(head_office, 10, "mended");  // Bad, then Good
    auto broken = camera(head_office, 11, "broken");  // Bad by the inspection run
    auto unseen = camera(head_office, 12, "unseen");  // latest Not Inspected
    auto never = camera(head_office, 13, "never");    // no inspection
    // Each of the three cameras also has an older record that contradicts its latest one. A filter
    // that looked at any record would list `mended` under Bad for its 08:00 entry, or `broken`
    // under `root` for its first one.
    inspect(mended, 2, root.id, t0);
    inspect(mended, 1, root.id, t0 + 1h);
    inspect(broken, 1, root.id, t0);
    inspect(broken, 2, std::nullopt, t0 + 1h);
    inspect(unseen, 2, root.id, t0);
    inspect(unseen, 4, root.id, t0 + 2h);
    // `hidden` and `seen` have no inspection either.
    const std::set<std::string> uninspected = {never.slug, hidden.slug, seen.slug};
    // Takes the first set by value and returns the union, so `uninspected` stays as it is for the
    // next case.
    auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string query;
        std::set<std::string> expected;
    };
    // A camera without an inspection counts as Not Inspected but matches no filter on the reporter
    // or the time. "TA RO" finds "Rita Root" across the space between the names and regardless of
    // case. "camera insp" finds the record without a user, so such a record has to be given a
    // reporter name of its own.
    const std::vector<Case> cases = {
        {"inspection_status=Bad", {broken.slug}},
        {"inspection_status=Good", {mended.slug}},
        {"inspection_status=Not%20Inspected", with(uninspected, {unseen.slug})},
        {"inspection_status_in=Bad,Not%20Inspected", with(uninspected, {unseen.slug, broken.slug})},
        {"inspection_status_in=Bad", {broken.slug}},
        {"inspection_status_in=Good,Bad", {mended.slug, broken.slug}},
        {"reported_by__icontains=camera%20insp", {broken.slug}},
        {"reported_by__icontains=TA%20RO", {mended.slug, unseen.slug}},
        {"reported_by__icontains=root", {mended.slug, unseen.slug}},
        {"inspection_reported_by_username=root", {mended.slug, unseen.slug}},
        {"inspection_reported_at_gt=2025-03-01T09:30:00", {unseen.slug}},
        {"inspection_reported_at_lt=2025-03-01T09:30:00", {mended.slug, broken.slug}},
        {"inspection_status=Bad&server=" + head_office.slug, {broken.slug}},
    };
    for (const Case& c : cases)
        EXPECT_THAT(slugs(c.query), UnorderedElementsAreArray(c.expected)) << c.query;

    // A time that cannot be read has to be refused and not ignored, which would list every camera.
    // The error stands under the name of the filter.
    auto bad_time = get("cameras/?inspection_reported_at_gt=yesterday");
    EXPECT_EQ(bad_time.status, 400);
    EXPECT_TRUE(bad_time.body.contains("inspection_reported_at_gt")) << bad_time.text;

    versioning::Platform platform;
    platform.name = "linux";
    fdb::save(platform);
    // The product decides whether a version is firmware; all versions here share the one platform
    // saved above, which must have its id by then.
    auto version = [&](std::int64_t product, const std::string& name) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = product;
        v.platform_id = platform.id;
        fdb::save(v);
        return v;
    };
    auto firmware = version(versioning::CAMERA_FIRMWARE, "2.4.1");
    auto release = version(versioning::ZQ_SERVER, "3.0.0");
    auto firmware3 = version(versioning::CAMERA_FIRMWARE, "3.0.0");
    // `mended` has firmware 2.4.1 and a server release 3.0.0, `broken` has firmware 3.0.0. A
    // filter that compared only the version name would find both cameras for 3.0.0.
    fdb::add_related(mended, "productVersions", {firmware.id, release.id});
    fdb::add_related(broken, "productVersions", {firmware3.id});
    EXPECT_THAT(slugs("firmware=3.0.0"), ElementsAre(broken.slug))
        << "a version of another product is no firmware";
    EXPECT_THAT(slugs("firmware__icontains=2.4"), ElementsAre(mended.slug));
    EXPECT_EQ(get("cameras/" + mended.slug + "/?fields=firmware").body["firmware"], "2.4.1");
}

TEST_P(CameraApiTest, AnEventsCommentsAndHistoryCostTheSameStatementsForFewAndManyRows) {
    auto e = event_of(seen);
    const std::string id = std::to_string(e.id);
    // Comments alternate between `root` for even and `plain` for odd numbers, so the rows name
    // more than one user. A failed ASSERT leaves only this lambda, and the test goes on after the
    // call.
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(send("POST", "cameras/events/" + id + "/comments/", i % 2 ? "plain" : "root",
                           ojson{{"comment", "note " + std::to_string(i)}})
                          .status,
                      201);
    };
    // Takes the difference of a running total around one request, so nothing else may send
    // statements between the two readings.
    auto statements = [&](const std::string& list, std::size_t rows) {
        const auto before = fdb::statements_sent_total();
        auto r = get("cameras/events/" + id + "/" + list + "/", "plain");
        const auto sent = fdb::statements_sent_total() - before;
        EXPECT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.body.size(), rows) << list;
        // The user has to be filled in on every row, since that is the part that could cost one
        // more statement per row.
        for (const auto& row : r.body) EXPECT_TRUE(row["user"].is_string()) << row.dump();
        return sent;
    };
    add(2);
    statements("comments", 2);  // the first request of a connection reads what later ones keep
    const auto few_comments = statements("comments", 2);
    const auto few_history = statements("history", 2);
    // 2 + 18 makes 20 rows in both lists, because each comment also writes one history entry.
    add(18);
    EXPECT_EQ(statements("comments", 20), few_comments);
    EXPECT_EQ(statements("history", 20), few_history);
}

TEST_P(CameraApiTest, ACameraPageCostsTheSameStatementsForTenAndAThousandCameras) {
    using namespace std::chrono_literals;
    // Adds the cameras from `from` up to but not including `to`, each with an inspection, a
    // comment and a reference image, so that each of these parts of the representation has
    // something to load. Channels start at 100 to stay clear of the head office's channel 1. For n
    // = 7 that is channel 107, status 1 + 7 % 5 = 3, by `root`, seven seconds ahead.
    auto add_cameras = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            auto c = camera(head_office, 100 + n, "c" + std::to_string(n));
            inspect(c, 1 + n % 5, n % 2 ? std::optional<std::int64_t>(root.id) : std::nullopt,
                    fdb::now() + std::chrono::seconds(n));
            CameraInspectionComment k;
            k.camera_id = c.id;
            k.user_id = root.id;
            k.comment = "note " + std::to_string(n);
            fdb::save(k);
            CameraImage img;
            img.camera_id = c.id;
            img.imagePath = "ref" + std::to_string(n);
            // The bytes 1, 2, 3 are "AQID" in Base64, the text the page check looks for.
            img.imageData = fdb::Blob{1, 2, 3};
            img.dataType_id = image::IMAGE_TYPE_REFERENCE;
            fdb::save(img);
        }
    };
    // The statements of the thread that serves the request: the viewset answers here.
    const rest::ViewSet* cameras = nullptr;
    // The pointer belongs to the router's entry and is valid only as long as the router keeps it.
    for (const auto& e : router_->entries())
        if (e.basename == "cameras") cameras = e.viewset.get();
    ASSERT_NE(cameras, nullptr);
    // Calls the viewset on the test's own thread, where the counter can see its statements. The
    // limit is 1000 both times, so the two requests differ only in the rows they find.
    auto page = [&](std::size_t rows) {
        fdb::StatementCounter counter;
        auto r = call(*cameras, "root", std::nullopt, "limit=1000");
        const auto statements = counter.count();
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        auto body = ojson::parse(r.body);
        EXPECT_EQ(body["results"].size(), rows);
        // One filled row is enough to show that the image, inspection and comment were really
        // loaded and the equal cost does not come from leaving them out. The two cameras of SetUp
        // have none of these and are passed over.
        for (const auto& row : body["results"]) {
            if (row["slug"] == seen.slug || row["slug"] == hidden.slug) continue;
            EXPECT_EQ(row["reference_image_data"], "AQID");
            EXPECT_NE(row["camera_inspection_rec"], nullptr);
            EXPECT_NE(row["last_comment"], nullptr);
            break;
        }
        return statements;
    };
    // Eight new cameras and the two of SetUp make 10; the next call adds 990 and fills the page to
    // exactly 1000.
    add_cameras(0, 8);
    const long long ten = page(10);
    add_cameras(8, 998);
    const long long thousand = page(1000);
    EXPECT_EQ(thousand, ten);
}

// The TEST_P cases run only through this line, once for each engine, with the engine's name in the
// test name.
INSTANTIATE_TEST_SUITE_P(Engines, CameraApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
