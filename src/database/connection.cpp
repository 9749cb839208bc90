#include "database/connection.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <regex>

#include "settings/environment.hpp"
#include "utils/masking.hpp"

namespace kestrane::database {

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// libpq and SOCI's own connection-string parsers: single quotes with backslash escapes.
std::string quote_kv(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// ODBC: braces, with a closing brace doubled.
std::string quote_odbc(std::string_view v) {
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}') out += '}';
    }
    return out + "}";
}

std::string setting_text(const ConnectionSetting& s) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>)
                return v;
            else
                return fmt::format("{}", v);
        },
        s.value);
}

}  // namespace

Engine engine_from_identifier(std::string_view id, bool legacy) {
    std::string l = lower(trim(id));
    if (l == "mssql" || (legacy && l == "sqlserver_ado")) return Engine::mssql;
    std::string last = l.substr(l.rfind('.') == std::string::npos ? 0 : l.rfind('.') + 1);
    if (last == "postgresql" || l.find("postgres") != std::string::npos) return Engine::postgresql;
    if (last == "mysql" || l.find("mysql") != std::string::npos ||
        l.find("mariadb") != std::string::npos)
        return Engine::mysql;
    return Engine::sqlite;
}

std::string_view engine_name(Engine e) {
    switch (e) {
        case Engine::sqlite:
            return "sqlite";
        case Engine::postgresql:
            return "postgresql";
        case Engine::mysql:
            return "mysql";
        case Engine::mssql:
            return "mssql";
    }
    return "sqlite";
}

std::vector<ConnectionSetting> parse_extra_params(std::string_view text) {
    static const std::regex digits("^[0-9]+$");
    static const std::regex decimal("^[+-]?([0-9]+\\.[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$");
    std::vector<ConnectionSetting> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t semi = text.find(';', start);
        std::string_view item = trim(text.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        start = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos)
            throw DatabaseConfigError("extra_params item '" + std::string(item) +
                                      "' is not of the form name=value");
        std::string name(trim(item.substr(0, eq)));
        std::string value(trim(item.substr(eq + 1)));
        if (name.empty()) throw DatabaseConfigError("extra_params item without a name");
        ConnectionSetting s{name, value};
        std::string l = lower(value);
        if (l == "true" || l == "false")
            s.value = l == "true";
        else if (std::regex_match(value, digits))
            s.value = std::stoll(value);
        else if (std::regex_match(value, decimal))
            s.value = std::stod(value);
        out.push_back(std::move(s));
    }
    return out;
}

std::string DatabaseConfig::backend() const {
    switch (engine) {
        case Engine::sqlite:
            return "sqlite3";
        case Engine::postgresql:
            return "postgresql";
        case Engine::mysql:
            return "mysql";
        case Engine::mssql:
            return "odbc";
    }
    return "sqlite3";
}

std::string DatabaseConfig::connection_string(int connect_timeout) const {
    std::string cs;
    auto add = [&](std::string_view key, std::string_view value) {
        if (value.empty()) return;
        if (!cs.empty()) cs += ' ';
        cs += std::string(key) + "=" + quote_kv(value);
    };
    switch (engine) {
        case Engine::sqlite: {
            // SOCI's SQLite backend knows double quotes only, without escapes.
            std::string f = sqlite_file.string();
            if (f.find('"') != std::string::npos)
                throw DatabaseConfigError("the SQLite file name must not contain '\"'");
            cs = "db=\"" + f + "\" timeout=30";
            break;
        }
        case Engine::postgresql: {
            add("host", host);
            add("port", port);
            add("dbname", name);
            add("user", user);
            add("password", password);
            bool has_timeout = false;
            for (const auto& s : parse_extra_params(extra_params)) {
                add(s.name, setting_text(s));
                has_timeout = has_timeout || s.name == "connect_timeout";
            }
            if (connect_timeout > 0 && !has_timeout)
                add("connect_timeout", std::to_string(connect_timeout));
            break;
        }
        case Engine::mysql: {
            add("host", host);
            add("port", port);
            add("db", name);
            add("user", user);
            add("password", password);
            add("charset", "utf8mb4");
            if (connect_timeout > 0) add("connect_timeout", std::to_string(connect_timeout));
            break;
        }
        case Engine::mssql: {
            cs = "DRIVER=" + quote_odbc(legacy ? LEGACY_MSSQL_DRIVER : MSSQL_DRIVER) + ";";
            std::string server = host;
            if (!port.empty()) server += "," + port;
            if (!server.empty()) cs += "SERVER=" + quote_odbc(server) + ";";
            if (!name.empty()) cs += "DATABASE=" + quote_odbc(name) + ";";
            if (!user.empty()) cs += "UID=" + quote_odbc(user) + ";";
            if (!password.empty()) cs += "PWD=" + quote_odbc(password) + ";";
            cs += std::string(MSSQL_DRIVER_PARAMETERS);
            if (connect_timeout > 0)
                cs += "Connection Timeout=" + std::to_string(connect_timeout) + ";";
            // The operator's own driver parameters, appended as the file gives them.
            if (!extra_params.empty()) cs += extra_params;
            break;
        }
    }
    return cs;
}

std::string DatabaseConfig::masked_connection_string() const {
    std::string cs;
    try {
        cs = connection_string();
    } catch (const DatabaseConfigError&) {
        DatabaseConfig c = *this;
        c.extra_params.clear();
        cs = c.connection_string();
    }
    return scrub(utils::mask_connection_string(cs));
}

std::string DatabaseConfig::scrub(std::string text) const {
    if (password.size() < 4) return text;
    for (std::size_t p; (p = text.find(password)) != std::string::npos;)
        text.replace(p, password.size(), "****");
    return text;
}

DatabaseConfig database_config_from(const settings::KtrConfig& config,
                                    const std::filesystem::path& site_root,
                                    std::string_view alias) {
    bool legacy = alias == "legacy";
    if (!legacy && alias != "default")
        throw DatabaseConfigError("unknown database alias: " + std::string(alias));
    std::string p = legacy ? "Legacy" : "Default";
    DatabaseConfig c;
    c.legacy = legacy;
    c.engine_identifier = config.get(p + "Engine");
    c.engine = engine_from_identifier(c.engine_identifier, legacy);
    c.name = config.get(p + "Name");
    c.user = config.get(p + "User");
    c.password = config.get(p + "Pass");
    c.host = config.get(p + "Host");
    c.port = config.get(p + "Port");
    c.extra_params = config.get("extra_params");
    if (c.engine == Engine::sqlite) {
        std::filesystem::path f = c.name.empty() ? std::filesystem::path("kestrane.sqlite3")
                                                 : std::filesystem::path(c.name);
        c.sqlite_file = f.is_absolute() ? f : site_root / f;
    }
    if (c.engine == Engine::postgresql) parse_extra_params(c.extra_params);  // fail at start-up
    return c;
}

DatabaseConfig default_database() {
    const auto& s = settings::setup_environment();
    return database_config_from(s.config, s.site_root, "default");
}

std::unique_ptr<soci::session> open_session(const DatabaseConfig& cfg, int connect_timeout) {
    std::string cs = cfg.connection_string(connect_timeout);
    try {
        auto s = std::make_unique<soci::session>(cfg.backend(), cs);
        if (cfg.engine == Engine::sqlite) *s << "PRAGMA foreign_keys = ON";
        return s;
    } catch (const std::exception& e) {
        // Some drivers repeat the connection string in their message.
        throw ConnectionError(cfg.scrub(utils::mask_connection_string(e.what())));
    }
}

SessionHandle::SessionHandle(DatabaseConfig cfg, int connect_timeout)
    : cfg_(std::move(cfg)), connect_timeout_(connect_timeout) {}

soci::session& SessionHandle::session() {
    if (!session_) session_ = open_session(cfg_, connect_timeout_);
    return *session_;
}

void SessionHandle::reopen() {
    session_.reset();
}

}  // namespace kestrane::database
