#include "installer/settings_migrator.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "settings/environment.hpp"

namespace kestrane::installer {

namespace fs = std::filesystem;
using nlohmann::json;
using zqKestrane::SettingsCategory;

namespace {

enum FileId { LOG = 0, SEQ = 1, SETTINGS = 2, DEFAULT = 3, BACKUP = 4 };

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The lines of a text with their line breaks.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return out;
}

bool is_separator(const std::string& line) {
    return line.empty() || line[0] == '#' || line == "\n" || line == "\r\n";
}

// A file without separator lines (the settings export) is cut at its top-level keys instead,
// its document markers dropped: taken as one block it would lose every document but the first.
std::vector<std::string> blocks_by_key(const std::vector<std::string>& lines) {
    std::vector<std::string> blocks;
    for (const auto& line : lines) {
        if (trim(line) == "---") continue;
        const bool top_level = !line.empty() &&
                               !std::isspace(static_cast<unsigned char>(line[0])) &&
                               line[0] != '-' && line.find(':') != std::string::npos;
        if (top_level || blocks.empty())
            blocks.push_back(line);
        else
            blocks.back() += line;
    }
    return blocks;
}

// The runs of content lines.
std::vector<std::string> blocks_of(const std::string& text) {
    const auto lines = lines_of(text);
    if (std::none_of(lines.begin(), lines.end(), is_separator)) return blocks_by_key(lines);
    std::vector<std::string> blocks;
    std::string current;
    for (const auto& line : lines) {
        if (is_separator(line)) {
            if (!current.empty()) blocks.push_back(std::move(current));
            current.clear();
        } else {
            current += line;
        }
    }
    if (!current.empty()) blocks.push_back(std::move(current));
    return blocks;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A YAML node as JSON: plain scalars typed as YAML 1.1 reads them (null, booleans, numbers),
// quoted ones as text.
json to_json(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return nullptr;
        case YAML::NodeType::Sequence: {
            json a = json::array();
            for (const auto& item : node) a.push_back(to_json(item));
            return a;
        }
        case YAML::NodeType::Map: {
            json o = json::object();
            for (const auto& kv : node) o[kv.first.as<std::string>()] = to_json(kv.second);
            return o;
        }
        case YAML::NodeType::Scalar:
            break;
    }
    const std::string text = node.Scalar();
    if (node.Tag() == "!") return text;  // quoted
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty() || lower == "~" || lower == "null") return nullptr;
    if (lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "false" || lower == "no" || lower == "off") return false;
    try {
        std::size_t used = 0;
        const long long i = std::stoll(text, &used);
        if (used == text.size()) return i;
        const double d = std::stod(text, &used);
        if (used == text.size()) return d;
    } catch (const std::exception&) {
    }
    return text;
}

// The top-level keys of the file's documents in order; parsing stops at an empty document.
std::vector<std::string> top_level_keys(const std::string& text) {
    std::vector<std::string> keys;
    for (const auto& doc : YAML::LoadAll(text)) {
        if (!doc || doc.IsNull() || (doc.IsMap() && doc.size() == 0)) break;
        if (!doc.IsMap()) continue;
        for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
    }
    return keys;
}

// The key of a line: its text before the first ":", trimmed.
std::string line_key(const std::string& line) {
    return trim(line.substr(0, line.find(':')));
}

struct Comparison {
    std::set<std::string> ignored;
    bool ignore_dash_keys_of_user = false;
    bool any_order = false;
};

Comparison comparison_of(const std::string& doc) {
    Comparison c;
    c.ignored = {doc, ""};
    if (doc == "logger_settings") {
        c.any_order = true;
    } else if (doc != "security_options" && doc != "inspection_settings") {
        c.ignored.insert("---");
    }
    if (doc == "advanced_options") {
        c.ignored.insert("- \"$-\"");
        c.ignore_dash_keys_of_user = true;
    }
    return c;
}

std::vector<std::string> keys_of_block(const std::string& block, const Comparison& c, bool user) {
    std::vector<std::string> keys;
    for (const auto& line : lines_of(block)) {
        const auto key = line_key(line);
        if (c.ignored.count(key)) continue;
        if (user && c.ignore_dash_keys_of_user && !key.empty() && key[0] == '-') continue;
        keys.push_back(key);
    }
    if (c.any_order) std::sort(keys.begin(), keys.end());
    return keys;
}

bool same_keys(const std::string& doc, const std::string& user, const std::string& fallback) {
    const auto c = comparison_of(doc);
    return keys_of_block(user, c, true) == keys_of_block(fallback, c, false);
}

// A block parsed for the store: "---" lines removed, trimmed; not a mapping is empty.
json parse_block(const std::string& block, const utils::Logger& logger) {
    std::string text;
    for (const auto& line : lines_of(block))
        if (trim(line) != "---") text += line;
    try {
        json parsed = to_json(YAML::Load(trim(text)));
        return parsed.is_object() ? parsed : json::object();
    } catch (const std::exception&) {
        utils::error(logger, "YAML string to dict conversion failed",
                     fmt::arg("event", "yaml_conversion_failed"));
        return json::object();
    }
}

bool has_value(const json& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !trim(v.get<std::string>()).empty();
    if (v.is_object() || v.is_array()) return !v.empty();
    return true;
}

bool names_field(SettingsCategory category, const std::string& name) {
    for (const auto& d : zqKestrane::category_settings(category))
        if (d.name == name) return true;
    return false;
}

}  // namespace

const std::vector<SettingsFileEntry>& SETTINGS_FILES() {
    static const std::vector<SettingsFileEntry> files = {{LOG, "log_settings.yaml"},
                                                         {SEQ, "seq_settings.yaml"},
                                                         {SETTINGS, "settings.yaml"},
                                                         {DEFAULT, "default_settings.yaml"},
                                                         {BACKUP, "backup_settings.yaml"}};
    return files;
}

const std::vector<std::string>& SETTINGS_DOCS() {
    static const std::vector<std::string> docs = {
        "logger_settings",   "advanced_options", "log_server_settings", "cache_settings",
        "optional_features", "https_settings",   "security_options",    "inspection_settings"};
    return docs;
}

std::map<std::string, json> get_db_settings_from_yaml(const std::string& text,
                                                      const utils::Logger& logger) {
    std::map<std::string, json> out;
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(text);
    } catch (const std::exception&) {
        utils::error(logger, "YAML settings import failed",
                     fmt::arg("event", "yaml_settings_import_failed"));
        return {};
    }
    auto take = [&](const std::string& name, const json& v) {
        if (has_value(v)) out[name] = v;
    };
    for (const auto& node : docs) {
        json doc;
        try {
            doc = to_json(node);
        } catch (const std::exception&) {
            continue;
        }
        if (!doc.is_object()) continue;
        for (const auto& [key, value] : doc.items()) {
            if (key == "logger_settings") {
                take("logger_patterns", value);
                continue;
            }
            if (key == "http_cookie") {
                if (value.is_object() && value.contains("size"))
                    take("http_cookie_size", value["size"]);
                continue;
            }
            if (!value.is_object()) continue;
            for (const auto& [k, v] : value.items()) {
                if (key == "advanced_options") {
                    if (names_field(SettingsCategory::Logging, k)) take(k, v);
                } else if (key == "log_server_settings") {
                    if (k == "url") take("log_server_url", v);
                    if (k == "api_key") take("log_server_api_key", v);
                } else if (key == "cache_settings") {
                    if (k == "group_heirarchy_cache_update_frequency")
                        take("group_hierarchy_cache_update_frequency", v);
                    else if (names_field(SettingsCategory::Cache, k))
                        take(k, v);
                } else if (key == "optional_features") {
                    if (names_field(SettingsCategory::OptionalFeatures, k + "_enabled"))
                        take(k + "_enabled", v);
                } else if (key == "https_settings" || key == "security_options") {
                    if (names_field(SettingsCategory::Webserver, k)) take(k, v);
                } else if (key == "inspection_settings") {
                    if (names_field(SettingsCategory::CameraInspection, k)) take(k, v);
                }
            }
        }
    }
    // A masked key of the settings export is no key.
    if (auto it = out.find("log_server_api_key");
        it != out.end() && it->second.is_string() && it->second.get<std::string>() == "****")
        out.erase(it);
    return out;
}

std::map<std::string, json> settings_values_from_blocks(const SettingsBlocks& blocks,
                                                        zqKestrane::SettingsManager& manager,
                                                        const utils::Logger& logger) {
    json all = manager.get_all_settings();
    json& log = all["logging_settings"];
    json& cache = all["cache_settings"];
    json& features = all["optional_feature_settings"];
    json& web = all["webserver_settings"];
    json& inspection = all["auto_camera_inspection_settings"];
    auto section = [&](const std::string& doc) -> std::optional<json> {
        auto it = blocks.find(doc);
        if (it == blocks.end() || trim(it->second).empty()) return std::nullopt;
        json parsed = parse_block(it->second, logger);
        if (doc == "logger_settings") return parsed;
        if (!parsed.contains(doc) || !parsed[doc].is_object())
            throw std::runtime_error("the settings document '" + doc + "' holds no mapping");
        return parsed[doc];
    };
    if (auto logger_block = section("logger_settings")) {
        json patterns = json::array();
        for (const auto& [key, value] : logger_block->items()) {
            (void)key;
            if (!value.is_array()) continue;
            for (const auto& p : value) {
                if (!p.is_object()) continue;
                patterns.push_back({{"pattern", p.value("pattern", json())},
                                    {"description", p.value("description", json())},
                                    {"log_level", p.value("log_level", json())},
                                    {"is_active", p.value("is_active", json(false))}});
            }
        }
        log["logger_patterns"] = patterns;
    }
    if (auto s = section("log_server_settings")) {
        log["log_server_url"] = s->value("url", json());
        json key = s->value("api_key", json());
        // A masked key of the settings export is no key.
        if (key.is_string() && key.get<std::string>() == "****") key = nullptr;
        log["log_server_api_key"] = key;
    }
    if (auto s = section("advanced_options"))
        for (const char* k :
             {"auditlog_retention_days", "is_zqapi_active", "formatters_standard_datefmt",
              "formatters_standard_format", "zqapi_server_description_allowlist"})
            if (s->contains(k)) log[k] = (*s)[k];
    if (auto s = section("cache_settings"))
        for (const auto& [k, v] : s->items()) {
            const std::string name = k == "group_heirarchy_cache_update_frequency"
                                         ? "group_hierarchy_cache_update_frequency"
                                         : k;
            if (!v.is_null() && names_field(SettingsCategory::Cache, name)) cache[name] = v;
        }
    if (auto s = section("optional_features"))
        for (const auto& [k, v] : s->items())
            if (!v.is_null() && names_field(SettingsCategory::OptionalFeatures, k + "_enabled"))
                features[k + "_enabled"] = v;
    if (auto s = section("https_settings"))
        for (const char* k : {"enable_redirect", "ssl_certfile", "ssl_keyfile"})
            if (s->contains(k)) web[k] = (*s)[k];
    if (auto s = section("http_cookie"))
        if (s->contains("size")) web["http_cookie_size"] = (*s)["size"];
    if (auto s = section("security_options"))
        if (s->contains("disable_csrf_protection"))
            web["disable_csrf_protection"] = (*s)["disable_csrf_protection"];
    if (auto s = section("inspection_settings"))
        for (const char* k : {"cameras_per_server", "camera_batch_size", "camera_snapshot_timeout"})
            if (s->contains(k) && !(*s)[k].is_null()) inspection[k] = (*s)[k];
    std::map<std::string, json> values;
    const std::pair<const json*, SettingsCategory> categories[] = {
        {&log, SettingsCategory::Logging},
        {&cache, SettingsCategory::Cache},
        {&features, SettingsCategory::OptionalFeatures},
        {&web, SettingsCategory::Webserver},
        {&inspection, SettingsCategory::CameraInspection}};
    for (const auto& [record, category] : categories)
        for (const auto& d : zqKestrane::category_settings(category))
            if (record->contains(d.name)) values[d.name] = (*record)[d.name];
    return values;
}

void map_yaml_to_db_settings(const SettingsBlocks& blocks, zqKestrane::SettingsManager& manager,
                             const utils::Logger& logger) {
    const auto values = settings_values_from_blocks(blocks, manager, logger);
    manager.initialize_settings();
    manager.update_settings(values);
}

// ---- the migrator ----

SettingsMigrator::SettingsMigrator(fs::path install_dir, utils::Logger logger,
                                   framework::db::Database* database)
    : dir_(std::move(install_dir)),
      logger_(logger ? std::move(logger) : utils::make_null_logger()),
      manager_(logger_, database) {}

fs::path SettingsMigrator::path(int id, bool in_logs) const {
    const auto& name = SETTINGS_FILES().at(static_cast<std::size_t>(id)).name;
    return in_logs ? dir_ / "logs" / name : dir_ / name;
}

void SettingsMigrator::install_defaults() {
    manager_.initialize_settings();
}

void SettingsMigrator::collect_old_files() {
    old_files_.clear();
    try {
        for (const auto& f : {path(LOG, true), path(LOG, false), path(SEQ, true), path(SEQ, false),
                              path(SETTINGS, true), path(SETTINGS, false)})
            if (fs::exists(f)) old_files_.push_back(f);
    } catch (const std::exception&) {
        utils::error(logger_, "Get old settings files failed",
                     fmt::arg("event", "get_settings_failed"));
        success_ = false;
    }
}

SettingsBlocks SettingsMigrator::cut_file(const fs::path& file, bool is_default) {
    std::string text;
    try {
        text = read_text(file);
    } catch (const std::exception&) {
        utils::error(logger_, "Get settings failed", fmt::arg("event", "get_settings_failed"));
        success_ = false;
        return {};
    }
    std::vector<std::string> keys;
    try {
        keys = top_level_keys(text);
    } catch (const std::exception&) {
        utils::error(logger_, "Get setting keys failed",
                     fmt::arg("event", "get_setting_keys_failed"));
        success_ = false;
        return {};
    }
    auto blocks = blocks_of(text);
    // The default file begins with a separator line; one that does not had its first document
    // cut in two.
    if (is_default && !text.empty() && !is_separator(lines_of(text).front()) && blocks.size() > 1) {
        blocks[0] += blocks[1];
        blocks.erase(blocks.begin() + 1);
    }
    SettingsBlocks out;
    for (std::size_t i = 0; i < keys.size() && i < blocks.size(); ++i) out[keys[i]] = blocks[i];
    return out;
}

void SettingsMigrator::write_backup() {
    const fs::path backup = path(BACKUP, false);
    try {
        for (const auto& f : {backup, path(BACKUP, true)})
            if (fs::exists(f)) {
                fs::remove(f);
                utils::info(logger_, "Removed old: {file}", fmt::arg("file", f.string()));
            }
    } catch (const std::exception&) {
        utils::error(logger_, "Update backup_settings failed",
                     fmt::arg("event", "update_settings_failed"));
        success_ = false;
        return;
    }
    for (const auto& f : old_files_) {
        utils::info(logger_, "Copying to new 'backup_settings': {file}",
                    fmt::arg("file", f.string()));
        try {
            const std::string text = read_text(f);
            std::ofstream out(backup, std::ios::binary | std::ios::app);
            out << text;
            if (!out.flush()) throw std::runtime_error("cannot write " + backup.string());
        } catch (const std::exception&) {
            utils::error(logger_, "Read and write settings failed",
                         fmt::arg("event", "read_write_settings_failed"));
            success_ = false;
        }
    }
    if (success_)
        utils::info(logger_, "Installed new: '{file}'", fmt::arg("file", backup.string()));
}

void SettingsMigrator::remove_old_files() {
    if (!success_) return;
    for (const auto& f : old_files_) {
        std::error_code ec;
        if (!fs::remove(f, ec) || ec) {
            utils::error(logger_, "Remove '{file}' failed", fmt::arg("file", f.string()),
                         fmt::arg("event", "remove_settings_failed"));
            success_ = false;
            return;
        }
        utils::info(logger_, "Removed old: '{file}'", fmt::arg("file", f.string()));
    }
}

void SettingsMigrator::choose_block(const std::string& doc, const SettingsBlocks& user,
                                    SettingsBlocks& out) {
    if (!success_) return;  // the user's file as it is
    auto take_default = [&] {
        auto it = default_blocks_.find(doc);
        if (it == default_blocks_.end()) {
            utils::error(logger_, "Get default '{setting}' failed", fmt::arg("setting", doc),
                         fmt::arg("event", "get_settings_failed"));
            success_ = false;
            return;
        }
        out[doc] = it->second;
        utils::info(logger_, "Default '{setting}' added to settings file.",
                    fmt::arg("setting", doc));
    };
    auto mine = user.find(doc);
    if (mine == user.end() || trim(mine->second).empty()) {
        utils::warning(logger_, "Get user '{setting}' failed, '{event}'; using defaults",
                       fmt::arg("setting", doc), fmt::arg("event", "setting_not_found"));
        return take_default();
    }
    auto fallback = default_blocks_.find(doc);
    if (fallback != default_blocks_.end() && !same_keys(doc, mine->second, fallback->second)) {
        utils::warning(logger_, "Get user '{setting}' failed, '{event}'; using defaults",
                       fmt::arg("setting", doc), fmt::arg("event", "setting_keys_corrupt"));
        return take_default();
    }
    out[doc] = mine->second;
    utils::info(logger_, "User '{setting}' added to settings file.", fmt::arg("setting", doc));
}

void SettingsMigrator::store_blocks(const SettingsBlocks& blocks) {
    // Every block is parsed and checked before an old file goes: a block that cannot be read
    // ends the run with the old files still in place.
    const auto values = settings_values_from_blocks(blocks, manager_, logger_);
    remove_old_files();
    manager_.initialize_settings();
    manager_.update_settings(values);
}

void SettingsMigrator::settings_upgrade(const fs::path& file) {
    SettingsBlocks user = cut_file(file, false);
    if (!success_) return;
    SettingsBlocks chosen = user;  // documents beyond the eight (the cookie size) pass through
    for (const auto& doc : SETTINGS_DOCS()) choose_block(doc, user, chosen);
    store_blocks(chosen);
}

void SettingsMigrator::upgrade_2406() {
    SettingsBlocks user = cut_file(path(LOG, true), false);
    if (!success_) return;
    SettingsBlocks chosen;
    choose_block("logger_settings", user, chosen);

    // The advanced options keep the user's values but take the default date and line formats.
    const std::string advanced = "advanced_options";
    auto fallback = default_blocks_.count(advanced) ? default_blocks_[advanced] : std::string();
    auto mine = user.find(advanced);
    if (mine == user.end() || trim(mine->second).empty()) {
        utils::warning(logger_, "Get user '{setting}' failed; using defaults",
                       fmt::arg("setting", advanced));
        chosen[advanced] = fallback;
    } else if (!same_keys(advanced, mine->second, fallback)) {
        chosen[advanced] = fallback;
    } else {
        try {
            auto lines = lines_of(mine->second);
            std::string datefmt, format;
            for (const auto& l : lines_of(fallback)) {
                if (l.find("  formatters_standard_datefmt: ") != std::string::npos) datefmt = l;
                if (l.find("  formatters_standard_format: ") != std::string::npos) format = l;
            }
            if (lines.size() < 4 || datefmt.empty() || format.empty())
                throw std::runtime_error("the advanced options are too short");
            lines[2] = datefmt;
            lines[3] = format;
            std::string text;
            for (const auto& l : lines) text += l;
            chosen[advanced] = text;
            utils::info(logger_, "User '{setting}' added to settings file'.",
                        fmt::arg("setting", advanced));
        } catch (const std::exception&) {
            utils::warning(logger_, "Get '{setting}' failed, using defaults",
                           fmt::arg("setting", advanced), fmt::arg("event", "get_settings_failed"));
            chosen[advanced] = fallback;
        }
    }

    const std::string server = "log_server_settings";
    const fs::path seq = path(SEQ, true);
    if (fs::exists(seq)) {
        bool made = false;
        std::string text;
        try {
            text = read_text(seq);
        } catch (const std::exception&) {
            utils::error(logger_, "Get Seq settings failed",
                         fmt::arg("event", "get_settings_failed"));
            utils::error(logger_, "Get setting keys failed",
                         fmt::arg("event", "get_setting_keys_failed"));
            success_ = false;
        }
        if (success_) {
            // Not valid YAML ends the command.
            const YAML::Node node = YAML::Load(text);
            if (node.IsMap() && node.size() >= 2) {
                auto it = node.begin();
                const json url = to_json(it->second);
                ++it;
                const json key = to_json(it->second);
                auto value = [](const json& v) {
                    if (v.is_null()) return std::string();
                    const std::string t = v.is_string() ? v.get<std::string>() : v.dump();
                    if (t.empty()) return std::string();
                    std::string quoted = " '";
                    for (char c : t) quoted += c == '\'' ? std::string("''") : std::string(1, c);
                    return quoted + "'";
                };
                chosen[server] = "log_server_settings:\n  url:" + value(url) +
                                 "\n  api_key:" + value(key) + "\n---\n";
                made = true;
                utils::info(logger_, "User '{setting}' added to settings file.",
                            fmt::arg("setting", server));
            }
        }
        if (!made) {
            utils::error(logger_, "Make log server settings failed",
                         fmt::arg("event", "make_settings_failed"));
            if (default_blocks_.count(server)) chosen[server] = default_blocks_[server];
        }
    } else if (default_blocks_.count(server)) {
        chosen[server] = default_blocks_[server];
    }

    if (!success_) {
        // The defaults are installed, but the run reports that the old settings were not taken.
        utils::error(logger_, "Upgrade 24.06 settings failed; using defaults",
                     fmt::arg("event", "upgrade_24_06_settings_failed"));
        install_defaults();
        return;
    }
    for (const char* doc : {"cache_settings", "optional_features", "https_settings"})
        if (default_blocks_.count(doc)) chosen[doc] = default_blocks_[doc];
    store_blocks(chosen);
}

bool SettingsMigrator::get_settings() {
    success_ = true;
    if (manager_.do_settings_exist()) {
        std::optional<fs::path> legacy;
        if (fs::exists(path(SETTINGS, false)))
            legacy = path(SETTINGS, false);
        else if (fs::exists(path(SETTINGS, true)))
            legacy = path(SETTINGS, true);
        if (legacy) {
            std::string text;
            bool read = true;
            try {
                text = read_text(*legacy);
            } catch (const std::exception&) {
                read = false;
                utils::error(
                    logger_,
                    "Failed to read legacy settings '{file}'; new settings will use defaults",
                    fmt::arg("file", legacy->string()),
                    fmt::arg("event", "yaml_settings_read_failed"));
            }
            if (read)
                manager_.initialize_settings_with_yaml(get_db_settings_from_yaml(text, logger_));
        }
        manager_.initialize_settings();
        return true;
    }
    try {
        const bool log_in_logs = fs::exists(path(LOG, true));
        const bool seq_in_logs = fs::exists(path(SEQ, true));
        const bool settings_here = fs::exists(path(SETTINGS, false));
        const bool settings_in_logs = fs::exists(path(SETTINGS, true));
        if (!log_in_logs && !seq_in_logs && !settings_here && !settings_in_logs) {
            install_defaults();
            return success_;
        }
        collect_old_files();
        bool default_read = false;
        if (!settings_here) {
            if (settings_in_logs && (log_in_logs || seq_in_logs)) {
                utils::warning(logger_, "Settings files incompatable; using defaults.",
                               fmt::arg("event", "settings_files_incompatable"));
                write_backup();
                remove_old_files();
                install_defaults();
                return success_;
            }
            default_blocks_ = cut_file(path(DEFAULT, false), true);
            default_read = true;
            if (log_in_logs) {
                write_backup();
                upgrade_2406();
                return success_;
            }
            if (settings_in_logs) {
                write_backup();
                settings_upgrade(path(SETTINGS, true));
                return success_;
            }
        }
        if (!default_read) default_blocks_ = cut_file(path(DEFAULT, false), true);
        write_backup();
        settings_upgrade(path(SETTINGS, false));
        return success_;
    } catch (const fs::filesystem_error&) {
        utils::error(logger_, "Get settings failed, using defaults",
                     fmt::arg("event", "get_settings_failed"));
        return false;
    }
}

std::optional<fs::path> _get_default_settings_install_dir(const fs::path& media_dir,
                                                          const fs::path& build_settings,
                                                          const utils::Logger& logger) {
    if (!settings::is_development()) {
#if defined(__linux__) || defined(_WIN32)
        return settings::site_root();
#else
        return std::nullopt;
#endif
    }
    const fs::path install_dir = media_dir / "temp_settings_install_dir";
    const std::vector<fs::path> temp_dirs = {install_dir, install_dir / "logs"};
    std::error_code ec;
    for (const auto& d : temp_dirs) {
        if (fs::is_directory(d, ec)) continue;
        if (!fs::create_directories(d, ec) || ec) break;
        utils::info(logger, "Created temp directory: {install_dir}",
                    fmt::arg("install_dir", d.string()));
    }
    if (!ec)
        fs::copy_file(build_settings, install_dir / "default_settings.yaml",
                      fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::string names;
        for (const auto& d : temp_dirs) names += (names.empty() ? "" : ", ") + d.string();
        utils::error(logger, "Failed to create temp dir(s) '{temp_dirs}'",
                     fmt::arg("temp_dirs", names));
        return std::nullopt;
    }
    return install_dir;
}

int get_settings_command(const fs::path& install_dir, const utils::Logger& logger,
                         framework::db::Database* database) {
    SettingsMigrator migrator(install_dir, logger, database);
    return migrator.get_settings() ? 0 : 1;
}

}  // namespace kestrane::installer
