// Start-up of the server module: its descriptor and its installer clean-up.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "framework/app/app.hpp"
#include "framework/db/commands.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

// The server module's descriptor (app "server", after "organization"): the server models (with
// the models of the applications they refer to), the organization's recorder visibility, the
// event type names and the seeding of the server tables once a history creates them.
framework::App app();

// The installer's clean-up of the server application (after the histories created its tables).
void run_clean(db::Database& d, const std::shared_ptr<spdlog::logger>& logger);

}  // namespace kestrane::server
