#include "options/app.hpp"

#include "framework/db/history.hpp"
#include "options/models.hpp"

namespace kestrane::options {

namespace {

namespace db = framework::db;
using db::ColumnKind;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;

// The options history as far as the recorder records need it: the service registry, the
// roll-off log and the scheduled self-update first, the metadata record last. The banner and
// backup records bring their own steps with their records.
void add_migrations(db::MigrationRegistry& r) {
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
    std::vector<db::ColumnDef> metadata = {id()};
    for (const char* f :
         {"description", "address", "city", "state", "postalCode", "country", "location",
          "department", "phone", "contact", "email", "assetTag", "additionalData"})
        metadata.push_back(col(f, ColumnKind::Text, true));
    r.add({.app = "options",
           .name = "0008_metadata",
           .operations = {db::CreateModel({.name = "options_metadata", .columns = metadata})}});
}

}  // namespace

framework::App app() {
    framework::App a;
    a.name = "options";
    a.verbose_name = "Options";
    a.models = [] { register_models(); };
    a.schema_history = add_migrations;
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::options
