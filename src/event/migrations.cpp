// The schema history of the event application.
#include "event/models.hpp"

namespace kestrane::event {

using db::ColumnKind;

// The column definitions here must agree with the field kinds and the length of 128 declared by
// the models' meta() functions.
void add_migrations(db::MigrationRegistry& r) {
    const db::ColumnDef id{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true};
    const db::ColumnDef name{.name = "name", .kind = ColumnKind::Char, .max_length = 128};
    r.add({.app = "event",
           .name = "0001_initial",
           .operations = {
               db::CreateModel({.name = "event_alertdisplaytype", .columns = {id, name}}),
               db::CreateModel({.name = "event_alertid", .columns = {id}}),
               db::CreateModel({.name = "event_eventdisplaytype", .columns = {id, name}}),
           }});
    // Widens the identifier of event_alertid, a table that 0001_initial creates, so this entry has
    // to come after it. The two display-type tables keep their AutoId keys.
    r.add({.app = "event",
           .name = "0002_event_alert_id",
           .operations = {db::AlterIdentityFieldToBigInt(
               "alertid", "id", {.name = "id", .kind = ColumnKind::BigAutoId, .primary_key = true},
               "event_alertid")}});
}

}  // namespace kestrane::event
