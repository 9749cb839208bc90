// Camera events and alerts on the event and alert bases, and the camera's pictures,
// inspections and inspection comments.
#include <gmock/gmock.h>

#include <set>

#include "camera/tests/camera_fixture.hpp"
#include "event/operations.hpp"
#include "tampering/common.hpp"

namespace kestrane::camera::testing {
namespace {

using namespace std::chrono_literals;

// Stores camera events, alerts, comments, pictures and inspections through the records and reads
// them back to check keys, times, texts, visibility and what goes when a related row is removed.
// Tests on the fixture run against each database engine listed at the end of the file and build
// their own recorder, camera and user with the base helpers; the two plain tests on picture names
// and inspection reasons need no such fixture. Objects in memory are not refreshed by a later
// write, so several tests read a row again before they judge it. Some creation times are
// overwritten after saving, so that orderings rest on known times.
class CameraEventsTest : public CameraDbTest {
  protected:
    // Hides the inherited helper of the same name that makes recorder events, so a test of this
    // class that wants a recorder event must qualify the call with the base. Without an end time
    // the event is stored open.
    CameraEvent event(const Camera& c, std::int64_t type, fdb::DateTime start,
                      std::optional<fdb::DateTime> end = std::nullopt) {
        CameraEvent e;
        // The event holds its recorder beside its camera, so both are taken from the same camera
        // object and cannot disagree.
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = type;
        e.startTime = start;
        e.endTime = end;
        e.save();
        return e;
    }
};

// Four rounds store one event of each kind and put both keys into one set; insert reports false
// for a key already there, so a clash shows at the round that causes it. Eight different keys must
// come out.
TEST_P(CameraEventsTest, CameraAndServerEventsNeverShareAnIdentifier) {
    auto s = server("ids");
    auto c = camera(s, 1);
    std::set<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(ids.insert(event(c, EVENT_VIDEO_LOSS, fdb::now()).id).second);
        EXPECT_TRUE(ids.insert(ServerDbTest::event(s, 10, fdb::now()).id).second);
    }
    auto u = user("alerted");
    std::set<std::int64_t> alerts;
    // The same check for alerts: each of the four camera events gets one camera alert and one
    // recorder alert, and their keys share a second set.
    for (auto& e : all_camera_events().all()) {
        CameraAlert a;
        a.user_id = u.id;
        a.event_id = e.id;
        a.save();
        server::ServerAlert sa;
        sa.user_id = u.id;
        // The recorder alerts may all point to the same first event, because only the alerts' own
        // keys are compared.
        sa.event_id = server::all_server_events().order_by({"id"}).first()->id;
        sa.save();
        EXPECT_TRUE(alerts.insert(a.id).second);
        EXPECT_TRUE(alerts.insert(sa.id).second);
    }
}

// An acknowledgement stamped 30 seconds before the start is read as made at the start, so the time
// to acknowledge is 0 and not -30 seconds.
TEST_P(CameraEventsTest, AcknowledgedBeforeItStartedCountsFromTheStart) {
    auto s = server("skew");
    auto c = camera(s, 1, "Gate");
    const auto start = fdb::parse_datetime("2026-03-01 08:00:00");
    auto e = event(c, EVENT_VIDEO_LOSS, start);
    e.ackTime = start - 30s;
    e.save();
    EXPECT_EQ(e.ackTime_adjusted(), start);
    EXPECT_EQ(e.get_time_to_ack(), 0s);
    CameraAlert a;
    a.user_id = user("u").id;
    a.event_id = e.id;
    a.save();
    // The alert was given only the event's key, yet it must report the same adjusted time as the
    // event itself.
    EXPECT_EQ(a.ackTime_adjusted(), start);
    EXPECT_EQ(a.get_time_to_ack().days, 0);
    EXPECT_EQ(a.get_time_to_ack().seconds, 0);
    EXPECT_EQ(a.get_status(), "Acknowledged");
    EXPECT_EQ(a.str(), "Alert: Video loss");

    // 24 hours and 90 seconds come out as 1 day and 90 seconds, since the alert's duration is
    // split into days and the rest. The alert object is not touched here, so it has to look its
    // event up when asked instead of keeping the earlier answer of 0.
    e.ackTime = start + 24h + 90s;
    e.save();
    EXPECT_EQ(a.get_time_to_ack().days, 1);
    EXPECT_EQ(a.get_time_to_ack().seconds, 90);
}

TEST_P(CameraEventsTest, TextsManagersAndRollOff) {
    auto s = server("Depot");
    auto c = camera(s, 1, "Dock");
    // Both events start in 2020, so the roll-off below, which is asked as of now, has only the
    // missing end time to tell them apart.
    const auto start = fdb::parse_datetime("2020-01-01 08:00:00");
    auto open = event(c, EVENT_IP_CAMERA_CONNECTION, start);
    auto closed = event(c, EVENT_VIDEO_MOTION, start, start + 1min);
    EXPECT_EQ(open.get_source(), "Depot: Dock");
    // Only the beginning is compared; the date after it is left open.
    EXPECT_THAT(open.str(), ::testing::StartsWith("Dock Camera disconnected on "));
    EXPECT_EQ(open.eventType_id(), EVENT_IP_CAMERA_CONNECTION);
    EXPECT_EQ(open.eventType().name, "Camera disconnected");
    // Neither an end nor an acknowledgement is stored, and the status text names both conditions.
    EXPECT_EQ(open.get_status(), "Open and Unacknowledged Event");
    EXPECT_EQ(event::EventTypeIdToNameMap().at(EVENT_FAILED_INSPECTION), "Failed inspection");

    // Old open events are never rolled off.
    auto rolled =
        all_camera_events().filter(CameraEvent::get_roll_off_filter_args(fdb::now())).ids();
    EXPECT_EQ(rolled, std::vector<std::int64_t>{closed.id});

    // A camera is removed by a date on its row, which stays in the table. The editable events
    // still include those of such a camera.
    c.removalDate = fdb::now();
    c.save();
    EXPECT_EQ(EditableCameraEventManager().count(), 2) << "events of removed cameras stay";
    // Removing the recorder hides both events from the editable manager, while the count over all
    // events stays at 2: the rows are filtered out, not deleted.
    s.remove();
    EXPECT_EQ(EditableCameraEventManager().count(), 0) << "events of removed recorders go";
    EXPECT_EQ(all_camera_events().count(), 2);
}

TEST_P(CameraEventsTest, CommentsHistoryAndAlertsGoWithTheirEvent) {
    auto s = server("cascade");
    auto c = camera(s, 1);
    auto e = event(c, EVENT_VIDEO_LOSS, fdb::now());
    auto u = user("commenter");
    // The helper takes the text and the user only, so the event has to be set before the comment
    // is saved.
    auto comment = comment::create_comment<CameraEventComment>("checked the cable", u.id);
    comment.event_id = e.id;
    fdb::save(comment);
    CameraEventHistory h;
    h.user_id = u.id;
    h.action_type = "Acknowledged";
    h.event_id = e.id;
    fdb::save(h);
    CameraAlert a;
    a.user_id = u.id;
    a.event_id = e.id;
    a.save();
    // Bulk deletion marks the alerts with a removal time and returns how many it marked and that
    // time. The row is still in the table afterwards, which is why get() finds it.
    auto [count, when] = CameraAlert::bulk_delete(u, fdb::objects<CameraAlert>());
    EXPECT_EQ(count, 1);
    EXPECT_EQ(fdb::objects<CameraAlert>().get().removalDate, when);
    EXPECT_EQ(comment.str(), "checked the cable");
    // This removal deletes rows, unlike the marking above: the comment, the history entry and even
    // the alert already marked as removed go with the event.
    fdb::remove(e);
    EXPECT_EQ(fdb::objects<CameraEventComment>().count(), 0);
    EXPECT_EQ(fdb::objects<CameraEventHistory>().count(), 0);
    EXPECT_EQ(fdb::objects<CameraAlert>().count(), 0);
}

TEST(CameraImageNames, TakeTheExtensionOfTheLastDotOfTheFileName) {
    // Dots at the start of a file name belong to the name, so ".hidden" and "..config" have no
    // extension, while ".hidden.png" has ".png". Dots in a directory do not count: "dir.d/photo"
    // gives none. The case of the extension is kept.
    struct Case {
        const char* name;
        const char* extension;
    } cases[] = {
        {"profile.png", ".png"},
        {"snapshot.jpg", ".jpg"},
        {"image", ""},
        {"archive.tar.gz", ".gz"},
        {".hidden", ""},
        {"..config", ""},
        {"dir.d/photo", ""},
        {"dir.d/photo.jpeg", ".jpeg"},
        {"C:\\pics\\a.PNG", ".PNG"},
        {".hidden.png", ".png"},
    };
    for (const auto& c : cases) {
        std::string n = generate_camera_image_file_name(c.name);
        // The generated part is a UUID of 36 characters and the extension follows it. The length
        // is asserted first because substr(36) throws on a shorter string; at exactly 36 it gives
        // the empty extension.
        ASSERT_GE(n.size(), 36u) << c.name;
        EXPECT_EQ(n.substr(36), c.extension) << c.name;
        // Index 14 is the first digit of the third group, after 8 digits, a dash, 4 digits and a
        // dash; that digit holds the UUID version.
        EXPECT_EQ(n[14], '4') << "a version-4 UUID: " << n;
    }
    // The same input gives a new name on each call, so two uploads called "a.png" do not share a
    // path.
    EXPECT_NE(generate_camera_image_file_name("a.png"), generate_camera_image_file_name("a.png"));
}

TEST(InspectionReasons, NineValuesWithLabelsTheFirstSixFromTheImageAnalysis) {
    ASSERT_EQ(Reasons().size(), 9u);
    EXPECT_EQ(reason_label("Timeout"), "Timeout getting snapshot");
    // The enum value is used as an index into the list, so the first six reasons must stay in the
    // order of the enum. Putting a new reason among them would shift the stored texts away from
    // the analysis results.
    for (auto r :
         {tampering::TamperingReason::BLOCKED_LENS, tampering::TamperingReason::MOVED_CAMERA,
          tampering::TamperingReason::GLARE_DETECTED, tampering::TamperingReason::LOW_LIGHT,
          tampering::TamperingReason::IMAGE_BLURRED,
          tampering::TamperingReason::LOW_LIGHT_AND_BLURRED})
        EXPECT_EQ(Reasons()[static_cast<std::size_t>(r)].value, std::string(tampering::to_text(r)));
    // One record is checked again and again with only its reason changed, so a failure below can
    // come only from the reason.
    CameraInspection i;
    i.status_id = 5;
    for (const auto& r : Reasons()) {
        i.reason = r.value;
        EXPECT_NO_THROW(i.full_clean()) << r.value;
    }
    i.reason = "Timeout getting snapshot";  // a label, not a stored value
    EXPECT_THROW(i.full_clean(), InvalidRecord);
    i.reason = "Dusty lens";
    // Caught by hand because the field and the message are checked as well as the type of the
    // exception.
    try {
        i.full_clean();
        ADD_FAILURE() << "a reason outside the nine was accepted";
    } catch (const InvalidRecord& e) {
        EXPECT_EQ(e.field(), "reason");
        EXPECT_EQ(e.text(), "Value 'Dusty lens' is not a valid choice.");
    }
    i.reason.reset();
    EXPECT_NO_THROW(i.full_clean()) << "no reason at all is fine";
    // The stored value is the short "Timeout"; the longer label is looked up for display and is
    // refused as a stored value above.
    i.reason = "Timeout";
    EXPECT_EQ(i.get_reason_display(), "Timeout getting snapshot");
}

TEST_P(CameraEventsTest, PicturesAndInspectionsOfACamera) {
    auto s = server("pics");
    auto c = camera(s, 1);
    // A picture may be stored without data. It then has no base64 text at all, and its data type
    // falls back to 1.
    CameraImage empty;
    empty.camera_id = c.id;
    empty.imagePath = generate_camera_image_file_name("image");
    fdb::save(empty);
    EXPECT_FALSE(fdb::objects<CameraImage>().get("id", Value(empty.id)).base64_image());
    EXPECT_EQ(fdb::objects<CameraImage>().get("id", Value(empty.id)).dataType_id, 1);
    CameraImage pic;
    pic.camera_id = c.id;
    pic.imagePath = generate_camera_image_file_name("snapshot.jpg");
    // Five bytes encode to eight characters: ff d8 ff gives "/9j/" and 00 10 gives "ABA=". The
    // zero byte in the middle shows that the data is not cut off there on its way through the
    // database.
    pic.imageData = fdb::Blob{0xff, 0xd8, 0xff, 0x00, 0x10};
    pic.dataType_id = image::IMAGE_TYPE_REFERENCE;
    fdb::save(pic);
    EXPECT_EQ(fdb::objects<CameraImage>().get("id", Value(pic.id)).base64_image(), "/9j/ABA=");

    auto recorder = user("inspector");
    CameraInspection i;
    i.camera_id = c.id;
    i.status_id = inspection::INSPECTION_BAD;
    i.user_id = recorder.id;
    fdb::save(i);
    auto note = comment::create_comment<CameraInspectionComment>("lens is dirty", recorder.id);
    note.camera_id = c.id;
    fdb::save(note);
    EXPECT_FALSE(fdb::objects<CameraInspection>().get().reason) << "no reason by default";

    // Two rules meet on one user: the inspection loses its reference and stays, while the
    // inspection comment is deleted.
    fdb::remove(recorder, true);
    auto kept = fdb::objects<CameraInspection>().get("id", Value(i.id));
    EXPECT_FALSE(kept.user_id) << "the inspection stays without its user";
    EXPECT_EQ(fdb::objects<CameraInspectionComment>().count(), 0) << "the user's comments go";

    fdb::remove(c);
    EXPECT_EQ(fdb::objects<CameraImage>().count(), 0);
    EXPECT_EQ(fdb::objects<CameraInspection>().count(), 0);
}

TEST_P(CameraEventsTest, TheCameraKeepsOneDisplayServiceReadingItsInspectionState) {
    auto s = server("display");
    auto c = camera(s, 1);
    // Kept by reference and asked again after rows are added, so the service must not hold on to
    // its first answer that there is no inspection.
    auto& service = c.inspection_display_service();
    EXPECT_EQ(&service, &c.inspection_display_service()) << "made once per camera object";
    Camera copy = c;
    EXPECT_NE(&copy.inspection_display_service(), &service) << "a copy makes its own";

    auto names = [](const std::vector<CameraInspectionDisplayService::StatusChoice>& v) {
        std::vector<std::string> out;
        for (const auto& s : v) out.push_back(s.name);
        return out;
    };
    EXPECT_FALSE(service.last_inspection());
    // With no inspection the choices are Good and Bad; once the last one is Bad, Good gives way to
    // Fixed.
    EXPECT_THAT(names(service.statuses_for_display()), ::testing::ElementsAre("Good", "Bad"));
    auto u = user("viewer");
    const auto t0 = fdb::parse_datetime("2026-03-01 08:00:00");
    // The creation time is set by a separate update after saving, which gives every entry a known
    // time. The history order below depends on these times.
    auto note = [&](const char* text, fdb::DateTime when) {
        auto n = comment::create_comment<CameraInspectionComment>(text, u.id);
        n.camera_id = c.id;
        fdb::save(n);
        fdb::objects<CameraInspectionComment>()
            .filter("id", Value(n.id))
            .update({{"created", Value(when)}});
    };
    note("first", t0);
    CameraInspection bad;
    bad.camera_id = c.id;
    bad.status_id = inspection::INSPECTION_BAD;
    fdb::save(bad);
    fdb::objects<CameraInspection>()
        .filter("id", Value(bad.id))
        .update({{"created", Value(t0 + 1min)}});
    note("second", t0 + 2min);
    EXPECT_EQ(service.last_inspection()->id, bad.id);
    EXPECT_THAT(names(service.statuses_for_display()), ::testing::ElementsAre("Fixed", "Bad"));
    // Fills the length and the display list on the service. The entries come newest first: the
    // note at two minutes, the inspection at one minute, the note at the start.
    service.add_history_context_to_camera();
    ASSERT_EQ(service.full_history_length, 3u);
    EXPECT_EQ(service.full_history_to_display[0].comment, "second");
    EXPECT_EQ(service.full_history_to_display[1].status, "Bad");
    // The inspection was stored without a user, so the display puts a fixed text in place of a
    // name.
    EXPECT_EQ(service.full_history_to_display[1].user, "unknown user");
    EXPECT_EQ(service.full_history_to_display[2].comment, "first");
    EXPECT_FALSE(service.allow_reference_image_save()) << "the recorder has no gateway";
}

TEST_P(CameraEventsTest, APreloadedCameraAnswersFromItsLoadedRelationsAlone) {
    auto s = server("preloaded");
    auto c = camera(s, 1);
    auto u = user("inspector");
    const auto t0 = fdb::parse_datetime("2026-03-01 08:00:00");
    // Stored out of time order: the answers come from ordering in memory, not store order.
    for (auto [status, when] : {std::pair{inspection::INSPECTION_GOOD, t0 + 5min},
                                std::pair{inspection::INSPECTION_BAD, t0 + 9min},
                                std::pair{inspection::INSPECTION_FIXED, t0}}) {
        // By time the order is Fixed at 0, Good at 5 and Bad at 9 minutes, though Good is stored
        // first and Fixed last. Taking the last stored row would name the wrong inspection.
        CameraInspection i;
        i.camera_id = c.id;
        i.status_id = status;
        i.user_id = u.id;
        fdb::save(i);
        fdb::objects<CameraInspection>()
            .filter("id", Value(i.id))
            .update({{"created", Value(when)}});
    }
    // The comment at 7 minutes falls between Good and Bad, so comments and inspections have to be
    // merged by time and not listed one kind after the other.
    auto n = comment::create_comment<CameraInspectionComment>("wiped", u.id);
    n.camera_id = c.id;
    fdb::save(n);
    fdb::objects<CameraInspectionComment>()
        .filter("id", Value(n.id))
        .update({{"created", Value(t0 + 7min)}});
    for (auto [kind, data] : {std::pair{image::IMAGE_TYPE_REFERENCE, fdb::Blob{}},
                              std::pair{image::IMAGE_TYPE_REFERENCE, fdb::Blob{'r', 'e', 'f'}},
                              std::pair{image::IMAGE_TYPE_THUMBNAIL, fdb::Blob{'t', 'h'}}}) {
        // The first reference picture is empty and must be passed over: "ref" encodes to "cmVm".
        // The thumbnail "th" encodes to "dGg=".
        CameraImage img;
        img.camera_id = c.id;
        img.imagePath = "p";
        img.imageData = data;
        img.dataType_id = kind;
        fdb::save(img);
    }

    // Every relation the service reads has to be named here, the users of inspections and comments
    // included. One left out would cost a statement later and break the count of zero.
    auto loaded =
        fdb::objects<Camera>()
            .filter("id", Value(c.id))
            .prefetch_related({"inspections", "inspections__status", "inspections__user",
                               "inspection_comments", "inspection_comments__user", "images"})
            .fetch();
    ASSERT_EQ(loaded.rows.size(), 1u);
    const Camera& preloaded = loaded.rows[0];
    // Starts after the load, so it counts only what the service sends.
    fdb::StatementCounter counter;
    // The service is handed a pointer to the loaded relations, so "loaded" has to outlive its use.
    auto& service = preloaded.inspection_display_service(&loaded.related);
    EXPECT_EQ(service.last_inspection()->status_id, inspection::INSPECTION_BAD);
    EXPECT_EQ(service.statuses_for_display()[0].name, "Fixed");
    EXPECT_EQ(service.reference_image_data(), "cmVm") << "the first stored reference with data";
    EXPECT_EQ(service.thumbnail_image_data(), "dGg=");
    auto history = service.full_change_history();
    ASSERT_EQ(history.size(), 4u);
    auto entries = service.get_display_history(history);
    EXPECT_EQ(entries[0].status, "Bad");
    EXPECT_EQ(entries[1].comment, "wiped");
    EXPECT_EQ(entries[2].status, "Good");
    EXPECT_EQ(entries[3].status, "Fixed");
    EXPECT_EQ(entries[0].user, u.get_full_name());
    EXPECT_EQ(entries[1].user, u.get_full_name());
    EXPECT_EQ(counter.count(), 0u);

    // The same camera read plainly gives the same answers from the database.
    Camera plain = fdb::objects<Camera>().get("id", Value(c.id));
    // Without loaded relations the service reads the database. Comparing the two services keeps
    // both ways of answering in step.
    auto& fresh = plain.inspection_display_service();
    EXPECT_EQ(fresh.last_inspection()->id, service.last_inspection()->id);
    EXPECT_EQ(fresh.reference_image_data(), service.reference_image_data());
    EXPECT_EQ(fresh.get_display_history(fresh.full_change_history()).size(), 4u);
}

// The event operations written for every kind serve camera events as they are.
TEST_P(CameraEventsTest, RestAcknowledgementCommentsAndHistoryWorkOnCameraEvents) {
    // The operator belongs to North, so the camera on the South recorder is outside his view.
    auto north = group("North");
    auto south = group("South");
    auto c = camera(server("north-rec", north.id), 1, "Gate");
    auto hidden = camera(server("south-rec", south.id), 1, "Yard");
    auto e = event(c, EVENT_VIDEO_LOSS, fdb::now() - 5min);
    auto other = event(hidden, EVENT_VIDEO_LOSS, fdb::now() - 5min);
    auto u = user("operator", north.id);
    u.is_superuser = true;  // sees every camera of his recorders
    fdb::save(u);
    // All three serializers are built as the same type, so a swapped order would still compile;
    // they stand as event, comment, history.
    const event::EventRestSerializers s{
        std::make_shared<rest::ModelSerializer>(CameraEvent::meta(), "CameraEventSerializer"),
        std::make_shared<rest::ModelSerializer>(CameraEventComment::meta(),
                                                "CameraEventCommentSerializer"),
        std::make_shared<rest::ModelSerializer>(CameraEventHistory::meta(),
                                                "CameraEventHistorySerializer")};
    // The operations are called directly with the event's key as an argument, so the path in the
    // request does not choose the event.
    auto request = [&](const std::string& method, const std::string& body) {
        http::Request r;
        r.method = method;
        r.path = "/api/cameraevents/";
        r.host = "testserver";
        r.user = http::AuthUser{std::to_string(u.id), u.username, true, false, true, {}};
        r.body = body;
        r.content_type = "application/json";
        return r;
    };
    const std::string id = std::to_string(e.id);
    auto r = request("PUT", R"({"ack": true})");
    auto resp = event::acknowledge_event<CameraEvent, CameraEventHistory>(r, s.event, id);
    ASSERT_EQ(resp.status, 200) << resp.body;
    // Read again from the database, since "e" still holds the event as it was before the request.
    auto acked = all_camera_events().get("id", Value(e.id));
    EXPECT_TRUE(acked.ackTime);
    EXPECT_EQ(acked.ackUser_id, u.id);
    EXPECT_EQ(nlohmann::json::parse(resp.body)["camera"], c.id);

    r = request("POST", R"({"comment": "cable replaced"})");
    resp = event::add_event_comments<CameraEvent, CameraEventComment, CameraEventHistory>(
        r, s.comment, id);
    ASSERT_EQ(resp.status, 201) << resp.body;
    r = request("GET", "");
    resp = event::get_event_comments<CameraEvent, CameraEventComment>(r, s.comment, id);
    auto comments = nlohmann::json::parse(resp.body);
    ASSERT_EQ(comments.size(), 1u) << resp.body;
    EXPECT_EQ(comments[0]["comment"], "cable replaced");
    r = request("GET", "");
    resp = event::get_event_history<CameraEvent, CameraEventHistory>(r, s.history, id);
    std::vector<std::string> actions;
    for (const auto& row : nlohmann::json::parse(resp.body)) actions.push_back(row["action_type"]);
    // Both operations leave an entry of their own in the history, and the list gives the oldest
    // first.
    EXPECT_EQ(actions, (std::vector<std::string>{"Acknowledged", "Comment"}));

    // An event of a camera the user cannot see is answered as a missing one.
    r = request("PUT", R"({"ack": true})");
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_THROW((event::acknowledge_event<CameraEvent, CameraEventHistory>(
                     r, s.event, std::to_string(other.id))),
                 rest::ApiError);
    // The refusal must come before any write, so the hidden event stays unacknowledged.
    EXPECT_FALSE(all_camera_events().get("id", Value(other.id)).ackTime);
}

// Only the parameterized tests are repeated for each engine.
INSTANTIATE_TEST_SUITE_P(Engines, CameraEventsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
