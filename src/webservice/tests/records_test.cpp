// The gateway records on a real database (SQLite, and PostgreSQL where the run provides it): the
// enciphered credentials under their two keys, the links to servers, versions and scheduled
// updates, and the bulk delete of the upcoming-update list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "server_fixture.hpp"
#include "webservice/models.hpp"
#include "webservice/passwords.hpp"

namespace kestrane::webservice {
namespace {

namespace fdb = framework::db;
using fdb::Value;
using std::chrono::hours;

// The fixture puts the two keys in the environment under these names, one for the server password
// and one for the administrator password, so a test can take both away again.
constexpr const char* kPasswordKeyVariable = "_KN_SECRET_SERVER_PASSWORD_KEY";
constexpr const char* kAdminKeyVariable = "_KN_SECRET_ADMIN_PASSWORD_KEY";

// Each test starts with both keys set, the initial data of the two modules loaded and one saved
// gateway in gateway_. The helpers save what they build and return a copy, whose id the tests then
// use for links and look-ups.
class WebserviceRecords : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ::setenv(kPasswordKeyVariable, "Gateway-Pass-K1", 1);
        ::setenv(kAdminKeyVariable, "Gateway-Admin-1", 1);
        // The keys are already in the environment when the base fixture starts, so whatever it
        // sets up can read them.
        server::testing::ServerDbTest::SetUp();
        // A skip inside the base SetUp only returns from that function. Without this check the
        // lines below would go on to use a database that was not set up.
        if (IsSkipped()) return;
        // The initial data comes before the first gateway, since that gateway refers to a status
        // row by id.
        schedule::run_initial_data(nullptr);
        run_initial_data(nullptr);
        gateway_ = gateway("https://gw.example:8443");
    }
    // The environment belongs to the whole process, so the keys are taken out again or they would
    // stay set for later tests. This also runs after a skipped SetUp, where removing them does no
    // harm.
    void TearDown() override {
        ::unsetenv(kPasswordKeyVariable);
        ::unsetenv(kAdminKeyVariable);
        server::testing::ServerDbTest::TearDown();
    }
    Webservice gateway(const std::string& address) {
        Webservice w;
        w.address = address;
        // Status 4 is "Locating" in the rows that the initial data creates.
        w.webserviceStatus_id = 4;
        fdb::save(w);
        return w;
    }
    schedule::ScheduledAction action(fdb::DateTime when, std::int64_t status) {
        schedule::ScheduledAction a;
        a.scheduledTime = when;
        a.status_id = status;
        a.updateType_id = schedule::UpdateTypes::WebserviceVersionUpdate;
        fdb::save(a);
        return a;
    }
    // Builds the pair that the tests work on: the time and status sit on the action, and the
    // update ties that action to a gateway and a version. Each call makes a new action, so no two
    // updates share one.
    WebserviceScheduledUpdate update(const Webservice& w, fdb::DateTime when,
                                     std::int64_t status = schedule::ActionStatuses::Scheduled) {
        WebserviceScheduledUpdate u;
        u.webservice_id = w.id;
        u.version_id = version("22.3.0.1", "windows").id;
        u.scheduledAction_id = action(when, status).id;
        fdb::save(u);
        return u;
    }
    versioning::ProductVersion version(const std::string& name, const std::string& platform) {
        auto [p, made] = fdb::get_or_create<versioning::Platform>({{"name", Value(platform)}});
        (void)made;
        auto [v, fresh] = fdb::get_or_create<versioning::ProductVersion>(
            {{"name", Value(name)},
             {"platform", Value(p.id)},
             {"product", Value(versioning::ZQ_WEB)}});
        (void)fresh;
        return v;
    }
    // Loads the row again, so that a check sees what was stored and not what the object in memory
    // holds.
    Webservice reread(const Webservice& w) {
        return fdb::QuerySet<Webservice>().get("id", Value(w.id));
    }

    Webservice gateway_;
};

TEST_P(WebserviceRecords, PasswordsRoundTripUnderTheirOwnKeys) {
    gateway_.set_clearpassword("server-secret");
    gateway_.set_clearadminpassword("admin-secret");
    fdb::save(gateway_);
    const Webservice stored = reread(gateway_);
    EXPECT_NE(stored.password, std::optional<std::string>("server-secret"));
    EXPECT_EQ(stored.clearpassword(), "server-secret");
    EXPECT_EQ(stored.clearadminpassword(), "admin-secret");
    // This function returns the enciphered form, not the clear text. The comparison needs the same
    // text to encipher to the same value each time under one key.
    EXPECT_EQ(Webservice::get_clear_admin_password("admin-secret"), *stored.adminPassword);
    // Each key opens only its own password.
    Webservice swapped = stored;
    // The administrator's enciphered value is now read with the server password key. The call must
    // return something other than the secret, and it must not throw, since that would fail the
    // test too.
    swapped.password = stored.adminPassword;
    EXPECT_NE(swapped.clearpassword(), "admin-secret");
}

TEST_P(WebserviceRecords, EmptyPasswordsNeedNoKeyAndPlaceholderKeysAreRefused) {
    ::unsetenv(kPasswordKeyVariable);
    ::unsetenv(kAdminKeyVariable);
    // The gateway was saved without passwords, so there is nothing to decipher and the missing
    // keys do not matter. Storing a password does need a key, and the throws below require its
    // absence to be noticed at the time of the call.
    EXPECT_EQ(gateway_.clearpassword(), "");
    EXPECT_EQ(gateway_.clearadminpassword(), "");
    EXPECT_THROW(gateway_.set_clearpassword("x"), WebserviceKeyError);
    EXPECT_THROW(Webservice::get_clear_admin_password("x"), WebserviceKeyError);
}

// The two questions differ on removed servers. With no server the answers are deletable and none
// live; with a live one, not deletable and one live; with a removed one, still not deletable but
// none live.
TEST_P(WebserviceRecords, ServersReferringToTheGateway) {
    EXPECT_TRUE(gateway_.is_deletable());
    EXPECT_FALSE(gateway_.has_non_deleted_servers());

    auto s = server("rec-1");
    s.webservice_id = gateway_.id;
    fdb::save(s);
    EXPECT_FALSE(gateway_.is_deletable());
    EXPECT_TRUE(gateway_.has_non_deleted_servers());

    // Setting the removal date keeps the row and its link to the gateway, and that link is what
    // still blocks deletion.
    s.removalDate = fdb::now();
    fdb::save(s);
    EXPECT_FALSE(gateway_.is_deletable());
    EXPECT_FALSE(gateway_.has_non_deleted_servers());
    // Another gateway's servers do not count.
    EXPECT_TRUE(gateway("https://other.example").is_deletable());
}

TEST_P(WebserviceRecords, VersionAndPlatformComeFromTheFirstLink) {
    EXPECT_EQ(gateway_.webservice_version(), std::nullopt);
    EXPECT_EQ(gateway_.platform(), std::nullopt);
    for (auto [name, platform] : {std::pair{"22.3.0.1", "windows"}, {"23.1.0.0", "linux"}}) {
        WebserviceProduct link;
        link.webservice_id = gateway_.id;
        link.productVersion_id = version(name, platform).id;
        fdb::save(link);
    }
    EXPECT_EQ(gateway_.webservice_version(), std::optional<std::string>("22.3.0.1"));
    EXPECT_EQ(gateway_.platform(), std::optional<std::string>("windows"));
}

// Every update that must be passed over is earlier than the right answer: failed at one hour,
// removed at two, another gateway's at three. If one of those filters were lost, the wrong update
// would come back.
TEST_P(WebserviceRecords, NextUpcomingActionIsTheEarliestLiveScheduledOne) {
    const auto t = fdb::now();
    EXPECT_FALSE(next_upcoming_action(gateway_.id).has_value());
    update(gateway_, t + hours(1), schedule::ActionStatuses::Failed);
    auto removed = update(gateway_, t + hours(2));
    removed.remove();
    update(gateway("https://other.example"), t + hours(3));
    // The later update is saved first, so picking by insertion order would give five hours instead
    // of four.
    auto later = update(gateway_, t + hours(5));
    auto sooner = update(gateway_, t + hours(4));
    auto next = next_upcoming_action(gateway_.id);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->id, sooner.id);
    sooner.remove();
    EXPECT_EQ(next_upcoming_action(gateway_.id)->id, later.id);
}

TEST_P(WebserviceRecords, BulkDeleteStampsTheUpdatesAndTheirActionsWithOneTime) {
    const auto t = fdb::now() + hours(1);
    auto a = update(gateway_, t);
    auto b = update(gateway_, t + hours(1));
    auto kept = update(gateway_, t + hours(2));
    organization::EnterpriseUser nobody;
    // The call returns the number of updates and the time it stamped. The count leaves out the
    // actions: two updates with their two actions give 2, not 4.
    auto [count, removal] = WebserviceScheduledUpdate::bulk_delete(
        nobody, fdb::QuerySet<WebserviceScheduledUpdate>().live().filter(
                    "id__in", std::vector<Value>{Value(a.id), Value(b.id)}));
    EXPECT_EQ(count, 2);
    // a and b are copies from before the delete, so the rows are read again by id. The comparison
    // is exact, so the returned time must equal the one read back from the database.
    for (const auto& u : {a, b}) {
        auto row = fdb::QuerySet<WebserviceScheduledUpdate>().get("id", Value(u.id));
        EXPECT_EQ(row.removalDate, std::optional<fdb::DateTime>(removal));
        auto act =
            fdb::QuerySet<schedule::ScheduledAction>().get("id", Value(*u.scheduledAction_id));
        EXPECT_EQ(act.removalDate, std::optional<fdb::DateTime>(removal));
    }
    auto untouched = fdb::QuerySet<WebserviceScheduledUpdate>().get("id", Value(kept.id));
    EXPECT_FALSE(untouched.removalDate.has_value());
    EXPECT_FALSE(fdb::QuerySet<schedule::ScheduledAction>()
                     .get("id", Value(*kept.scheduledAction_id))
                     .removalDate.has_value());
    // Nothing selected: nothing stamped.
    EXPECT_EQ(WebserviceScheduledUpdate::bulk_delete(
                  nobody, fdb::QuerySet<WebserviceScheduledUpdate>().filter("id", Value(-1)))
                  .first,
              0);
}

TEST_P(WebserviceRecords, InitialDataTwiceLeavesTheFiveStatuses) {
    // SetUp has already loaded this data once, so this is the second run, which must neither add
    // rows nor change them.
    run_initial_data(nullptr);
    auto rows = fdb::QuerySet<WebserviceStatus>().order_by({"id"}).all();
    ASSERT_EQ(rows.size(), 5u);
    // The numbers after each name are the expected isError and isWarning.
    const std::vector<std::tuple<std::string, int, int>> expected = {{"Running", 0, 0},
                                                                     {"Health Warning", 0, 1},
                                                                     {"Disconnected", 1, 0},
                                                                     {"Locating", 1, 0},
                                                                     {"Remote Restriction", 0, 1}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Ids follow the order of the table from 1, so index 3, "Locating", has id 4. Other code
        // refers to these statuses by number, which makes the order matter.
        EXPECT_EQ(rows[i].id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(rows[i].name, std::get<0>(expected[i]));
        EXPECT_EQ(rows[i].isError, std::get<1>(expected[i]));
        EXPECT_EQ(rows[i].isWarning, std::get<2>(expected[i]));
        EXPECT_EQ(rows[i].isDetached, 0);
    }
}

TEST_P(WebserviceRecords, AChangedAddressLocatesAgainAndDropsTheOldAdministratorPassword) {
    gateway_.webserviceStatus_id = 1;
    gateway_.set_clearadminpassword("old-host-pw");
    // The enciphered value is kept for comparison. It is not empty, so a dropped password cannot
    // pass for a kept one.
    const auto stored = gateway_.adminPassword;
    struct Case {
        std::string address;
        bool new_password;
        std::int64_t status;
        bool keeps_password;
    };
    const std::vector<Case> cases = {
        {"https://gw.example:8443", false, 1, true},  // unchanged
        {"https://new.example", false, 4, false},
        {"https://new.example", true, 4, true},  // the caller stores the new one after
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so an address or password changed by one case does
        // not reach the next.
        Webservice row = gateway_;
        apply_address_change(row, c.address, c.new_password);
        EXPECT_EQ(row.address, c.address);
        EXPECT_EQ(row.webserviceStatus_id, c.status) << c.address;
        EXPECT_EQ(row.adminPassword == stored, c.keeps_password) << c.address;
    }
}

TEST(WebserviceAddress, GetValidUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gw.example:8443", "https://gw.example:8443"},
        {"http://gw.example", "http://gw.example"},
        {"https://gw.example/login.web", "https://gw.example"},
        {"gw.example/app/login.web", "https://gw.example/app"},
        {"https://gw.example/app/", "https://gw.example/app"},
        {"https://gw.example//", "https://gw.example/"},
        {"https://gw.example/login.web/", "https://gw.example/login.web"},
        {"HTTP://gw.example", "https://HTTP://gw.example"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(get_valid_url(in), out) << in;
}

// Runs the fixture's tests once for each engine in the list. The address test above uses no
// database and stays outside.
INSTANTIATE_TEST_SUITE_P(Engines, WebserviceRecords,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::webservice
