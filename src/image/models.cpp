/*
 * Describes the image kinds twice, as model metadata and as the migration that creates their
 * table, and seeds the fixed rows through that metadata. The column names and the length 150 stand
 * in both descriptions and have to agree. The table must exist before run_initial_data writes to
 * it.
 */
#include "image/models.hpp"

#include "framework/db/helpers.hpp"

namespace kestrane::image {

const db::ModelMeta& ImageType::meta() {
    static const auto m = [] {
        db::ModelBuilder<ImageType> b("image", "ImageType");
        b.field(&ImageType::id, "id", db::FieldKind::AutoId);
        b.truncating_char_field(&ImageType::name, "name", 150, {.verbose_name = "name"});
        return b.build();
    }();
    return *m;
}

const db::BunchMixin<db::StaticType>& IMAGE_TYPES() {
    static const db::BunchMixin<db::StaticType> b{
        {"Default", {IMAGE_TYPE_DEFAULT, "Default"}},
        {"Reference", {IMAGE_TYPE_REFERENCE, "Reference"}},
        {"LastInspected", {IMAGE_TYPE_LAST_INSPECTED, "Last Inspected"}},
        {"Thumbnail", {IMAGE_TYPE_THUMBNAIL, "Thumbnail"}},
    };
    return b;
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<ImageType>(IMAGE_TYPES(), logger, d);
    // The rows carry explicit ids 1 to 4, and such inserts do not advance a PostgreSQL sequence.
    // Without this step the next generated id could collide with a seeded row.
    if (d.engine() == db::Engine::PostgreSQL) db::SetSequence(ImageType::meta(), d);
}

void register_models() {
    // Called for its side effect: the first call builds the metadata.
    ImageType::meta();
}

void add_migrations(db::MigrationRegistry& r) {
    using db::ColumnKind;
    r.add({.app = "image",
           .name = "0001_initial",
           .operations = {db::CreateModel(
               {.name = "image_imagetype",
                .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                            {.name = "name", .kind = ColumnKind::Char, .max_length = 150}}})}});
}

}  // namespace kestrane::image
