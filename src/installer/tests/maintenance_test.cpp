#include <gtest/gtest.h>
#include <soci/soci.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "framework/db/statement_log.hpp"
#include "installer/diagnostic.hpp"
#include "installer/maintenance.hpp"

namespace fs = std::filesystem;
namespace i = kestrane::installer;

namespace {

class Maintenance : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kn-maint-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = std::make_shared<spdlog::logger>(
            "m", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& s) {
        std::ofstream(dir_ / "KestraneSvc.tmp", std::ios::binary) << s;
    }
    std::string read() {
        std::ifstream in(dir_ / "KestraneSvc.tmp", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    std::ostringstream lines_;
    kestrane::utils::Logger log_;
};

TEST_F(Maintenance, PostgresDirLineOfTheWorkingCopy) {
    struct Case {
        std::string before, current, new_dir, after, logged;
    } cases[] = {
        {"[K]\nDefaultName=k\n", "", "/usr/lib/postgresql/15",
         "[K]\nDefaultName=k\nPostgresDir=/usr/lib/postgresql/15/\n",
         "Couldn't find PostgresDir, adding it."},
        {"[K]\nDefaultName=k", "", "/opt/pg/", "[K]\nDefaultName=k\nPostgresDir=/opt/pg/\n",
         "Couldn't find PostgresDir, adding it."},
        {"[K]\nPostgresDir=/old/pg\\\nDefaultName=k\n", "/old/pg\\", "/new/pg",
         "[K]\nDefaultName=k\nPostgresDir=/new/pg/\n",
         "PostgresDir exists but it is set to the wrong one. Changing from /old/pg\\ to /new/pg"},
        {"[K]\nPostgresDir=C:\\pg\\\n", "C:\\pg\\", "C:/pg/", "[K]\nPostgresDir=C:\\pg\\\n",
         "PostgresDir is already set."},
    };
    for (const auto& c : cases) {
        write(c.before);
        lines_.str("");
        EXPECT_EQ(i::update_tmp_with_postgres_dir(dir_, c.current, c.new_dir, log_), 0);
        EXPECT_EQ(read(), c.after) << c.before;
        EXPECT_NE(lines_.str().find(c.logged), std::string::npos) << lines_.str();
    }
    fs::remove(dir_ / "KestraneSvc.tmp");
    EXPECT_THROW(i::update_tmp_with_postgres_dir(dir_, "", "/x", log_), std::runtime_error);
}

TEST(MaxConnections, OnlyExactlyOneHundredIsRaised) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: unchanged
    } cases[] = {
        {"max_connections = 100\t\t\t# (change requires restart)\n",
         "max_connections = 500\t\t\t# (change requires restart)\n"},
        {"max_connections = 1000\n", nullptr},
        {"max_connections = 500\n", nullptr},
        {"a\nmax_connections = 100", "a\nmax_connections = 500"},
        {"max_connections=100\n", nullptr},
    };
    for (const auto& c : cases) {
        auto r = i::raise_max_connections(c.in);
        if (c.out) {
            EXPECT_EQ(r, std::string(c.out)) << c.in;
        } else {
            EXPECT_FALSE(r.has_value()) << c.in;
        }
    }
}

TEST_F(Maintenance, FindsDllFilesInAnyCase) {
    fs::create_directories(dir_ / "sub" / "deeper");
    for (const char* f : {"a.dll", "sub/B.DLL", "sub/deeper/c.Dll", "sub/not.dll.txt", "x.so"})
        std::ofstream(dir_ / f) << "x";
    fs::create_directories(dir_ / "folder.dll");
    EXPECT_EQ(i::find_dll_files(dir_),
              (std::vector<std::string>{"a.dll", "sub/B.DLL", "sub/deeper/c.Dll"}));
}

}  // namespace

namespace {

TEST_F(Maintenance, PackageInstallCommandPerPlatform) {
    // A folder of PATH that holds a dpkg, after an empty entry and one without it.
    fs::create_directories(dir_ / "bin");
    { std::ofstream(dir_ / "bin" / "dpkg") << "#!/bin/sh\n"; }
    fs::permissions(dir_ / "bin" / "dpkg", fs::perms::owner_all);
    { std::ofstream(dir_ / "dpkg") << "#!/bin/sh\n"; }  // not executable
    const std::map<std::string, std::string> env = {
        {"PATH", ":" + dir_.string() + ":" + (dir_ / "bin").string() + ":/usr/bin"},
        {"LD_LIBRARY_PATH", "/opt/site/lib"},
        {"HOME", "/root"}};
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool windows;
        std::vector<std::string> args;
        std::map<std::string, std::string> child_env;
    } cases[] = {
        {"linux",
         env,
         false,
         {(dir_ / "bin" / "dpkg").string(), "-i", "/srv/media/installers/k.deb"},
         {{"PATH", env.at("PATH")}, {"HOME", "/root"}, {"DEBIAN_FRONTEND", "noninteractive"}}},
        {"linux without dpkg on PATH",
         {{"PATH", "/nonexistent"}},
         false,
         {"dpkg", "-i", "/srv/media/installers/k.deb"},
         {{"PATH", "/nonexistent"}, {"DEBIAN_FRONTEND", "noninteractive"}}},
        {"windows",
         env,
         true,
         {"/srv/media/installers/k.deb", "/S"},
         {{"PATH", env.at("PATH")}, {"HOME", "/root"}}},
    };
    for (const auto& c : cases) {
        auto got = i::package_install_command("/srv/media/installers/k.deb", c.env, c.windows);
        EXPECT_EQ(got.args, c.args) << c.what;
        EXPECT_EQ(got.environment, c.child_env) << c.what;
    }
}

}  // namespace

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(Maintenance, StrayLogFilesMoveIntoTheLogsFolder) {
    std::ofstream(dir_ / "logfile-installer") << "new";
    std::ofstream(dir_ / "logfile-diagnostic.1") << "rotated";
    std::ofstream(dir_ / "mylogfile-x") << "not a log file";
    std::ofstream(dir_ / "KestraneSvc.ini") << "kept";
    // No logs folder yet: it is made.
    EXPECT_EQ(i::clean_logfiles(dir_, log_), 2);
    EXPECT_EQ(slurp(dir_ / "logs" / "logfile-installer"), "new");
    EXPECT_EQ(slurp(dir_ / "logs" / "logfile-diagnostic.1"), "rotated");
    EXPECT_FALSE(fs::exists(dir_ / "logfile-installer"));
    EXPECT_TRUE(fs::exists(dir_ / "mylogfile-x"));
    EXPECT_TRUE(fs::exists(dir_ / "KestraneSvc.ini"));

    // A file of the same name in the logs folder is replaced.
    std::ofstream(dir_ / "logfile-installer") << "newer";
    EXPECT_EQ(i::clean_logfiles(dir_, log_), 1);
    EXPECT_EQ(slurp(dir_ / "logs" / "logfile-installer"), "newer");
    EXPECT_EQ(i::clean_logfiles(dir_, log_), 0);
}

TEST_F(Maintenance, DiagnosticRunsEveryStepAndLogsTheFailures) {
    auto logger = i::build_diagnostic_logger(false, true, dir_);
    std::vector<std::string> ran;
    i::diagnose_all(logger,
                    {{"email",
                      [&](const kestrane::utils::Logger& l) {
                          ran.push_back("email");
                          l->info("mail server answered");
                          throw std::runtime_error("smtp went away");
                      }},
                     {"domain", [&](const kestrane::utils::Logger&) { ran.push_back("domain"); }}});
    EXPECT_EQ(ran, (std::vector<std::string>{"email", "domain"}));
    const std::string text = slurp(dir_ / "logfile-diagnostic");
    const auto banner = text.find(i::DIAGNOSTIC_BANNER);
    const auto answered = text.find("mail server answered");
    const auto failed = text.find("error running email diagnostic");
    const auto done = text.find("completed diagnostics in ");
    ASSERT_NE(banner, std::string::npos) << text;
    ASSERT_NE(failed, std::string::npos) << text;
    ASSERT_NE(done, std::string::npos) << text;
    EXPECT_LT(banner, answered);
    EXPECT_LT(answered, failed);
    EXPECT_LT(failed, done);
    EXPECT_NE(text.find("smtp went away"), std::string::npos) << text;
    // "[01/Jan/2027 11:48:20] info [diagnostic:" opens each line.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^\[\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d\] info \[diagnostic:)")))
        << text;
    kestrane::framework::db::set_statement_logger(nullptr);
}

// The statements of the data layer reach the diagnostic file as their text; the values bound to
// them (a user's password hash, an address) never do.
TEST_F(Maintenance, DiagnosticLogsStatementsWithoutTheirBoundValues) {
    auto logger = i::build_diagnostic_logger(false, true, dir_);
    {
        soci::session s("sqlite3", ":memory:");
        kestrane::framework::db::attach_statement_logger(s);
        s << "CREATE TABLE probe (name TEXT, secret TEXT)";
        const std::string name = "probe-name", secret = "bound-secret-7Qx";
        s << "INSERT INTO probe (name, secret) VALUES (:n, :s)", soci::use(name), soci::use(secret);
        std::string read;
        s << "SELECT name FROM probe WHERE secret = :s", soci::use(secret), soci::into(read);
        EXPECT_EQ(read, name);
    }
    logger->flush();
    kestrane::framework::db::set_statement_logger(nullptr);
    const std::string text = slurp(dir_ / "logfile-diagnostic");
    EXPECT_NE(text.find("INSERT INTO probe (name, secret) VALUES (:n, :s)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("SELECT name FROM probe WHERE secret = :s"), std::string::npos) << text;
    EXPECT_NE(text.find("[db:"), std::string::npos) << "under the data layer's name\n" << text;
    EXPECT_EQ(text.find("bound-secret-7Qx"), std::string::npos) << text;
    EXPECT_EQ(text.find("probe-name"), std::string::npos) << text;
}
