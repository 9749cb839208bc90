// The `image` application: the kinds of stored pictures (profile, reference, last inspected,
// thumbnail), their fixed rows, schema history and seeding.
//
// Model metadata and the fixed rows are built once and read-only afterwards (safe across
// threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/db/migrations.hpp"
#include "framework/db/static_data.hpp"

namespace kestrane::image {

namespace db = kestrane::framework::db;

struct ImageType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

// Default 1, Reference 2, LastInspected 3 ("Last Inspected"), Thumbnail 4.
const db::BunchMixin<db::StaticType>& IMAGE_TYPES();
inline constexpr std::int64_t IMAGE_TYPE_DEFAULT = 1;
inline constexpr std::int64_t IMAGE_TYPE_REFERENCE = 2;
inline constexpr std::int64_t IMAGE_TYPE_LAST_INSPECTED = 3;
inline constexpr std::int64_t IMAGE_TYPE_THUMBNAIL = 4;

// Upserts the image kinds, then on PostgreSQL moves the sequence of image_imagetype past them.
// Database errors propagate.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

void register_models();
// Adds the `image` schema history (0001_initial).
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::image
