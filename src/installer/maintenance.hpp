// Installer maintenance steps that need no data model, exposed for the commands and for tests.
#pragma once

#include <soci/soci.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.hpp"

namespace kestrane::installer {

// Brings the "PostgresDir" line of the working copy in `folder` to `postgres_dir`, given the
// value read at start-up. Returns 0; raises when the working copy cannot be read or written.
int update_tmp_with_postgres_dir(const std::filesystem::path& folder, std::string_view current,
                                 std::string_view postgres_dir, const utils::Logger& logger);

// The server configuration text with every "max_connections = 100" (exactly 100) raised to
// 500, or nothing when there is none.
std::optional<std::string> raise_max_connections(std::string_view conf_text);

// Asks the server for its configuration file and raises max_connections in it. True when the
// file was changed. Raises on database or file errors.
bool execute_update_postgres_conf(soci::session& session, const utils::Logger& logger);

// The files below `root` whose name ends in ".dll" (any case), relative to `root`, sorted.
std::vector<std::string> find_dll_files(const std::filesystem::path& root);

// The child that installs a product package silently: on Windows the package itself with "/S";
// elsewhere "dpkg" "-i" and the package, found on the environment's PATH (left as "dpkg" when
// no folder of PATH holds it, so that the launch fails and says so), with DEBIAN_FRONTEND
// "noninteractive". The environment is `environment` without LD_LIBRARY_PATH, so the package's
// programs load the libraries of the system, not those of this installation.
struct PackageInstall {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
};
PackageInstall package_install_command(const std::string& package,
                                       std::map<std::string, std::string> environment,
                                       bool windows);
// Starts the package installation as a detached child (its own session, output in
// logs/logfile-launcher under `site_root`) and returns at once: 0 when the child started, 1
// when it could not be started (the failure is logged).
int perform_update(const std::string& package, const std::filesystem::path& site_root,
                   const utils::Logger& logger);

// Creates `site_root`/logs when missing and moves every entry of `site_root` whose name begins
// with "logfile-" into it, replacing an entry of the same name there. Returns how many moved.
int clean_logfiles(const std::filesystem::path& site_root, const utils::Logger& logger);

// Registers update_tmp_with_postgres_dir, update_postgres_conf, list_dlls and
// log_avx_supported_on_linux and perform_update (part of register_builtin_commands).
void register_maintenance_commands();

}  // namespace kestrane::installer
