// Schema histories forwards and backwards, the identity widening, and the installer's schema
// commands, on every engine the test run provides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/db/commands.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/history.hpp"
#include "sample_models.hpp"
#include "test_database.hpp"

namespace {

namespace db = kestrane::framework::db;
using db::ColumnKind;
using db::MigrationKey;
using db::Value;
using db::testing::EngineParam;

using Schema = std::map<std::string, std::vector<std::string>>;

// Fixture that gives every test its own database on the engine under test, its own registry with
// the sample histories of people and library, and a logger writing to memory. Tests drive the
// schema through executor(), look at the result with inspect_schema and at the recorded steps with
// applied(). Since reg_ belongs to the fixture object, and gtest makes a new one for each test, a
// test may add histories of its own without others seeing them.
class MigrationsTest : public ::testing::TestWithParam<EngineParam> {
  protected:
    // GTEST_SKIP returns from this method only. A derived SetUp that calls it goes on running
    // afterwards, so it has to look at tdb_ itself before using the database.
    void SetUp() override {
        sample::register_models();
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        // Model-level calls such as db::save and db::objects name no database, so they depend on
        // this default; the executor and the raw statements are handed theirs.
        db::Database::set_default(tdb_->db);
        sample::add_migrations(reg_);
        logger_ = std::make_shared<spdlog::logger>(
            "installer", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        // Only the message text is written, without time or level, so tests can look for plain
        // substrings in log_.
        logger_->set_pattern("%v");
    }
    void TearDown() override { tdb_.reset(); }
    db::Database& database() { return *tdb_->db; }
    // A new executor for every call, so nothing it may hold about the applied steps carries over
    // from one migrate to the next, and steps a test has just added to reg_ are there when it is
    // built.
    db::MigrationExecutor executor() { return db::MigrationExecutor(database(), reg_, logger_); }
    std::set<MigrationKey> applied() { return executor().applied(); }

    std::unique_ptr<db::testing::TestDatabase> tdb_;
    db::MigrationRegistry reg_;
    // Declared before logger_, whose sink keeps a reference to this stream: members are destroyed
    // in reverse order, so the logger goes before the stream it writes to.
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
};

// The schema built in one go is the reference. The same history is then undone completely,
// replayed one step at a time, and undone in part and completed again; whenever all steps are
// applied, the schema text must equal the reference, so a backwards operation that leaves
// something behind, or loses something, shows up as a difference.
TEST_P(MigrationsTest, StepByStepAndRoundTripsLeaveTheFreshSchema) {
    executor().migrate_all();
    Schema fresh = db::inspect_schema(database());
    ASSERT_EQ(fresh.size(), 10u);
    EXPECT_TRUE(fresh.count("library_book"));
    // Keys are constraints (deferred where the engine can); "do nothing" keys are not.
    const std::string deferred = GetParam().engine == db::Engine::PostgreSQL ? " deferred" : "";
    EXPECT_THAT(fresh["library_book"],
                ::testing::IsSupersetOf({"foreign key author_id -> people_person.id" + deferred,
                                         "foreign key shelf_id -> library_shelf.id" + deferred}));
    EXPECT_THAT(fresh["library_review"],
                ::testing::Not(::testing::Contains(::testing::StartsWith("foreign key"))));

    // Back to nothing: every table goes, the dependent application first.
    auto steps = executor().migrate({{"people", "zero"}, {"library", "zero"}});
    ASSERT_FALSE(steps.empty());
    // Position of a step in the plan, or steps.size() when it is absent. An absent step on the
    // left of EXPECT_LT therefore fails the comparison instead of passing as an early one.
    auto pos = [&](const std::string& app, const std::string& name) {
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (steps[i].migration->app == app && steps[i].migration->name == name) return i;
        return steps.size();
    };
    EXPECT_EQ(steps.size(), 5u);
    // The two histories interleave: people's second step depends on library's second, while
    // library's first depends on people's first. Undoing one application entirely and then the
    // other would break one of these dependencies, so the plan has to order single steps, not
    // applications.
    EXPECT_LT(pos("people", "0002_person_nickname"), pos("library", "0002_book_rating"))
        << "dependents first";
    EXPECT_LT(pos("library", "0001_initial"), pos("people", "0001_initial"));
    EXPECT_TRUE(db::inspect_schema(database()).empty());
    EXPECT_TRUE(applied().empty());

    // One migration at a time, in dependency order.
    const std::vector<MigrationKey> order{{"people", "0001_initial"},
                                          {"library", "0001_initial"},
                                          {"library", "0002_book_rating"},
                                          {"people", "0002_person_nickname"},
                                          {"library", "0003_longer_title"}};
    // Exactly one step per call shows that the list is in dependency order. A step whose
    // dependency was still owed would bring it along and give 2, as library's first migration does
    // on an empty database.
    for (auto& k : order) EXPECT_EQ(executor().migrate({k}).size(), 1u) << k.second;
    EXPECT_EQ(db::inspect_schema(database()), fresh);

    // Partly back and forwards again.
    executor().migrate({{"library", "0001_initial"}});
    // Only library was named as a target, yet a people step must go too, because it depends on
    // library's 0002_book_rating, which this call undoes.
    EXPECT_FALSE(applied().count({"people", "0002_person_nickname"}))
        << "its dependency was undone";
    EXPECT_NE(db::inspect_schema(database()), fresh);
    executor().migrate_all();
    EXPECT_EQ(db::inspect_schema(database()), fresh);
    EXPECT_EQ(applied().size(), order.size());

    // The history's final layout matches the models' metadata.
    db::ProjectState end;
    // Replays the operations on an in-memory state only; the database is not touched. The order
    // matters here as well, since a later operation may alter a table that an earlier one has to
    // have put into the state.
    for (auto& k : order)
        for (auto& op : reg_.find(k.first, k.second)->operations) op->state_forwards(end);
    for (const db::ModelMeta* m :
         {&sample::Book::meta(), &sample::Person::meta(), &sample::Tag::meta()}) {
        auto model = m->table_def();
        const auto& hist = end.table(m->table);
        // Equal counts come first because the loop below walks the model's columns only: a column
        // that exists just in the history would otherwise go unnoticed.
        ASSERT_EQ(model.columns.size(), hist.columns.size()) << m->table;
        for (auto& c : model.columns) {
            const db::ColumnDef* h = hist.column(c.name);
            ASSERT_TRUE(h) << m->table << "." << c.name;
            EXPECT_EQ(h->kind, c.kind) << c.name;
            EXPECT_EQ(h->null, c.null) << c.name;
            EXPECT_EQ(h->max_length, c.max_length) << c.name;
            // Index and unique are compared as one property, since a unique column is backed by an
            // index anyway. A column marked unique in the history and both unique and indexed in
            // the model gives true on both sides and counts as equal.
            EXPECT_EQ(h->index || h->unique, c.index || c.unique) << c.name;
        }
    }
}

// Stops the history at library's first step, writes rows into the old layout, then lets the
// remaining steps run over them. This is how a data step meets rows in an existing installation,
// which a migration of an empty database would not show.
TEST_P(MigrationsTest, DependenciesAcrossApplicationsAndDataStepsRun) {
    // Asking for library's first migration brings people's first one along.
    auto steps = executor().migrate({{"library", "0001_initial"}});
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].migration->app, "people");
    // Rows written at this point of history (a soft-deleted one included) get the data step.
    auto& d = database().dialect();
    database().execute("INSERT INTO " + d.quote("people_person") + " (" + d.quote("name") + ", " +
                           d.quote("slug") + ", " + d.quote("created") + ") VALUES (:p1, :p2, " +
                           d.bind_expr(ColumnKind::DateTime, ":p3") + ")",
                       {"Ann", "s", d.bind_value(ColumnKind::DateTime, db::now())});
    db::MigrationContext ctx(database(), nullptr);
    // The layout just before 0002_book_rating, which is what the database holds now. The rows
    // cannot be saved through sample::Book, because that model already has the rating column,
    // which this database does not have yet.
    db::ProjectState st = executor().state_before(*reg_.find("library", "0002_book_rating"));
    ctx.set_state(&st);
    // A row from the context is a list of name and value pairs, so this takes the value of the
    // first column of the only person, read back instead of assuming which id the engine gave.
    auto person_id = db::value_to_int(ctx.rows("people_person").at(0).at(0).second);
    for (int pages : {250, 40}) {
        ctx.insert("library_book", {{"title", "t"},
                                    {"code", "c"},
                                    {"pages", pages},
                                    {"copies_sold", 0},
                                    {"in_print", true},
                                    {"featured", false},
                                    {"meta_info", "{}"},
                                    {"cover", db::Blob{}},
                                    {"author_id", person_id},
                                    {"removalDate", pages == 40 ? Value(db::now()) : Value()}});
    }
    executor().migrate_all();
    auto books = db::objects<sample::Book>().order_by({"pages"}).all();
    ASSERT_EQ(books.size(), 2u);
    // Ordered by pages, the 40-page book comes first. The data step yields pages / 100, so 40
    // gives 0.4 and 250 gives 2.5. The 40-page row is the one with a removalDate: had the step
    // passed over soft-deleted rows, its rating would not be 0.4.
    EXPECT_DOUBLE_EQ(books[0].rating, 0.4);
    EXPECT_DOUBLE_EQ(books[1].rating, 2.5);
    // Undoing the step keeps the rows; the added column goes.
    executor().migrate({{"library", "0001_initial"}});
    EXPECT_EQ(db::value_to_int(
                  database().query("SELECT COUNT(*) FROM " + d.quote("library_book")).at(0).at(0)),
              2);
    // Indexing the temporary map yields a reference into it, so the list is copied here by plain
    // auto; a reference would dangle once the statement ends.
    auto columns = db::inspect_schema(database())["library_book"];
    // The blank after the name is part of the prefix, so a column whose name merely begins with
    // "rating" would not match.
    EXPECT_FALSE(std::any_of(columns.begin(), columns.end(), [](const std::string& c) {
        return c.rfind("column rating ", 0) == 0;
    }));
}

// Needs no database: the registry alone decides. Dependencies are worked out at the time of asking
// from what is registered by then, so the same alerts step gives one dependency, then an error,
// then two, as the devices history grows.
TEST(MigrationRegistryTest, LaterDependenciesCountOnceTheirHistoryIsRegistered) {
    auto keys = [](const db::MigrationRegistry& r) {
        std::vector<std::string> out;
        for (auto& [app, name] : r.dependencies(*r.find("alerts", "0001_initial")))
            out.push_back(app + "." + name);
        return out;
    };
    db::MigrationRegistry reg;
    reg.add({.app = "alerts",
             .name = "0001_initial",
             .dependencies = {{"people", "0001_initial"}},
             .later_dependencies = {{"devices", "0002_wiring"}}});
    // Registered after the alerts step that depends on it, so add has to accept dependencies on
    // steps that are not known yet.
    reg.add({.app = "people", .name = "0001_initial"});
    // Without any step of the later history the dependency is left out.
    EXPECT_THAT(keys(reg), ::testing::ElementsAre("people.0001_initial"));
    // Once that history exists its step is a dependency, and a step it lacks is an error.
    reg.add({.app = "devices", .name = "0001_initial"});
    EXPECT_THROW(keys(reg), db::DatabaseError);
    reg.add({.app = "devices", .name = "0002_wiring"});
    EXPECT_THAT(keys(reg), ::testing::ElementsAre("people.0001_initial", "devices.0002_wiring"));
}

TEST_P(MigrationsTest, IrreversibleDataStepRefusesToGoBack) {
    // RunCode gets a forwards function only, so there is nothing to run when the step is to be
    // undone.
    reg_.add({.app = "extra",
              .name = "0001_once",
              .operations = {db::RunCode([](db::MigrationContext&) {})}});
    executor().migrate({{"extra", "0001_once"}});
    EXPECT_THROW(executor().migrate({{"extra", "zero"}}), db::DatabaseError);
    // The record has to survive the refusal. Were it removed, the step would count as owed and its
    // code would run a second time on the next migrate.
    EXPECT_TRUE(applied().count({"extra", "0001_once"}));
}

// Two views of the same rows are compared: applied() from the executor, which translates a step's
// former name to its present one, and rec.applied(), which gives the names as they are stored.
TEST_P(MigrationsTest, RecordsOfRenamedStepsCountAsApplied) {
    reg_.add({.app = "extra", .name = "0001_initial", .operations = {}});
    reg_.add({.app = "extra", .name = "0002_framework_upgrade", .operations = {}});
    db::MigrationRecorder rec(database());
    rec.record_applied("extra", "0001_initial");
    rec.record_applied("extra", "0002_web_upgrade");
    rec.record_applied("extra", "0099_gone_elsewhere");
    auto a = applied();
    EXPECT_TRUE(a.count({"extra", "0002_framework_upgrade"}));
    // An empty plan shows that the former name satisfies the step, so it is not run again on a
    // database that recorded it under 0002_web_upgrade.
    EXPECT_TRUE(executor().plan({{"extra", "0002_framework_upgrade"}}).empty());
    executor().migrate({{"extra", "0001_initial"}});
    auto raw = rec.applied();
    // Undoing the step must delete the row under the name it was stored with. Deleting only
    // 0002_framework_upgrade would leave the old row, and the undone step would go on counting as
    // applied.
    EXPECT_FALSE(raw.count({"extra", "0002_web_upgrade"})) << "the recorded row itself is removed";
    EXPECT_TRUE(raw.count({"extra", "0099_gone_elsewhere"}))
        << "rows of other steps are left alone";
}

// A step a later build places before steps a database has already taken is still applied.
TEST_P(MigrationsTest, StepAddedInsideAnAppliedHistoryIsStillOwed) {
    // A table with nothing but its key: for this test it only matters whether the table is there.
    auto table = [](const char* name) {
        return db::CreateModel(
            {.name = name,
             .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true}}});
    };
    reg_.add({.app = "owed", .name = "0001_initial", .operations = {table("owed_a")}});
    reg_.add({.app = "owed", .name = "0002_middle", .operations = {table("owed_b")}});
    reg_.add({.app = "owed", .name = "0003_last", .operations = {table("owed_c")}});
    executor().migrate_all();
    // The database as the older build left it: 0001 and 0003 only.
    database().execute("DROP TABLE " + database().dialect().quote("owed_b"));
    // The record goes together with the table. With the record left, the step would not be owed;
    // with the table left, running the step again would fail because the table exists.
    db::MigrationRecorder(database()).record_unapplied("owed", "0002_middle");
    // Being at the newest step is not enough to be up to date: 0003_last is recorded, yet the plan
    // towards it must still contain the gap before it, and nothing but that gap.
    auto steps = executor().plan(executor().leaf_targets());
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].migration->name, "0002_middle");
    EXPECT_FALSE(steps[0].backwards);
    // Going back to a point before the owed step does not take it.
    EXPECT_THAT(executor().plan({{"owed", "0001_initial"}}),
                ::testing::Each(::testing::Field(&db::PlanStep::backwards, true)));
    executor().migrate_all();
    EXPECT_TRUE(database().table_exists("owed_b"));
    EXPECT_TRUE(applied().count({"owed", "0002_middle"}));
    EXPECT_TRUE(executor().plan(executor().leaf_targets()).empty());
}

// Histories for the identity widening: a parent table and a table referring to it.
void add_identity_history(db::MigrationRegistry& r) {
    r.add({.app = "ident",
           .name = "0001_initial",
           .operations = {
               db::CreateModel(
                   {.name = "ident_parent",
                    .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                                {.name = "name", .kind = ColumnKind::Char, .max_length = 20}}}),
               db::CreateModel(
                   {.name = "ident_child",
                    .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                                {.name = "parent_id",
                                 .kind = ColumnKind::Int32,
                                 .index = true,
                                 .references = "ident_parent"}}})}});
    // The referring column has to be widened along with the key. With parent_id left at 32 bits, a
    // child could not refer to a parent whose id lies above that range.
    r.add({.app = "ident",
           .name = "0002_bigint",
           .operations = {db::AlterIdentityFieldToBigInt(
               "parent", "id", {.name = "id", .kind = ColumnKind::BigAutoId, .primary_key = true},
               "ident_parent", {"ident_child"}, {"parent_id"})}});
}

TEST_P(MigrationsTest, AlterIdentityFieldToBigIntWidensAndNarrows) {
    add_identity_history(reg_);
    executor().migrate({{"ident", "0001_initial"}});
    db::Database& dbx = database();
    auto& d = dbx.dialect();
    // Without an id the engine's identity chooses one; with an id the row gets exactly that value.
    // The test needs both, to see what the identity hands out next and to place a row beyond 32
    // bits.
    auto insert_parent = [&](std::optional<long long> id) {
        if (id)
            dbx.execute("INSERT INTO " + d.quote("ident_parent") + " (" + d.quote("id") + ", " +
                            d.quote("name") + ") VALUES (:p1, :p2)",
                        {Value(static_cast<std::int64_t>(*id)), "x"});
        else
            dbx.execute("INSERT INTO " + d.quote("ident_parent") + " (" + d.quote("name") +
                            ") VALUES (:p1)",
                        {"x"});
    };
    auto max_id = [&] {
        return db::value_to_int(
            dbx.query("SELECT MAX(" + d.quote("id") + ") FROM " + d.quote("ident_parent"))
                .at(0)
                .at(0));
    };
    // The identity hands out 1 and 2 here, and the child below refers to 2. That child is the row
    // which must survive both directions.
    insert_parent(std::nullopt);
    insert_parent(std::nullopt);
    dbx.execute(
        "INSERT INTO " + d.quote("ident_child") + " (" + d.quote("parent_id") + ") VALUES (:p1)",
        {Value(2)});

    executor().migrate({{"ident", "0002_bigint"}});
    // After the change the identity continues after the highest id, and 64-bit values fit.
    insert_parent(std::nullopt);
    EXPECT_EQ(max_id(), 3);
    // Above 2,147,483,647, the highest signed 32-bit value, so neither the parent's id nor the
    // child's parent_id could take it before the change.
    const long long big = 3'000'000'000LL;
    insert_parent(big);
    dbx.execute(
        "INSERT INTO " + d.quote("ident_child") + " (" + d.quote("parent_id") + ") VALUES (:p1)",
        {Value(static_cast<std::int64_t>(big))});
    if (GetParam().engine == db::Engine::PostgreSQL) {
        // On PostgreSQL an id given explicitly does not move the sequence, which would hand out 4
        // next. Setting it from the table makes the next id 3,000,000,001, which a sequence still
        // limited to integer could not give.
        for (auto& sql : d.set_sequence("ident_parent", "id")) dbx.query(sql);
        insert_parent(std::nullopt);
        EXPECT_EQ(max_id(), big + 1) << "the sequence itself went to 64 bits";
        auto schema = db::inspect_schema(dbx);
        EXPECT_THAT(schema["ident_child"], ::testing::Contains("column parent_id bigint not null"));
        EXPECT_THAT(schema["ident_parent"], ::testing::Contains("column id bigint not null"));
    }

    // Backwards: rows above the 32-bit range go, and the identity follows the remaining rows.
    executor().migrate({{"ident", "0001_initial"}});
    // Parents 1, 2 and 3 remain, and of the two children only the one referring to 2, since the
    // other pointed at a removed parent.
    EXPECT_EQ(max_id(), 3);
    EXPECT_EQ(
        db::value_to_int(dbx.query("SELECT COUNT(*) FROM " + d.quote("ident_child")).at(0).at(0)),
        1);
    insert_parent(std::nullopt);
    // The identity must come down with the rows: after 1, 2 and 3 the next id is 4. Had it stayed
    // beyond three billion, the insert would not fit the narrowed column.
    EXPECT_EQ(max_id(), 4);
    if (GetParam().engine == db::Engine::PostgreSQL) {
        auto schema = db::inspect_schema(dbx);
        EXPECT_THAT(schema["ident_child"],
                    ::testing::Contains("column parent_id integer not null"));
        EXPECT_THAT(schema["ident_parent"],
                    ::testing::Contains("sequence ident_parent_id_seq integer"));
    }
}

// ---- installer commands ----

class CommandsTest : public MigrationsTest {
  protected:
    // Extends the migration fixture with what the installer commands read from their context:
    // seeds, a site folder, this build's manifest and a legacy tool. The commands take only their
    // arguments, so everything else has to be set before a test calls one.
    void SetUp() override {
        MigrationsTest::SetUp();
        // Reached after a skip in the base SetUp too, and then there is no database to put into
        // the context.
        if (!tdb_) return;
        // The process id keeps test runs at the same time apart. The name of a parameterized test
        // contains a slash, so this is a nested path, which create_directories below makes
        // together with its parents.
        dir_ = std::filesystem::temp_directory_path() /
               ("kn_cmd_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "site");
        std::filesystem::create_directories(dir_ / "pkg");
        seeds_.add("library",
                   [this](db::Database& d, const std::shared_ptr<spdlog::logger>& l) {
                       seeded_.push_back("library");
                       db::fill_static_data<sample::Format>(sample::formats(), l, d);
                   },
                   {&sample::Format::meta()});
        seeds_.add("settings", [this](db::Database&, const std::shared_ptr<spdlog::logger>&) {
            seeded_.push_back("settings");
        });
        seeds_.add("organization", [this](db::Database&, const std::shared_ptr<spdlog::logger>&) {
            seeded_.push_back("organization");
        });
        // The library seed is registered first but not named here. The named ones run in this
        // order and library follows them, which the test of new_migrations_command checks through
        // seeded_.
        seeds_.set_order({"settings", "organization"});
        db::MigrationCommandContext ctx;
        ctx.db = tdb_->db;
        ctx.logger = logger_;
        // The registry and the seeds are passed by address, and the legacy callback captures this
        // fixture, so the context must not outlive the test.
        ctx.registry = &reg_;
        ctx.seeds = &seeds_;
        ctx.site_root = dir_ / "site";
        ctx.manifest = this_build();
        // No program is started: the first argument is noted and legacy_status_ returned, so a
        // test chooses beforehand whether the legacy run succeeds.
        ctx.run_legacy_tool = [this](const std::vector<std::string>& args) {
            legacy_calls_.push_back(args.at(0));
            return legacy_status_;
        };
        db::set_migration_command_context(ctx);
    }
    void TearDown() override {
        // Cleared before anything else, while the members it points to still exist, and before the
        // base class gives up the database.
        db::set_migration_command_context({});
        std::filesystem::remove_all(dir_);
        MigrationsTest::TearDown();
    }
    // The manifest of the running build, which tests copy and change where needed. In LOCAL_APPS
    // the entry after the application's name is the step that application is to be at, here the
    // last of each history.
    static db::Manifest this_build() {
        db::Manifest m;
        m.REVISION = "2600000007";
        m.INITIAL_CURRENT_MIGRATION_FILENAME = "0001_initial";
        m.LOCAL_APPS = {{"library", "0003_longer_title", "0001_initial"},
                        {"people", "0002_person_nickname", ""}};
        return m;
    }
    std::filesystem::path dir_;
    db::InitialDataRegistry seeds_;
    std::vector<std::string> seeded_;
    std::vector<std::string> legacy_calls_;
    // Zero is success; any test that wants the legacy run to fail sets another value before
    // calling the command.
    int legacy_status_ = 0;
};

TEST_P(CommandsTest, NewMigrationsBuildsTheSchemaAndSeedsInOrder) {
    EXPECT_EQ(db::new_migrations_command({"-v", "2", "--noinput"}), 0);
    EXPECT_EQ(applied().size(), 5u);
    EXPECT_EQ(seeded_, (std::vector<std::string>{"settings", "organization", "library"}));
    EXPECT_THAT(log_.str(), ::testing::HasSubstr("Configuring new database..."));
    sample::Format f{.name = "next"};
    db::save(f);
    // The model is saved without an id, so the engine chooses it. Getting 4 means the identity
    // continues after the seeded formats instead of running into their ids.
    EXPECT_EQ(f.id, 4) << "sequence moved past the seeded rows";
    // Running it again is harmless; update does the same work when nothing is outstanding.
    EXPECT_EQ(db::update_migrations_command({}), 0);
    EXPECT_THAT(log_.str(), ::testing::HasSubstr("Updating migrations..."));
    EXPECT_THAT(log_.str(), ::testing::HasSubstr("south transition: NONE"));
}

// A value out of range, one that is no number and one that is missing all throw, unlike a failed
// migration, for which the command returns ABORT_MIGRATION_CODE.
TEST_P(CommandsTest, VerbosityOutsideItsRangeIsAUsageError) {
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"-v", "5"}, {"--verbosity", "x"}, {"-v"}})
        EXPECT_THROW(db::update_migrations_command(bad), std::invalid_argument);
    // Words and options the parser does not know are passed over without an error; only the
    // verbosity and --noinput take effect.
    auto o = db::parse_migration_options({"ignored", "-v", "3", "--noinput", "--other"});
    EXPECT_EQ(o.verbosity, 3);
    EXPECT_FALSE(o.interactive);
    // The 2 belongs to -v and has to be dropped with it, or it would be taken for a second folder.
    EXPECT_EQ(db::positional_params({"folder", "-v", "2"}), std::vector<std::string>{"folder"});
}

TEST_P(CommandsTest, CompareManifestsAndTransitionCheck) {
    auto pkg = (dir_ / "pkg").string();
    struct Case {
        std::optional<std::string> revision;  // nullopt: no manifest file
        std::string raw;                      // written as is when not empty
        int compare;
    };
    // An equal or higher revision gives 1. A lower one gives 0, and so does whatever cannot be
    // compared: a revision that is not a number, a missing file, or a file that is not valid JSON.
    const std::vector<Case> cases{{"2600000008", "", 1}, {"2600000007", "", 1},
                                  {"2500000000", "", 0}, {"26x", "", 0},
                                  {std::nullopt, "", 0}, {std::nullopt, "{not json", 0}};
    for (auto& c : cases) {
        // Without this the case with no manifest would still find the one written by the case
        // before it.
        std::filesystem::remove(dir_ / "pkg" / db::kNewManifestFile);
        if (c.revision) {
            db::Manifest m = this_build();
            m.REVISION = *c.revision;
            db::write_manifest(dir_ / "pkg", m);
        } else if (!c.raw.empty()) {
            // The temporary stream closes at the end of the statement, so the text is in the file
            // before the command reads it.
            std::ofstream(dir_ / "pkg" / db::kNewManifestFile) << c.raw;
        }
        EXPECT_EQ(db::compare_manifests_command({pkg}), c.compare) << c.revision.value_or(c.raw);
    }
    EXPECT_THAT(log_.str(),
                ::testing::HasSubstr("Comparing current 2600000007 and new 2600000008"));

    // Downgrade to a version of the older migration system, and upgrade from it.
    db::Manifest old = this_build();
    old.REVISION = "100";
    old.INITIAL_CURRENT_MIGRATION_FILENAME.reset();
    db::write_manifest(dir_ / "pkg", old);
    // The missing INITIAL_CURRENT_MIGRATION_FILENAME marks the older migration system, not the low
    // revision: with the same revision of 100 and the field filled in, the answer below changes
    // from -1 to 0.
    EXPECT_EQ(db::transition_south_check_command({pkg}), -1);
    old.INITIAL_CURRENT_MIGRATION_FILENAME = "0001_initial";
    db::write_manifest(dir_ / "pkg", old);
    EXPECT_EQ(db::transition_south_check_command({pkg}), 0);
    db::Manifest newer = this_build();
    newer.REVISION = "2700000000";
    db::write_manifest(dir_ / "pkg", newer);
    EXPECT_EQ(db::transition_south_check_command({pkg}), 0);
    database().execute("CREATE TABLE south_migrationhistory (id integer)");
    // The package is the one that has just given 0, so the table of the older system alone turns
    // the answer to 1. A folder without a manifest still gives 0, even with that table present.
    EXPECT_EQ(db::transition_south_check_command({pkg}), 1);
    EXPECT_EQ(db::transition_south_check_command({(dir_ / "nowhere").string()}), 0);
}

TEST_P(CommandsTest, UpdateSwitchesFromTheOlderHistoryFirst) {
    // A database left by the older migration system: tables exist, only its history table.
    executor().migrate({{"library", "0001_initial"}});
    auto& d = database().dialect();
    database().execute("DROP TABLE " + d.quote(db::MigrationRecorder::kTable));
    database().execute("CREATE TABLE south_migrationhistory (id integer)");
    db::Manifest newer = this_build();
    db::write_manifest(dir_ / "site", newer);
    EXPECT_EQ(db::update_migrations_command({}), 0);
    // The legacy tool runs exactly once, before this system takes over. All 5 steps then count as
    // applied, including the two initial ones, whose tables already existed and could not have
    // been created again.
    EXPECT_EQ(legacy_calls_, std::vector<std::string>{"update_migrations"});
    EXPECT_EQ(applied().size(), 5u);
    EXPECT_TRUE(db::inspect_schema(database()).count("library_book"));

    // A failing legacy tool stops the update with the abort code.
    database().execute("DROP TABLE " + d.quote(db::MigrationRecorder::kTable));
    // With the record table dropped again, the update takes the path through the legacy tool once
    // more, and this time the tool reports failure.
    legacy_status_ = 3;
    EXPECT_EQ(db::update_migrations_command({}), db::ABORT_MIGRATION_CODE);
    EXPECT_THAT(log_.str(), ::testing::HasSubstr("Failed to update legacy migrations"));
}

TEST_P(CommandsTest, DowngradeGoesBackToTheOtherManifestsTargets) {
    ASSERT_EQ(db::new_migrations_command({}), 0);
    db::Manifest older = this_build();
    older.REVISION = "2500000000";
    // The targets ask for library's third step and people's second to be undone. Library's second
    // stays, as people's second step depends on it and not the other way round.
    older.LOCAL_APPS = {{"library", "0002_book_rating", ""}, {"people", "0001_initial", ""}};
    db::write_manifest(dir_ / "pkg", older);
    EXPECT_EQ(db::downgrade_migrations_command({(dir_ / "pkg").string(), "-v", "1"}), 0);
    auto a = applied();
    EXPECT_TRUE(a.count({"library", "0002_book_rating"}));
    EXPECT_FALSE(a.count({"library", "0003_longer_title"}));
    EXPECT_FALSE(a.count({"people", "0002_person_nickname"}));
    // An unknown target is an error that aborts with 111.
    older.LOCAL_APPS = {{"library", "0099_future", ""}};
    db::write_manifest(dir_ / "pkg", older);
    EXPECT_EQ(db::downgrade_migrations_command({(dir_ / "pkg").string()}),
              db::ABORT_MIGRATION_CODE);
    // Without a manifest anywhere the command fails with the abort code too.
    EXPECT_EQ(db::downgrade_migrations_command({(dir_ / "empty").string()}),
              db::ABORT_MIGRATION_CODE);
}

// Covers the MigrationsTest case further down as well, because gtest combines tests and parameters
// only once the program has started, whatever their order in the source. CommandsTest is a suite
// of its own and needs its own instantiation, although it derives from this fixture.
INSTANTIATE_TEST_SUITE_P(Engines, MigrationsTest, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });
// The shared history helpers: the layout the histories end with matches today's models (and a
// drift is named), and the printed CreateModel text of a model is what its step would say.
TEST_P(MigrationsTest, HistoryHelpersCompareAndPrintTheModels) {
    db::ProjectState end = db::history::end_state(reg_);
    EXPECT_THAT(db::history::drift(end, {"people", "library"}), ::testing::IsEmpty());
    EXPECT_EQ(db::history::models_of(end).size(), 9u);
    // Alters only the in-memory state to produce two kinds of drift: a column that differs,
    // reported by table and column, and a model without a table, reported by application and
    // model.
    end.table("library_book").column("title")->max_length = 10;
    end.tables.erase("library_format");
    EXPECT_THAT(db::history::drift(end, {"people", "library"}),
                ::testing::UnorderedElementsAre(
                    "library_book.title: max length 10 in the history, 250 in the model",
                    "library.Format: no history creates its table library_format"));

    const std::string text = db::history::create_model_text(sample::Book::meta());
    // Only telling fragments are checked, so the layout of the printed text may change. The last
    // two show that a model's text also includes the table linking its books to tags.
    for (const char* part :
         {"{.name = \"library_book\"", "id()", "chr(\"title\", 250)",
          "col(\"pages\", ColumnKind::Int32, false, true)", "fk(\"author_id\", \"people_person\")",
          "fk(\"shelf_id\", \"library_shelf\", true)",
          "col(\"removalDate\", ColumnKind::DateTime, true)", "{.name = \"library_book_tags\"",
          "fk(\"tag_id\", \"library_tag\")"})
        EXPECT_THAT(text, ::testing::HasSubstr(part)) << text;
}

INSTANTIATE_TEST_SUITE_P(Engines, CommandsTest, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace
