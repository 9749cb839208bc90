#include "versioning/app.hpp"

#include "framework/db/history.hpp"
#include "versioning/api.hpp"
#include "versioning/models.hpp"
#include "versioning/tables.hpp"
#include "versioning/views.hpp"

namespace kestrane::versioning {

namespace {

namespace db = framework::db;
using db::ColumnKind;
using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;

constexpr const char* kPrefs = "versioning_availableupdatespreferences";
constexpr const char* kDisplayType = "versioning_displaytype";

// A text filter: empty for existing rows.
db::ColumnDef filt(std::string name, int len) {
    db::ColumnDef c = chr(std::move(name), len);
    c.default_value = db::Value(std::string());
    return c;
}

db::Migration step(std::string name, std::vector<db::OperationPtr> operations) {
    return {.app = "versioning", .name = std::move(name), .operations = std::move(operations)};
}

// The date filters of one column of the list.
std::vector<db::OperationPtr> date_filters(const std::string& column) {
    std::vector<db::OperationPtr> ops;
    ops.push_back(db::AddField(kPrefs, col(column + "_duration_filter", ColumnKind::Int32, true)));
    ops.push_back(db::AddField(kPrefs, chr(column + "_duration_period_filter", 32, true)));
    ops.push_back(db::AddField(kPrefs, col(column + "_start_filter", ColumnKind::DateTime, true)));
    ops.push_back(db::AddField(kPrefs, col(column + "_end_filter", ColumnKind::DateTime, true)));
    return ops;
}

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

    {
        db::ColumnDef display_type = fk("display_type_id", kDisplayType);
        display_type.default_value = db::Value(std::int64_t{3});
        r.add({.app = "versioning",
               .name = "0002_displaytype_availableupdatespreferences",
               .dependencies = {{"versioning", "0001_initial"}, {"organization", "0001_initial"}},
               .operations = {
                   db::CreateModel({.name = kDisplayType, .columns = {id(), chr("name", 128)}}),
                   db::CreateModel(
                       {.name = kPrefs,
                        .columns =
                            {id(), fk("user_id", "organization_enterpriseuser"), filt("name", 255),
                             filt("sort_field", 100), integer("results_per_page", 10),
                             boolean("show_product_name", true), filt("product_name_filter", 150),
                             boolean("show_platform_name", true), filt("platform_name_filter", 150),
                             boolean("show_name", true), filt("name_filter", 150),
                             boolean("show_buildDate", false), boolean("show_rbkDate", false),
                             boolean("show_serverCount", true),
                             col("serverCount_filter", ColumnKind::Int32, true),
                             boolean("show_actionLink", true), display_type}}),
               }});
    }

    // The list's columns changed: stored preferences start again from the defaults.
    r.add(step("0003_delete_availableupdatespreferences",
               {db::RunCode(
                   [](db::MigrationContext& ctx) {
                       ctx.execute("DELETE FROM " + ctx.dialect().quote(kPrefs));
                   },
                   db::noop)}));

    {
        std::vector<db::OperationPtr> ops;
        ops.push_back(db::RenameField(kPrefs, "show_actionLink", "show_action_link"));
        ops.push_back(db::RenameField(kPrefs, "serverCount_filter", "productCount_filter"));
        ops.push_back(db::RenameField(kPrefs, "show_serverCount", "show_productCount"));
        for (const char* c : {"buildDate", "rbkDate"})
            for (auto& op : date_filters(c)) ops.push_back(std::move(op));
        ops.push_back(db::AddField(kPrefs, col("action_link_filter", ColumnKind::Int32, true)));
        r.add(step("0004_availableupdatespreferences_filters", std::move(ops)));
    }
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
