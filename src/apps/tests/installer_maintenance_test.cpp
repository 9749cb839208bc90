// The installer's maintenance commands run as the program on a migrated PostgreSQL site: the
// default administrator's name and password (with the web service running), the stray log files
// of clean, the diagnostic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <soci/soci.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/apps.hpp"
#include "domain/models.hpp"
#include "framework/db/model.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/session.hpp"
#include "loopback_port.hpp"
#include "organization/admin.hpp"
#include "organization/passwords.hpp"
#include "rules/models.hpp"
#include "server/models.hpp"
#include "server/pictures.hpp"
#include "test_directory.hpp"
#include "test_sink.hpp"
#include "test_support.hpp"
#include "vault/vault_keys.hpp"

// POSIX leaves this declaration to the program; RunningWebService copies the variables for the
// process it starts.
extern char** environ;

namespace fs = std::filesystem;
namespace http = kestrane::framework::http;
namespace db = kestrane::framework::db;

namespace {

// Splits a connection string at white space and each word at its first equals sign: "host=db
// port=5432" gives host and port, and "password=a=b" keeps "a=b" as the value. Words without an
// equals sign are dropped.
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

// A file that cannot be opened reads as an empty string, so checks that look for a text in it fail
// with that empty text as their message.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The outcome of one installer run: out holds standard output and standard error mixed, as a
// console would show them.
struct Result {
    int status;
    std::string out;
};

// One site folder and one database serve the whole suite, so changes made by one test are still
// there for the next. Tests therefore read the current state first, such as the administrator's
// name, or restore what others need.
class InstallerMaintenance : public ::testing::Test {
  protected:
    // Runs once before the first test. It only notes success in ready_; SetUp asserts on that, so
    // a failed preparation is reported by each test with the installer's output.
    static void SetUpTestSuite() {
        const char* pg = std::getenv("KN_TEST_PG");
        if (!pg) return;
        // The process id keeps the folders and databases of test runs going on at the same time
        // apart. Leftovers under the same name are removed first, because process ids are used
        // again.
        dir_ = fs::temp_directory_path() / ("kn_apps_maint_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::create_directory_symlink(KN_TEMPLATES_DIR, dir_ / "templates");
        auto kv = parse_kv(pg);
        name_ = "kn_apps_maint_" + std::to_string(::getpid());
        {
            soci::session admin("postgresql", pg);
            admin << "DROP DATABASE IF EXISTS " + name_;
            admin << "CREATE DATABASE " + name_;
        }
        password_ = kv["password"];
        // The stream is a temporary that closes at the end of the statement, so the file is
        // completely written before the installer reads it below.
        std::ofstream(dir_ / "KestraneSvc.tmp")
            << "[Kestrane]\nDefaultEngine = kestrane.db.backends.postgresql\nDefaultName = "
            << name_ << "\nDefaultUser = " << kv["user"] << "\nDefaultPass = " << kv["password"]
            << "\nDefaultHost = " << kv["host"] << "\nDefaultPort = " << kv["port"] << "\n";
        connect_ = std::string(pg) + " dbname=" + name_;
        // The second command runs only if the first succeeds, so after a failure installer.out
        // still holds the output of the command that failed.
        ready_ = run("encrypt").status == 0 && run("new_migrations --noinput").status == 0;
    }
    static void TearDownTestSuite() {
        // An empty dir_ means that the set-up returned early for lack of KN_TEST_PG, so past this
        // line the variable is known to be set.
        if (dir_.empty()) return;
        fs::remove_all(dir_);
        soci::session admin("postgresql", std::getenv("KN_TEST_PG"));
        // PostgreSQL refuses to drop a database that is in use; FORCE ends connections that a
        // service or a test has left open.
        admin << "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
    }
    void SetUp() override {
        if (!std::getenv("KN_TEST_PG"))
            GTEST_SKIP() << "KN_TEST_PG is not set (scripts/test sets it)";
        ASSERT_TRUE(ready_) << slurp(dir_ / "installer.out");
    }

    // Runs the installer with `args` (shell words), standard input from `input` when given.
    static Result run(const std::string& args, const std::string& input = "") {
        // The same file is written anew by each run, so it shows the latest command only.
        fs::path out = dir_ / "installer.out";
        std::string redirect;
        if (!input.empty()) {
            std::ofstream(dir_ / "stdin.txt") << input;
            redirect = " <'" + (dir_ / "stdin.txt").string() + "'";
        }
        std::string cmd;
        // From the site folder, as the installation packages run it.
        cmd += "cd '" + dir_.string() + "' && _KN_SITE_ROOT='" + dir_.string() +
               "' _KN_DEVELOPMENT=1 '" + KN_INSTALLER_PROGRAM + "' " + args + redirect + " >'" +
               out.string() + "' 2>&1";
        // The command passes through the shell, which is why paths are in single quotes and why
        // callers can quote words inside args.
        int status = std::system(cmd.c_str());
        fs::remove(dir_ / "stdin.txt");
        // An exit status is kept as 0 to 255; the cast to signed char brings negative results
        // back, so 255 reads as -1 and 253 as -3. The value -1000 lies outside that range and
        // marks a run that did not end by exiting.
        return {WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000,
                slurp(out)};
    }
    // Reads one column of the user with id 1, the default administrator, through a new connection,
    // so the value is what the installer committed. The name is put into the statement as a quoted
    // identifier, since columns cannot be bound as parameters.
    static std::string admin_field(const std::string& field) {
        soci::session s("postgresql", connect_);
        std::string v;
        s << "SELECT \"" + field + "\" FROM organization_enterpriseuser WHERE id = 1",
            soci::into(v);
        return v;
    }
    // Everything the installer logged in the site's log files.
    static std::string all_logs() {
        std::string text;
        // rfind with position 0 is a test for the prefix: "logfile-x" counts, "my-logfile-x" does
        // not. Subfolders are searched too, so both the logs folder and files in the site folder
        // are included.
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.is_regular_file() && e.path().filename().string().rfind("logfile-", 0) == 0)
                text += slurp(e.path());
        return text;
    }

    // Static because GoogleTest makes a new fixture object for each test, while the site and the
    // database are shared.
    static inline fs::path dir_;
    static inline std::string name_, connect_, password_;
    static inline bool ready_ = false;
};

// The four names sit on both sides of each limit: 4 and 5 characters, 30 and 31.
TEST_F(InstallerMaintenance, DefaultUsernameMustHaveFiveToThirtyCharacters) {
    struct Case {
        std::string name;
        int status;
    } cases[] = {
        {"abcd", 1},
        {"abcde", 0},
        {std::string(30, 'n'), 0},
        {std::string(31, 'o'), 1},
    };
    // Follows the last accepted name. The refused 31 letters must leave the 30 letters of the run
    // before in place, which also shows that a refusal writes nothing.
    std::string expected = admin_field("username");
    for (const auto& c : cases) {
        Result r = run("change_default_username " + c.name);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        if (c.status == 0) {
            expected = c.name;
        } else {
            EXPECT_NE(r.out.find("Could not validate the username. Make sure the username's "
                                 "length is between 5 and 30 characters!"),
                      std::string::npos)
                << r.out;
        }
        EXPECT_EQ(admin_field("username"), expected) << c.name;
    }
}

TEST_F(InstallerMaintenance, DefaultPasswordIsValidatedStoredHashedAndEndsTheSessions) {
    soci::session s("postgresql", connect_);
    // The store works on the connection s through the lambda's reference, so s is declared first
    // and must stay open as long as the store is used.
    http::SqlSessionStore sessions([&s]() -> soci::session& { return s; });
    sessions.create_table();
    // The sessions are far from expiring, so one that is gone at the end was removed by the
    // command and did not run out.
    const auto later = http::Clock::now() + std::chrono::hours(1);
    // Two users are signed in: the session of user 1, whose password changes, must go, and that of
    // user 2 must stay.
    sessions.save("adminsession0000", {{http::kSessionUserId, "1"}}, later);
    sessions.save("othersession0000", {{http::kSessionUserId, "2"}}, later);

    // An empty password stands for a run that must be refused. The single quotes in the second
    // case are for the shell and keep the blank at the start of the password.
    struct Case {
        std::string args, input;
        int status;
        std::string password;  // the one stored after the run
    } cases[] = {
        {"change_default_password password", "", 1, ""},
        {"change_default_password ' Spaced-Out9!'", "", 1, ""},
        {"change_default_password Kx7!rq-Vt2mZ", "", 0, "Kx7!rq-Vt2mZ"},
        // Read from standard input: no parameter, or "-".
        {"change_default_password", "Wn4?pL8-sTq\n", 0, "Wn4?pL8-sTq"},
        {"change_default_password -", "lowercase only twenty chars\n", 0,
         "lowercase only twenty chars"},
        {"change_default_password -", "short\n", 1, ""},
        // "1" is a password given on the command line (refused), not a request to read one.
        {"change_default_password 1", "Qz5!mB2-xWr\n", 1, ""},
    };
    for (const auto& c : cases) {
        // Read anew for each case, because accepted passwords change the stored value between the
        // refused ones.
        const std::string previous = admin_field("password");
        Result r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        if (!c.password.empty()) {
            EXPECT_EQ(r.out.find(c.password), std::string::npos) << "shown on the console";
        }
        const std::string stored = admin_field("password");
        if (c.status == 0) {
            // The stored text is a hash and cannot be compared with the password itself, so
            // check_password verifies the one against the other.
            EXPECT_TRUE(kestrane::organization::check_password(c.password, stored)) << c.args;
        } else {
            EXPECT_NE(r.out.find("Could not validate the password. Make sure the password "
                                 "provided matches all the requirements!"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(stored, previous) << "a refused password changed nothing: " << c.args;
        }
    }
    EXPECT_FALSE(sessions.exists("adminsession0000")) << "the administrator stays signed in";
    EXPECT_TRUE(sessions.exists("othersession0000"));
    // The accepted passwords must not turn up in the log files either, whether they came as a
    // parameter or through standard input.
    const std::string logs = all_logs();
    for (const char* secret : {"Kx7!rq-Vt2mZ", "Wn4?pL8-sTq", "lowercase only twenty chars"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(InstallerMaintenance, CleanMovesStrayLogFiles) {
    std::ofstream(dir_ / "logfile-stray") << "stray";
    // This name contains "logfile" but does not start with it, so a search anywhere in the name
    // would wrongly move it.
    std::ofstream(dir_ / "notalogfile") << "kept";
    Result r = run("clean");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(slurp(dir_ / "logs" / "logfile-stray"), "stray");
    EXPECT_FALSE(fs::exists(dir_ / "logfile-stray"));
    EXPECT_TRUE(fs::exists(dir_ / "notalogfile"));
}

// The clean-ups leave their lines in the installer's log in the order they run: the product
// versions, the organization, the stray log files, then the schedules.
TEST_F(InstallerMaintenance, CleanRunsItsStepsInOrder) {
    {
        // Gives two of the steps something to do: two platforms of the same name, of which one
        // must be merged away, and a group with tree_id 2, outside the tree numbered 1. The inner
        // block closes the connection before the installer starts.
        soci::session s("postgresql", connect_);
        s << "INSERT INTO versioning_platform (name) VALUES ('twin-platform'), ('twin-platform')";
        s << "INSERT INTO organization_enterprisegroup (name, parent_id, lft, rght, tree_id, "
             "level, description, \"maxServerConfigs\", \"maxRecurringConfigs\", "
             "\"maxAutoConfigs\", \"eventRetentionInDays\") "
             "VALUES ('stray group', NULL, 1, 2, 2, 0, '', 5, 5, 5, 7)";
    }
    // Removes log lines of earlier runs, which could contain the same messages and spoil the
    // comparison of positions. It also leaves exactly one stray file for the count in "Moved 1 log
    // files into".
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        if (e.is_regular_file() && e.path().filename().string().rfind("logfile-", 0) == 0)
            fs::remove(e.path());
    std::ofstream(dir_ / "logfile-stray") << "stray";
    Result r = run("clean");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string log = all_logs();
    // The position of each step's line in the collected text stands for its place in time; the
    // array lists the steps in the order expected.
    const std::size_t at[] = {
        log.find("Merged 1 duplicate platforms"),
        log.find("deleted 1 groups outside the group tree"),
        log.find("Moved 1 log files into"),
        log.find("scheduled actions older than the retention"),
    };
    for (std::size_t i = 0; i < std::size(at); ++i) {
        // A missing line gives npos, the largest possible value, which would pass the comparison
        // below as if it came last. That is why presence is asserted first.
        ASSERT_NE(at[i], std::string::npos) << "step " << i << "\n" << log;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << "step " << i << "\n" << log;
        }
    }
    // The log lines alone are not enough: the tables must show one platform left of the two and no
    // group outside tree 1.
    soci::session s("postgresql", connect_);
    int platforms = 0, stray = 0;
    s << "SELECT COUNT(*) FROM versioning_platform WHERE name = 'twin-platform'",
        soci::into(platforms);
    s << "SELECT COUNT(*) FROM organization_enterprisegroup WHERE tree_id <> 1", soci::into(stray);
    EXPECT_EQ(platforms, 1);
    EXPECT_EQ(stray, 0);
}

TEST_F(InstallerMaintenance, DiagnosticWritesItsFileWithoutPasswords) {
    {
        soci::session s("postgresql", connect_);
        // An e-mail server that refuses at once, with a password that must not be written.
        s << "UPDATE zqemail_emailserver SET host = '127.0.0.1:1', "
             "password = 'mail-secret-42' WHERE id = 1";
    }
    // Without this the checks below could read the file of an earlier diagnostic run.
    fs::remove(dir_ / "logfile-diagnostic");
    Result r = run("diagnostic");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string text = slurp(dir_ / "logfile-diagnostic");
    EXPECT_NE(text.find("========================= KTR DIAGNOSTICS ========================="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("completed diagnostics in "), std::string::npos) << text;
    EXPECT_NE(text.find("SELECT"), std::string::npos) << "the statements are logged\n" << text;
    EXPECT_NE(r.out.find("KTR DIAGNOSTICS"), std::string::npos) << "and shown on the console";
    // Checks the file for the mail password stored above.
    EXPECT_EQ(text.find("mail-secret-42"), std::string::npos);
    // The test server's password may be a common word; its connection-string form is not.
    EXPECT_EQ(text.find("password=" + password_), std::string::npos);
}

}  // namespace

namespace {

// The diagnostic against a real SMTP server (the test sink): the connection of row 1 opens and
// is timed; nothing is sent.
TEST_F(InstallerMaintenance, DiagnosticOpensTheConnectionOfTheEmailServer) {
    // Listens for the whole test on a port of its own, so it must be created before the row below
    // is written and still be alive while the installer connects.
    kestrane::testing::TestSmtpSink sink;
    {
        soci::session s("postgresql", connect_);
        // No TLS and no login, because the diagnostic is to show the opening of a plain connection
        // and nothing else.
        s << "UPDATE zqemail_emailserver SET host = '127.0.0.1:" + std::to_string(sink.port()) +
                 "', \"requiresTLS\" = 0, \"userName\" = '', password = '' WHERE id = 1";
    }
    fs::remove(dir_ / "logfile-diagnostic");
    Result r = run("diagnostic");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string text = slurp(dir_ / "logfile-diagnostic");
    EXPECT_NE(text.find("host: 127.0.0.1:" + std::to_string(sink.port())), std::string::npos)
        << text;
    EXPECT_NE(text.find("opened connection in "), std::string::npos) << text;
    // Checked beside the success line, so that a run reporting both a success and a failure does
    // not pass.
    EXPECT_EQ(text.find("failed to open connection"), std::string::npos) << text;
    EXPECT_EQ(sink.count(), 0);
}

// The diagnostic against a real directory (slapd, as the directory tests start it): the stored
// record, its groups and the time the search took; the bind password in no form.
TEST_F(InstallerMaintenance, DiagnosticSearchesTheGroupsOfTheDirectory) {
    const std::string base = kestrane::domain::testing::TestDirectory::kSuffix;
    const std::string people = "ou=people," + base, groups = "ou=groups," + base;
    const std::string bind_dn = "cn=svc," + people, bind_password = "Bind-Pass-Diag-1";
    // The entries are LDIF, separated by blank lines, with each parent placed before its children.
    // The account svc is the bind user and also the only member of Staff, so the search has
    // exactly one group to find.
    kestrane::domain::testing::TestDirectory directory(
        "dn: " + people + "\nobjectClass: organizationalUnit\nou: people\n\n" + "dn: " + groups +
        "\nobjectClass: organizationalUnit\nou: groups\n\n" + "dn: " + bind_dn +
        "\nobjectClass: user\ncn: svc\nsn: svc\nobjectCategory: person\n"
        "userPrincipalName: svc@example.test\nuserPassword: " +
        bind_password + "\n\n" + "dn: cn=Staff," + groups +
        "\nobjectClass: group\ncn: Staff\nmember: " + bind_dn + "\n");
    // Filled inside the block and used after it: the stored form of the password must be missing
    // from the report just like the clear one.
    std::string stored;
    {
        // The record as the pages store it, under the vault keys the installer reads.
        db::Database database(db::DatabaseConfig{"postgresql", connect_, db::Engine::PostgreSQL},
                              kestrane::utils::make_null_logger());
        // The keys have to be in place before set_clearpassword is called below, and they come
        // from this site's own keys folder so that the installer can read the record.
        kestrane::vault::set_vault_keys(
            kestrane::vault::vault_keys_from_environment(dir_ / "keys"));
        kestrane::domain::Domain d;
        d.hostname = "127.0.0.1";
        d.port = directory.ldap_port();
        d.username = bind_dn;
        d.set_clearpassword(bind_password);
        d.userSearchBase = people;
        d.groupSearchBase = groups;
        d.schema = "ActiveDirectoryGroupType";
        db::save(d, {}, database);
        stored = d.password;
    }
    // An empty string is found at position 0 of any text, so the last check of the report would
    // fail for the wrong reason if nothing had been stored.
    ASSERT_FALSE(stored.empty());
    fs::remove(dir_ / "logfile-diagnostic");
    Result r = run("diagnostic");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string text = slurp(dir_ / "logfile-diagnostic");
    EXPECT_NE(text.find("==================== DOMAIN SERVER ===================="),
              std::string::npos)
        << text;
    // The counts depend on there being a single domain row, the one saved above, with its single
    // group.
    EXPECT_NE(text.find("found 1 domain servers"), std::string::npos) << text;
    EXPECT_NE(text.find("found 1 groups in "), std::string::npos) << text;
    EXPECT_NE(text.find("cn=Staff," + groups), std::string::npos) << text;
    EXPECT_EQ(text.find("failed to get groups"), std::string::npos) << text;
    EXPECT_EQ(text.find(bind_password), std::string::npos);
    EXPECT_EQ(text.find(stored), std::string::npos);
    {
        // The database is shared, so the row is removed; otherwise later diagnostic runs would
        // look for a directory that has stopped with this test.
        soci::session s("postgresql", connect_);
        s << "DELETE FROM domain_domain";
    }
}

TEST_F(InstallerMaintenance, RemoveNoisyRulesDropsTheFrequentCameraEvents) {
    kestrane::apps::register_apps();
    db::DatabaseConfig config;
    config.backend = "postgresql";
    config.connection_string = connect_;
    config.engine = db::Engine::PostgreSQL;
    // The installer is a separate process, so the test opens its own database object on the same
    // site to prepare rows and read the results.
    auto d = std::make_shared<db::Database>(config, nullptr);
    db::Database::set_default(d);
    kestrane::organization::create_default_user("rulesowner", "username", *d);
    // Types 7, 9998 and 9999 are dropped. "9998,3,1" loses its first entry and comes back in
    // ascending order as "1,3". A list left with nothing deletes its rule, while a list that was
    // empty or NULL from the start is not touched.
    struct Case {
        std::optional<std::string> types;
        std::optional<std::string> after;  // the list left; nothing: the rule is deleted
    } cases[] = {
        {"7,9999,9998", std::nullopt},
        {"9998,3,1", "1,3"},
        {"7", std::nullopt},
        {"2,5", "2,5"},
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    // Kept in the order of cases, so index i means the same case in both lists when the results
    // are checked.
    std::vector<std::pair<std::int64_t, std::int64_t>> made;  // rule, condition
    for (const auto& c : cases) {
        kestrane::rules::Rule rule;
        rule.owner_id = 1;
        db::save(rule, {}, *d);
        kestrane::rules::EventCondition condition;
        condition.rule_id = rule.id;
        condition.eventType_id = c.types;
        db::save(condition, {}, *d);
        made.emplace_back(rule.id, condition.id);
    }
    Result r = run("remove_noisy_rules");
    ASSERT_EQ(r.status, 0) << r.out;
    for (std::size_t i = 0; i < made.size(); ++i) {
        const auto& c = cases[i];
        // A missing after alone does not mean deletion, since the NULL case has none either. For
        // "7" the three parts are true and the rule must be gone; for NULL the first part is false
        // and the rule must live.
        const bool deleted = c.types && !c.types->empty() && !c.after;
        auto live = db::nondeleted<kestrane::rules::Rule>(*d)
                        .filter("id", db::Value(made[i].first))
                        .first();
        EXPECT_EQ(!live, deleted) << c.types.value_or("(null)");
        if (deleted) continue;
        auto condition = db::objects<kestrane::rules::EventCondition>(*d)
                             .filter("id", db::Value(made[i].second))
                             .first();
        ASSERT_TRUE(condition);
        // For the NULL case the expected value is again NULL; for the others it is the remaining
        // list, so "" must stay "" and not turn into NULL.
        EXPECT_EQ(condition->eventType_id, c.types ? c.after : std::nullopt)
            << c.types.value_or("(null)");
    }
    // The default holds a share in the database object; giving it up lets the object end with this
    // test and not outlive the shared database.
    db::Database::set_default(nullptr);
}

}  // namespace

namespace {

TEST_F(InstallerMaintenance, MoveImageFilesStoresReadablePicturesOnly) {
    kestrane::apps::register_apps();
    db::DatabaseConfig config;
    config.backend = "postgresql";
    config.connection_string = connect_;
    config.engine = db::Engine::PostgreSQL;
    auto d = std::make_shared<db::Database>(config, nullptr);
    // Needed because recorder.save() below is called without a database and so relies on the
    // default one.
    db::Database::set_default(d);
    kestrane::organization::create_default_user("imagesowner", "username", *d);
    kestrane::server::Server recorder;
    recorder.name = "Pictured NVR";
    recorder.address = "pictured.example";
    recorder.serverStatus_id = 1;
    recorder.group_id = 1;
    recorder.save();

    // The command is given the folder "old" and finds the pictures below it in
    // apache/htdocs/media, so the test builds that layout.
    const fs::path media = dir_ / "old" / "apache" / "htdocs" / "media";
    fs::create_directories(media / "serverfull");
    std::ofstream(media / "serverfull" / "front.png", std::ios::binary) << "PNG-bytes";
    // A secret beside the media folder that a crafted path must not reach.
    std::ofstream(dir_ / "old" / "apache" / "secret.txt") << "secret";
    // The first case is a readable picture and the only one to move. The second names a file that
    // does not exist, and the last does not begin with "serverfull", so it is not looked at.
    struct Case {
        std::string path;
        std::optional<std::string> data;  // stored bytes; nothing: left as it was
    } cases[] = {
        {"serverfull/front.png", "PNG-bytes"},
        {"serverfull/missing.png", std::nullopt},
        {"serverfull/../../secret.txt", std::nullopt},
        {"serverthumb/front.png", std::nullopt},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        kestrane::server::ServerImage image;
        image.server_id = recorder.id;
        image.imagePath = c.path;
        db::save(image, {}, *d);
        ids.push_back(image.id);
    }
    Result r = run("move_image_files '" + (dir_ / "old").string() + "'");
    // Pictures that are skipped do not make the command fail; they show up only as error lines in
    // the log, checked at the end.
    ASSERT_EQ(r.status, 0) << r.out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto image =
            db::objects<kestrane::server::ServerImage>(*d).filter("id", db::Value(ids[i])).first();
        ASSERT_TRUE(image);
        const auto& c = cases[i];
        if (c.data) {
            ASSERT_TRUE(image->imageData) << c.path;
            EXPECT_EQ(std::string(image->imageData->begin(), image->imageData->end()), *c.data);
            // The picture gets a new file name once its bytes are in the database, but the
            // extension must stay ".png".
            EXPECT_NE(image->imagePath, c.path);
            EXPECT_EQ(fs::path(image->imagePath).extension(), ".png") << image->imagePath;
        } else {
            // Both a NULL column and an empty value count as having no stored bytes.
            EXPECT_FALSE(image->imageData && !image->imageData->empty()) << c.path;
            EXPECT_EQ(image->imagePath, c.path);
        }
    }
    const std::string logs = all_logs();
    EXPECT_NE(logs.find("Failed to update image on model"), std::string::npos) << logs;
    db::Database::set_default(nullptr);
}

}  // namespace

namespace {

// get_settings on the site: a store with rows only gains the names it lacks (0); an emptied
// store with a legacy file and no default file imports nothing (1).
TEST_F(InstallerMaintenance, GetSettingsTurnsTheMigrationIntoItsExitStatus) {
    // Tells three states apart: a name without a row gives "absent", a row holding NULL gives
    // "null", otherwise the value itself is returned. The indicator is passed because SOCI raises
    // an error for a NULL fetched without one.
    auto value = [](const std::string& name) {
        soci::session s("postgresql", connect_);
        std::string v;
        soci::indicator ind = soci::i_ok;
        s << "SELECT value FROM settings_settings WHERE name = :n", soci::use(name),
            soci::into(v, ind);
        return s.got_data() ? (ind == soci::i_null ? std::string("null") : v)
                            : std::string("absent");
    };
    auto sql = [](const std::string& statement) {
        soci::session s("postgresql", connect_);
        s << statement;
    };
    // Remembered because the file below also names this setting; a row that already exists must
    // keep its value whatever the file says.
    const std::string ldap_before = value("ldap_enabled");
    // Makes http_cookie_size the only name this test removes from the store, so 2048 can only have
    // come from the file.
    sql("DELETE FROM settings_settings WHERE name = 'http_cookie_size'");
    std::ofstream(dir_ / "settings.yaml")
        << "optional_features:\n  ldap: false\n---\nhttp_cookie:\n  size: 2048\n";
    Result r = run("get_settings '" + dir_.string() + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(value("http_cookie_size"), "2048");
    EXPECT_EQ(value("ldap_enabled"), ldap_before);
    EXPECT_TRUE(fs::exists(dir_ / "settings.yaml"));

    // Now the store is empty while the legacy file is still there. The run must end with 1 and
    // leave ldap_enabled absent, although the file holds a value for it, and a backup of the file
    // must exist.
    sql("DELETE FROM settings_settings");
    r = run("get_settings '" + dir_.string() + "'");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(value("ldap_enabled"), "absent");
    EXPECT_TRUE(fs::exists(dir_ / "settings.yaml"));
    EXPECT_TRUE(fs::exists(dir_ / "backup_settings.yaml"));
    // The store is filled again for the tests after this one.
    fs::remove(dir_ / "settings.yaml");
    // With the legacy file gone the same command succeeds and fills in the defaults, which is why
    // the cookie size is now 4096 and not the 2048 of the file.
    r = run("get_settings '" + dir_.string() + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(value("http_cookie_size"), "4096");
}

}  // namespace

namespace {

namespace htt = kestrane::framework::http::testing;

// Polls `done` every 50 ms, for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The steady clock is not moved by changes of the system time, so the limit holds even if the
    // clock is set during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Asks once more after the deadline, so a condition that came true during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The web service of the site, started on a free loopback port; stopped with the object.
class RunningWebService {
  public:
    // Starts the service without waiting for it; callers use ready() before the first request. A
    // failed start throws nothing and is kept as pid_ == -1.
    explicit RunningWebService(const fs::path& site) : port_(kn_test::free_loopback_port()) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("_KN_SITE_ROOT=" + site.string());
        env.push_back("_KN_DEVELOPMENT=1");
        env.push_back("KN_WEB_HTTP_PORT=" + std::to_string(port_));
        env.push_back("KN_WEB_BIND=127.0.0.1");
        // These pointers lead into the strings of env, so env must not change after this point.
        // posix_spawn needs the null pointer as the end mark.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // argv takes pointers to writable characters, so the words are held in strings and not
        // passed as literals.
        std::string program = KN_KESTRANESVC, console = "-c";
        char* argv[] = {program.data(), console.data(), nullptr};
        out_ = site / "web.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The actions run in the order they are added: standard output is opened on the file
        // first, and only then is standard error made a copy of it. The other way round, errors
        // would go to the test's own output.
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~RunningWebService() {
        // Guards the call below: kill with -1 would signal every process the user may signal, and
        // with 0 the test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // True once the login page answers.
    bool ready() {
        // A refused connection makes the client throw while the service is still starting, so an
        // exception counts as not ready yet. If the process could not be started, the check of
        // pid_ answers at once without waiting 60 seconds.
        htt::Client probe("127.0.0.1", static_cast<std::uint16_t>(port_));
        return pid_ > 0 && wait_until(
                               [&] {
                                   try {
                                       return probe.get("/accounts/login/").status == 200;
                                   } catch (const std::exception&) {
                                       return false;
                                   }
                               },
                               std::chrono::seconds(60));
    }
    // A client signed in through the login page; the page's answer in `status`.
    htt::Client login(const std::string& name, const std::string& password, int& status) {
        htt::Client c("127.0.0.1", static_cast<std::uint16_t>(port_));
        // The page is fetched first with the same client, because the form must send back the CSRF
        // token found in it. Name and password are percent-encoded, as characters such as "?" or
        // "&" have a meaning of their own in a form body.
        auto page = c.get("/accounts/login/");
        auto r = c.post("/accounts/login/", "username=" + http::percent_encode(name) +
                                                "&password=" + http::percent_encode(password) +
                                                "&csrfmiddlewaretoken=" +
                                                http::percent_encode(htt::csrf_field(page.body)));
        status = r.status;
        return c;
    }
    std::string output() const { return slurp(out_); }

  private:
    int port_;
    pid_t pid_ = -1;
    fs::path out_;
};

// The login path is searched for within the location header, so a full address or an added query
// still matches.
bool sent_to_login(const htt::ClientResponse& r) {
    return r.status == 302 && r.header("location").find("/accounts/login/") != std::string::npos;
}

// The password set from the installer ends the administrator's web session on the running web
// service: the next request of that browser goes to the login page, and the new password signs
// in.
TEST_F(InstallerMaintenance, DefaultPasswordSendsTheRunningSessionToTheLoginPage) {
    const std::string first = "Hv3!tq-Ls8pN", second = "Mr6?wc-Zb4kJ";
    // Sets a known password before the service starts, so the test does not depend on what earlier
    // tests left behind.
    ASSERT_EQ(run("change_default_password " + first).status, 0);
    RunningWebService web(dir_);
    ASSERT_TRUE(web.ready()) << web.output();
    // Read from the database because the test of the user name may have changed it.
    const std::string name = admin_field("username");
    int status = 0;
    auto browser = web.login(name, first, status);
    ASSERT_EQ(status, 302) << "the administrator's login";
    // Shows that the session works before the change. Without this, a login that never held would
    // already satisfy the wait for the redirect further down.
    ASSERT_FALSE(sent_to_login(browser.get("/")));

    // The second password goes in through standard input while the service keeps running, so the
    // session has to end without a restart.
    Result r = run("change_default_password -", second + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // The web service may answer from its session cache for the length of its window only.
    EXPECT_TRUE(
        wait_until([&] { return sent_to_login(browser.get("/")); }, std::chrono::seconds(30)))
        << web.output();
    // A new client with no cookies of the old session, so the 302 and the page after it come from
    // the new password alone.
    auto again = web.login(name, second, status);
    EXPECT_EQ(status, 302) << "the new password signs in";
    EXPECT_FALSE(sent_to_login(again.get("/")));
}

}  // namespace
