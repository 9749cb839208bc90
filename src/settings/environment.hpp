// The process environment: site folder, development switch, environment variables with the
// system's prefixes, and the once-per-process start-up that reads the configuration file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "settings/config.hpp"
#include "utils/logging.hpp"

namespace kestrane::settings {

// Prefixes of the system's environment variables.
inline constexpr std::string_view ENV_PREFIXES[] = {"_KN_", "_KTR_", "KTR_"};

std::optional<std::string> env(const std::string& name);
std::string env_text(const std::string& name, std::string_view fallback);
// The variable as a whole number / real / flag; the fallback when unset or malformed.
long long env_int(const std::string& name, long long fallback);
double env_double(const std::string& name, double fallback);
// The variable as a whole number from `low` to `high`; the fallback when unset or empty. Any
// other text is refused (std::invalid_argument naming the variable and its bounds).
long long env_whole_number(const std::string& name, long long fallback, long long low,
                           long long high);
// "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off" false.
bool env_bool(const std::string& name, bool fallback);

// The environment variables that begin with one of the system's prefixes, by name.
std::map<std::string, std::string> prefixed_environment();
// Logs them at information level, one line each; values of secret-looking names (containing
// SECRET, PASS, KEY or TOKEN) are written as "****".
void log_environment_variables(const utils::Logger& logger);

// The development switch "_KN_DEVELOPMENT" (a development run: no elevation needed, console
// logging for the installer).
bool is_development();

// The site (installation) folder: "_KN_SITE_ROOT", else "KN_SITE_DIR", else the folder of the
// running program.
std::filesystem::path site_root();

struct ProjectSettings {
    std::filesystem::path site_root;
    std::filesystem::path logs_dir;    // site_root / "logs"
    std::filesystem::path media_root;  // MEDIA_ROOT: configuration key MediaRoot
    std::filesystem::path static_root;
    std::string time_zone;  // the machine's local time-zone name
    // The PEM bundle of certificate authorities that outbound HTTPS requests trust instead of
    // the system's store: configuration key ExternalRequestCAFile (relative to the site root);
    // empty for the system's store.
    std::filesystem::path external_request_ca_file;
    KtrConfig config;
};

// Prepares the process: records the local time-zone name, points the logger factory at the
// site's logs folder and reads the configuration file of the site root under the client-file
// key, and hands the configured trust store to the outbound requests
// (utils::set_external_request_ca_file), so that every process that reaches a peer over HTTPS
// trusts the same authorities. Runs once; later calls return the same settings. Raises
// ConfigError when the file is missing or cannot be read, or when a configured trust store is
// not a readable file (a later call tries again).
const ProjectSettings& setup_environment();

// The settings of setup_environment; raises std::logic_error before it succeeded.
const ProjectSettings& project_settings();

// The machine's local time-zone name ("TZ", /etc/timezone, the /etc/localtime link; "UTC").
std::string local_time_zone_name();

// Forgets the prepared settings (tests only).
void reset_environment_for_tests();

}  // namespace kestrane::settings
