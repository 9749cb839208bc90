// The schema history of the camera application: 32 steps from the first camera tables to this
// release's, with the data steps that empty stored list preferences and give inspections back a
// user when going back. Registration happens once at start-up.
#pragma once

#include "framework/db/migrations.hpp"

namespace kestrane::camera {

namespace db = kestrane::framework::db;

void add_migrations(db::MigrationRegistry& r);

}  // namespace kestrane::camera
