// A camera's image and inspection-data endpoints over loopback HTTP: uploads as they are
// stored, refused and replaced, profile images fetched and deleted, reference images from the
// snapshot source, inspection comments with their history, and the inspection settings; all
// of it only for cameras the user may see.
#include <Poco/Base64Encoder.h>
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "camera/image_api.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "framework/app/app.hpp"
#include "framework/http/tests/test_support.hpp"
#include "inspection/app.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "utils/helpers.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::camera::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
using json = nlohmann::ordered_json;

// An encoded picture of that size with a diagonal gradient, so that scaling changes it.
std::string picture(int width, int height, const std::string& ext, int channels = 3) {
    // cv::Mat takes rows before columns, so height comes first here and y comes first in every
    // at() below.
    cv::Mat m(height, width, channels == 1 ? CV_8UC1 : CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The sum wraps at 256: x = 200 and y = 100 give 300 % 256 = 44, and the second
            // channel then holds 255 - 44 = 211. The cast is needed because the braces of Vec3b
            // refuse a narrowing from int.
            const auto v = static_cast<unsigned char>((x + y) % 256);
            if (channels == 1)
                m.at<unsigned char>(y, x) = v;
            else
                m.at<cv::Vec3b>(y, x) = {v, static_cast<unsigned char>(255 - v), 128};
        }
    std::vector<unsigned char> out;
    // The extension alone picks the encoder, so the same pixels can be had as PNG, JPEG or BMP.
    cv::imencode(ext, m, out);
    return {out.begin(), out.end()};
}

// Wraps the bytes as a matrix of one row without copying them, which is why the const_cast is
// needed; imdecode only reads them. IMREAD_UNCHANGED keeps the channel count of the file. The
// default flag would turn a grey picture into three channels and make the later channel checks
// pass for any input.
cv::Mat decoded(const std::string& bytes) {
    return cv::imdecode(
        cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
        cv::IMREAD_UNCHANGED);
}
cv::Mat decoded(const fdb::Blob& bytes) {
    return decoded(std::string(bytes.begin(), bytes.end()));
}
// The length is tested first so that the three indexes stay within the blob. FF D8 opens a JPEG
// stream and the following FF begins its next marker.
bool is_jpeg(const fdb::Blob& bytes) {
    return bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// Builds the credentials for an account made by account(), which gives each user the same
// password; the two places must agree or each request fails to log in.
std::string basic(const std::string& user) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ":Cam#Pass1";
    // Base64 works on groups of three bytes, so the encoder holds back an unfinished group.
    // close() writes it with its padding and has to come before out.str(), or the header would
    // lose its last characters.
    enc.close();
    return "Basic " + out.str();
}

// Runs a real web server on a loopback port against the same database the fixture writes to. Tests
// prepare rows directly, send requests through call() and its two wrappers, and then read the
// tables again, so an answer and its stored effect are checked apart from each other.
class ImageApiTest : public CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        // The base fixture may skip the test or leave no database. Nothing below may run then, and
        // server_ stays null, which TearDown() allows for.
        if (IsSkipped() || !tdb_) return;
        logger_ = ht::quiet_logger("camera-image-api");
        // The two groups set up the visibility rule: recorder and cameras belong to the first, so
        // its user sees them, while the user of the second sees none of them.
        branch = group("Branch");
        elsewhere = group("Elsewhere");
        viewer = account("viewer", branch.id, "Vera", "Viewer");
        outsider = account("outsider", elsewhere.id, "Otto", "Outsider");
        recorder = server("rec-branch", branch.id);
        // The device numbers 7 and 8 tell the two cameras apart on the one recorder. The 7 comes
        // back in the reference image test as serverDeviceGuid.
        cam = slugged(camera(recorder, 7), "cam-1");
        sibling = slugged(camera(recorder, 8), "cam-2");

        // Declarations are kept outside the fixture object and would outlive it, so they are
        // cleared before being made again for this test, and cleared once more in TearDown().
        framework::scope::reset_for_tests();
        organization::declare_scopes();
        declare_scopes();
        inspection::declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so that runs side by side do not collide;
        // call() asks the server which one it got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The test parameter supplies the scheme and the base fixture the rest, so the server
        // opens the very database in which the rows above were saved.
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        web_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // This shared_ptr constructor takes an empty owner and a bare pointer: the result points
        // at the server's authenticator but owns nothing and will not delete it. It is valid only
        // while server_ lives.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        // The tests send Basic credentials over plain HTTP, so the API has to be told to accept
        // them there.
        api_.settings().basic_over_http = true;
        web_->install(server_->app(), auth, {.shared_api = &api_});
        // The camera routes go onto api_ before api_ is installed in the server's router, and
        // start() comes last, so no request can arrive while the routes are still being put
        // together.
        register_camera_image_api(api_);
        api_.install(server_->app().router());
        server_->start();
    }
    // This runs even when SetUp() returned early, hence the null check. The server stops first, so
    // no request is being handled while the snapshot source, the scopes and finally the database
    // are taken away. Clearing the source also drops a lambda that refers to locals of a finished
    // test.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        set_snapshot_source({});
        framework::scope::reset_for_tests();
        CameraDbTest::TearDown();
    }

    organization::EnterpriseUser account(const std::string& name, std::int64_t group_id,
                                         const std::string& first, const std::string& last) {
        organization::EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.first_name = first;
        u.last_name = last;
        u.group_id = group_id;
        // Administrators of their group: each sees the recorders and cameras below it.
        u.is_superuser = true;
        // The password is set before the save so that it is part of the stored row. The saved
        // object is what the caller gets, because tests go on to use its id.
        organization::set_password(u, "Cam#Pass1");
        fdb::save(u);
        return u;
    }
    // Works on its own copy, so the caller must keep the returned camera; the one passed in still
    // has its old slug.
    Camera slugged(Camera c, const std::string& slug) {
        c.slug = slug;
        c.save();
        return c;
    }

    struct Answer {
        int status = 0;
        std::string content_type;
        std::string body;
        std::string retry_after;
        // Throws when the body is not JSON. Tests therefore check the status first wherever a
        // plain text or empty body is possible.
        json parsed() const { return json::parse(body); }
    };
    // The path is appended as it stands, so percent-encoding is up to the caller. Each call opens
    // its own client and shares no connection, which lets several threads of one test use it at
    // the same time.
    Answer call(const std::string& method, const std::string& path, const std::string& user,
                const std::string& body = "", const std::string& content_type = "") {
        ht::Client c("127.0.0.1", *server_->http_port());
        auto r = c.request(method, "/api/cameras/" + path, body, content_type,
                           {{"Authorization", basic(user)}});
        return {r.status, r.header("content-type"), r.body, r.header("retry-after")};
    }
    Answer send_json(const std::string& method, const std::string& path, const std::string& user,
                     const json& body) {
        return call(method, path, user, body.dump(), "application/json");
    }
    Answer upload(const std::string& slug, const std::string& file_name, const std::string& data,
                  const std::string& user = "viewer") {
        // The boundary must not occur in the picture data, since the server splits the body at it.
        // Within the body it is preceded by two dashes, and the last one is also followed by two.
        // The file name goes between the quotes unescaped, so it must contain no quote itself.
        const std::string b = "kn-boundary-7d1f";
        std::string body = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"imageData\"; filename=\"" +
                           file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           data + "\r\n--" + b + "--\r\n";
        return call("POST", slug + "/profile/image/", user, body,
                    "multipart/form-data; boundary=" + b);
    }
    // Kind 1 is what the profile endpoint stores and kind 2 what the reference endpoint stores.
    // Ordering by id makes "the first row" the same one in each read.
    std::vector<CameraImage> images(const Camera& c, std::int64_t kind) {
        return fdb::objects<CameraImage>()
            .filter("camera", Value(c.id))
            .filter("dataType", Value(kind))
            .order_by({"id"})
            .all();
    }
    template <class T>
    void set_created(const T& row, fdb::DateTime t) {
        // Writes the column straight in the table after the row has been saved. The object passed
        // in is const and keeps its former time, so a test that needs the new one must read the
        // row again.
        fdb::objects<T>().filter("id", Value(row.id)).core().update({{"created", Value(t)}});
    }

    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
    rest::ApiRouter api_{"api/"};
    organization::EnterpriseGroup branch, elsewhere;
    organization::EnterpriseUser viewer, outsider;
    server::Server recorder;
    Camera cam, sibling;
    // Numbers the authors made by the history test across several calls of its helper, so that no
    // user name is used twice.
    int count_ = 0;
};

TEST_P(ImageApiTest, AnUploadIsFittedStoredAsJpegAndReplacesTheRowOfItsKind) {
    auto r = upload("cam-1", "site/view.png", picture(4000, 3000, ".png"));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, "");
    auto rows = images(cam, 1);
    ASSERT_EQ(rows.size(), 1u);
    // A copy, because rows is assigned anew below while the old id and path are still needed for
    // comparison.
    const CameraImage first = rows[0];
    // The stored path is a random version 4 UUID (the fixed 4 and the 8, 9, a or b are its version
    // and variant marks) plus the extension of the uploaded name. Folder and base name of
    // "site/view.png" do not survive, and the extension stays .png although the data is now JPEG.
    EXPECT_TRUE(std::regex_match(
        first.imagePath,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
        << first.imagePath;
    ASSERT_TRUE(is_jpeg(*first.imageData));
    cv::Mat stored = decoded(*first.imageData);
    // The picture has to fit 1920 x 1080: the factors are 0.48 and 0.36, the smaller one wins, and
    // 4000 x 3000 becomes 1440 x 1080.
    EXPECT_EQ(stored.cols, 1440);
    EXPECT_EQ(stored.rows, 1080);
    EXPECT_EQ(stored.channels(), 3);

    // A small grey picture replaces data and path of the same row and is not enlarged.
    r = upload("cam-1", "small.jpeg", picture(640, 480, ".jpg", 1));
    ASSERT_EQ(r.status, 201) << r.body;
    rows = images(cam, 1);
    ASSERT_EQ(rows.size(), 1u);
    // The same id with a new path shows that the row was updated in place, while the address of
    // the former picture no longer leads to this one.
    EXPECT_EQ(rows[0].id, first.id);
    EXPECT_NE(rows[0].imagePath, first.imagePath);
    EXPECT_THAT(rows[0].imagePath, ::testing::EndsWith(".jpeg"));
    stored = decoded(*rows[0].imageData);
    EXPECT_EQ(stored.cols, 640);
    EXPECT_EQ(stored.rows, 480);
    // decoded() would report one channel had the grey picture been stored as it came.
    EXPECT_EQ(stored.channels(), 3) << "stored as RGB";
    EXPECT_TRUE(images(cam, 2).empty()) << "other kinds untouched";
}

TEST_P(ImageApiTest, AProfileImageIsFetchedAndDeletedOnlyByItsCameraAndPath) {
    ASSERT_EQ(upload("cam-1", "a.png", picture(320, 200, ".png")).status, 201);
    ASSERT_EQ(upload("cam-2", "b.png", picture(64, 48, ".png")).status, 201);
    // The endpoints answer an upload with an empty body, so the generated paths have to be read
    // from the table.
    const CameraImage mine = images(cam, 1).at(0);
    const CameraImage theirs = images(sibling, 1).at(0);

    auto r = call("GET", "cam-1/profile/" + mine.imagePath + "/image/", "viewer");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto data = utils::base64_decode(r.parsed().at("imageData").get<std::string>());
    // The reply carries the stored bytes unchanged, without a second encoding; the size check
    // below adds that imageData is its only field.
    EXPECT_EQ(fdb::Blob(data.begin(), data.end()), *mine.imageData);
    EXPECT_EQ(r.parsed().size(), 1u);

    // No such image: 204 without a body, whether the path is unknown or another camera's.
    for (const std::string& path : {theirs.imagePath, std::string("no-such.png")}) {
        r = call("GET", "cam-1/profile/" + path + "/image/", "viewer");
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_EQ(r.body, "") << path;
    }
    // A path of other characters than letters, digits, "_", "." and "-" is no image's address.
    for (const std::string& path : {std::string("a%20b.png"), std::string("a%27b.png")})
        EXPECT_EQ(call("GET", "cam-1/profile/" + path + "/image/", "viewer").status, 404) << path;
    EXPECT_EQ(call("GET", "cam%201/inspections/settings/", "viewer").status, 404);
    // Deleting differs from fetching here: a path that does not belong to the camera is an error
    // with a text, not an empty 204. The row count afterwards proves that the sibling's picture
    // was not removed by way of cam-1.
    r = call("DELETE", "cam-1/profile/" + theirs.imagePath + "/image/", "viewer");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "No image found for camera with slug: cam-1");
    EXPECT_THAT(r.content_type, ::testing::StartsWith("text/plain"));
    EXPECT_EQ(images(sibling, 1).size(), 1u);

    r = call("DELETE", "cam-1/profile/" + mine.imagePath + "/image/", "viewer");
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(images(cam, 1).empty());
    // The second delete finds nothing and gets 400, so a client that repeats a successful delete
    // must expect that answer.
    EXPECT_EQ(call("DELETE", "cam-1/profile/" + mine.imagePath + "/image/", "viewer").status, 400);
}

TEST_P(ImageApiTest, UploadsTheRulesRefuseAnswer400WithTheRuleAndStoreNothing) {
    // A picture whose header states 8000 x 6251 pixels (just over 50 million) in a few kB.
    const std::string bomb = picture(8000, 6251, ".png", 1);
    // 8000 x 6251 is 50,008,000 pixels, yet the regular gradient compresses well. The check keeps
    // the upload itself small, so that the refusal is about the stated dimensions.
    ASSERT_LT(bomb.size(), 2'000'000u);
    std::string cut = picture(200, 100, ".png");
    // The front half still holds a valid header with the true size, so this file gets past a
    // header check and is refused only because its pixel data breaks off.
    cut.resize(cut.size() / 2);
    // Each row breaks one rule. The rows about names carry a good picture, so the name alone is
    // the reason; ".jpg" counts as a name without extension because nothing stands before its dot.
    // The rows about data carry an acceptable name.
    const struct {
        std::string name;
        std::string data;
        std::string text;
    } cases[] = {
        {"image", picture(20, 10, ".png"), "Missing file extension in image_data name"},
        {".jpg", picture(20, 10, ".jpg"), "Missing file extension in image_data name"},
        {"notes.jpg", "just some text, not a picture\n", "Invalid image data."},
        {"fake.png", "\x89PNG\r\n\x1a\n but nothing after the signature", "Invalid image data."},
        {"half.png", cut, "Invalid image data."},
        {"bomb.png", bomb, "Image too large: 8000 x 6251 pixels, more than 50000000."},
        {"long." + std::string(70, 'x'), picture(20, 10, ".png"), "File extension too long"},
    };
    for (const auto& c : cases) {
        auto r = upload("cam-1", c.name, c.data);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(r.body, "Error creating profile image for camera_slug cam-1: " + c.text)
            << c.name;
        EXPECT_THAT(r.content_type, ::testing::StartsWith("text/plain")) << c.name;
    }
    // One check after all the cases is enough, since a row stored by any of them would still be
    // there.
    EXPECT_TRUE(images(cam, 1).empty());
    // Without the file part the request is not one of this endpoint: the shared failure reply.
    auto r =
        call("POST", "cam-1/profile/image/", "viewer", "x=1", "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 500);
}

TEST_P(ImageApiTest, ACameraTheUserMayNotSeeIsNotFoundAndNothingIsWritten) {
    ASSERT_EQ(upload("cam-1", "a.png", picture(32, 24, ".png")).status, 201);
    const CameraImage mine = images(cam, 1).at(0);
    // An invisible camera and one that does not exist get the same text, so the answer does not
    // reveal which slugs are taken. The settings endpoints keep the same rule with their own
    // wording.
    const std::string access = "Access not allowed or camera not found with slug: ";
    struct Case {
        std::string method, path, body, text;
    };
    const Case cases[] = {
        {"GET", "cam-1/profile/" + mine.imagePath + "/image/", "", access + "cam-1"},
        {"DELETE", "cam-1/profile/" + mine.imagePath + "/image/", "", access + "cam-1"},
        {"POST", "cam-1/reference/image/", "", access + "cam-1"},
        {"GET", "cam-1/inspections/comments/", "", access + "cam-1"},
        {"POST", "cam-1/inspections/comments/", R"({"comment":"hi"})", access + "cam-1"},
        {"GET", "cam-1/inspections/settings/", "", "Cannot find camera with slug: cam-1"},
        {"PATCH", "cam-1/inspections/settings/", R"({"exclude":true})",
         "Cannot find camera with slug: cam-1"},
        {"GET", "no-such-cam/inspections/comments/", "", access + "no-such-cam"},
    };
    bool asked = false;
    // Records whether a snapshot was requested at all. A camera is contacted through this source,
    // so the visibility check has to come before it.
    set_snapshot_source([&](const Camera&, const server::Server&) {
        asked = true;
        return std::string();
    });
    for (const Case& c : cases) {
        // A content type is sent only together with a body, so the GET, DELETE and empty POST
        // cases look like ordinary requests.
        auto r =
            call(c.method, c.path, "outsider", c.body, c.body.empty() ? "" : "application/json");
        EXPECT_EQ(r.status, 400) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.text) << c.method << " " << c.path;
    }
    // Uploading needs a multipart body, which the table above cannot express, so it is tried
    // separately.
    auto r = upload("cam-1", "b.png", picture(32, 24, ".png"), "outsider");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, access + "cam-1");
    EXPECT_FALSE(asked) << "no snapshot is asked for an invisible camera";
    // The unchanged path covers two cases at once: the foreign DELETE left the row alone and the
    // foreign upload did not replace it.
    EXPECT_EQ(images(cam, 1).at(0).imagePath, mine.imagePath);
    EXPECT_EQ(fdb::objects<CameraInspectionComment>().count(), 0);
    // Reading settings creates them on first use, so a zero here also shows that the refused GET
    // was turned away before that step.
    EXPECT_EQ(fdb::objects<inspection::CameraInspectionPreferences>().count(), 0);
    // A removed camera is no longer among the visible ones.
    fdb::remove(cam);
    EXPECT_EQ(call("GET", "cam-1/inspections/comments/", "viewer").body, access + "cam-1");
}

TEST_P(ImageApiTest, AReferenceImageIsTheFittedSnapshotReplacingTheLastOne) {
    std::string reply;
    std::vector<std::string> asked;
    // The lambda refers to reply, so each request gets whatever the test put there last. The
    // recorded line shows which camera and which recorder the endpoint handed over.
    set_snapshot_source([&](const Camera& c, const server::Server& s) {
        asked.push_back(c.slug + " " + std::to_string(c.serverDeviceGuid) + " " +
                        std::to_string(s.id) + " " + std::to_string(s.importer_id));
        return reply;
    });
    reply = utils::base64_encode(picture(2000, 1500, ".jpg"));
    auto r = call("POST", "cam-1/reference/image/", "viewer");
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, "");
    // Exactly one entry means one snapshot per request: slug, device number 7, and then the id and
    // importer id of the recorder.
    EXPECT_THAT(asked, ::testing::ElementsAre("cam-1 7 " + std::to_string(recorder.id) + " 1"));
    auto rows = images(cam, 2);
    ASSERT_EQ(rows.size(), 1u);
    const CameraImage first = rows[0];
    // A snapshot has no file name to take an extension from, so the path is the bare 36 characters
    // of a UUID.
    EXPECT_TRUE(std::regex_match(first.imagePath, std::regex("[0-9a-f-]{36}"))) << first.imagePath;
    cv::Mat stored = decoded(*first.imageData);
    // The factors are 1920 / 2000 = 0.96 and 1080 / 1500 = 0.72, so 2000 x 1500 is stored as 1440
    // x 1080, under the same fitting as an upload.
    EXPECT_EQ(stored.cols, 1440);
    EXPECT_EQ(stored.rows, 1080);

    reply = utils::base64_encode(picture(320, 180, ".png"));
    EXPECT_EQ(call("POST", "cam-1/reference/image/", "viewer").status, 201);
    rows = images(cam, 2);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, first.id);
    EXPECT_NE(rows[0].imagePath, first.imagePath);
    // A width of 320 shows that the smaller snapshot was not enlarged, and it marks this picture
    // for the check after the failing cases.
    EXPECT_EQ(decoded(*rows[0].imageData).cols, 320);

    // No snapshot: 204 and the stored one stays; an unusable one: 400 with the rule's text.
    const struct {
        std::string reply;
        int status;
        std::string body;
    } cases[] = {
        {"", 204, ""},
        {utils::base64_encode("no picture at all"), 400,
         "Error creating reference image for camera_slug cam-1: Invalid image data."},
        {"%%% not base64 %%%", 400,
         "Error creating reference image for camera_slug cam-1: Invalid base64 data."},
    };
    // The last two replies fail at different steps: the first decodes from base64 but is no
    // picture, the second is not base64 at all. An empty reply is no failure and has no text.
    for (const auto& c : cases) {
        reply = c.reply;
        r = call("POST", "cam-1/reference/image/", "viewer");
        EXPECT_EQ(r.status, c.status) << c.reply;
        EXPECT_EQ(r.body, c.body) << c.reply;
    }
    rows = images(cam, 2);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(decoded(*rows[0].imageData).cols, 320);
}

TEST_P(ImageApiTest, InspectionCommentsAreCheckedStoredAndListedWithTheRecordsNewestFirst) {
    EXPECT_EQ(call("GET", "cam-1/inspections/comments/", "viewer").status, 204);

    // The limit counts characters, not bytes: 300 two-byte letters are taken.
    std::string at_limit;
    // Each pair of bytes is one letter in UTF-8, so the text is 600 bytes long but 300 characters.
    for (int i = 0; i < 300; ++i) at_limit += "\xC3\xA9";
    auto r = send_json("POST", "cam-1/inspections/comments/", "viewer", {{"comment", at_limit}});
    ASSERT_EQ(r.status, 201) << r.body;
    const json made = r.parsed();
    std::vector<std::string> keys;
    // The json alias is the ordered kind, so the keys come back in the order in which the server
    // wrote them and that order can be checked.
    for (auto& [k, v] : made.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "comment", "created", "user"));
    EXPECT_EQ(made["comment"], at_limit);
    EXPECT_EQ(made["user"], "viewer-slug");
    const auto stored =
        fdb::objects<CameraInspectionComment>().get("id", Value(made["id"].get<std::int64_t>()));
    EXPECT_EQ(stored.camera_id, cam.id);
    EXPECT_EQ(stored.user_id, viewer.id);

    // One letter more than the accepted text makes 301 characters in 601 bytes. A value that is no
    // string, such as 12, is treated like an absent comment and not converted.
    const struct {
        json body;
        std::string text;
    } refused[] = {
        {{{"comment", std::string(301, 'x')}}, "Size of comment should not exceed 300 characters"},
        {{{"comment", at_limit + "x"}}, "Size of comment should not exceed 300 characters"},
        {{{"comment", ""}}, "Comment is required"},
        {json::object(), "Comment is required"},
        {{{"comment", 12}}, "Comment is required"},
    };
    for (const auto& c : refused) {
        r = send_json("POST", "cam-1/inspections/comments/", "viewer", c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_EQ(r.body, c.text) << c.body.dump();
    }
    // Only the accepted comment of 300 letters is in the table.
    EXPECT_EQ(fdb::objects<CameraInspectionComment>().count(), 1);

    // History: a run record (no user), a user's record, and comments around them; the record
    // and the comment at 10:00 keep the comment first.
    const auto at = [](int hour) {
        // Fifty years of 365 days leave out the 12 leap days between 1970 and 2020, so the date is
        // 20 December 2019, and the hour is simply added to it. Fixed times make the order of the
        // list independent of how fast the rows are saved.
        return fdb::DateTime{} + std::chrono::hours(24 * 365 * 50 + hour);
    };
    set_created(stored, at(10));
    // Without a user the record is listed under the name "Camera Inspection". Its reason is filled
    // in on purpose: the key lists below show that the answer does not include it.
    CameraInspection run;
    run.camera_id = cam.id;
    run.status_id = 5;
    run.reason = "Blocked lens";
    fdb::save(run);
    set_created(run, at(10));
    // Status 3 appears in the answer as the label "Fixed", under the full name of the user.
    CameraInspection by_user;
    by_user.camera_id = cam.id;
    by_user.status_id = 3;
    by_user.user_id = viewer.id;
    fdb::save(by_user);
    set_created(by_user, at(12));
    // The author is a user who cannot see this camera, yet the list still names him: visibility is
    // asked of the reader, not of the writers.
    auto later = comment::create_comment<CameraInspectionComment>("looked again", outsider.id);
    later.camera_id = cam.id;
    fdb::save(later);
    set_created(later, at(11));
    // Another camera's history stays there.
    auto theirs = comment::create_comment<CameraInspectionComment>("not this one", viewer.id);
    theirs.camera_id = sibling.id;
    fdb::save(theirs);

    // Shortens each entry to its keys, its user and either the status or the first 12 bytes of the
    // comment. Twelve bytes are six whole two-byte letters of the long text, so no letter is cut
    // in half, and exactly the length of "looked again".
    const auto summary = [](const json& list) {
        std::vector<std::string> out;
        for (const auto& e : list) {
            std::string keys;
            for (auto& [k, v] : e.items()) keys += k + ",";
            out.push_back(keys + " " + e["user"].get<std::string>() + ": " +
                          (e.contains("status") ? e["status"].get<std::string>()
                                                : e["comment"].get<std::string>().substr(0, 12)));
        }
        return out;
    };
    r = call("GET", "cam-1/inspections/comments/", "viewer");
    ASSERT_EQ(r.status, 200) << r.body;
    // Without the status parameter only the two comments come back, that of 11:00 before that of
    // 10:00. The user is a full name here, whereas the answer to creating a comment gives the
    // slug.
    EXPECT_THAT(
        summary(r.parsed()),
        ::testing::ElementsAre("user,created,comment, Otto Outsider: looked again",
                               "user,created,comment, Vera Viewer: " + at_limit.substr(0, 12)));
    r = call("GET", "cam-1/inspections/comments/?status=1", "viewer");
    ASSERT_EQ(r.status, 200) << r.body;
    // The order is 12:00, 11:00 and then the two entries of 10:00, where the comment precedes the
    // record. The sibling's comment appears in neither list.
    EXPECT_THAT(
        summary(r.parsed()),
        ::testing::ElementsAre("user,created,status, Vera Viewer: Fixed",
                               "user,created,comment, Otto Outsider: looked again",
                               "user,created,comment, Vera Viewer: " + at_limit.substr(0, 12),
                               "user,created,status, Camera Inspection: Needs Review"));
    EXPECT_EQ(r.parsed()[0]["created"], "2019-12-20T12:00:00Z");
    // An empty "status" is no request for the records.
    EXPECT_EQ(call("GET", "cam-1/inspections/comments/?status=", "viewer").parsed().size(), 2u);
}

TEST_P(ImageApiTest, TheHistoryAnswerSendsAsManyStatementsForFortyEntriesAsForTwo) {
    // Adds n comments and n records, so 2n entries. Each pair has an author of its own; with a
    // shared author, a lookup per user could hide behind a single query.
    const auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const auto author = account("author" + std::to_string(count_++), branch.id, "A", "B");
            auto c = comment::create_comment<CameraInspectionComment>("note", author.id);
            c.camera_id = cam.id;
            fdb::save(c);
            CameraInspection r;
            r.camera_id = cam.id;
            r.status_id = 1;
            r.user_id = author.id;
            fdb::save(r);
        }
    };
    const auto statements = [&](std::size_t entries) {
        // The counter covers the whole process, so the difference belongs to this request only as
        // long as nothing else uses the database in between. That is why rows are added outside
        // this helper.
        const auto before = fdb::statements_sent_total();
        auto r = call("GET", "cam-1/inspections/comments/?status=1", "viewer");
        const auto sent = fdb::statements_sent_total() - before;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.parsed().size(), entries);
        return sent;
    };
    add(1);
    statements(2);  // the first request of a connection reads what later ones keep
    const auto few = statements(2);
    // Together with the first pair this makes 20 pairs, hence 40 entries. An equal count means
    // that the work in the database does not grow with the length of the history.
    add(19);
    EXPECT_EQ(statements(40), few);
}

TEST_P(ImageApiTest, InspectionSettingsAreMadeOnFirstUseAndOnlyTheirTwoFieldsChange) {
    auto r = call("GET", "cam-1/inspections/settings/", "viewer");
    ASSERT_EQ(r.status, 200) << r.body;
    const json first = r.parsed();
    // Comparing the printed text fixes the order of the fields and rules out extra ones. The id is
    // taken from the answer itself, as it is not known beforehand; the next read has to return the
    // same one.
    EXPECT_EQ(first.dump(), json({{"id", first["id"]},
                                  {"camera", cam.id},
                                  {"camera_slug", "cam-1"},
                                  {"sensitivity", "from_config"},
                                  {"exclude", false}})
                                .dump());
    EXPECT_EQ(call("GET", "cam-1/inspections/settings/", "viewer").parsed()["id"], first["id"]);
    EXPECT_EQ(fdb::objects<inspection::CameraInspectionPreferences>().count(), 1);

    // The foreign id and camera are ignored and not refused: the request succeeds, and the row
    // keeps its own id and camera.
    r = send_json("PATCH", "cam-1/inspections/settings/", "viewer",
                  {{"sensitivity", "high"}, {"id", 999}, {"camera", sibling.id}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.parsed()["sensitivity"], "high");
    EXPECT_EQ(r.parsed()["exclude"], false);
    EXPECT_EQ(r.parsed()["id"], first["id"]);
    EXPECT_EQ(r.parsed()["camera"], cam.id);
    r = send_json("PATCH", "cam-1/inspections/settings/", "viewer", {{"exclude", true}});
    EXPECT_EQ(r.parsed()["sensitivity"], "high") << "a field not sent keeps its value";
    EXPECT_EQ(r.parsed()["exclude"], true);

    // An unknown level, a number and null are all refused; null is not a way to go back to the
    // default.
    for (const json& bad : {json{{"sensitivity", "extreme"}}, json{{"sensitivity", 3}},
                            json{{"sensitivity", nullptr}}}) {
        r = send_json("PATCH", "cam-1/inspections/settings/", "viewer", bad);
        EXPECT_EQ(r.status, 400) << bad.dump();
        // With exceptions switched off, a body that is not JSON gives a discarded value, for which
        // is_object() is false. The check then fails and prints the body, where an exception would
        // end the test.
        const json errors = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(errors.is_object() && errors.contains("sensitivity")) << r.body;
    }
    // get() without a filter relies on there being a single row, so this stands before cam-2
    // receives its settings. It shows that none of the refused values reached the table.
    const auto row = fdb::objects<inspection::CameraInspectionPreferences>().get();
    EXPECT_EQ(row.sensitivity, "high");
    EXPECT_TRUE(row.exclude);
    EXPECT_EQ(row.camera_id, cam.id);

    // A change to a camera that never had settings starts from the defaults.
    r = send_json("PATCH", "cam-2/inspections/settings/", "viewer", {{"exclude", true}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.parsed()["sensitivity"], "from_config");
    EXPECT_EQ(r.parsed()["camera_slug"], "cam-2");
    // One row for each of the two cameras, although cam-2 was changed without ever being read
    // first.
    EXPECT_EQ(fdb::objects<inspection::CameraInspectionPreferences>().count(), 2);
}

// Calls create_camera_image() directly, without HTTP, so that the threads meet as closely as
// possible at the step where each finds no row yet.
TEST_P(ImageApiTest, FirstStoresOfOneCameraAtOnceLeaveOneRow) {
    const std::string data = picture(64, 48, ".png");
    const framework::http::UploadedFile file{"imageData", "a.png", "image/png", data};
    std::vector<Camera> cams;
    // Whether the threads really collide depends on timing, so the attempt is repeated with 12 new
    // cameras, each of which can have its first store only once. Numbers from 100 stay clear of 7
    // and 8.
    for (int i = 0; i < 12; ++i) cams.push_back(camera(recorder, 100 + i));
    for (const Camera& c : cams) {
        std::atomic<int> ready{0};
        std::vector<std::string> errors(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // A simple barrier: each thread reports in and yields until all four have arrived,
                // so that none has finished before the last one starts.
                ++ready;
                while (ready.load() < 4) std::this_thread::yield();
                // An exception leaving a thread function would end the whole process. Its text
                // goes into the slot of this thread instead, and the main thread reads the slots
                // only after the joins.
                try {
                    create_camera_image(c, file, 1);
                } catch (const std::exception& e) {
                    errors[t] = e.what();
                }
            });
        for (auto& t : threads) t.join();
        // The threads that lose the race must succeed as well; one row bought with an error for
        // the others would not do.
        EXPECT_THAT(errors, ::testing::Each(""));
        EXPECT_EQ(images(c, 1).size(), 1u) << c.name;
    }
}

TEST_P(ImageApiTest, FirstSettingsReadsAtOnceAllAnswerTheOneRowMade) {
    for (int i = 0; i < 6; ++i) {
        // Each round needs a camera without settings, because only the first read creates the row.
        const Camera c = slugged(camera(recorder, 200 + i), "cam-at-once-" + std::to_string(i));
        std::atomic<int> ready{0};
        std::vector<Answer> answers(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 4) std::this_thread::yield();
                answers[t] = call("GET", c.slug + "/inspections/settings/", "viewer");
            });
        for (auto& t : threads) t.join();
        const auto rows = fdb::objects<inspection::CameraInspectionPreferences>()
                              .filter("camera", Value(c.id))
                              .all();
        // Must hold before rows[0] is used below, and is itself the proof that four first reads
        // made one row.
        ASSERT_EQ(rows.size(), 1u) << c.slug;
        for (const Answer& a : answers) {
            EXPECT_EQ(a.status, 200) << a.body;
            if (a.status == 200) {
                // Each answer names the row that is really stored, also those of requests that
                // tried to create it and came too late. The status is tested first because an
                // error body may not be JSON.
                EXPECT_EQ(a.parsed()["id"], rows[0].id) << c.slug;
            }
        }
    }
}

TEST_P(ImageApiTest, DecodesBeyondTheLimitAtOnceDoNotRunAndAnswer503WithRetryAfter) {
    ::setenv(IMAGE_DECODES_AT_ONCE_SETTING, "2", 1);
    ::setenv(IMAGE_DECODE_WAIT_SETTING, "0", 1);
    // Decodes entering their slot are held until released, counting how many run at once; one
    // beyond the limit (the fault) lets them all go on rather than hang the test.
    std::mutex m;
    std::condition_variable changed;
    // limit is the test's own copy of the setting and must follow it: the hook uses it to notice
    // one decode too many. These variables are shared with the server's threads and are guarded by
    // m.
    int inside = 0, peak = 0, entered = 0, limit = 2;
    bool release = false;
    set_image_decode_hook([&] {
        std::unique_lock<std::mutex> lock(m);
        ++entered;
        peak = std::max(peak, ++inside);
        changed.notify_all();
        // Waiting gives the mutex up, so other decodes can enter and be counted while this one
        // stays in its slot.
        changed.wait(lock, [&] { return release || inside > limit; });
        --inside;
    });
    const std::string data = picture(64, 48, ".png");
    std::vector<Answer> held(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] { held[t] = upload("cam-1", "held.png", data); });
    {
        std::unique_lock<std::mutex> lock(m);
        // The third upload may be sent only when both slots are known to be in use; sent earlier,
        // it could take one of them itself.
        changed.wait(lock, [&] { return inside == 2; });
    }
    // Both slots are taken: the third finds none within its wait and decodes nothing.
    auto refused = upload("cam-1", "third.png", data);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.retry_after, "1");
    EXPECT_EQ(refused.body, "Too many images are being decoded; try again later.");
    {
        std::lock_guard<std::mutex> lock(m);
        // Still two: the refused upload never reached the hook, which sits inside the slot.
        EXPECT_EQ(entered, 2);
        release = true;
    }
    changed.notify_all();
    for (auto& t : threads) t.join();
    for (const Answer& a : held) EXPECT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(peak, 2);
    // Both held uploads were for the same camera and kind, so the later one replaced the row of
    // the earlier one.
    EXPECT_EQ(images(cam, 1).size(), 1u);
    // With the slots free again the next decode runs; the limit is read at every acquisition,
    // so one decode in flight now fills it.
    EXPECT_EQ(upload("cam-1", "after.png", data).status, 201);
    ::setenv(IMAGE_DECODES_AT_ONCE_SETTING, "1", 1);
    {
        std::lock_guard<std::mutex> lock(m);
        // Two held decodes and the one of "after.png", which passed straight through because
        // release was still true. It has to be false again before the next holder starts, and
        // limit has to match the new setting of 1.
        EXPECT_EQ(entered, 3);
        release = false;
        limit = 1;
    }
    std::thread holder([&] { held[0] = upload("cam-1", "held.png", data); });
    {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return inside == 1; });
    }
    // With a limit of 1 a single held decode is enough to turn the next upload away, without a
    // restart of the server.
    refused = upload("cam-1", "third.png", data);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.retry_after, "1");
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_EQ(held[0].status, 201) << held[0].body;
    // The peak stems from the first round and has not risen since.
    EXPECT_EQ(peak, 2);
    // The hook refers to locals of this test, so it is removed before they go, after the threads
    // have been joined.
    set_image_decode_hook({});
    ::unsetenv(IMAGE_DECODES_AT_ONCE_SETTING);
    ::unsetenv(IMAGE_DECODE_WAIT_SETTING);
}

TEST_P(ImageApiTest, AnImageOverTheDecodedByteBoundIsRefusedBeforeItIsDecoded) {
    std::atomic<int> entered{0};
    // Counts the decodes that begin, which tells a refusal based on the header from one that
    // follows the decoding.
    set_image_decode_hook([&] { ++entered; });
    // 20 x 17 pixels take 1020 bytes as RGB, 20 x 16 take 960.
    ::setenv(MAX_IMAGE_DECODE_BYTES_SETTING, "1000", 1);
    // The pictures are grey, with one byte per pixel in the file, but the bound counts the three
    // channels of the result: 20 x 17 x 3 = 1020.
    for (const char* ext : {".png", ".jpg"}) {
        auto r = upload("cam-1", std::string("big") + ext, picture(20, 17, ext, 1));
        EXPECT_EQ(r.status, 400) << ext;
        EXPECT_EQ(r.body,
                  "Error creating profile image for camera_slug cam-1: Image too large to "
                  "decode: 20 x 17 pixels take 1020 bytes, more than 1000.")
            << ext;
    }
    EXPECT_EQ(entered.load(), 0);
    EXPECT_TRUE(images(cam, 1).empty());
    EXPECT_EQ(upload("cam-1", "fits.png", picture(20, 16, ".png")).status, 201);
    // The accepted picture is the first to reach the decoder, so the hook does work and the zero
    // above means something.
    EXPECT_EQ(entered.load(), 1);
    EXPECT_EQ(images(cam, 1).size(), 1u);
    // A JPEG that is scaled down anyway is decoded at a fraction of its size while that still
    // covers the stored size; a PNG is decoded whole. 3840 x 2160 take 24883200 bytes whole,
    // 6220800 at half the size.
    ::setenv(MAX_IMAGE_DECODE_BYTES_SETTING, "8000000", 1);
    // 3841 x 2163 is fitted to 1918 x 1080, which half of its size still covers, so it is accepted
    // as well. 2400 x 1300 is fitted to 1920 x 1040, more than its half of 1200 x 650, so all
    // 9,360,000 bytes count and exceed the bound.
    const struct {
        int width, height;
        const char* ext;
        int status;
        int stored_width, stored_height;
        std::string text;
    } cases[] = {
        {3840, 2160, ".jpg", 201, 1920, 1080, ""},
        {3841, 2163, ".jpg", 201, 1918, 1080, ""},
        // Half of it would not cover 1920 x 1040: decoded whole.
        {2400, 1300, ".jpg", 400, 0, 0,
         "Image too large to decode: 2400 x 1300 pixels take 9360000 bytes, more than 8000000."},
        {3840, 2160, ".png", 400, 0, 0,
         "Image too large to decode: 3840 x 2160 pixels take 24883200 bytes, more than "
         "8000000."},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + c.ext;
        auto r = upload("cam-1", std::string("wide") + c.ext, picture(c.width, c.height, c.ext));
        EXPECT_EQ(r.status, c.status) << what << " " << r.body;
        if (c.status == 201) {
            // Each accepted picture replaces the one before it, so the first row is that of the
            // current case.
            const cv::Mat stored = decoded(*images(cam, 1).at(0).imageData);
            EXPECT_EQ(stored.cols, c.stored_width) << what;
            EXPECT_EQ(stored.rows, c.stored_height) << what;
        } else {
            EXPECT_EQ(r.body, "Error creating profile image for camera_slug cam-1: " + c.text)
                << what;
        }
    }
    set_image_decode_hook({});
    ::unsetenv(MAX_IMAGE_DECODE_BYTES_SETTING);
}

// Each test above runs once for every engine in the list; the parameter reaches SetUp() through
// GetParam().
INSTANTIATE_TEST_SUITE_P(Engines, ImageApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

// ---- the image rules without a database ----

TEST(StoredImageRules, HeaderSizesAreReadWithoutDecoding) {
    // Width and height differ, so a reader that swaps them would be noticed.
    EXPECT_EQ(image_header_size(picture(123, 45, ".png"))->width, 123);
    EXPECT_EQ(image_header_size(picture(123, 45, ".png"))->height, 45);
    EXPECT_EQ(image_header_size(picture(123, 45, ".jpg"))->width, 123);
    EXPECT_EQ(image_header_size(picture(123, 45, ".jpg"))->height, 45);
    // A JPEG whose frame header follows application and table segments.
    std::vector<unsigned char> with_exif;
    // cv::Mat takes rows first, so this picture is 31 wide and 9 high.
    cv::imencode(".jpg", cv::Mat(9, 31, CV_8UC3, cv::Scalar(1, 2, 3)), with_exif,
                 {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    std::string prog(with_exif.begin(), with_exif.end());
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the escape before it. The length is passed explicitly, as the text contains zero bytes: 4
    // bytes of marker and length plus 6 of content make 10. The length field of 8 counts itself
    // and the content.
    const std::string app1(
        "\xFF\xE1\x00\x08"
        "Exif\0\0",
        10);
    // Position 2 is just behind the opening marker FF D8, where application segments belong.
    prog.insert(2, app1.data(), app1.size());
    ASSERT_TRUE(image_header_size(prog));
    EXPECT_EQ(image_header_size(prog)->width, 31);
    EXPECT_EQ(image_header_size(prog)->height, 9);
    // Besides the empty string and two other formats, there is a JPEG whose first segment claims
    // more bytes than follow, and one that goes to its scan data without a frame header. Each must
    // give no size and must not be read past its end.
    for (const std::string& junk :
         {std::string(), std::string("GIF89a\x10\x00\x10\x00", 10), picture(10, 10, ".bmp"),
          std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), std::string("\xFF\xD8\xFF\xDA", 4)})
        EXPECT_FALSE(image_header_size(junk)) << junk.size();
}

TEST(StoredImageRules, FittingKeepsTheAspectRatioAndNeverEnlarges) {
    // 5000 x 1000 shrinks by 0.384 because of its width, 1000 x 5000 by 0.216 because of its
    // height. 20000 x 3 would come to a height of 0.288, so a side is kept at 1 at least. For 1921
    // x 1080 the height comes to 1079.4 and is rounded to 1079.
    const struct {
        ImageSize in, out;
    } cases[] = {
        {{4000, 3000}, {1440, 1080}}, {{3840, 2160}, {1920, 1080}}, {{1920, 1080}, {1920, 1080}},
        {{640, 480}, {640, 480}},     {{5000, 1000}, {1920, 384}},  {{1000, 5000}, {216, 1080}},
        {{20000, 3}, {1920, 1}},      {{1921, 1080}, {1920, 1079}},
    };
    for (const auto& c : cases) {
        const ImageSize got = fitted_size(c.in);
        EXPECT_EQ(got.width, c.out.width) << c.in.width << "x" << c.in.height;
        EXPECT_EQ(got.height, c.out.height) << c.in.width << "x" << c.in.height;
    }
}

TEST(StoredImageRules, ThePixelBoundComesFromItsSetting) {
    ::setenv(MAX_IMAGE_PIXELS_SETTING, "1000", 1);
    EXPECT_EQ(max_image_pixels(), 1000);
    // 40 x 25 is exactly 1000 pixels and still allowed; 41 x 25 is 1025 and refused. The turned
    // JPEG shows that the product counts and not one side.
    EXPECT_NO_THROW(to_stored_jpeg(picture(40, 25, ".png")));
    EXPECT_THROW(to_stored_jpeg(picture(41, 25, ".png")), ImageRuleError);
    EXPECT_THROW(to_stored_jpeg(picture(25, 41, ".jpg")), ImageRuleError);
    for (const char* unusable : {"0", "-5", "many"}) {
        ::setenv(MAX_IMAGE_PIXELS_SETTING, unusable, 1);
        // Zero, negative and unreadable values do not switch the limit off; they give the default.
        EXPECT_EQ(max_image_pixels(), DEFAULT_MAX_IMAGE_PIXELS) << unusable;
    }
    ::unsetenv(MAX_IMAGE_PIXELS_SETTING);
    EXPECT_EQ(max_image_pixels(), 50'000'000);
}

TEST(StoredImageRules, TheDecodeBoundsComeFromTheirSettingsWithinTheirRanges) {
    // Each text is given to all three settings at once, and the columns state what each makes of
    // it. The ranges differ: the number of decodes goes from 1 to 64, the wait from 0 to 600
    // seconds, and the byte bound starts at 1. So "0" is valid for the wait alone, and "65" is too
    // much only for the number of decodes.
    const struct {
        const char* text;
        long long bytes;
        int at_once;
        double wait;
    } cases[] = {
        {"1", 1, 1, 1},
        {"64", 64, 64, 64},
        {"0", DEFAULT_MAX_IMAGE_DECODE_BYTES, DEFAULT_IMAGE_DECODES_AT_ONCE, 0},
        {"65", 65, DEFAULT_IMAGE_DECODES_AT_ONCE, 65},
        {"600", 600, DEFAULT_IMAGE_DECODES_AT_ONCE, 600},
        {"601", 601, DEFAULT_IMAGE_DECODES_AT_ONCE, DEFAULT_IMAGE_DECODE_WAIT_SECONDS},
        {"-2", DEFAULT_MAX_IMAGE_DECODE_BYTES, DEFAULT_IMAGE_DECODES_AT_ONCE,
         DEFAULT_IMAGE_DECODE_WAIT_SECONDS},
        {"lots", DEFAULT_MAX_IMAGE_DECODE_BYTES, DEFAULT_IMAGE_DECODES_AT_ONCE,
         DEFAULT_IMAGE_DECODE_WAIT_SECONDS},
    };
    for (const auto& c : cases) {
        for (const char* name : {MAX_IMAGE_DECODE_BYTES_SETTING, IMAGE_DECODES_AT_ONCE_SETTING,
                                 IMAGE_DECODE_WAIT_SETTING})
            ::setenv(name, c.text, 1);
        EXPECT_EQ(max_image_decode_bytes(), c.bytes) << c.text;
        EXPECT_EQ(image_decodes_at_once(), c.at_once) << c.text;
        EXPECT_DOUBLE_EQ(image_decode_wait_seconds(), c.wait) << c.text;
    }
    for (const char* name :
         {MAX_IMAGE_DECODE_BYTES_SETTING, IMAGE_DECODES_AT_ONCE_SETTING, IMAGE_DECODE_WAIT_SETTING})
        ::unsetenv(name);
    // With the settings removed the defaults apply, checked here as plain numbers so that a change
    // of the constants is noticed.
    EXPECT_EQ(max_image_decode_bytes(), 150'000'000);
    EXPECT_EQ(image_decodes_at_once(), 4);
    EXPECT_DOUBLE_EQ(image_decode_wait_seconds(), 5);
}

TEST(ReferenceImageWait, ComesFromItsSettingWithinItsRange) {
    // The range is 0.1 to 600 seconds with both ends included. A value outside is not moved to the
    // nearest end: 0.05 and 601 both give the default of 10.
    const struct {
        const char* text;
        double seconds;
    } cases[] = {{"1", 1},  {"0.25", 0.25}, {"0.1", 0.1}, {"600", 600}, {"0.05", 10},
                 {"0", 10}, {"-3", 10},     {"601", 10},  {"soon", 10}};
    for (const auto& c : cases) {
        ::setenv(REFERENCE_IMAGE_WAIT_SETTING, c.text, 1);
        EXPECT_DOUBLE_EQ(reference_image_wait_seconds(), c.seconds) << c.text;
    }
    ::unsetenv(REFERENCE_IMAGE_WAIT_SETTING);
    EXPECT_DOUBLE_EQ(reference_image_wait_seconds(), 10);
}

}  // namespace
}  // namespace kestrane::camera::testing
