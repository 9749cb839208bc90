// The manifest update that the version pages and the REST API start.
//
// Runs on the request's thread; the refresh it may start runs on a thread of its own.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

#include "framework/db/connection.hpp"
#include "framework/http/request.hpp"

namespace kestrane::versioning {

namespace db = kestrane::framework::db;

// The error texts of a manifest update.
inline constexpr const char* LOCALHOST_MANIFEST_ERROR =
    "Please verify that you are using a valid system hostname or IP address to update versions "
    "(localhost and 127.0.0.1 are not usable)";
inline constexpr const char* NO_MANIFEST_IN_ZIP = "Could not find manifest in zip";
inline constexpr const char* MANIFEST_PROCESSING_ERROR = "Error processing manifest";

// Starts a manifest update from a request: refuses a request addressed to localhost or
// 127.0.0.1 (any port), records this system's address as the current site's domain, then reads
// the uploaded file of the form field "ini" (a zip's links pointed at this system's installers
// page) or, without an upload, starts the published-manifest refresh. Returns nothing on
// success or the error text; a failure of the read is logged with LogException under
// "processing manifest" and its transaction undone.
std::optional<std::string> process_manifest_request(const framework::http::Request& request,
                                                    const std::shared_ptr<spdlog::logger>& logger,
                                                    db::Database& d = db::Database::get());

}  // namespace kestrane::versioning
