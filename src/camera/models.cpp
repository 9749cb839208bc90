/*
 * Describes the camera tables to the database layer and implements the row methods that read them.
 * Each meta() builds its table description once, in a function-local static, and returns that same
 * object from then on; camera_models() calls them all, so register_models() at start-up gets the
 * building done early. Row methods hold only ids of related rows, so they take a database and run
 * fresh queries for names, status or firmware. The host may install a clock and a display service
 * factory, both kept behind one mutex and copied out before use. Recording schedules are stored as
 * text, written by recording_schedule_text() and decoded hour by hour in recordingMode().
 */
#include "camera/models.hpp"

#include <date/tz.h>

#include <ctime>
#include <mutex>
#include <stdexcept>

#include "framework/db/helpers.hpp"
#include "framework/db/rolloff.hpp"
#include "image/models.hpp"
#include "options/models.hpp"
#include "server/models.hpp"
#include "versioning/models.hpp"
#include "zqapi/enum_info.hpp"

namespace kestrane::camera {

using db::FieldKind;
using db::OnDelete;
using db::Value;

namespace {

// Guards g_clock and g_factory. It is not recursive, so code holding it must not call
// host_clock(), a setter or the factory itself.
std::mutex g_mutex;
HostClock g_clock;
DisplayServiceFactory g_factory;

// Formats in the time zone and locale of the process, not in the zone a HostClock may carry, so
// this text and recordingMode() can disagree about the local hour.
std::string local_time_text(db::DateTime t) {
    std::time_t tt =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm local{};
    // The reentrant form fills the caller's own struct; plain localtime would share one static
    // buffer between threads.
    localtime_r(&tt, &local);
    char when[64];
    std::strftime(when, sizeof when, "%c", &local);
    return when;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const db::Blob& data) {
    std::string out;
    // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Takes whole groups only. Afterwards i stands at the first leftover byte, or at the end, and
    // an input of 0, 1 or 2 bytes skips the loop.
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kBase64[(n >> s) & 63];
    }
    // One byte left: its 8 bits fill two characters, the second padded with four zero bits, and
    // "==" completes the group. 0x4D alone gives "TQ==".
    if (i + 1 == data.size()) {
        std::uint32_t n = data[i] << 16;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        // Two bytes left: 16 bits need three characters and one "=". 0x4D 0x61 gives "TWE=".
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

// ---- small tables ----

const db::ModelMeta& CameraMfr::meta() {
    // The lambda runs on the first call only, and the language makes concurrent first calls wait
    // for it. The returned reference therefore stays valid and can be kept by callers. The other
    // meta() functions follow the same pattern.
    static const auto m = [] {
        db::ModelBuilder<CameraMfr> b("camera", "CameraMfr");
        b.field(&CameraMfr::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&CameraMfr::name, "name", 150, {.verbose_name = "name"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CameraModel::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraModel> b("camera", "CameraModel");
        b.field(&CameraModel::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&CameraModel::name, "name", 150, {.verbose_name = "name"});
        // Deletes cascade along this chain: a manufacturer takes its models with it, and Camera's
        // own key to the model then takes the cameras.
        b.foreign_key(&CameraModel::cameraMfr_id, "cameraMfr", "camera.CameraMfr",
                      OnDelete::Cascade, {.verbose_name = "camera manufacturer"});
        b.foreign_key(&CameraModel::platform_id, "platform", "versioning.Platform",
                      OnDelete::Cascade, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

// Gives "manufacturer model", or an empty string for a model that isKnownModel() rejects. If the
// manufacturer row is not found the result is the model name with a leading space.
std::string CameraModel::fullName(db::Database& d) const {
    if (!isKnownModel()) return "";
    auto mfr = db::objects<CameraMfr>(d).filter("id", Value(cameraMfr_id)).first();
    return (mfr ? mfr->name : std::string()) + " " + name;
}

const db::ModelMeta& CameraStatus::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraStatus> b("camera", "CameraStatus");
        event::add_device_status_fields(b);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CameraEventType::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraEventType> b("camera", "CameraEventType");
        b.field(&CameraEventType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&CameraEventType::name, "name", 384,
                                {.verbose_name = "event type"});
        b.ordering({"name"});
        return b.build();
    }();
    return *m;
}

// ---- the camera ----

void set_host_clock(HostClock clock) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_clock = std::move(clock);
}

// Returns a copy, so the caller can run the clock's function without holding the mutex, and a
// later set_host_clock() does not disturb a call in progress.
HostClock host_clock() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_clock;
}

// Affects only cameras that have not yet built their display service; one already held in a
// camera's slot stays in use.
void set_inspection_display_service_factory(DisplayServiceFactory factory) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_factory = std::move(factory);
}

const db::ModelMeta& Camera::meta() {
    static const auto m = [] {
        db::ModelBuilder<Camera> b("camera", "Camera");
        serverdevice::add_device_base_fields(b);
        b.truncating_char_field(&Camera::ipaddr, "ipaddr", 100,
                                {.null = true, .blank = true, .verbose_name = "IP address"});
        b.truncating_char_field(&Camera::serial, "serial", 150,
                                {.null = true, .blank = true, .verbose_name = "serial"});
        b.truncating_char_field(&Camera::mac, "mac", 50,
                                {.null = true, .blank = true, .verbose_name = "MAC address"});
        // A camera saved without a model points at the row UNKNOWN_CAMERA_MODEL_ID, so that row
        // must exist before such a camera can satisfy the key.
        b.foreign_key(&Camera::model_id, "model", "camera.CameraModel", OnDelete::Cascade,
                      {.verbose_name = "model", .default_value = Value(UNKNOWN_CAMERA_MODEL_ID)});
        b.field(&Camera::streams, "streams", FieldKind::Int32,
                {.verbose_name = "streams", .default_value = Value(1)});
        b.foreign_key(&Camera::status_id, "status", "camera.CameraStatus", OnDelete::Cascade,
                      {.verbose_name = "status", .default_value = Value(1)});
        b.field(&Camera::lastStatusUpdate, "lastStatusUpdate", FieldKind::DateTime,
                {.verbose_name = "last status update", .auto_now_add = true});
        // Set while the camera is disabled on or missing from its recorder. The importer marks
        // it; deleting a camera row is not a soft delete.
        b.field(&Camera::removalDate, "removalDate", FieldKind::DateTime,
                {.null = true, .blank = true, .editable = false, .verbose_name = "removal date"});
        b.field(&Camera::createNewVideoLossEventWhenEnabled, "createNewVideoLossEventWhenEnabled",
                FieldKind::Bool, {.default_value = Value(false)});
        b.field(&Camera::createNewDisconnectEventWhenEnabled, "createNewDisconnectEventWhenEnabled",
                FieldKind::Bool, {.default_value = Value(false)});
        b.field(&Camera::lastConnection, "lastConnection", FieldKind::DateTime,
                {.null = true, .blank = true, .verbose_name = "last connection"});
        b.field(&Camera::lastRecordedVideo, "lastRecordedVideo", FieldKind::DateTime,
                {.null = true, .blank = true, .verbose_name = "last recorded video"});
        b.field(&Camera::port, "port", FieldKind::Int32,
                {.verbose_name = "port", .default_value = Value(0)});
        // A factory rather than a fixed default, because this description is built once: a plain
        // value would give all new cameras the time of the first meta() call.
        b.field(&Camera::lastSaveOrUpdate, "lastSaveOrUpdate", FieldKind::DateTime,
                {.default_factory = [] { return Value(db::now()); }});
        b.touch_on_update("lastSaveOrUpdate");
        b.truncating_char_field(&Camera::resolution, "resolution", 150,
                                {.null = true, .blank = true, .verbose_name = "resolution"});
        b.field(&Camera::framerate, "framerate", FieldKind::Int32,
                {.verbose_name = "frame rate", .default_value = Value(0)});
        b.truncating_char_field(&Camera::format, "format", 150,
                                {.null = true, .blank = true, .verbose_name = "format"});
        b.truncating_char_field(
            &Camera::recordingSchedule, "recordingSchedule", RECORDING_SCHEDULE_MAX_LENGTH,
            {.null = true, .blank = true, .verbose_name = "recording schedule"});
        b.field(&Camera::lastMotion, "lastMotion", FieldKind::DateTime,
                {.null = true, .blank = true, .verbose_name = "last motion"});
        b.foreign_key(&Camera::metadata_id, "metadata", "options.Metadata", OnDelete::Cascade,
                      {.null = true, .blank = true});
        b.many_to_many("productVersions", "versioning.ProductVersion", "camera_cameraproduct");
        // Identifies a camera by its recorder and the guid used there, so the same guid may appear
        // under two different recorders.
        b.index("camera_camera_server_id_serverDeviceGuid_uniq", {"server_id", "serverDeviceGuid"},
                true);
        // The two partial indexes are tied to removalDate and serve queries on cameras still
        // present, such as those starting from EditableCameraManager().
        b.partial_index("camera_camera_live_server_status_idx", {"server_id", "status_id"},
                        "removalDate");
        b.partial_index("camera_camera_live_status_name_idx", {"status_id", "name", "id"},
                        "removalDate");
        auto meta = b.build();
        // The join table is also mapped as CameraProduct, so the relation must use the same column
        // names as that model's keys. The loop renames whatever relations it finds, so a second
        // many-to-many field added here would get these names too.
        for (auto& rel : meta->many_to_many) {
            rel.from_column = "camera_id";
            rel.to_column = "productVersion_id";
        }
        return meta;
    }();
    return *m;
}

// Stamps the object before writing, so the caller's copy and the row carry the same time.
bool Camera::save(db::Database& d) {
    lastSaveOrUpdate = db::now();
    return db::save(*this, {}, d);
}

// Gives "server: camera", for example "Lobby recorder: Door 2". A server row that is not found
// leaves the part before the colon empty.
std::string Camera::full_name(db::Database& d) const {
    auto s = db::objects<server::Server>(d).filter("id", Value(server_id)).first();
    return (s ? s->name : std::string()) + ": " + name;
}

// Walks from the camera through its product links to a version name. The filter keeps links whose
// version belongs to the CAMERA_FIRMWARE product; if there are several, the lowest link id wins,
// which keeps the answer stable between calls. No link or no version row gives nullopt.
std::optional<std::string> Camera::firmware(db::Database& d) const {
    auto link = db::objects<CameraProduct>(d)
                    .filter("camera", Value(id))
                    .filter("productVersion__product", Value(versioning::CAMERA_FIRMWARE))
                    .order_by({"id"})
                    .first();
    if (!link) return std::nullopt;
    auto v = db::objects<versioning::ProductVersion>(d)
                 .filter("id", Value(link->productVersion_id))
                 .first();
    if (!v) return std::nullopt;
    return v->name;
}

// Finds the mode for the hour that contains now, as seen on a wall clock in zone. Text that does
// not decode to a full week of single digits gives an empty string rather than an error.
std::string Camera::recordingMode(db::DateTime now, const date::time_zone& zone) const {
    if (!recordingSchedule || recordingSchedule->empty()) return "";
    // Unwraps the b'...' form by dropping quotes and the letter b wherever they occur. A week
    // starting b'\x00\x01 becomes \x00\x01 and then splits into the pieces "0" and "1".
    std::string text;
    for (char c : *recordingSchedule)
        if (c != '\'' && c != 'b') text += c;
    // Pieces between the escapes "\x0"; the text before the first one is dropped.
    std::vector<std::string> pieces;
    // The separator includes the high hex digit 0, so a piece is the low digit of a byte below 16.
    // A byte such as \x12 does not match; it sticks to the piece before it, or is dropped if it
    // comes first, and the count below comes out short.
    const std::string sep = "\\x0";
    std::size_t pos = text.find(sep);
    while (pos != std::string::npos) {
        // When no further separator exists, the last piece runs to the end of the text and the
        // loop stops after it.
        std::size_t next = text.find(sep, pos + sep.size());
        pieces.push_back(text.substr(pos + sep.size(), next == std::string::npos
                                                           ? std::string::npos
                                                           : next - pos - sep.size()));
        pos = next;
    }
    // One piece per hour of the week, 7 * 24 = 168. This check also keeps the index below in
    // range, since its largest value is 6 * 24 + 23 = 167.
    if (pieces.size() != 168) return "";
    // Day and hour must come from local time: near midnight the UTC weekday can differ, which
    // would pick a slot from the wrong day.
    auto local = zone.to_local(std::chrono::time_point_cast<std::chrono::seconds>(now));
    auto day = date::floor<date::days>(local);
    const int weekday = static_cast<int>(date::weekday(day).c_encoding());  // Sunday 0
    const int hour =
        static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(local - day).count());
    // The week starts at Sunday midnight. Wednesday 14:30 is weekday 3, hour 14, so piece 3 * 24 +
    // 14 = 86.
    const std::string& piece = pieces[static_cast<std::size_t>(weekday * 24 + hour)];
    // Accepts exactly one decimal digit, so the subtraction below yields 0 to 9. Hex letters and
    // pieces with extra characters end here.
    if (piece.size() != 1 || piece[0] < '0' || piece[0] > '9') return "";
    const auto* modes = zqapi::FindEnum("ZQAPI_ScheduleMode");
    // A digit that the enumeration does not define, or an enumeration that is not found, gives an
    // empty string.
    const auto* member = modes ? modes->FindValue(piece[0] - '0') : nullptr;
    return member ? member->name : "";
}

// Takes one copy of the host clock and fills each missing part separately: a clock with only a
// zone still uses db::now(), and one with only a time function uses the zone of the machine.
std::string Camera::recordingMode() const {
    HostClock clock = host_clock();
    db::DateTime now = clock.now ? clock.now() : db::now();
    const date::time_zone* zone = clock.zone ? clock.zone : date::current_zone();
    return recordingMode(now, *zone);
}

// Creates the service on first use and keeps it in the camera's slot. Preloaded rows therefore
// matter only on the call that creates it; later calls ignore the argument.
CameraInspectionDisplayService& Camera::inspection_display_service(
    const db::RelatedRows* preloaded) const {
    if (!display_service_slot.service) {
        // The factory is copied under the lock and called after release, so it may itself use
        // host_clock() or the setters without deadlocking.
        DisplayServiceFactory factory;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            factory = g_factory;
        }
        // A host must register a factory before the first inspection display; without one this is
        // reported as a programming error, not as an empty result.
        if (!factory) throw std::logic_error("no camera inspection display service is registered");
        display_service_slot.service = factory(*this, preloaded);
    }
    return *display_service_slot.service;
}

std::string Camera::get_absolute_url(const framework::http::Router& router) const {
    return router.reverse("cameradetail", {slug});
}

// Unlike recordingMode(), which returns an empty string, an unknown format gives nullopt, so
// callers can tell it apart from a name.
std::optional<std::string> recording_format_name(std::int32_t format) {
    const auto* formats = zqapi::FindEnum("ZQAPI_VideoRecordingFormat");
    const auto* member = formats ? formats->FindValue(format) : nullptr;
    if (!member) return std::nullopt;
    return std::string(member->name);
}

// Writes the text that recordingMode() reads back: the bytes 0, 1, 10 become b'\x00\x01\x0a', and
// an empty schedule becomes b''. A full week takes 168 * 4 + 3 = 675 characters. The column
// truncates at RECORDING_SCHEDULE_MAX_LENGTH, so a limit below that would cost hours at the end
// and make the whole schedule unreadable.
std::string recording_schedule_text(const std::vector<std::uint8_t>& schedule) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "b'";
    for (std::uint8_t byte : schedule) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out + "'";
}

// Leaves out cameras marked as removed and also those whose server is removed, even if the camera
// itself carries no removal date. Use all_objects() where removed cameras must still be found.
db::QuerySet<Camera> EditableCameraManager(db::Database& d) {
    return db::index_objects<Camera>(d)
        .filter("removalDate__isnull", Value(true))
        .filter("server__removalDate__isnull", Value(true));
}

db::QuerySet<Camera> all_objects(db::Database& d) {
    return db::index_objects<Camera>(d);
}

// Writes the named fields of many cameras in place of separate save() calls, and so has to set
// lastSaveOrUpdate itself. All cameras get one common stamp, in memory as well as in the table.
// With no cameras or no fields it returns 0 and stamps nothing.
long long bulk_update(std::vector<Camera>& cameras, std::vector<std::string> fields,
                      db::Database& d) {
    if (cameras.empty() || fields.empty()) return 0;
    const db::DateTime stamp = db::now();
    for (auto& c : cameras) c.lastSaveOrUpdate = stamp;
    // The stamp is written only if its field is named. The list is a by-value copy, so the
    // addition does not reach the caller, and the search prevents naming the field twice.
    if (std::find(fields.begin(), fields.end(), "lastSaveOrUpdate") == fields.end())
        fields.push_back("lastSaveOrUpdate");
    return db::bulk_update(cameras, fields, 500, d);
}

// Maps the join table behind Camera's productVersions as a model of its own, with an id, which
// lets firmware() filter and order the links directly.
const db::ModelMeta& CameraProduct::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraProduct> b("camera", "CameraProduct");
        b.field(&CameraProduct::id, "id", FieldKind::AutoId);
        b.foreign_key(&CameraProduct::camera_id, "camera", "camera.Camera", OnDelete::Cascade);
        b.foreign_key(&CameraProduct::productVersion_id, "productVersion",
                      "versioning.ProductVersion", OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

// A camera or version that is not found leaves its side of the space empty.
std::string CameraProduct::str(db::Database& d) const {
    auto c = db::objects<Camera>(d).filter("id", Value(camera_id)).first();
    auto v =
        db::objects<versioning::ProductVersion>(d).filter("id", Value(productVersion_id)).first();
    return (c ? c->name : std::string()) + " " + (v ? v->str() : std::string());
}

const db::ModelMeta& CameraSupplemental::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraSupplemental> b("camera", "CameraSupplemental");
        b.one_to_one(&CameraSupplemental::camera_id, "camera", "camera.Camera", OnDelete::Cascade,
                     {.related_name = "camerasupplemental"});
        // Names no field, so it must directly follow the declaration of camera. With the camera as
        // the key, a camera can have at most one supplemental row.
        b.as_primary_key();
        b.field(&CameraSupplemental::additionalData, "additionalData", FieldKind::Text,
                {.blank = true, .verbose_name = "additional data"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CameraPermission::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraPermission> b("camera", "CameraPermission");
        serverdevice::add_device_permission_fields(b, "camera.Camera");
        return b.build();
    }();
    return *m;
}

// Passes the camera table's description along, because the shared helper gets only a bare
// device_id and needs to know which table it refers to.
std::string CameraPermission::str(db::Database& d) const {
    return serverdevice::permission_text(Camera::meta(), device_id, d);
}

// ---- events ----

const db::ModelMeta& CameraEvent::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraEvent> b("camera", "CameraEvent");
        event::add_event_base_fields(b);
        b.foreign_key(&CameraEvent::camera_id, "camera", "camera.Camera", OnDelete::Cascade);
        b.foreign_key(&CameraEvent::cameraEventType_id, "cameraEventType", "camera.CameraEventType",
                      OnDelete::Cascade);
        b.ordering({"-startTime"});
        // Covers the two times that decide whether an event is open and whether it is
        // acknowledged.
        b.index(INDEX_NAME, {"endTime", "ackTime"});
        // Lists show the newest events first.
        b.index("camera_cameraevent_startTime_idx", {"startTime"});
        auto built = b.build();
        // Works on the finished description, so it must come after build(). The alert table is
        // given as a function pointer, not a call, so its description is not built inside this
        // static's initialiser. The sources name the event keys that CameraAlert also holds as
        // copies.
        event::keep_alert_state(*built,
                                {.alert = &CameraAlert::meta, .sources = {"server", "camera"}});
        // Old events are selected for roll-off by the cut-off time alone; the adapter drops the
        // logger and database that the hook signature supplies.
        db::register_roll_off_hooks(
            *built, {.get_roll_off_filter_args =
                         [](db::DateTime drop_off, const db::RollOffHooks::Logger&, db::Database&) {
                             return CameraEvent::get_roll_off_filter_args(drop_off);
                         }});
        return built;
    }();
    return *m;
}

CameraEventType CameraEvent::eventType(db::Database& d) const {
    return db::objects<CameraEventType>(d).get("id", Value(cameraEventType_id));
}

std::string CameraEvent::get_source(db::Database& d) const {
    auto s = db::objects<server::Server>(d).get("id", Value(server_id));
    auto c = db::objects<Camera>(d).get("id", Value(camera_id));
    return s.name + ": " + c.name;
}

// Gives "camera type on time", with the start time in the zone of the process as local_time_text()
// renders it.
std::string CameraEvent::str(db::Database& d) const {
    auto c = db::objects<Camera>(d).get("id", Value(camera_id));
    return c.name + " " + eventType(d).name + " on " + local_time_text(startTime);
}

// Looks only at the server's removal date. Events of a removed camera on a server still present
// stay in the list, unlike the camera itself in EditableCameraManager().
db::QuerySet<CameraEvent> EditableCameraEventManager(db::Database& d) {
    return db::objects<CameraEvent>(d).filter("server__removalDate__isnull", Value(true));
}

db::QuerySet<CameraEvent> all_camera_events(db::Database& d) {
    return db::objects<CameraEvent>(d);
}

const db::ModelMeta& CameraAlert::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraAlert> b("camera", "CameraAlert");
        event::add_alert_base_fields(b);
        b.foreign_key(&CameraAlert::event_id, "event", "camera.CameraEvent", OnDelete::Cascade,
                      {.related_name = "alerts"});
        // Copies of the event's facts: no constraint and no delete rule of their own, the alert
        // goes with its event.
        b.foreign_key(&CameraAlert::server_id, "server", "server.Server", OnDelete::DoNothing,
                      {.null = true, .blank = true, .editable = false});
        b.foreign_key(&CameraAlert::camera_id, "camera", "camera.Camera", OnDelete::DoNothing,
                      {.null = true, .blank = true, .editable = false});
        event::add_kept_event_state_fields(b);
        // The dashboard counts a user's live alerts by these flags and the camera.
        b.partial_index("camera_cameraalert_live_open_idx", {"user_id", "eventOpen", "camera_id"},
                        "removalDate");
        b.partial_index("camera_cameraalert_live_unacked_idx",
                        {"user_id", "eventUnacked", "camera_id"}, "removalDate");
        return b.build();
    }();
    return *m;
}

std::string CameraAlert::str(db::Database& d) const {
    auto e = db::objects<CameraEvent>(d).get("id", Value(event_id));
    return "Alert: " + e.eventType(d).name;
}

// Acknowledgement outranks the end time: an event acknowledged while still running reads
// "Acknowledged", not "Open". The answer comes from the event row, not from the flags kept on the
// alert.
std::string CameraAlert::get_status(db::Database& d) const {
    auto e = db::objects<CameraEvent>(d).get("id", Value(event_id));
    if (e.ackTime) return "Acknowledged";
    return e.endTime ? "Closed" : "Open";
}

db::DateTime CameraAlert::ackTime_adjusted(db::Database& d) const {
    return db::objects<CameraEvent>(d).get("id", Value(event_id)).ackTime_adjusted();
}

// Measures from the event's start, not from the alert's creation, to the same adjusted time that
// ackTime_adjusted() returns.
db::Duration CameraAlert::get_time_to_ack(db::Database& d) const {
    auto e = db::objects<CameraEvent>(d).get("id", Value(event_id));
    return db::get_duration(e.startTime, e.ackTime_adjusted());
}

const db::ModelMeta& CameraEventComment::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraEventComment> b("camera", "CameraEventComment");
        comment::add_comment_base_fields(b);
        b.foreign_key(&CameraEventComment::event_id, "event", "camera.CameraEvent",
                      OnDelete::Cascade, {.related_name = "comments"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CameraEventHistory::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraEventHistory> b("camera", "CameraEventHistory");
        b.field(&CameraEventHistory::id, "id", FieldKind::AutoId);
        db::add_history_action_fields(b, "organization.EnterpriseUser");
        b.foreign_key(&CameraEventHistory::event_id, "event", "camera.CameraEvent",
                      OnDelete::Cascade, {.related_name = "history"});
        return b.build();
    }();
    return *m;
}

// ---- pictures and inspections ----

const db::ModelMeta& CameraImage::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraImage> b("camera", "CameraImage");
        b.field(&CameraImage::id, "id", FieldKind::AutoId);
        b.foreign_key(&CameraImage::camera_id, "camera", "camera.Camera", OnDelete::Cascade,
                      {.related_name = "images"});
        // Not a truncating field, unlike most text here: a shortened path would point to a
        // different file.
        b.char_field(&CameraImage::imagePath, "imagePath", 100, {.verbose_name = "image path"});
        b.field(&CameraImage::imageData, "imageData", FieldKind::Binary,
                {.null = true, .blank = true, .verbose_name = "image data"});
        b.foreign_key(
            &CameraImage::dataType_id, "dataType", "image.ImageType", OnDelete::Cascade,
            {.verbose_name = "data type", .default_value = Value(image::IMAGE_TYPE_DEFAULT)});
        return b.build();
    }();
    return *m;
}

// Treats a null picture and one of zero bytes alike, so callers get either real data or nullopt.
std::optional<std::string> CameraImage::base64_image() const {
    if (!imageData || imageData->empty()) return std::nullopt;
    return base64(*imageData);
}

// Replaces the given name with a generated one and keeps only the last extension:
// "pics/front.tar.gz" gives a slug plus ".gz". The directory part is cut first, so a dot in a
// folder name is not mistaken for an extension and no separator can reach the result.
std::string generate_camera_image_file_name(const std::string& name) {
    std::string base = name;
    if (auto slash = base.find_last_of("/\\"); slash != std::string::npos)
        base = base.substr(slash + 1);
    // Leading dots belong to the name (".profile"), not to an extension.
    std::size_t first = base.find_first_not_of('.');
    std::size_t dot = base.rfind('.');
    std::string ext;
    // ".profile" has its first other character at 1 and its last dot at 0, so no extension is
    // kept. A name made up only of dots, or an empty one, finds no such character and also gets
    // the bare slug.
    if (first != std::string::npos && dot != std::string::npos && dot > first)
        ext = base.substr(dot);
    return db::generate_slug() + ext;
}

// The one list behind both the choices of CameraInspection's reason field and reason_label(). The
// first string is what rows store, so changing it orphans existing rows. MAX_REASON_LEN must fit
// the longest, LOW_LIGHT_AND_BLURRED with 21 characters.
const std::vector<Reason>& Reasons() {
    static const std::vector<Reason> r{
        {"BLOCKED_LENS", "Blocked lens", "Blocked lens"},
        {"MOVED_CAMERA", "Moved camera", "Moved camera"},
        {"GLARE_DETECTED", "Glare detected", "Glare detected"},
        {"LOW_LIGHT", "Low light", "Low light"},
        {"IMAGE_BLURRED", "Image blurred", "Image blurred"},
        {"LOW_LIGHT_AND_BLURRED", "Low light and blurred", "Low light and blurred"},
        {"RESOLUTION_MISMATCH", "Resolution mismatch", "Resolution mismatch"},
        {"SNAPSHOT_TIMEOUT", "Timeout", "Timeout getting snapshot"},
        {"UNKNOWN_ERROR", "Unknown error", "Unknown error"},
    };
    return r;
}

// A value no longer in the list comes back unchanged, so old rows still show something readable.
std::string reason_label(const std::string& value) {
    for (const auto& r : Reasons())
        if (value == r.value) return r.label;
    return value;
}

const db::ModelMeta& CameraInspection::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraInspection> b("camera", "CameraInspection");
        b.field(&CameraInspection::id, "id", FieldKind::AutoId);
        db::add_created_field(b);
        b.foreign_key(&CameraInspection::camera_id, "camera", "camera.Camera", OnDelete::Cascade,
                      {.related_name = "inspections"});
        b.foreign_key(&CameraInspection::status_id, "status", "inspection.InspectionStatus",
                      OnDelete::Cascade, {.verbose_name = "status"});
        // Deleting a user keeps the inspection and clears this key, whereas deleting the camera or
        // the status removes the inspection.
        b.foreign_key(&CameraInspection::user_id, "user", "organization.EnterpriseUser",
                      OnDelete::SetNull, {.blank = true, .verbose_name = "user"});
        std::vector<std::pair<Value, std::string>> choices;
        for (const auto& r : Reasons()) choices.emplace_back(Value(r.value), r.label);
        b.char_field(&CameraInspection::reason, "reason", MAX_REASON_LEN,
                     {.null = true,
                      .blank = true,
                      .verbose_name = "reason",
                      .choices = choices,
                      .default_value = Value()});
        return b.build();
    }();
    return *m;
}

// Checks the fields in declaration order and throws InvalidRecord, naming the field, at the first
// failure; later problems are not collected. Nothing is changed on the object, and returning
// normally means no check objected.
void CameraInspection::full_clean() const {
    const auto& m = meta();
    for (const auto& f : m.fields) {
        Value v = f.get(this);
        // A null is settled here and skips the remaining checks. Only text fields that allow
        // neither null nor blank are refused, so a null reason passes.
        if (db::is_null(v)) {
            if (!f.options.null && !f.primary_key && f.is_text() && !f.options.blank)
                throw InvalidRecord(f.name, "This field cannot be null.");
            continue;
        }
        // Truncating fields are exempt, because their limit is applied by cutting the text rather
        // than by rejecting it.
        if (f.is_text() && f.options.max_length > 0 && !f.options.truncate) {
            const std::string text = db::to_text(v);
            if (static_cast<int>(text.size()) > f.options.max_length)
                throw InvalidRecord(f.name, "Ensure this value has at most " +
                                                std::to_string(f.options.max_length) +
                                                " characters (it has " +
                                                std::to_string(text.size()) + ").");
        }
        if (!f.options.choices.empty()) {
            bool found = false;
            // Compares stored values, not labels: "BLOCKED_LENS" matches, while "Blocked lens" is
            // refused.
            for (const auto& c : f.options.choices) found = found || db::same_value(c.first, v);
            if (!found)
                throw InvalidRecord(f.name,
                                    "Value '" + db::to_text(v) + "' is not a valid choice.");
        }
        if (auto err = f.check(v)) throw InvalidRecord(f.name, *err);
    }
}

std::optional<std::string> CameraInspection::get_reason_display() const {
    if (!reason) return std::nullopt;
    return reason_label(*reason);
}

// Comments hang on the camera rather than on one inspection, so they survive the deletion of a
// single inspection.
const db::ModelMeta& CameraInspectionComment::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraInspectionComment> b("camera", "CameraInspectionComment");
        comment::add_comment_base_fields(b);
        b.foreign_key(&CameraInspectionComment::camera_id, "camera", "camera.Camera",
                      OnDelete::Cascade, {.related_name = "inspection_comments"});
        return b.build();
    }();
    return *m;
}

// Calling this also builds any description not built yet. The pointers refer to function statics
// and must not be freed. Within the list, a table comes after the camera tables its keys refer to;
// keep that when adding one.
std::vector<const db::ModelMeta*> camera_models() {
    return {&CameraMfr::meta(),
            &CameraModel::meta(),
            &CameraStatus::meta(),
            &CameraEventType::meta(),
            &Camera::meta(),
            &CameraProduct::meta(),
            &CameraSupplemental::meta(),
            &CameraPermission::meta(),
            &CameraEvent::meta(),
            &CameraAlert::meta(),
            &CameraEventComment::meta(),
            &CameraEventHistory::meta(),
            &CameraImage::meta(),
            &CameraInspection::meta(),
            &CameraInspectionComment::meta()};
}

// The result of camera_models() is dropped on purpose: the call is made for the building it
// triggers, after the server and image models that the camera tables refer to.
void register_models() {
    server::register_models();
    image::register_models();
    camera_models();
}

}  // namespace kestrane::camera
