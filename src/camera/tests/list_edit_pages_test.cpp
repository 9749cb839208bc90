// The camera list with its stored and address filters, the recording-mode filter and the CSV
// file; the edit page's profile images and supplemental text; the pages the single-page
// application draws; the detail page of a camera whose recorder the user may not see.
#include <set>

#include "camera/forms.hpp"
#include "camera/tests/pages_fixture.hpp"
#include "camera/visibility.hpp"
#include "image/models.hpp"
#include "organization/visibility.hpp"
#include "server/events_web.hpp"
#include "utils/helpers.hpp"
#include "versioning/models.hpp"

namespace kestrane::camera::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The column keys of a rendered list table, in order.
std::vector<std::string> columns_of(const std::string& html) {
    std::vector<std::string> out;
    const std::string mark = "data-column=\"";
    for (auto at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
        auto begin = at + mark.size();
        out.push_back(html.substr(begin, html.find('"', begin) - begin));
    }
    return out;
}

std::set<std::int64_t> rows_of(const std::string& html) {
    std::set<std::int64_t> out;
    const std::string mark = "data-pk=\"";
    for (auto at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1))
        out.insert(std::stoll(html.substr(at + mark.size())));
    return out;
}

// A week's schedule whose every hour holds `mode`.
std::string every_hour(std::uint8_t mode) {
    return recording_schedule_text(std::vector<std::uint8_t>(168, mode));
}

class CameraListPageTest : public CameraPagesTest {
  protected:
    Camera scheduled(const std::string& name, std::optional<std::string> schedule) {
        Camera c = camera(recorder, next_channel_++, name);
        c.recordingSchedule = std::move(schedule);
        c.save();
        return c;
    }
    int next_channel_ = 20;
};

TEST_P(CameraListPageTest, ANewUsersListShowsTheDefaultColumnsOfTheVisibleCameras) {
    auto c = logged_in("viewer");
    auto page = c.get("/cameras/");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    EXPECT_THAT(columns_of(page.body),
                ElementsAre("status", "name", "ipaddr", "server_name", "mac", "status_name",
                            "lastConnection", "lastRecordedVideo"));
    EXPECT_EQ(rows_of(page.body), std::set<std::int64_t>{cam.id});
    // The health status is the status's icon in its colour, the status column its name.
    EXPECT_THAT(page.body,
                HasSubstr("<span class=\"status-icon text-success\" title=\"Monitoring\">"
                          "<i class=\"bi bi-camera-video icon-video-cam\">"));
    EXPECT_THAT(page.body, HasSubstr(">Monitoring</td>"));
    // Rows lead to the camera's page by its slug; the partial shows the same rows.
    EXPECT_THAT(page.body, HasSubstr("href=\"/camera/cam-1/\""));
    auto part = c.get("/camerasrefresh/");
    ASSERT_EQ(part.status, 200);
    EXPECT_EQ(rows_of(part.body), std::set<std::int64_t>{cam.id});
    EXPECT_THAT(part.body, Not(HasSubstr("<html")));
    // A removed recorder's cameras are not listed.
    auto gone = server("rec-gone", branch.id);
    auto orphan = camera(gone, 1, "Orphan");
    gone.remove();
    EXPECT_EQ(rows_of(c.get("/cameras/").body), std::set<std::int64_t>{cam.id});
    (void)orphan;
}

TEST_P(CameraListPageTest, StoredAndAddressFiltersAndTheRecordingModeInMemory) {
    const auto& utc = *date::locate_zone("UTC");
    set_host_clock(
        {.now = [] { return fdb::parse_datetime("2026-03-07 10:00:00"); }, .zone = &utc});
    auto gate_motion = scheduled("Gate motion", every_hour(1));
    auto gate_free = scheduled("Gate free", every_hour(2));
    auto gate_none = scheduled("Gate unscheduled", std::nullopt);
    auto yard_motion = scheduled("Yard motion", every_hour(1));
    auto c = logged_in("viewer");

    struct Case {
        std::string query;
        std::set<std::int64_t> rows;
    } cases[] = {
        {"?name_filter=Gate%20", {gate_motion.id, gate_free.id, gate_none.id}},
        {"?recordingMode_filter=Motion", {gate_motion.id, yard_motion.id}},
        {"?recordingMode_filter=Motion&name_filter=Gate", {gate_motion.id}},
        {"?recordingMode_filter=Free&name_filter=yard", {}},
        {"?recordingMode_filter=Off", {}},
        // A status filter lists the ids of the statuses it keeps.
        {"?status_name_ms_filter=1,3&name_filter=Yard", {yard_motion.id}},
        {"?status_name_ms_filter=2&name_filter=Yard", {}},
    };
    for (const auto& k : cases) {
        auto page = c.get("/cameras/" + k.query);
        ASSERT_EQ(page.status, 200) << k.query;
        EXPECT_EQ(rows_of(page.body), k.rows) << k.query;
    }
    // The mode filter pages the rows it keeps and counts them.
    auto one = c.get("/cameras/?recordingMode_filter=Motion&p=1&page=2");
    EXPECT_EQ(rows_of(one.body), std::set<std::int64_t>{yard_motion.id});
    EXPECT_THAT(one.body, HasSubstr("2 cameras, page 2 of 2"));

    // Stored filters apply when the address carries none; the address's win over them.
    auto form = c.get("/cameras/");
    auto saved = post(c, "/cameras/",
                      {{"results_per_page", "25"},
                       {"name_filter", "Gate"},
                       {"recordingMode_filter", "Motion"},
                       {"show_name", "on"},
                       {"show_status", "on"}});
    ASSERT_EQ(saved.status, 302) << saved.body.substr(0, 400);
    EXPECT_EQ(rows_of(c.get("/cameras/").body), std::set<std::int64_t>{gate_motion.id});
    EXPECT_EQ(rows_of(c.get("/cameras/?name_filter=Yard").body),
              std::set<std::int64_t>{yard_motion.id});
    EXPECT_THAT(columns_of(c.get("/cameras/").body), ElementsAre("status", "name"));
    set_host_clock({});
}

TEST_P(CameraListPageTest, ACameraWithTwoFirmwareVersionsIsOneRow) {
    versioning::Platform platform;
    platform.name = "linux";
    fdb::save(platform);
    std::vector<std::int64_t> versions;
    for (const char* name : {"2.4.1", "3.0.0"}) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = versioning::CAMERA_FIRMWARE;
        v.platform_id = platform.id;
        fdb::save(v);
        versions.push_back(v.id);
    }
    fdb::add_related(cam, "productVersions", versions);
    auto c = logged_in("viewer");
    for (const char* path : {"/cameras/?show_productVersions_name=on&show_name=on",
                             "/cameras/?productVersions_name_filter=.&show_name=on",
                             "/cameras/?sort=productVersions_name"}) {
        auto page = c.get(path);
        ASSERT_EQ(page.status, 200) << path;
        EXPECT_EQ(rows_of(page.body), std::set<std::int64_t>{cam.id}) << path;
        EXPECT_THAT(page.body, HasSubstr("1 cameras, page 1 of 1")) << path;
    }
}

TEST_P(CameraListPageTest, TheCsvFileLeavesOutTheStatusIcon) {
    auto c = logged_in("viewer");
    auto csv = c.get("/cameras/?cameras=csv");
    ASSERT_EQ(csv.status, 200);
    EXPECT_THAT(csv.header("content-type"), HasSubstr("text/csv"));
    const std::string head = csv.body.substr(0, csv.body.find("\r\n"));
    EXPECT_EQ(head,
              "name,address,server name,MAC address,status,last connection,last recorded video");
    EXPECT_THAT(csv.body, HasSubstr("Gate"));
    EXPECT_THAT(csv.body, HasSubstr(",Monitoring,"));
    EXPECT_THAT(csv.body, Not(HasSubstr("Far")));
}

TEST_P(CameraListPageTest, ListAndDetailPagesSendAsManyStatementsForTwelveRowsAsForTwo) {
    auto add_rows = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto c = scheduled("Row " + std::to_string(next_channel_), every_hour(1));
            CameraEvent e;
            e.server_id = c.server_id;
            e.camera_id = cam.id;
            e.cameraEventType_id = EVENT_VIDEO_LOSS;
            e.startTime = fdb::now() - std::chrono::minutes(i + 1);
            e.save();
            CameraAlert a;
            a.event_id = e.id;
            a.user_id = viewer.id;
            a.save();
        }
    };
    auto c = logged_in("viewer");
    const std::vector<std::string> pages = {
        "/cameras/?p=25",
        "/cameras/?p=25&recordingMode_filter=Motion",
        "/camerasrefresh/?p=25",
        "/cameraevents/?display_type=4&p=25",
        "/listcameraalerts/?display_type=4&p=25",
        "/camera/cam-1/",
    };
    auto statements = [&](const std::string& path) {
        const auto before = fdb::statements_sent_total();
        auto r = c.get(path);
        EXPECT_EQ(r.status, 200) << path;
        return fdb::statements_sent_total() - before;
    };
    add_rows(1);
    for (const auto& path : pages) statements(path);  // the preference rows are made once
    std::vector<std::uint64_t> few, many;
    add_rows(1);
    for (const auto& path : pages) few.push_back(statements(path));
    add_rows(10);
    for (const auto& path : pages) many.push_back(statements(path));
    EXPECT_EQ(few, many);
}

TEST_P(CameraListPageTest, AlertAndEventRowsOfferTheirActionsAsFormsAndNameWhoAcknowledged) {
    auto event_of = [&](std::optional<std::int64_t> ack_user, bool acked) {
        CameraEvent e;
        e.server_id = cam.server_id;
        e.camera_id = cam.id;
        e.cameraEventType_id = EVENT_VIDEO_LOSS;
        e.startTime = fdb::now() - std::chrono::minutes(3);
        if (acked) e.ackTime = fdb::now();
        e.ackUser_id = ack_user;
        e.save();
        CameraAlert a;
        a.event_id = e.id;
        a.user_id = viewer.id;
        a.save();
        return std::make_pair(e, fdb::objects<CameraAlert>().get("id", Value(a.id)));
    };
    auto [open, open_alert] = event_of(std::nullopt, false);
    auto [automatic, automatic_alert] = event_of(std::nullopt, true);
    auto [by_vera, by_vera_alert] = event_of(viewer.id, true);
    auto c = logged_in("viewer");
    auto page = c.get(
        "/listcameraalerts/?display_type=4&show_event_ackUser_username=on"
        "&show_action_link=on&show_id=on");
    ASSERT_EQ(page.status, 200);
    auto row = [&](std::int64_t alert_id) {
        const std::string mark = "data-pk=\"" + std::to_string(alert_id) + "\"";
        auto at = page.body.find(mark);
        EXPECT_NE(at, std::string::npos) << alert_id;
        if (at == std::string::npos) return std::string();
        return page.body.substr(at, page.body.find("</tr>", at) - at);
    };
    const std::string id = std::to_string(open.id);
    EXPECT_THAT(row(open_alert.id), HasSubstr("action=\"/acknowledgecameraevent/" + id + "/\""));
    EXPECT_THAT(row(open_alert.id),
                HasSubstr("<i class=\"icon-check bi bi-check-lg\" title=\"Acknowledge event\">"));
    EXPECT_THAT(row(open_alert.id),
                HasSubstr("action=\"/deletecameraalert/" + open_alert.slug + "/\""));
    EXPECT_THAT(row(open_alert.id), HasSubstr("name=\"csrfmiddlewaretoken\""));
    EXPECT_THAT(row(open_alert.id), HasSubstr("href=\"/cameraevent/" + id + "\""));
    EXPECT_THAT(row(automatic_alert.id),
                HasSubstr("action=\"/unacknowledgecameraevent/" + std::to_string(automatic.id)));
    EXPECT_THAT(row(automatic_alert.id), HasSubstr("<td>Automatic</td>"));
    EXPECT_THAT(row(by_vera_alert.id), HasSubstr("<td>Vera Viewer</td>"));
    EXPECT_THAT(row(by_vera_alert.id), HasSubstr("icon-trash"));

    auto events = c.get(
        "/cameraevents/?display_type=4&show_ackUser_username=on"
        "&show_action_link=on&show_id=on");
    EXPECT_THAT(events.body, HasSubstr("action=\"/acknowledgecameraevent/" + id + "/\""));
    EXPECT_THAT(events.body, Not(HasSubstr("deletecameraalert")));
    EXPECT_THAT(events.body, HasSubstr("<td>Vera Viewer</td>"));
    EXPECT_THAT(events.body, HasSubstr("href=\"/cameraevent/" + id + "\""));
}

TEST_P(CameraListPageTest, ABulkDeleteUndoneTwoSecondsOffRestoresNothing) {
    CameraEvent e;
    e.server_id = cam.server_id;
    e.camera_id = cam.id;
    e.cameraEventType_id = EVENT_VIDEO_LOSS;
    e.startTime = fdb::now();
    e.save();
    CameraAlert a;
    a.event_id = e.id;
    a.user_id = viewer.id;
    a.save();
    auto removed = [&] {
        return fdb::objects<CameraAlert>().get("id", Value(a.id)).removalDate.has_value();
    };
    auto c = logged_in("viewer");
    ASSERT_EQ(post(c, "/bulkremovecameraalerts/?display_type=4", {}).status, 302);
    ASSERT_TRUE(removed());
    const auto when = std::chrono::floor<std::chrono::seconds>(
        *fdb::objects<CameraAlert>().get("id", Value(a.id)).removalDate);
    auto undo_at = [&](fdb::DateTime t) {
        std::string text = fdb::format_datetime(t).substr(0, 19);
        text[10] = ' ';
        return post(c, "/undobulkremovecameraalerts/?removalDate=" + http::percent_encode(text),
                    {});
    };
    EXPECT_EQ(undo_at(when + std::chrono::seconds(2)).status, 302);
    EXPECT_TRUE(removed()) << "two seconds off";
    EXPECT_EQ(undo_at(when - std::chrono::seconds(2)).status, 302);
    EXPECT_TRUE(removed());
    EXPECT_EQ(undo_at(when).status, 302);
    EXPECT_FALSE(removed());
}

// The edit page's posts, as the browser sends the form: multipart with the form sets'
// management fields.
class CameraEditPageTest : public CameraPagesTest {
  protected:
    struct Part {
        std::string name, value, file_name;  // a file when file_name is set
    };
    ht::ClientResponse post_edit(ht::Client& c, const std::string& slug, std::vector<Part> parts) {
        parts.push_back({"csrfmiddlewaretoken", c.cookies()["csrftoken"], ""});
        const std::string b = "kn-edit-boundary";
        std::string body;
        for (const auto& p : parts) {
            body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
            if (!p.file_name.empty())
                body +=
                    "; filename=\"" + p.file_name + "\"\r\nContent-Type: application/octet-stream";
            body += "\r\n\r\n" + p.value + "\r\n";
        }
        body += "--" + b + "--\r\n";
        return c.request("POST", "/editcamera/" + slug + "/", body,
                         "multipart/form-data; boundary=" + b, {});
    }
    static std::vector<Part> management(int images, int stored, int supplemental_stored = 0) {
        return {{"cameraimage_set-TOTAL_FORMS", std::to_string(images), ""},
                {"cameraimage_set-INITIAL_FORMS", std::to_string(stored), ""},
                {"camerasupplemental-TOTAL_FORMS", "1", ""},
                {"camerasupplemental-INITIAL_FORMS", std::to_string(supplemental_stored), ""}};
    }
    std::vector<CameraImage> profile_images(const Camera& c) {
        return fdb::objects<CameraImage>()
            .filter("camera", Value(c.id))
            .filter("dataType", Value(image::IMAGE_TYPE_DEFAULT))
            .order_by({"id"})
            .all();
    }
    CameraImage stored_image(const Camera& c, const std::string& path,
                             std::int64_t kind = image::IMAGE_TYPE_DEFAULT) {
        CameraImage i;
        i.camera_id = c.id;
        i.imagePath = path;
        i.imageData = fdb::Blob{'x'};
        i.dataType_id = kind;
        fdb::save(i);
        return i;
    }
    static std::string png() {
        return utils::base64_decode(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
            "M9QDwADhgGAWjR9awAAAABJRU5E"
            "rkJggg==");
    }
};

TEST_P(CameraEditPageTest, StoresAnUploadedImageAsJpegAndTheSupplementalText) {
    auto c = logged_in("viewer");
    auto page = c.get("/editcamera/cam-1/");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    EXPECT_THAT(page.body, HasSubstr("name=\"cameraimage_set-0-image_file\" accept=\"image/*\""));
    EXPECT_THAT(page.body, HasSubstr("Camera Image"));
    EXPECT_THAT(page.body, HasSubstr("id=\"no-profile-image\""));

    auto parts = management(1, 0);
    parts.push_back({"cameraimage_set-0-image_file", png(), "gate.png"});
    parts.push_back({"camerasupplemental-0-additionalData", "Pole 7, north side", ""});
    auto saved = post_edit(c, "cam-1", parts);
    ASSERT_EQ(saved.status, 302) << saved.body.substr(0, 600);
    EXPECT_EQ(saved.header("location"), "/camera/cam-1/");
    auto images = profile_images(cam);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_THAT(images[0].imagePath, ::testing::EndsWith(".png"));
    ASSERT_TRUE(images[0].imageData);
    ASSERT_GE(images[0].imageData->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*images[0].imageData)[0]), 0xFF) << "stored as JPEG";
    EXPECT_EQ(static_cast<unsigned char>((*images[0].imageData)[1]), 0xD8);
    EXPECT_EQ(fdb::objects<CameraSupplemental>().get("camera", Value(cam.id)).additionalData,
              "Pole 7, north side");

    // The stored form replaces its own row's picture, or deletes it; the text is changed in
    // place.
    parts = management(2, 1, 1);
    parts.push_back({"cameraimage_set-0-id", std::to_string(images[0].id), ""});
    parts.push_back({"cameraimage_set-0-image_file", png(), "again.png"});
    parts.push_back({"camerasupplemental-0-additionalData", "Moved", ""});
    ASSERT_EQ(post_edit(c, "cam-1", parts).status, 302);
    auto now = profile_images(cam);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].id, images[0].id);
    EXPECT_NE(now[0].imagePath, images[0].imagePath);
    EXPECT_EQ(fdb::objects<CameraSupplemental>().get("camera", Value(cam.id)).additionalData,
              "Moved");
    parts = management(2, 1, 1);
    parts.push_back({"cameraimage_set-0-id", std::to_string(images[0].id), ""});
    parts.push_back({"cameraimage_set-0-DELETE", "on", ""});
    parts.push_back({"camerasupplemental-0-additionalData", "Moved", ""});
    ASSERT_EQ(post_edit(c, "cam-1", parts).status, 302);
    EXPECT_TRUE(profile_images(cam).empty());
}

TEST_P(CameraEditPageTest, RefusesAFourthImageAFileThatIsNoImageAndOtherCamerasRows) {
    std::vector<CameraImage> three;
    for (const char* path : {"a.jpg", "b.jpg", "c.jpg"}) three.push_back(stored_image(cam, path));
    // Images of other kinds are not profile images and are not offered.
    auto reference = stored_image(cam, "ref.jpg", image::IMAGE_TYPE_REFERENCE);
    auto theirs = stored_image(far, "far.jpg");
    auto c = logged_in("viewer");

    auto page = c.get("/editcamera/cam-1/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("name=\"cameraimage_set-TOTAL_FORMS\" value=\"3\""));
    EXPECT_THAT(page.body, HasSubstr("cameraimage_set-2-image_file"));
    EXPECT_THAT(page.body, Not(HasSubstr("cameraimage_set-3-")));
    EXPECT_THAT(page.body, Not(HasSubstr("ref.jpg")));
    EXPECT_THAT(page.body, Not(HasSubstr("no-profile-image")));

    auto with_ids = [&](std::vector<Part> parts) {
        for (std::size_t i = 0; i < three.size(); ++i)
            parts.push_back(
                {"cameraimage_set-" + std::to_string(i) + "-id", std::to_string(three[i].id), ""});
        return parts;
    };
    struct Case {
        std::vector<Part> parts;
        const char* shown;
    } refused[] = {
        {[&] {
             auto p = with_ids(management(4, 3));
             p.push_back({"cameraimage_set-3-image_file", png(), "fourth.png"});
             return p;
         }(),
         "Please submit at most 3 forms."},
        {[&] {
             auto p = with_ids(management(3, 3));
             p.push_back({"cameraimage_set-1-image_file", "%PDF-1.7 not an image", "plan.pdf"});
             return p;
         }(),
         "Invalid image data."},
        {[&] {
             auto p = management(1, 1);
             p.push_back({"cameraimage_set-0-id", std::to_string(theirs.id), ""});
             p.push_back({"cameraimage_set-0-DELETE", "on", ""});
             return p;
         }(),
         "Select a valid choice."},
        {{{"cameraimage_set-TOTAL_FORMS", "x", ""}},
         "ManagementForm data is missing or has been tampered with."},
    };
    for (const auto& k : refused) {
        auto r = post_edit(c, "cam-1", k.parts);
        EXPECT_EQ(r.status, 200) << k.shown;
        EXPECT_THAT(r.body, HasSubstr(k.shown));
    }
    auto images = profile_images(cam);
    ASSERT_EQ(images.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(images[i].imagePath, three[i].imagePath);
        EXPECT_EQ(images[i].imageData, three[i].imageData);
    }
    EXPECT_EQ(fdb::objects<CameraImage>().filter("id", Value(theirs.id)).count(), 1);
    EXPECT_EQ(fdb::objects<CameraImage>().filter("id", Value(reference.id)).count(), 1);

    // Another group's camera has no edit page for this user.
    EXPECT_EQ(c.get("/editcamera/cam-far/").status, 404);
    EXPECT_EQ(post_edit(c, "cam-far", management(1, 0)).status, 404);
}

class CameraSinglePagesTest : public CameraPagesTest {
  protected:
    void SetUp() override {
        CameraPagesTest::SetUp();
        if (IsSkipped() || !tdb_) return;
        server::declare_event_scopes();
        server::install_server_event_pages(server_->app(), "/accounts/login/");
    }
};

TEST_P(CameraSinglePagesTest, TheSinglePageApplicationDrawsTheInspectionListAndEventPages) {
    auto c = logged_in("viewer");
    for (const char* path : {"/camerainspection/", "/cameraevent/12", "/serverevent/12"}) {
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_THAT(page.body, HasSubstr("<html")) << path;
        auto away = client().get(path);
        EXPECT_EQ(away.status, 302) << path;
        EXPECT_THAT(away.header("location"), HasSubstr("/accounts/login/")) << path;
    }
    EXPECT_EQ(c.get("/cameraevent/x1").status, 404);
}

TEST_P(CameraSinglePagesTest, ACameraWhoseRecordersGroupIsHiddenAnswers403) {
    // The site's camera rule admits only cameras of visible recorders; a rule that admits more
    // (any camera of a recorder the user cannot see) meets the detail pages' own check.
    organization::register_visibility(
        Camera::meta().key(), [](const organization::EnterpriseUser& u, fdb::Database& d) {
            return visible_cameras_condition(u, d) | fdb::Q("name", Value("Far"));
        });
    auto c = logged_in("viewer");
    EXPECT_EQ(c.get("/camera/cam-far/").status, 403);
    EXPECT_EQ(c.get("/cameradetailrefresh/cam-far/").status, 403);
    EXPECT_EQ(c.get("/camera/cam-1/").status, 200);
    organization::register_visibility(Camera::meta().key(), visible_cameras_condition);
    EXPECT_EQ(c.get("/camera/cam-far/").status, 404);
}

TEST(CameraPreferenceForms, TheInspectionListShowsEveryColumnAndOffersBothStatusLists) {
    register_list_preferences();
    auto prefs = CameraInspectionListPreferences();
    tables::PreferenceRecord record;
    auto form = tables::make_preference_form(*prefs, CameraInspectionListPreferencesForm(), record);
    EXPECT_EQ(form.field("show_status"), nullptr);
    for (const char* name : {"show_name", "show_camerainspection_status"}) {
        ASSERT_NE(form.field(name), nullptr) << name;
        EXPECT_EQ(form.field(name)->widget, forms::Widget::Hidden) << name;
    }
    // A posted "off" stays on.
    form.bind({{"results_per_page", "10"}, {"show_name", ""}});
    ASSERT_TRUE(form.is_valid()) << form.errors().begin()->second.front();
    EXPECT_EQ(form.cleaned_data()["show_name"], true);
    record.values["show_status"] = false;
    tables::apply_preference_form(*prefs, form, record);
    EXPECT_EQ(record.get("show_status"), fdb::Value(false)) << "left as stored";

    auto labels = [](const forms::Form& f, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& ch : *f.field(name)->choices()) out.push_back(ch.label);
        return out;
    };
    EXPECT_THAT(labels(form, "camerainspection_status_ms_filter"),
                ElementsAre("Good", "Bad", "Fixed", "Not Inspected", "Needs Review"));
    const std::vector<std::string> statuses{"Monitoring", "Motion", "Video loss", "Locating",
                                            "Video loss (Analog)"};
    EXPECT_EQ(labels(form, "status_name_ms_filter"), statuses);
    auto cameras =
        tables::make_preference_form(*CameraListPreferences(), CameraListPreferencesForm(), record);
    EXPECT_EQ(labels(cameras, "status_name_ms_filter"), statuses);
    EXPECT_NE(cameras.field("show_status"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, CameraListPageTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, CameraEditPageTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, CameraSinglePagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
