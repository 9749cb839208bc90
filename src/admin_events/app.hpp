// The descriptor of the administrative-events module: its records (with the record-type
// registry they point at), their schema histories and the seeding of the type rows.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "framework/app/app.hpp"

namespace kestrane::admin_events {

// App "admin_events", display name "Zantor Administrative Events". Loading its models also
// hands the type table to the merged event-type name map.
framework::App app();

// The process logger of that name (the same object the process's logging set-up hands out),
// for the module's steps that log into the log of the program running them.
std::shared_ptr<spdlog::logger> get_process_logger(const std::string& name);

}  // namespace kestrane::admin_events
