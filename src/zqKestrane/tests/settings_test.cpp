// The settings store over every engine: seeding, typed reads with defaults, the per-manager
// cache, writes and the settings.yaml export.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "test_database.hpp"
#include "zqKestrane/settings.hpp"

namespace {

namespace db = kestrane::framework::db;
using kestrane::zqKestrane::Settings;
using kestrane::zqKestrane::SettingsCategory;
using kestrane::zqKestrane::SettingsManager;
using nlohmann::json;

class SettingsTest : public ::testing::TestWithParam<db::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        db::Database::set_default(tdb_->db);
        logger_ = std::make_shared<spdlog::logger>(
            "settings", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_pattern("%v");
        kestrane::zqKestrane::register_settings_store(reg_, seeds_);
    }
    void TearDown() override { tdb_.reset(); }
    void migrate() { db::MigrationExecutor(*tdb_->db, reg_, logger_).migrate_all(); }
    SettingsManager manager() {
        return SettingsManager(logger_, tdb_->db.get(), [this] { return now_; });
    }
    std::optional<std::string> stored(const std::string& name) {
        return db::objects<Settings>().get("name", name).value;
    }

    std::unique_ptr<db::testing::TestDatabase> tdb_;
    db::MigrationRegistry reg_;
    db::InitialDataRegistry seeds_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
    std::chrono::steady_clock::time_point now_{};
};

TEST_P(SettingsTest, SeedingCreatesMissingRowsAndKeepsExistingOnes) {
    migrate();
    auto m = manager();
    EXPECT_FALSE(m.do_settings_exist());
    m.initialize_settings_with_yaml({{"http_cookie_size", 8192}, {"ldap_enabled", false}});
    EXPECT_TRUE(m.do_settings_exist());
    EXPECT_EQ(db::objects<Settings>().count(), 56);
    EXPECT_EQ(stored("http_cookie_size"), "8192");
    EXPECT_EQ(stored("ldap_enabled"), "False");
    EXPECT_EQ(stored("ssl_keyfile"), std::nullopt);
    EXPECT_EQ(stored("zqapi_server_description_allowlist"), "[\"$-\"]");
    EXPECT_EQ(db::objects<Settings>().get("name", "camera_batch_size").category, 4);

    // Seeding again (through the seeding registry) only adds what is missing.
    db::objects<Settings>().filter("name", "camera_batch_size").remove();
    seeds_.run_all(*tdb_->db, logger_);
    EXPECT_EQ(db::objects<Settings>().count(), 56);
    EXPECT_EQ(stored("http_cookie_size"), "8192");
    EXPECT_EQ(stored("camera_batch_size"), "15");
    // The name is unique after the second step of the history.
    Settings dup;
    dup.name = "http_cookie_size";
    dup.category = 3;
    EXPECT_ANY_THROW(db::save(dup));
}

TEST_P(SettingsTest, TypedReadsFillDefaultsAndConvertStoredText) {
    migrate();
    auto m = manager();
    // No rows at all: every setting has its default.
    auto web = m.get_webserver_settings();
    EXPECT_EQ(web.get_int("http_cookie_size"), 4096);
    EXPECT_FALSE(web.get_bool("enable_redirect"));
    EXPECT_EQ(web.get_text("ssl_keyfile"), std::nullopt);
    EXPECT_EQ(web.get_int("id"), 3);
    auto insp = m.get_auto_camera_inspection_settings();
    EXPECT_TRUE(insp.get_bool("ai_camera_inspection_enabled"));
    EXPECT_EQ(insp.get_int("camera_snapshot_timeout"), 25);
    EXPECT_EQ(m.get_cache_settings().get_int("shake_cache_update_frequency"), 5);
    EXPECT_EQ(m.get_logging_settings().json()["zqapi_server_description_allowlist"],
              json::array({"$-"}));
    EXPECT_TRUE(m.get_search_settings().get_text("next_scheduled_rebuild_index"));

    for (auto [name, value, category] :
         std::vector<std::tuple<std::string, std::string, int>>{{"enable_redirect", "TRUE", 3},
                                                                {"http_cookie_size", "2048", 3},
                                                                {"cameras_per_server", "9", 4}}) {
        Settings s;
        s.name = name;
        s.value = value;
        s.category = category;
        db::save(s);
    }
    auto fresh = manager();
    EXPECT_TRUE(fresh.get_webserver_settings().get_bool("enable_redirect"));
    EXPECT_EQ(fresh.get_webserver_settings().get_int("http_cookie_size"), 2048);
    EXPECT_EQ(fresh.get_auto_camera_inspection_settings().get_int("cameras_per_server"), 9);
    auto all = fresh.get_all_settings();
    EXPECT_EQ(all["webserver_settings"]["http_cookie_size"], 2048);
    EXPECT_EQ(all.size(), 6u);
}

TEST_P(SettingsTest, EachManagerCachesACategoryFor300Seconds) {
    migrate();
    auto m = manager();
    m.initialize_settings();
    EXPECT_EQ(m.get_auto_camera_inspection_settings().get_int("camera_batch_size"), 15);
    manager().update_settings({{"camera_batch_size", 30}, {"no_such_setting", 1}});
    EXPECT_EQ(stored("camera_batch_size"), "30");
    EXPECT_FALSE(db::objects<Settings>().filter("name", "no_such_setting").exists())
        << "names without a row are skipped";
    now_ += std::chrono::seconds(299);
    EXPECT_EQ(m.get_auto_camera_inspection_settings().get_int("camera_batch_size"), 15)
        << "still cached";
    EXPECT_EQ(manager().get_auto_camera_inspection_settings().get_int("camera_batch_size"), 30)
        << "a new manager reads afresh";
    now_ += std::chrono::seconds(2);
    EXPECT_EQ(m.get_auto_camera_inspection_settings().get_int("camera_batch_size"), 30);
}

TEST_P(SettingsTest, SearchWritesAreCheckedAndFailedReadsGiveDefaults) {
    // Without the table every read fails: logged, and the defaults are used.
    auto m = manager();
    EXPECT_EQ(m.get_cache_settings().get_int("user_cache_update_frequency"), 5);
    EXPECT_THAT(log_.str(), ::testing::HasSubstr("Unexpected error retrieving cache settings"));

    migrate();
    m.initialize_settings();
    log_.str("");
    EXPECT_FALSE(m.update_search_settings({{"update_index_seconds", 60}, {"http_cookie_size", 1}}));
    EXPECT_EQ(log_.str(), "Invalid SearchSettings setting: http_cookie_size\n");
    EXPECT_EQ(stored("update_index_seconds"), "120");
    EXPECT_TRUE(
        m.update_search_settings({{"should_remove_missing", true},
                                  {"next_scheduled_rebuild_index", "2030-01-01T03:00:00+00:00"}}));
    auto search = manager().get_search_settings();
    EXPECT_TRUE(search.get_bool("should_remove_missing"));
    EXPECT_EQ(search.get_text("next_scheduled_rebuild_index"), "2030-01-01T03:00:00+00:00");
}

TEST_P(SettingsTest, ExportYamlWritesEightDocumentsInOrder) {
    migrate();
    auto m = manager();
    m.initialize_settings();
    m.update_settings({{"log_server_url", "https://logs.example/ä"}, {"http_cookie_size", 5000}});
    std::string text = m.export_yaml();
    auto docs = YAML::LoadAll(text);
    ASSERT_EQ(docs.size(), 8u);
    std::vector<std::string> keys;
    for (auto& d : docs)
        for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it->first.as<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "logger_settings", "advanced_options", "log_server_settings",
                        "cache_settings", "optional_features", "https_settings", "security_options",
                        "inspection_settings", "http_cookie"}));
    EXPECT_EQ(docs[1]["log_server_settings"]["url"].as<std::string>(), "https://logs.example/ä");
    EXPECT_THAT(text, ::testing::HasSubstr("https://logs.example/ä")) << "non-ASCII written as is";
    EXPECT_THAT(text, ::testing::HasSubstr("api_key: null"));
    EXPECT_EQ(docs[7]["http_cookie"]["size"].as<int>(), 5000);
    auto cache = docs[2]["cache_settings"];
    std::string last;
    for (auto it = cache.begin(); it != cache.end(); ++it) last = it->first.as<std::string>();
    EXPECT_EQ(last, "group_heirarchy_cache_update_frequency");
    EXPECT_EQ(cache.size(), 21u);
    EXPECT_TRUE(docs[3]["optional_features"]["ldap"].as<bool>());
    EXPECT_EQ(docs[0]["logger_settings"].size(), 5u);
    EXPECT_FALSE(docs[0]["logger_settings"][0]["is_active"].as<bool>());
    EXPECT_FALSE(docs[6]["inspection_settings"]["inspection_time_to_run"]) << "not exported";
}

TEST_P(SettingsTest, SecretSettingsAreStoredSealed) {
    migrate();
    kestrane::zqKestrane::set_settings_secret_codec(kestrane::zqKestrane::SecretCodec{
        [](const std::string& s) { return std::string(s.rbegin(), s.rend()) + "#"; },
        [](const std::string& s) {
            if (s.empty() || s.back() != '#') return std::string();
            return std::string(s.rbegin() + 1, s.rend());
        }});
    auto m = manager();
    m.initialize_settings_with_yaml({{"log_server_api_key", "secret-key"}});
    EXPECT_EQ(stored("log_server_api_key"), "vault:yek-terces#");
    EXPECT_EQ(manager().get_logging_settings().get_text("log_server_api_key"), "secret-key");
    m.update_settings({{"log_server_api_key", "other"}});
    EXPECT_EQ(stored("log_server_api_key"), "vault:rehto#");
    EXPECT_EQ(manager().get_logging_settings().get_text("log_server_api_key"), "other");
    // A row written before sealing reads as it is; a sealed row that does not open reads as none.
    db::objects<Settings>()
        .filter("name", "log_server_api_key")
        .update({{"value", db::Value("plain")}});
    EXPECT_EQ(manager().get_logging_settings().get_text("log_server_api_key"), "plain");
    db::objects<Settings>()
        .filter("name", "log_server_api_key")
        .update({{"value", db::Value("vault:garbage")}});
    EXPECT_EQ(manager().get_logging_settings().get_text("log_server_api_key"), std::nullopt);
    EXPECT_THAT(log_.str(), ::testing::Not(::testing::HasSubstr("garbage")));
    kestrane::zqKestrane::set_settings_secret_codec(std::nullopt);
}

TEST_P(SettingsTest, TheVaultCodecRoundTripsTheApiKey) {
    migrate();
    kestrane::vault::VaultKeys keys{"0123456789abcdef", std::string("fedcba9876543210")};
    auto vault = std::make_shared<const kestrane::vault::CredentialsVault>(keys, logger_);
    kestrane::zqKestrane::set_settings_secret_codec(
        kestrane::zqKestrane::vault_secret_codec(vault));
    manager().initialize_settings_with_yaml({{"log_server_api_key", "k-123"}});
    auto text = stored("log_server_api_key");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("vault:", 0), 0u);
    EXPECT_EQ(text->find("k-123"), std::string::npos);
    EXPECT_EQ(manager().get_logging_settings().get_text("log_server_api_key"), "k-123");
    kestrane::zqKestrane::set_settings_secret_codec(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Engines, SettingsTest, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace
