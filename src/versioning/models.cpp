/*
 * Describes the tables of the version catalogue, supplies their fixed rows and removes the
 * installer files of versions that were deleted before a cut-off. A model's meta() builds its
 * description on the first call and returns that same object afterwards; register_models makes
 * those first calls together. run_initial_data writes the fixed rows and then moves the sequences,
 * which depends on the rows being there already. ProductVersion attaches its roll-off filter and
 * file clean-up to its own metadata, so the roll-off reaches both through hooks.
 */
#include "versioning/models.hpp"

#include <filesystem>

#include "framework/db/helpers.hpp"
#include "framework/db/rolloff.hpp"
#include "utils/logging.hpp"
#include "versioning/installers.hpp"

namespace kestrane::versioning {

using db::FieldKind;
using db::OnDelete;

// The literal ids must stay equal to the constants in the header (ZQ_SERVER is 1, KTR is 5),
// because queries match the stored product_id against those constants.
const db::BunchMixin<db::StaticType>& ProductTypes() {
    static const db::BunchMixin<db::StaticType> t{
        {"ZQ_SERVER", {1, "Quorlen Server"}}, {"ZQ_WEB", {2, "Quorlen Web Service"}},
        {"CAMERA_FIRMWARE", {3, "Camera"}},   {"ZQ_CLIENT", {4, "Quorlen Client"}},
        {"KTR", {5, "Quorlen Kestrane"}},
    };
    return t;
}

const db::BunchMixin<db::StaticType>& VersionDisplayType() {
    static const db::BunchMixin<db::StaticType> t{
        {"Running", {DISPLAY_RUNNING, "Running Versions"}},
        {"Recommended", {DISPLAY_RECOMMENDED, "Recommended Versions"}},
        {"All", {DISPLAY_ALL, "All Versions"}},
    };
    return t;
}

// Derived from ProductTypes, so a product added there gets its display name here without a second
// table to keep in step.
const std::map<std::int64_t, std::string>& ProductTypesDisplayNames() {
    static const auto m = db::build_id_to_name_map(ProductTypes());
    return m;
}

const db::ModelMeta& Product::meta() {
    // The local static runs its initialiser once, even when several threads make the first call
    // together, and it lives until the program ends, so the returned reference can be kept. The
    // other models follow the same pattern.
    static const auto m = [] {
        db::ModelBuilder<Product> b("versioning", "Product");
        b.field(&Product::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&Product::name, "name", 150, {.verbose_name = "product"});
        b.ordering({"name"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Platform::meta() {
    static const auto m = [] {
        db::ModelBuilder<Platform> b("versioning", "Platform");
        b.field(&Platform::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&Platform::name, "name", 150, {.verbose_name = "platform"});
        b.ordering({"name"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ProductReadme::meta() {
    static const auto m = [] {
        db::ModelBuilder<ProductReadme> b("versioning", "ProductReadme");
        b.field(&ProductReadme::id, "id", FieldKind::AutoId);
        b.field(&ProductReadme::readme, "readme", FieldKind::Text);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& DisplayType::meta() {
    static const auto m = [] {
        db::ModelBuilder<DisplayType> b("versioning", "DisplayType");
        b.field(&DisplayType::id, "id", FieldKind::AutoId);
        b.char_field(&DisplayType::name, "name", 128);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ProductVersion::meta() {
    static const auto m = [] {
        db::ModelBuilder<ProductVersion> b("versioning", "ProductVersion");
        b.field(&ProductVersion::id, "id", FieldKind::AutoId);
        // Adds the removal date that marks a version as deleted while its row stays;
        // get_roll_off_filter_args compares this column with the cut-off.
        db::add_removal_date_field(b);
        b.truncating_char_field(&ProductVersion::name, "name", 150, {.verbose_name = "version"});
        // Deleting a platform or a product takes its versions along, whereas deleting a readme
        // only clears the link, which is why readme_id alone is optional.
        b.foreign_key(&ProductVersion::platform_id, "platform", "versioning.Platform",
                      OnDelete::Cascade);
        b.foreign_key(&ProductVersion::product_id, "product", "versioning.Product",
                      OnDelete::Cascade);
        b.foreign_key(&ProductVersion::readme_id, "readme", "versioning.ProductReadme",
                      OnDelete::SetNull, {.blank = true});
        b.field(&ProductVersion::obsolete, "obsolete", FieldKind::Int32,
                {.default_value = db::Value(0)});
        b.field(&ProductVersion::buildDate, "buildDate", FieldKind::DateTime,
                {.null = true, .blank = true, .verbose_name = "build date"});
        // Ten characters hold exactly one "YYYY-MM-DD" date: 4 + 1 + 2 + 1 + 2.
        b.char_field(&ProductVersion::rbkDate, "rbkDate", 10,
                     {.null = true, .blank = true, .verbose_name = "RBK date"});
        b.char_field(&ProductVersion::downloadLink, "downloadLink", 200,
                     {.blank = true, .verbose_name = "download link"});
        b.truncating_char_field(&ProductVersion::md5Hash, "md5Hash", 32,
                                {.blank = true, .verbose_name = "md5 hash"});
        b.field(&ProductVersion::fileSizeInBytes, "fileSizeInBytes", FieldKind::Int64,
                {.null = true, .blank = true, .verbose_name = "file size"});
        b.field(&ProductVersion::recommended, "recommended", FieldKind::Int32,
                {.default_value = db::Value(0)});
        b.field(&ProductVersion::supportsVerifiers, "supportsVerifiers", FieldKind::Bool,
                {.null = true, .blank = true});
        // Sorts by the joined product's name, not its id: Camera (3) comes first, then Quorlen
        // Client (4), Quorlen Kestrane (5), Quorlen Server (1) and Quorlen Web Service (2).
        b.ordering({"product__name", "name"});
        auto built = b.build();
        // Registered inside the one-time initialiser, so the hooks are attached once and before
        // anyone can obtain the metadata. The lambdas only adapt the signatures; the filter needs
        // neither logger nor database.
        db::register_roll_off_hooks(
            *built, {.get_roll_off_filter_args =
                         [](db::DateTime drop_off, const db::RollOffHooks::Logger&, db::Database&) {
                             return ProductVersion::get_roll_off_filter_args(drop_off);
                         },
                     .roll_off_data =
                         [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger,
                            db::Database& d) {
                             return ProductVersion::roll_off_data(drop_off, logger, d);
                         }});
        return built;
    }();
    return *m;
}

// Looks the name up in the fixed table, so no statement is run. Product 2 with version "1.4" gives
// "Quorlen Web Service 1.4"; an id outside the table gives " 1.4", with the blank kept.
std::string ProductVersion::str() const {
    auto it = ProductTypesDisplayNames().find(product_id);
    return (it == ProductTypesDisplayNames().end() ? std::string() : it->second) + " " + name;
}

// A version that was not removed has a null removal date, which SQL's "less than" does not match,
// so live versions stay out. Null and empty links are excluded by separate terms because SQL
// treats them as different values.
db::Q ProductVersion::get_roll_off_filter_args(db::DateTime drop_off) {
    return db::Q("removalDate__lt", db::Value(drop_off)) & ~db::Q("downloadLink__isnull", true) &
           ~db::Q("downloadLink", "");
}

long long ProductVersion::roll_off_data(db::DateTime drop_off,
                                        const std::shared_ptr<spdlog::logger>& logger,
                                        db::Database& d) {
    auto rows = db::objects<ProductVersion>(d).filter(get_roll_off_filter_args(drop_off));
    // The links are read in full before the first file is touched, and their number is also the
    // return value.
    const auto links = rows.values({"downloadLink"});
    for (const auto& row : links) {
        // The try block sits inside the loop so that a failure on one file does not stop the
        // clean-up of the rest.
        try {
            // Only one column was requested, so the first name and value pair of the row is the
            // link.
            const auto name = installer_file_name(db::value_to_string(row.front().second));
            if (!name) continue;
            const auto file = INSTALLERS_PATH() / *name;
            if (std::filesystem::is_regular_file(file)) std::filesystem::remove(file);
        } catch (...) {
            utils::LogException("ProductVersion.roll_off_data", logger);
        }
    }
    // Counts selected rows, not deleted files: with three rows, one link naming no file and one
    // file already gone, the result is still 3.
    return static_cast<long long>(links.size());
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<Product>(ProductTypes(), logger, d);
    db::fill_static_data<DisplayType>(VersionDisplayType(), logger, d);
    // Has to come last: rows written with explicit ids do not advance a PostgreSQL sequence. With
    // products 1 to 5 stored, the next generated id must be 6, not 1.
    set_sequences(d);
}

void set_sequences(db::Database& d) {
    db::SetSequence(Product::meta(), d);
    db::SetSequence(Platform::meta(), d);
}

// Forces the local statics above to be initialised now instead of at each model's first use.
// Calling it again does no further building.
void register_models() {
    Product::meta();
    Platform::meta();
    ProductReadme::meta();
    DisplayType::meta();
    ProductVersion::meta();
}

}  // namespace kestrane::versioning
