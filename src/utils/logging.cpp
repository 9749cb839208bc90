/*
 * Hands out named spdlog loggers that share sinks, and carries each structured message to those
 * sinks beside its formatted text. The factory keeps loggers, file sinks, requested levels and the
 * configuration under one mutex; methods ending in _locked expect the caller to hold it. Loggers
 * may be made before initialize, which then goes over the existing ones and brings level, format
 * and server sink in line with the new settings. For a structured call, a RecordScope publishes
 * the record in thread-local storage, the logger runs its sinks on that same thread, and the
 * scope's end withdraws it. Exceptions take the same path, with their chain of causes flattened
 * into text first.
 */
#include "utils/logging.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "utils/seq_sink.hpp"

namespace kestrane::utils {

namespace {
// Null outside a structured call, otherwise the address of t_storage. Being per thread, neither
// needs a lock, and a sink must read the record during the log call, on the calling thread.
thread_local const StructuredRecord* t_record = nullptr;
thread_local StructuredRecord t_storage;

std::string upper(std::string_view s) {
    std::string r(s);
    // The cast through unsigned char matters: std::toupper is undefined for negative char values,
    // which bytes above 127 can be.
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::toupper(c); });
    return r;
}

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
    // mangled name is used as it stands.
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// Appends one exception and then, by recursion, what is nested in it, outermost first. Rethrowing
// is how the pointer's type and text are reached. The depth limit ends very long chains: depths 0
// to 16 are written, so at most 17 entries.
void describe_into(std::exception_ptr ep, std::string& out, int depth) {
    if (!ep || depth > 16) return;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        if (!out.empty()) out += "\n  caused by: ";
        std::string type = demangle(typeid(e).name());
        // std::throw_with_nested throws a library wrapper type; this peels it off to show the type
        // the caller threw. "std::_Nested_exception<std::runtime_error>" has 42 characters and the
        // prefix 23, so substr(23, 18) leaves "std::runtime_error".
        const std::string nested = "std::_Nested_exception<";
        if (type.rfind(nested, 0) == 0 && type.back() == '>')
            type = type.substr(nested.size(), type.size() - nested.size() - 1);
        out += type + ": " + e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            describe_into(std::current_exception(), out, depth + 1);
        }
    } catch (...) {
        // Something not derived from std::exception has no what(), so its type name alone is
        // written and the chain ends here.
        if (!out.empty()) out += "\n  caused by: ";
        auto* t = abi::__cxa_current_exception_type();
        out += t ? demangle(t->name()) : std::string("unknown exception");
    }
}
}  // namespace

const StructuredRecord* current_structured_record() {
    return t_record;
}

namespace detail {
RecordScope::RecordScope(StructuredRecord rec) {
    t_storage = std::move(rec);
    t_record = &t_storage;
}
RecordScope::~RecordScope() {
    t_record = nullptr;
}
}  // namespace detail

// Case does not matter, since the name is upper-cased first. The error text quotes the name as it
// was given.
spdlog::level::level_enum parse_level(std::string_view name) {
    std::string n = upper(name);
    if (n == "TRACE" || n == "NOTSET") return spdlog::level::trace;
    if (n == "DEBUG") return spdlog::level::debug;
    if (n == "INFO") return spdlog::level::info;
    if (n == "WARNING" || n == "WARN") return spdlog::level::warn;
    if (n == "ERROR") return spdlog::level::err;
    if (n == "CRITICAL" || n == "FATAL") return spdlog::level::critical;
    if (n == "OFF") return spdlog::level::off;
    throw std::invalid_argument("unknown log level: " + std::string(name));
}

LoggerFactory& LoggerFactory::instance() {
    static LoggerFactory f;
    return f;
}

bool LoggerFactory::initialized() const {
    std::lock_guard lk(mu_);
    return initialized_;
}

void LoggerFactory::set_default_logs_dir(const std::filesystem::path& dir) {
    std::lock_guard lk(mu_);
    default_logs_dir_ = dir;
}

// The configured folder wins over the default one. The last fallback is worked out at each call,
// so it follows a change of the current folder.
std::filesystem::path LoggerFactory::logs_dir_locked() const {
    if (!config_.logs_dir.empty()) return config_.logs_dir;
    if (!default_logs_dir_.empty()) return default_logs_dir_;
    return std::filesystem::current_path() / "logs";
}

std::filesystem::path LoggerFactory::log_file_path(const std::string& name) const {
    std::lock_guard lk(mu_);
    return logs_dir_locked() / ("logfile-" + name);
}

std::filesystem::path LoggerFactory::error_file_path(const std::string& name) const {
    std::lock_guard lk(mu_);
    return logs_dir_locked() / ("logfile-" + name + "-error");
}

// Puts the date format in place of the first "{date}"; the defaults give "[%Y-%m-%d %H:%M:%S] %l
// [%n] %v". set_pattern hands the formatter to the sinks attached at that moment, so this has to
// run after sinks are added.
void LoggerFactory::apply_format_locked(spdlog::logger& lg) const {
    std::string pattern = config_.line_format;
    auto pos = pattern.find("{date}");
    if (pos != std::string::npos) pattern.replace(pos, 6, config_.date_format);
    lg.set_pattern(pattern);
}

// The last active pattern that matches wins. With fallback info and the patterns ".*" at WARNING,
// then "audit" at DEBUG, "webservice" gets warn and "audit" gets debug. An entry that throws
// leaves the level reached so far.
spdlog::level::level_enum LoggerFactory::level_for_locked(
    const std::string& name, spdlog::level::level_enum fallback) const {
    auto level = fallback;
    for (const auto& p : config_.logger_patterns) {
        if (!p.is_active) continue;
        try {
            if (std::regex_search(name, std::regex(p.pattern))) level = parse_level(p.log_level);
        } catch (const std::exception&) {
            // A bad pattern or level in the settings must not stop logging.
        }
    }
    return level;
}

// One sink per path, so loggers writing to the same file share its lock and its rotation. Size,
// backup count and level are fixed when the sink is made; a later call for the path gets it
// unchanged.
std::shared_ptr<spdlog::sinks::sink> LoggerFactory::file_sink_locked(const std::filesystem::path& p,
                                                                     bool errors_only) {
    auto it = file_sinks_.find(p.string());
    if (it != file_sinks_.end()) return it->second;
    std::filesystem::create_directories(p.parent_path());
    // Log lines carry addresses, names and errors of the site: the files are the owner's only,
    // whatever the umask, and so are the ones rotation opens afresh.
    spdlog::file_event_handlers owner_only;
    // Creating the file here with mode 0600 means it never exists with wider rights, not even
    // briefly. The fchmod after opening covers a file that was already there with other rights.
    owner_only.before_open = [](const spdlog::filename_t& name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    };
    owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file) ::fchmod(::fileno(file), 0600);
    };
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        p.string(), config_.max_bytes, config_.backup_count, false, owner_only);
    sink->set_level(errors_only ? spdlog::level::err : spdlog::level::trace);
    file_sinks_[p.string()] = sink;
    return sink;
}

void LoggerFactory::initialize(LoggingConfig config) {
    std::lock_guard lk(mu_);
    // Compared before config_ is overwritten, as the old values are gone after the move.
    bool server_changed = config.log_server_url != config_.log_server_url ||
                          config.log_server_api_key != config_.log_server_api_key;
    config_ = std::move(config);
    initialized_ = true;
    // Keeps the previous sink at hand so that the loop below can find it by pointer in each logger
    // and take it out.
    std::shared_ptr<spdlog::sinks::sink> old_server = server_sink_;
    if (server_changed) {
        server_sink_.reset();
        if (!config_.log_server_url.empty())
            server_sink_ =
                std::make_shared<SeqSink>(config_.log_server_url, config_.log_server_api_key);
    }
    for (auto& [name, lg] : loggers_) {
        if (server_changed) {
            auto& sinks = lg->sinks();
            if (old_server)
                sinks.erase(std::remove(sinks.begin(), sinks.end(), old_server), sinks.end());
            if (server_sink_) sinks.push_back(server_sink_);
        }
        // Starts from the level first requested, not the current one, so a logger falls back to it
        // once a pattern no longer applies.
        lg->set_level(level_for_locked(name, requested_levels_[name]));
        apply_format_locked(*lg);
    }
}

Logger LoggerFactory::get_logger(const std::string& name, std::string_view level, bool console,
                                 bool is_error_file_created) {
    // Parsed before the lock and before anything is made, so an unknown level name throws without
    // leaving a half-built logger. For an existing logger the value is otherwise ignored.
    auto requested = parse_level(level);
    std::lock_guard lk(mu_);
    auto dir = logs_dir_locked();
    auto it = loggers_.find(name);
    Logger lg;
    if (it == loggers_.end()) {
        lg = std::make_shared<spdlog::logger>(name);
        lg->sinks().push_back(file_sink_locked(dir / ("logfile-" + name), false));
        if (server_sink_) lg->sinks().push_back(server_sink_);
        requested_levels_[name] = requested;
        lg->set_level(level_for_locked(name, requested));
        // Lines below warning may stay in the file buffer until a warning or an explicit flush.
        lg->flush_on(spdlog::level::warn);
        loggers_[name] = lg;
    } else {
        lg = it->second;
    }
    auto& sinks = lg->sinks();
    if (console) {
        if (!console_sink_) console_sink_ = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        // The search keeps repeated calls from attaching the same sink twice, which would print
        // each line twice.
        if (std::find(sinks.begin(), sinks.end(), console_sink_) == sinks.end())
            sinks.push_back(console_sink_);
    }
    if (is_error_file_created) {
        auto es = file_sink_locked(dir / ("logfile-" + name + "-error"), true);
        if (std::find(sinks.begin(), sinks.end(), es) == sinks.end()) sinks.push_back(es);
    }
    apply_format_locked(*lg);
    return lg;
}

Logger LoggerFactory::get_process_logger(const std::string& name) {
    return get_logger(name);
}

Logger LoggerFactory::audit_logger() {
    std::string process;
    {
        // The lock ends with this block because get_logger below takes the same non-recursive
        // mutex.
        std::lock_guard lk(mu_);
        auto it = loggers_.find("audit");
        if (it != loggers_.end()) return it->second;
        process = config_.process_name;
    }
    if (process.empty()) return get_logger("audit");
    // The audit logger writes to the process's own file rather than a file of its own.
    Logger own = get_logger(process, "INFO", false, false);
    std::lock_guard lk(mu_);
    auto lg = std::make_shared<spdlog::logger>("audit");
    // The call above has already opened this path, so the cache returns the process logger's own
    // sink.
    lg->sinks().push_back(file_sink_locked(logs_dir_locked() / ("logfile-" + process), false));
    if (!console_sink_) console_sink_ = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    lg->sinks().push_back(console_sink_);
    if (server_sink_) lg->sinks().push_back(server_sink_);
    requested_levels_["audit"] = spdlog::level::info;
    lg->set_level(level_for_locked("audit", spdlog::level::info));
    apply_format_locked(*lg);
    loggers_["audit"] = lg;
    (void)own;
    return lg;
}

nlohmann::json LoggerFactory::get_advanced_options() const {
    std::lock_guard lk(mu_);
    if (!initialized_) throw std::logic_error("the logger factory has not been initialised");
    nlohmann::json o = config_.advanced_options;
    // Defaults are filled into the copy, not the stored configuration, and only for absent keys;
    // options that are not an object count as empty.
    if (!o.is_object()) o = nlohmann::json::object();
    if (!o.contains("is_zqapi_active")) o["is_zqapi_active"] = false;
    if (!o.contains("zqapi_server_description_allowlist"))
        o["zqapi_server_description_allowlist"] = nlohmann::json::array({"$-"});
    return o;
}

void LoggerFactory::flush_all() {
    // Loggers are copied out so that slow flushing, and the wait of up to five seconds for the
    // server sink, happen without holding the factory's lock.
    std::vector<Logger> all;
    {
        std::lock_guard lk(mu_);
        for (auto& [n, l] : loggers_) all.push_back(l);
    }
    for (auto& l : all) l->flush();
    std::shared_ptr<spdlog::sinks::sink> server;
    {
        std::lock_guard lk(mu_);
        server = server_sink_;
    }
    if (auto* seq = dynamic_cast<SeqSink*>(server.get())) seq->wait_idle(std::chrono::seconds(5));
}

void LoggerFactory::reset() {
    // Has to come before the lock, which flush_all takes itself. The default logs folder and the
    // console sink survive a reset.
    flush_all();
    std::lock_guard lk(mu_);
    loggers_.clear();
    requested_levels_.clear();
    file_sinks_.clear();
    server_sink_.reset();
    config_ = LoggingConfig{};
    initialized_ = false;
}

LogScope::LogScope(Logger logger, std::string class_name, std::string method)
    : logger_(std::move(logger)),
      name_(std::move(class_name) + "." + std::move(method)),
      start_(std::chrono::steady_clock::now()) {
    if (logger_) logger_->debug(">>> {}", name_);
}

// A destructor must not let an exception out, least of all during unwinding, so a failure to log
// is swallowed.
LogScope::~LogScope() {
    if (!logger_) return;
    try {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        logger_->debug("<<< {}, time={:.6f}", name_, took.count());
    } catch (...) {
    }
}

// With the level off, the log template returns before it builds a record. The factory does not
// know this logger, so initialize does not change its level.
Logger make_null_logger(const std::string& name) {
    auto lg = std::make_shared<spdlog::logger>(name);
    lg->set_level(spdlog::level::off);
    return lg;
}

std::string describe_exception(std::exception_ptr ep) {
    std::string out;
    describe_into(ep, out, 0);
    return out;
}

void LogException(std::string_view context, const Logger& logger) {
    try {
        Logger lg = logger;
        if (!lg) {
            auto& f = LoggerFactory::instance();
            lg = spdlog::default_logger();
            (void)f;
        }
        std::string trace = describe_exception(std::current_exception());
        StructuredRecord rec;
        // The context is literal text, not a template: its braces are escaped for the server.
        std::string tmpl;
        // Doubles braces: "bad {id}" becomes "bad {{id}}". The text line needs no escaping,
        // because there the context is an argument and not the format string.
        for (char c : context) {
            tmpl += c;
            if (c == '{' || c == '}') tmpl += c;
        }
        rec.message_template = tmpl;
        rec.exception = trace;
        detail::RecordScope scope(std::move(rec));
        if (trace.empty())
            lg->error("{}", context);
        else
            lg->error("{}\n{}", context, trace);
    } catch (...) {
        // Logging a failure must never raise a second one.
    }
}

}  // namespace kestrane::utils
