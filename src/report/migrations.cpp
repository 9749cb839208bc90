// The schema history of the report application. Each step spells out its tables as they were at
// that point.
#include "report/models.hpp"

namespace kestrane::report {

using db::ColumnDef;
using db::ColumnKind;

void add_migrations(db::MigrationRegistry& r) {
    r.add(
        {.app = "report",
         .name = "0001_initial",
         .operations = {
             db::CreateModel(
                 {.name = "report_audittrail",
                  .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                              {.name = "created", .kind = ColumnKind::DateTime},
                              {.name = "username", .kind = ColumnKind::Char, .max_length = 50},
                              {.name = "text", .kind = ColumnKind::Char, .max_length = 400},
                              {.name = "fullname", .kind = ColumnKind::Char, .max_length = 100}}}),
             db::CreateModel(
                 {.name = "report_eventid",
                  .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true}}}),
         }});
    r.add({.app = "report",
           .name = "0002_report_event_id",
           .operations = {db::AlterIdentityFieldToBigInt(
               "eventid", "id", {.name = "id", .kind = ColumnKind::BigAutoId, .primary_key = true},
               "report_eventid")}});
}

}  // namespace kestrane::report
