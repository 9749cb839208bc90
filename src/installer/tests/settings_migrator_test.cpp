// The settings migration over fixture folders on every engine: which files are read, kept,
// backed up and removed, what reaches the store, and the messages with their event property.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "installer/settings_migrator.hpp"
#include "test_database.hpp"
#include "zqKestrane/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = kestrane::framework::db;
namespace zq = kestrane::zqKestrane;
using kestrane::installer::SettingsMigrator;
using nlohmann::json;

struct Logged {
    spdlog::level::level_enum level;
    std::string text;
    std::string event;
};

// Keeps every message with the event property of its structured record.
class RecordSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<Logged> records;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Logged l{msg.level, std::string(msg.payload.data(), msg.payload.size()), ""};
        if (const auto* r = kestrane::utils::current_structured_record();
            r && r->properties.contains("event"))
            l.event = r->properties["event"].get<std::string>();
        records.push_back(std::move(l));
    }
    void flush_() override {}
};

std::string read(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& f, const std::string& text) {
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << text;
}

// The shipped default file with `from` replaced by `to` (each must occur).
std::string defaults_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string text = read(KN_DEFAULT_SETTINGS_FILE);
    for (const auto& [from, to] : changes) {
        const auto at = text.find(from);
        if (at == std::string::npos) throw std::runtime_error("no text " + from);
        text.replace(at, from.size(), to);
    }
    return text;
}

const char* const LOG_2406 =
    "# logging of an older release\n"
    "logger_settings:\n"
    "  - pattern: importer*\n    description: Recorder importers\n    log_level: INFO\n"
    "    is_active: true\n"
    "  - pattern: webserver\n    description: Web server\n    log_level: DEBUG\n"
    "    is_active: false\n"
    "  - pattern: api\n    description: REST API\n    log_level: DEBUG\n    is_active: false\n"
    "  - pattern: installer\n    description: Installer\n    log_level: DEBUG\n"
    "    is_active: false\n"
    "  - pattern: sorvex\n    description: Search indexer\n    log_level: DEBUG\n"
    "    is_active: false\n"
    "\n"
    "advanced_options:\n"
    "  is_zqapi_active: true\n"
    "  formatters_standard_datefmt: '%d.%m.%Y'\n"
    "  formatters_standard_format: '%(message)s'\n"
    "  zqapi_server_description_allowlist:\n"
    "    - \"$-\"\n"
    "---\n";

class SettingsMigration : public ::testing::TestWithParam<db::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        db::Database::set_default(tdb_->db);
        zq::register_settings_store(reg_, seeds_);
        db::MigrationExecutor(*tdb_->db, reg_, kestrane::utils::make_null_logger()).migrate_all();
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '-');
        dir_ = fs::temp_directory_path() /
               ("kn-settings-migration-" + std::to_string(::getpid()) + "-" + test);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "logs");
        sink_ = std::make_shared<RecordSink>();
        logger_ = std::make_shared<spdlog::logger>("installer-test", sink_);
        logger_->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
        tdb_.reset();
    }
    void reset_folder() {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "logs");
        db::objects<zq::Settings>(*tdb_->db).remove();
        sink_->records.clear();
    }
    bool run() { return SettingsMigrator(dir_, logger_, tdb_->db.get()).get_settings(); }
    json setting(const std::string& name) {
        zq::SettingsManager m(logger_, tdb_->db.get());
        const json all = m.get_all_settings();
        for (const auto& [category, values] : all.items())
            if (values.contains(name)) return values[name];
        return "absent";
    }
    long long rows() { return db::objects<zq::Settings>(*tdb_->db).count(); }
    // Whether a message with that text and event was logged.
    bool logged(const std::string& text, const std::string& event = "") {
        for (const auto& r : sink_->records)
            if (r.text == text && (event.empty() || r.event == event)) return true;
        return false;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& r : sink_->records) out.push_back(r.text + " [" + r.event + "]");
        return out;
    }

    std::unique_ptr<db::testing::TestDatabase> tdb_;
    db::MigrationRegistry reg_;
    db::InitialDataRegistry seeds_;
    fs::path dir_;
    std::shared_ptr<RecordSink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

TEST_P(SettingsMigration, EachPathOfTheMigration) {
    const fs::path D = dir_, L = dir_ / "logs";
    const std::string defaults = read(KN_DEFAULT_SETTINGS_FILE);
    const std::string changed =
        defaults_with({
            {"is_zqapi_active: false", "is_zqapi_active: true"},
            {"    - \"$-\"\n", "    - \"$-\"\n    - \"NVR-*\"\n    - \"Lab\"\n"},
            {"  url:\n", "  url: https://logs.example\n"},
            {"group_heirarchy_cache_update_frequency: 5",
             "group_heirarchy_cache_update_frequency: 9"},
            {"  ldap: true", "  ldap: false"},
            {"enable_redirect: false", "enable_redirect: true"},
            {"disable_csrf_protection: false", "disable_csrf_protection: true"},
            {"camera_batch_size: 15", "camera_batch_size: 40"},
        }) +
        "# cookies\n---\nhttp_cookie:\n  size: 8192\n";
    const std::string extra_pattern = defaults_with(
        {{"  - pattern: sorvex\n",
          "  - pattern: extra\n    description: Extra\n    log_level: INFO\n    is_active: true\n"
          "  - pattern: sorvex\n"},
         {"camera_batch_size: 15", "camera_batch_size: 40"}});
    const std::string cache_reordered =
        defaults_with({{"  static_cache_update_frequency: 5\n  email_cache_update_frequency: 5\n",
                        "  email_cache_update_frequency: 7\n  static_cache_update_frequency: 7\n"},
                       {"  ldap: true", "  ldap: false"}});

    struct Case {
        const char* what;
        std::vector<std::pair<fs::path, std::string>> files;
        bool with_default;
        bool result;
        std::map<std::string, json> values;  // after the run ("absent": no row)
        std::vector<fs::path> kept, removed;
        std::string backup;                                         // expected text; "-" none
        std::vector<std::pair<std::string, std::string>> messages;  // text, event
    };
    const json default_patterns = setting("logger_patterns");  // no row: the defaults
    const std::vector<Case> cases = {
        {"no legacy file",
         {},
         true,
         true,
         {{"ldap_enabled", true}, {"http_cookie_size", 4096}},
         {},
         {},
         "-",
         {}},
        {"a settings.yaml laid out like the default file",
         {{D / "settings.yaml", changed}},
         true,
         true,
         {{"is_zqapi_active", true},
          {"zqapi_server_description_allowlist", json::array({"$-", "NVR-*", "Lab"})},
          {"log_server_url", "https://logs.example"},
          {"log_server_api_key", nullptr},
          {"group_hierarchy_cache_update_frequency", 9},
          {"ldap_enabled", false},
          {"enable_redirect", true},
          {"disable_csrf_protection", true},
          {"camera_batch_size", 40},
          {"http_cookie_size", 8192},
          {"logger_patterns", default_patterns}},
         {},
         {D / "settings.yaml"},
         changed,
         {{"User 'advanced_options' added to settings file.", ""},
          {"Installed new: '" + (D / "backup_settings.yaml").string() + "'", ""},
          {"Removed old: '" + (D / "settings.yaml").string() + "'", ""}}},
        {"one logger pattern more than the default file",
         {{D / "settings.yaml", extra_pattern}},
         true,
         true,
         {{"logger_patterns", default_patterns}, {"camera_batch_size", 40}},
         {},
         {D / "settings.yaml"},
         extra_pattern,
         {{"Get user 'logger_settings' failed, 'setting_keys_corrupt'; using defaults",
           "setting_keys_corrupt"},
          {"Default 'logger_settings' added to settings file.", ""}}},
        {"cache keys in another order",
         {{L / "settings.yaml", cache_reordered}},
         true,
         true,
         {{"email_cache_update_frequency", 5}, {"ldap_enabled", false}},
         {},
         {L / "settings.yaml"},
         cache_reordered,
         {{"Get user 'cache_settings' failed, 'setting_keys_corrupt'; using defaults",
           "setting_keys_corrupt"}}},
        {"no default file",
         {{D / "settings.yaml", changed}},
         false,
         false,
         {{"ldap_enabled", "absent"}},
         {D / "settings.yaml"},
         {},
         changed,
         {{"Get settings failed", "get_settings_failed"}}},
        {"a settings.yaml in logs beside a seq file",
         {{L / "seq_settings.yaml", "url: https://seq.example\napi_key: k\n"},
          {L / "settings.yaml", changed}},
         true,
         true,
         {{"ldap_enabled", true}, {"log_server_url", nullptr}},
         {},
         {L / "seq_settings.yaml", L / "settings.yaml"},
         "url: https://seq.example\napi_key: k\n" + changed,
         {{"Settings files incompatable; using defaults.", "settings_files_incompatable"}}},
        {"24.06 files with a seq file without its key",
         {{L / "log_settings.yaml", LOG_2406},
          {L / "seq_settings.yaml", "ServerUrl: https://seq.example\nApiKey: ''\n"}},
         true,
         true,
         {{"log_server_url", "https://seq.example"},
          {"log_server_api_key", nullptr},
          {"is_zqapi_active", true},
          {"formatters_standard_datefmt", "%Y-%m-%d %H:%M:%S"},
          {"formatters_standard_format", "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v"}},
         {},
         {L / "log_settings.yaml", L / "seq_settings.yaml"},
         std::string(LOG_2406) + "ServerUrl: https://seq.example\nApiKey: ''\n",
         {{"User 'advanced_options' added to settings file'.", ""},
          {"User 'log_server_settings' added to settings file.", ""}}},
        {"24.06 files without a seq file",
         {{L / "log_settings.yaml", LOG_2406}},
         true,
         true,
         {{"log_server_url", nullptr}, {"is_zqapi_active", true}},
         {},
         {L / "log_settings.yaml"},
         LOG_2406,
         {}},
        {"24.06 files whose default gives no logger block",
         {{L / "log_settings.yaml",
           std::string(LOG_2406).substr(std::string(LOG_2406).find("advanced_options"))}},
         true,
         false,
         {{"is_zqapi_active", false}, {"ldap_enabled", true}},
         {L / "log_settings.yaml"},
         {},
         "-keep",
         {{"Get user 'logger_settings' failed, 'setting_not_found'; using defaults",
           "setting_not_found"},
          {"Upgrade 24.06 settings failed; using defaults", "upgrade_24_06_settings_failed"}}},
        {"only a seq file",
         {{L / "seq_settings.yaml", "url: https://seq.example\napi_key: k\n"}},
         true,
         false,
         {{"ldap_enabled", "absent"}},
         {L / "seq_settings.yaml"},
         {},
         "url: https://seq.example\napi_key: k\n",
         {{"Get settings failed", "get_settings_failed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_folder();
        for (const auto& [file, text] : c.files) write(file, text);
        std::string default_text = defaults;
        if (std::string(c.what) == "24.06 files whose default gives no logger block")
            default_text = defaults.substr(defaults.find("# Advanced options"));
        if (c.with_default) write(D / "default_settings.yaml", default_text);
        EXPECT_EQ(run(), c.result) << ::testing::PrintToString(texts());
        for (const auto& [name, value] : c.values) {
            if (value == "absent") {
                EXPECT_EQ(rows(), 0) << "nothing imported";
            } else {
                EXPECT_EQ(setting(name), value) << name;
            }
        }
        for (const auto& f : c.kept) EXPECT_TRUE(fs::exists(f)) << f;
        for (const auto& f : c.removed) EXPECT_FALSE(fs::exists(f)) << f;
        if (c.backup == "-") {
            EXPECT_FALSE(fs::exists(D / "backup_settings.yaml"));
        } else if (c.backup != "-keep") {
            EXPECT_EQ(read(D / "backup_settings.yaml"), c.backup);
        }
        for (const auto& [text, event] : c.messages)
            EXPECT_TRUE(logged(text, event)) << text << "\n" << ::testing::PrintToString(texts());
        EXPECT_TRUE(fs::exists(D / "default_settings.yaml") == c.with_default);
    }
}

// The shipped default file imports as the store's own defaults.
TEST_P(SettingsMigration, TheDefaultFileHoldsTheStoresDefaults) {
    write(dir_ / "settings.yaml", read(KN_DEFAULT_SETTINGS_FILE));
    write(dir_ / "default_settings.yaml", read(KN_DEFAULT_SETTINGS_FILE));
    zq::SettingsManager fresh(logger_, tdb_->db.get());
    const json expected = fresh.get_all_settings();  // no rows yet: the defaults
    ASSERT_TRUE(run()) << ::testing::PrintToString(texts());
    for (const auto& r : sink_->records) EXPECT_LT(r.level, spdlog::level::warn) << r.text;
    zq::SettingsManager after(logger_, tdb_->db.get());
    EXPECT_EQ(after.get_all_settings(), expected);
}

// The settings export of one store, imported into an empty one, gives back every value; the
// masked log server key reads as none.
TEST_P(SettingsMigration, AnExportedSettingsFileImportsEveryValue) {
    zq::SettingsManager source(logger_, tdb_->db.get());
    source.initialize_settings();
    json patterns = source.get_logging_settings().json()["logger_patterns"];
    patterns[1]["log_level"] = "WARNING";
    patterns[1]["is_active"] = true;
    source.update_settings({{"logger_patterns", patterns},
                            {"log_server_url", "https://logs.example"},
                            {"log_server_api_key", "secret-key"},
                            {"is_zqapi_active", true},
                            {"formatters_standard_datefmt", "%H:%M"},
                            {"zqapi_server_description_allowlist", json::array({"A", "B"})},
                            {"group_hierarchy_cache_update_frequency", 11},
                            {"user_cache_update_frequency", 3},
                            {"streaming_enabled", false},
                            {"ssl_keyfile", "keys/site.key"},
                            {"enable_redirect", true},
                            {"disable_csrf_protection", true},
                            {"http_cookie_size", 10000},
                            {"camera_snapshot_timeout", 60}});
    const json exported = source.get_all_settings();
    write(dir_ / "settings.yaml", source.export_yaml());
    write(dir_ / "default_settings.yaml", read(KN_DEFAULT_SETTINGS_FILE));
    db::objects<zq::Settings>(*tdb_->db).remove();

    ASSERT_TRUE(run()) << ::testing::PrintToString(texts());
    json expected = exported;
    expected["logging_settings"]["log_server_api_key"] = nullptr;
    // The export leaves out what it has no line for: those keep their defaults.
    for (const char* k : {"auditlog_retention_days"})
        expected["logging_settings"][k] = exported["logging_settings"][k];
    zq::SettingsManager after(logger_, tdb_->db.get());
    const json imported = after.get_all_settings();
    for (const char* category : {"logging_settings", "cache_settings", "webserver_settings",
                                 "optional_feature_settings", "auto_camera_inspection_settings"})
        EXPECT_EQ(imported[category], expected[category]) << category;
    EXPECT_FALSE(fs::exists(dir_ / "settings.yaml"));
}

// A store with rows keeps them: only the names it lacks are added, from a legacy file that
// still lies there; the file stays, and a second run changes nothing.
TEST_P(SettingsMigration, AStoreWithRowsOnlyGainsTheNamesItLacks) {
    zq::SettingsManager m(logger_, tdb_->db.get());
    m.initialize_settings();
    m.update_settings({{"camera_batch_size", 33}});
    db::objects<zq::Settings>(*tdb_->db)
        .filter("name__in",
                std::vector<db::Value>{db::Value("ldap_enabled"), db::Value("http_cookie_size")})
        .remove();
    const long long before = rows();
    const std::string legacy = defaults_with({{"  ldap: true", "  ldap: false"},
                                              {"camera_batch_size: 15", "camera_batch_size: 20"}}) +
                               "---\nhttp_cookie:\n  size: 2048\n";
    write(dir_ / "logs" / "settings.yaml", legacy);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_TRUE(run());
        EXPECT_EQ(rows(), before + 2);
        EXPECT_EQ(setting("ldap_enabled"), false);
        EXPECT_EQ(setting("http_cookie_size"), 2048);
        EXPECT_EQ(setting("camera_batch_size"), 33);
        EXPECT_TRUE(fs::exists(dir_ / "logs" / "settings.yaml"));
        EXPECT_FALSE(fs::exists(dir_ / "backup_settings.yaml"));
    }
    // Text that is not YAML adds nothing of its own.
    EXPECT_TRUE(kestrane::installer::get_db_settings_from_yaml("a: [b", logger_).empty());
    EXPECT_TRUE(logged("YAML settings import failed", "yaml_settings_import_failed"));
}

// A kept block that does not read as YAML on its own ends the run before any old file is
// removed. (The whole file reads: the inspection block names an anchor of the block before.)
TEST_P(SettingsMigration, AnUnreadableBlockEndsTheRunWithTheOldFilesInPlace) {
    const std::string broken =
        defaults_with({{"disable_csrf_protection: false", "disable_csrf_protection: &five 5"},
                       {"cameras_per_server: 5", "cameras_per_server: *five"}});
    write(dir_ / "settings.yaml", broken);
    write(dir_ / "default_settings.yaml", read(KN_DEFAULT_SETTINGS_FILE));
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_TRUE(logged("YAML string to dict conversion failed", "yaml_conversion_failed"));
    EXPECT_TRUE(fs::exists(dir_ / "settings.yaml"));
    EXPECT_EQ(read(dir_ / "backup_settings.yaml"), broken);
    EXPECT_EQ(rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SettingsMigration,
                         ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace

namespace {

// The folder a run of the migrator program works on, in and out of a development run.
TEST(SettingsInstallDir, DevelopmentScratchFolderOrTheSiteFolder) {
    const fs::path root =
        fs::temp_directory_path() / ("kn-settings-install-dir-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path defaults = KN_DEFAULT_SETTINGS_FILE;
    const fs::path scratch = root / "media" / "temp_settings_install_dir";
    auto sink = std::make_shared<RecordSink>();
    auto logger = std::make_shared<spdlog::logger>("installer-test", sink);
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& r : sink->records) out.push_back(r.text);
        sink->records.clear();
        return out;
    };
    using kestrane::installer::_get_default_settings_install_dir;

    ::setenv("_KN_DEVELOPMENT", "1", 1);
    // A new scratch folder and its logs folder, each announced, with the defaults inside.
    EXPECT_EQ(_get_default_settings_install_dir(root / "media", defaults, logger), scratch);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"Created temp directory: " + scratch.string(),
                                        "Created temp directory: " + (scratch / "logs").string()}));
    EXPECT_TRUE(fs::is_directory(scratch / "logs"));
    EXPECT_EQ(read(scratch / "default_settings.yaml"), read(defaults));
    // Again: the folders are there, the defaults are copied anew.
    write(scratch / "default_settings.yaml", "stale");
    EXPECT_EQ(_get_default_settings_install_dir(root / "media", defaults, logger), scratch);
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(read(scratch / "default_settings.yaml"), read(defaults));
    // A file where the folder belongs: nothing to migrate, and the folders named.
    write(root / "blocked" / "temp_settings_install_dir", "a file");
    EXPECT_EQ(_get_default_settings_install_dir(root / "blocked", defaults, logger), std::nullopt);
    const fs::path blocked = root / "blocked" / "temp_settings_install_dir";
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"Failed to create temp dir(s) '" + blocked.string() + ", " +
                                        (blocked / "logs").string() + "'"}));

    // Outside a development run: the site folder, nothing created.
    ::setenv("_KN_DEVELOPMENT", "0", 1);
    ::setenv("_KN_SITE_ROOT", (root / "site").c_str(), 1);
    EXPECT_EQ(_get_default_settings_install_dir(root / "elsewhere", defaults, logger),
              root / "site");
    EXPECT_FALSE(fs::exists(root / "elsewhere"));
    ::unsetenv("_KN_SITE_ROOT");
    ::unsetenv("_KN_DEVELOPMENT");
    fs::remove_all(root);
}

}  // namespace
