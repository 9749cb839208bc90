/*
 * Builds the descriptor that hands the image models, schema history, seeding and page to the
 * framework. Most of the work sits in callbacks, so calling app() adds no route and touches no
 * database.
 */
#include "image/app.hpp"

#include "image/models.hpp"
#include "image/views.hpp"

namespace kestrane::image {

framework::App app() {
    framework::App a;
    a.name = "image";
    // The image kinds seed last of all, after the inspection statuses.
    a.depends_on = {"inspection"};
    a.verbose_name = "Images";
    a.description = "The kinds of stored pictures and the page that shows a picture.";
    a.models = [] { register_models(); };
    a.schema_history = [](db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    // Keeping a bare pointer works because meta() returns a reference to an object held by a
    // function static.
    a.seeded_models = {&ImageType::meta()};
    a.pages = [](framework::SiteContext& site) { install_pages(site.app); };
    return a;
}

}  // namespace kestrane::image
