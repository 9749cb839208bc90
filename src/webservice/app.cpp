#include "webservice/app.hpp"

#include "framework/db/history.hpp"
#include "webservice/models.hpp"

namespace kestrane::webservice {

namespace {

namespace db = framework::db;
using db::ColumnKind;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;

void add_migrations(db::MigrationRegistry& r) {
    r.add({.app = "webservice",
           .name = "0001_initial",
           .dependencies = {{"versioning", "0001_initial"}},
           .operations = {
               db::CreateModel({.name = "webservice_webservicestatus",
                                .columns = {id(), chr("name", 150), integer("isError", 0),
                                            integer("isWarning", 0), integer("isDetached", 0)}}),
               db::CreateModel(
                   {.name = "webservice_webservice",
                    .columns = {id(), chr("slug", 150, false, true),
                                col("removalDate", ColumnKind::DateTime, true), chr("address", 100),
                                chr("username", 150, true), col("password", ColumnKind::Text, true),
                                chr("adminUsername", 150, true),
                                col("adminPassword", ColumnKind::Text, true),
                                fk("webserviceStatus_id", "webservice_webservicestatus"),
                                col("additionalData", ColumnKind::Text)},
                    .indexes = {{.name = "webservice_webservice_address_username_uniq",
                                 .columns = {"address", "username"},
                                 .unique = true}}}),
               db::CreateModel({.name = "webservice_webserviceproduct",
                                .columns = {id(), fk("webservice_id", "webservice_webservice"),
                                            fk("productVersion_id", "versioning_productversion")}}),
           }});
}

}  // namespace

framework::App app() {
    framework::App a;
    a.name = "webservice";
    a.depends_on = {"versioning"};
    a.verbose_name = "Web services";
    a.models = [] { register_models(); };
    a.schema_history = add_migrations;
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::webservice
