// The typed settings store: one table of named settings in six categories, read as typed
// category records with defaults for missing rows and cached per manager and category.
//
// A SettingsManager may be shared across threads (its cache locks); the records are values.
#pragma once

#include "framework/app/app.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/commands.hpp"
#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"
#include "vault/credentials_vault.hpp"

namespace kestrane::zqKestrane {

namespace db = kestrane::framework::db;

// One row of the store (table settings_settings).
struct Settings {
    std::int32_t id = 0;
    std::string name;
    std::optional<std::string> value;  // the text form of the typed value
    std::optional<std::string> description;
    std::int32_t category = 0;
    static const db::ModelMeta& meta();
};

enum class SettingsCategory {
    Cache = 1,
    OptionalFeatures = 2,
    Webserver = 3,
    CameraInspection = 4,
    Search = 5,
    Logging = 6,
};

// How one setting is stored and what it is when the store has no row for it.
enum class SettingType { Int, Bool, Text, NullableText, DateTime, Json };
struct SettingDef {
    std::string name;
    SettingType type;
    nlohmann::json default_value;  // null for "no value"
};

// A category's settings, in their declared order.
const std::vector<SettingDef>& category_settings(SettingsCategory c);
// The record name of a category ("CacheSettings", ...).
std::string category_record_name(SettingsCategory c);
// The category that holds a setting name, or nothing.
std::optional<SettingsCategory> category_of(const std::string& name);

// Stored text <-> typed value.
std::optional<std::string> setting_to_text(const SettingDef& def, const nlohmann::json& v);
nlohmann::json setting_from_text(const SettingDef& def, const std::optional<std::string>& text);

// A category as its record: every setting by name (defaults filled in) plus "id" = the
// category number. Accessors convert.
class CategoryRecord {
  public:
    CategoryRecord() = default;
    CategoryRecord(SettingsCategory c, nlohmann::json values)
        : category_(c), values_(std::move(values)) {}
    SettingsCategory category() const { return category_; }
    const nlohmann::json& json() const { return values_; }
    int get_int(const std::string& n) const { return values_.at(n).get<int>(); }
    bool get_bool(const std::string& n) const { return values_.at(n).get<bool>(); }
    std::optional<std::string> get_text(const std::string& n) const {
        const auto& v = values_.at(n);
        if (v.is_null()) return std::nullopt;
        return v.get<std::string>();
    }

  private:
    SettingsCategory category_ = SettingsCategory::Cache;
    nlohmann::json values_ = nlohmann::json::object();
};

using CacheSettings = CategoryRecord;
using OptionalFeatureSettings = CategoryRecord;
using WebserverSettings = CategoryRecord;
using AutomatedCameraInspectionSettings = CategoryRecord;
using SearchSettings = CategoryRecord;
using LoggingSettings = CategoryRecord;

// How secret settings (the log server's API key) are kept in the table: `seal` turns the clear
// text into stored text, `open` back (empty result = could not be opened). The process start-up
// sets it from the credential vault; without one, secrets are stored as given.
struct SecretCodec {
    std::function<std::string(const std::string&)> seal;
    std::function<std::string(const std::string&)> open;
};
void set_settings_secret_codec(std::optional<SecretCodec> codec);
// The codec of the credential vault (its AES text form), for the start-up to pass above.
SecretCodec vault_secret_codec(std::shared_ptr<const kestrane::vault::CredentialsVault> vault);
// Settings whose values are secrets.
bool is_secret_setting(const std::string& name);

class SettingsManager {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kCacheTime{300};

    explicit SettingsManager(std::shared_ptr<spdlog::logger> logger,
                             db::Database* database = nullptr, Clock clock = {});

    // One category, each setting from its row or its default. A failed read is logged
    // ("Unexpected error retrieving {category} settings") and gives the defaults. Cached for
    // 300 s per manager and category.
    CacheSettings get_cache_settings();
    OptionalFeatureSettings get_optional_feature_settings();
    WebserverSettings get_webserver_settings();
    AutomatedCameraInspectionSettings get_auto_camera_inspection_settings();
    SearchSettings get_search_settings();
    LoggingSettings get_logging_settings();
    CategoryRecord get_category(SettingsCategory c);
    // Every category, read afresh; keys as the all-settings reply names them.
    nlohmann::json get_all_settings();

    // Writes each value into the row of that name in one bulk update; names without a row are
    // skipped. Clears this manager's cache.
    void update_settings(const std::map<std::string, nlohmann::json>& values);
    // The same after checking that every name is a search setting; an unknown name is logged
    // ("Invalid SearchSettings setting: {name}") and nothing is written. Returns whether it wrote.
    bool update_search_settings(const std::map<std::string, nlohmann::json>& values);
    // Inserts a row with the default value for every setting the table lacks.
    void initialize_settings();
    // The same, but a name present in `values` gets that value.
    void initialize_settings_with_yaml(const std::map<std::string, nlohmann::json>& values);
    bool do_settings_exist();
    // The store as the multi-document settings.yaml text; a log server API key that is set is
    // written as "****".
    std::string export_yaml();

  private:
    nlohmann::json read_category(SettingsCategory c);
    db::Database& database();

    std::shared_ptr<spdlog::logger> logger_;
    db::Database* db_;
    Clock clock_;
    std::mutex mutex_;
    std::map<int, std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> cache_;
};

// Registers the settings store's schema history (application "settings") and its seeding
// (initialize_settings) with the process-wide registries. Safe to call more than once.
void register_settings_store(db::MigrationRegistry& migrations = db::MigrationRegistry::instance(),
                             db::InitialDataRegistry& seeds = db::InitialDataRegistry::instance());

// The settings store's descriptor (app "settings", depending on nothing): its schema history
// and seeding.
framework::App settings_app();

}  // namespace kestrane::zqKestrane
