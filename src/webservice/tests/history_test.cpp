// The gateway schema history on SQLite and PostgreSQL: the end state matches the records, every
// step goes back to zero, and the password data steps carry stored passwords both ways.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>

#include "framework/db/helpers.hpp"
#include "framework/db/history.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "test_database.hpp"
#include "vault/encryption_update.hpp"
#include "vault/vault_keys.hpp"
#include "versioning/app.hpp"
#include "webservice/app.hpp"
#include "webservice/models.hpp"
#include "webservice/passwords.hpp"

namespace kestrane::webservice {
namespace {

namespace fdb = framework::db;
using fdb::Value;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Moves the schema of a test database to a chosen step, writes rows there, moves again and
// compares what is stored. SetUp collects the steps of four apps in one registry and builds the
// executor over it. A test then uses to() to change step, gateway() to plant a row and reread() to
// see what a step made of it. The two keys in the environment and the default database are shared
// by the whole process, so SetUp sets them before any model is used and TearDown clears them.
constexpr const char* kPasswordKey = "Gateway-Pass-K1";
constexpr const char* kAdminKey = "Gateway-Admin-1";

// Runs once per database engine. Members are destroyed in reverse order, so executor_ goes before
// the logger, database and registry it was built from.
class WebserviceHistory : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", kPasswordKey, 1);
        ::setenv("_KN_SECRET_ADMIN_PASSWORD_KEY", kAdminKey, 1);
        std::string skip;
        // A null result means this engine cannot be tested here, with the reason in skip.
        // GTEST_SKIP returns at once and leaves executor_ null, but TearDown still runs.
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        // fdb::save and QuerySet are called without naming a database, so they depend on this
        // default.
        fdb::Database::set_default(tdb_->db);
        app().models();
        organization::add_migrations(registry_);
        versioning::app().schema_history(registry_);
        schedule::add_migrations(registry_);
        app().schema_history(registry_);
        logger_ = std::make_shared<spdlog::logger>("history", sink_);
        executor_ = std::make_unique<fdb::MigrationExecutor>(*tdb_->db, registry_, logger_);
    }
    void TearDown() override {
        ::unsetenv("_KN_SECRET_SERVER_PASSWORD_KEY");
        ::unsetenv("_KN_SECRET_ADMIN_PASSWORD_KEY");
        fdb::Database::set_default(nullptr);
    }
    // Goes forward or back, depending on where the schema stands; "zero" undoes the steps of
    // webservice.
    void to(const std::string& name) { executor_->migrate({{"webservice", name}}); }
    // Stores both passwords exactly as given, without enciphering them, so a test can plant an old
    // cipher text or an overlong value. Status 4 is one of the rows run_initial_data creates,
    // which is why that runs first.
    Webservice gateway(const std::string& address, std::optional<std::string> password,
                       std::optional<std::string> admin = std::nullopt) {
        Webservice w;
        w.slug = fdb::generate_slug();
        w.address = address;
        w.password = std::move(password);
        w.adminPassword = std::move(admin);
        w.webserviceStatus_id = 4;
        fdb::save(w);
        return w;
    }
    Webservice reread(const Webservice& w) {
        return fdb::QuerySet<Webservice>().get("id", Value(w.id));
    }
    std::vector<std::string> log_lines() { return sink_->last_formatted(); }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    // Keeps the newest 64 lines; older ones drop out.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<fdb::MigrationExecutor> executor_;
};

TEST_P(WebserviceHistory, EndStateMatchesTheRecordsAndGoesBackToZero) {
    executor_->migrate_all();
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(registry_), {"webservice"}), IsEmpty());
    run_initial_data(nullptr);
    // The second run must add nothing: the count stays at 5.
    run_initial_data(nullptr);
    EXPECT_EQ(fdb::QuerySet<WebserviceStatus>().count(), 5);
    to("zero");
    for (const char* t :
         {"webservice_webservice", "webservice_webservicestatus",
          "webservice_webservicescheduledupdate", "webservice_webservicelistpreferences",
          "webservice_upcomingwebserviceactionslistprefs"})
        EXPECT_FALSE(tdb_->db->table_exists(t)) << t;
}

TEST_P(WebserviceHistory, ServerPasswordsAreReencipheredBothWays) {
    // Stops one step short of the data step, so the row can be written in the old form.
    to("0009_preference_labels");
    run_initial_data(nullptr);
    const vault::EncryptionUpdate update(vault::vault_keys());
    const auto rc4 = update.encrypt_arc4_password("gateway-pw", kPasswordKey);
    const auto admin_stored = Webservice::get_clear_admin_password("admin-pw");
    auto w = gateway("https://gw.example", rc4, admin_stored);
    auto empty = gateway("https://empty.example", std::string());

    to("0010_webservicepassword_encryptionupdate");
    EXPECT_EQ(reread(w).clearpassword(), "gateway-pw");
    EXPECT_EQ(reread(w).adminPassword, admin_stored);  // the administrator password is not touched
    // An empty password stays empty; it becomes neither null nor a cipher text.
    EXPECT_EQ(reread(empty).password, std::optional<std::string>(""));

    to("0009_preference_labels");
    // Compares the stored text, not the clear one: going back must restore the very same RC4 form.
    EXPECT_EQ(reread(w).password, rc4);
    EXPECT_EQ(reread(w).adminPassword, admin_stored);
}

TEST_P(WebserviceHistory, GoingBackOverTheLongerColumnsResetsOverlongPasswords) {
    executor_->migrate_all();
    run_initial_data(nullptr);
    // 200 characters fit the columns of the last step but not those of step 0010.
    const std::string long_text(200, 'A');
    auto long_both = gateway("https://long.example", long_text, long_text);
    Webservice short_one;
    short_one.slug = fdb::generate_slug();
    short_one.address = "https://short.example";
    short_one.webserviceStatus_id = 4;
    short_one.set_clearpassword("kept");
    short_one.set_clearadminpassword("kept-too");
    fdb::save(short_one);

    to("0010_webservicepassword_encryptionupdate");
    const auto reset = reread(long_both);
    // Both are dereferenced below, and a reset must leave a value, not null.
    ASSERT_TRUE(reset.password && reset.adminPassword);
    EXPECT_NE(*reset.password, long_text);
    // The reset value still deciphers, to an empty password.
    EXPECT_EQ(reset.clearpassword(), "");
    EXPECT_EQ(reset.clearadminpassword(), "");
    EXPECT_EQ(reread(short_one).clearpassword(), "kept");
    EXPECT_EQ(reread(short_one).clearadminpassword(), "kept-too");
    const auto id = std::to_string(long_both.id);
    const auto lines = log_lines();
    EXPECT_THAT(lines, Contains(HasSubstr("Resetting password for webservice "
                                          "https://long.example with id " +
                                          id)));
    EXPECT_THAT(lines, Contains(HasSubstr("Resetting admin password for webservice "
                                          "https://long.example with id " +
                                          id)));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("short.example"))));
}

INSTANTIATE_TEST_SUITE_P(Engines, WebserviceHistory, ::testing::ValuesIn([] {
                             // Takes the first two engines only; the indexing relies on the list
                             // holding at least two.
                             auto all = fdb::testing::all_engines();
                             return std::vector<fdb::testing::EngineParam>{all[0], all[1]};
                         }()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::webservice
