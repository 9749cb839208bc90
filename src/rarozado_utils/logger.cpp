#include "rarozado_utils/logger.hpp"

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "rarozado_utils/app_config.hpp"

namespace kestrane::rarozado_utils {

namespace fs = std::filesystem;

const char* const kDefaultLogFormat = "[%s:%#:%!:%Y%m%dT%H:%M:%S:%*] %v";

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Level names as the log lines show them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*').set_pattern(pattern);
    return f;
}

// Size-rotated file: when a line would take the file past max_size, file.N-1 becomes file.N (the
// oldest beyond backup_count is dropped), the file becomes file.1 and a new file is started.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingFileSink(std::string path, std::size_t max_size, std::size_t backup_count)
        : path_(std::move(path)), max_size_(max_size), backup_count_(backup_count) {
        helper_.open(path_, false);
        size_ = helper_.size();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        if (max_size_ > 0 && size_ > 0 && size_ + buf.size() > max_size_) rotate();
        helper_.write(buf);
        size_ += buf.size();
    }
    void flush_() override { helper_.flush(); }

  private:
    void rotate() {
        helper_.close();
        std::error_code ec;
        if (backup_count_ > 0) {
            fs::remove(numbered(backup_count_), ec);
            for (std::size_t i = backup_count_; i > 1; --i)
                if (fs::exists(numbered(i - 1), ec)) fs::rename(numbered(i - 1), numbered(i), ec);
            fs::rename(path_, numbered(1), ec);
        }
        helper_.open(path_, true);
        size_ = 0;
    }
    std::string numbered(std::size_t i) const { return path_ + "." + std::to_string(i); }

    std::string path_;
    std::size_t max_size_;
    std::size_t backup_count_;
    spdlog::details::file_helper helper_;
    std::size_t size_ = 0;
};

std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& level_files() {
    static std::map<std::string, std::string> m;
    return m;
}

struct PermissionError {};

bool is_permission_errno(int e) {
    return e == EACCES || e == EPERM;
}

// Makes sure the level file's default section has a Level entry.
void ensure_level_entry(const std::string& level_file) {
    if (read_level_entry(level_file)) return;
    std::string content;
    {
        std::ifstream in(level_file);
        std::stringstream ss;
        ss << in.rdbuf();
        content = ss.str();
    }
    std::string out;
    auto pos = content.find("[DEFAULT]");
    if (pos == std::string::npos) {
        out = "[DEFAULT]\nLevel = Info\n\n" + content;
    } else {
        auto eol = content.find('\n', pos);
        if (eol == std::string::npos) {
            out = content + "\nLevel = Info\n";
        } else {
            out = content.substr(0, eol + 1) + "Level = Info\n" + content.substr(eol + 1);
        }
    }
    errno = 0;
    std::ofstream o(level_file, std::ios::trunc);
    if (!o) {
        if (is_permission_errno(errno)) throw PermissionError{};
        throw std::runtime_error("cannot write level file " + level_file);
    }
    o << out;
}

std::shared_ptr<spdlog::logger> create(const std::string& name, const LoggerOptions& options,
                                       bool second_attempt) {
    std::string folder =
        second_attempt ? std::string("/tmp/") : options.path.value_or("/var/log/rarozado/");
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) folder = "/tmp/";
    const std::string log_file = (fs::path(folder) / name).string();
    const std::string level_file =
        (fs::path(folder) / options.configFileName.value_or(name + ".config.ini")).string();
    const std::string pattern = options.format.value_or(kDefaultLogFormat);

    auto logger = spdlog::get(log_file);
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(log_file);
        spdlog::register_logger(logger);
    }
    level_files()[logger->name()] = level_file;
    try {
        std::shared_ptr<spdlog::sinks::sink> file_sink;
        try {
            errno = 0;
            file_sink = std::make_shared<RotatingFileSink>(
                log_file, options.maxSize.value_or(20971520), options.backupCount.value_or(5));
        } catch (const spdlog::spdlog_ex&) {
            if (is_permission_errno(errno)) throw PermissionError{};
            throw;
        }
        file_sink->set_formatter(make_formatter(pattern));
        logger->sinks().push_back(file_sink);
        if (!options.disableStdOut) {
            auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
            out->set_formatter(make_formatter(pattern));
            logger->sinks().push_back(out);
        }
        ensure_level_entry(level_file);
        logger->set_level(StrToLevel(App_Config().text("LOGGER_LEVEL")));
    } catch (const PermissionError&) {
        if (!second_attempt) return create(name, options, true);
    }
    return logger;
}

}  // namespace

std::string level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

spdlog::level::level_enum StrToLevel(const std::string& text) {
    const std::string l = lower(text);
    if (l == "debug") return spdlog::level::debug;
    if (l == "info") return spdlog::level::info;
    if (l == "warning") return spdlog::level::warn;
    if (l == "error") return spdlog::level::err;
    if (l == "critical") return spdlog::level::critical;
    return spdlog::level::info;
}

std::optional<std::string> read_level_entry(const std::string& level_file) {
    std::ifstream in(level_file);
    if (!in) return std::nullopt;
    std::string line;
    bool in_default = false;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t.front() == '[' && t.back() == ']') {
            in_default = (t == "[DEFAULT]");
            continue;
        }
        if (!in_default) continue;
        auto eq = t.find_first_of("=:");
        if (eq == std::string::npos) continue;
        if (lower(trim(t.substr(0, eq))) == "level") return trim(t.substr(eq + 1));
    }
    return std::nullopt;
}

std::shared_ptr<spdlog::logger> CreateLogger(const std::string& name,
                                             const LoggerOptions& options) {
    std::lock_guard lock(factory_mutex());
    return create(name, options, false);
}

std::string level_file_of(const std::shared_ptr<spdlog::logger>& logger) {
    std::lock_guard lock(factory_mutex());
    auto it = level_files().find(logger->name());
    return it == level_files().end() ? std::string() : it->second;
}

void MonitorConfig(const std::shared_ptr<spdlog::logger>& logger, const std::string& level_file,
                   std::stop_token stop) {
    if (!logger || !fs::exists(level_file)) return;
    std::optional<spdlog::level::level_enum> previous;
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
        }
        if (stop.stop_requested()) return;
        if (auto entry = read_level_entry(level_file)) {
            auto level = StrToLevel(*entry);
            if (previous && *previous != level) logger->set_level(level);
            previous = level;
        }
    }
}

std::shared_ptr<spdlog::logger> rarozado_api_logger() {
    static auto logger = CreateLogger("rarozado_api.log");
    return logger;
}

}  // namespace kestrane::rarozado_utils
