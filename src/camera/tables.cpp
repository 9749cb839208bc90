/*
 * Declares the columns, defaults and templates of four list tables and generates a preference
 * record from each. `declared()` does all of it on the first call and keeps the results in a
 * static; the public accessors, the registration and the model list all go through it. The camera
 * and inspection tables start from the same base columns, while the event and alert tables start
 * from the shared event module's columns and add the event type and the camera. Cells that need
 * more than a plain field get their own read, render or sort functions.
 */
#include "camera/tables.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "camera/models.hpp"
#include "event/tables.hpp"
#include "utils/metadata.hpp"

namespace kestrane::camera {

namespace {

using tables::Column;

// Each call returns a fresh table with its own copy of the base columns, so the inspection list
// can append columns without changing the camera list.
std::shared_ptr<tables::Table> camera_table(const std::string& path) {
    auto t = std::make_shared<tables::Table>();
    t->path = path;
    t->model = &Camera::meta();
    t->columns = BaseCameraTable();
    t->empty_text = "No cameras match search criteria";
    return t;
}

// These pointers live in the static of `declared()`, which keeps the records, and the references
// to their models, valid until the program ends.
struct Declared {
    std::shared_ptr<const tables::ListPreferences> cameras, inspections, events, alerts;
};

// The record is generated from the table's columns, so a table has to be filled in completely
// before it is passed here.
std::shared_ptr<const tables::ListPreferences> generate(std::shared_ptr<tables::Table> table,
                                                        const std::string& record) {
    return tables::declare_table(std::move(table), {.app_label = "camera",
                                                    .module_name = record,
                                                    .user_model = "organization.EnterpriseUser"});
}

// The initialisation of a local static runs once even when threads race for it. Should it throw,
// the static stays unset and the next call runs the whole block again.
const Declared& declared() {
    static const Declared d = [] {
        // The models are registered first, since the tables below refer to their metadata and to
        // fields reached through their relations.
        register_models();
        Declared out;

        auto cameras = camera_table(CAMERA_TABLE);
        cameras->default_off = {
            "model_name", "productVersions_name", "server_group_name", "resolution", "framerate",
            "format",     "recordingMode",        "lastMotion"};
        // The names are built exactly as in `BaseCameraTable`, with the prefix "metadata_",
        // because the entries have to match column names. A field added to `METADATA_FIELDS` thus
        // becomes a column of both camera lists and starts switched off in this one.
        for (const auto& f : utils::METADATA_FIELDS)
            cameras->default_off.push_back("metadata_" + std::string(f.name));
        cameras->param_report = "cameras";
        cameras->link_route = "cameradetail";
        cameras->template_name = "tablelinkslug.html";
        out.cameras = generate(cameras, "CameraListPreferences");

        // The inspection list shows every column.
        auto inspections = camera_table(CAMERA_INSPECTION_TABLE);
        inspections->columns.push_back(tables::HeadedDateTimeColumn(
            "camerainspection_created", "camerainspection_created", "inspection time"));
        // Both inspection cells come from the camera's latest inspection, which the list
        // page reads for its rows.
        Column status = tables::CommaSeparatedIntegerFilterableColumn("camerainspection_status");
        status.header = "inspection status";
        // The value is not part of the list's own query, so there is nothing to sort by.
        status.orderable = false;
        inspections->columns.push_back(status);
        inspections->param_report = "camerainspections";
        inspections->template_name = "camera/camerainspection.html";
        out.inspections = generate(inspections, "CameraInspectionListPreferences");

        using event::priority;
        using event::TablePriority;

        auto events = std::make_shared<tables::Table>();
        events->path = CAMERA_EVENT_TABLE;
        events->model = &CameraEvent::meta();
        {
            // The shared columns come first and the two camera columns are appended; their final
            // places are set by `columns_in_order` below.
            auto columns = event::EventBaseTable(CameraEventComment::meta());
            Column type = tables::PriorityTextFilterableColumn(
                priority(TablePriority::EventTypeName), "cameraEventType_name",
                "cameraEventType__name");
            type.header = "event type";
            columns.push_back(type);
            Column cam = tables::PriorityTextFilterableColumn(priority(TablePriority::CameraName),
                                                              "camera_name", "camera__name");
            cam.header = "camera";
            columns.push_back(cam);
            // The order is given by column name: the event type, appended near the end, becomes
            // the fourth column and the camera the seventh. A renamed column has to be renamed
            // here too.
            events->columns = tables::columns_in_order(
                columns, {"id", "startTime", "endTime", "cameraEventType_name", "countInDuration",
                          "server_name", "camera_name", "server_group_name", "details",
                          "ackUser_username", "ackTime", "comment_count", "action_link"});
            // Works on the ordered columns in place, so it follows the assignment above. The last
            // argument is false for events and true for alerts, whose event data lies one relation
            // further away.
            event::add_event_cells(events->columns, "camera", false);
        }
        events->default_off = {"endTime", "server_group_name", "details"};
        events->display_type = event::event_display_type();
        events->param_report = "cameraevents";
        events->template_name = "tablelinkid.html";
        events->empty_text = "No events match search criteria";
        out.events = generate(events, "CameraEventListPreferences");

        auto alerts = std::make_shared<tables::Table>();
        alerts->path = CAMERA_ALERT_TABLE;
        alerts->model = &CameraAlert::meta();
        {
            auto columns = event::AlertBaseTable(CameraAlert::meta(), CameraEventComment::meta());
            // Alerts reach the same data through their event, so names carry the prefix "event_"
            // and lookups the prefix "event__": "camera__name" of the event list becomes
            // "event__camera__name".
            Column type = tables::PriorityTextFilterableColumn(
                priority(TablePriority::EventTypeName), "event_cameraEventType_name",
                "event__cameraEventType__name");
            type.header = "event type";
            columns.push_back(type);
            Column cam = tables::PriorityTextFilterableColumn(
                priority(TablePriority::CameraName), "event_camera_name", "event__camera__name");
            cam.header = "camera";
            columns.push_back(cam);
            // The same order as in the event list, with the event's own fields under their
            // prefixed names; "id", "comment_count" and "action_link" keep theirs.
            alerts->columns = tables::columns_in_order(
                columns, {"id", "event_startTime", "event_endTime", "event_cameraEventType_name",
                          "event_countInDuration", "event_server_name", "event_camera_name",
                          "event_server_group_name", "event_details", "event_ackUser_username",
                          "event_ackTime", "comment_count", "action_link"});
            event::add_event_cells(alerts->columns, "camera", true);
        }
        alerts->default_off = {"event_server_group_name", "event_endTime", "event_details"};
        alerts->display_type = event::alert_display_type();
        alerts->param_report = "cameraalerts";
        alerts->template_name = "event/tablelinkevent.html";
        alerts->empty_text = "No alerts match search criteria";
        out.alerts = generate(alerts, "CameraAlertListPreferences");
        return out;
    }();
    return d;
}

}  // namespace

std::vector<tables::Column> BaseCameraTable() {
    std::vector<Column> out;
    Column status = tables::StatusColumn("status", "icon-video-cam");
    status.header = "health status";
    const event::StatusIcon icon = event::status_icon("status", "camera-video", "icon-video-cam");
    // Both members come from the same icon object, so that the values read for the cell fit the
    // function that renders it.
    status.reads = icon.reads;
    status.render = icon.render;
    // Errors first, then warnings, then detached cameras.
    status.order_by = "status__isError,status__isWarning,status__isDetached";
    out.push_back(status);
    out.push_back(tables::HeadedTextColumn("name", "name", "name"));
    out.push_back(tables::HeadedTextColumn("ipaddr", "ipaddr", "address"));
    out.push_back(tables::HeadedTextColumn("server_name", "server__name", "server name"));
    out.push_back(tables::HeadedTextColumn("server_group_name", "server__group__name", "group name",
                                           0, "organization.EnterpriseGroup.name"));
    out.push_back(tables::HeadedTextColumn("mac", "mac", "MAC address"));
    // Filter, sort and display each use something different here: the filter compares status
    // identifiers, the sort goes by the status's name, and the cell shows that name.
    Column status_name = tables::CommaSeparatedIntegerFilterableColumn("status_name", "status");
    status_name.header = "status";
    status_name.order_by = "status__name";
    // Filtered by the status ids of the multi-select, shown by the status's name.
    const event::StatusIcon shown_name = event::status_name("status");
    status_name.reads = shown_name.reads;
    status_name.render = shown_name.render;
    out.push_back(status_name);
    out.push_back(tables::HeadedTextColumn("model_name", "model__name", "camera model", 512));
    // A camera may link several versions: the cell and the sort read them through sub-selects
    // (the names in order, the first name), so that the camera stays one row.
    Column firmware = tables::HeadedTextColumn("productVersions_name", "id", "camera firmware", 0,
                                               "versioning.ProductVersion.name");
    // Runs one query for all the cameras of a page instead of one for each row. A camera without
    // linked versions gets no entry in the returned map.
    firmware.page_values = [](const std::vector<std::int64_t>& keys) {
        std::map<std::int64_t, std::string> names;
        db::QueryCore links(CameraProduct::meta(), db::Database::get());
        links.add(db::Q("camera__in", std::vector<db::Value>(keys.begin(), keys.end())));
        // The identifier breaks ties between equal names, which keeps the order stable. Rows of
        // different cameras may interleave, so the loop below collects them by camera.
        links.set_order({"productVersion__name", "id"});
        for (const auto& row : links.values({"camera", "productVersion__name"})) {
            // A camera's first row creates an empty string, so no separator precedes the first
            // name. Rows "1.2" and "2.0" of one camera give "1.2" and then "1.2, 2.0".
            std::string& text = names[db::value_to_int(row[0].second)];
            text += (text.empty() ? "" : ", ") + db::to_text(row[1].second);
        }
        std::map<std::int64_t, db::Value> out;
        // The names can be moved out because the local map is discarded right after.
        for (auto& [k, v] : names) out[k] = db::Value(std::move(v));
        return out;
    };
    // Uses the same order as the cell, so a camera sorts by the first name it shows: one displayed
    // as "1.2, 2.0" sorts by "1.2".
    firmware.order_value = [] {
        db::QueryCore links(CameraProduct::meta(), db::Database::get());
        links.set_order({"productVersion__name", "id"});
        // A sub-select used as a sort value may yield only one row; without the limit, a camera
        // with two versions would yield two.
        links.set_limit(1, 0);
        return db::correlated_select(links, "camera", "productVersion__name");
    };
    out.push_back(firmware);
    out.push_back(
        tables::HeadedDateTimeColumn("lastConnection", "lastConnection", "last connection"));
    out.push_back(tables::HeadedDateTimeColumn("lastRecordedVideo", "lastRecordedVideo",
                                               "last recorded video"));
    out.push_back(tables::HeadedTextColumn("resolution", "resolution", "resolution"));
    out.push_back(tables::HeadedTextColumn("framerate", "framerate", "frame rate"));
    out.push_back(tables::HeadedTextColumn("format", "format", "format"));
    // The mode of the current hour, read from the stored weekly schedule.
    Column mode =
        tables::HeadedTextColumn("recordingMode", "recordingSchedule", "recording mode", 512);
    // The cell is computed while rendering, so a sort in the database would order the stored
    // schedule text and not the mode shown.
    mode.orderable = false;
    mode.render = [](const db::Row& row, const framework::http::Request&) {
        // A temporary camera carries only the schedule, which lets the cell reuse the model's own
        // `recordingMode()` without loading the record. A null schedule leaves the member at its
        // default.
        Camera c;
        for (const auto& [k, v] : row)
            if (k == "recordingSchedule" && !db::is_null(v)) c.recordingSchedule = db::to_text(v);
        return c.recordingMode();
    };
    out.push_back(mode);
    out.push_back(tables::HeadedDateTimeColumn("lastMotion", "lastMotion", "last motion"));
    // One column for each metadata field, read through the `metadata` relation: a field named "x"
    // gives the column "metadata_x" with the lookup "metadata__x".
    for (const auto& f : utils::METADATA_FIELDS)
        out.push_back(tables::HeadedTextColumn("metadata_" + std::string(f.name),
                                               "metadata__" + std::string(f.name),
                                               std::string(f.heading), 512));
    return out;
}

std::shared_ptr<const tables::ListPreferences> CameraListPreferences() {
    return declared().cameras;
}
std::shared_ptr<const tables::ListPreferences> CameraInspectionListPreferences() {
    return declared().inspections;
}
std::shared_ptr<const tables::ListPreferences> CameraEventListPreferences() {
    return declared().events;
}
std::shared_ptr<const tables::ListPreferences> CameraAlertListPreferences() {
    return declared().alerts;
}

// Called for its effect alone: the first call builds and registers everything, and later calls
// return at once.
void register_list_preferences() {
    declared();
}

// The pointers refer to metadata owned by the static records, so callers may keep them but must
// not delete them. The order is cameras, inspections, events, alerts.
std::vector<const db::ModelMeta*> list_preference_models() {
    const Declared& d = declared();
    return {&d.cameras->meta(), &d.inspections->meta(), &d.events->meta(), &d.alerts->meta()};
}

tables::PreferenceFormSpec CameraEventListPreferencesForm() {
    return event::EventListPreferencesForm();
}

tables::PreferenceFormSpec CameraAlertListPreferencesForm() {
    return event::AlertListPreferencesForm();
}

}  // namespace kestrane::camera
