/*
 * Serves the REST endpoints for a camera's images, inspection comments and inspection settings,
 * and converts incoming pictures to the JPEG form in which they are stored. Each handler first
 * resolves the camera among those the user may see. Pictures then pass through to_stored_jpeg,
 * which checks the header and limits, waits for a decode slot, decodes, scales and encodes, before
 * upsert_image writes the row. The decode slots, the per-camera locks and the snapshot source are
 * shared by the whole process and guarded by mutexes. The row queries lean on the scopes set by
 * declare_image_api_scopes.
 */
#include "camera/image_api.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/serializers.hpp"
#include "framework/rest/serializers.hpp"
#include "framework/scope/scope.hpp"
#include "image/models.hpp"
#include "organization/middleware.hpp"
#include "server/services.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"
#include "utils/logging.hpp"

namespace kestrane::camera {

namespace http = framework::http;
namespace rest = framework::rest;
namespace scope = framework::scope;
using rest::json;

namespace {

constexpr const char* kPreferencesModel = "inspection.CameraInspectionPreferences";
constexpr const char* kInvalidImage = "Invalid image data.";

// Reads a big-endian number; the caller must have checked that four bytes are there. Each byte is
// widened to unsigned before the shift, since shifting a promoted int by 24 could reach its sign
// bit. The bytes 00 00 07 80 give 1920.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
// The two-byte form, used for JPEG segment lengths and sides, so the result is at most 65535. The
// bytes 07 80 give 7 * 256 + 128 = 1920.
std::uint32_t be16(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 8) | std::uint32_t{p[1]};
}

// A PNG starts with 8 signature bytes, a 4-byte chunk length and the chunk name "IHDR", then the
// width at offset 16 and the height at 20. That makes 24 bytes the least that can be read, and the
// length is tested before any byte is touched.
std::optional<ImageSize> png_size(const unsigned char* p, std::size_t n) {
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n < 24 || !std::equal(std::begin(signature), std::end(signature), p)) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(p + 12), 4) != "IHDR") return std::nullopt;
    return ImageSize{be32(p + 16), be32(p + 20)};
}

// The frame header (SOFn) gives the size; markers before it are skipped by their lengths.
std::optional<ImageSize> jpeg_size(const unsigned char* p, std::size_t n) {
    // A JPEG begins with the bytes FF D8; anything else is left unread.
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    while (i < n) {
        // Each segment must start with FF. If a length led elsewhere, the data is not a
        // well-formed header and no size is guessed from it.
        if (p[i] != 0xFF) return std::nullopt;
        while (i < n && p[i] == 0xFF) ++i;  // fill bytes
        if (i >= n) return std::nullopt;
        const unsigned marker = p[i++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before a frame
        if (i + 2 > n) return std::nullopt;
        // The length counts its own two bytes, so a value below 2 is impossible, and a 0 would
        // keep the scan from moving on.
        const std::size_t length = be16(p + i);
        if (length < 2) return std::nullopt;
        // Three codes in the range C0 to CF are not frame headers: C4 holds Huffman tables, C8 is
        // reserved and CC holds arithmetic coding settings. Reading a size from them would give
        // nonsense.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Seven bytes are needed from here: length (2), sample precision (1), height (2) and
            // width (2). The height comes first in the file, hence the swapped offsets.
            if (i + 7 > n) return std::nullopt;
            return ImageSize{be16(p + i + 5), be16(p + i + 3)};
        }
        // The position stands on the length field, so adding the length lands on the next marker.
        // A length that runs past the end just ends the loop without a size.
        i += length;
    }
    return std::nullopt;
}

// The extension as the stored path carries it: from the last dot of the final path component,
// where a leading dot belongs to the name (".jpg" alone has none).
std::string extension_of(const std::string& name) {
    std::string base = name;
    // Both kinds of slash are cut, because a client may send a full path in its own system's
    // style.
    if (auto slash = base.find_last_of("/\\"); slash != std::string::npos)
        base = base.substr(slash + 1);
    // Leading dots are passed over first: "a.b.jpg" gives ".jpg", while ".jpg", "photo" and "..."
    // give an empty string.
    const std::size_t first = base.find_first_not_of('.');
    const std::size_t dot = base.rfind('.');
    if (first == std::string::npos || dot == std::string::npos || dot <= first) return "";
    return base.substr(dot);
}

// The decodes running in this process, bounded by image_decodes_at_once(): each decoded
// picture may take up to max_image_decode_bytes(), so the bound keeps their sum in check.
struct DecodeSlots {
    // Guards both the count and the hook; hold it for any access to them.
    std::mutex mutex;
    std::condition_variable freed;
    int running = 0;
    // Called by a thread that has just taken a slot; empty unless set_image_decode_hook gave one.
    std::function<void()> hook;
};
DecodeSlots& decode_slots() {
    // Created on first use and deliberately not destroyed, so a thread still decoding during
    // process exit finds the mutex and the condition intact.
    static DecodeSlots* s = new DecodeSlots;
    return *s;
}

// Holds one decode slot for as long as the object lives. The destructor gives it back, also when
// decoding throws, so an error path cannot use up the slots for good.
class DecodeSlot {
  public:
    DecodeSlot() {
        DecodeSlots& s = decode_slots();
        const auto wait = std::chrono::duration<double>(image_decode_wait_seconds());
        std::unique_lock<std::mutex> lock(s.mutex);
        // Waits until fewer decodes run than allowed, checking again after each wake-up. With a
        // limit of 2 and two running, the thread sleeps until one ends or the time is up; a wait
        // of 0 just checks the present state. When this throws, the count has not been raised and
        // the destructor does not run, so the two stay balanced.
        if (!s.freed.wait_for(lock, wait, [&] { return s.running < image_decodes_at_once(); }))
            throw ImageDecodesBusy("Too many images are being decoded; try again later.");
        ++s.running;
        // Copied under the lock, so a later set_image_decode_hook cannot change the function while
        // this slot uses it.
        hook_ = s.hook;
    }
    ~DecodeSlot() {
        DecodeSlots& s = decode_slots();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            --s.running;
        }
        // One slot came free, so one waiter is enough. The lock is released first so that the
        // woken thread can take it at once.
        s.freed.notify_one();
    }
    DecodeSlot(const DecodeSlot&) = delete;
    DecodeSlot& operator=(const DecodeSlot&) = delete;
    // Runs the hook with the slot held but the mutex free, so a hook that blocks does not stop
    // other threads from taking or returning slots.
    void entered() const {
        if (hook_) hook_();
    }

  private:
    std::function<void()> hook_;
};

// The 503 of a decode that found no slot: the client may retry once the wait has passed.
http::Response busy_answer(const std::string& text) {
    http::Response r = http::Response::text(text, 503);
    const double wait = image_decode_wait_seconds();
    // The header takes whole seconds, so the wait is rounded up and kept at 1 or more: 2.5 becomes
    // 3 and 0 becomes 1.
    r.set_header("Retry-After", std::to_string(std::max(1LL, std::llround(std::ceil(wait)))));
    return r;
}

// Upserts of one camera's images run one at a time in this process: the table has no unique
// key on (camera, kind), so two first stores at once would both insert.
std::mutex& camera_image_lock(std::int64_t camera_id) {
    // A fixed set of 64 locks serves any number of cameras. Cameras 5 and 69 share one (69 % 64 =
    // 5), which costs them some waiting but no correctness.
    static std::array<std::mutex, 64> stripes;
    return stripes[static_cast<std::size_t>(camera_id) % stripes.size()];
}

// The camera's image of that kind is replaced in place, so a camera keeps one row per kind
// however often it is sent a new one; the lowest id wins where older data left several.
CameraImage upsert_image(std::int64_t camera_id, std::int64_t kind, std::string path, db::Blob data,
                         db::Database& d) {
    // Taken before the transaction starts and released after it has ended, so the next upsert for
    // this camera reads the row this one wrote.
    std::lock_guard<std::mutex> lock(camera_image_lock(camera_id));
    return db::atomic(
        [&] {
            auto row = db::objects<CameraImage>(d)
                           .filter("camera", db::Value(camera_id))
                           .filter("dataType", db::Value(kind))
                           .order_by({"id"})
                           .first();
            // A row that was found keeps its id and is updated by the save; without one, an empty
            // image is filled in and inserted.
            CameraImage image = row.value_or(CameraImage{});
            image.camera_id = camera_id;
            image.dataType_id = kind;
            // Path and data are moved out of the captured parameters, so this body counts on
            // running once.
            image.imagePath = std::move(path);
            image.imageData = std::move(data);
            db::save(image, {}, d);
            return image;
        },
        d);
}

// Local statics are built on first use, so the source can be set from other static initializers.
// This mutex must be held whenever snapshot_source() is read or written.
std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
SnapshotSource& snapshot_source() {
    static SnapshotSource source;
    return source;
}

// The built-in source: asks the recorder's importer for a picture and waits for it. The result is
// treated as Base64 text by the caller, and an empty one means there is no picture.
std::string importer_snapshot(const Camera& camera, const server::Server& recorder) {
    return server::make_image_request(recorder.id, camera.id, camera.serverDeviceGuid,
                                      recorder.importer_id, true, reference_image_wait_seconds());
}

std::string take_snapshot(const Camera& camera, const server::Server& recorder) {
    SnapshotSource source;
    {
        // The function is copied under the lock and called after it is released, so a slow
        // snapshot blocks neither other requests nor set_snapshot_source.
        std::lock_guard<std::mutex> lock(source_mutex());
        source = snapshot_source();
    }
    return source ? source(camera, recorder) : importer_snapshot(camera, recorder);
}

// ---- request helpers ----

const utils::Logger& api_logger() {
    static const utils::Logger logger = utils::LOGGER_FACTORY().get_logger("api");
    return logger;
}

// Slugs and image paths are letters, digits, "_", "." and "-"; anything else is no address of
// these endpoints.
const std::string& path_param(const http::Request& request, const std::string& name) {
    // Returns a reference into the request's parameters, so it is valid only while the request is.
    // A missing, empty or malformed value ends the request as not found.
    auto it = request.params.find(name);
    if (it == request.params.end() || it->second.empty() ||
        !std::all_of(it->second.begin(), it->second.end(), [](char c) {
            // isalnum is undefined for negative values, which bytes above 127 may be as plain
            // char, hence the cast.
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
        }))
        throw http::NotFound();
    return it->second;
}

// Copies the records out, so the result outlives the loaded set. The cast is unchecked: T must be
// the model that the query was built for.
template <class T>
std::vector<T> records_of(const db::LoadedRecords& loaded) {
    std::vector<T> out;
    out.reserve(loaded.records.size());
    for (const auto& p : loaded.records) out.push_back(*static_cast<const T*>(p.get()));
    return out;
}

// The camera of the address among the cameras the requesting user may see.
std::optional<Camera> visible_camera(const http::Request& request, const std::string& slug,
                                     db::Database& d) {
    // The scope is applied before the slug is looked up, so a camera outside the user's scope and
    // an unknown slug both come back empty.
    db::QueryCore rows = scope::apply(request, EditableCameraManager(d).core());
    rows.add(db::Q("slug", db::Value(slug)));
    rows.set_limit(1, 0);
    auto found = records_of<Camera>(rows.load());
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// One text for both cases, so the answer does not reveal whether the camera exists.
http::Response not_visible(const std::string& slug) {
    utils::warning(api_logger(), "Access not allowed or camera not found with slug: {}", slug);
    return http::Response::text("Access not allowed or camera not found with slug: " + slug, 400);
}

// The content type is cleared because there is no body. The handlers that create an image reuse
// this answer and change the status to 201.
http::Response no_content() {
    http::Response r;
    r.status = 204;
    r.content_type.clear();
    return r;
}

// The rows of `meta` of this camera, within the request's scope for that model.
db::QueryCore camera_rows(const http::Request& request, const db::ModelMeta& meta,
                          const Camera& camera, db::Database& d) {
    db::QueryCore rows(meta, d);
    rows.add(db::Q("camera", db::Value(camera.id)));
    return scope::apply(request, std::move(rows));
}

std::optional<CameraImage> profile_image(const http::Request& request, const Camera& camera,
                                         const std::string& path, db::Database& d) {
    // Limited to the default kind, so the path of a reference image finds nothing here. Should
    // several rows share a path, the lowest id is taken.
    db::QueryCore rows = camera_rows(request, CameraImage::meta(), camera, d);
    rows.add(db::Q("dataType", db::Value(image::IMAGE_TYPE_DEFAULT)));
    rows.add(db::Q("imagePath", db::Value(path)));
    rows.set_order({"id"});
    rows.set_limit(1, 0);
    auto found = records_of<CameraImage>(rows.load());
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// Counts UTF-8 characters by skipping continuation bytes, those whose top bits are 10. An accented
// letter stored as C3 A9 counts once, so the comment limit does not depend on the language.
std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Finds the user among rows already loaded with the query, so the caller must have selected the
// "user" relation. A missing id or an unloaded user gives an empty name.
std::string user_full_name(const db::RelatedRows& related, std::optional<std::int64_t> user_id) {
    const auto* user =
        user_id ? static_cast<const organization::EnterpriseUser*>(related.one("user", *user_id))
                : nullptr;
    return user ? user->get_full_name() : std::string();
}

// Serializes the creation time alone, so the timeline writes it through the REST serializer
// instead of formatting it by hand. Built once and kept in a static, which keeps the returned
// reference valid.
const rest::SerializerOf<CameraInspectionComment>& created_of_comments() {
    static const auto s = [] {
        auto m = std::make_shared<rest::SerializerOf<CameraInspectionComment>>();
        m->fields({"created"});
        return m;
    }();
    return *s;
}
const rest::SerializerOf<CameraInspection>& created_of_records() {
    static const auto s = [] {
        auto m = std::make_shared<rest::SerializerOf<CameraInspection>>();
        m->fields({"created"});
        return m;
    }();
    return *s;
}

// ---- handlers ----

http::Response upload_profile_image(http::Request& request) {
    db::Database& d = db::Database::get();
    const std::string& slug = path_param(request, "camera_slug");
    auto camera = visible_camera(request, slug, d);
    if (!camera) return not_visible(slug);
    auto file = std::find_if(request.FILES.begin(), request.FILES.end(),
                             [](const auto& f) { return f.field_name == "imageData"; });
    if (file == request.FILES.end())
        throw std::runtime_error("the upload holds no file part imageData");
    // The two failures are kept apart: without a free slot the same upload may succeed later, so
    // the answer is a 503 with a retry hint, while a broken image rule would be broken again and
    // gives a 400.
    try {
        create_camera_image(*camera, *file, image::IMAGE_TYPE_DEFAULT, d);
    } catch (const ImageDecodesBusy& e) {
        utils::warning(api_logger(), "Profile image for camera_slug {} not decoded: {}", slug,
                       e.what());
        return busy_answer(e.what());
    } catch (const ImageRuleError& e) {
        utils::error(api_logger(), "Error creating profile image for camera_slug {}: {}", slug,
                     e.what());
        return http::Response::text(
            "Error creating profile image for camera_slug " + slug + ": " + e.what(), 400);
    }
    http::Response r = no_content();
    r.status = 201;
    return r;
}

http::Response get_profile_image(http::Request& request) {
    db::Database& d = db::Database::get();
    const std::string& slug = path_param(request, "camera_slug");
    const std::string& path = path_param(request, "image_path");
    auto camera = visible_camera(request, slug, d);
    if (!camera) return not_visible(slug);
    auto image = profile_image(request, *camera, path, d);
    // "No image found" is told by the status alone: a 204 answer carries no body.
    if (!image) return no_content();
    const auto data = image->base64_image();
    // A row without picture data is still an answer of 200, with null as its imageData.
    return http::Response::json(json{{"imageData", data ? json(*data) : json(nullptr)}}, 200);
}

http::Response delete_profile_image(http::Request& request) {
    db::Database& d = db::Database::get();
    const std::string& slug = path_param(request, "camera_slug");
    const std::string& path = path_param(request, "image_path");
    auto camera = visible_camera(request, slug, d);
    if (!camera) return not_visible(slug);
    auto image = profile_image(request, *camera, path, d);
    // Deleting a missing image is answered as an error, unlike reading one, which gives a plain
    // 204.
    if (!image) return http::Response::text("No image found for camera with slug: " + slug, 400);
    db::remove(*image, true, d);
    return no_content();
}

http::Response take_reference_image(http::Request& request) {
    db::Database& d = db::Database::get();
    const std::string& slug = path_param(request, "camera_slug");
    auto camera = visible_camera(request, slug, d);
    if (!camera) return not_visible(slug);
    const auto recorder = db::objects<server::Server>(d).get("id", db::Value(camera->server_id));
    // The request thread waits here for the recorder. No decode slot or camera lock is held yet,
    // so a slow recorder does not hold up other images.
    const std::string snapshot = take_snapshot(*camera, recorder);
    // No picture came back: nothing is written and an earlier reference image stays in place.
    if (snapshot.empty()) return no_content();
    try {
        create_camera_image_from_bytes(*camera, snapshot, image::IMAGE_TYPE_REFERENCE, d);
    } catch (const ImageDecodesBusy& e) {
        utils::warning(api_logger(), "Reference image for camera_slug {} not decoded: {}", slug,
                       e.what());
        return busy_answer(e.what());
    } catch (const ImageRuleError& e) {
        utils::error(api_logger(), "Error creating reference image for camera_slug {}: {}", slug,
                     e.what());
        return http::Response::text(
            "Error creating reference image for camera_slug " + slug + ": " + e.what(), 400);
    }
    http::Response r = no_content();
    r.status = 201;
    return r;
}

// Comments first, then (with `with_status`) the inspection records; newest first, a comment
// before a record of the same time.
json inspection_comments(const http::Request& request, const Camera& camera, bool with_status,
                         db::Database& d) {
    // The scope is applied to the comments themselves, on top of the camera check that the handler
    // has made.
    db::QueryCore comment_rows = camera_rows(request, CameraInspectionComment::meta(), camera, d);
    comment_rows.add_select_related({"user"});
    const db::LoadedRecords comments = comment_rows.load();
    // Stays empty without the status switch, so the code below needs no second case.
    db::LoadedRecords records;
    if (with_status) {
        db::QueryCore record_rows = camera_rows(request, CameraInspection::meta(), camera, d);
        record_rows.add_select_related({"user", "status"});
        records = record_rows.load();
    }
    // One entry of the timeline: a comment or an inspection record.
    struct Item {
        // Exactly one of the two pointers is set. They point into the loaded sets above, which
        // must live until the output is built.
        db::DateTime created;
        const CameraInspectionComment* comment = nullptr;
        const CameraInspection* record = nullptr;
    };
    std::vector<Item> items;
    for (const auto& p : comments.records) {
        const auto* c = static_cast<const CameraInspectionComment*>(p.get());
        items.push_back({c->created, c, nullptr});
    }
    for (const auto& p : records.records) {
        const auto* r = static_cast<const CameraInspection*>(p.get());
        items.push_back({r->created, nullptr, r});
    }
    // The sort is stable and the comments were added first, so equal times keep that order. A
    // comment at 10:00 with records at 10:00 and 11:00 comes out as the 11:00 record, the comment,
    // then the 10:00 record.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.created > b.created; });

    json out = json::array();
    const rest::SerializerContext ctx;
    rest::SerializerContext with_records;
    // Lets related_value find the status names among the rows loaded with the records.
    with_records.related = &records.related;
    // The inspection statuses belong to a module this one does not include: read by metadata.
    const db::ModelMeta& statuses = CameraInspection::meta().field_or_throw("status").target_meta();
    for (const Item& item : items) {
        json entry = json::object();
        if (item.comment) {
            const auto& c = *item.comment;
            entry["user"] = user_full_name(comments.related, c.user_id);
            entry["created"] = created_of_comments().to_json(c, ctx)["created"];
            entry["comment"] = c.comment;
        } else {
            const auto& r = *item.record;
            // A record without a user is shown under a fixed name, while a record whose user was
            // not loaded gets an empty one.
            entry["user"] =
                r.user_id ? user_full_name(records.related, r.user_id) : "Camera Inspection";
            entry["created"] = created_of_records().to_json(r, ctx)["created"];
            auto status =
                rest::related_value(with_records, "status", statuses, r.status_id, "name");
            // Covers a record without a status as well as one whose status row cannot be found.
            entry["status"] = status ? db::to_text(*status) : "Unknown state";
        }
        out.push_back(std::move(entry));
    }
    return out;
}

http::Response get_inspection_comments(http::Request& request) {
    db::Database& d = db::Database::get();
    const std::string& slug = path_param(request, "camera_slug");
    auto camera = visible_camera(request, slug, d);
    if (!camera) return not_visible(slug);
    const auto status = request.GET.get("status");
    // Any non-empty value adds the inspection records, even "0" or "false"; the text itself is not
    // interpreted.
    json entries = inspection_comments(request, *camera, status && !status->empty(), d);
    if (entries.empty()) {
        utils::warning(api_logger(), "No comments found for camera with slug: {}", slug);
        return no_content();
    }
    return http::Response::json(entries, 200);
}

http::Response post_inspection_comment(http::Request& request) {
    db::Database& d = db::Database::get();
    const std::string& slug = path_param(request, "camera_slug");
    auto camera = visible_camera(request, slug, d);
    if (!camera) return not_visible(slug);
    const json data = rest::request_data(request);
    // The key is tested first because indexing a const JSON object with a missing key is
    // undefined. The pointer refers into data, which therefore has to stay a named variable.
    const json* given = data.is_object() && data.contains("comment") ? &data["comment"] : nullptr;
    // A comment that is not text is no comment.
    const std::string text = given && given->is_string() ? given->get<std::string>() : "";
    if (text.empty()) {
        utils::warning(api_logger(), "Comment is required for camera with slug: {}", slug);
        return http::Response::text("Comment is required", 400);
    }
    // A comment of exactly the maximum length is accepted, and the count is in characters, not
    // bytes.
    if (characters(text) > MAX_INSPECTION_COMMENT_LENGTH)
        return http::Response::text("Size of comment should not exceed " +
                                        std::to_string(MAX_INSPECTION_COMMENT_LENGTH) +
                                        " characters",
                                    400);
    CameraInspectionComment row;
    row.comment = text;
    // The view admits only signed-in users, so there is a user to read here. The id is held as
    // text and must be numeric for the conversion.
    row.user_id = std::stoll(request.user->id);
    row.camera_id = camera->id;
    db::save(row, {}, d);
    rest::SerializerContext ctx;
    ctx.request = &request;
    // The row's user is the acting one: the answer names them.
    return http::Response::json(CameraInspectionCommentSerializer()->to_json(&row, ctx), 201);
}

// Finds the settings model by its registered name, so this file needs no include of the module
// that owns it. That model must be registered before the first call, otherwise this throws.
const db::ModelMeta& preferences_meta() {
    const db::ModelMeta* meta = db::ModelRegistry::instance().find(kPreferencesModel);
    if (!meta) throw std::logic_error(std::string(kPreferencesModel) + " is not registered");
    return *meta;
}

const rest::ModelSerializer& settings_serializer() {
    static const auto s = [] {
        auto m = std::make_shared<rest::ModelSerializer>(preferences_meta(),
                                                         "CameraInspectionPreferencesSerializer");
        m->fields({"id", "camera", "sensitivity", "exclude"});
        // A PATCH can therefore change the sensitivity and the exclusion, but cannot move the row
        // to another camera.
        m->read_only({"id", "camera"});
        return m;
    }();
    return *s;
}

std::shared_ptr<void> load_settings(const http::Request& request, const Camera& camera,
                                    db::Database& d) {
    // Scoped like the other camera rows. The result is an untyped pointer, since the model is
    // known here by its metadata only; it is null when there is no row.
    db::QueryCore rows = camera_rows(request, preferences_meta(), camera, d);
    rows.set_limit(1, 0);
    db::LoadedRecords found = rows.load();
    return found.records.empty() ? nullptr : found.records.front();
}

// The camera's settings row, made with the defaults when it has none.
std::shared_ptr<void> settings_of(const http::Request& request, const Camera& camera,
                                  db::Database& d) {
    if (auto row = load_settings(request, camera, d)) return row;
    const db::ModelMeta& meta = preferences_meta();
    std::shared_ptr<void> row = meta.make();
    meta.field_or_throw("camera").set(row.get(), db::Value(camera.id));
    try {
        // Wrapped in a transaction of its own, so a refused insert is rolled back before the row
        // is looked up again.
        db::atomic([&] { db::save_record(meta, row.get(), {}, d); }, d);
    } catch (const std::exception&) {
        // Another request made the row first (a camera has at most one); the engines report
        // the refused insert in their own exception types.
        if (auto made = load_settings(request, camera, d)) return made;
        // No row turned up, so the insert failed for some other reason and the original exception
        // goes on unchanged.
        throw;
    }
    return row;
}

json settings_answer(const void* row, const Camera& camera) {
    const json fields = settings_serializer().to_json(row, rest::SerializerContext{});
    json out = json::object();
    out["id"] = fields["id"];
    out["camera"] = fields["camera"];
    // The slug is not a field of the settings row, so it is added from the camera that the handler
    // has resolved.
    out["camera_slug"] = camera.slug;
    out["sensitivity"] = fields["sensitivity"];
    out["exclude"] = fields["exclude"];
    return out;
}

// Serves both GET and PATCH. The row is fetched or made before the method is looked at, so a PATCH
// has a row to change and a first GET may already insert one.
http::Response inspection_settings(http::Request& request) {
    db::Database& d = db::Database::get();
    const std::string& slug = path_param(request, "camera_slug");
    auto camera = visible_camera(request, slug, d);
    if (!camera) {
        utils::warning(api_logger(), "Cannot find camera with slug: {}", slug);
        return http::Response::text("Cannot find camera with slug: " + slug, 400);
    }
    std::shared_ptr<void> row = settings_of(request, *camera, d);
    if (request.method == "PATCH") {
        rest::SerializerContext ctx;
        ctx.request = &request;
        // Writes the posted values into the loaded row, which the next line stores and the answer
        // below then reads, so the client sees the values after the change.
        settings_serializer().validate_into(rest::request_data(request), row.get(), true, ctx, d);
        db::save_record(preferences_meta(), row.get(), {}, d);
    }
    return http::Response::json(settings_answer(row.get(), *camera), 200);
}

// The common start of the views below; the sign-in requirement comes from here, so a view built
// another way would have to set it itself.
std::shared_ptr<rest::ApiView> view(std::string name) {
    auto v = std::make_shared<rest::ApiView>();
    v->name = std::move(name);
    v->permissions = {rest::IsAuthenticated()};
    return v;
}

}  // namespace

// Reads the setting on each call. Zero or a negative number does not mean "no limit" but falls
// back to the default.
long long max_image_pixels() {
    const long long v = settings::env_int(MAX_IMAGE_PIXELS_SETTING, DEFAULT_MAX_IMAGE_PIXELS);
    return v > 0 ? v : DEFAULT_MAX_IMAGE_PIXELS;
}

// A value outside 0.1 to 600 seconds is replaced by the default and not moved to the nearest
// bound: 700 gives the default, not 600. A value that is not a number fails both comparisons and
// ends the same way.
double reference_image_wait_seconds() {
    const double v =
        settings::env_double(REFERENCE_IMAGE_WAIT_SETTING, DEFAULT_REFERENCE_IMAGE_WAIT_SECONDS);
    return v >= 0.1 && v <= 600 ? v : DEFAULT_REFERENCE_IMAGE_WAIT_SECONDS;
}

long long max_image_decode_bytes() {
    const long long v =
        settings::env_int(MAX_IMAGE_DECODE_BYTES_SETTING, DEFAULT_MAX_IMAGE_DECODE_BYTES);
    return v > 0 ? v : DEFAULT_MAX_IMAGE_DECODE_BYTES;
}

// The range is checked before the conversion to int, so a huge setting cannot be cut to a wrong
// number. At least one slot is required, or no image could be decoded.
int image_decodes_at_once() {
    const long long v =
        settings::env_int(IMAGE_DECODES_AT_ONCE_SETTING, DEFAULT_IMAGE_DECODES_AT_ONCE);
    return static_cast<int>(v >= 1 && v <= 64 ? v : DEFAULT_IMAGE_DECODES_AT_ONCE);
}

// Unlike the snapshot wait, 0 is allowed here and means that a decode gives up at once when no
// slot is free.
double image_decode_wait_seconds() {
    const double v =
        settings::env_double(IMAGE_DECODE_WAIT_SETTING, DEFAULT_IMAGE_DECODE_WAIT_SECONDS);
    return v >= 0 && v <= 600 ? v : DEFAULT_IMAGE_DECODE_WAIT_SECONDS;
}

// Affects slots taken from now on; a decode that already holds one keeps its copy. An empty
// function removes the hook.
void set_image_decode_hook(std::function<void()> hook) {
    DecodeSlots& s = decode_slots();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hook = std::move(hook);
}

// Knows PNG and JPEG only. Other formats give no size and are refused by to_stored_jpeg, even
// where OpenCV could decode them.
std::optional<ImageSize> image_header_size(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (auto s = png_size(p, bytes.size())) return s;
    return jpeg_size(p, bytes.size());
}

// Shrinks to the stored bounds and never enlarges. If the bounds were 800 x 600, a 1600 x 900
// picture would be bound by its width, since 1600 * 600 exceeds 900 * 800, and get the height (900
// * 800 + 800) / 1600 = 450. Adding half the divisor rounds to the nearest pixel. A strip of 10000
// x 1 would round to height 0 and is raised to 1.
ImageSize fitted_size(ImageSize size) {
    if (size.width <= STORED_IMAGE_MAX_WIDTH && size.height <= STORED_IMAGE_MAX_HEIGHT) return size;
    // Bound by the side that overshoots more; the other follows the aspect ratio.
    if (size.width * STORED_IMAGE_MAX_HEIGHT >= size.height * STORED_IMAGE_MAX_WIDTH) {
        const long long h = (size.height * STORED_IMAGE_MAX_WIDTH + size.width / 2) / size.width;
        return {STORED_IMAGE_MAX_WIDTH, std::max(1LL, h)};
    }
    const long long w = (size.width * STORED_IMAGE_MAX_HEIGHT + size.height / 2) / size.height;
    return {std::max(1LL, w), STORED_IMAGE_MAX_HEIGHT};
}

// The checks that need only the header come first, so a refused picture takes no decode slot.
// Throws ImageRuleError when the picture is at fault, ImageDecodesBusy when no slot came free in
// time, and std::runtime_error when encoding fails.
db::Blob to_stored_jpeg(std::string_view bytes) {
    const auto header = image_header_size(bytes);
    if (!header || header->width <= 0 || header->height <= 0) throw ImageRuleError(kInvalidImage);
    // Refused before decoding: a small file may state a size whose pixels would not fit in
    // memory.
    const long long limit = max_image_pixels();
    if (header->width * header->height > limit)
        throw ImageRuleError("Image too large: " + std::to_string(header->width) + " x " +
                             std::to_string(header->height) + " pixels, more than " +
                             std::to_string(limit) + ".");
    // A JPEG that is scaled down anyway is decoded at 1/2, 1/4 or 1/8 of its size by the JPEG
    // library itself, as long as that still covers the stored size: the fitted result is
    // alike, the decoded picture a fraction. Other formats are decoded whole.
    const ImageSize fit = fitted_size(*header);
    const bool jpeg = bytes.size() > 1 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xD8;
    int reduced_by = 1;
    int flags = cv::IMREAD_COLOR;
    if (jpeg) {
        // The largest divisor is tried first, so the first that still covers the fitted size gives
        // the smallest decode. If the bounds were 800 x 600, a 4000 x 3000 JPEG would be too small
        // at 1/8 (500 x 375) but large enough at 1/4 (1000 x 750).
        for (const auto& [by, reduced] :
             {std::pair{8, cv::IMREAD_REDUCED_COLOR_8}, std::pair{4, cv::IMREAD_REDUCED_COLOR_4},
              std::pair{2, cv::IMREAD_REDUCED_COLOR_2}})
            if ((header->width + by - 1) / by >= fit.width &&
                (header->height + by - 1) / by >= fit.height) {
                reduced_by = by;
                flags = reduced;
                break;
            }
    }
    // Rounds up as the JPEG library does, so a width of 1001 at 1/8 is expected as 126. The
    // comparison after decoding depends on this matching exactly.
    const ImageSize read{(header->width + reduced_by - 1) / reduced_by,
                         (header->height + reduced_by - 1) / reduced_by};
    // Every image is decoded to 8-bit RGB, whatever its channels and depth.
    const long long decoded_bytes = read.width * read.height * 3;
    const long long byte_limit = max_image_decode_bytes();
    // Judges the reduced size, not the stated one: 1000 x 750 takes 2,250,000 bytes, where the
    // full 4000 x 3000 would take 36,000,000.
    if (decoded_bytes > byte_limit)
        throw ImageRuleError("Image too large to decode: " + std::to_string(read.width) + " x " +
                             std::to_string(read.height) + " pixels take " +
                             std::to_string(decoded_bytes) + " bytes, more than " +
                             std::to_string(byte_limit) + ".");
    // Held until the function returns, so scaling and encoding count as part of the decode and the
    // picture's memory stays covered by the slot.
    const DecodeSlot slot;
    slot.entered();
    cv::Mat picture;
    try {
        // Wraps the caller's bytes without copying them. The constructor wants a non-const
        // pointer, but the data is only read.
        const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U,
                              const_cast<char*>(bytes.data()));
        // Without the orientation flag OpenCV would turn the picture by its EXIF data, and a
        // quarter turn would swap the sides and fail the size check below.
        picture = cv::imdecode(encoded, flags | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
        throw ImageRuleError(kInvalidImage);
    }
    // A decoder that read another size than the header states read another image.
    if (picture.empty() || picture.cols != read.width || picture.rows != read.height)
        throw ImageRuleError(kInvalidImage);
    if (fit.width != read.width || fit.height != read.height) {
        cv::Mat scaled;
        // The two zeros are the scale factors, which OpenCV then derives from the given size.
        cv::resize(picture, scaled,
                   cv::Size(static_cast<int>(fit.width), static_cast<int>(fit.height)), 0, 0,
                   cv::INTER_CUBIC);
        picture = std::move(scaled);
    }
    std::vector<std::uint8_t> out;
    // A failure here is not the picture's fault, so it is not reported as an ImageRuleError.
    if (!cv::imencode(".jpg", picture, out, {cv::IMWRITE_JPEG_QUALITY, STORED_IMAGE_JPEG_QUALITY}))
        throw std::runtime_error("the JPEG encoder refused the image");
    return out;
}

// The name is checked before the costly conversion. The path is a new slug plus the client's
// extension, so the rest of the client's file name is dropped. The extension says nothing about
// the content: an uploaded "photo.png" keeps ".png" but is stored as JPEG.
PreparedImage prepare_camera_image(const http::UploadedFile& file) {
    const std::string extension = extension_of(file.file_name);
    if (extension.empty()) throw ImageRuleError("Missing file extension in image_data name");
    std::string path = db::generate_slug() + extension;
    if (static_cast<int>(path.size()) >
        CameraImage::meta().field_or_throw("imagePath").options.max_length)
        throw ImageRuleError("File extension too long");
    return {std::move(path), to_stored_jpeg(file.data)};
}

CameraImage create_camera_image(const Camera& camera, const http::UploadedFile& file,
                                std::int64_t kind, db::Database& d) {
    // A camera that has not been stored has no id for the image to refer to.
    if (camera.id <= 0) throw ImageRuleError("Invalid camera object");
    // Converted before upsert_image takes the camera's lock, so other writes for the camera do not
    // wait for a decode.
    PreparedImage image = prepare_camera_image(file);
    return upsert_image(camera.id, kind, std::move(image.imagePath), std::move(image.imageData), d);
}

CameraImage create_camera_image_from_bytes(const Camera& camera, const std::string& base64,
                                           std::int64_t kind, db::Database& d) {
    if (camera.id <= 0) throw ImageRuleError("Invalid camera object");
    std::string bytes;
    try {
        bytes = utils::base64_decode(base64);
    } catch (const std::exception&) {
        throw ImageRuleError("Invalid base64 data.");
    }
    // Kept outside the try block below, so that ImageDecodesBusy reaches the handler as it is and
    // becomes a 503.
    db::Blob data = to_stored_jpeg(bytes);
    try {
        // The path is a bare slug, since a snapshot has no file name to take an extension from.
        // Failures of the write are turned into ImageRuleError, which the handler answers with a
        // 400.
        return upsert_image(camera.id, kind, db::generate_slug(), std::move(data), d);
    } catch (const std::exception& e) {
        throw ImageRuleError(std::string("Failed to process image: ") + e.what());
    }
}

// A snapshot already under way finishes with the source it copied. An empty function brings back
// the importer.
void set_snapshot_source(SnapshotSource source) {
    std::lock_guard<std::mutex> lock(source_mutex());
    snapshot_source() = std::move(source);
}

// A row of these three models is visible when its camera is. The queries built by camera_rows use
// these declarations, so a further model read that way needs a scope of its own.
void declare_image_api_scopes() {
    const auto through_camera = [](const http::Request& request, db::QueryCore rows) {
        return scope::apply_through(request, std::move(rows), "camera");
    };
    scope::declare(CameraImage::meta(), through_camera);
    scope::declare(CameraInspection::meta(), through_camera);
    scope::declare(CameraInspectionComment::meta(), through_camera);
}

namespace {

// The bodies the uploads and comments take, for the API document.
std::shared_ptr<const rest::ModelSerializer> upload_body() {
    auto b = std::make_shared<rest::ModelSerializer>(CameraImage::meta(), "CameraProfileImage");
    // No field of the model belongs to the body; the file part added below is all that is
    // documented.
    b->fields({});
    b->takes("imageData", true, {{"type", "string"}, {"format", "binary"}});
    return b;
}

std::shared_ptr<const rest::ModelSerializer> comment_body() {
    auto b = std::make_shared<rest::ModelSerializer>(CameraInspectionComment::meta(),
                                                     "CameraInspectionComment");
    b->fields({});
    // Describes the limits for the document; post_inspection_comment enforces them itself, so a
    // change there has to be made here too.
    b->takes("comment", true,
             {{"type", "string"}, {"minLength", 1}, {"maxLength", MAX_INSPECTION_COMMENT_LENGTH}});
    return b;
}

}  // namespace

void register_camera_image_api(rest::ApiRouter& router) {
    // The parameter names in these paths are the ones the handlers pass to path_param. Renaming
    // one here alone would make its endpoints answer "not found".
    const std::string camera = "cameras/<str:camera_slug>/";

    auto upload = view("CameraProfileImageView");
    upload->methods["POST"] = upload_profile_image;
    // The upload handler reads its picture from the request's files, so the body has to be taken
    // as files.
    upload->body = http::BodyKind::Files;
    upload->docs["POST"] = {.summary = "Stores an uploaded file as the camera's profile image.",
                            .request_serializer = upload_body(),
                            .request_media_type = "multipart/form-data"};
    router.register_view(camera + "profile/image", upload, "camera-profile-image");

    auto profile = view("CameraProfileImageDetailView");
    profile->methods["GET"] = get_profile_image;
    profile->methods["DELETE"] = delete_profile_image;
    profile->docs["GET"] = {.summary = "The camera's profile image with that path, as Base64."};
    profile->docs["DELETE"] = {.summary = "Deletes the camera's profile image with that path."};
    router.register_view(camera + "profile/<str:image_path>/image", profile,
                         "camera-profile-image-detail");

    auto reference = view("CameraReferenceImageView");
    reference->methods["POST"] = take_reference_image;
    reference->docs["POST"] = {
        .summary = "Takes a live snapshot and stores it as the camera's reference image."};
    router.register_view(camera + "reference/image", reference, "camera-reference-image");

    auto comments = view("CameraInspectionCommentsView");
    comments->methods["GET"] = get_inspection_comments;
    comments->methods["POST"] = post_inspection_comment;
    comments->docs["GET"] = {
        .summary =
            "The camera's inspection comments, with \"status\" also its inspection "
            "records, newest first."};
    comments->docs["POST"] = {.summary = "Adds an inspection comment to the camera.",
                              .request_serializer = comment_body()};
    router.register_view(camera + "inspections/comments", comments, "camera-inspection-comments");

    auto settings = view("CameraInspectionSettingsView");
    settings->methods["GET"] = inspection_settings;
    settings->methods["PATCH"] = inspection_settings;
    settings->docs["GET"] = {.summary = "The camera's inspection settings."};
    // The serializer is a static that nobody may delete, so the pointer is made with an empty
    // owner and frees nothing. Reaching it here already looks up the settings model, which must
    // therefore be registered before the routes are.
    settings->docs["PATCH"] = {
        .summary = "Changes the camera's sensitivity and exclusion.",
        // The settings are read with this serializer: its writable fields are the body's.
        .request_serializer = std::shared_ptr<const rest::ModelSerializer>(
            std::shared_ptr<const void>{}, &settings_serializer())};
    router.register_view(camera + "inspections/settings", settings, "camera-inspection-settings");
}

}  // namespace kestrane::camera
