#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "rarozado_utils/app_config.hpp"
#include "rarozado_utils/logger.hpp"

namespace ru = kestrane::rarozado_utils;
namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir() {
    std::random_device rd;
    auto p = fs::temp_directory_path() / ("ru_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(p);
    return p;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(AppConfig, UnsetKeepsDefaultTypeAndSetGivesText) {
    ::unsetenv("COUCHDB_DB_PORT");
    ru::AppConfig unset;
    EXPECT_EQ(std::get<std::int64_t>(unset.get("COUCHDB_DB_PORT")), 5984);
    EXPECT_EQ(std::get<std::string>(unset.get("JWT_ALGORITHM")), "HS256");
    EXPECT_EQ(std::get<std::string>(unset.get("COUCHDB_DB_PASSWORD")), "");
    ::setenv("COUCHDB_DB_PORT", "6000", 1);
    ::setenv("STORAGE_PATH", "/srv/store/", 1);
    ru::AppConfig set;
    ::unsetenv("COUCHDB_DB_PORT");
    ::unsetenv("STORAGE_PATH");
    EXPECT_EQ(std::get<std::string>(set.get("COUCHDB_DB_PORT")), "6000");
    EXPECT_EQ(set.text("BASE_PATH"), "/srv/store/");
    EXPECT_EQ(set.text("DB_PATH"), "/srv/store/db");
    EXPECT_THROW(set.get("NO_SUCH_KEY"), std::out_of_range);
}

TEST(AppConfig, ExchangeNames) {
    EXPECT_EQ(ru::get_exchange_name("FireDetection"), "video.analytics.metadata.fire_detection");
    try {
        ru::get_exchange_name("");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The 'type' parameter must be provided and cannot be empty.");
    }
    EXPECT_THROW(ru::get_exchange_name("Juggling"), std::out_of_range);
}

TEST(Logger, StrToLevelTable) {
    const std::pair<const char*, spdlog::level::level_enum> cases[] = {
        {"Warning", spdlog::level::warn}, {"DEBUG", spdlog::level::debug},
        {"error", spdlog::level::err},    {"Critical", spdlog::level::critical},
        {"info", spdlog::level::info},    {"verbose", spdlog::level::info},
        {"", spdlog::level::info},
    };
    for (auto& [text, level] : cases) EXPECT_EQ(ru::StrToLevel(text), level) << text;
}

TEST(Logger, MissingFolderFallsBackToTmpAndWritesLevelFile) {
    ::unsetenv("LOGGER_LEVEL");
    const std::string name = "ru_test_" + std::to_string(std::random_device{}()) + ".log";
    ru::LoggerOptions options;
    options.path = "/nonexistent/folder/";
    options.disableStdOut = true;
    auto logger = ru::CreateLogger(name, options);
    EXPECT_EQ(logger->name(), "/tmp/" + name);
    const std::string level_file = "/tmp/" + name + ".config.ini";
    EXPECT_EQ(ru::read_level_entry(level_file), std::optional<std::string>("Info"));
    // The level file says Info but the logger follows LOGGER_LEVEL (DEBUG when unset).
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    logger->warn("hello {}", 1);
    logger->flush();
    const std::string text = slurp("/tmp/" + name);
    EXPECT_NE(text.find(":WARNING] hello 1"), std::string::npos) << text;
    spdlog::drop(logger->name());
    fs::remove("/tmp/" + name);
    fs::remove(level_file);
}

TEST(Logger, ExistingLevelEntryIsKept) {
    auto dir = make_temp_dir();
    { std::ofstream(dir / "x.ini") << "[DEFAULT]\nLevel = Error\n"; }
    ru::LoggerOptions options;
    options.path = dir.string();
    options.configFileName = "x.ini";
    options.disableStdOut = true;
    auto logger = ru::CreateLogger("keep.log", options);
    EXPECT_EQ(ru::read_level_entry((dir / "x.ini").string()), std::optional<std::string>("Error"));
    spdlog::drop(logger->name());
    fs::remove_all(dir);
}

TEST(Logger, RotationKeepsBackupCountFiles) {
    auto dir = make_temp_dir();
    ru::LoggerOptions options;
    options.path = dir.string();
    options.maxSize = 1000;
    options.backupCount = 2;
    options.format = "%v";
    options.disableStdOut = true;
    auto logger = ru::CreateLogger("rot.log", options);
    logger->set_level(spdlog::level::info);
    // Each line is 100 bytes with its line end; ten lines fill one file.
    const std::string line(99, 'a');
    for (int file = 0; file < 4; ++file) {
        for (int i = 0; i < 10; ++i) logger->info("{}{}", file, line.substr(1));
    }
    logger->flush();
    EXPECT_TRUE(fs::exists(dir / "rot.log"));
    EXPECT_TRUE(fs::exists(dir / "rot.log.1"));
    EXPECT_TRUE(fs::exists(dir / "rot.log.2"));
    EXPECT_FALSE(fs::exists(dir / "rot.log.3"));
    // Third rotation dropped the first file: the oldest kept holds the second batch.
    EXPECT_EQ(slurp(dir / "rot.log.2").substr(0, 1), "1");
    EXPECT_EQ(slurp(dir / "rot.log").substr(0, 1), "3");
    for (auto& f : fs::directory_iterator(dir)) EXPECT_LE(fs::file_size(f), 1000u);
    spdlog::drop(logger->name());
    fs::remove_all(dir);
}

TEST(Logger, MonitorConfigAppliesChangedLevelOnly) {
    auto dir = make_temp_dir();
    const auto file = dir / "lvl.ini";
    { std::ofstream(file) << "[DEFAULT]\nLevel = Error\n"; }
    auto logger = std::make_shared<spdlog::logger>("monitor_test");
    logger->set_level(spdlog::level::debug);
    std::jthread t([&](std::stop_token st) { ru::MonitorConfig(logger, file.string(), st); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(logger->level(), spdlog::level::debug);  // first level read is only remembered
    { std::ofstream(file) << "[DEFAULT]\nLevel = Warning\n"; }
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(logger->level(), spdlog::level::warn);
    t.request_stop();
    t.join();
    fs::remove_all(dir);
}
