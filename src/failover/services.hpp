// The small functions that several failover workers share, and the database runner they go
// through.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/database_runner.hpp"
#include "failover/cache.hpp"
#include "framework/db/connection.hpp"

namespace kestrane::failover {

namespace db = kestrane::framework::db;

// RunDatabaseQuery over one database: retries connection-class errors (closing this thread's
// session before each retry; a single attempt inside a transaction) and gives up once the stop
// test turns false. Safe to share between threads; each call uses the calling thread's session.
class DatabaseRunner {
  public:
    DatabaseRunner(db::Database& database, std::function<bool()> keep_running,
                   std::shared_ptr<spdlog::logger> logger);

    template <class F>
    auto operator()(F&& op) const {
        return database::RunDatabaseQuery(db_, op, logger_, keep_);
    }
    db::Database& database() const { return db_; }

  private:
    db::Database& db_;
    std::function<bool()> keep_;
    std::shared_ptr<spdlog::logger> logger_;
};

// The first record whose field `field` equals `value`, or nothing.
std::optional<Record> find_in_list(const std::string& field, const nlohmann::json& value,
                                   const Records& records);

// Data restore running: 3 or 5. Stopped or in error: 6, 4, 9 or 10.
bool is_failback_running(std::optional<std::int64_t> status_id);
bool is_failback_stopped_or_error(std::optional<std::int64_t> status_id);

// Sets the failback status of every cached active log of that spare (protected server), then
// saves every active log of that server in the database with failbackStatus alone changed, one
// row save per log so that the save hooks see each change. Database failures propagate.
void update_failback_state_for_spare_server(FailoverCache& cache, const DatabaseRunner& runner,
                                            std::int64_t spare_server_id, std::int64_t status_id);
void update_failback_state_for_protected_server(FailoverCache& cache, const DatabaseRunner& runner,
                                                std::int64_t protected_server_id,
                                                std::int64_t status_id);

// The normal and (where there is one) secure configuration bytes.
struct ServerConfigContents {
    std::string normal;
    std::optional<std::string> secure;
};

// The stored paths (relative to the media folder) of a configuration's normal and secure files.
struct ServerConfigFiles {
    std::string normal;
    std::optional<std::string> secure;
};

// Finds the files of a server's configuration through the configuration records, which live in
// a module above this one: those of `cached_row` (a cached configuration row) when its file rows
// all exist, otherwise those of the first current, not deleted configuration of the server whose
// file rows all exist, otherwise nothing. The server module sets it at start-up; without one no
// server has a configuration. Called on any thread that reads configuration contents.
using ServerConfigFilesLookup = std::function<std::optional<ServerConfigFiles>(
    const Record& cached_row, std::int64_t server_id, db::Database& d)>;
void set_server_config_files_lookup(ServerConfigFilesLookup lookup);

// The contents of the server's cached current configuration, or nothing when it has none. When a
// file row the cached configuration refers to no longer exists, the first current, not deleted
// configuration of the server whose file rows all exist is read afresh and used instead (nothing
// when there is none). Files are read from below `media_root`; a file that cannot be read
// raises std::runtime_error.
std::optional<ServerConfigContents> get_server_config_content(
    const DatabaseRunner& runner, const FailoverCache& cache, std::int64_t server_id,
    const std::filesystem::path& media_root);

}  // namespace kestrane::failover
