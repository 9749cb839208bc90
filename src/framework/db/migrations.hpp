// Schema histories: per application an ordered list of named migrations with dependencies
// (also across applications). Operations describe the schema of their own point in history and
// never read today's models; the executor moves forwards or backwards to targets and records
// (application, name, time) of every applied step in the table `framework_migrations`.
//
// Registries are filled at start-up and read-only afterwards. An executor is used by one thread.
//
// How calls fail and what is atomic:
// - Every failure is an exception: DatabaseError for what the data layer finds itself (unknown
//   target "no migration app.name", unknown dependency, circular dependencies, a column or table
//   an operation names that its point in the history does not have, a data step without a way
//   back when going back, rows left breaking a foreign key), soci::soci_error for what the
//   engine refuses. Plans are checked before anything runs; operations are checked as they run.
// - One migration is atomic (its operations, its deferred constraints and its record together)
//   only where the engine has transactional DDL (SQLite, PostgreSQL) and the migration is
//   `atomic`. On MySQL/MariaDB every DDL statement commits at once: a failing migration leaves
//   the operations before the failure applied and the migration unrecorded; fix the cause and
//   run again (or restore). A run of several migrations is never atomic as a whole: the ones
//   before a failure stay applied and recorded.
// - Foreign-key constraints are made by the operations from `ColumnDef::references` and exist
//   while both tables do; they are added at the end of each migration, so a migration may
//   create its tables in any order. While a run lasts, this thread's session does not check
//   constraints on SQLite and MySQL (tables are rebuilt or created under their references); at
//   the end of the run SQLite lists the rows that break one and the run fails if there are any.
//   Inside a migration on PostgreSQL constraints are checked at once, not at commit.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/db/dialect.hpp"

namespace kestrane::framework::db {

// Every table at one point of the histories, by table name.
struct ProjectState {
    std::map<std::string, TableDef> tables;
    const TableDef& table(const std::string& name) const;
    TableDef& table(const std::string& name);
};

// What operations and data steps work with: the connection, the dialect and the historical
// layout of the tables at this point.
class MigrationContext {
  public:
    MigrationContext(Database& db, std::shared_ptr<spdlog::logger> logger)
        : db_(db), logger_(std::move(logger)) {}
    Database& db() { return db_; }
    const Dialect& dialect() const { return db_.dialect(); }
    Engine engine() const { return db_.engine(); }
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    // The layout of the tables at the current step.
    const ProjectState& state() const { return *state_; }
    void set_state(const ProjectState* s) { state_ = s; }

    void execute(const std::string& sql, const std::vector<Value>& params = {});
    std::vector<std::vector<Value>> query(const std::string& sql,
                                          const std::vector<Value>& params = {});
    // Every row of a table (soft-deleted ones included), columns as the historical layout has
    // them, values converted to their column kinds.
    std::vector<Row> rows(const std::string& table);
    // Inserts one row into a table of the historical layout; returns nothing.
    void insert(const std::string& table, const Row& values);
    // Updates the row with that id.
    void update(const std::string& table, std::int64_t id, const Row& values);
    // Foreign-key constraints follow the tables: one exists while both its table and the
    // referenced table do (a history may name a table another application creates later).
    // Constraints are added at the end of the step, so that a step may create its tables in
    // any order; the layout at the end of the step is `step_end`.
    void set_step_end(const ProjectState* s) { step_end_ = s; }
    // The column as the engine gets it: without its reference while the referenced table is
    // not there by the end of the step.
    ColumnDef constrained(const ColumnDef& c, const std::string& table) const;
    void add_foreign_key(const std::string& table, const ColumnDef& c);
    void drop_foreign_key(const std::string& table, const ColumnDef& c);
    // Creates a table with its constraints and those of existing tables that refer to it.
    void create_table(const TableDef& t);
    // Drops a table after the constraints of other tables that refer to it.
    void drop_table(const std::string& table);
    void run_deferred();

  private:
    bool table_known(const std::string& t) const;
    Database& db_;
    std::shared_ptr<spdlog::logger> logger_;
    const ProjectState* state_ = nullptr;
    const ProjectState* step_end_ = nullptr;
    std::vector<std::pair<std::string, ColumnDef>> deferred_;
};

class Operation {
  public:
    virtual ~Operation() = default;
    virtual std::string describe() const = 0;
    // Changes the layout as this operation does.
    virtual void state_forwards(ProjectState& state) const = 0;
    // `from` is the layout before the operation, `to` after it.
    virtual void database_forwards(MigrationContext& ctx, const ProjectState& from,
                                   const ProjectState& to) const = 0;
    // `from` is the layout after the operation, `to` before it.
    virtual void database_backwards(MigrationContext& ctx, const ProjectState& from,
                                    const ProjectState& to) const = 0;
};

using OperationPtr = std::shared_ptr<Operation>;

// Operations. Each takes the schema it needs as arguments.
OperationPtr CreateModel(TableDef table);
OperationPtr DeleteModel(std::string table);
OperationPtr AddField(std::string table, ColumnDef column);
OperationPtr RemoveField(std::string table, std::string column);
OperationPtr AlterField(std::string table, ColumnDef column);
OperationPtr RenameField(std::string table, std::string from, std::string to);
OperationPtr AddIndex(std::string table, IndexDef index);
OperationPtr RemoveIndex(std::string table, std::string index_name);
// Raw SQL per engine; an engine without an entry runs nothing. Statements take no input.
OperationPtr RunSQL(std::map<Engine, std::vector<std::string>> forwards,
                    std::map<Engine, std::vector<std::string>> backwards = {});
// A data step. Without `backwards` the step cannot be undone (undoing it fails).
using DataStep = std::function<void(MigrationContext&)>;
OperationPtr RunCode(DataStep forwards, DataStep backwards = {});
// A data step that does nothing (for the direction that needs no work).
void noop(MigrationContext&);

// Gives the one index of `table` over exactly `columns` (in that order) the name `new_name`,
// whatever name the database gave it. Fails (DatabaseError) when the table has no such index or
// more than one. PostgreSQL and MySQL rename in place; SQLite, which cannot rename an index,
// drops and makes it again. Backwards the index gets the name it had in the history.
OperationPtr RenameIndex(std::string table, std::vector<std::string> columns, std::string new_name);
// The SQL Server statement that renames an index (for the golden text and for review).
std::string sqlserver_rename_index_sql(const std::string& table, const std::string& old_name,
                                       const std::string& new_name);
// The indexes of a table as the engine lists them (primary key left out), columns in index
// order.
std::vector<IndexDef> table_indexes(Database& db, const std::string& table);

// Changes a 32-bit identity primary key and the columns referring to it to 64 bits.
// Backwards, rows with identifiers above 2147483647 (and the referring rows above it) are
// deleted first, then the columns go back to 32 bits.
OperationPtr AlterIdentityFieldToBigInt(std::string model_name, std::string field_name,
                                        ColumnDef new_field, std::string table_name,
                                        std::vector<std::string> referring_tables = {},
                                        std::vector<std::string> referring_columns = {});
// The SQL that AlterIdentityFieldToBigInt sends on SQL Server, with the constraint and index
// names it read from the catalog (for the golden text and for review).
struct SqlServerIdentityNames {
    std::string primary_key;
    std::vector<std::string> foreign_keys;  // per referring table
    std::vector<std::string> indexes;       // per referring column
    // Per referring column, whether it allows nulls (missing: it does not). SQL Server makes a
    // column nullable when ALTER COLUMN does not say NOT NULL.
    std::vector<bool> nullable;
};
std::vector<std::string> sqlserver_identity_sql(const std::string& table,
                                                const std::vector<std::string>& referring_tables,
                                                const std::vector<std::string>& referring_columns,
                                                const SqlServerIdentityNames& names, bool to_bigint,
                                                long long max_id);

struct Migration {
    std::string app;
    std::string name;
    // (app, name) pairs that must be applied first. The previous migration of the same
    // application is always a dependency and need not be listed.
    std::vector<std::pair<std::string, std::string>> dependencies;
    // (app, name) steps of histories that a later build brings (a module not written yet):
    // dependencies once that application has any step registered, left out while it has none.
    std::vector<std::pair<std::string, std::string>> later_dependencies;
    std::vector<OperationPtr> operations;
    bool atomic = true;
    // False: the step does not follow the one registered before it (a branch of the history);
    // `dependencies` then names everything it builds on.
    bool follows_previous = true;
    // Run before a plan that takes this step back runs any step, with the database as it is:
    // throws (DatabaseError) to stop the whole plan with nothing changed.
    DataStep check_backwards;
};

using MigrationKey = std::pair<std::string, std::string>;

class MigrationRegistry {
  public:
    static MigrationRegistry& instance();
    void add(Migration m);
    const Migration* find(const std::string& app, const std::string& name) const;
    // Migrations of one application in history order.
    std::vector<const Migration*> of(const std::string& app) const;
    std::vector<std::string> apps() const;
    // The newest migration of an application; empty when it has none.
    std::string leaf(const std::string& app) const;
    // Dependencies including the implicit previous one.
    std::vector<MigrationKey> dependencies(const Migration& m) const;

  private:
    std::vector<std::string> app_order_;
    std::map<std::string, std::vector<std::unique_ptr<Migration>>> by_app_;
};

// The record of applied steps.
class MigrationRecorder {
  public:
    static constexpr const char* kTable = "framework_migrations";
    explicit MigrationRecorder(Database& db) : db_(db) {}
    bool has_table();
    void ensure_table();
    std::set<MigrationKey> applied();
    void record_applied(const std::string& app, const std::string& name);
    void record_unapplied(const std::string& app, const std::string& name);

  private:
    Database& db_;
};

struct PlanStep {
    const Migration* migration;
    bool backwards;
};

class MigrationExecutor {
  public:
    MigrationExecutor(Database& db, const MigrationRegistry& registry,
                      std::shared_ptr<spdlog::logger> logger);

    // The steps that bring each application to its target ("zero": nothing applied).
    std::vector<PlanStep> plan(const std::vector<MigrationKey>& targets);
    // Targets = the newest migration of every application.
    std::vector<MigrationKey> leaf_targets() const;

    struct Options {
        bool fake = false;          // record without running
        bool fake_initial = false;  // record a step whose created tables all exist already
    };
    // Runs the plan for the targets; returns the steps taken.
    std::vector<PlanStep> migrate(const std::vector<MigrationKey>& targets, Options opts);
    std::vector<PlanStep> migrate(const std::vector<MigrationKey>& targets) {
        return migrate(targets, Options{});
    }
    std::vector<PlanStep> migrate_all() { return migrate(leaf_targets()); }
    // The layout just before a migration (its dependencies applied in order).
    ProjectState state_before(const Migration& m) const;
    // Applied steps by their names in this build's histories. A record written by an earlier
    // release under a name whose "framework" word was another word (same number, same rest of
    // the name) counts as the step of this build.
    std::set<MigrationKey> applied();

  private:
    void apply(const Migration& m, bool backwards, const Options& opts);
    std::vector<const Migration*> ancestors(const Migration& m, bool include_self) const;

    Database& db_;
    const MigrationRegistry& registry_;
    std::shared_ptr<spdlog::logger> logger_;
    MigrationRecorder recorder_;
    std::map<MigrationKey, std::string> stored_names_;  // this build's key -> recorded name
};

// Whether a recorded migration name is this build's name with its "framework" word spelled as
// another single word (letters and digits), e.g. an earlier release's record of the same step.
bool matches_renamed_migration(const std::string& ours, const std::string& recorded);

// The schema of the current database as the engine reports it, for comparing histories:
// per table, sorted lines "column <name> <type> null|not null" and "index <name> (<cols>)
// [unique]". The migration record table is left out.
std::map<std::string, std::vector<std::string>> inspect_schema(Database& db);

}  // namespace kestrane::framework::db
