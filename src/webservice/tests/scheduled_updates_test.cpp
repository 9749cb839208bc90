// Version updates scheduled for gateways on a real database: which versions are offered (and
// which downgrades are not), the bulk run with its outcome, the connected-state rule of an edit,
// and the undo of a bulk removal, which restores only the user's gateway updates.
#include <gmock/gmock.h>

#include "organization/app.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "schedule/models.hpp"
#include "server/models.hpp"
#include "server_fixture.hpp"
#include "webservice/scheduled_updates.hpp"
#include "webservice/visibility.hpp"

namespace kestrane::webservice {
namespace {

namespace fdb = framework::db;
namespace http = framework::http;
using fdb::Value;
using scheduling::VersionChoice;
using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(RemoveDowngradeVersions, KeepsOnlyWhatIsNoDowngradeOfTheCurrentVersion) {
    struct Case {
        std::string version;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"22.3.105.7", false},  // the same first three numbers
        {"22.3.104.0", false},  // a lower third number in the same hundred
        {"22.2.300.0", false},  // a lower second number
        {"21.9.900.0", false},  // a lower first number
        {"22.3.99.0", true},    // a lower third number in another hundred
        {"22.3.106.0", true},  {"23.1.0.0", true},
    };
    std::vector<VersionChoice> choices;
    std::vector<VersionChoice> kept;
    // The expected list is filled in table order, so the comparison below also fails if the filter
    // reorders the choices it keeps.
    for (const auto& c : cases) {
        choices.push_back({c.version, c.version});
        if (c.kept) kept.push_back({c.version, c.version});
    }
    EXPECT_EQ(remove_downgrade_versions("22.3.105.1", choices), kept);

    // The recommended choice is judged by its version.
    EXPECT_THAT(
        remove_downgrade_versions("22.3.105.1", {{"Recommended", "21.0.0.0 (Recommended)"},
                                                 {"Recommended", "24.0.0.0 (Recommended)"}}),
        ElementsAre(VersionChoice{"Recommended", "24.0.0.0 (Recommended)"}));
    // Without a current version to compare with, nothing is removed.
    EXPECT_EQ(remove_downgrade_versions("", choices), choices);
    EXPECT_EQ(remove_downgrade_versions("unknown", choices), choices);
}

// Fixture for the tests that need a database, run once for each engine. The helpers save their
// rows at once and return copies with the id filled in, so a later change to such a copy reaches
// the database only through another save.
class GatewayUpdates : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        // A skip in the base SetUp returns from that function only. Without this check the code
        // below would go on with a fixture the base has already given up.
        if (IsSkipped()) return;
        schedule::run_initial_data(nullptr);
        run_initial_data(nullptr);
        organization::declare_scopes();
        declare_scopes();
        declare_scheduled_update_scopes();
        root = user("root");
        // The flag is set on the member as well as in the database, because request_of copies it
        // from the object it is given and reads nothing back.
        root.is_superuser = true;
        fdb::save(root);
        windows = platform("Windows");
        // The underscore is needed: GNU modes of the common compilers predefine linux as a macro,
        // so the plain word could not be a member name.
        linux_ = platform("Linux");
    }

    versioning::Platform platform(const std::string& name) {
        versioning::Platform p;
        p.name = name;
        fdb::save(p);
        return p;
    }
    // Inserts a new row on every call, without a lookup. Gateways set up with the same platform
    // and version name therefore each bring a row of their own with that name.
    versioning::ProductVersion version(const versioning::Platform& p, const std::string& name,
                                       bool recommended = false, bool removed = false) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = versioning::ZQ_WEB;
        v.platform_id = p.id;
        v.downloadLink = "https://downloads.example/web-" + name + ".exe";
        v.recommended = recommended ? 1 : 0;
        // A removed version keeps its row and only gains a date, so its name can still be found by
        // code that does not filter on removal.
        if (removed) v.removalDate = fdb::now();
        fdb::save(v);
        return v;
    }
    // A gateway running `current` on `p`, used by a recorder of `group`.
    Webservice gateway(const std::string& address, const versioning::Platform& p,
                       const std::string& current, std::int64_t status = HEALTHY_WEBSERVICE_STATUS,
                       std::int64_t group = organization::ROOT_GROUP_ID) {
        Webservice w;
        w.address = address;
        w.webserviceStatus_id = status;
        // The gateway is saved first because the version link and the recorder both store its id.
        fdb::save(w);
        WebserviceProduct link;
        link.webservice_id = w.id;
        link.productVersion_id = version(p, current).id;
        fdb::save(link);
        // The gateway itself is given no group; it is tied to one only through this recorder. The
        // gateway id in the name keeps the recorders of several gateways apart.
        auto s = server("rec-" + std::to_string(w.id), group);
        s.webservice_id = w.id;
        s.save();
        return w;
    }
    // Carries the user's id as text and the superuser flag as it stands in u, so the flag must be
    // set before the request is built.
    http::Request request_of(const organization::EnterpriseUser& u) {
        http::Request r;
        r.method = "GET";
        r.user = http::AuthUser{std::to_string(u.id), u.username, u.is_superuser, false, true, {}};
        return r;
    }
    // Reduces choices to their visible text, so a test can state what is offered, and in which
    // order, without the value behind each entry.
    static std::vector<std::string> labels(const std::vector<VersionChoice>& choices) {
        std::vector<std::string> out;
        for (const auto& c : choices) out.push_back(c.label);
        return out;
    }

    organization::EnterpriseUser root;
    versioning::Platform windows, linux_;
};

TEST_P(GatewayUpdates, BulkChoicesAreTheLiveVersionsEveryPlatformOffers) {
    auto east = gateway("https://east.example", windows, "22.3.105.1");
    auto west = gateway("https://west.example", linux_, "22.3.105.2");
    version(windows, "23.1.0.0");
    version(windows, "23.2.0.0");
    version(linux_, "23.3.0.0");
    // Two platforms without a version name in common offer nothing.
    EXPECT_THAT(bulk_version_choices({east, west}), IsEmpty());

    version(linux_, "23.2.0.0");
    // A removed version is no choice, though its name is on both platforms.
    version(windows, "23.3.0.0", false, true);
    EXPECT_THAT(labels(bulk_version_choices({east, west})), ElementsAre("23.2.0.0"));
    // One gateway alone offers its platform's versions.
    EXPECT_THAT(labels(bulk_version_choices({east})),
                ElementsAre("23.2.0.0", "23.1.0.0", "22.3.105.1"));
}

// Four gateways, of which one can be scheduled: restricted fails on its status, west on the
// missing version, and unchosen is left out of the selection.
TEST_P(GatewayUpdates, BulkRunSchedulesTheRunningGatewaysThatHaveTheVersion) {
    auto east = gateway("https://east.example", windows, "22.3.105.1");
    auto west = gateway("https://west.example", linux_, "22.3.105.1");
    // "Remote Restriction": selected but not scheduled.
    auto restricted = gateway("https://restricted.example", windows, "22.3.105.1", 5);
    // Set up like east in platform, version and status, so that only the missing slug in the
    // selection keeps it from being scheduled.
    auto unchosen = gateway("https://unchosen.example", windows, "22.3.105.1");
    auto target = version(windows, "23.2.0.0");
    version(linux_, "23.2.0.0", false, true);  // removed: west has no such version
    const auto when = fdb::now() + hours(3);
    // Gateways are picked by slug out of those offered. The failure message further down names
    // restricted before west, as offered does, and not in the order of selected.
    GatewayBulkRequest run{.offered = {east, restricted, unchosen, west},
                           .selected = {east.slug, west.slug, restricted.slug},
                           .version = "23.2.0.0",
                           .when = when,
                           .notes = "night",
                           .username = "root"};
    auto outcome = schedule_gateway_updates(run);
    ASSERT_EQ(outcome.scheduled.size(), 1u);
    EXPECT_EQ(outcome.scheduled[0].id, east.id);
    // The outcome keeps the gateways that failed among the selected ones. The reply needs them: 3
    // selected less 1 scheduled leaves the 2 it names.
    EXPECT_EQ(outcome.selected.size(), 3u);

    auto updates = fdb::objects<WebserviceScheduledUpdate>().all();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].webservice_id, east.id);
    EXPECT_EQ(updates[0].version_id, target.id);
    // A scheduled update is two rows: this one holds the gateway and the version, the action it
    // points to holds the type, status, time, user and notes.
    auto a =
        fdb::objects<schedule::ScheduledAction>().get("id", Value(*updates[0].scheduledAction_id));
    EXPECT_EQ(a.updateType_id, schedule::UpdateTypes::WebserviceVersionUpdate);
    EXPECT_EQ(a.status_id, schedule::ActionStatuses::Scheduled);
    EXPECT_EQ(a.username, "root");
    EXPECT_EQ(a.additionalData.value_or(""), "night");
    // Both times are cut to whole seconds, so a fraction of a second lost in storage does not fail
    // the test.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(a.scheduledTime),
              std::chrono::floor<std::chrono::seconds>(when));
    // No action is left without its update.
    EXPECT_EQ(fdb::objects<schedule::ScheduledAction>().count(), 1);

    auto reply = gateway_bulk_outcome_reply(outcome);
    EXPECT_EQ(reply["form_is_valid"], 1);
    // A run that schedules at least one gateway counts as done, with status 0, even though two
    // others failed. With none scheduled the status is -1, as checked below.
    EXPECT_EQ(reply["status"], 0);
    EXPECT_EQ(reply["message"],
              "Unsuccessful in scheduling a version update for https://restricted.example, "
              "https://west.example");
    EXPECT_EQ(gateway_bulk_outcome_reply({})["message"], "No server selected");
    EXPECT_EQ(gateway_bulk_outcome_reply({.selected = {west}})["status"], -1);
    EXPECT_EQ(gateway_bulk_outcome_reply({.selected = {east}, .scheduled = {east}})["message"],
              "Successfully scheduled version updates for all selected webservices");
    // Long lists change the wording. Two failures are named by address above, while six are only
    // counted. The six copies of one gateway suffice because the reply is built from the lists
    // alone.
    std::vector<Webservice> many(6, west);
    EXPECT_EQ(gateway_bulk_outcome_reply({.selected = many, .scheduled = {}})["message"],
              "No server version updates scheduled for any of the selected webservices");
    many.push_back(east);
    EXPECT_EQ(gateway_bulk_outcome_reply({.selected = many, .scheduled = {east}})["message"],
              "Unsuccessful in scheduling a version update for 6 out of 7 servers");
}

TEST_P(GatewayUpdates, TheFormOffersNoDowngradeAndAnEditNeedsARunningGateway) {
    auto east = gateway("https://east.example", windows, "22.3.105.1");
    auto newer = version(windows, "23.1.0.0");
    version(windows, "22.3.105.7");
    version(windows, "21.0.0.0");
    auto r = request_of(root);
    WebserviceScheduledVersionForm fresh(r, east);
    EXPECT_THAT(labels(fresh.version_choices()), ElementsAre("23.1.0.0"));

    fresh.bind({{"version", std::to_string(newer.id)}});
    ASSERT_TRUE(fresh.is_valid()) << fresh.errors().size();
    auto row = fresh.save();
    EXPECT_EQ(row.version_id, newer.id);
    auto a = fdb::objects<schedule::ScheduledAction>().get("id", Value(*row.scheduledAction_id));
    // A time of the past, or none, is held to the lead time.
    EXPECT_GE(a.scheduledTime, fdb::now() + std::chrono::seconds(SCHEDULING_BUFFER_SECONDS - 5));

    // A version the gateway is not offered is refused.
    WebserviceScheduledVersionForm other(r, east);
    other.bind({{"version", "999999"}});
    EXPECT_FALSE(other.is_valid());

    // The gateway went away since the update was scheduled.
    east.webserviceStatus_id = 2;
    // Writes the status column alone. The field is named by its relation, without the _id of the
    // member.
    fdb::save(east, {.update_fields = {"webserviceStatus"}});
    // Passing the saved row makes this form an edit. It binds the same version that was valid
    // above, so the changed status is what fails it, and the message belongs to the whole form
    // rather than to a field.
    WebserviceScheduledVersionForm edit(r, east, &row);
    edit.bind({{"version", std::to_string(newer.id)}});
    EXPECT_FALSE(edit.is_valid());
    EXPECT_THAT(edit.errors().at("__all__"),
                ElementsAre("Web service must be in a connected state to schedule a version "
                            "update"));
}

TEST_P(GatewayUpdates, UndoOfABulkRemovalRestoresOnlyTheUsersGatewayUpdates) {
    organization::EnterpriseGroup branch;
    branch.name = "Branch";
    organization::insert_group(branch, organization::ROOT_GROUP_ID);
    auto admin = user("branchadmin", branch.id);
    // The admin is a superuser but belongs to the branch group below the root group. The flag does
    // not widen the undo: the update at the root group's gateway stays removed.
    admin.is_superuser = true;
    fdb::save(admin);
    auto mine = gateway("https://mine.example", windows, "22.3.105.1", HEALTHY_WEBSERVICE_STATUS,
                        branch.id);
    auto theirs = gateway("https://theirs.example", windows, "22.3.105.1");
    auto v = version(windows, "23.1.0.0");
    // Saves the action before the update, which stores the action's id. Each update gets an action
    // of its own, so the two can be checked separately after the undo.
    auto update_of = [&](const Webservice& w) {
        schedule::ScheduledAction a;
        a.updateType_id = schedule::UpdateTypes::WebserviceVersionUpdate;
        a.scheduledTime = fdb::now() + hours(2);
        fdb::save(a);
        WebserviceScheduledUpdate u;
        u.webservice_id = w.id;
        u.version_id = v.id;
        u.scheduledAction_id = a.id;
        fdb::save(u);
        return u;
    };
    auto at_mine = update_of(mine), at_theirs = update_of(theirs);
    // Another type's action removed in the same second.
    schedule::ScheduledAction other;
    other.updateType_id = schedule::UpdateTypes::ServerMaintenance;
    other.scheduledTime = fdb::now() + hours(2);
    fdb::save(other);

    // Root removes both updates in one go, and their actions with them. The returned time is the
    // stamp by which the undo finds the rows again.
    auto [count, removal] = WebserviceScheduledUpdate::bulk_delete(
        root, fdb::objects<WebserviceScheduledUpdate>().live());
    EXPECT_EQ(count, 2);
    // Gives the maintenance action the very same stamp, so that only its type can keep the undo
    // from restoring it.
    fdb::objects<schedule::ScheduledAction>()
        .filter("id", Value(other.id))
        .update({{"removalDate", Value(removal)}});

    auto r = request_of(admin);
    // The undo gets the time cut to the whole second, so it has to match rows stamped anywhere
    // within that second.
    EXPECT_EQ(
        undo_bulk_remove_gateway_updates(r, std::chrono::floor<std::chrono::seconds>(removal)), 1);
    auto live = [](const auto& model_rows) { return model_rows.count(); };
    EXPECT_EQ(
        live(fdb::objects<WebserviceScheduledUpdate>().live().filter("id", Value(at_mine.id))), 1);
    EXPECT_EQ(
        live(fdb::objects<WebserviceScheduledUpdate>().live().filter("id", Value(at_theirs.id))),
        0);
    // The action must come back together with its update, since the update alone holds no time to
    // run at.
    EXPECT_EQ(live(fdb::objects<schedule::ScheduledAction>().live().filter(
                  "id", Value(*at_mine.scheduledAction_id))),
              1);
    EXPECT_EQ(live(fdb::objects<schedule::ScheduledAction>().live().filter(
                  "id", Value(*at_theirs.scheduledAction_id))),
              0);
    EXPECT_EQ(live(fdb::objects<schedule::ScheduledAction>().live().filter("id", Value(other.id))),
              0);
    // A second use restores nothing.
    EXPECT_EQ(
        undo_bulk_remove_gateway_updates(r, std::chrono::floor<std::chrono::seconds>(removal)), 0);
}

// Runs each TEST_P above once per engine, with the engine's name as the suffix of the test name.
// The downgrade test is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, GatewayUpdates, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::webservice
