// A log of the SQL the data layer sends: once a logger is set, every session opened afterwards
// logs the text of each statement it prepares at debug level (never the bound values).
#pragma once

#include <spdlog/logger.h>

#include <soci/soci.h>

#include <memory>

namespace kestrane::framework::db {

// Sets (or, with null, clears) the logger of the statements of sessions opened from now on.
void set_statement_logger(std::shared_ptr<spdlog::logger> logger);
std::shared_ptr<spdlog::logger> statement_logger();
// Gives `session` the statement logger when one is set.
void attach_statement_logger(soci::session& session);

}  // namespace kestrane::framework::db
