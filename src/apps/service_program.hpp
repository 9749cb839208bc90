// The start-up and ending that every service program started by the service host shares: its
// logger, the site's environment, the applications and the default database; then the
// program's own work, whose result is the exit status.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/db/connection.hpp"
#include "utils/logging.hpp"

namespace kestrane::apps {

// What the program's own work gets from the start-up.
struct ServiceProgram {
    utils::Logger logger;
    std::shared_ptr<framework::db::Database> database;  // also the data layer's default
    std::filesystem::path site;                         // the site folder
};

// Makes the process logger `name` at `level` (files under the site's "logs" folder, an error
// file beside them, nothing on the console; written through at every info line), sets up the
// environment, registers the applications, opens the default database and makes it the data
// layer's default; then runs `body` and returns its result. A failure of the start-up or of
// `body` is logged under `name` and gives 1. The logs are flushed before it returns.
int run_service_program(const std::string& name, std::string_view level,
                        const std::function<int(const ServiceProgram&)>& body);

}  // namespace kestrane::apps
