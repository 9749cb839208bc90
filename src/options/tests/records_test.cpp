// The options records on every engine: the history creates the banner tables (also on a
// database that had run the metadata step before those steps existed), the seeding gives the
// service rows and the fixed banner rows, and the System Update banners come and go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <set>

#include "framework/db/history.hpp"
#include "options/app.hpp"
#include "options/banners.hpp"
#include "options/models.hpp"
#include "options/scheduling.hpp"
#include "options/self_update.hpp"
#include "options/tests/options_fixture.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "test_database.hpp"
#include "versioning/app.hpp"
#include "versioning/models.hpp"

namespace kestrane::options::testing {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;

// Checks the options records against a real database: how the schema is reached, what seeding
// writes, and what pages are given to show. The OptionsRecords cases start from the migrated
// schema and call the seeding themselves, because the fixture adds no rows. Banners and
// self-updates point at seeded types and priorities by fixed id, so seeding comes before saving
// them. Results are mostly read back through fdb::objects instead of trusting the object in
// memory. The address case at the end needs no database.
TEST_P(OptionsRecords, HistoryEndsAtTheBannerRecordsAndReachesADatabaseAtTheMetadataStep) {
    // Only drift lines that mention "banner" fail here; differences reported for other options
    // tables pass.
    for (const auto& line : fdb::history::drift(fdb::history::end_state(registry_), {"options"}))
        EXPECT_EQ(line.find("banner"), std::string::npos) << line;
    auto& d = *tdb_->db;
    // A database that took the metadata step before the banner steps were written: it has
    // 0008 recorded but neither the banner tables nor their steps.
    fdb::MigrationRecorder recorder(d);
    // The banner table goes first because its rows hold type_id and priority_id; an engine that
    // enforces foreign keys refuses to drop a table that is still referenced.
    for (const char* t : {"options_bannernotification", "options_bannernotificationpriority",
                          "options_bannernotificationtype"})
        d.execute("DROP TABLE " + d.dialect().quote(t));
    // Dropping the tables is not enough: the executor goes by the recorded steps, so both must be
    // unrecorded for migrate_all to run them again.
    recorder.record_unapplied("options", "0004_bannernotification_slug");
    recorder.record_unapplied("options", "0003_bannernotifications");
    // Guards the premise: with 0008 also unrecorded, this would be an ordinary upgrade and not a
    // gap below a step already taken.
    ASSERT_TRUE(recorder.applied().count({"options", "0008_metadata"}));
    fdb::MigrationExecutor(d, registry_, nullptr).migrate_all();
    EXPECT_TRUE(table("options_bannernotification"));
    EXPECT_TRUE(recorder.applied().count({"options", "0004_bannernotification_slug"}));
    // ... and seeds like a new one.
    run_initial_data(nullptr);
    EXPECT_EQ(fdb::objects<BannerNotificationType>().count(), 7);
    EXPECT_EQ(fdb::objects<BannerNotificationPriority>().count(), 4);
}

TEST_P(OptionsRecords, SeedingGivesServiceRowsAndFixedBannerRowsOnce) {
    // The sink keeps the last 100 messages in memory, well above the 11 expected, so counting them
    // counts everything logged.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    auto logger = std::make_shared<spdlog::logger>("seed", sink);
    run_initial_data(logger);
    auto services = fdb::objects<Importer>().order_by({"id"}).all();
    ASSERT_EQ(services.size(), 5u);
    std::vector<std::int64_t> ids;
    for (const auto& s : services) {
        ids.push_back(s.id);
        EXPECT_EQ(s.version, DEFAULT_VERSION);
        EXPECT_FALSE(s.startTime);
    }
    // The rows were read in id order and vectors compare by position, so this also needs the
    // constants to ascend in the order written here.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, SEND_MAIL_IMPORTER_ID, DATAROLLOFF_IMPORTER_ID,
                                              SORVEX_IMPORTER_ID, LUMIVET_IMPORTER_ID}));
    const auto types = fdb::objects<BannerNotificationType>().order_by({"id"}).all();
    ASSERT_EQ(types.size(), 7u);
    EXPECT_EQ(types[3].id, BannerTypes::SystemUpdate);
    EXPECT_EQ(types[3].name, "System Update Notification");
    EXPECT_EQ(types[6].id, BannerTypes::SystemRestore);
    // A set drops duplicates, so two rows sharing a slug would bring the size down to 6.
    std::set<std::string> slugs;
    for (const auto& t : types) slugs.insert(t.slug);
    EXPECT_EQ(slugs.size(), 7u) << "every fixed row gets a slug of its own";
    EXPECT_EQ(types[0].slug.size(), 36u);
    const auto high = fdb::objects<BannerNotificationPriority>().get("id", Value(2));
    EXPECT_EQ(high.name, "High");
    EXPECT_EQ(high.priority, 2);
    // Seven types and four priorities make 11, so the five service rows add no line of their own.
    EXPECT_EQ(sink->last_formatted().size(), 11u) << "each created fixed row is logged";

    // A second seeding creates nothing and keeps the first values; a changed fixed row is
    // written back.
    const auto first_activity = services[0].lastActivity;
    // Changes one fixed row behind the seeding's back, so the second run has exactly one
    // difference to repair.
    fdb::objects<BannerNotificationPriority>()
        .filter("id", Value(4))
        .update({{"name", Value("Lowest")}});
    // A fresh sink keeps the 11 lines of the first run out of the second count.
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    logger = std::make_shared<spdlog::logger>("seed", sink);
    run_initial_data(logger);
    EXPECT_EQ(fdb::objects<Importer>().count(), 5);
    EXPECT_EQ(fdb::objects<Importer>().get("id", Value(1)).lastActivity, first_activity);
    EXPECT_EQ(fdb::objects<BannerNotificationType>().count(), 7);
    // An unchanged slug shows that the existing row was kept; one made anew would differ, as slugs
    // are generated per row.
    EXPECT_EQ(fdb::objects<BannerNotificationType>().get("id", Value(1)).slug, types[0].slug);
    EXPECT_EQ(fdb::objects<BannerNotificationPriority>().get("id", Value(4)).name, "Low");
    // The single line belongs to the priority put back to "Low"; the ten fixed rows that already
    // matched are silent.
    EXPECT_EQ(sink->last_formatted().size(), 1u);

    // Rows numbered by the database continue above the fixed ones on PostgreSQL.
    Importer next;
    next.lastActivity = fdb::now();
    next.version = "1";
    fdb::save(next);
    BannerNotificationPriority added;
    added.name = "Urgent";
    added.priority = 0;
    fdb::save(added);
    // PostgreSQL does not advance an id sequence when rows are inserted with explicit ids. Unless
    // seeding moves it on, these two saves would be handed ids already taken by fixed rows.
    if (tdb_->db->engine() == fdb::Engine::PostgreSQL) {
        EXPECT_GT(next.id, LUMIVET_IMPORTER_ID);
        EXPECT_GT(added.id, 4);
    }
    EXPECT_EQ(added.slug.size(), 36u);
}

// Calls the roll-off set-up on its own, without the rest of the seeding. The count alone would
// miss a row that was rewritten or replaced, so dateRan is compared as well.
TEST_P(OptionsRecords, RollOffLogIsStartedOnlyWhenEmpty) {
    setup_initial_data_roll_off();
    ASSERT_EQ(fdb::objects<DataRollOff>().count(), 1);
    const auto first =
        fdb::objects<DataRollOff>().get("id", Value(fdb::objects<DataRollOff>().all().front().id));
    setup_initial_data_roll_off();
    EXPECT_EQ(fdb::objects<DataRollOff>().count(), 1);
    EXPECT_EQ(fdb::objects<DataRollOff>().all().front().dateRan, first.dateRan);
}

// Follows one scheduled update from its records to its banner and back out. Saving gives a row its
// id, so the platform is saved before the version, and version and action before the self-update
// that joins them.
TEST_P(OptionsRecords, SystemUpdateBannersComeAndGoTogether) {
    run_initial_data(nullptr);
    versioning::run_initial_data(nullptr);
    schedule::run_initial_data(nullptr);
    versioning::ProductVersion v;
    v.name = "26.2.0.0";
    v.product_id = 5;
    versioning::Platform linux64;
    linux64.name = "Linux 64-bit";
    fdb::save(linux64);
    v.platform_id = linux64.id;
    fdb::save(v);
    schedule::ScheduledAction action;
    action.scheduledTime = fdb::parse_datetime("2026-07-14 15:30:00");
    action.updateType_id = schedule::UpdateTypes::KTRVersionUpdate;
    action.username = "root";
    fdb::save(action);
    ScheduledSelfUpdate update;
    update.version_id = v.id;
    update.scheduledAction_id = action.id;
    fdb::save(update);
    // The user is not saved; the banner text needs only the name it carries.
    organization::EnterpriseUser user;
    user.username = "root";
    user.first_name = "Ada";
    user.last_name = "Root";

    int runs = 0;
    // Stands in for the caller's way of running database work. It calls fn at once and counts the
    // calls, which shows that adding and removing each go through the runner exactly once.
    RunDbQuery runner = [&](const std::function<void()>& fn) {
        ++runs;
        fn();
    };
    auto banner = add_system_update_notification(user, update, "/unscheduleselfupdate/x/", runner);
    EXPECT_EQ(runs, 1);
    auto stored = fdb::objects<BannerNotification>().get("id", Value(banner.id));
    EXPECT_EQ(stored.type_id, BannerTypes::SystemUpdate);
    EXPECT_EQ(stored.priority_id, BannerPriorities::High);
    EXPECT_EQ(stored.url, "/unscheduleselfupdate/x/");
    EXPECT_EQ(stored.urlName, "unschedule");
    // Only the start and the end of the text are compared; what follows the date, up to the full
    // stop, is left open.
    EXPECT_THAT(stored.data, ::testing::StartsWith("System Update (26.2.0.0) on Jul 14, 2026, "));
    EXPECT_THAT(stored.data,
                ::testing::EndsWith(". System will be shutting down at this time. Scheduled by: " +
                                    user.get_full_name()));

    // The failed-update banner goes with them; banners of other types stay.
    BannerNotification failed;
    failed.data = FAILED_UPDATE_TEXT;
    failed.type_id = BannerTypes::SystemUpdate;
    failed.priority_id = BannerPriorities::High;
    fdb::save(failed);
    // No priority is set on this banner, so the last check on it sees the default one.
    BannerNotification backup;
    backup.data = "Failed to save backup b.zip: disk full";
    backup.type_id = BannerTypes::System;
    fdb::save(backup);
    // The result is the number of banners removed: the scheduled one and the failed one, both of
    // type SystemUpdate.
    EXPECT_EQ(remove_system_update_notification(runner), 2);
    EXPECT_EQ(runs, 2);
    auto left = fdb::objects<BannerNotification>().all();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, backup.id);
    EXPECT_EQ(left[0].priority_id, DEFAULT_BANNER_PRIORITY_ID);

    // A self-update without its action raises no banner.
    ScheduledSelfUpdate orphan;
    // scheduledAction_id stays unset, so looking up the action throws. The count of 1 afterwards
    // is the backup banner, which shows that nothing was stored before the throw.
    orphan.version_id = v.id;
    EXPECT_THROW(add_system_update_notification(user, orphan, "/x/"), fdb::DoesNotExist);
    EXPECT_EQ(fdb::objects<BannerNotification>().count(), 1);
}

TEST_P(OptionsRecords, PageContextShowsTheFirstDueSelfUpdateToRootAdministrators) {
    run_initial_data(nullptr);
    versioning::run_initial_data(nullptr);
    schedule::run_initial_data(nullptr);
    versioning::Platform platform;
    platform.name = get_platform_name();
    fdb::save(platform);
    EXPECT_EQ(platform.name, sizeof(void*) == 8 ? "Linux 64-bit" : "Linux");
    // Saves a version, an action due at the given time and the self-update joining them, and
    // returns the last two so that ids and slugs can be compared.
    auto scheduled = [&](const char* name, const char* when) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = 5;
        v.platform_id = platform.id;
        fdb::save(v);
        schedule::ScheduledAction a;
        a.scheduledTime = fdb::parse_datetime(when);
        a.updateType_id = schedule::UpdateTypes::KTRVersionUpdate;
        fdb::save(a);
        ScheduledSelfUpdate u;
        u.version_id = v.id;
        u.scheduledAction_id = a.id;
        fdb::save(u);
        return std::make_pair(u, a);
    };
    // Three levels of access: a root administrator, a superuser without the root flag, and a
    // request with no user. Being a superuser is not enough to see the update.
    framework::http::Request root, admin, anonymous;
    root.user = framework::http::AuthUser{
        .id = "1", .username = "root", .is_superuser = true, .is_root_admin = true};
    admin.user = framework::http::AuthUser{.id = "2", .username = "admin", .is_superuser = true};
    EXPECT_TRUE(getselfupdatecontext(root)["selfUpdate"].is_null());
    // The later one is saved first, so choosing by id or insertion order would give September;
    // only the due time gives August.
    auto [late, late_action] = scheduled("26.3.0.0", "2026-09-01 10:00:00");
    auto [early, early_action] = scheduled("26.2.0.0", "2026-08-01 10:00:00");
    auto context = system_notifications_context(root);
    ASSERT_FALSE(context["selfUpdate"].is_null());
    EXPECT_EQ(context["selfUpdate"]["id"], early.id);
    EXPECT_EQ(context["selfUpdate"]["version"]["name"], "26.2.0.0");
    EXPECT_EQ(context["selfUpdate"]["scheduledAction"]["slug"], early_action.slug);
    for (auto* other : {&admin, &anonymous})
        EXPECT_TRUE(system_notifications_context(*other)["selfUpdate"].is_null());
    // A removed one is no longer shown.
    early.remove();
    // With the August update gone, the September one moves up.
    EXPECT_EQ(getselfupdatecontext(root)["selfUpdate"]["id"], late.id);
}

TEST_P(OptionsRecords, PagesShowTheSystemWideBannersMostUrgentAndNewestFirst) {
    run_initial_data(nullptr);
    // The creation date is written by a separate update after the save, so the chosen date stands
    // whatever the save put there.
    auto banner = [](const char* text, std::int64_t priority, std::int64_t type,
                     const char* created) {
        BannerNotification b;
        b.data = text;
        b.priority_id = priority;
        b.type_id = type;
        b.url = "/deletebackupfailurenotif/x/";
        b.urlName = "Clear";
        fdb::save(b);
        fdb::objects<BannerNotification>()
            .filter("id", Value(b.id))
            .update({{"created", Value(fdb::parse_datetime(created))}});
    };
    banner("old low", BannerPriorities::Low, BannerTypes::Generic, "2026-01-01 00:00:00");
    banner("old high", BannerPriorities::High, BannerTypes::System, "2026-01-01 00:00:00");
    banner("new high", BannerPriorities::High, BannerTypes::SystemUpdate, "2026-02-01 00:00:00");
    banner("critical", BannerPriorities::Critical, BannerTypes::SystemRestore,
           "2025-01-01 00:00:00");
    // A banner of one page (the add form's) is not shown above every page.
    banner("add form", BannerPriorities::Critical, BannerTypes::ServerAddForm,
           "2026-03-01 00:00:00");

    // A plain account without administrator flags still gets the banners; being logged in is
    // enough.
    framework::http::Request user, anonymous;
    user.user = framework::http::AuthUser{.id = "2", .username = "viewer"};
    const auto shown = system_notifications_context(user)["system_banners"];
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : shown) got.emplace_back(b["data"], b["level"]);
    // Priority outranks date: "critical" leads although it is from 2025. Within High, February
    // comes before January. The add form's banner is both critical and newest, so it would stand
    // at the front if its type were not left out.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"critical", "danger"},
                                                                     {"new high", "warning"},
                                                                     {"old high", "warning"},
                                                                     {"old low", "info"}}));
    EXPECT_EQ(shown[0]["url"], "/deletebackupfailurenotif/x/");
    EXPECT_EQ(shown[0]["urlName"], "Clear");
    // Nobody logged in: no look-up at all.
    fdb::StatementCounter counter;
    EXPECT_FALSE(system_notifications_context(anonymous).contains("system_banners"));
    EXPECT_EQ(counter.count(), 0u);
}

// Runs the OptionsRecords cases above once per engine, with engine_name supplying the readable
// suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Engines, OptionsRecords, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

// A banner's link stays on this site or goes to a web address.
TEST(BannerAddress, TakesWebAndSiteRelativeAddressesOnly) {
    // The check returns an error or nothing, so an address is accepted when the result has no
    // value.
    const auto check = banner_address();
    struct Case {
        const char* url;
        bool ok;
    };
    // An empty address is accepted, which allows a banner without a link. A leading slash alone
    // does not make an address local: browsers read "//host/" as another site and treat a
    // backslash there like a slash. The scheme is matched without regard to case, and spaces and
    // line breaks are refused even in local paths.
    for (const Case& c : std::initializer_list<Case>{
             {"", true},
             {"/deletebackupfailurenotif/abc/", true},
             {"/unscheduleselfupdate/x/?a=1", true},
             {"https://example.com/notes", true},
             {"HTTP://example.com:8080/", true},
             {"//evil.example/", false},
             {"/\\evil.example/", false},
             {"javascript:alert(1)", false},
             {"data:text/html,x", false},
             {"relative/path", false},
             {"/a b", false},
             {"/a\nb", false},
             {"ftp://example.com/", false},
         })
        EXPECT_EQ(!check(Value(std::string(c.url))).has_value(), c.ok) << c.url;
}

}  // namespace
}  // namespace kestrane::options::testing
