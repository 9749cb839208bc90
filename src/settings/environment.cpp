#include "settings/environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "settings/secrets.hpp"
#include "utils/external_request.hpp"

extern char** environ;

namespace kestrane::settings {

namespace {
std::mutex g_mu;
std::unique_ptr<ProjectSettings> g_settings;

std::string upper(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::toupper(c); });
    return r;
}
}  // namespace

std::optional<std::string> env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string env_text(const std::string& name, std::string_view fallback) {
    auto v = env(name);
    return v ? *v : std::string(fallback);
}

long long env_int(const std::string& name, long long fallback) {
    auto v = env(name);
    if (!v || v->empty()) return fallback;
    try {
        std::size_t used = 0;
        long long r = std::stoll(*v, &used);
        return used == v->size() ? r : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

long long env_whole_number(const std::string& name, long long fallback, long long low,
                           long long high) {
    auto v = env(name);
    if (!v || v->empty()) return fallback;
    long long r = 0;
    std::size_t used = 0;
    try {
        r = std::stoll(*v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != v->size() || r < low || r > high)
        throw std::invalid_argument(name + " must be a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high));
    return r;
}

double env_double(const std::string& name, double fallback) {
    auto v = env(name);
    if (!v || v->empty()) return fallback;
    try {
        std::size_t used = 0;
        double r = std::stod(*v, &used);
        return used == v->size() ? r : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

bool env_bool(const std::string& name, bool fallback) {
    auto v = env(name);
    if (!v) return fallback;
    std::string u = upper(*v);
    if (u == "1" || u == "TRUE" || u == "YES" || u == "ON") return true;
    if (u == "0" || u == "FALSE" || u == "NO" || u == "OFF") return false;
    return fallback;
}

std::map<std::string, std::string> prefixed_environment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        for (auto p : ENV_PREFIXES)
            if (name.rfind(p, 0) == 0) {
                out[name] = std::string(kv.substr(eq + 1));
                break;
            }
    }
    return out;
}

void log_environment_variables(const utils::Logger& logger) {
    for (const auto& [name, value] : prefixed_environment()) {
        std::string u = upper(name);
        bool secret = u.find("SECRET") != std::string::npos ||
                      u.find("PASS") != std::string::npos || u.find("KEY") != std::string::npos ||
                      u.find("TOKEN") != std::string::npos;
        utils::info(logger, "Environment variable {name}={value}", fmt::arg("name", name),
                    fmt::arg("value", secret ? std::string("****") : value));
    }
}

bool is_development() {
    return env_bool("_KN_DEVELOPMENT", false);
}

std::filesystem::path site_root() {
    for (const char* n : {"_KN_SITE_ROOT", "KN_SITE_DIR"}) {
        auto v = env(n);
        if (v && !v->empty()) return std::filesystem::path(*v);
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return std::filesystem::current_path();
}

std::string local_time_zone_name() {
    if (auto tz = env("TZ"); tz && !tz->empty()) return tz->front() == ':' ? tz->substr(1) : *tz;
    {
        std::ifstream in("/etc/timezone");
        std::string name;
        if (in && std::getline(in, name) && !name.empty()) return name;
    }
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
        std::string t = target.string();
        auto p = t.find("zoneinfo/");
        if (p != std::string::npos) return t.substr(p + 9);
    }
    return "UTC";
}

const ProjectSettings& setup_environment() {
    std::lock_guard lk(g_mu);
    if (g_settings) return *g_settings;
    auto s = std::make_unique<ProjectSettings>();
    s->site_root = site_root();
    s->logs_dir = s->site_root / "logs";
    s->time_zone = local_time_zone_name();
    utils::LoggerFactory::instance().set_default_logs_dir(s->logs_dir);
    std::string key;
    try {
        key = secret(secret_names::client_file_key);
    } catch (const SecretError& e) {
        throw ConfigError(std::string("the configuration-file key is not usable: ") + e.what());
    }
    s->config = ReadConfig(s->site_root / CONFIG_FILE_NAME, key);
    auto media = s->config.get("MediaRoot");
    s->media_root = media.empty() ? s->site_root / "media" : std::filesystem::path(media);
    auto stat = s->config.get("StaticRoot");
    s->static_root = stat.empty() ? s->site_root / "static" : std::filesystem::path(stat);
    if (auto ca = s->config.get("ExternalRequestCAFile"); !ca.empty()) {
        std::filesystem::path bundle(ca);
        if (bundle.is_relative()) bundle = s->site_root / bundle;
        // A bundle that is not there would fail every HTTPS request with a TLS error that names
        // no cause; refusing to start names it.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(bundle, ec) || !std::ifstream(bundle))
            throw ConfigError("the trust store ExternalRequestCAFile is not a readable file: " +
                              bundle.string());
        s->external_request_ca_file = bundle;
    }
    utils::set_external_request_ca_file(s->external_request_ca_file.string());
    g_settings = std::move(s);
    return *g_settings;
}

const ProjectSettings& project_settings() {
    std::lock_guard lk(g_mu);
    if (!g_settings) throw std::logic_error("setup_environment has not run");
    return *g_settings;
}

void reset_environment_for_tests() {
    std::lock_guard lk(g_mu);
    g_settings.reset();
}

}  // namespace kestrane::settings
