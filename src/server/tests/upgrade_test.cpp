// Stored data across the server history on real engines: a database of an earlier release
// (also one of the older migration system) upgraded step by step with the cases of each data
// step, the ways back of the steps below the irreversible one run on their own layouts, and
// the downgrade rules that delete or refuse rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <stdlib.h>

#include "server/data_migrations.hpp"
#include "upgrade_fixture.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace earlier;

Value i(std::int64_t v) {
    return Value(v);
}
Value t(std::string v) {
    return Value(std::move(v));
}

// The site rows made for a domain, as "name" texts.
std::vector<std::string> site_names(UpgradeDatabase& u, const std::string& domain) {
    return u.column("SELECT " + u.q("name") + " FROM " + u.q(kSiteTable) + " WHERE " +
                        u.q("domain") + " = :p1 ORDER BY " + u.q("id"),
                    {t(domain)});
}
std::string site_of(UpgradeDatabase& u, const std::string& domain, const std::string& name) {
    auto ids =
        u.column("SELECT " + u.q("id") + " FROM " + u.q(kSiteTable) + " WHERE " + u.q("domain") +
                     " = :p1 AND " + u.q("name") + " = :p2 ORDER BY " + u.q("id"),
                 {t(domain), t(name)});
    return ids.empty() ? "<none>" : ids.back();
}
std::int64_t add_site(UpgradeDatabase& u, const std::string& domain, const std::string& name) {
    u.db().execute("INSERT INTO " + u.q(kSiteTable) + " (" + u.q("domain") + ", " + u.q("name") +
                       ") VALUES (:p1, :p2)",
                   {t(domain), t(name)});
    return std::stoll(site_of(u, domain, name));
}

const std::vector<StepCase> kCases = {
    {"0006_data_20161130_1313", "forwards the step keeps every scheduled item", nullptr,
     [](UpgradeDatabase& u) {
         EXPECT_EQ(u.count("schedule_scheduledaction"), 3);
         EXPECT_EQ(u.count("server_serverscheduledupdate"), 1);
         EXPECT_EQ(u.count("server_scheduledconfigchange"), 1);
     }},
    {"0009_data_20161213_0954", "recorders addressed by host name get a site row each",
     [](UpgradeDatabase& u) {
         // A protected row with the very key of one recorder, and a row a recorder is already
         // linked to.
         add_site(u, address_of(kProtectedKey), mac_of(kProtectedKey));
         const auto linked = add_site(u, address_of(kLinked), "earlier link");
         u.db().execute("UPDATE " + u.q("server_server") + " SET " + u.q("hostname_id") +
                            " = :p1 WHERE " + u.q("id") + " = :p2",
                        {i(linked), i(kLinked)});
     },
     [](UpgradeDatabase& u) {
         auto link = [&](std::int64_t id) { return u.value("server_server", "hostname_id", id); };
         struct Expect {
             std::int64_t server;
             std::vector<std::string> sites;  // site names made for its address
             bool linked;
         };
         const std::vector<Expect> cases = {
             {kByHostName, {mac_of(kByHostName)}, true},
             {kBySerial, {}, false},
             {kByIPv4, {}, false},
             {kByIPv6, {}, false},
             {kByNetwork, {}, false},
             {kRemoved, {}, false},
             {kEmptyAddress, {}, false},
             {kBareNumber, {mac_of(kBareNumber)}, true},
             // The earlier link stays and no row is added.
             {kLinked, {"earlier link"}, true},
             // Its row is made, but rows under a protected name are never taken as links.
             {kProtectedKey, {mac_of(kProtectedKey), mac_of(kProtectedKey)}, false},
         };
         for (const auto& c : cases) {
             SCOPED_TRACE("recorder " + std::to_string(c.server));
             EXPECT_EQ(site_names(u, address_of(c.server)), c.sites);
             EXPECT_EQ(link(c.server) != "NULL", c.linked);
         }
         EXPECT_EQ(link(kByHostName), site_of(u, address_of(kByHostName), mac_of(kByHostName)));
         // Two recorders with one address and MAC: two rows, the later recorder linked.
         EXPECT_EQ(site_names(u, address_of(kTwinLater)).size(), 2u);
         EXPECT_EQ(link(kTwinFirst), "NULL");
         EXPECT_EQ(link(kTwinLater), site_of(u, address_of(kTwinLater), mac_of(kTwinLater)));
     }},
    {"0012_data_removingpreferences", "the four server list preferences are emptied", nullptr,
     [](UpgradeDatabase& u) {
         for (const char* prefs :
              {"server_serverlistpreferences", "server_upcomingserveractionslistprefs",
               "server_serveralertlistpreferences", "server_servereventlistpreferences"})
             EXPECT_EQ(u.count(prefs), 0) << prefs;
         EXPECT_EQ(u.count("server_managedserverprivlistpref"), 1);
     }},
    {"0017_data_20170706_1542", "the dynamic-DNS flag becomes a status",
     [](UpgradeDatabase& u) {
         for (std::int64_t id : {kByHostName, kRemoved})
             u.db().execute(
                 "UPDATE " + u.q("server_server") + " SET " + u.q("dynamicDNS") + " = " +
                     u.db().dialect().bind_expr(fdb::ColumnKind::Bool, ":p1") + " WHERE " +
                     u.q("id") + " = :p2",
                 {u.db().dialect().bind_value(fdb::ColumnKind::Bool, Value(true)), i(id)});
     },
     [](UpgradeDatabase& u) {
         for (std::int64_t id : kServers)
             EXPECT_EQ(u.value("server_server", "ddnsStatus_id", id),
                       id == kByHostName || id == kRemoved ? "3" : "1")
                 << "recorder " << id;
         EXPECT_EQ(u.value("server_ddnsstatus", "name", 3), "Pending");
     }},
    {"0022_data_removescheduledconfigsaves", "forwards the step keeps every scheduled item",
     nullptr,
     [](UpgradeDatabase& u) {
         EXPECT_EQ(u.count("schedule_scheduledaction"), 3);
         EXPECT_EQ(u.count("server_scheduledconfigchange"), 1);
     }},
    {"0024_userrole", "every recorder and configuration has a slug", nullptr,
     [](UpgradeDatabase& u) {
         for (const char* table : {"server_server", "server_serverconfig"})
             EXPECT_EQ(u.count(table, u.q("slug") + " IS NULL"), 0) << table;
     }},
    {"0025_data_migrate_privileges_to_userroles", "privilege sets become roles with their ids",
     nullptr,
     [](UpgradeDatabase& u) {
         EXPECT_EQ(u.value("server_userrole", "allowAll", kFixedSet), "1");
         EXPECT_EQ(u.value("server_userrole", "allowAll", kViewingSet), "NULL");
         EXPECT_EQ(u.value("server_userrole", "allowAll", kCasesSet), "1");
         const std::int64_t sets[] = {kFixedSet, kViewingSet, kCasesSet};
         for (std::size_t n = 0; n < 3; ++n)
             EXPECT_EQ(u.value("organization_membership", "userRole_id", kMemberships[n]),
                       std::to_string(sets[n]));
         EXPECT_EQ(u.value("domain_domaingroupenterprisegroup", "userRole_id", kAssociation),
                   std::to_string(kViewingSet));
     }},
    {"0039_serverpassword_encryptionupdate", "stored passwords read back in the vault form",
     nullptr,
     [](UpgradeDatabase& u) {
         auto vault = server_password_vault();
         ASSERT_TRUE(vault);
         for (std::int64_t id : kServers)
             EXPECT_EQ(vault->clear_from_b64enc(u.value("server_server", "password", id)),
                       clear_password_of(id))
                 << "recorder " << id;
     }},
};
const bool kRegistered = add_step_cases(kCases);

class UpgradeTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        ::setenv(kPasswordKeyVariable, kPasswordKey, 1);
        u_ = open();
        if (!u_) GTEST_SKIP() << skip_;
    }
    void TearDown() override { ::unsetenv(kPasswordKeyVariable); }
    std::unique_ptr<UpgradeDatabase> open() {
        auto tdb = fdb::testing::TestDatabase::create(GetParam(), skip_);
        return tdb ? std::make_unique<UpgradeDatabase>(std::move(tdb)) : nullptr;
    }
    UpgradeDatabase& u() { return *u_; }
    std::string q(const std::string& ident) { return u_->q(ident); }
    void set(const std::string& table, const std::string& col, std::int64_t id, Value v) {
        u().db().execute(
            "UPDATE " + q(table) + " SET " + q(col) + " = :p1 WHERE " + q("id") + " = :p2",
            {std::move(v), i(id)});
    }

    // The upgraded database has the tables, columns, indexes and constraints of a new one.
    void expect_schema_of_a_new_installation() {
        auto fresh = open();
        ASSERT_TRUE(fresh);
        fresh->executor().migrate_all();
        {
            fdb::Database::Lease lease(fresh->db());
            messaging::ensure_site_table(lease.session());
        }
        auto upgraded = fdb::inspect_schema(u().db());
        // The older system's own record table stays where it was.
        EXPECT_EQ(upgraded.erase("south_migrationhistory"), 1u);
        EXPECT_EQ(upgraded, fdb::inspect_schema(fresh->db()));
    }

    std::string skip_;
    std::unique_ptr<UpgradeDatabase> u_;
};

// The whole way of an earlier release's data: up step by step with the cases of every step,
// to the schema of a new installation, and back down to the oldest point a downgrade reaches.
TEST_P(UpgradeTest, AnEarlierReleaseOfTheOlderSystemUpgradesStepByStepAndGoesBack) {
    ASSERT_TRUE(kRegistered);
    EXPECT_THAT(u().to_start_as_older_system(), ElementsAre("update_migrations"));
    EXPECT_TRUE(u().applied(kStart));
    EXPECT_FALSE(u().applied("0003_serverevent_countinduration"));
    fill_earlier_release(u());
    u().upgrade(step_cases());
    ASSERT_TRUE(u().applied(kLast));
    u().executor().migrate_all();

    expect_schema_of_a_new_installation();

    // Events of the new release, some with identifiers beyond 32 bits, each with an alert, a
    // comment and a history row.
    u().at_now();
    const std::vector<std::int64_t> events = {5, 2147483647, 2147483648, 5000000000};
    for (auto e : events) {
        const std::string n = std::to_string(e);
        u().insert("server_serverevent",
                   {{"id", i(e)}, {"server_id", i(kByHostName)}, {"details", t("event " + n)}});
        u().insert("server_serveralert", {{"event_id", i(e)}, {"slug", t("alert-" + n)}});
        u().insert("server_servereventcomment", {{"event_id", i(e)}, {"comment", t("seen")}});
        u().insert("server_servereventhistory", {{"event_id", i(e)}, {"action_type", t("ack")}});
    }
    u().migrate("0016_auto_20170706_1540");
    EXPECT_TRUE(u().applied("0016_auto_20170706_1540"));
    EXPECT_FALSE(u().applied("0017_data_20170706_1542"));
    const std::vector<std::string> kept = {"5", "2147483647"};
    auto ids = [&](const std::string& table, const std::string& col) {
        return u().column("SELECT " + q(col) + " FROM " + q(table) + " ORDER BY " + q(col));
    };
    EXPECT_EQ(ids("server_serverevent", "id"), kept);
    for (const char* table :
         {"server_serveralert", "server_servereventcomment", "server_servereventhistory"})
        EXPECT_EQ(ids(table, "event_id"), kept) << table;
    // Nothing else is lost: every recorder with its password back in the earlier form, its
    // configurations and the scheduled items but the configuration save, which going back
    // below its step removes.
    EXPECT_EQ(u().count("server_server"), static_cast<long long>(std::size(kServers)));
    for (std::int64_t id : kServers)
        EXPECT_EQ(u().value("server_server", "password", id), rc4_password_of(id))
            << "recorder " << id;
    EXPECT_EQ(u().count("server_serverconfig"), 2);
    EXPECT_EQ(u().column("SELECT " + q("id") + " FROM " + q("schedule_scheduledaction") +
                         " ORDER BY " + q("id")),
              (std::vector<std::string>{std::to_string(kUpdateAction),
                                        std::to_string(kMaintenanceAction)}));
    EXPECT_EQ(u().count("server_serverscheduledupdate"), 1);
    EXPECT_EQ(u().count("server_scheduledconfigchange"), 0);
    EXPECT_EQ(u().count("server_managedserverprivilege"), 3);
    EXPECT_EQ(u().value("organization_membership", "privilege_id", kMemberships[1]),
              std::to_string(kViewingSet));
}

TEST_P(UpgradeTest, AnEmptyOlderSystemDatabaseEndsWithTheFreshSchema) {
    u().to_start_as_older_system();
    u().upgrade({});
    EXPECT_TRUE(u().applied(kLast));
    u().executor().migrate_all();
    expect_schema_of_a_new_installation();
}

// Below the irreversible step of 0016 the ways back run on the layouts of their points.
TEST_P(UpgradeTest, GoingBackBelowTheMaintenanceStepDeletesMaintenanceActions) {
    u().to_start();
    u().migrate("0006_data_20161130_1313");
    u().at_now();
    for (std::int64_t type : {2, 6})
        u().insert("schedule_updatetype", {{"id", i(type)}, {"name", t("t")}});
    u().insert("server_server", {{"id", i(1)}, {"address", t("a")}});
    // Two maintenance actions with their items (one also with a scheduled update) and an update.
    for (auto [action, type] : {std::pair{1, 6}, std::pair{2, 6}, std::pair{3, 2}}) {
        u().insert("schedule_scheduledaction", {{"id", i(action)}, {"updateType_id", i(type)}});
        u().insert(
            "server_scheduledmaintenance",
            {{"id", i(10 + action)}, {"scheduledAction_id", i(action)}, {"server_id", i(1)}});
    }
    u().insert("server_serverscheduledupdate",
               {{"id", i(21)}, {"scheduledAction_id", i(2)}, {"server_id", i(1)}});
    u().migrate("0005_auto_20161129_1153");
    EXPECT_FALSE(u().applied("0006_data_20161130_1313"));
    EXPECT_EQ(u().column("SELECT " + q("id") + " FROM " + q("schedule_scheduledaction")),
              std::vector<std::string>{"3"});
    EXPECT_EQ(u().column("SELECT " + q("id") + " FROM " + q("server_scheduledmaintenance")),
              std::vector<std::string>{"13"});
    EXPECT_EQ(u().count("server_serverscheduledupdate"), 0);
    EXPECT_EQ(u().count("server_server"), 1);
}

TEST_P(UpgradeTest, GoingBackBelowTheHostNameStepMakesDuplicatesUnique) {
    u().to_start();
    u().migrate("0009_data_20161213_0954");
    u().at_now();
    struct Row {
        std::int64_t id;
        const char* user;
        const char* address;
        std::int64_t group;
        const char* after;
    };
    // Groups are numbered by their first recorder, recorders within a group by id.
    const std::vector<Row> rows = {
        {1, "U", "a1", 1, "U-0-0"}, {2, "U", "a2", 1, "U-1-0"}, {3, "U", "a1", 1, "U-0-1"},
        {4, "U", "a2", 1, "U-1-1"}, {5, "U", "a2", 1, "U-1-2"}, {6, "U", "a1", 2, "U"},
        {7, "V", "a1", 1, "V"},     {8, "U", "a3", 1, "U"},
    };
    for (const auto& r : rows) {
        fdb::Row row = {{"id", i(r.id)},
                        {"username", t(r.user)},
                        {"address", t(r.address)},
                        {"group_id", i(r.group)}};
        if (r.id == 4) row.emplace_back("removalDate", Value(fdb::now()));
        u().insert("server_server", row);
    }
    // Back over the step and over the one that dropped the uniqueness.
    u().migrate("0006_data_20161130_1313");
    EXPECT_FALSE(u().applied("0008_auto_20161213_0942"));
    for (const auto& r : rows) EXPECT_EQ(u().value("server_server", "username", r.id), r.after);
    // The uniqueness is back and holds.
    u().at_now();
    EXPECT_ANY_THROW(
        u().insert("server_server",
                   {{"id", i(9)}, {"username", t("U")}, {"address", t("a3")}, {"group_id", i(1)}}));
}

TEST_P(UpgradeTest, TheSiteRowsOfManyRecordersGoInBatches) {
    u().to_start();
    u().migrate("0008_auto_20161213_0942");
    u().at_now();
    const int n = 2500;
    u().insert("server_server", {{"id", i(1)}, {"address", t("h1.example.com")}});
    {
        fdb::MigrationContext ctx(u().db(), nullptr);
        ctx.set_state(&u().layout());
        fdb::Atomic tx(u().db());
        for (int k = 2; k <= n; ++k)
            ctx.insert("server_server", {{"id", i(k)},
                                         {"address", t("h" + std::to_string(k) + ".example.com")},
                                         {"port", i(22609)},
                                         {"username", t("admin")},
                                         {"password", t("x")},
                                         {"name", t("r")},
                                         {"serial", t("s")},
                                         {"lastStatusUpdate", Value(fdb::now())},
                                         {"mac", t("m")},
                                         {"connectionType_id", i(1)},
                                         {"group_id", i(1)},
                                         {"importer_id", i(1)},
                                         {"serverStatus_id", i(1)},
                                         {"dynamicDNS", Value(false)}});
    }
    u().migrate("0009_data_20161213_0954");
    EXPECT_EQ(u().count(kSiteTable), n);
    EXPECT_EQ(u().count("server_server", q("hostname_id") + " IS NULL"), 0);
    const auto mismatched = u().db().query(
        "SELECT COUNT(*) FROM " + q("server_server") + " s JOIN " + q(kSiteTable) + " h ON h." +
        q("id") + " = s." + q("hostname_id") + " WHERE h." + q("domain") + " <> s." + q("address"));
    EXPECT_EQ(fdb::value_to_int(mismatched.at(0).at(0)), 0);

    // The rows go in 1000 at a time: one statement per batch.
    fdb::MigrationContext ctx(u().db(), nullptr);
    std::vector<std::vector<Value>> rows;
    for (int k = 0; k < n; ++k) rows.push_back({t("b" + std::to_string(k)), t("batch")});
    fdb::StatementCounter counter;
    insert_in_batches(ctx, kSiteTable, {"domain", "name"}, rows, kSiteBatchSize);
    EXPECT_EQ(counter.count(), 3u);
    EXPECT_EQ(u().count(kSiteTable, q("name") + " = 'batch'"), n);
}

TEST_P(UpgradeTest, GoingBackOverTheStatusStepGivesTheFlagAgain) {
    u().to_start();
    u().migrate("0017_data_20170706_1542");
    u().at_now();
    for (auto [id, name] : {std::pair{2, "Error"}, std::pair{4, "Verified"}})
        u().insert("server_ddnsstatus", {{"id", i(id)}, {"name", t(name)}});
    for (std::int64_t status = 1; status <= 4; ++status)
        u().insert("server_server", {{"id", i(status)},
                                     {"address", t("a" + std::to_string(status))},
                                     {"ddnsStatus_id", i(status)},
                                     {"dynamicDNS", Value(status == 1)}});
    u().migrate("0016_auto_20170706_1540");
    for (std::int64_t status = 1; status <= 4; ++status)
        EXPECT_EQ(
            fdb::value_to_bool(u().db()
                                   .query("SELECT " + q("dynamicDNS") + " FROM " +
                                              q("server_server") + " WHERE " + q("id") + " = :p1",
                                          {i(status)})
                                   .at(0)
                                   .at(0)),
            status != 1)
            << "status " << status;
}

TEST_P(UpgradeTest, GoingBackBelowTheConfigSaveStepDeletesScheduledSaves) {
    u().to_start();
    u().migrate("0022_data_removescheduledconfigsaves");
    u().at_now();
    for (std::int64_t type : {2, 6, 8})
        u().insert("schedule_updatetype", {{"id", i(type)}, {"name", t("t")}});
    u().insert("server_server", {{"id", i(1)}, {"address", t("a")}});
    // A save of a type-2 action, a type-8 action without a save, a type-8 action with a
    // configuration change, and a maintenance action that stays.
    for (auto [action, type] : {std::pair{1, 2}, std::pair{2, 8}, std::pair{3, 8}, std::pair{4, 6}})
        u().insert("schedule_scheduledaction", {{"id", i(action)}, {"updateType_id", i(type)}});
    u().insert(
        "server_scheduledconfigsave",
        {{"id", i(11)}, {"name", t("nightly")}, {"scheduledAction_id", i(1)}, {"server_id", i(1)}});
    u().insert("server_serverconfig", {{"id", i(5)}, {"server_id", i(1)}});
    u().insert(
        "server_scheduledconfigchange",
        {{"id", i(21)}, {"config_id", i(5)}, {"scheduledAction_id", i(3)}, {"server_id", i(1)}});
    u().insert("server_scheduledmaintenance",
               {{"id", i(31)}, {"scheduledAction_id", i(4)}, {"server_id", i(1)}});
    u().migrate("0021_auto_20180205_1538");
    EXPECT_EQ(u().count("server_scheduledconfigsave"), 0);
    EXPECT_EQ(u().column("SELECT " + q("id") + " FROM " + q("schedule_scheduledaction") +
                         " ORDER BY " + q("id")),
              (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(u().count("server_scheduledconfigchange"), 0);
    EXPECT_EQ(u().count("server_scheduledmaintenance"), 1);
    EXPECT_EQ(u().count("server_serverconfig"), 1);
}

// Going back over the 64-bit identifiers deletes only the rows beyond 32 bits, with the rows
// that refer to them, and says how many.
TEST_P(UpgradeTest, GoingBackToNarrowIdentifiersDeletesOnlyTheRowsBeyondThem) {
    u().to_start();
    u().migrate("0036_server_event_id");
    u().at_now();
    u().insert("server_server", {{"id", i(1)}, {"address", t("a")}});
    const std::vector<std::int64_t> events = {5, 2147483647, 2147483648, 5000000000};
    for (auto e : events) {
        u().insert("server_serverevent", {{"id", i(e)}, {"server_id", i(1)}, {"details", t("d")}});
        u().insert("server_serveralert",
                   {{"event_id", i(e)}, {"slug", t("s" + std::to_string(e))}});
        u().insert("server_servereventcomment", {{"event_id", i(e)}, {"comment", t("c")}});
        u().insert("server_servereventhistory", {{"event_id", i(e)}, {"action_type", t("ack")}});
    }
    // An alert beyond 32 bits of a small event.
    u().insert("server_serveralert",
               {{"id", i(3000000000)}, {"event_id", i(5)}, {"slug", t("big")}});
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = std::make_shared<spdlog::logger>("installer", sink);
    u().executor(logger).migrate({{"server", "0033_server_system_info"}});
    auto ids = [&](const std::string& table, const std::string& col) {
        return u().column("SELECT " + q(col) + " FROM " + q(table) + " ORDER BY " + q(col));
    };
    const std::vector<std::string> kept = {"5", "2147483647"};
    EXPECT_EQ(ids("server_serverevent", "id"), kept);
    for (const char* table :
         {"server_serveralert", "server_servereventcomment", "server_servereventhistory"})
        EXPECT_EQ(ids(table, "event_id"), kept) << table;
    EXPECT_EQ(u().count("server_serveralert", q("id") + " > 2147483647"), 0);
    std::string log;
    for (const auto& line : sink->last_formatted()) log += line;
    EXPECT_THAT(log,
                HasSubstr("Deleted 2 rows of server_serverevent whose id is above 2147483647"));
    EXPECT_THAT(log, HasSubstr("Deleted 2 rows of server_servereventcomment"));
    EXPECT_THAT(log, HasSubstr("Deleted 1 rows of server_serveralert whose id is above"));
}

TEST_P(UpgradeTest, NarrowingAColumnRefusesAValueThatWouldBeCut) {
    u().to_start();
    u().migrate("0047_alter_serverlistpreferences_hostname_domain_filter_and_more");
    u().at_now();
    const std::string fits(100, 'f'), longer(101, 'l');
    u().insert("server_serverlistpreferences",
               {{"id", i(1)}, {"user_id", i(1)}, {"hostname_domain_filter", t(fits)}});
    u().insert("server_serverlistpreferences",
               {{"id", i(2)}, {"user_id", i(1)}, {"hostname_domain_filter", t(longer)}});
    try {
        u().migrate("0044_auto_20240606_1631");
        FAIL() << "a value longer than the narrowed column was accepted";
    } catch (const fdb::DatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("hostname_domain_filter of server_serverlistpreferences"));
        EXPECT_THAT(e.what(), HasSubstr("100 characters: 1 stored value(s) are longer"));
    }
    EXPECT_TRUE(u().applied("0047_alter_serverlistpreferences_hostname_domain_filter_and_more"));
    EXPECT_EQ(u().value("server_serverlistpreferences", "hostname_domain_filter", 2), longer);
    // Once the value is short enough the way back is open, and the value that fits is kept.
    set("server_serverlistpreferences", "hostname_domain_filter", 2, t("short"));
    u().migrate("0044_auto_20240606_1631");
    EXPECT_EQ(u().value("server_serverlistpreferences", "hostname_domain_filter", 1), fits);
}

INSTANTIATE_TEST_SUITE_P(Engines, UpgradeTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

TEST(IpAddressSpelling, DottedAndColonFormsWithAPrefixCount) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.1.2.3", true},        {"255.255.255.255", true},  {"10.0.0.0/24", true},
        {"10.0.0.0/32", true},     {"fe80::1", true},          {"2001:db8::/32", true},
        {"::ffff:10.0.0.1", true}, {"2001:db8::1/128", true},  {"", false},
        {"3232235777", false},     {"10.0.0", false},          {"10.0.0.256", false},
        {"10.0.0.1/33", false},    {"fe80::1/129", false},     {"10.0.0.1/", false},
        {" 10.0.0.1", false},      {"nvr.example.com", false}, {"1.2.3.4.5", false},
        {"2001:db8::g", false},    {"10.0.0.1/ab", false},
    };
    for (const auto& [text, ip] : cases) EXPECT_EQ(is_ip_address_valid(text), ip) << text;
}

}  // namespace
}  // namespace kestrane::server::testing
