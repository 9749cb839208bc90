// Database connection settings from the configuration file, and sessions opened from them.
//
// The engine is chosen by "DefaultEngine": "mssql" is SQL Server over ODBC; an identifier whose
// last dotted part is "postgresql" (or that contains "postgres") is PostgreSQL; one whose last
// part is "mysql" (or contains "mysql"/"mariadb") is MySQL/MariaDB; anything else, an empty
// value included, is SQLite, whose file defaults to "kestrane.sqlite3" in the site folder.
#pragma once

#include <soci/soci.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/config.hpp"

namespace kestrane::database {

enum class Engine { sqlite, postgresql, mysql, mssql };

// The identifiers this system writes for each engine.
inline constexpr std::string_view POSTGRESQL_ENGINE_ID = "kestrane.db.backends.postgresql";
inline constexpr std::string_view MYSQL_ENGINE_ID = "kestrane.db.backends.mysql";
inline constexpr std::string_view SQLITE_ENGINE_ID = "kestrane.db.backends.sqlite3";
inline constexpr std::string_view MSSQL_ENGINE_ID = "mssql";

inline constexpr std::string_view MSSQL_DRIVER = "ODBC Driver 17 for SQL Server";
inline constexpr std::string_view LEGACY_MSSQL_DRIVER = "SQL Server Native Client 10.0";
inline constexpr std::string_view MSSQL_DRIVER_PARAMETERS =
    "DataTypeCompatibility=80;MARS_Connection=yes;";

class DatabaseConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A connection could not be opened. Its text is the driver's, without the password.
class ConnectionError : public soci::soci_error {
  public:
    using soci::soci_error::soci_error;
    error_category get_error_category() const override { return connection_error; }
};

Engine engine_from_identifier(std::string_view id, bool legacy = false);
std::string_view engine_name(Engine e);  // "sqlite", "postgresql", "mysql", "mssql"

// One item of "extra_params": the value typed as a flag ("true"/"false" in any case), a whole
// number (all digits), a real (a decimal number) or text.
struct ConnectionSetting {
    std::string name;
    std::variant<bool, long long, double, std::string> value;
    bool operator==(const ConnectionSetting&) const = default;
};

// Items "name=value" separated by ";", empty items skipped. Raises DatabaseConfigError for an
// item without "=".
std::vector<ConnectionSetting> parse_extra_params(std::string_view text);

struct DatabaseConfig {
    Engine engine = Engine::sqlite;
    std::string engine_identifier;
    std::string name, user, password, host, port;
    std::string extra_params;
    bool legacy = false;  // the legacy database (driver choice for SQL Server)
    std::filesystem::path sqlite_file;

    // The SOCI backend name: "sqlite3", "postgresql", "mysql" or "odbc".
    std::string backend() const;
    // The connection string, every value quoted so that no value can add or change a
    // parameter. It carries the password: never log it; log masked_connection_string().
    // `connect_timeout` (seconds, 0 = none) bounds the connection attempt where the driver
    // supports it. Raises DatabaseConfigError for bad "extra_params".
    std::string connection_string(int connect_timeout = 0) const;
    std::string masked_connection_string() const;
    // `text` with the password (when at least 4 characters long) replaced by "****".
    std::string scrub(std::string text) const;
};

// The settings of the "default" or "legacy" database from the configuration file.
DatabaseConfig database_config_from(const settings::KtrConfig& config,
                                    const std::filesystem::path& site_root,
                                    std::string_view alias = "default");

// The system database of this process (settings::setup_environment() first).
DatabaseConfig default_database();

// A new session. SQL Server and PostgreSQL sessions are in autocommit mode (no open
// transaction) until a transaction is begun. Raises ConnectionError when the connection
// fails.
std::unique_ptr<soci::session> open_session(const DatabaseConfig& cfg, int connect_timeout = 0);

// A session that can be re-established after a connection error; opened on first use.
// Not thread-safe: one per thread.
class SessionHandle {
  public:
    explicit SessionHandle(DatabaseConfig cfg, int connect_timeout = 5);
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;

    soci::session& session();
    // Drops the current connection; the next session() opens a new one.
    void reopen();
    const DatabaseConfig& config() const { return cfg_; }

  private:
    DatabaseConfig cfg_;
    int connect_timeout_;
    std::unique_ptr<soci::session> session_;
};

}  // namespace kestrane::database
