#include "versioning/app.hpp"

#include "framework/db/history.hpp"
#include "versioning/api.hpp"
#include "versioning/display_types.hpp"
#include "versioning/models.hpp"
#include "versioning/tables.hpp"
#include "versioning/views.hpp"

namespace kestrane::versioning {

namespace {

namespace db = framework::db;
using db::ColumnKind;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;

void add_migrations(db::MigrationRegistry& r) {
    r.add(
        {.app = "versioning",
         .name = "0001_initial",
         .operations = {
             db::CreateModel({.name = "versioning_product", .columns = {id(), chr("name", 150)}}),
             db::CreateModel({.name = "versioning_platform", .columns = {id(), chr("name", 150)}}),
             db::CreateModel({.name = "versioning_productreadme",
                              .columns = {id(), col("readme", ColumnKind::Text)}}),
             db::CreateModel(
                 {.name = "versioning_productversion",
                  .columns = {id(), col("removalDate", ColumnKind::DateTime, true),
                              chr("name", 150), fk("platform_id", "versioning_platform"),
                              fk("product_id", "versioning_product"),
                              fk("readme_id", "versioning_productreadme", true),
                              integer("obsolete", 0), col("buildDate", ColumnKind::DateTime, true),
                              chr("rbkDate", 10, true), chr("downloadLink", 200),
                              chr("md5Hash", 32), col("fileSizeInBytes", ColumnKind::Int64, true),
                              integer("recommended", 0),
                              col("supportsVerifiers", ColumnKind::Bool, true)}}),
         }});
}

}  // namespace

framework::App app() {
    framework::App a;
    a.name = "versioning";
    a.verbose_name = "Product versions";
    a.models = [] {
        register_models();
        DisplayType::meta();
        available_updates_list();
    };
    a.scopes = declare_scopes;
    a.api = register_api;
    a.pages = [](framework::SiteContext& site) {
        install_pages(site.app);
        site.app.add_context_processor(versioning(KN_BUILD_VERSION, false));
    };
    a.middleware = {root_administrators_only()};
    a.menu = {{.label = "Versions",
               .route = AVAILABLE_UPDATES_LIST_ROUTE,
               .menu_item_id = "menu-versions",
               .icon = "box-seam",
               .order = 90,
               .admin_only = true,
               .root_admin_only = true}};
    a.schema_history = add_migrations;
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::versioning
