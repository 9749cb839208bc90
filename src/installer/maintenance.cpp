#include "installer/maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "database/connection.hpp"
#include "installer/commands.hpp"
#include "settings/config.hpp"
#include "settings/environment.hpp"
#include "workers/launch_process.hpp"

namespace kestrane::installer {

namespace {

std::string strip_separators(std::string_view s) {
    std::string r;
    for (char c : s)
        if (c != '/' && c != '\\' && c != '\n') r += c;
    return r;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + p.string());
    return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text, bool owner_only) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + p.string());
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + p.string());
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + p.string());
}

std::string python_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

}  // namespace

int update_tmp_with_postgres_dir(const std::filesystem::path& folder, std::string_view current,
                                 std::string_view postgres_dir, const utils::Logger& logger) {
    auto tmp = folder / settings::WORKING_COPY_NAME;
    // The value must end in a separator: the tools are read from PostgresDir followed by "bin".
#ifdef _WIN32
    constexpr char separator = '\\';
#else
    constexpr char separator = '/';
#endif
    std::string line = "PostgresDir=" + std::string(postgres_dir);
    if (line.back() != separator) line += separator;
    line += '\n';
    if (!current.empty()) {
        if (strip_separators(current) == strip_separators(postgres_dir)) {
            utils::info(logger, "PostgresDir is already set.");
            return 0;
        }
        std::string text = read_text(tmp);
        std::string kept;
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);)
            if (l.find("PostgresDir") == std::string::npos) kept += l + "\n";
        write_text(tmp, kept + line, true);
        utils::info(logger,
                    "PostgresDir exists but it is set to the wrong one. Changing from {current} to "
                    "{postgres_dir}",
                    fmt::arg("current", std::string(current)),
                    fmt::arg("postgres_dir", std::string(postgres_dir)));
        return 0;
    }
    std::string text = read_text(tmp);
    // The new line must not run into a last line that has no line break.
    if (!text.empty() && text.back() != '\n') text += '\n';
    write_text(tmp, text + line, true);
    utils::info(logger, "Couldn't find PostgresDir, adding it.");
    return 0;
}

std::optional<std::string> raise_max_connections(std::string_view conf_text) {
    static const std::regex setting("max_connections = 100(?![0-9])");
    std::string text(conf_text);
    std::string out = std::regex_replace(text, setting, "max_connections = 500");
    if (out == text) return std::nullopt;
    return out;
}

bool execute_update_postgres_conf(soci::session& session, const utils::Logger& logger) {
    std::string path;
    session << "SHOW config_file", soci::into(path);
    std::string text = read_text(path);
    auto changed = raise_max_connections(text);
    if (!changed) return false;
    utils::info(logger, "Updating postgres conf at {path}", fmt::arg("path", path));
    write_text(path, *changed, false);
    return true;
}

std::vector<std::string> find_dll_files(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        std::string low = name;
        std::transform(low.begin(), low.end(), low.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (low.size() >= 4 && low.compare(low.size() - 4, 4, ".dll") == 0 && !it->is_directory(ec))
            out.push_back(std::filesystem::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

int clean_logfiles(const std::filesystem::path& site_root, const utils::Logger& logger) {
    namespace fs = std::filesystem;
    const fs::path logs = site_root / "logs";
    fs::create_directories(logs);
    std::vector<fs::path> stray;
    for (const auto& entry : fs::directory_iterator(site_root))
        if (entry.path().filename().string().rfind("logfile-", 0) == 0)
            stray.push_back(entry.path());
    int moved = 0;
    for (const auto& from : stray) {
        const fs::path to = logs / from.filename();
        std::error_code ec;
        if (fs::is_directory(to, ec) && !fs::is_directory(from, ec)) fs::remove_all(to);
        fs::rename(from, to, ec);
        if (ec) {
            // A folder of that name in the logs folder, or another file system.
            fs::remove_all(to, ec);
            fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            fs::remove_all(from);
        }
        ++moved;
    }
    if (moved)
        utils::info(logger, "Moved {count} log files into {folder}", fmt::arg("count", moved),
                    fmt::arg("folder", logs.string()));
    return moved;
}

PackageInstall package_install_command(const std::string& package,
                                       std::map<std::string, std::string> environment,
                                       bool windows) {
    environment.erase("LD_LIBRARY_PATH");
    if (windows) return {{package, "/S"}, std::move(environment)};
    std::string dpkg = "dpkg";
    if (auto path = environment.find("PATH"); path != environment.end()) {
        std::stringstream folders(path->second);
        for (std::string folder; std::getline(folders, folder, ':');) {
            if (folder.empty()) continue;  // never the working folder
            const auto candidate = std::filesystem::path(folder) / "dpkg";
            if (::access(candidate.c_str(), X_OK) == 0) {
                dpkg = candidate.string();
                break;
            }
        }
    }
    environment["DEBIAN_FRONTEND"] = "noninteractive";
    return {{dpkg, "-i", package}, std::move(environment)};
}

int perform_update(const std::string& package, const std::filesystem::path& site_root,
                   const utils::Logger& logger) {
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    auto install = package_install_command(package, workers::current_environment(), windows);
    return workers::launch_process(logger, install.args, install.environment, site_root) > 0 ? 0
                                                                                             : 1;
}

void register_maintenance_commands() {
    register_command("update_tmp_with_postgres_dir", [](InstallerUtils& u) -> std::optional<int> {
        const auto& env = settings::project_settings();
        // Log lines of this step go to the log file only.
        auto log = utils::LOGGER_FACTORY().get_logger("installer", "INFO", false, true);
        return update_tmp_with_postgres_dir(env.site_root, env.config.get("PostgresDir"),
                                            u.parameter, log);
    });
    register_command("update_postgres_conf", [](InstallerUtils&) -> std::optional<int> {
        auto log = utils::LOGGER_FACTORY().get_logger("installer", "INFO", false, true);
        try {
            const auto& env = settings::project_settings();
            if (env.config.get("DefaultEngine").find("postgres") == std::string::npos) return 0;
            auto cfg = database::database_config_from(env.config, env.site_root);
            auto session = database::open_session(cfg, 10);
            return execute_update_postgres_conf(*session, log) ? 1 : 0;
        } catch (...) {
            utils::LogException("update_postgres_conf", log);
            return 0;
        }
    });
    register_command("perform_update", [](InstallerUtils& u) -> std::optional<int> {
        auto log = utils::LOGGER_FACTORY().get_logger("installer", "INFO", false, true);
        return perform_update(u.parameter, settings::project_settings().site_root, log);
    });
    register_command("list_dlls", [](InstallerUtils& u) -> std::optional<int> {
        auto files = find_dll_files(std::filesystem::current_path());
        utils::info(u.logger(), "DLL files found: {dll_files}",
                    fmt::arg("dll_files", python_list(files)));
        return 0;
    });
    register_command("log_avx_supported_on_linux", [](InstallerUtils& u) -> std::optional<int> {
        auto log = utils::LOGGER_FACTORY().get_logger("installer", "INFO", false, true);
        const std::string& p = u.parameter;
        if (p.find("true") != std::string::npos)
            utils::info(log, "AI Inspection service will be installed. CPU supports AVX",
                        fmt::arg("AvxSupported", p));
        if (p.find("false") != std::string::npos)
            utils::info(log, "AI Inspection service cannot be installed. CPU does not support AVX",
                        fmt::arg("AvxSupported", p));
        if (p.find("unknown") != std::string::npos)
            utils::warning(log,
                           "AI Inspection service cannot be installed. Failed to determine if CPU "
                           "supports AVX",
                           fmt::arg("AvxSupported", p));
        return 0;
    });
}

}  // namespace kestrane::installer
