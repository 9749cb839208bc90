// The camera schema history and the histories of the device and ownership applications, on
// fresh databases of every engine the test run provides: the layout they end with, the data
// steps in both directions, the identity widening, the index rename on either branch and a
// database marked at the older migration system's last camera step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "audio/models.hpp"
#include "camera/migrations.hpp"
#include "camera/models.hpp"
#include "camera/tables.hpp"
#include "event/models.hpp"
#include "framework/db/commands.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/history.hpp"
#include "framework/db/tests/test_database.hpp"
#include "image/models.hpp"
#include "inspection/models.hpp"
#include "organization/models.hpp"
#include "ownership/models.hpp"
#include "report/models.hpp"
#include "serialport/models.hpp"
#include "serverdevice/models.hpp"
#include "softtrigger/models.hpp"

namespace kestrane::camera {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using ::testing::IsEmpty;

// Moves fresh databases forwards and backwards through the camera migration steps and checks the
// rows, keys and indexes found at each stop. A test picks a step, writes rows in the layout of
// that moment, moves on and reads the result from the tables or the engine's catalog. Rows at
// older steps are written as plain SQL, because the present records may name columns that those
// tables do not have; the records are used again once the history is at its end. Each test has its
// own registry, database and executor. The last test needs no database and compares SQL Server
// statements with a stored text.
constexpr const char* k0028 =
    "0028_rename_cameraevent_endTime_ackTime_camera_came_endtime_ff92e2_idx";

// Gathers the camera steps and those of the applications around them in one registry, so the
// executor can follow steps across applications. The unqualified call adds the camera's own steps;
// the three device applications share one function that takes the application and model name.
void register_histories(fdb::MigrationRegistry& r) {
    organization::add_migrations(r);
    report::add_migrations(r);
    event::add_migrations(r);
    image::add_migrations(r);
    inspection::add_migrations(r);
    add_migrations(r);
    serverdevice::add_device_migrations(r, "audio", "audioinput");
    serverdevice::add_device_migrations(r, "serialport", "serialport");
    serverdevice::add_device_migrations(r, "softtrigger", "softtrigger");
    ownership::add_migrations(r);
}

// Holds one database at a movable point of the history, with helpers to move it, fill it and look
// at its indexes.
class CameraHistory : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    // Models and histories are registered before the executor is made, since it works from the
    // registry.
    void SetUp() override {
        register_models();
        register_list_preferences();
        inspection::register_models();
        audio::register_models();
        serialport::register_models();
        softtrigger::register_models();
        ownership::register_models();
        register_histories(registry_);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        // With no database for this engine, the reason is reported and the test body does not run.
        // TearDown still does, and copes with an executor and database that were not made.
        if (!tdb_) GTEST_SKIP() << skip;
        // Records saved and queried without naming a database use the default one, so it has to be
        // this test's database.
        fdb::Database::set_default(tdb_->db);
        ex_ = std::make_unique<fdb::MigrationExecutor>(*tdb_->db, registry_, nullptr);
    }
    void TearDown() override {
        // The executor works on the database, so it goes first; the default is cleared before the
        // database itself is released.
        ex_.reset();
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }

    fdb::Database& d() { return *tdb_->db; }
    std::string q(const std::string& s) { return d().dialect().quote(s); }
    // Goes forwards or backwards, depending on where the database stands.
    void to(const std::string& camera_step) { ex_->migrate({{"camera", camera_step}}); }
    // Asks the executor for the applied steps on each call, so the answer follows every move made
    // through it.
    bool applied(const std::string& step) { return ex_->applied().count({"camera", step}) > 0; }
    std::int64_t rows(const std::string& table) {
        return fdb::value_to_int(d().query("SELECT COUNT(*) FROM " + q(table)).at(0).at(0));
    }
    // The names of the indexes of `table` over exactly these columns.
    std::vector<std::string> indexes_over(const std::string& table,
                                          const std::vector<std::string>& columns) {
        std::vector<std::string> out;
        // Columns must match in number and order: an index over ackTime and endTime is not one
        // over endTime and ackTime. An empty result means there is no such index.
        for (const auto& ix : fdb::table_indexes(d(), table))
            if (ix.columns == columns) out.push_back(ix.name);
        return out;
    }
    // Inserts one row; the values' kinds give the column kinds.
    void insert(const std::string& table, const fdb::Row& row) {
        const auto& dl = d().dialect();
        std::string cols, vals;
        std::vector<Value> params;
        for (const auto& [name, v] : row) {
            // Whatever is not a bool, text or time is bound as a 64-bit integer, so a flag given
            // as 0 goes in as a number and one given as false as a bool.
            fdb::ColumnKind kind = fdb::ColumnKind::Int64;
            if (std::holds_alternative<bool>(v)) kind = fdb::ColumnKind::Bool;
            if (std::holds_alternative<std::string>(v)) kind = fdb::ColumnKind::Char;
            if (std::holds_alternative<fdb::DateTime>(v)) kind = fdb::ColumnKind::DateTime;
            // The value is added before the placeholder is made, because the placeholder takes its
            // number from the size of the list: the first column gets 1.
            params.push_back(dl.bind_value(kind, v));
            cols += (cols.empty() ? "" : ", ") + q(name);
            vals += (vals.empty() ? "" : ", ") +
                    dl.bind_expr(kind, dl.placeholder(static_cast<int>(params.size())));
        }
        d().execute("INSERT INTO " + q(table) + " (" + cols + ") VALUES (" + vals + ")", params);
    }
    // A row of `table` as the history has it just before `step`: every required column filled
    // (flags on, texts empty, keys 1, the user `user_id`).
    void insert_filled(const std::string& table, const std::string& step, std::int64_t user_id,
                       const fdb::Row& given = {}) {
        // The step names the one about to run, not the one last applied: a database at 0007 needs
        // "0008_data_removingpreferences". An empty step takes the layout at the end of the
        // history. A step that does not fit the database gives a row with wrong columns.
        const auto state = step.empty() ? fdb::history::end_state(registry_)
                                        : ex_->state_before(*registry_.find("camera", step));
        fdb::Row row = given;
        for (const auto& c : state.table(table).columns) {
            // The key is left to the database unless the caller gives one, and nullable columns
            // stay null.
            if (c.primary_key || c.null) continue;
            // A column the caller has given is skipped; adding it again would name it twice in the
            // INSERT.
            if (std::any_of(given.begin(), given.end(),
                            [&](const auto& g) { return g.first == c.name; }))
                continue;
            switch (c.kind) {
                case fdb::ColumnKind::Bool:
                    row.emplace_back(c.name, Value(true));
                    break;
                case fdb::ColumnKind::Char:
                case fdb::ColumnKind::Text:
                    row.emplace_back(c.name, Value(std::string()));
                    break;
                case fdb::ColumnKind::DateTime:
                    row.emplace_back(c.name, Value(fdb::now()));
                    break;
                default:
                    // Numbers and references become 1, so rows with key 1 should exist in the
                    // tables referred to; camera_rows makes those for the camera. The user
                    // reference takes the caller's user instead.
                    row.emplace_back(c.name, Value(c.name == "user_id" ? user_id : 1));
            }
        }
        insert(table, row);
    }
    // Manufacturer, model and status 1, which cameras point to by default.
    void camera_rows() {
        // The manufacturer comes before the model, which refers to it by key.
        insert("camera_cameramfr", {{"id", Value(1)}, {"name", Value(std::string("unknown"))}});
        insert("camera_cameramodel", {{"id", Value(1)},
                                      {"name", Value(std::string("unknown"))},
                                      {"cameraMfr_id", Value(1)}});
        // The flags are given as numbers, so insert binds them as integers and not as bools.
        insert("camera_camerastatus", {{"id", Value(1)},
                                       {"name", Value(std::string("Monitoring"))},
                                       {"isError", Value(0)},
                                       {"isWarning", Value(0)},
                                       {"isDetached", Value(0)}});
    }
    // A user row as the organization history has it before camera `step` (empty: at the end).
    std::int64_t user(std::int64_t id, const std::string& name, const std::string& step = "") {
        // The superuser flag is given because the filler would turn it on, and the name and uuid
        // because it would leave texts empty. The step is a camera step although the table belongs
        // to another application: the state before it covers that table too.
        insert_filled("organization_enterpriseuser", step, 0,
                      {{"id", Value(id)},
                       {"username", Value(name)},
                       {"uuid", Value(fdb::generate_slug())},
                       {"is_superuser", Value(false)}});
        return id;
    }

    // Declared first and so destroyed last, after the executor that works from it.
    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    std::unique_ptr<fdb::MigrationExecutor> ex_;
};

// Runs the whole history, compares its end with the records and the engine, takes the last index
// steps back one by one, and finally goes to nothing and up again.
TEST_P(CameraHistory, AnEmptyDatabaseEndsAtTheRecordsOfTheCameraAndDeviceApplications) {
    ex_->migrate_all();
    for (const char* step :
         {"0001_initial", "0003_auto_20160906_1235", k0028, "0029_merge_20241203_1116",
          "0032_alter_camerainspection_reason", "0033_camera_live_server_status_index",
          "0034_cameraevent_starttime_index", "0035_camera_live_status_name_index",
          "0036_cameraalert_kept_event_state"})
        EXPECT_TRUE(applied(step)) << step;
    // The last step's name and the number of steps are fixed here, so adding a camera step means
    // changing both.
    EXPECT_EQ(registry_.leaf("camera"), "0036_cameraalert_kept_event_state");
    EXPECT_EQ(registry_.of("camera").size(), 36u);
    for (const char* app : {"audio", "serialport", "softtrigger"})
        EXPECT_TRUE(ex_->applied().count({app, "0001_initial"})) << app;
    EXPECT_TRUE(ex_->applied().count({"ownership", "0002_auto_20160906_1235"}));

    // The end state is worked out from the steps alone. An empty drift means that the steps lead
    // to exactly what the records of these applications declare.
    const auto end = fdb::history::end_state(registry_);
    EXPECT_THAT(
        fdb::history::drift(end, {"camera", "audio", "serialport", "softtrigger", "ownership"}),
        IsEmpty());
    // The engine's indexes are the records' indexes, under the same names.
    for (const fdb::ModelMeta* m : fdb::history::models_of(end)) {
        if (m->app_label != "camera") continue;
        // Compared as sets of name and columns, so the order in which the engine lists its indexes
        // does not matter, but a missing, extra or renamed index does.
        std::set<std::pair<std::string, std::vector<std::string>>> declared, found;
        for (const auto& ix : fdb::Dialect::all_indexes(m->table_def()))
            declared.emplace(ix.name, ix.columns);
        for (const auto& ix : fdb::table_indexes(d(), m->table)) found.emplace(ix.name, ix.columns);
        EXPECT_EQ(found, declared) << m->table;
    }
    EXPECT_EQ(indexes_over("camera_cameraevent", {"endTime", "ackTime"}),
              std::vector<std::string>{"camera_came_endTime_ff92e2_idx"});
    // Event pages read the newest events first.
    EXPECT_EQ(indexes_over("camera_cameraevent", {"startTime"}),
              std::vector<std::string>{"camera_cameraevent_startTime_idx"});
    // The live cameras by recorder and status, of the live rows only where the engine can.
    EXPECT_EQ(indexes_over("camera_camera", {"server_id", "status_id"}),
              std::vector<std::string>{"camera_camera_live_server_status_idx"});
    // The live cameras of a status by name, for the camera tables' pages.
    EXPECT_EQ(indexes_over("camera_camera", {"status_id", "name", "id"}),
              std::vector<std::string>{"camera_camera_live_status_name_idx"});
    if (d().engine() == fdb::Engine::PostgreSQL) {
        const auto tables = fdb::inspect_schema(d());
        for (const char* index :
             {"camera_camera_live_server_status_idx", "camera_camera_live_status_name_idx"}) {
            // Stays empty when no line of the schema names the index, and then the search below
            // fails too, so a missing index cannot pass.
            std::string live_only;
            for (const auto& l : tables.at("camera_camera"))
                if (l.find(index) != std::string::npos) live_only = l;
            EXPECT_NE(live_only.find("WHERE (\"removalDate\" IS NULL)"), std::string::npos)
                << index << ": " << live_only;
        }
    }
    // Stopping at 0034 undoes the name index but keeps the one by recorder and status; going on to
    // 0032 removes that one as well.
    to("0034_cameraevent_starttime_index");
    EXPECT_TRUE(indexes_over("camera_camera", {"status_id", "name", "id"}).empty());
    EXPECT_FALSE(indexes_over("camera_camera", {"server_id", "status_id"}).empty());
    to("0032_alter_camerainspection_reason");
    EXPECT_TRUE(indexes_over("camera_camera", {"server_id", "status_id"}).empty());
    // The snapshot below has to be of the full schema, so the steps just undone are applied again
    // first.
    ex_->migrate_all();

    // Back to nothing and forwards again gives the same schema.
    const auto schema = fdb::inspect_schema(d());
    // "zero" undoes every camera step, and the tables go with them. The schema built a second time
    // must equal the first, which catches a way back that leaves something behind.
    ex_->migrate({{"camera", "zero"}});
    EXPECT_FALSE(d().table_exists("camera_camera"));
    EXPECT_FALSE(d().table_exists("camera_cameralistpreferences"));
    ex_->migrate_all();
    EXPECT_EQ(fdb::inspect_schema(d()), schema);
}

// A device list probes its table by recorder once per visible recorder: from each device
// history's second step on, PostgreSQL has a hash index of the recorder column beside the B-tree,
// and the step's way back takes it away again; elsewhere nothing changes.
TEST_P(CameraHistory, DeviceRecorderProbesHaveAHashIndexOnPostgreSQL) {
    const bool postgresql = d().engine() == fdb::Engine::PostgreSQL;
    for (const auto& [app, model] :
         std::vector<std::pair<std::string, std::string>>{{"audio", "audioinput"},
                                                          {"serialport", "serialport"},
                                                          {"softtrigger", "softtrigger"}}) {
        // For audio this gives the table "audio_audioinput" and the step
        // "0002_audioinput_server_hash_index".
        const std::string table = app + "_" + model;
        const std::string step = "0002_" + model + "_server_hash_index";
        ex_->migrate({{app, "0001_initial"}});
        // Taken at the first step, this list serves twice: as the base of what is expected after
        // the second step and as the goal of the way back.
        const auto before = fdb::inspect_schema(d()).at(table);
        ex_->migrate({{app, step}});
        auto expected = before;
        // On PostgreSQL one line is added and the B-tree line must be there already. On other
        // engines the expected list stays equal to the earlier one, so the step may change
        // nothing.
        if (postgresql) {
            EXPECT_THAT(before, ::testing::Contains("index " + table +
                                                    "_server_id_idx  USING btree (server_id)"));
            expected.push_back("index " + table + "_server_id_hash_idx  USING hash (server_id)");
        }
        EXPECT_THAT(fdb::inspect_schema(d()).at(table),
                    ::testing::UnorderedElementsAreArray(expected))
            << table;
        // Undoing the step must leave exactly the earlier lines, without the hash index and with
        // the B-tree still in place.
        ex_->migrate({{app, "0001_initial"}});
        EXPECT_THAT(fdb::inspect_schema(d()).at(table),
                    ::testing::UnorderedElementsAreArray(before))
            << table;
    }
}

TEST_P(CameraHistory, PreferenceRowsGoAcross0008AndOnlyInspectionRowsBelow0010) {
    to("0007_auto_20170505_1037");
    // The database is at 0007, so the layout is asked for as the one before 0008.
    const std::int64_t u = user(7, "viewer", "0008_data_removingpreferences");
    const std::vector<std::string> prefs{
        "camera_cameralistpreferences", "camera_camerainspectionlistpreferences",
        "camera_cameraeventlistpreferences", "camera_cameraalertlistpreferences"};
    // The filler puts 1 into required references, so the display types need a row with that key
    // for the preference rows.
    insert("event_eventdisplaytype", {{"id", Value(1)}, {"name", Value(std::string("Open"))}});
    insert("event_alertdisplaytype", {{"id", Value(1)}, {"name", Value(std::string("Open"))}});
    auto save_rows = [&](const std::string& next_step) {
        for (const auto& t : prefs) insert_filled(t, next_step, u);
    };
    save_rows("0008_data_removingpreferences");
    // Asserted before the move, as a table that was empty from the start would make the zero after
    // it worthless.
    for (const auto& t : prefs) ASSERT_EQ(rows(t), 1) << t;
    to("0008_data_removingpreferences");
    for (const auto& t : prefs) EXPECT_EQ(rows(t), 0) << t << " keeps a row across 0008";

    // 0008 has emptied the tables on the way up, so new rows are written at 0010, in the layout
    // before 0011.
    to("0010_data_removingpreferences_on_downgrade");
    save_rows("0011_auto_camera_lastrecordedvideo");
    // Only undoing 0010 lies between these two stops. It clears the inspection preferences and
    // leaves the one row in each of the other three tables.
    to("0009_auto_20170324_1305");
    EXPECT_EQ(rows("camera_camerainspectionlistpreferences"), 0);
    for (const char* t : {"camera_cameralistpreferences", "camera_cameraeventlistpreferences",
                          "camera_cameraalertlistpreferences"})
        EXPECT_EQ(rows(t), 1) << t << " lost its row below 0010";
}

// Adds a stored inspection without a user to the database fixture, for the way back to a layout in
// which the user is required.
class InspectionUserDowngrade : public CameraHistory {
  protected:
    // One camera with an inspection of no user at 0032.
    void inspection_without_user() {
        // The history goes to its end first, because the camera and the inspection below are saved
        // through the present records.
        ex_->migrate_all();
        d().execute("INSERT INTO " + q("inspection_inspectionstatus") + " (" + q("id") + ", " +
                    q("name") + ", " + q("isError") + ", " + q("isWarning") + ", " +
                    q("isDetached") + ") VALUES (1, 'Good', 0, 0, 0)");
        camera_rows();
        Camera c;
        c.server_id = 1;
        c.serverDeviceGuid = 1;
        c.name = "lobby";
        fdb::save(c);
        CameraInspection i;
        i.camera_id = c.id;
        i.status_id = 1;
        // A reason is stored so that the test can tell an untouched column from one that was
        // dropped and made again.
        i.reason = "Blocked lens";
        fdb::save(i);
        inspection_id_ = i.id;
    }
    // Reads the column by plain SQL, since it is also called at 0029, where the table no longer
    // fits the present record.
    Value stored_user() {
        return d()
            .query("SELECT " + q("user_id") + " FROM " + q("camera_camerainspection") + " WHERE " +
                       q("id") + " = :p1",
                   {Value(inspection_id_)})
            .at(0)
            .at(0);
    }
    std::int64_t inspection_id_ = 0;
};

// Tries the way back twice: without a user 1 it must stop before anything changes, and with one
// the null reference becomes 1.
TEST_P(InspectionUserDowngrade, GoingBackTo0029GivesUserOneOrStopsWithNothingChanged) {
    inspection_without_user();
    // No user 1: the plan stops before any step and says why.
    try {
        to("0029_merge_20241203_1116");
        FAIL() << "the downgrade went on without a user 1";
    } catch (const fdb::DatabaseError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("there is no user with id 1"));
    }
    // Stopping halfway would show here. The reason kept below proves more than the list of steps:
    // undoing 0031 and applying it again would have lost the text.
    EXPECT_TRUE(applied("0032_alter_camerainspection_reason"));
    EXPECT_TRUE(applied("0031_camerainspection_reason_alter_camerainspection_user"));
    EXPECT_TRUE(fdb::is_null(stored_user()));
    EXPECT_EQ(fdb::objects<CameraInspection>().get("id", Value(inspection_id_)).reason,
              std::optional<std::string>("Blocked lens"));

    // The refused move left the database at the end of the history, so the user is written in the
    // final layout.
    user(1, "admin");
    to("0029_merge_20241203_1116");
    EXPECT_FALSE(applied("0030_alter_camerainspection_user"));
    EXPECT_EQ(fdb::value_to_int(stored_user()), 1);
    // Copies the stored row with a null user. The other columns come from a row the table already
    // accepts, so the null is what must be refused. Any exception type will do.
    EXPECT_THROW(d().execute("INSERT INTO " + q("camera_camerainspection") + " (" + q("created") +
                             ", " + q("camera_id") + ", " + q("status_id") + ", " + q("user_id") +
                             ") SELECT " + q("created") + ", " + q("camera_id") + ", " +
                             q("status_id") + ", NULL FROM " + q("camera_camerainspection")),
                 std::exception)
        << "the user is required again";
}

// Steps 0026 and 0027 lie on one branch after 0025 and 0028 on the other, and 0029 joins them. The
// index must end with the same name whichever branch runs first.
TEST_P(CameraHistory, TheEventIndexHasItsFixedNameOnEitherBranchWhateverItWasCalled) {
    // Created before 0028, with a name of the database's own choosing.
    to("0027_alter_cameraimage_imagepath");
    EXPECT_FALSE(applied(k0028));
    // The name the index has before 0028, and the one that going back has to restore.
    const std::string generated = "camera_cameraevent_endTime_ackTime_idx";
    ASSERT_EQ(indexes_over("camera_cameraevent", {"endTime", "ackTime"}),
              std::vector<std::string>{generated});
    // Gives the index a name that no step knows, so 0028 cannot rely on the old name and must find
    // the index by its columns. Engines without a rename here drop it and create it again.
    if (d().engine() == fdb::Engine::PostgreSQL)
        d().execute("ALTER INDEX " + q(generated) + " RENAME TO " + q("camera_cameraevent_2f3a"));
    else if (d().engine() == fdb::Engine::MySQL)
        d().execute("ALTER TABLE " + q("camera_cameraevent") + " RENAME INDEX " + q(generated) +
                    " TO " + q("camera_cameraevent_2f3a"));
    else {
        d().execute("DROP INDEX " + q(generated));
        d().execute("CREATE INDEX " + q("camera_cameraevent_2f3a") + " ON " +
                    q("camera_cameraevent") + " (" + q("endTime") + ", " + q("ackTime") + ")");
    }
    // The merge needs both branches, so 0028 runs on this move.
    to("0029_merge_20241203_1116");
    EXPECT_EQ(indexes_over("camera_cameraevent", {"endTime", "ackTime"}),
              std::vector<std::string>{CameraEvent::INDEX_NAME});

    // Going back below 0028 gives the index the name it has before that step.
    to("0025_recording_schedule_update");
    EXPECT_EQ(indexes_over("camera_cameraevent", {"endTime", "ackTime"}),
              std::vector<std::string>{generated});

    // The other branch first: 0028 right after 0025, then 0026 and 0027.
    to(k0028);
    EXPECT_FALSE(applied("0026_cameraimage_imagedata"));
    EXPECT_EQ(indexes_over("camera_cameraevent", {"endTime", "ackTime"}),
              std::vector<std::string>{CameraEvent::INDEX_NAME});
    // Now 0026 and 0027 run after the rename, and the index must keep its fixed name through them.
    to("0029_merge_20241203_1116");
    EXPECT_TRUE(applied("0027_alter_cameraimage_imagepath"));
    EXPECT_EQ(indexes_over("camera_cameraevent", {"endTime", "ackTime"}),
              std::vector<std::string>{CameraEvent::INDEX_NAME});
}

// Stored camera alerts take their events' recorder, camera, end and acknowledgement when the
// alerts start keeping them: each of the four states, on two cameras of two recorders.
TEST_P(CameraHistory, StoredAlertsTakeTheirEventsStateWhenTheyStartKeepingIt) {
    // Kept as a name of its own because it serves as the target of the move and as the layout for
    // the rows written before it.
    const std::string step = "0036_cameraalert_kept_event_state";
    std::string previous;
    // Walks the camera steps in registry order and keeps the name before this one, so the test
    // starts directly in front of the step.
    for (const fdb::Migration* m : registry_.of("camera")) {
        if (m->name == step) break;
        previous = m->name;
    }
    to(previous);
    user(3, "operator", step);
    insert("camera_cameraeventtype",
           {{"id", Value(6)}, {"name", Value(std::string("Video loss"))}});
    camera_rows();
    // Recorders 7 and 8 differ from the camera keys 1 and 2, so a copy that mixed up the two
    // columns would show in the result.
    insert_filled("camera_camera", step, 3, {{"id", Value(1)}, {"server_id", Value(7)}});
    insert_filled("camera_camera", step, 3, {{"id", Value(2)}, {"server_id", Value(8)}});
    struct Case {
        std::int64_t event, camera, server;
        bool ended, acked;
    };
    // Covers each mix of ended and acknowledged once. Event 6 has ended without acknowledgement
    // and has to become "6 7 1 ended unacked".
    const std::vector<Case> cases = {{5, 1, 7, false, false},
                                     {6, 1, 7, true, false},
                                     {7, 2, 8, false, true},
                                     {8, 2, 8, true, true}};
    const Value when(fdb::now());
    // Alert keys start at 20, away from the event keys 5 to 8, so matching alerts to events by the
    // wrong key finds nothing.
    std::int64_t alert = 20;
    for (const Case& c : cases) {
        fdb::Row row = {{"id", Value(c.event)},
                        {"startTime", when},
                        {"details", Value(std::string())},
                        {"camera_id", Value(c.camera)},
                        {"cameraEventType_id", Value(6)},
                        {"server_id", Value(c.server)},
                        {"countInDuration", Value(0)}};
        // The times are added only where the case asks for them; a column left out stays null,
        // which is what open and unacknowledged mean.
        if (c.ended) row.emplace_back("endTime", when);
        if (c.acked) row.emplace_back("ackTime", when);
        insert("camera_cameraevent", row);
        // The slug is given because the filler would store the same empty text in every alert.
        insert_filled("camera_cameraalert", step, 3,
                      {{"id", Value(alert++)},
                       {"event_id", Value(c.event)},
                       {"slug", Value(fdb::generate_slug())}});
    }
    to(step);
    std::vector<std::string> kept;
    // Ordered by alert key, which is the order of the cases, so the lines can be compared as a
    // list.
    for (const auto& r :
         d().query("SELECT " + q("event_id") + ", " + q("server_id") + ", " + q("camera_id") +
                   ", " + q("eventOpen") + ", " + q("eventUnacked") + " FROM " +
                   q("camera_cameraalert") + " ORDER BY " + q("id")))
        kept.push_back(std::to_string(fdb::value_to_int(r[0])) + " " +
                       std::to_string(fdb::value_to_int(r[1])) + " " +
                       std::to_string(fdb::value_to_int(r[2])) + " " +
                       (fdb::value_to_bool(r[3]) ? "open" : "ended") + " " +
                       (fdb::value_to_bool(r[4]) ? "unacked" : "acked"));
    EXPECT_EQ(kept, (std::vector<std::string>{"5 7 1 open unacked", "6 7 1 ended unacked",
                                              "7 8 2 open acked", "8 8 2 ended acked"}));
    // The step also brings two indexes that begin with the user, one for open and one for
    // unacknowledged alerts.
    EXPECT_EQ(indexes_over("camera_cameraalert", {"user_id", "eventOpen", "camera_id"}),
              std::vector<std::string>{"camera_cameraalert_live_open_idx"});
    EXPECT_EQ(indexes_over("camera_cameraalert", {"user_id", "eventUnacked", "camera_id"}),
              std::vector<std::string>{"camera_cameraalert_live_unacked_idx"});
}

TEST_P(CameraHistory, EventIdentifiersStayAcrossTheWideningAndTheKeysTakeLargeOnes) {
    // Stops just before the event key is widened. The helpers below therefore name 0017, the step
    // about to run.
    to("0016_camera_alert_id");
    user(3, "operator", "0017_camera_event_id");
    insert("camera_cameraeventtype",
           {{"id", Value(6)}, {"name", Value(std::string("Video loss"))}});
    camera_rows();
    // No key is given; the first camera of an empty table gets 1, which is the camera the events
    // below point to.
    insert_filled("camera_camera", "0017_camera_event_id", 3);
    auto event = [&](std::int64_t id) {
        insert("camera_cameraevent", {{"id", Value(id)},
                                      {"startTime", Value(fdb::now())},
                                      {"details", Value(std::string())},
                                      {"camera_id", Value(1)},
                                      {"cameraEventType_id", Value(6)},
                                      {"server_id", Value(1)},
                                      {"countInDuration", Value(0)}});
    };
    // The keys are small, beyond 16 bits, and just below 2147483647, the largest signed 32-bit
    // value. Each event gets a comment, so the references are tested along with the keys.
    for (std::int64_t id : {5, 70000, 2147483000}) {
        event(id);
        insert("camera_cameraeventcomment", {{"created", Value(fdb::now())},
                                             {"comment", Value(std::string("seen"))},
                                             {"event_id", Value(id)},
                                             {"user_id", Value(3)}});
    }
    auto ids = [&](const std::string& table, const std::string& column) {
        std::vector<std::int64_t> out;
        for (auto& r :
             d().query("SELECT " + q(column) + " FROM " + q(table) + " ORDER BY " + q(column)))
            out.push_back(fdb::value_to_int(r.at(0)));
        return out;
    };
    const auto events = ids("camera_cameraevent", "id");
    // Makes sure the keys were stored as given before the step, so that a difference afterwards is
    // the step's doing.
    ASSERT_EQ(events, (std::vector<std::int64_t>{5, 70000, 2147483000}));
    to("0017_camera_event_id");
    EXPECT_EQ(ids("camera_cameraevent", "id"), events);
    // The comments still have to point to the same events after the key they refer to has changed
    // its type.
    EXPECT_EQ(ids("camera_cameraeventcomment", "event_id"), events);
    // Identifiers beyond 32 bits now fit, in the event and in the rows that point to it.
    const std::int64_t big = 5000000000;
    // The key must be accepted by the event table first; the history row then shows that the
    // referring column was widened with it.
    event(big);
    insert("camera_cameraeventhistory", {{"created", Value(fdb::now())},
                                         {"action_type", Value(std::string("ack"))},
                                         {"event_id", Value(big)},
                                         {"user_id", Value(3)}});
    EXPECT_EQ(ids("camera_cameraeventhistory", "event_id"), std::vector<std::int64_t>{big});
}

TEST_P(CameraHistory, CamerasOfEarlierReleasesGetSlugsOfTheirOwnAndAStampOnTheWay) {
    // At this step the camera has neither a slug nor the time stamp that is read further down.
    to("0012_auto_20180215_1104");
    camera_rows();
    // All three cameras share one name, so a slug made from the name alone would be the same for
    // each.
    for (int guid : {1, 2, 3})
        insert("camera_camera", {{"name", Value(std::string("cam"))},
                                 {"serverCameraId", Value(guid)},
                                 {"streams", Value(1)},
                                 {"lastStatusUpdate", Value(fdb::now())},
                                 {"createNewVideoLossEventWhenEnabled", Value(false)},
                                 {"createNewDisconnectEventWhenEnabled", Value(false)},
                                 {"model_id", Value(1)},
                                 {"server_id", Value(1)},
                                 {"status_id", Value(1)}});
    // Cut to whole seconds, as an engine may store the stamp without its fraction: a stamp of 10.7
    // kept as 10 would otherwise count as earlier than a start at 10.5.
    const auto before = std::chrono::time_point_cast<std::chrono::seconds>(fdb::now());
    to("0018_camera_lastsaveorupdate");
    std::set<std::string> slugs;
    for (auto& r : d().query("SELECT " + q("slug") + ", " + q("lastSaveOrUpdate") + " FROM " +
                             q("camera_camera"))) {
        // Checked before the conversion, and asserted so that a null ends the test here.
        ASSERT_FALSE(fdb::is_null(r.at(0)));
        slugs.insert(fdb::value_to_string(r.at(0)));
        ASSERT_FALSE(fdb::is_null(r.at(1)));
    }
    EXPECT_EQ(slugs.size(), 3u);
    // Three different slugs could still include one empty text, so that is ruled out on its own.
    EXPECT_FALSE(slugs.count(""));
    // The present records need the final layout, so the stamps are read through them only after
    // the rest of the steps.
    ex_->migrate_all();
    for (const auto& c : all_objects().all()) EXPECT_GE(c.lastSaveOrUpdate, before);
}

TEST_P(CameraHistory, ADatabaseOfTheOlderSystemIsMarkedAtStepThreeAndUpgrades) {
    // Builds the tables of step three and then deletes the camera's entries from the record of
    // applied steps. What is left is a database with the tables but no word of how they came
    // about.
    to("0003_auto_20160906_1235");
    d().execute("DELETE FROM " + q(fdb::MigrationRecorder::kTable) + " WHERE " + q("app") +
                " = 'camera'");
    fdb::MigrationCommandContext ctx;
    ctx.db = tdb_->db;
    // A logger without sinks writes nothing.
    ctx.logger = std::make_shared<spdlog::logger>("quiet");
    ctx.registry = &registry_;
    // Stands in for running the older tool: it does nothing and reports success.
    ctx.run_legacy_tool = [](const std::vector<std::string>&) { return 0; };
    // Names the application, its present step and the step at which an older database is to be
    // marked.
    ctx.manifest.LOCAL_APPS = {
        {"camera", "0032_alter_camerainspection_reason", "0003_auto_20160906_1235"}};
    ASSERT_EQ(fdb::transition_from_south(ctx), 0);
    // The mark must stop exactly at step three. Marking 0004 as well would leave its column out
    // for good, because the step would never run.
    EXPECT_TRUE(applied("0003_auto_20160906_1235"));
    EXPECT_FALSE(applied("0004_cameraevent_countinduration"));
    // A new executor starts from the records as they are after the marking, not from what the
    // earlier one may have seen.
    ex_ = std::make_unique<fdb::MigrationExecutor>(*tdb_->db, registry_, nullptr);
    ex_->migrate_all();
    EXPECT_TRUE(applied("0032_alter_camerainspection_reason"));
    // The marked database has to arrive at the same layout as one built from the first step on.
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(registry_), {"camera"}), IsEmpty());
    EXPECT_EQ(indexes_over("camera_cameraevent", {"endTime", "ackTime"}),
              std::vector<std::string>{CameraEvent::INDEX_NAME});
}

INSTANTIATE_TEST_SUITE_P(Engines, CameraHistory, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });
// The derived fixture is a suite of its own and needs its own list of engines; the one above does
// not reach it.
INSTANTIATE_TEST_SUITE_P(Engines, InspectionUserDowngrade,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

// The SQL Server statements of the widening and the rename, with the names its catalog gives.
TEST(CameraHistorySqlServer, WideningAndRenameMatchTheGoldenText) {
    // Collects the statements in the form of the stored text: a comment line with the step's name,
    // then each statement closed by a semicolon and a line end.
    std::ostringstream out;
    out << "-- 0016_camera_alert_id\n";
    // No table refers to the alert, so the lists of tables and columns are empty and only the
    // primary key is named.
    for (const auto& s : fdb::sqlserver_identity_sql(
             "camera_cameraalert", {}, {}, {.primary_key = "PK__camera_c__3213E83F1A2B"}, true, 0))
        out << s << ";\n";
    out << "-- 0017_camera_event_id\n";
    // Three tables refer to the event. The lists run side by side: the first table goes with the
    // first column, foreign key and index, so an entry must be added to all of them at the same
    // place.
    for (const auto& s : fdb::sqlserver_identity_sql(
             "camera_cameraevent",
             {"camera_cameraalert", "camera_cameraeventcomment", "camera_cameraeventhistory"},
             {"event_id", "event_id", "event_id"},
             {.primary_key = "PK__camera_c__3213E83F5C6D",
             .foreign_keys = {"camera_cameraalert_event_id_fk",
                              "camera_cameraeventcomment_event_id_fk",
                              "camera_cameraeventhistory_event_id_fk"},
             .indexes = {"camera_cameraalert_event_id_idx",
                         "camera_cameraeventcomment_event_id_idx",
                         "camera_cameraeventhistory_event_id_idx"}},
             true, 70000))
        out << s << ";\n";
    out << "-- " << k0028 << "\n"
        << fdb::sqlserver_rename_index_sql("camera_cameraevent",
                                           "camera_cameraevent_endTime_ackTime_idx",
                                           CameraEvent::INDEX_NAME)
        << ";\n";
    // The directory is joined to the file name when compiling, so the macro has to be a string
    // literal.
    std::ifstream golden(KN_CAMERA_GOLDEN_DIR "/sqlserver_widening_and_rename.sql");
    ASSERT_TRUE(golden) << "golden text missing";
    std::stringstream want;
    want << golden.rdbuf();
    // Compares the whole text, so a changed space or line end fails as well as a changed
    // statement.
    EXPECT_EQ(out.str(), want.str());
}

}  // namespace
}  // namespace kestrane::camera
