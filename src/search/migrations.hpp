// The schema history of the search module: the former search engine settings record, whose
// values moved into the settings store's search category.
#pragma once

#include "framework/app/app.hpp"
#include "framework/db/migrations.hpp"

namespace kestrane::search {

void add_migrations(framework::db::MigrationRegistry& registry);
framework::App app();

}  // namespace kestrane::search
