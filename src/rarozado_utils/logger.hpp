#pragma once
// Logger factory of the AI utility services: loggers writing to a size-rotated file and, unless
// switched off, to standard output, each with a level file beside its log file.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace kestrane::rarozado_utils {

// "debug", "info", "warning", "error", "critical" in any letter case give their level; any other
// text gives info.
spdlog::level::level_enum StrToLevel(const std::string& text);

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" as log lines show them.
std::string level_name(spdlog::level::level_enum level);

// Options of CreateLogger; every one may be left out.
struct LoggerOptions {
    std::optional<std::string> path;            // folder; default "/var/log/rarozado/"
    std::optional<std::string> configFileName;  // default: the name followed by ".config.ini"
    std::optional<std::size_t> maxSize;         // bytes per file; default 20971520
    std::optional<std::size_t> backupCount;     // rotated files kept; default 5
    std::optional<std::string> format;  // spdlog pattern; default the file:line:function form
    bool disableStdOut = false;         // true: no console output
};

// The line format used when no format is given: "[file:line:function:time:LEVEL] message", time
// as %Y%m%dT%H:%M:%S.
extern const char* const kDefaultLogFormat;

// Makes (or extends) the process-wide logger named by the full path of its log file and returns
// it. Falls back to "/tmp/" when the folder does not exist or when setting up meets a permission
// error; a permission error in "/tmp/" too ends the set-up and returns the logger as far as it got.
// The logger's level is LOGGER_LEVEL of App_Config(). The level file is created with Level = Info
// when it has no Level entry in its default section. Other file errors propagate.
// Safe to call from several threads; calls for the same file add sinks to the same logger.
std::shared_ptr<spdlog::logger> CreateLogger(const std::string& name,
                                             const LoggerOptions& options = {});

// Full path of the level file CreateLogger would use for these arguments after its fallbacks.
std::string level_file_of(const std::shared_ptr<spdlog::logger>& logger);

// Watches `level_file` every two seconds and applies a changed Level entry to `logger`; the first
// level read is only remembered. Returns at once when logger is null or the file does not exist;
// otherwise runs until `stop` is requested.
void MonitorConfig(const std::shared_ptr<spdlog::logger>& logger, const std::string& level_file,
                   std::stop_token stop = {});

// Reads the Level entry of the default section of an INI file, if any.
std::optional<std::string> read_level_entry(const std::string& level_file);

// The utility package's own logger ("rarozado_api.log", default options), made on first use.
std::shared_ptr<spdlog::logger> rarozado_api_logger();

}  // namespace kestrane::rarozado_utils
