// The `inspection` application: the fixed table of camera inspection statuses with its schema
// history and seeding.
//
// Model metadata and the fixed rows are built once and read-only afterwards (safe across
// threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>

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

void register_models();
// Adds the `inspection` schema history (0001_initial, 0002_inspectionstatus_isdetached).
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::inspection
