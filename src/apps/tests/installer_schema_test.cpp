// A fresh site folder goes from a plain working copy to a migrated, seeded database through the
// installer program alone, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Site {
    fs::path dir;
    std::string backend, connect;
};

// "key=value key=value" of a libpq connection string (no quoting in the test's strings).
std::map<std::string, std::string> parse_kv(const std::string& s) {
    std::map<std::string, std::string> out;
    std::istringstream in(s);
    std::string item;
    while (in >> item) {
        auto eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

int run_installer(const Site& site, const std::string& args) {
    std::string cmd = "_KN_SITE_ROOT='" + site.dir.string() + "' _KN_DEVELOPMENT=1 '" +
                      KN_INSTALLER_PROGRAM + "' " + args + " >>'" +
                      (site.dir / "installer.out").string() + "' 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000;
}

class InstallerSchema : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        site_.dir = fs::temp_directory_path() /
                    ("kn_apps_site_" + std::to_string(::getpid()) + "_" + GetParam());
        fs::remove_all(site_.dir);
        fs::create_directories(site_.dir);
        std::ofstream tmp(site_.dir / "KestraneSvc.tmp");
        tmp << "[Kestrane]\n";
        if (GetParam() == "sqlite") {
            tmp << "DefaultEngine = kestrane.db.backends.sqlite3\nDefaultName = kestrane.sqlite3\n";
            site_.backend = "sqlite3";
            site_.connect = (site_.dir / "kestrane.sqlite3").string();
        } else {
            const char* pg = std::getenv("KN_TEST_PG");
            if (!pg) GTEST_SKIP() << "KN_TEST_PG is not set (scripts/test sets it)";
            auto kv = parse_kv(pg);
            // A database of its own, so that parallel tests never see these tables.
            db_name_ = "kn_apps_" + std::to_string(::getpid());
            {
                soci::session admin("postgresql", pg);
                admin << "DROP DATABASE IF EXISTS " + db_name_;
                admin << "CREATE DATABASE " + db_name_;
            }
            kv["dbname"] = db_name_;
            tmp << "DefaultEngine = kestrane.db.backends.postgresql\n"
                << "DefaultName = " << kv["dbname"] << "\nDefaultUser = " << kv["user"]
                << "\nDefaultPass = " << kv["password"] << "\nDefaultHost = " << kv["host"]
                << "\nDefaultPort = " << kv["port"] << "\n";
            site_.backend = "postgresql";
            site_.connect = std::string(pg) + " dbname=" + db_name_;
        }
    }
    void TearDown() override {
        if (HasFailure()) {
            std::ifstream out(site_.dir / "installer.out");
            std::cerr << out.rdbuf();
        }
        fs::remove_all(site_.dir);
        if (!db_name_.empty()) {
            soci::session admin("postgresql", std::getenv("KN_TEST_PG"));
            admin << "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)";
        }
    }
    Site site_;
    std::string db_name_;
};

TEST_P(InstallerSchema, EncryptThenMigrateAFreshSiteAndUpdateIsANoOp) {
    ASSERT_EQ(run_installer(site_, "encrypt"), 0);
    ASSERT_TRUE(fs::exists(site_.dir / "KestraneSvc.ini"));
    ASSERT_EQ(run_installer(site_, "new_migrations --noinput"), 0);

    soci::session s(site_.backend, site_.connect);
    int applied = 0, settings_rows = 0;
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'settings'", soci::into(applied);
    EXPECT_GE(applied, 2);
    s << "SELECT COUNT(*) FROM settings_settings", soci::into(settings_rows);
    EXPECT_GT(settings_rows, 0) << "the settings store was not seeded";

    int event_steps = 0, display_types = 0;
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app IN ('event', 'report')",
        soci::into(event_steps);
    EXPECT_EQ(event_steps, 4);
    s << "SELECT COUNT(*) FROM event_alertdisplaytype", soci::into(display_types);
    EXPECT_EQ(display_types, 4) << "the event application was not seeded";
    EXPECT_EQ(run_installer(site_, "clean"), 0);

    // Nothing new to apply: the update leaves the record of steps as it was.
    EXPECT_EQ(run_installer(site_, "update_migrations --noinput"), 0);
    int after = 0;
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'settings'", soci::into(after);
    EXPECT_EQ(after, applied);
}

TEST_P(InstallerSchema, MigrationWithoutAConfigurationFileFailsWithAnExitCode) {
    EXPECT_NE(run_installer(site_, "new_migrations --noinput"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, InstallerSchema, ::testing::Values("sqlite", "postgresql"));

}  // namespace
