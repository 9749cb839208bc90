// The product version catalogue of the `versioning` application: products (fixed rows),
// platforms and the versions that servers, web services and cameras run.
//
// Model metadata is built once and read-only afterwards (safe across threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/db/static_data.hpp"

namespace kestrane::versioning {

namespace db = kestrane::framework::db;

// The fixed rows of `Product`.
const db::BunchMixin<db::StaticType>& ProductTypes();
// Product identifier -> name.
const std::map<std::int64_t, std::string>& ProductTypesDisplayNames();
inline constexpr std::int64_t ZQ_SERVER = 1;
inline constexpr std::int64_t ZQ_WEB = 2;
inline constexpr std::int64_t CAMERA_FIRMWARE = 3;

struct Product {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct Platform {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
    // Neither empty nor "unknown".
    bool valid_platform_name() const { return !name.empty() && name != "unknown"; }
};

struct ProductReadme {
    std::int64_t id = 0;
    std::string readme;
    static const db::ModelMeta& meta();
};

struct ProductVersion : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string name;
    std::int64_t platform_id = 0;
    std::int64_t product_id = 0;
    std::optional<std::int64_t> readme_id;
    std::int32_t obsolete = 0;
    std::optional<db::DateTime> buildDate;
    std::optional<std::string> rbkDate;  // a date, "YYYY-MM-DD"
    std::string downloadLink;
    std::string md5Hash;
    std::optional<std::int64_t> fileSizeInBytes;
    std::int32_t recommended = 0;
    std::optional<bool> supportsVerifiers;

    static const db::ModelMeta& meta();
    // The product's name (empty for an unknown product), a blank and the version name.
    std::string str() const;
};

// Upserts the product types.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

void register_models();

}  // namespace kestrane::versioning
