// Per-process logging: one logger per process name writing the rotating file
// "logs/logfile-<name>" (and, when asked, "logs/logfile-<name>-error" for errors only), the
// console when asked, and the structured log server when one is configured; the "audit" logger
// writes to the console, the calling process's log file and the log server.
//
// Messages use named placeholders filled from keyword properties:
//     kestrane::utils::info(log, "Server {server_id} connected", fmt::arg("server_id", 7));
// The properties travel with the record to the log server; extra ones that the template does
// not name (such as `event`) are sent too.
//
// The factory is safe to use from every thread. Loggers are std::shared_ptr<spdlog::logger>.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace kestrane::utils {

using Logger = std::shared_ptr<spdlog::logger>;

// One entry of the logging settings' level patterns: loggers whose name matches `pattern`
// (a regular expression, searched anywhere in the name) log at `log_level` while active.
struct LogPattern {
    std::string pattern;
    std::string description;
    std::string log_level;
    bool is_active = false;
};

struct LoggingConfig {
    std::filesystem::path logs_dir;  // empty: "logs" under the current folder
    std::string process_name;        // whose file the "audit" logger writes to
    std::size_t max_bytes = 1024000;
    std::size_t backup_count = 2;
    // spdlog pattern of a log line; the date part comes from `date_format` (strftime form).
    std::string date_format = "%Y-%m-%d %H:%M:%S";
    std::string line_format = "[{date}] %l [%n] %v";
    std::vector<LogPattern> logger_patterns;
    std::string log_server_url;      // empty: no log server
    std::string log_server_api_key;  // never logged
    nlohmann::json advanced_options = nlohmann::json::object();
};

// Turns a level name ("DEBUG", "info", "WARNING", "warn", "ERROR", "CRITICAL") into a level;
// an unknown name raises std::invalid_argument.
spdlog::level::level_enum parse_level(std::string_view name);

class LoggerFactory {
  public:
    static LoggerFactory& instance();

    LoggerFactory(const LoggerFactory&) = delete;
    LoggerFactory& operator=(const LoggerFactory&) = delete;

    // Applies the configuration. Loggers made earlier keep their sinks but take the new levels;
    // a changed log server replaces the server sink of every logger.
    void initialize(LoggingConfig config);
    bool initialized() const;
    // Sets the logs folder used until (and unless) initialize names one.
    void set_default_logs_dir(const std::filesystem::path& dir);

    // The logger of that name, made on first use. A later call may add the console or the
    // error file to an existing logger but never removes them.
    Logger get_logger(const std::string& name, std::string_view level = "INFO", bool console = true,
                      bool is_error_file_created = false);
    // The process logger of that name (same object as get_logger(name)).
    Logger get_process_logger(const std::string& name = "webservice");
    // The "audit" logger.
    Logger audit_logger();
    // A copy of the advanced options; raises std::logic_error before initialize.
    nlohmann::json get_advanced_options() const;

    std::filesystem::path log_file_path(const std::string& name) const;
    std::filesystem::path error_file_path(const std::string& name) const;

    // Flushes every sink (waits for the log server sender to empty its queue, bounded).
    void flush_all();
    // Forgets every logger and stops the log server sender (tests and process exit).
    void reset();

  private:
    LoggerFactory() = default;
    std::shared_ptr<spdlog::sinks::sink> file_sink_locked(const std::filesystem::path& p,
                                                          bool errors_only);
    spdlog::level::level_enum level_for_locked(const std::string& name,
                                               spdlog::level::level_enum fallback) const;
    std::filesystem::path logs_dir_locked() const;
    void apply_format_locked(spdlog::logger& lg) const;

    mutable std::mutex mu_;
    bool initialized_ = false;
    LoggingConfig config_;
    std::filesystem::path default_logs_dir_;
    std::unordered_map<std::string, Logger> loggers_;
    std::unordered_map<std::string, spdlog::level::level_enum> requested_levels_;
    std::unordered_map<std::string, std::shared_ptr<spdlog::sinks::sink>> file_sinks_;
    std::shared_ptr<spdlog::sinks::sink> console_sink_;
    std::shared_ptr<spdlog::sinks::sink> server_sink_;
};

inline LoggerFactory& LOGGER_FACTORY() {
    return LoggerFactory::instance();
}
inline Logger get_process_logger(const std::string& name = "webservice") {
    return LoggerFactory::instance().get_process_logger(name);
}

// The template and keyword properties of the record being logged on this thread, for sinks
// that send structured records (the log server sink). Empty outside a structured call.
struct StructuredRecord {
    std::string message_template;
    nlohmann::json properties = nlohmann::json::object();
    std::string exception;  // trace text of LogException
};
const StructuredRecord* current_structured_record();

namespace detail {

template <class T>
struct is_named_arg : std::false_type {};
template <class T>
struct is_named_arg<fmt::detail::named_arg<char, T>> : std::true_type {};

template <class T>
nlohmann::json to_json_value(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool> || std::is_arithmetic_v<D>) {
        return v;
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<D, nlohmann::json>) {
        return v;
    } else if constexpr (fmt::is_formattable<D>::value) {
        return fmt::format("{}", v);
    } else {
        return "?";
    }
}

template <class A>
void collect_property(nlohmann::json& props, const A& a) {
    if constexpr (is_named_arg<std::decay_t<A>>::value) {
        props[a.name] = to_json_value(a.value);
    }
}

class RecordScope {
  public:
    explicit RecordScope(StructuredRecord rec);
    ~RecordScope();
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;
};

}  // namespace detail

// Logs `message_template` with its named (and positional) arguments at `level`.
template <class... Args>
void log(const Logger& logger, spdlog::level::level_enum level, std::string_view message_template,
         const Args&... args) {
    if (!logger || !logger->should_log(level)) return;
    StructuredRecord rec;
    rec.message_template = std::string(message_template);
    (detail::collect_property(rec.properties, args), ...);
    detail::RecordScope scope(std::move(rec));
    logger->log(level, fmt::runtime(message_template), args...);
}

template <class... Args>
void debug(const Logger& l, std::string_view t, const Args&... a) {
    log(l, spdlog::level::debug, t, a...);
}
template <class... Args>
void info(const Logger& l, std::string_view t, const Args&... a) {
    log(l, spdlog::level::info, t, a...);
}
template <class... Args>
void warning(const Logger& l, std::string_view t, const Args&... a) {
    log(l, spdlog::level::warn, t, a...);
}
template <class... Args>
void error(const Logger& l, std::string_view t, const Args&... a) {
    log(l, spdlog::level::err, t, a...);
}
template <class... Args>
void critical(const Logger& l, std::string_view t, const Args&... a) {
    log(l, spdlog::level::critical, t, a...);
}

// The method trace (log_scope): logs ">>> {Class}.{method}" at debug level when made and
// "<<< {Class}.{method}, time={seconds with six decimals}" when it ends; nothing without a logger.
class LogScope {
  public:
    LogScope(Logger logger, std::string class_name, std::string method);
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

  private:
    Logger logger_;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
};

// A logger that accepts everything and writes nothing (SimpleLoggerStub).
Logger make_null_logger(const std::string& name = "null");

// Logs the exception being handled (call it inside a catch block) at error level under the
// context text, with its type, message and nested causes as the trace. Without a logger it
// uses the default logger of the process. Outside a catch block the trace is empty. Never
// throws.
void LogException(std::string_view context, const Logger& logger = nullptr);

// The trace text LogException writes for an exception pointer (type, message, nested causes).
std::string describe_exception(std::exception_ptr ep);

}  // namespace kestrane::utils
