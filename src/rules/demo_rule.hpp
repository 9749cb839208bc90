// The installer command that gives a first-look site something to show on its dashboard:
// "add_demo_alert_rule" makes, once, a rule owned by the site's first root administrator that
// shows him an alert whenever any event of the demonstration recorders' group starts. Running it
// again changes nothing while a live rule of that owner already watches the group.
#pragma once

#include <functional>
#include <memory>

#include "framework/db/connection.hpp"

namespace kestrane::rules {

namespace db = framework::db;

// Adds the command to the installer (once). `open_database` opens the configured database when
// the data layer has no default yet.
void register_demo_alert_rule_command(std::function<std::shared_ptr<db::Database>()> open_database);

// The rule itself: returns the id of the rule made, or of the live one already watching the
// group; nothing when the group or a root administrator is missing.
std::optional<std::int64_t> ensure_demo_alert_rule(db::Database& d = db::Database::get());

}  // namespace kestrane::rules
