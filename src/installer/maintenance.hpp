// Installer maintenance steps that need no data model, exposed for the commands and for tests.
#pragma once

#include <soci/soci.h>

#include <filesystem>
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

// Registers update_tmp_with_postgres_dir, update_postgres_conf, list_dlls and
// log_avx_supported_on_linux (part of register_builtin_commands).
void register_maintenance_commands();

}  // namespace kestrane::installer
