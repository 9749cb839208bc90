// A fresh site folder goes from a plain working copy to a migrated, seeded database through the
// installer program alone, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/apps.hpp"
#include "framework/db/commands.hpp"
#include "framework/db/migrations.hpp"

namespace fs = std::filesystem;

namespace db = kestrane::framework::db;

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
        if (GetParam() != "sqlite" && !std::getenv("KN_TEST_PG"))
            GTEST_SKIP() << "KN_TEST_PG is not set (scripts/test sets it)";
        site_ = make_site("");
    }
    // A site folder with a plain working copy naming a database of its own (so that parallel
    // tests never see each other's tables).
    Site make_site(const std::string& suffix) {
        Site site;
        site.dir = fs::temp_directory_path() /
                   ("kn_apps_site_" + std::to_string(::getpid()) + "_" + GetParam() + suffix);
        fs::remove_all(site.dir);
        fs::create_directories(site.dir);
        dirs_.push_back(site.dir);
        // The installation's data files that filling the database reads (e-mail bodies).
        fs::create_directory_symlink(KN_TEMPLATES_DIR, site.dir / "templates");
        std::ofstream tmp(site.dir / "KestraneSvc.tmp");
        tmp << "[Kestrane]\n";
        if (GetParam() == "sqlite") {
            tmp << "DefaultEngine = kestrane.db.backends.sqlite3\nDefaultName = kestrane.sqlite3\n";
            site.backend = "sqlite3";
            site.connect = (site.dir / "kestrane.sqlite3").string();
        } else {
            const char* pg = std::getenv("KN_TEST_PG");
            auto kv = parse_kv(pg);
            std::string name = "kn_apps_" + std::to_string(::getpid()) + suffix;
            {
                soci::session admin("postgresql", pg);
                admin << "DROP DATABASE IF EXISTS " + name;
                admin << "CREATE DATABASE " + name;
            }
            db_names_.push_back(name);
            tmp << "DefaultEngine = kestrane.db.backends.postgresql\n"
                << "DefaultName = " << name << "\nDefaultUser = " << kv["user"]
                << "\nDefaultPass = " << kv["password"] << "\nDefaultHost = " << kv["host"]
                << "\nDefaultPort = " << kv["port"] << "\n";
            site.backend = "postgresql";
            site.connect = std::string(pg) + " dbname=" + name;
        }
        return site;
    }
    // The site's database through the data layer.
    static std::shared_ptr<db::Database> open(const Site& site) {
        db::DatabaseConfig c;
        c.backend = site.backend;
        c.connection_string = site.backend == "sqlite3" ? "db=" + site.connect : site.connect;
        c.engine = site.backend == "sqlite3" ? db::Engine::SQLite : db::Engine::PostgreSQL;
        return std::make_shared<db::Database>(c, nullptr);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& d : dirs_) {
                std::ifstream out(d / "installer.out");
                std::cerr << out.rdbuf();
            }
        }
        for (const auto& d : dirs_) fs::remove_all(d);
        for (const auto& name : db_names_) {
            soci::session admin("postgresql", std::getenv("KN_TEST_PG"));
            admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
        }
    }
    Site site_;
    std::vector<fs::path> dirs_;
    std::vector<std::string> db_names_;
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
    int rule_steps = 0, action_types = 0;
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'rules'", soci::into(rule_steps);
    EXPECT_EQ(rule_steps, 8);
    s << "SELECT COUNT(*) FROM rules_actiontype", soci::into(action_types);
    EXPECT_EQ(action_types, 2) << "the rules application was not seeded";
    int templates = 0, email_servers = 0;
    s << "SELECT COUNT(*) FROM mailer_emailtemplate", soci::into(templates);
    s << "SELECT COUNT(*) FROM zqemail_emailserver", soci::into(email_servers);
    EXPECT_EQ(templates, 3) << "the e-mail templates were not seeded from the site folder";
    EXPECT_EQ(email_servers, 1);
    // The camera history to this release's step, the device and ownership histories, and the
    // camera and ownership seeding that waits for them.
    int camera_steps = 0, camera_leaf = 0, device_steps = 0, ownership_steps = 0;
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'camera'", soci::into(camera_steps);
    EXPECT_EQ(camera_steps, 36);
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'camera' AND name = "
         "'0036_cameraalert_kept_event_state'",
        soci::into(camera_leaf);
    EXPECT_EQ(camera_leaf, 1);
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app IN ('audio', 'serialport', "
         "'softtrigger')",
        soci::into(device_steps);
    EXPECT_EQ(device_steps, 6);
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'ownership'",
        soci::into(ownership_steps);
    EXPECT_EQ(ownership_steps, 2);
    int event_types = 0, unknown_models = 0, feature_types = 0;
    s << "SELECT COUNT(*) FROM camera_cameraeventtype", soci::into(event_types);
    EXPECT_EQ(event_types, 6) << "the camera application was not seeded";
    s << "SELECT COUNT(*) FROM camera_cameramodel WHERE id = 1 AND name = 'unknown'",
        soci::into(unknown_models);
    EXPECT_EQ(unknown_models, 1);
    s << "SELECT COUNT(*) FROM ownership_featuretype", soci::into(feature_types);
    EXPECT_EQ(feature_types, 2) << "the feature types were not seeded";
    // The recorder tables come from their history, all 55 steps of it, and are seeded.
    int server_steps = 0, last_server_step = 0, statuses = 0;
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'server'", soci::into(server_steps);
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'server' AND name = "
         "'0059_server_live_id_hash_index'",
        soci::into(last_server_step);
    s << "SELECT COUNT(*) FROM server_serverstatus", soci::into(statuses);
    EXPECT_EQ(server_steps, 55);
    EXPECT_EQ(last_server_step, 1);
    EXPECT_GT(statuses, 0) << "the server application was not seeded";
    int version_display_types = 0;
    s << "SELECT COUNT(*) FROM versioning_displaytype", soci::into(version_display_types);
    EXPECT_EQ(version_display_types, 3) << "the version display types were not seeded";
    // The clean command merges catalogue platforms of one name, the versions following.
    for (int i = 0; i < 2; ++i)
        s << "INSERT INTO versioning_platform (name) VALUES ('Linux 64-bit')";
    long long first_platform = 0, second_platform = 0;
    s << "SELECT MIN(id), MAX(id) FROM versioning_platform WHERE name = 'Linux 64-bit'",
        soci::into(first_platform), soci::into(second_platform);
    s << "INSERT INTO versioning_productversion (name, platform_id, product_id, obsolete, "
         "\"downloadLink\", \"md5Hash\", recommended) VALUES ('26.1.7.0', :p, 1, 0, '', '', 0)",
        soci::use(second_platform);
    EXPECT_EQ(run_installer(site_, "clean"), 0);
    int platforms_left = 0;
    long long version_platform = 0;
    s << "SELECT COUNT(*) FROM versioning_platform WHERE name = 'Linux 64-bit'",
        soci::into(platforms_left);
    s << "SELECT platform_id FROM versioning_productversion WHERE name = '26.1.7.0'",
        soci::into(version_platform);
    EXPECT_EQ(platforms_left, 1);
    EXPECT_EQ(version_platform, first_platform);

    // Nothing new to apply: the update leaves the record of steps as it was.
    EXPECT_EQ(run_installer(site_, "update_migrations --noinput"), 0);
    int after = 0;
    s << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'settings'", soci::into(after);
    EXPECT_EQ(after, applied);
}

TEST_P(InstallerSchema, MigrationWithoutAConfigurationFileFailsWithAnExitCode) {
    EXPECT_NE(run_installer(site_, "new_migrations --noinput"), 0);
}

TEST_P(InstallerSchema, AVerbosityOutOfRangeIsAUsageError) {
    ASSERT_EQ(run_installer(site_, "encrypt"), 0);
    EXPECT_EQ(run_installer(site_, "update_migrations -v 5"), 2);
    std::ifstream in(site_.dir / "installer.out");
    std::stringstream out;
    out << in.rdbuf();
    EXPECT_NE(out.str().find("usage: installer update_migrations [-v {0,1,2,3}] [--noinput]"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("invalid choice: '5' (choose from 0, 1, 2, 3)"), std::string::npos);
    EXPECT_EQ(out.str().find("Failure during execution"), std::string::npos);
}

// A database that the older migration system left: its tables as of that system's last step
// and only that system's history table. The update switches histories, running the older
// version's tool first, and ends with the schema and the history of a fresh database.
TEST_P(InstallerSchema, UpdateMovesAnOlderSystemsDatabaseToTheCurrentHistory) {
    Site fresh = make_site("_fresh");
    ASSERT_EQ(run_installer(fresh, "encrypt"), 0);
    ASSERT_EQ(run_installer(fresh, "new_migrations --noinput"), 0);

    ASSERT_EQ(run_installer(site_, "encrypt"), 0);
    kestrane::apps::register_apps();
    auto manifest = kestrane::apps::build_manifest();
    {
        // Every application as the older system left it: at its last step there.
        auto older = open(site_);
        const auto& registry = db::MigrationRegistry::instance();
        std::vector<db::MigrationKey> last_steps;
        for (const auto* list : {&manifest.THIRD_PARTY_APPS, &manifest.LOCAL_APPS})
            for (const auto& t : *list)
                if (!t.from_south_target.empty() && registry.find(t.app, t.from_south_target))
                    last_steps.emplace_back(t.app, t.from_south_target);
        ASSERT_FALSE(last_steps.empty());
        db::MigrationExecutor(*older, registry, nullptr).migrate(last_steps);
        older->execute("DROP TABLE " + older->dialect().quote(db::MigrationRecorder::kTable));
        older->execute(
            "CREATE TABLE south_migrationhistory (id integer, app_name varchar(255), "
            "migration varchar(255))");
    }
    db::write_manifest(site_.dir, manifest);
    {
        std::ofstream tool(site_.dir / "installer-4.4");
        tool << "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/legacy.calls\"\n";
    }
    fs::permissions(site_.dir / "installer-4.4", fs::perms::owner_all);

    ASSERT_EQ(run_installer(site_, "update_migrations --noinput"), 0);
    std::ifstream calls(site_.dir / "legacy.calls");
    std::string line;
    std::getline(calls, line);
    EXPECT_EQ(line, "update_migrations");

    auto moved = open(site_);
    auto reference = open(fresh);
    auto moved_schema = db::inspect_schema(*moved);
    auto fresh_schema = db::inspect_schema(*reference);
    EXPECT_EQ(moved_schema.erase("south_migrationhistory"), 1u);
    // Index names tell how an index came to be; the columns and what is indexed must agree.
    auto columns = [](std::map<std::string, std::vector<std::string>> s) {
        for (auto& [t, lines] : s)
            std::erase_if(lines, [](const std::string& l) { return l.rfind("column ", 0) != 0; });
        return s;
    };
    EXPECT_EQ(columns(moved_schema), columns(fresh_schema));
    auto history = [](db::Database& d) {
        std::set<std::pair<std::string, std::string>> out;
        for (auto& row :
             d.query("SELECT app, name FROM " + d.dialect().quote(db::MigrationRecorder::kTable)))
            out.emplace(db::value_to_string(row[0]), db::value_to_string(row[1]));
        return out;
    };
    EXPECT_EQ(history(*moved), history(*reference));
    EXPECT_TRUE(history(*moved).count({"organization", "0002_auto_20160929_1519"}));
    EXPECT_TRUE(history(*moved).count({"camera", "0032_alter_camerainspection_reason"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, InstallerSchema, ::testing::Values("sqlite", "postgresql"));

}  // namespace
