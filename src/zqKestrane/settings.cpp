#include "zqKestrane/settings.hpp"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <ctime>

namespace kestrane::zqKestrane {

const db::ModelMeta& Settings::meta() {
    static auto m = [] {
        db::ModelBuilder<Settings> b("settings", "Settings");
        b.auto_id(&Settings::id);
        b.char_field(&Settings::name, "name", 150, {.unique = true});
        b.field(&Settings::value, "value", db::FieldKind::Text, {.null = true, .blank = true});
        b.field(&Settings::description, "description", db::FieldKind::Char,
                {.max_length = 150, .null = true, .blank = true});
        b.field(&Settings::category, "category", db::FieldKind::Int32,
                {.choices = {{db::Value(1), "cache"},
                             {db::Value(2), "optional features"},
                             {db::Value(3), "webserver"},
                             {db::Value(4), "camera inspection"},
                             {db::Value(5), "search"},
                             {db::Value(6), "logging"}}});
        return b.build();
    }();
    return *m;
}

namespace {

using nlohmann::json;

// 03:00 local time, seven days after this process started.
json default_next_rebuild() {
    static const std::string value = [] {
        std::time_t t = std::time(nullptr) + 7 * 86400;
        std::tm local{};
        localtime_r(&t, &local);
        local.tm_hour = 3;
        local.tm_min = 0;
        local.tm_sec = 0;
        local.tm_isdst = -1;
        std::time_t at = std::mktime(&local);
        std::tm utc{};
        gmtime_r(&at, &utc);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
        return std::string(buf);
    }();
    return value;
}

json default_logger_patterns() {
    json a = json::array();
    for (auto [pattern, description] :
         std::vector<std::pair<const char*, const char*>>{{"importer*", "Recorder importers"},
                                                          {"webserver", "Web server"},
                                                          {"api", "REST API"},
                                                          {"installer", "Installer"},
                                                          {"sorvex", "Search indexer"}})
        a.push_back({{"pattern", pattern},
                     {"description", description},
                     {"log_level", "DEBUG"},
                     {"is_active", false}});
    return a;
}

const std::map<SettingsCategory, std::vector<SettingDef>>& all_defs() {
    static const auto defs = [] {
        std::map<SettingsCategory, std::vector<SettingDef>> m;
        for (const char* n : {"global_listening_servers_cache_update_frequency",
                              "global_serial_to_listening_servers_cache_update_frequency",
                              "server_failover_relation_cache_update_frequency",
                              "server_config_cache_update_frequency",
                              "global_server_config_cache_update_frequency",
                              "global_server_map_cache_update_frequency",
                              "autosaved_server_configs_cache_update_frequency",
                              "global_server_ownership_cache_update_frequency",
                              "shake_cache_update_frequency",
                              "decision_tree_cache_update_frequency",
                              "camera_server_rules_tree_cache_update_frequency",
                              "user_cache_update_frequency",
                              "server_cache_update_frequency",
                              "server_failover_state_cache_update_frequency",
                              "camera_cache_update_frequency",
                              "server_event_cache_update_frequency",
                              "camera_event_cache_update_frequency",
                              "static_cache_update_frequency",
                              "email_cache_update_frequency",
                              "group_hierarchy_cache_update_frequency",
                              "global_failover_log_cache_update_frequency"})
            m[SettingsCategory::Cache].push_back({n, SettingType::Int, 5});
        for (const char* n : {"discovery_enabled", "ldap_enabled", "webworker_enabled",
                              "connectivity_enabled", "streaming_enabled", "failover_enabled",
                              "diagnostics_enabled", "backgroundtasks_enabled"})
            m[SettingsCategory::OptionalFeatures].push_back({n, SettingType::Bool, true});
        m[SettingsCategory::Webserver] = {{"ssl_keyfile", SettingType::NullableText, nullptr},
                                          {"ssl_certfile", SettingType::NullableText, nullptr},
                                          {"enable_redirect", SettingType::Bool, false},
                                          {"http_cookie_size", SettingType::Int, 4096},
                                          {"disable_csrf_protection", SettingType::Bool, false},
                                          {"session_timeout_enabled", SettingType::Bool, true},
                                          {"session_timeout_in_minutes", SettingType::Int, 30}};
        m[SettingsCategory::CameraInspection] = {
            {"ai_camera_inspection_enabled", SettingType::Bool, true},
            {"cameras_per_server", SettingType::Int, 5},
            {"camera_batch_size", SettingType::Int, 15},
            {"camera_snapshot_timeout", SettingType::Int, 25},
            {"inspection_time_to_run", SettingType::Int, 5}};
        m[SettingsCategory::Search] = {
            {"next_scheduled_rebuild_index", SettingType::DateTime, nullptr},
            {"is_rebuild_index_scheduled", SettingType::Bool, true},
            {"rebuild_index_schedule_days", SettingType::Int, 7},
            {"hour_of_day_to_rebuild_index", SettingType::Int, 3},
            {"update_index_seconds", SettingType::Int, 120},
            {"update_index_skew_offset_seconds", SettingType::Int, 600},
            {"should_remove_missing", SettingType::Bool, false}};
        m[SettingsCategory::Logging] = {
            {"logger_patterns", SettingType::Json, nullptr},
            {"log_server_url", SettingType::NullableText, nullptr},
            {"log_server_api_key", SettingType::NullableText, nullptr},
            {"auditlog_retention_days", SettingType::Int, 30},
            {"is_zqapi_active", SettingType::Bool, false},
            {"formatters_standard_datefmt", SettingType::Text, "%Y-%m-%d %H:%M:%S"},
            {"formatters_standard_format", SettingType::Text,
             "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v"},
            {"zqapi_server_description_allowlist", SettingType::Json, json::array({"$-"})}};
        return m;
    }();
    return defs;
}

json default_of(const SettingDef& d) {
    if (d.name == "next_scheduled_rebuild_index") return default_next_rebuild();
    if (d.name == "logger_patterns") return default_logger_patterns();
    return d.default_value;
}

const char* category_label(SettingsCategory c) {
    switch (c) {
        case SettingsCategory::Cache:
            return "cache";
        case SettingsCategory::OptionalFeatures:
            return "optional feature";
        case SettingsCategory::Webserver:
            return "webserver";
        case SettingsCategory::CameraInspection:
            return "auto camera inspection";
        case SettingsCategory::Search:
            return "search";
        case SettingsCategory::Logging:
            return "logging";
    }
    return "";
}

}  // namespace

const std::vector<SettingDef>& category_settings(SettingsCategory c) {
    return all_defs().at(c);
}

std::string category_record_name(SettingsCategory c) {
    switch (c) {
        case SettingsCategory::Cache:
            return "CacheSettings";
        case SettingsCategory::OptionalFeatures:
            return "OptionalFeatureSettings";
        case SettingsCategory::Webserver:
            return "WebserverSettings";
        case SettingsCategory::CameraInspection:
            return "AutomatedCameraInspectionSettings";
        case SettingsCategory::Search:
            return "SearchSettings";
        case SettingsCategory::Logging:
            return "LoggingSettings";
    }
    return "";
}

std::optional<SettingsCategory> category_of(const std::string& name) {
    for (auto& [c, defs] : all_defs())
        for (auto& d : defs)
            if (d.name == name) return c;
    return std::nullopt;
}

std::optional<std::string> setting_to_text(const SettingDef& def, const json& v) {
    if (v.is_null()) return std::nullopt;
    switch (def.type) {
        case SettingType::Int:
            return std::to_string(v.is_string() ? std::stoll(v.get<std::string>())
                                                : v.get<long long>());
        case SettingType::Bool: {
            bool b =
                v.is_string() ? db::value_to_bool(db::Value(v.get<std::string>())) : v.get<bool>();
            return b ? "True" : "False";
        }
        case SettingType::Text:
        case SettingType::NullableText:
        case SettingType::DateTime:
            return v.is_string() ? v.get<std::string>() : v.dump();
        case SettingType::Json:
            return v.dump();
    }
    return v.dump();
}

json setting_from_text(const SettingDef& def, const std::optional<std::string>& text) {
    if (!text) {
        if (def.type == SettingType::Json && def.name == "logger_patterns") return json::array();
        if (def.type == SettingType::NullableText || def.type == SettingType::DateTime)
            return nullptr;
        return default_of(def);
    }
    switch (def.type) {
        case SettingType::Int:
            return std::stoll(*text);
        case SettingType::Bool: {
            std::string lower;
            for (char ch : *text)
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return lower == "true";
        }
        case SettingType::Text:
        case SettingType::NullableText:
        case SettingType::DateTime:
            return *text;
        case SettingType::Json:
            return json::parse(*text);
    }
    return *text;
}

// ---- secrets ----

namespace {
std::mutex g_codec_mutex;
std::optional<SecretCodec> g_codec;
constexpr const char* kSealedPrefix = "vault:";

std::optional<SecretCodec> codec() {
    std::lock_guard<std::mutex> lk(g_codec_mutex);
    return g_codec;
}

std::optional<std::string> seal_if_secret(const std::string& name,
                                          std::optional<std::string> text) {
    if (!text || !is_secret_setting(name)) return text;
    auto c = codec();
    if (!c) return text;
    return kSealedPrefix + c->seal(*text);
}

// Opens a sealed secret; a sealed value that cannot be opened reads as no value, never as the
// sealed text.
std::optional<std::string> open_if_secret(const std::string& name, std::optional<std::string> text,
                                          const std::shared_ptr<spdlog::logger>& logger) {
    if (!text || !is_secret_setting(name) || text->rfind(kSealedPrefix, 0) != 0) return text;
    auto c = codec();
    std::string clear =
        c ? c->open(text->substr(std::string(kSealedPrefix).size())) : std::string();
    if (clear.empty()) {
        logger->error("The stored {} setting cannot be deciphered", name);
        return std::nullopt;
    }
    return clear;
}
}  // namespace

void set_settings_secret_codec(std::optional<SecretCodec> c) {
    std::lock_guard<std::mutex> lk(g_codec_mutex);
    g_codec = std::move(c);
}

bool is_secret_setting(const std::string& name) {
    return name == "log_server_api_key";
}

SecretCodec vault_secret_codec(std::shared_ptr<const kestrane::vault::CredentialsVault> vault) {
    return {[vault](const std::string& clear) { return vault->b64enc_from_clear(clear); },
            [vault](const std::string& sealed) { return vault->clear_from_b64enc(sealed); }};
}

// ---- manager ----

SettingsManager::SettingsManager(std::shared_ptr<spdlog::logger> logger, db::Database* database,
                                 Clock clock)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()),
      db_(database),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

db::Database& SettingsManager::database() {
    return db_ ? *db_ : db::Database::get();
}

json SettingsManager::read_category(SettingsCategory c) {
    const auto& defs = category_settings(c);
    json out = json::object();
    try {
        std::map<std::string, std::optional<std::string>> stored;
        for (auto& row :
             db::objects<Settings>(database()).filter("category", static_cast<int>(c)).all())
            stored[row.name] = open_if_secret(row.name, row.value, logger_);
        for (auto& d : defs) {
            auto it = stored.find(d.name);
            out[d.name] = it == stored.end() ? default_of(d) : setting_from_text(d, it->second);
        }
    } catch (const std::exception& e) {
        logger_->error("Unexpected error retrieving {} settings", category_label(c));
        logger_->debug("settings read failed: {}", e.what());
        out = json::object();
        for (auto& d : defs) out[d.name] = default_of(d);
    }
    out["id"] = static_cast<int>(c);
    return out;
}

CategoryRecord SettingsManager::get_category(SettingsCategory c) {
    auto now = clock_();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = cache_.find(static_cast<int>(c));
        if (it != cache_.end() && now - it->second.first < kCacheTime)
            return {c, it->second.second};
    }
    json values = read_category(c);
    std::lock_guard<std::mutex> lk(mutex_);
    cache_[static_cast<int>(c)] = {now, values};
    return {c, values};
}

CacheSettings SettingsManager::get_cache_settings() {
    return get_category(SettingsCategory::Cache);
}
OptionalFeatureSettings SettingsManager::get_optional_feature_settings() {
    return get_category(SettingsCategory::OptionalFeatures);
}
WebserverSettings SettingsManager::get_webserver_settings() {
    return get_category(SettingsCategory::Webserver);
}
AutomatedCameraInspectionSettings SettingsManager::get_auto_camera_inspection_settings() {
    return get_category(SettingsCategory::CameraInspection);
}
SearchSettings SettingsManager::get_search_settings() {
    return get_category(SettingsCategory::Search);
}
LoggingSettings SettingsManager::get_logging_settings() {
    return get_category(SettingsCategory::Logging);
}

json SettingsManager::get_all_settings() {
    return {{"cache_settings", read_category(SettingsCategory::Cache)},
            {"logging_settings", read_category(SettingsCategory::Logging)},
            {"search_settings", read_category(SettingsCategory::Search)},
            {"webserver_settings", read_category(SettingsCategory::Webserver)},
            {"optional_feature_settings", read_category(SettingsCategory::OptionalFeatures)},
            {"auto_camera_inspection_settings", read_category(SettingsCategory::CameraInspection)}};
}

void SettingsManager::update_settings(const std::map<std::string, json>& values) {
    if (values.empty()) return;
    std::vector<db::Value> names;
    for (auto& [n, v] : values) names.push_back(n);
    auto rows = db::objects<Settings>(database()).filter("name__in", names).all();
    for (auto& row : rows) {
        auto cat = category_of(row.name);
        const json& v = values.at(row.name);
        if (!cat) {
            row.value =
                v.is_null()
                    ? std::nullopt
                    : std::optional<std::string>(v.is_string() ? v.get<std::string>() : v.dump());
            continue;
        }
        for (auto& d : category_settings(*cat))
            if (d.name == row.name) row.value = seal_if_secret(d.name, setting_to_text(d, v));
    }
    db::bulk_update(rows, {"value"}, 500, database());
    std::lock_guard<std::mutex> lk(mutex_);
    cache_.clear();
}

bool SettingsManager::update_search_settings(const std::map<std::string, json>& values) {
    const auto& defs = category_settings(SettingsCategory::Search);
    for (auto& [n, v] : values) {
        if (std::none_of(defs.begin(), defs.end(),
                         [&](const SettingDef& d) { return d.name == n; })) {
            logger_->error("Invalid {} setting: {}", category_record_name(SettingsCategory::Search),
                           n);
            return false;
        }
    }
    update_settings(values);
    return true;
}

void SettingsManager::initialize_settings() {
    initialize_settings_with_yaml({});
}

void SettingsManager::initialize_settings_with_yaml(const std::map<std::string, json>& values) {
    std::set<std::string> present;
    for (auto& row : db::objects<Settings>(database()).values({"name"}))
        present.insert(std::get<std::string>(row[0].second));
    std::vector<Settings> missing;
    for (auto& [cat, defs] : all_defs())
        for (auto& d : defs) {
            if (present.count(d.name)) continue;
            Settings s;
            s.name = d.name;
            s.category = static_cast<int>(cat);
            auto it = values.find(d.name);
            s.value = seal_if_secret(
                d.name, setting_to_text(d, it != values.end() ? it->second : default_of(d)));
            missing.push_back(std::move(s));
        }
    db::bulk_create(missing, 500, database());
    std::lock_guard<std::mutex> lk(mutex_);
    cache_.clear();
}

bool SettingsManager::do_settings_exist() {
    return db::objects<Settings>(database()).exists();
}

namespace {
void emit(YAML::Emitter& out, const json& v) {
    if (v.is_null())
        out << YAML::Null;
    else if (v.is_boolean())
        out << v.get<bool>();
    else if (v.is_number_integer())
        out << v.get<long long>();
    else if (v.is_number())
        out << v.get<double>();
    else if (v.is_string())
        out << v.get<std::string>();
    else if (v.is_array()) {
        out << YAML::BeginSeq;
        for (auto& e : v) emit(out, e);
        out << YAML::EndSeq;
    } else {
        out << YAML::BeginMap;
        for (auto& [k, e] : v.items()) {
            out << YAML::Key << k << YAML::Value;
            emit(out, e);
        }
        out << YAML::EndMap;
    }
}
}  // namespace

std::string SettingsManager::export_yaml() {
    json all = get_all_settings();
    const json& log = all["logging_settings"];
    const json& cache = all["cache_settings"];
    const json& opt = all["optional_feature_settings"];
    const json& web = all["webserver_settings"];
    const json& insp = all["auto_camera_inspection_settings"];
    YAML::Emitter out;
    out.SetNullFormat(YAML::LowerNull);
    auto map_doc =
        [&](const std::vector<std::pair<std::string, std::vector<std::pair<std::string, json>>>>&
                blocks) {
            out << YAML::BeginDoc << YAML::BeginMap;
            for (auto& [key, entries] : blocks) {
                out << YAML::Key << key << YAML::Value << YAML::BeginMap;
                for (auto& [k, v] : entries) {
                    out << YAML::Key << k << YAML::Value;
                    emit(out, v);
                }
                out << YAML::EndMap;
            }
            out << YAML::EndMap;
        };
    // Document 1: logger patterns and the advanced options.
    out << YAML::BeginDoc << YAML::BeginMap;
    out << YAML::Key << "logger_settings" << YAML::Value;
    json patterns = log["logger_patterns"].is_array() ? log["logger_patterns"] : json::array();
    out << YAML::BeginSeq;
    for (auto& p : patterns) {
        out << YAML::BeginMap;
        for (const char* k : {"pattern", "description", "log_level", "is_active"}) {
            out << YAML::Key << k << YAML::Value;
            emit(out, p.value(k, json()));
        }
        out << YAML::EndMap;
    }
    out << YAML::EndSeq;
    out << YAML::Key << "advanced_options" << YAML::Value << YAML::BeginMap;
    for (const char* k : {"is_zqapi_active", "formatters_standard_datefmt",
                          "formatters_standard_format", "zqapi_server_description_allowlist"}) {
        out << YAML::Key << k << YAML::Value;
        emit(out, log[k]);
    }
    out << YAML::EndMap << YAML::EndMap;
    // The key never leaves the store in clear: a download shows that one is set, not what it is.
    json api_key = log["log_server_api_key"];
    if (api_key.is_string() && !api_key.get<std::string>().empty()) api_key = "****";
    map_doc({{"log_server_settings", {{"url", log["log_server_url"]}, {"api_key", api_key}}}});
    std::vector<std::pair<std::string, json>> cache_entries;
    json group;
    for (auto& d : category_settings(SettingsCategory::Cache)) {
        if (d.name == "group_hierarchy_cache_update_frequency")
            group = cache[d.name];
        else
            cache_entries.emplace_back(d.name, cache[d.name]);
    }
    cache_entries.emplace_back("group_heirarchy_cache_update_frequency", group);
    map_doc({{"cache_settings", cache_entries}});
    std::vector<std::pair<std::string, json>> features;
    for (auto& d : category_settings(SettingsCategory::OptionalFeatures))
        features.emplace_back(d.name.substr(0, d.name.size() - std::string("_enabled").size()),
                              opt[d.name]);
    map_doc({{"optional_features", features}});
    map_doc({{"https_settings",
              {{"ssl_keyfile", web["ssl_keyfile"]},
               {"ssl_certfile", web["ssl_certfile"]},
               {"enable_redirect", web["enable_redirect"]}}}});
    map_doc({{"security_options", {{"disable_csrf_protection", web["disable_csrf_protection"]}}}});
    map_doc({{"inspection_settings",
              {{"cameras_per_server", insp["cameras_per_server"]},
               {"camera_batch_size", insp["camera_batch_size"]},
               {"camera_snapshot_timeout", insp["camera_snapshot_timeout"]}}}});
    map_doc({{"http_cookie", {{"size", web["http_cookie_size"]}}}});
    return std::string(out.c_str()) + "\n";
}

// ---- history and seeding ----

namespace {

void add_settings_history(db::MigrationRegistry& migrations) {
    using db::ColumnKind;
    migrations.add(
        {.app = "settings",
         .name = "0001_initial",
         .operations = {db::CreateModel(
             {.name = "settings_settings",
              .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                          {.name = "name", .kind = ColumnKind::Char, .max_length = 150},
                          {.name = "value", .kind = ColumnKind::Text, .null = true},
                          {.name = "description",
                           .kind = ColumnKind::Char,
                           .max_length = 150,
                           .null = true},
                          {.name = "category", .kind = ColumnKind::Int32}}})}});
    migrations.add(
        {.app = "settings",
         .name = "0002_settings_unique_name",
         .operations = {db::AlterField(
             "settings_settings",
             {.name = "name", .kind = ColumnKind::Char, .max_length = 150, .unique = true})}});
}

void seed_settings(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    SettingsManager(logger, &d).initialize_settings();
}

}  // namespace

void register_settings_store(db::MigrationRegistry& migrations, db::InitialDataRegistry& seeds) {
    if (migrations.find("settings", "0001_initial")) return;
    add_settings_history(migrations);
    seeds.add("settings", seed_settings);
}

framework::App settings_app() {
    framework::App a;
    a.name = "settings";
    a.verbose_name = "Settings";
    a.schema_history = add_settings_history;
    a.seed = seed_settings;
    return a;
}

}  // namespace kestrane::zqKestrane
