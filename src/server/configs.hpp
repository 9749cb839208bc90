// Saved recorder configurations and maps: the stored files (below the media folder, see
// server/media.hpp), the configuration rows that point at them, the map graphics and the links
// between configuration files and maps; the clean-up of files nothing refers to any more and the
// limits on how many configurations a recorder keeps.
//
// Model metadata is built once and read-only afterwards. Records are plain values used by one
// thread at a time; the functions run on the calling thread's connection.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/db/query.hpp"
#include "server/models.hpp"

namespace kestrane::server {

inline const std::string CONFIG_LIMIT_REACHED_WARNING =
    "Max number of saved server configurations reached. Remove some configurations and retry.";

// The longest stored path (the file reference column).
inline constexpr int MEDIA_PATH_MAX_LENGTH = 100;

// "<folder>/<mapped server name>_<local date time>_<8 characters of a new UUID>", where the
// server name is mapped by media_safe_name and cut so that the whole path fits the column.
std::string generate_media_file_name(const std::string& folder, const std::string& server_name);
// The stored-path prefix of every file generated for this server name in `folder`:
// "<folder>/<mapped name>_" (the mapped name cut as generate_media_file_name cuts it).
std::string media_file_prefix(const std::string& folder, const std::string& server_name);

// One stored configuration file.
struct ServerConfigMedia {
    std::int64_t id = 0;
    std::string fileData;
    // The server the file belongs to, for naming a new file; not stored.
    std::optional<std::int64_t> server_id;

    static const db::ModelMeta& meta();

    // Stores `bytes` as a new file named after the server (server_id must be set; otherwise, or
    // when the server does not exist, throws db::DoesNotExist and stores nothing) and saves the
    // row with its path.
    void save_file(const std::string& bytes, db::Database& d = db::Database::get());
    // Deletes the stored file (any failure is logged and ignored; a path outside the media
    // folder is left alone), then the row and what cascades from it.
    void remove(const std::shared_ptr<spdlog::logger>& logger = {},
                db::Database& d = db::Database::get());

    // The query-level delete: for each row the file when it is a regular file inside the media
    // folder (failures logged and ignored), then every row in one statement. Returns the rows.
    static long long remove_rows(const db::QuerySet<ServerConfigMedia>& rows,
                                 const std::shared_ptr<spdlog::logger>& logger = {});

    // Files to which no configuration row refers as media or secure media (removed
    // configurations still refer to theirs). The drop-off date is not used.
    static db::Q get_roll_off_filter_args(db::DateTime drop_off,
                                          const std::shared_ptr<spdlog::logger>& logger = {});
    // Deletes those rows one at a time with their files; returns how many went.
    static long long roll_off_data(db::DateTime drop_off,
                                   const std::shared_ptr<spdlog::logger>& logger = {},
                                   db::Database& d = db::Database::get());

    // The unreferenced configuration files generated for this server name: stored paths that
    // begin with exactly "serverconfig/<mapped name>_" (so "R1" does not find the files of
    // "R10"). What the importer deletes before it stores a new current configuration.
    static db::QuerySet<ServerConfigMedia> unreferenced_files_of_server(
        const std::string& server_name, db::Database& d = db::Database::get());
};

// A recorder configuration: the current one, an automatic copy or a saved one.
struct ServerConfig : db::SlugifyModel, db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::optional<std::string> additionalData = std::string();
    std::optional<db::DateTime> date;
    bool isCurrent = false;
    std::int64_t media_id = 0;
    std::string name;
    std::optional<std::int64_t> secureMedia_id;
    std::int64_t server_id = 0;
    bool autoSaved = false;
    bool recurringSave = false;

    static const db::ModelMeta& meta();

    // The file reference of media (nothing without media); setting it changes the media row
    // (saved) when there is one.
    std::optional<std::string> fileData(db::Database& d = db::Database::get()) const;
    void set_fileData(const std::string& path, db::Database& d = db::Database::get()) const;
    std::optional<std::string> secureFileData(db::Database& d = db::Database::get()) const;
    void set_secureFileData(const std::string& path, db::Database& d = db::Database::get()) const;

    // name, or "Server configuration for <server>" when it is empty.
    std::string display_string(db::Database& d = db::Database::get()) const;
    // "Server configuration for <server>".
    std::string str(db::Database& d = db::Database::get()) const;
};

// One map graphic of a recorder.
struct ServerMap {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::string uuid;
    std::string fileData;

    static const db::ModelMeta& meta();

    // Stores `bytes` as a new file named after the server and saves the row with its path.
    // Throws db::DoesNotExist when the server does not exist.
    void save_file(const std::string& bytes, db::Database& d = db::Database::get());
    // Deletes the stored file (failures logged and ignored), then the row and its links.
    void remove(const std::shared_ptr<spdlog::logger>& logger = {},
                db::Database& d = db::Database::get());

    // Maps that no configuration file links to. The drop-off date is not used.
    static db::Q get_roll_off_filter_args(db::DateTime drop_off,
                                          const std::shared_ptr<spdlog::logger>& logger = {});
    static long long roll_off_data(db::DateTime drop_off,
                                   const std::shared_ptr<spdlog::logger>& logger = {},
                                   db::Database& d = db::Database::get());
};

struct ServerConfigServerMapJoin {
    std::int64_t id = 0;
    std::int64_t serverMap_id = 0;
    std::int64_t serverConfigMedia_id = 0;
    static const db::ModelMeta& meta();
};

// Limit checks; "saved" means not current, not automatic and not removed.
long long num_of_saved_configs(std::int64_t server_id, bool recurring,
                               db::Database& d = db::Database::get());
long long num_of_saved_server_configs(std::int64_t server_id,
                                      db::Database& d = db::Database::get());
long long num_of_recurring_save_configs(std::int64_t server_id,
                                        db::Database& d = db::Database::get());
// Against the root group's maxServerConfigs and maxRecurringConfigs.
bool max_saved_configs_reached(std::int64_t server_id, db::Database& d = db::Database::get());
bool max_recurring_saved_configs_reached(std::int64_t server_id,
                                         db::Database& d = db::Database::get());
// (reached_inst_max, reached_recurring_max) from one query.
std::pair<bool, bool> get_server_config_save_count_status(std::int64_t server_id,
                                                          db::Database& d = db::Database::get());
// The refusal of a configuration save form: CONFIG_LIMIT_REACHED_WARNING when the save is to be
// kept permanently and the manual limit is reached; nothing otherwise.
std::optional<std::string> config_save_refusal(std::int64_t server_id, bool keep_permanently,
                                               db::Database& d = db::Database::get());

// The configuration and map models, referenced tables first.
std::vector<const db::ModelMeta*> config_models();

}  // namespace kestrane::server
