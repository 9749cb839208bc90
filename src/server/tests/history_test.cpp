// The server schema history on real engines, with the histories it interleaves with: a new
// database gets exactly the declared tables, branches may run in either order, recorded names of
// earlier releases are understood, and downgrades stop at the step that cannot be reversed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "framework/db/commands.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/history.hpp"
#include "messaging/site_history.hpp"
#include "messaging/site_registry.hpp"
#include "server/migrations.hpp"
#include "test_database.hpp"
#include "upgrade_fixture.hpp"

namespace kestrane::server {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using ::testing::HasSubstr;

using testing::kLast;
using testing::register_histories;

// Tables whose records this build declares (the artifact view is checked on its own).
bool compared(const std::string& table) {
    if (table == "server_serverartifact") return false;
    const auto all = fdb::ModelRegistry::instance().all();
    return std::any_of(all.begin(), all.end(),
                       [&](const fdb::ModelMeta* m) { return m->table == table; });
}

std::map<std::string, std::vector<std::string>> declared_part(
    const std::map<std::string, std::vector<std::string>>& schema) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [t, lines] : schema)
        if (compared(t)) out[t] = lines;
    return out;
}

class ServerHistoryTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        register_histories(registry_);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
    }
    // A second database on the same engine.
    std::unique_ptr<fdb::testing::TestDatabase> open() {
        std::string skip;
        auto t = fdb::testing::TestDatabase::create(GetParam(), skip);
        EXPECT_TRUE(t) << skip;
        return t;
    }
    fdb::Database& d() { return *tdb_->db; }
    fdb::MigrationExecutor executor(fdb::Database& on) {
        return fdb::MigrationExecutor(on, registry_, nullptr);
    }
    void migrate(fdb::Database& on, const std::string& step) {
        executor(on).migrate({{"server", step}});
    }
    // The step the server history runs just before `step`.
    std::string before(const std::string& step) {
        std::string previous;
        for (const fdb::Migration* m : registry_.of("server")) {
            if (m->name == step) return previous;
            previous = m->name;
        }
        ADD_FAILURE() << "no step " << step;
        return previous;
    }
    bool applied(fdb::Database& on, const std::string& step) {
        return executor(on).applied().count({"server", step}) > 0;
    }
    std::string q(const std::string& ident) { return d().dialect().quote(ident); }
    void record(const std::string& name) {
        fdb::MigrationRecorder(d()).ensure_table();
        fdb::MigrationRecorder(d()).record_applied("server", name);
    }
    void insert(const fdb::ProjectState& st, const std::string& table, fdb::Row values) {
        testing::insert_row(d(), st, table, std::move(values));
    }
    void insert_server_before(const std::string& step, std::int64_t id) {
        const auto st = executor(d()).state_before(*registry_.find("server", step));
        insert(st, "server_server", {{"id", Value(id)}});
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

TEST_P(ServerHistoryTest, NewDatabaseGetsTheDeclaredTablesAndTheView) {
    auto ex = executor(d());
    ex.migrate_all();
    EXPECT_TRUE(applied(d(), kLast));
    EXPECT_TRUE(executor(d()).plan(executor(d()).leaf_targets()).empty())
        << "a second run has steps to take";

    // The same records created straight from their declarations, on a database of their own.
    auto bare = open();
    ASSERT_TRUE(bare);
    std::vector<const fdb::ModelMeta*> models;
    const auto end = fdb::history::end_state(registry_);
    for (const auto* m : fdb::history::models_of(end))
        if (m->table != "server_serverartifact") models.push_back(m);
    // Referenced tables first.
    std::vector<const fdb::ModelMeta*> ordered;
    std::set<std::string> placed;
    while (ordered.size() < models.size()) {
        const auto before = ordered.size();
        for (const auto* m : models) {
            if (placed.count(m->table)) continue;
            bool ready = true;
            for (const auto& c : m->table_def().columns)
                if (!c.references.empty() && c.references != m->table &&
                    end.tables.count(c.references) && !placed.count(c.references) &&
                    std::any_of(models.begin(), models.end(),
                                [&](const fdb::ModelMeta* o) { return o->table == c.references; }))
                    ready = false;
            if (!ready) continue;
            ordered.push_back(m);
            placed.insert(m->table);
        }
        ASSERT_GT(ordered.size(), before) << "the declarations refer to each other in a circle";
    }
    fdb::create_model_tables(ordered, *bare->db);

    auto from_history = declared_part(fdb::inspect_schema(d()));
    auto from_models = declared_part(fdb::inspect_schema(*bare->db));
    // Keys to tables that only the history has (records of later builds) are not declared.
    for (auto* side : {&from_history, &from_models})
        for (auto& [t, lines] : *side)
            std::erase_if(lines, [&](const std::string& l) {
                if (l.rfind("foreign key ", 0) != 0) return false;
                auto arrow = l.find(" -> ");
                auto target = l.substr(arrow + 4, l.rfind('.') - arrow - 4);
                return !compared(target);
            });
    // PostgreSQL's hash indexes for the scopes' probes come from steps of the engine's own SQL,
    // which the declarations do not describe (LiveRecorderHashIndexComesWithItsStep).
    for (auto& [t, lines] : from_history)
        std::erase_if(lines, [](const std::string& l) {
            return l.find(" USING hash ") != std::string::npos;
        });
    for (const auto& [t, lines] : from_models) {
        if (!t.starts_with("server_")) continue;
        EXPECT_EQ(from_history[t], lines) << t;
    }
    EXPECT_THAT(fdb::history::drift(end, {"server"}), ::testing::IsEmpty());

    // The view gives each recorder its newest saved configuration.
    for (std::int64_t id : {1, 2})
        insert(end, "server_server",
               {{"id", Value(id)}, {"address", Value("a" + std::to_string(id))}});
    auto config = [&](std::int64_t id, const std::string& date, bool current) {
        insert(end, "server_serverconfig",
               {{"id", Value(id)},
                {"server_id", Value(std::int64_t{1})},
                {"date", Value(fdb::parse_datetime(date))},
                {"isCurrent", Value(current)}});
    };
    config(10, "2024-01-01T00:00:00Z", false);
    config(11, "2024-02-01T00:00:00Z", false);
    config(12, "2024-03-01T00:00:00Z", true);
    auto rows = d().query("SELECT " + q("server_id") + ", " + q("config_id") + " FROM " +
                          q("server_serverartifact") + " ORDER BY " + q("server_id"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(fdb::value_to_int(rows[0][1]), 11);
    EXPECT_TRUE(fdb::is_null(rows[1][1]));
}

TEST_P(ServerHistoryTest, BranchesGiveOneSchemaInEitherOrder) {
    auto other = open();
    ASSERT_TRUE(other);
    for (fdb::Database* on : {&d(), other->db.get()}) migrate(*on, "0044_auto_20240606_1631");
    const std::vector<std::string> first = {"0046_alter_serverimage_imagepath",
                                            "0048_rename_serverevent_endTime_ackTime_server_serv_"
                                            "endtime_cddf72_idx"};
    for (const auto& s : first) migrate(d(), s);
    for (auto it = first.rbegin(); it != first.rend(); ++it) migrate(*other->db, *it);
    EXPECT_FALSE(applied(d(), "0049_merge_20241203_1115"));
    EXPECT_EQ(fdb::inspect_schema(d()), fdb::inspect_schema(*other->db));

    migrate(d(), "0050_add_oauth_login_option");
    migrate(*other->db, "0051_rename_ptzpresets_corruptuserrole_ptzpreset_and_more");
    EXPECT_FALSE(applied(*other->db, "0050_add_oauth_login_option"));
    for (fdb::Database* on : {&d(), other->db.get()}) executor(*on).migrate_all();
    EXPECT_EQ(fdb::inspect_schema(d()), fdb::inspect_schema(*other->db));
}

TEST_P(ServerHistoryTest, RecordsOfEarlierReleasesAreUnderstood) {
    migrate(d(), "0036_server_event_id");
    // A step this history no longer has, and the two steps under another framework word.
    record("0032_dropped_step");
    record("0037_oldframe_upgrade");
    migrate(d(), "0042_server_metadata");
    record("0043_oldframe3_compatibility");
    auto steps = executor(d()).migrate_all();
    for (const auto& s : steps) {
        EXPECT_NE(s.migration->name, "0037_framework_upgrade");
        EXPECT_NE(s.migration->name, "0043_framework3_compatibility");
    }
    EXPECT_TRUE(applied(d(), kLast));
    EXPECT_TRUE(applied(d(), "0043_framework3_compatibility"));
    const auto schema = fdb::inspect_schema(d());
    const auto& prefs = schema.at("server_upcomingserveractionslistprefs");
    EXPECT_TRUE(std::none_of(prefs.begin(), prefs.end(), [](const std::string& l) {
        return l.find("action_link_filter") != std::string::npos;
    })) << "0043 ran although an earlier release had recorded it";
    auto left = d().query("SELECT COUNT(*) FROM " + q("framework_migrations") + " WHERE " +
                          q("name") + " = '0032_dropped_step'");
    EXPECT_EQ(fdb::value_to_int(left.at(0).at(0)), 1);
}

TEST_P(ServerHistoryTest, DowngradeStopsAtTheIrreversibleStep) {
    executor(d()).migrate_all();
    migrate(d(), "0016_auto_20170706_1540");
    EXPECT_TRUE(applied(d(), "0016_auto_20170706_1540"));
    EXPECT_FALSE(applied(d(), "0017_data_20170706_1542"));
    EXPECT_FALSE(d().table_exists("server_userrole"));
    EXPECT_TRUE(d().table_exists("server_ddnsstatus"));
    auto status = d().query("SELECT " + q("name") + " FROM " + q("server_ddnsstatus") + " WHERE " +
                            q("id") + " = 1");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(fdb::value_to_string(status[0][0]), "Not Configured");

    // The installer's downgrade to an older release's manifest that names a target below it.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kn_server_history_" + std::to_string(::getpid()) + "_" +
                         fdb::testing::param_name(GetParam()));
    std::filesystem::create_directories(folder);
    fdb::write_manifest(folder, {.REVISION = "1",
                                 .INITIAL_CURRENT_MIGRATION_FILENAME = "0001_initial",
                                 .LOCAL_APPS = {{"server", "0015_auto_20170531_1550", ""}}});
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    fdb::MigrationCommandContext ctx{.db = tdb_->db,
                                     .logger = std::make_shared<spdlog::logger>("installer", sink),
                                     .registry = &registry_};
    ctx.manifest.REVISION = "2";
    ctx.manifest.INITIAL_CURRENT_MIGRATION_FILENAME = "0001_initial";
    EXPECT_EQ(fdb::run_backward_migrations(ctx, folder, {}), fdb::ABORT_MIGRATION_CODE);
    std::filesystem::remove_all(folder);
    std::string log;
    for (const auto& line : sink->last_formatted()) log += line;
    EXPECT_THAT(log, HasSubstr("server.0016_auto_20170706_1540 cannot be reversed"));
    // Nothing of it was reversed, on any engine.
    EXPECT_TRUE(applied(d(), "0016_auto_20170706_1540"));
    EXPECT_TRUE(d().table_exists("server_ddnsstatus"));
    EXPECT_THROW(migrate(d(), "zero"), fdb::DatabaseError);
    EXPECT_TRUE(d().table_exists("server_ddnsstatus"));
    // Forwards again to the end.
    executor(d()).migrate_all();
    EXPECT_TRUE(applied(d(), kLast));
}

TEST_P(ServerHistoryTest, ExistingRecordersAtTheStatusStep) {
    migrate(d(), "0015_auto_20170531_1550");
    insert_server_before("0016_auto_20170706_1540", 7);
    migrate(d(), "0016_auto_20170706_1540");
    auto rows = d().query("SELECT " + q("ddnsStatus_id") + " FROM " + q("server_server"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(fdb::value_to_int(rows[0][0]), 1);
}

TEST_P(ServerHistoryTest, EventIndexIsFoundByItsColumns) {
    migrate(d(), "0047_alter_serverlistpreferences_hostname_domain_filter_and_more");
    migrate(d(), "0046_alter_serverimage_imagepath");
    // A second index over the same columns makes the rename ambiguous.
    d().execute("CREATE INDEX " + q("extra_event_idx") + " ON " + q("server_serverevent") + " (" +
                q("endTime") + ", " + q("ackTime") + ")");
    const std::string rename =
        "0048_rename_serverevent_endTime_ackTime_server_serv_endtime_cddf72_idx";
    EXPECT_THROW(migrate(d(), rename), fdb::DatabaseError);
    EXPECT_FALSE(applied(d(), rename));
    d().execute(d().engine() == fdb::Engine::MySQL
                    ? "DROP INDEX " + q("extra_event_idx") + " ON " + q("server_serverevent")
                    : "DROP INDEX " + q("extra_event_idx"));
    migrate(d(), rename);
    const auto schema = fdb::inspect_schema(d());
    const auto& lines = schema.at("server_serverevent");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("server_serv_endTime_cddf72_idx") != std::string::npos;
    }));
    // Back again: the framework's name returns.
    migrate(d(), "0047_alter_serverlistpreferences_hostname_domain_filter_and_more");
    EXPECT_FALSE(applied(d(), rename));
}

// Event lists read the newest events first, and the scoped device lists and counts read the
// live recorders of the user's groups: each index is added and taken away by its own step; the
// live-recorder index holds the live rows only, where the engine has such indexes.
TEST_P(ServerHistoryTest, IndexesComeWithTheirSteps) {
    struct Case {
        const char* table;
        const char* index;
        const char* step;
        const char* before;
        bool live_rows_only;
    };
    for (const Case c :
         {Case{"server_serverevent", "server_serverevent_startTime_idx",
               "0054_serverevent_starttime_index", "0053_alter_serverlistpreferences_show_username",
               false},
          Case{"server_server", "server_server_live_group_idx", "0055_server_live_group_index",
               "0054_serverevent_starttime_index", true},
          Case{"server_server", "server_server_live_by_group_idx",
               "0056_server_live_by_group_index", "0055_server_live_group_index", true},
          Case{"server_server", "server_server_live_status_name_idx",
               "0057_server_live_status_name_index", "0056_server_live_by_group_index", true}}) {
        auto line = [&]() -> std::optional<std::string> {
            const auto schema = fdb::inspect_schema(d());
            for (const auto& l : schema.at(c.table))
                if (l.find(c.index) != std::string::npos) return l;
            return std::nullopt;
        };
        migrate(d(), c.before);
        EXPECT_FALSE(line()) << c.index;
        migrate(d(), c.step);
        const auto added = line();
        ASSERT_TRUE(added) << c.index;
        if (c.live_rows_only && GetParam().engine == fdb::Engine::PostgreSQL) {
            EXPECT_NE(added->find("WHERE (\"removalDate\" IS NULL)"), std::string::npos) << *added;
        }
        if (c.live_rows_only && GetParam().engine == fdb::Engine::SQLite) {
            EXPECT_TRUE(added->ends_with(" partial")) << *added;
        }
        migrate(d(), c.before);
        EXPECT_FALSE(line()) << c.index;
    }
}

// A scoped device list probes the live recorders by identifier once per device: on PostgreSQL
// those probes go to a hash index that its own step makes and takes away again; elsewhere the
// step leaves the schema as it was.
TEST_P(ServerHistoryTest, LiveRecorderHashIndexComesWithItsStep) {
    const std::string step = "0059_server_live_id_hash_index";
    migrate(d(), before(step));
    const auto without = fdb::inspect_schema(d()).at("server_server");
    migrate(d(), step);
    auto expected = without;
    if (GetParam().engine == fdb::Engine::PostgreSQL)
        expected.push_back(
            "index server_server_live_id_hash_idx  USING hash (id) WHERE (\"removalDate\" IS "
            "NULL)");
    EXPECT_THAT(fdb::inspect_schema(d()).at("server_server"),
                ::testing::UnorderedElementsAreArray(expected));
    migrate(d(), before(step));
    EXPECT_THAT(fdb::inspect_schema(d()).at("server_server"),
                ::testing::UnorderedElementsAreArray(without));
}

// Stored alerts take their events' recorder, end and acknowledgement when the alerts start
// keeping them: each of the four states, on two recorders, with two alerts of one event.
TEST_P(ServerHistoryTest, StoredAlertsTakeTheirEventsStateWhenTheyStartKeepingIt) {
    const std::string step = "0058_serveralert_kept_event_state";
    migrate(d(), before(step));
    const auto st = executor(d()).state_before(*registry_.find("server", step));
    struct Case {
        std::int64_t event, server;
        bool ended, acked;
    };
    const std::vector<Case> cases = {
        {1, 3, false, false}, {2, 3, true, false}, {3, 4, false, true}, {4, 4, true, true}};
    const Value when(fdb::now());
    std::int64_t alert = 10;
    for (const Case& c : cases) {
        insert(st, "server_serverevent",
               {{"id", Value(c.event)},
                {"server_id", Value(c.server)},
                {"startTime", when},
                {"endTime", c.ended ? when : Value()},
                {"ackTime", c.acked ? when : Value()}});
        for (int n = 0; n < (c.event == 2 ? 2 : 1); ++n)
            insert(st, "server_serveralert",
                   {{"id", Value(alert++)}, {"event_id", Value(c.event)}, {"user_id", Value(1)}});
    }
    migrate(d(), step);
    std::vector<std::string> kept;
    for (const auto& row : d().query("SELECT " + q("event_id") + ", " + q("server_id") + ", " +
                                     q("eventOpen") + ", " + q("eventUnacked") + " FROM " +
                                     q("server_serveralert") + " ORDER BY " + q("id")))
        kept.push_back(std::to_string(fdb::value_to_int(row[0])) + " " +
                       std::to_string(fdb::value_to_int(row[1])) + " " +
                       (fdb::value_to_bool(row[2]) ? "open" : "ended") + " " +
                       (fdb::value_to_bool(row[3]) ? "unacked" : "acked"));
    EXPECT_EQ(kept,
              (std::vector<std::string>{"1 3 open unacked", "2 3 ended unacked",
                                        "2 3 ended unacked", "3 4 open acked", "4 4 ended acked"}));
    // With the indexes of the live alerts that the dashboard counts by.
    std::set<std::string> indexes;
    for (const auto& ix : fdb::table_indexes(d(), "server_serveralert")) indexes.insert(ix.name);
    EXPECT_TRUE(indexes.count("server_serveralert_live_open_idx"));
    EXPECT_TRUE(indexes.count("server_serveralert_live_unacked_idx"));
}

// The site table: a new database gets it from the "sites" step, before the recorders'
// host-name relation that refers to it, in the shape the listeners make it where it is missing.
// Databases that got it from a listener before the step existed keep it and its rows.
class SiteTableTest : public ServerHistoryTest {
  protected:
    bool sites_applied(fdb::Database& on) {
        return executor(on).applied().count({messaging::SITES_APP_LABEL, "0001_initial"}) > 0;
    }
    void ensure_site_table(fdb::Database& on) {
        fdb::Database::Lease lease(on);
        messaging::ensure_site_table(lease.session());
    }
    void add_site(fdb::Database& on, std::int64_t id, const std::string& domain) {
        on.execute("INSERT INTO " + q("django_site") + " (" + q("id") + ", " + q("domain") + ", " +
                       q("name") + ") VALUES (:p1, :p2, :p3)",
                   {Value(id), Value(domain), Value(std::string("kept"))});
    }
    void add_named_site(fdb::Database& on, std::int64_t id, const std::string& domain,
                        const std::string& name) {
        on.execute("INSERT INTO " + q("django_site") + " (" + q("id") + ", " + q("domain") + ", " +
                       q("name") + ") VALUES (:p1, :p2, :p3)",
                   {Value(id), Value(domain), Value(name)});
    }
    struct SiteRow {
        std::int64_t id = 0;
        std::string domain;
        std::string name;
        bool operator==(const SiteRow&) const = default;
    };
    std::vector<SiteRow> sites(fdb::Database& on) {
        std::vector<SiteRow> out;
        for (auto& r : on.query("SELECT " + q("id") + ", " + q("domain") + ", " + q("name") +
                                " FROM " + q("django_site") + " ORDER BY " + q("id")))
            out.push_back({fdb::value_to_int(r.at(0)), fdb::value_to_string(r.at(1)),
                           fdb::value_to_string(r.at(2))});
        return out;
    }
    std::vector<std::string> domains(fdb::Database& on) {
        std::vector<std::string> out;
        for (auto& r : on.query("SELECT " + q("domain") + " FROM " + q("django_site") +
                                " ORDER BY " + q("id")))
            out.push_back(fdb::value_to_string(r.at(0)));
        return out;
    }
};

TEST_P(SiteTableTest, NewDatabaseGetsItFromItsStepInTheListenersShape) {
    executor(d()).migrate_all();
    EXPECT_TRUE(sites_applied(d()));
    const auto schema = fdb::inspect_schema(d());
    ASSERT_TRUE(schema.count("django_site"));
    const auto& server = schema.at("server_server");
    EXPECT_TRUE(std::any_of(server.begin(), server.end(), [](const std::string& l) {
        return l.starts_with("foreign key hostname_id -> django_site.");
    })) << "the host-name relation was added before the table it refers to";

    auto listeners = open();
    ASSERT_TRUE(listeners);
    ensure_site_table(*listeners->db);
    EXPECT_EQ(fdb::inspect_schema(*listeners->db).at("django_site"), schema.at("django_site"));

    // Once migrated, the listeners' own check leaves the table and its rows as they are (the
    // first row is the system's own, reserved by the history).
    add_site(d(), 5, "a.example");
    ensure_site_table(d());
    EXPECT_EQ(fdb::inspect_schema(d()).at("django_site"), schema.at("django_site"));
    EXPECT_EQ(domains(d()), (std::vector<std::string>{"", "a.example"}));
}

// A new database holds the system's own row before any process runs, so that the first
// listener to register (the importer's, as a site starts) is handed another id.
TEST_P(SiteTableTest, TheSystemsRowIsThereBeforeAnyProcessRuns) {
    executor(d()).migrate_all();
    EXPECT_EQ(sites(d()), (std::vector<SiteRow>{{1, "", "Kestrane"}}));
    fdb::Database::Lease lease(d());
    const auto importer =
        messaging::register_site("ktrImporter1_messenger", "tcp://127.0.0.1:10001",
                                 [&]() -> soci::session& { return lease.session(); });
    EXPECT_GT(importer.id, messaging::kCurrentSiteId);
}

// A database of a release that did not reserve the id, where another row took it: a listener's
// row or a recorder's host name moves to a new id, with the recorders that link to it, and the
// id becomes the system's row; a row that is the system's, or that nothing shows to be another's,
// stays.
TEST_P(SiteTableTest, ARowThatTookTheSystemsIdMovesWithItsLinks) {
    executor(d()).migrate_all();
    const auto end = fdb::history::end_state(registry_);
    struct Case {
        const char* what;
        std::string domain;
        std::string name;
        bool linked;  // a recorder's host-name link points at it
        bool moves;
    };
    const std::vector<Case> cases = {
        {"the importer's listener", "tcp://127.0.0.1:10001", "ktrImporter1_messenger", false, true},
        {"a recorder's host name", "e001122334455.acme.example", "001122334455", true, true},
        {"the system's own row", "https://kn.example.com", "Kestrane", false, false},
        {"a row of an older default", "example.com", "example.com", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        executor(d()).migrate({{messaging::SITES_APP_LABEL, "0001_initial"}});
        d().execute("DELETE FROM " + q("server_server"));
        d().execute("DELETE FROM " + q("django_site"));
        add_named_site(d(), 1, c.domain, c.name);
        add_named_site(d(), 2, "tcp://127.0.0.1:10002", "knFailoverServiceDomain");
        if (c.linked)
            insert(end, "server_server",
                   {{"id", Value(std::int64_t{5})},
                    {"address", Value(c.domain)},
                    {"hostname_id", Value(std::int64_t{1})}});

        executor(d()).migrate_all();
        const auto rows = sites(d());
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[1], (SiteRow{2, "tcp://127.0.0.1:10002", "knFailoverServiceDomain"}));
        if (!c.moves) {
            EXPECT_EQ(rows, (std::vector<SiteRow>{{1, c.domain, c.name}, rows[1]}));
            continue;
        }
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0], (SiteRow{1, "", "Kestrane"}));
        EXPECT_GT(rows[2].id, 2);
        EXPECT_EQ(rows[2], (SiteRow{rows[2].id, c.domain, c.name}));
        if (c.linked) {
            auto link = d().query("SELECT " + q("hostname_id") + " FROM " + q("server_server"));
            ASSERT_EQ(link.size(), 1u);
            EXPECT_EQ(fdb::value_to_int(link[0][0]), rows[2].id);
        }
        // The next row registered gets an id of its own.
        fdb::Database::Lease lease(d());
        EXPECT_GT(messaging::register_site("ktrImporter2_messenger", "tcp://127.0.0.1:10003",
                                           [&]() -> soci::session& { return lease.session(); })
                      .id,
                  rows[2].id);
    }
}

TEST_P(SiteTableTest, TableMadeByAListenerBeforeTheStepIsKept) {
    // A database of a release without the "sites" history: migrated to the end, and the site
    // table made by the first listener.
    fdb::MigrationRegistry earlier;
    for (const auto& a : testing::history_apps())
        if (a.schema_history && a.name != messaging::SITES_APP_LABEL) a.schema_history(earlier);
    fdb::MigrationExecutor(d(), earlier, nullptr).migrate_all();
    ensure_site_table(d());
    add_site(d(), 3, "listener.example");

    EXPECT_NO_THROW(executor(d()).migrate_all());
    EXPECT_TRUE(sites_applied(d()));
    EXPECT_EQ(domains(d()), (std::vector<std::string>{"", "listener.example"}));
    EXPECT_TRUE(executor(d()).plan(executor(d()).leaf_targets()).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, SiteTableTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

std::string engine_name(const ::testing::TestParamInfo<fdb::testing::EngineParam>& info) {
    return fdb::testing::param_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerHistoryTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

// ---- SQL Server text ----

std::string golden(const std::string& name) {
    std::ifstream in(std::string(KN_SERVER_GOLDEN_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string joined(const std::vector<std::string>& statements) {
    std::string out;
    for (const auto& s : statements) out += s + ";\n";
    return out;
}

TEST(ServerHistorySqlServer, StatementsMatchTheReviewedText) {
    for (const char* name : {"0001_initial", "0013_auto_20170508_1320", "0034_server_alert_id",
                             "0036_server_event_id"}) {
        const std::string text = joined(sqlserver_migration_sql(name));
        if (std::getenv("KN_WRITE_GOLDEN")) {
            std::ofstream(std::string(KN_SERVER_GOLDEN_DIR) + "/" + name + ".sql") << text;
            continue;
        }
        EXPECT_EQ(text, golden(std::string(name) + ".sql")) << name;
    }
}

TEST(ServerHistorySqlServer, UniquenessIsDroppedOnlyWhenExactlyOneConstraintMatches) {
    const CatalogConstraint key{"UQ__server_s__1A2B", {"group_id", "address", "username"}, true};
    const CatalogConstraint pk{"PK__server_s__3213E83F", {"id"}, true};
    const CatalogConstraint plain{
        "server_server_address_idx", {"address", "username", "group_id"}, false};
    struct Case {
        std::vector<CatalogConstraint> catalog;
        std::string sql;  // empty: refused
    };
    const std::vector<Case> cases = {
        {{pk, plain}, ""},
        {{pk, key, plain}, "ALTER TABLE [server_server] DROP CONSTRAINT [UQ__server_s__1A2B]"},
        {{key, {"UQ__other", {"address", "username", "group_id"}, true}}, ""},
    };
    for (const auto& c : cases) {
        if (c.sql.empty()) {
            EXPECT_THROW(sqlserver_migration_sql("0008_auto_20161213_0942", c.catalog),
                         fdb::DatabaseError);
        } else {
            EXPECT_EQ(sqlserver_migration_sql("0008_auto_20161213_0942", c.catalog),
                      std::vector<std::string>{c.sql});
        }
    }
    // A name read from the catalog is quoted whatever it holds.
    const CatalogConstraint odd{"UQ]x", {"address", "username", "group_id"}, true};
    EXPECT_EQ(sqlserver_drop_server_uniqueness_sql({odd}),
              "ALTER TABLE [server_server] DROP CONSTRAINT [UQ]]x]");
}

}  // namespace
}  // namespace kestrane::server
