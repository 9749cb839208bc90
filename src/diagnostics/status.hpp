// The system status endpoints for monitoring tools: the liveness of the service processes, the
// build and its version, the database the system runs on, and a log bundle with a JSON summary
// of the whole system. The functions read afresh on every call and keep no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "diagnostics/bundles.hpp"
#include "framework/http/router.hpp"
#include "framework/rest/router.hpp"
#include "options/models.hpp"

namespace kestrane::diagnostics {

namespace rest = kestrane::framework::rest;
namespace http = kestrane::framework::http;

// How long a service may stay silent and still count as alive: 60 s, the daily roll-off 30 h.
inline constexpr std::chrono::seconds CONTACT_THRESHOLD{60};
inline constexpr std::chrono::hours DATAROLLOFF_CONTACT_THRESHOLD{30};

// {"id", "lastActivity", "startTime", "contactThreshold"} of one named service; a missing row
// has null times and "contactThreshold" 1.
ojson build_importer_health_dict(std::int64_t id, const std::optional<options::Importer>& row,
                                 std::chrono::seconds threshold, db::DateTime now);
// {"id", "lastActivity", "startTime"} of a further importer.
ojson build_sub_importer_health_dict(const options::Importer& row);
// The service health answer, from every liveness row (one statement).
ojson ktr_health(db::DateTime now, db::Database& d = db::Database::get());

// {"version", "timezone", "build_date", "zqapi_version", "revision"}.
ojson system_info();
// The schema revision of this build, which the program that puts the modules together sets.
void set_schema_revision(std::string revision);

// {"engine", "is_local", "host", "name", "port"} of a database configuration; nothing else of
// it (no user, password or option) is ever part of the answer.
ojson system_database_info(const database::DatabaseConfig& config);

// The system summary ("kninfo.json").
ojson get_kn_manifest_info(db::Database& d = db::Database::get());

// The log bundle of `site_folder` named `name` as zip bytes: the files of its logs folder under
// "/<name>/<file>.txt", each "logfile*" file of the site folder at the top as "<file>.txt", and
// "kninfo.json" holding `summary`. Throws on a file that cannot be read.
std::string build_log_bundle(const std::filesystem::path& site_folder, const std::string& name,
                             const ojson& summary);

// Where the status endpoints read the installation: the folder the log bundle reads and the
// default database's configuration (empty: the running program's site folder and configuration
// file).
struct StatusSources {
    std::function<std::filesystem::path()> site_folder;
    std::function<database::DatabaseConfig()> database_config;
};

// Registers "system/health/", "system/", "system/database/", "system/version/",
// "system/capacity/", "system/logs/bundle/" and "system/logs/link/".
void register_status_api(rest::ApiRouter& router, StatusSources sources = {});

// The older log bundle address "logs/bundle/" (route "ktr_logs"): logged-in users are sent on
// to "/api/system/logs/bundle/", others to the login page.
void add_logs_redirect(http::Router& router);

}  // namespace kestrane::diagnostics
