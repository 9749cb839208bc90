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
inline constexpr std::int64_t ZQ_CLIENT = 4;
inline constexpr std::int64_t KTR = 5;

// The fixed rows of `DisplayType`, in their declared order: Running 3, Recommended 2, All 1.
const db::BunchMixin<db::StaticType>& VersionDisplayType();
inline constexpr std::int64_t DISPLAY_RUNNING = 3;
inline constexpr std::int64_t DISPLAY_RECOMMENDED = 2;
inline constexpr std::int64_t DISPLAY_ALL = 1;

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

// What the available-updates list shows.
struct DisplayType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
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
    // "Recommended" for a recommended version, else empty.
    std::string recommended_display_string() const { return recommended ? "Recommended" : ""; }

    // The roll-off condition: removed before `drop_off` and holding a non-empty download link.
    static db::Q get_roll_off_filter_args(db::DateTime drop_off);
    // Removes from the installers folder the installer file of each row the condition selects
    // (a link that names no file is passed over); a file that cannot be removed is logged with
    // LogException under "ProductVersion.roll_off_data" and the next one is taken. Deletes no
    // row (the roll-off does). Returns the number of rows selected.
    static long long roll_off_data(db::DateTime drop_off,
                                   const std::shared_ptr<spdlog::logger>& logger = {},
                                   db::Database& d = db::Database::get());
};

// Upserts the product types and the display types, then set_sequences.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

// On PostgreSQL, moves the identity sequences of the product and platform tables to their
// largest identifiers; nothing elsewhere.
void set_sequences(db::Database& d = db::Database::get());

void register_models();

}  // namespace kestrane::versioning
