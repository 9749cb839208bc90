// The site table's schema history (application "sites"): its first step makes the table every
// listener registers in and the recorders' host names live in, so that a new database has it
// like every other table.
#pragma once

#include <string>

namespace kestrane::framework::db {
class MigrationRegistry;
}

namespace kestrane::messaging {

inline constexpr const char* SITES_APP_LABEL = "sites";

// Registers the steps of the "sites" history. The first one leaves a site table that is
// already there as it is (an older database got it from the first listener's registration,
// ensure_site_table), and creates it otherwise.
void add_site_migrations(framework::db::MigrationRegistry& registry);

}  // namespace kestrane::messaging
