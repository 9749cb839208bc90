// The camera record of a recorder channel and the records around it: manufacturer and model,
// firmware links, free text, per-role grants, the status and event-type tables, camera events
// with their alerts, comments and history, stored pictures, inspection results and inspection
// comments.
//
// Model metadata is built once and read-only afterwards (safe across threads). Record structs
// are plain values used by one thread at a time; the inspection display service a camera keeps
// belongs to that in-memory camera and is not shared with its copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comment/comments.hpp"
#include "event/bases.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/query.hpp"
#include "framework/http/router.hpp"
#include "organization/models.hpp"
#include "serverdevice/models.hpp"

namespace date {
class time_zone;
}

namespace kestrane::camera {

namespace db = kestrane::framework::db;

inline constexpr std::int64_t UNKNOWN_CAMERA_MODEL_ID = 1;
inline constexpr std::int64_t UNKNOWN_CAMERA_MFR_ID = 1;
inline constexpr int RECORDING_SCHEDULE_MAX_LENGTH = 675;

struct CameraMfr {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct CameraModel {
    std::int64_t id = 0;
    std::string name;
    std::int64_t cameraMfr_id = UNKNOWN_CAMERA_MFR_ID;
    std::optional<std::int64_t> platform_id;
    static const db::ModelMeta& meta();

    // False only for the "unknown" model (row 1).
    bool isKnownModel() const { return id != UNKNOWN_CAMERA_MODEL_ID; }
    // Empty for row 1; otherwise "<manufacturer name> <model name>".
    std::string fullName(db::Database& d = db::Database::get()) const;
    std::string str(db::Database& d = db::Database::get()) const { return fullName(d); }
};

// The camera status table (Monitoring, Motion, Video loss, Locating, Video loss (Analog)).
struct CameraStatus : event::DeviceStatus {
    static const db::ModelMeta& meta();
    static constexpr const char* verbose_name = "Camera Status";
    static constexpr const char* verbose_name_plural = "Camera Statuses";
};

struct CameraEventType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

class CameraInspectionDisplayService;

// The in-memory cache of a camera's display service. Copies and moves of a camera start without
// one: the service belongs to the camera object that made it.
class DisplayServiceSlot {
  public:
    DisplayServiceSlot() = default;
    DisplayServiceSlot(const DisplayServiceSlot&) {}
    DisplayServiceSlot(DisplayServiceSlot&&) noexcept {}
    DisplayServiceSlot& operator=(const DisplayServiceSlot&) {
        service.reset();
        return *this;
    }
    DisplayServiceSlot& operator=(DisplayServiceSlot&&) noexcept {
        service.reset();
        return *this;
    }
    std::shared_ptr<CameraInspectionDisplayService> service;
};

// The host's clock and time zone that recordingMode reads; tests substitute both.
struct HostClock {
    std::function<db::DateTime()> now;
    const date::time_zone* zone = nullptr;  // nullptr: the host's local zone
};
// Replaces the clock recordingMode uses by default (an empty `now` restores the system clock).
void set_host_clock(HostClock clock);
HostClock host_clock();

// One camera channel of a recorder.
struct Camera : serverdevice::DeviceBaseModel, db::UndoDeleteEnabledModel {
    std::optional<std::string> ipaddr;
    std::optional<std::string> serial;
    std::optional<std::string> mac;
    std::int64_t model_id = UNKNOWN_CAMERA_MODEL_ID;
    std::int32_t streams = 1;
    std::int64_t status_id = 1;
    db::DateTime lastStatusUpdate{};
    bool createNewVideoLossEventWhenEnabled = false;
    bool createNewDisconnectEventWhenEnabled = false;
    std::optional<db::DateTime> lastConnection;
    std::optional<db::DateTime> lastRecordedVideo;
    std::int32_t port = 0;
    db::DateTime lastSaveOrUpdate{};
    std::optional<std::string> resolution;
    std::int32_t framerate = 0;
    std::optional<std::string> format;
    std::optional<std::string> recordingSchedule;
    std::optional<db::DateTime> lastMotion;
    std::optional<std::int64_t> metadata_id;

    static const db::ModelMeta& meta();

    // Sets lastSaveOrUpdate to now, then stores the row. Returns true when inserted.
    bool save(db::Database& d = db::Database::get());
    // "<recorder name>: <camera name>".
    std::string full_name(db::Database& d = db::Database::get()) const;
    // True when ipaddr is non-empty.
    bool IsIPCamera() const { return ipaddr && !ipaddr->empty(); }
    // The name of the first linked product version (by link id) of the camera firmware product;
    // nothing without such a link.
    std::optional<std::string> firmware(db::Database& d = db::Database::get()) const;
    // The ZQAPI_ScheduleMode name of the schedule's hour of the week in force at `now` in
    // `zone`; empty text without a schedule. A schedule that does not hold 168 one-digit modes,
    // or holds a digit that is no mode, also gives empty text.
    std::string recordingMode(db::DateTime now, const date::time_zone& zone) const;
    // The same at the host clock's current local time.
    std::string recordingMode() const;
    // The camera's inspection display service, made on first use by the registered factory and
    // kept on this object. The service reads the camera's relations "inspections" (with
    // "inspections__status" and "inspections__user"), "inspection_comments" (with
    // "inspection_comments__user") and "images" from
    // `preloaded` where the query that loaded this camera prefetched them (the rows must outlive
    // the service), and from the database otherwise; `preloaded` counts only when the service is
    // made. Throws std::logic_error when no factory is registered.
    CameraInspectionDisplayService& inspection_display_service(
        const db::RelatedRows* preloaded = nullptr) const;
    // The path of the camera detail page (route "cameradetail").
    std::string get_absolute_url(const framework::http::Router& router) const;

    mutable DisplayServiceSlot display_service_slot;
};

// The member name of a ZQAPI_VideoRecordingFormat value ("H264", "Nothing" for -1); nothing for a
// value that is no member.
std::optional<std::string> recording_format_name(std::int32_t format);
// The stored text of a 168-byte weekly schedule: b'\x00\x01...' (675 characters for modes 0-3).
std::string recording_schedule_text(const std::vector<std::uint8_t>& schedule);

// EditableCameraManager (`objects`): live cameras of live recorders. all_objects: every row.
// Both are CameraCustomQuerySet query sets: an update with at least one value also sets
// lastSaveOrUpdate; one without values is passed on unchanged.
db::QuerySet<Camera> EditableCameraManager(db::Database& d = db::Database::get());
db::QuerySet<Camera> all_objects(db::Database& d = db::Database::get());
// Batch update of the named fields of many cameras; lastSaveOrUpdate is set to now on each and
// written with them. Returns the number of rows changed.
long long bulk_update(std::vector<Camera>& cameras, std::vector<std::string> fields,
                      db::Database& d = db::Database::get());

// Link of a camera to one of its product versions.
struct CameraProduct {
    std::int64_t id = 0;
    std::int64_t camera_id = 0;
    std::int64_t productVersion_id = 0;
    static const db::ModelMeta& meta();
    // "<camera name> <version name>".
    std::string str(db::Database& d = db::Database::get()) const;
};

struct CameraSupplemental {
    std::int64_t camera_id = 0;
    std::string additionalData;
    static const db::ModelMeta& meta();
};

struct CameraPermission : serverdevice::DevicePermissionBase {
    static const db::ModelMeta& meta();
    std::string str(db::Database& d = db::Database::get()) const;
    static std::vector<CameraPermission>& bulk_create(std::vector<CameraPermission>& rows,
                                                      db::Database& d = db::Database::get()) {
        return serverdevice::bulk_create_permissions(rows, 500, d);
    }
};

// ---- camera events ----

struct CameraEvent : event::EventBase, event::EventRolloffMixin {
    std::int64_t camera_id = 0;
    std::int64_t cameraEventType_id = 0;

    static const db::ModelMeta& meta();
    static constexpr const char* INDEX_NAME = "camera_came_endTime_ff92e2_idx";
    std::int64_t eventType_id() const { return cameraEventType_id; }
    CameraEventType eventType(db::Database& d = db::Database::get()) const;
    // "<recorder name>: <camera name>".
    std::string get_source(db::Database& d = db::Database::get()) const;
    // "<camera name> <type name> on <start time, local time zone>".
    std::string str(db::Database& d = db::Database::get()) const;
    // Draws the identifier from the shared event generator on first save.
    bool save(db::Database& d = db::Database::get()) { return event::save_event(*this, d); }
    // What the default manager hides beyond the visibility rule: events of removed recorders.
    static db::Q live_source_condition() {
        return db::Q("server__removalDate__isnull", db::Value(true));
    }
};

// `objects` of camera events (EditableCameraEventManager): the events of live recorders,
// removed cameras included. all_objects: every row.
db::QuerySet<CameraEvent> EditableCameraEventManager(db::Database& d = db::Database::get());
db::QuerySet<CameraEvent> all_camera_events(db::Database& d = db::Database::get());

struct CameraAlert : event::AlertBase {
    std::int64_t event_id = 0;
    // The event's state, kept on the alert by every writer of the event (see
    // event::sync_alert_state): its recorder and camera, and whether it is open and
    // unacknowledged.
    std::optional<std::int64_t> server_id;
    std::optional<std::int64_t> camera_id;
    bool eventOpen = true;
    bool eventUnacked = true;
    static const db::ModelMeta& meta();
    static constexpr const char* verbose_name = "camera_alert";
    // "Alert: " + the name of the event's type.
    std::string str(db::Database& d = db::Database::get()) const;
    // "Acknowledged" when the event is acknowledged, else "Closed" when it has ended, else
    // "Open".
    std::string get_status(db::Database& d = db::Database::get()) const;
    // The event's acknowledgement time when later than its start, else its start.
    db::DateTime ackTime_adjusted(db::Database& d = db::Database::get()) const;
    // From the event's start to ackTime_adjusted, in whole days and seconds.
    db::Duration get_time_to_ack(db::Database& d = db::Database::get()) const;
    bool save(db::Database& d = db::Database::get()) { return event::save_alert(*this, d); }
    // Marks the alerts removed with one removal time; (count, that time).
    static std::pair<long long, db::DateTime> bulk_delete(
        const std::optional<organization::EnterpriseUser>& user,
        const db::QuerySet<CameraAlert>& alerts) {
        return event::bulk_delete_alerts(user, alerts);
    }
};

struct CameraEventComment : comment::CommentBaseModel {
    std::int64_t event_id = 0;
    static const db::ModelMeta& meta();
};

struct CameraEventHistory : db::HistoryActionBaseModel {
    std::int64_t id = 0;
    std::int64_t event_id = 0;
    static const db::ModelMeta& meta();
};

// ---- pictures and inspections ----

struct CameraImage {
    std::int64_t id = 0;
    std::int64_t camera_id = 0;
    std::string imagePath;
    std::optional<db::Blob> imageData;
    std::int64_t dataType_id = 1;
    static const db::ModelMeta& meta();
    // Padded standard Base64 of imageData; nothing without data (null or empty).
    std::optional<std::string> base64_image() const;
};

// A new random UUID followed by the extension of `name` (from the last dot of its final path
// component); no extension when that component has no dot after its first character.
std::string generate_camera_image_file_name(const std::string& name);

inline constexpr int MAX_REASON_LEN = 100;

// Why an automatic inspection did not pass: the stored values with their labels, in order.
struct Reason {
    const char* entry;
    const char* value;
    const char* label;
};
const std::vector<Reason>& Reasons();
// The label of a stored reason value; the value itself when it is none of the reasons.
std::string reason_label(const std::string& value);

// A record refused by its field rules; what() names the field and the rule's text.
class InvalidRecord : public std::invalid_argument {
  public:
    InvalidRecord(std::string field, const std::string& text)
        : std::invalid_argument(field + ": " + text), field_(std::move(field)), text_(text) {}
    const std::string& field() const { return field_; }
    const std::string& text() const { return text_; }

  private:
    std::string field_;
    std::string text_;
};

struct CameraInspection : db::TimeStampedModel {
    std::int64_t id = 0;
    std::int64_t camera_id = 0;
    std::int64_t status_id = 0;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> reason;
    static const db::ModelMeta& meta();
    // Checks the field rules (a reason must be one of the nine values); throws InvalidRecord.
    void full_clean() const;
    // The reason's label; nothing without a reason.
    std::optional<std::string> get_reason_display() const;
};

struct CameraInspectionComment : comment::CommentBaseModel {
    std::int64_t camera_id = 0;
    static const db::ModelMeta& meta();
};

// What the camera pages read of one camera's inspection state. Made by the camera-management
// module through the registered factory; the camera only makes and keeps it.
class CameraInspectionDisplayService {
  public:
    virtual ~CameraInspectionDisplayService() = default;
    // One entry of the merged history: an inspection record or a comment.
    struct HistoryItem {
        db::DateTime created{};
        std::optional<CameraInspection> inspection;
        std::optional<CameraInspectionComment> comment;
    };
    // An inspection status offered as an action.
    struct StatusChoice {
        std::int64_t id = 0;
        std::string name;
    };
    // The newest inspection by creation time (the first stored among equal times), or nothing.
    virtual std::optional<CameraInspection> last_inspection() const = 0;
    // Fixed then Bad after a Bad inspection, else Good then Bad.
    virtual std::vector<StatusChoice> statuses_for_display() const = 0;
    // Base64 of the first reference / thumbnail picture with data (store order), or nothing.
    virtual std::optional<std::string> reference_image_data() const = 0;
    virtual std::optional<std::string> thumbnail_image_data() const = 0;
    // Whether the camera's recorder has a web-service gateway.
    virtual bool allow_reference_image_save() const = 0;
    // Comments and inspection records, newest first; equal times keep comments first.
    virtual std::vector<HistoryItem> full_change_history() const = 0;
    // The display entries of the items, in their order.
    virtual std::vector<comment::DisplayEntry> get_display_history(
        const std::vector<HistoryItem>& items) const = 0;
    // Fills full_history_to_display and full_history_length from full_change_history.
    virtual void add_history_context_to_camera() = 0;
    std::vector<comment::DisplayEntry> full_history_to_display;
    std::size_t full_history_length = 0;
};

using DisplayServiceFactory = std::function<std::shared_ptr<CameraInspectionDisplayService>(
    const Camera&, const db::RelatedRows* preloaded)>;
// Registered at start-up by the camera-management module.
void set_inspection_display_service_factory(DisplayServiceFactory factory);

// Registers every model of this module and of the modules its records point to (the image
// kinds included; the inspection statuses are registered by their own module).
void register_models();
// Every model of this module, referenced tables first.
std::vector<const db::ModelMeta*> camera_models();

}  // namespace kestrane::camera
