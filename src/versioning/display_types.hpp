// What the available-updates list shows: the display types a user picks from, stored as fixed
// rows of `DisplayType` (table versioning_displaytype).
//
// The metadata and the row table are built once and read-only afterwards (safe across threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/db/static_data.hpp"

namespace kestrane::versioning {

namespace db = kestrane::framework::db;

struct DisplayType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

// The fixed rows in the order the preference form offers them: Running 3 "Running Versions",
// Recommended 2 "Recommended Versions", All 1 "All Versions".
const db::BunchMixin<db::StaticType>& VersionDisplayType();
inline constexpr std::int64_t RUNNING_VERSIONS = 3;
inline constexpr std::int64_t RECOMMENDED_VERSIONS = 2;
inline constexpr std::int64_t ALL_VERSIONS = 1;

// Upserts the display types (the table must exist).
void fill_display_types(const std::shared_ptr<spdlog::logger>& logger,
                        db::Database& d = db::Database::get());

}  // namespace kestrane::versioning
