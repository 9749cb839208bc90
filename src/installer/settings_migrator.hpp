// The settings migration from the YAML files of older releases into the typed settings store.
//
// Older releases kept their settings in a multi-document settings.yaml in the installation
// folder (the layout the settings export still writes) and, before that, in log_settings.yaml
// and seq_settings.yaml in its logs folder. A migrator fills an empty store from those files,
// keeps a copy of them in backup_settings.yaml and removes them; a store that has rows only
// gains the rows it lacks. A migrator is used by one thread for one run.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "utils/logging.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::installer {

// The settings files by id: 0 log, 1 seq, 2 settings, 3 default, 4 backup.
struct SettingsFileEntry {
    int id;
    std::string name;
};
const std::vector<SettingsFileEntry>& SETTINGS_FILES();
// The documents of a settings file, in their order.
const std::vector<std::string>& SETTINGS_DOCS();

// A settings file cut into blocks: top-level key to the block's text (line breaks kept).
using SettingsBlocks = std::map<std::string, std::string>;

// The store values of a settings.yaml text, by store name; empty (after logging "YAML settings
// import failed") when the text is not valid YAML. A later document overrides an earlier one.
std::map<std::string, nlohmann::json> get_db_settings_from_yaml(const std::string& text,
                                                                const utils::Logger& logger);

// The store values the blocks give, over the store's current values. Throws
// std::runtime_error when a block other than the logger patterns has no mapping under its own
// key.
std::map<std::string, nlohmann::json> settings_values_from_blocks(
    const SettingsBlocks& blocks, zqKestrane::SettingsManager& manager,
    const utils::Logger& logger);

// Fills the (empty) store from the blocks: every row inserted with its default, then the
// values the blocks give written in one update. Throws std::runtime_error when a block other
// than the logger patterns has no mapping under its own key.
void map_yaml_to_db_settings(const SettingsBlocks& blocks, zqKestrane::SettingsManager& manager,
                             const utils::Logger& logger);

class SettingsMigrator {
  public:
    // The migrator of installation folder `install_dir`, writing through `database` (the
    // process's default database when null).
    explicit SettingsMigrator(std::filesystem::path install_dir, utils::Logger logger = nullptr,
                              framework::db::Database* database = nullptr);
    SettingsMigrator(const SettingsMigrator&) = delete;
    SettingsMigrator& operator=(const SettingsMigrator&) = delete;

    // Runs the migration; true on success. The caller prepares the environment (configuration
    // and database). File-system failures are logged and give false; other errors (a database
    // failure, a block without its mapping) are passed on.
    bool get_settings();

  private:
    std::filesystem::path path(int id, bool in_logs) const;
    void collect_old_files();
    // Cuts a file into blocks by its top-level keys; sets the flag false on a failure.
    SettingsBlocks cut_file(const std::filesystem::path& file, bool is_default);
    void write_backup();
    void remove_old_files();
    // The block a document gets: the user's or the default's.
    void choose_block(const std::string& doc, const SettingsBlocks& user, SettingsBlocks& out);
    // Fills the store from the chosen blocks, removing the old files once all were read.
    void store_blocks(const SettingsBlocks& blocks);
    void settings_upgrade(const std::filesystem::path& file);
    void upgrade_2406();
    void install_defaults();

    std::filesystem::path dir_;
    utils::Logger logger_;
    zqKestrane::SettingsManager manager_;
    bool success_ = true;
    std::vector<std::filesystem::path> old_files_;
    SettingsBlocks default_blocks_;
};

// The folder the migrator works on when it runs as a program of its own. In a development run:
// the folder "temp_settings_install_dir" in `media_dir` and its subfolder "logs", each created
// when missing (info "Created temp directory: {install_dir}"), with `build_settings` copied into
// it as "default_settings.yaml". Otherwise the site folder on Linux and Windows, and nothing on
// any other system. Nothing, with the error "Failed to create temp dir(s) '{temp_dirs}'", when a
// folder cannot be made or the file not copied.
std::optional<std::filesystem::path> _get_default_settings_install_dir(
    const std::filesystem::path& media_dir, const std::filesystem::path& build_settings,
    const utils::Logger& logger);

// The command "get_settings <folder>": 0 when the migration succeeded, 1 otherwise.
int get_settings_command(const std::filesystem::path& install_dir, const utils::Logger& logger,
                         framework::db::Database* database = nullptr);

}  // namespace kestrane::installer
