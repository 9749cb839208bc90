#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/logging.hpp"

namespace fs = std::filesystem;
namespace u = kestrane::utils;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kn-logging-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        u::LoggerFactory::instance().reset();
    }
    void TearDown() override {
        u::LoggerFactory::instance().reset();
        fs::remove_all(dir_);
    }
    u::LoggingConfig config() {
        u::LoggingConfig c;
        c.logs_dir = dir_ / "logs";
        c.process_name = "testproc";
        return c;
    }
    fs::path dir_;
};

TEST_F(LoggingTest, WritesNamedPlaceholdersToTheProcessFileAndRotatesWithTwoBackups) {
    auto c = config();
    c.max_bytes = 4000;
    u::LOGGER_FACTORY().initialize(c);
    auto log = u::LOGGER_FACTORY().get_logger("testproc", "INFO", false, false);
    EXPECT_EQ(log, u::get_process_logger("testproc")) << "one logger per process name";
    u::info(log,
            "Database query error (attempt {retry_attempt}/{max_retries}, retry in "
            "{retry_delay:.2f} seconds)",
            fmt::arg("retry_attempt", 2), fmt::arg("max_retries", 10),
            fmt::arg("retry_delay", 1.5));
    log->flush();
    fs::path file = dir_ / "logs" / "logfile-testproc";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(read_all(file).find("Database query error (attempt 2/10, retry in 1.50 seconds)"),
              std::string::npos);

    for (int i = 0; i < 400; ++i)
        u::info(log, "line {i} {pad}", fmt::arg("i", i), fmt::arg("pad", std::string(40, 'x')));
    log->flush();
    EXPECT_TRUE(fs::exists(dir_ / "logs" / "logfile-testproc.1"));
    EXPECT_TRUE(fs::exists(dir_ / "logs" / "logfile-testproc.2"));
    EXPECT_FALSE(fs::exists(dir_ / "logs" / "logfile-testproc.3"));
    for (auto& e : fs::directory_iterator(dir_ / "logs"))
        EXPECT_LE(fs::file_size(e.path()), 4000u + 200u);
    EXPECT_NE(read_all(file).find("line 399"), std::string::npos);
}

TEST_F(LoggingTest, LogFilesAreTheOwnersOnlyWhateverTheUmaskAndAfterRotation) {
    // A service that never set its umask (the usual 022) made its files readable by everyone.
    const mode_t old_umask = ::umask(022);
    auto c = config();
    c.max_bytes = 2000;
    u::LOGGER_FACTORY().initialize(c);
    auto log = u::LOGGER_FACTORY().get_logger("testproc", "INFO", false, true);
    for (int i = 0; i < 100; ++i) log->error("line {} {}", i, std::string(40, 'x'));
    log->flush();
    ::umask(old_umask);
    int files = 0;
    for (auto& e : fs::directory_iterator(dir_ / "logs")) {
        ++files;
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << e.path();
    }
    EXPECT_GE(files, 4) << "the process file, its error file and their rotated copies";
}

TEST_F(LoggingTest, ErrorFileTakesOnlyErrorsAndLevelsFilter) {
    u::LOGGER_FACTORY().initialize(config());
    auto log = u::LOGGER_FACTORY().get_logger("Rules", "INFO", false, true);
    u::debug(log, "hidden debug");
    u::info(log, "plain info");
    u::warning(log, "a warning");
    u::error(log, "an error {code}", fmt::arg("code", 42));
    log->flush();
    std::string main = read_all(u::LOGGER_FACTORY().log_file_path("Rules"));
    std::string err = read_all(u::LOGGER_FACTORY().error_file_path("Rules"));
    EXPECT_EQ(main.find("hidden debug"), std::string::npos);
    EXPECT_NE(main.find("plain info"), std::string::npos);
    EXPECT_NE(main.find("an error 42"), std::string::npos);
    EXPECT_EQ(err.find("plain info"), std::string::npos);
    EXPECT_EQ(err.find("a warning"), std::string::npos);
    EXPECT_NE(err.find("an error 42"), std::string::npos);
    EXPECT_EQ(u::LOGGER_FACTORY().error_file_path("Rules").filename(), "logfile-Rules-error");
}

TEST_F(LoggingTest, ActivePatternsSetLevelsAndAdvancedOptionsNeedInitialisation) {
    EXPECT_THROW(u::LOGGER_FACTORY().get_advanced_options(), std::logic_error);
    auto c = config();
    c.logger_patterns = {{"^Fail", "failover detail", "DEBUG", true},
                         {"Rules", "inactive", "DEBUG", false}};
    u::LOGGER_FACTORY().initialize(c);
    auto fo = u::LOGGER_FACTORY().get_logger("FailoverProcess", "INFO", false);
    auto rules = u::LOGGER_FACTORY().get_logger("Rules", "INFO", false);
    EXPECT_TRUE(fo->should_log(spdlog::level::debug));
    EXPECT_FALSE(rules->should_log(spdlog::level::debug));
    auto opts = u::LOGGER_FACTORY().get_advanced_options();
    EXPECT_EQ(opts["is_zqapi_active"], false);
    EXPECT_EQ(opts["zqapi_server_description_allowlist"], nlohmann::json::array({"$-"}));
}

TEST_F(LoggingTest, LogExceptionWritesContextTypeMessageAndCauses) {
    u::LOGGER_FACTORY().initialize(config());
    auto log = u::LOGGER_FACTORY().get_logger("worker", "INFO", false, true);
    try {
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("loading cache failed"));
        }
    } catch (...) {
        u::LogException("Worker loop {failed}", log);
    }
    u::LogException("outside a handler", log);  // no exception: context only, no crash
    log->flush();
    std::string err = read_all(u::LOGGER_FACTORY().error_file_path("worker"));
    EXPECT_NE(err.find("Worker loop {failed}"), std::string::npos);
    EXPECT_NE(err.find("std::runtime_error: loading cache failed"), std::string::npos);
    EXPECT_NE(err.find("caused by: std::out_of_range: index 7"), std::string::npos);
    EXPECT_NE(err.find("outside a handler"), std::string::npos);
}

TEST_F(LoggingTest, ScopesLogEntryAndExitWithTheTime) {
    u::LOGGER_FACTORY().initialize(config());
    auto log = u::LOGGER_FACTORY().get_logger("scoped", "DEBUG", false);
    { u::LogScope scope(log, "EventBatcher", "flush"); }
    { u::LogScope none(nullptr, "X", "y"); }
    u::info(u::make_null_logger(), "goes nowhere {x}", fmt::arg("x", 1));
    log->flush();
    std::string text = read_all(u::LOGGER_FACTORY().log_file_path("scoped"));
    EXPECT_NE(text.find(">>> EventBatcher.flush"), std::string::npos);
    auto p = text.find("<<< EventBatcher.flush, time=");
    ASSERT_NE(p, std::string::npos);
    std::string t = text.substr(p + 29, text.find('\n', p) - p - 29);
    EXPECT_EQ(t.size(), 8u) << t;  // 0.000012
}

TEST_F(LoggingTest, AuditLoggerWritesToTheProcessFile) {
    u::LOGGER_FACTORY().initialize(config());
    auto audit = u::LOGGER_FACTORY().audit_logger();
    EXPECT_EQ(audit->name(), "audit");
    u::info(audit, "user {user} changed {field}", fmt::arg("user", "admin"),
            fmt::arg("field", "name"));
    audit->flush();
    EXPECT_NE(
        read_all(u::LOGGER_FACTORY().log_file_path("testproc")).find("user admin changed name"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(u::LOGGER_FACTORY().log_file_path("audit")));
}

}  // namespace
