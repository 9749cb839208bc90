// The column declarations of the four camera list tables (cameras, camera inspections, camera
// events, camera alerts) and the per-user list-preference records generated from them:
// `CameraListPreferences`, `CameraInspectionListPreferences`, `CameraEventListPreferences` and
// `CameraAlertListPreferences`. The camera list pages take these tables and records; the
// columns' names are the stems of the stored preference fields.
//
// Declared once on first use and read-only afterwards (safe across threads).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/tables/tables.hpp"

namespace kestrane::camera {

namespace tables = kestrane::framework::tables;
namespace db = kestrane::framework::db;

// Dotted paths under which the tables are registered.
inline constexpr const char* CAMERA_TABLE = "camera.tables.CameraTable";
inline constexpr const char* CAMERA_INSPECTION_TABLE = "camera.tables.CameraInspectionTable";
inline constexpr const char* CAMERA_EVENT_TABLE = "camera.tables.CameraEventTable";
inline constexpr const char* CAMERA_ALERT_TABLE = "camera.tables.CameraAlertTable";

// The 29 camera columns shared by the camera and the inspection list, in their order.
std::vector<tables::Column> BaseCameraTable();

// The preference records (registered as models of the `camera` application with their tables).
std::shared_ptr<const tables::ListPreferences> CameraListPreferences();
std::shared_ptr<const tables::ListPreferences> CameraInspectionListPreferences();
std::shared_ptr<const tables::ListPreferences> CameraEventListPreferences();
std::shared_ptr<const tables::ListPreferences> CameraAlertListPreferences();

// The preference forms of the camera event and alert lists: the event and alert list forms with
// their display-type choices.
tables::PreferenceFormSpec CameraEventListPreferencesForm();
tables::PreferenceFormSpec CameraAlertListPreferencesForm();

// Declares the four tables and records (once).
void register_list_preferences();
// The four records' models (declared on first use).
std::vector<const db::ModelMeta*> list_preference_models();

}  // namespace kestrane::camera
