// The `inspection` application: the fixed table of camera inspection statuses, each camera's
// inspection preferences, their schema history and seeding.
//
// Model metadata and the fixed rows are built once and read-only afterwards (safe across
// threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"
#include "framework/db/static_data.hpp"

namespace kestrane::inspection {

namespace db = kestrane::framework::db;

struct InspectionStatus : db::StatusBaseModel {
    static const db::ModelMeta& meta();
};

inline constexpr std::int64_t INSPECTION_GOOD = 1;
inline constexpr std::int64_t INSPECTION_BAD = 2;
inline constexpr std::int64_t INSPECTION_FIXED = 3;
inline constexpr std::int64_t INSPECTION_NOT_INSPECTED = 4;
inline constexpr std::int64_t INSPECTION_NEEDS_REVIEW = 5;

// Good 1, Bad 2 (error), Fixed 3, NotInspected 4 ("Not Inspected"), NeedsReview 5 ("Needs
// Review", warning).
const db::BunchMixin<db::Status>& INSPECTION_STATUSES();

// Upserts the five statuses, then on PostgreSQL moves the table's sequence past them. Database
// errors propagate.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

// How strictly the AI comparison treats one camera, and whether the daily run leaves it out. At
// most one row per camera; a camera without one is inspected with "from_config".
struct CameraInspectionPreferences {
    std::int64_t id = 0;
    std::int64_t camera_id = 0;
    // One of the tampering analysis's sensitivity texts ("from_config", "low", "normal", "high",
    // "relative").
    std::string sensitivity = "from_config";
    bool exclude = false;
    static const db::ModelMeta& meta();
};

void register_models();
// Adds the `inspection` schema history (0001_initial ... 0006_delete_inspectionsettings). Step
// 0006 copies the run hour and the on/off flag of the legacy settings table into the settings
// store (category 4) and drops that table; undoing it makes the table again, empty.
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::inspection
