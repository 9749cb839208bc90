/*
 * Describes the "options" application to the framework: app() fills one App value with callbacks
 * and settings, and the framework runs the callbacks when it needs them. Its schema history is a
 * list of steps in which later ones build on tables made by earlier ones. The seed, the REST
 * resources and the backup commands are wired here but do their work in other modules of the
 * application.
 */
#include "options/app.hpp"

#include "framework/db/history.hpp"
#include "options/backup_api.hpp"
#include "options/backup_commands.hpp"
#include "options/banners.hpp"
#include "options/models.hpp"
#include "options/self_update_pages.hpp"
#include "options/system_api.hpp"

namespace kestrane::options {

namespace {

namespace db = framework::db;
using db::ColumnKind;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;

// The options history as far as the recorder records need it: the service registry, the
// roll-off log and the scheduled self-update first, then the banner tables, the metadata record
// last, with the backup records before it.
void add_migrations(db::MigrationRegistry& r) {
    // The scheduledAction_id column refers to a table of the schedule application, which is why
    // that application's first step is named here. The other two tables stand on their own.
    r.add({.app = "options",
           .name = "0001_initial",
           .later_dependencies = {{"schedule", "0001_initial"}},
           .operations = {
               db::CreateModel(
                   {.name = "options_importer",
                    .columns = {id(), col("lastActivity", ColumnKind::DateTime), chr("version", 50),
                                col("startTime", ColumnKind::DateTime, true)}}),
               db::CreateModel({.name = "options_datarolloff",
                                .columns = {id(), col("dateRan", ColumnKind::DateTime)}}),
               db::CreateModel(
                   {.name = "options_scheduledselfupdate",
                    .columns = {id(), col("removalDate", ColumnKind::DateTime, true),
                                fk("scheduledAction_id", "schedule_scheduledaction", true)}}),
           }});
    // The product version a self-update installs.
    r.add({.app = "options",
           .name = "0002_scheduledselfupdate_version",
           .dependencies = {{"versioning", "0001_initial"}},
           .operations = {db::AddField("options_scheduledselfupdate",
                                       fk("version_id", "versioning_productversion"))}});
    // The banner tables, their slugs nullable at first.
    const auto banner_base = [](bool slug_null) {
        // The columns that the three banner tables share, built afresh at each call so that join
        // can add the table's own to them. Each call below passes true; step 0004 then repeats the
        // same slug definition with only that flag turned to false.
        return std::vector<db::ColumnDef>{id(), chr("slug", 150, slug_null, true),
                                          col("created", ColumnKind::DateTime)};
    };
    // The order inside the step matters: options_bannernotification has foreign keys to the
    // priority and type tables, so both are created before it.
    r.add(
        {.app = "options",
         .name = "0003_bannernotifications",
         .operations = {
             db::CreateModel({.name = "options_bannernotificationtype",
                              .columns = db::history::join(banner_base(true), {chr("name", 150)})}),
             db::CreateModel(
                 {.name = "options_bannernotificationpriority",
                  .columns = db::history::join(
                      banner_base(true), {chr("name", 150), col("priority", ColumnKind::Int32)})}),
             db::CreateModel(
                 {.name = "options_bannernotification",
                  .columns = db::history::join(
                      banner_base(true), {col("data", ColumnKind::Text),
                                          fk("priority_id", "options_bannernotificationpriority"),
                                          fk("type_id", "options_bannernotificationtype"),
                                          chr("url", 500, true), chr("urlName", 150, true)})}),
         }});
    // Every banner row carries a slug (new rows get a fresh one from the records).
    r.add({.app = "options",
           .name = "0004_bannernotification_slug",
           .operations = {
               db::AlterField("options_bannernotificationtype", chr("slug", 150, false, true)),
               db::AlterField("options_bannernotificationpriority", chr("slug", 150, false, true)),
               db::AlterField("options_bannernotification", chr("slug", 150, false, true)),
           }});
    // The backup records: archives, the backup settings and the link of a backup to its
    // scheduled action. They come before the metadata step in the history; a database that took
    // that step first still takes these.
    r.add({.app = "options",
           .name = "0009_backups",
           .operations = {
               db::CreateModel({.name = "options_backup",
                                .columns = {id(), chr("slug", 150, false, true),
                                            col("created", ColumnKind::DateTime, true),
                                            chr("name", 384, false, false, true), chr("user", 256),
                                            chr("path", 150), col("size", ColumnKind::Int32, true),
                                            col("additionalData", ColumnKind::Text, true)}}),
               db::CreateModel({.name = "options_backupconfig",
                                .columns = {id(), col("max_recurrences", ColumnKind::Int32, true),
                                            chr("location", 150)}}),
               db::CreateModel(
                   {.name = "options_scheduledbackup",
                    .columns = {id(), col("removalDate", ColumnKind::DateTime, true),
                                chr("slug", 150, false, true),
                                fk("backup_id", "options_backup", true),
                                fk("scheduledAction_id", "schedule_scheduledaction", true)}}),
           }});
    // Archives above 2 GiB.
    r.add({.app = "options",
           .name = "0010_backup_size",
           .operations = {db::AlterField("options_backup", col("size", ColumnKind::Int64, true))}});
    // Starts with the id and gains thirteen nullable text columns in the loop, fourteen in all, so
    // a metadata row can be stored with any of the details left out.
    std::vector<db::ColumnDef> metadata = {id()};
    // These are the column names as stored, mixed case included, so a changed spelling here means
    // a different column. To extend a table that databases already have, add a new step as 0002
    // and 0010 do, rather than editing this list.
    for (const char* f :
         {"description", "address", "city", "state", "postalCode", "country", "location",
          "department", "phone", "contact", "email", "assetTag", "additionalData"})
        metadata.push_back(col(f, ColumnKind::Text, true));
    // The position in the history comes from the order of these calls, not from the number in the
    // name, so 0008 after 0010 is intended. The table has no foreign key and the step names no
    // dependency, so it does not rely on the backup steps. Renaming it would make it look like a
    // new step to a database that already has it.
    r.add({.app = "options",
           .name = "0008_metadata",
           .operations = {db::CreateModel({.name = "options_metadata", .columns = metadata})}});
}

}  // namespace

// Returns a fresh value at each call. The lambdas capture nothing, so the App can be copied or
// outlive this call without holding on to anything local.
framework::App app() {
    framework::App a;
    a.name = "options";
    a.verbose_name = "Options";
    a.models = [] { register_models(); };
    // Ordinary and backup scopes are declared in one callback, as their resources are registered
    // in one below; a further group of resources needs its call in both places.
    a.scopes = [] {
        declare_scopes();
        declare_backup_scopes();
    };
    a.api = [](framework::rest::ApiRouter& router) {
        register_api(router);
        register_backup_api(router);
    };
    // The function itself is handed over, not called: no step is registered until the framework
    // passes in its registry.
    a.schema_history = add_migrations;
    // The framework passes the database first and the logger second, while run_initial_data takes
    // them the other way round.
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    // Goes with the seed above, which writes to tables that exist only once the steps of
    // add_migrations have been applied.
    a.seed_needs_history = true;
    // Only the means to open a database is passed on, not an open one, so registering the commands
    // does not itself need a connection.
    a.installer_commands = [](const framework::CommandEnvironment& env) {
        register_backup_commands(env.open_database);
    };
    a.pages = [](framework::SiteContext& site) {
        // Added to the whole site's application, so it is not limited to the pages of this one.
        site.app.add_context_processor(system_notifications_context);
        install_self_update_pages(site.app, KN_BUILD_VERSION);
    };
    // Unlike the callbacks above, root_administrators_only() is called right here, while the App
    // is being built, so it cannot count on anything those callbacks set up.
    a.middleware = {root_administrators_only()};
    return a;
}

}  // namespace kestrane::options
