// The schema history of the `webservice` application (0001 to 0012). Each step spells out the
// tables as they were at that point; none reads today's record metadata. The data steps
// re-encipher stored server passwords (0010) and, going back over 0011, reset passwords whose
// text the older 150-character columns cannot hold.
#pragma once

#include "framework/db/migrations.hpp"

namespace kestrane::webservice {

void add_migrations(framework::db::MigrationRegistry& r);

}  // namespace kestrane::webservice
