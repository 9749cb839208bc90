/*
 * Builds the schema history of the server tables and adds it, step by step, to a migration
 * registry for SQLite, PostgreSQL, MySQL and SQL Server. add_migrations is the entry: it first
 * takes the role tables out of the organization steps, then registers this history in order,
 * because a step follows the one registered before it unless it is a branch. Column helpers
 * describe the tables; two operation classes and the data steps do what plain operations cannot.
 * The SQL builders near the end feed some of the steps and also give the SQL Server text of single
 * steps. Databases may already have run a step, so changes belong in new steps.
 */
#include "server/migrations.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "event/bases.hpp"
#include "framework/db/history.hpp"
#include "framework/db/model.hpp"
#include "server/data_migrations.hpp"
#include "server/role_password_migrations.hpp"

namespace kestrane::server {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::Engine;
using db::IndexDef;
using db::Value;

using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;
using db::history::join;
using db::history::nbool;

// Part of the identity of each step: step() stamps it on all of them, and the dependencies within
// this history name it.
constexpr const char* kApp = "server";
// These four tables belong to other histories and are only targets of keys here, so the steps that
// use them depend on the steps of those histories.
constexpr const char* kUser = "organization_enterpriseuser";
constexpr const char* kGroup = "organization_enterprisegroup";
constexpr const char* kAction = "schedule_scheduledaction";
constexpr const char* kVersion = "versioning_productversion";

// Tables of this history, not all of them alive at the same time. The privilege tables come with
// 0001; kUnmanaged and the two privilege preference tables go in 0024, kManaged and
// kCorruptManaged in 0026. kRole and its preference tables start in 0024, kCorruptRole in 0026. A
// step may name a table only while it exists.
constexpr const char* kServer = "server_server";
constexpr const char* kEvent = "server_serverevent";
constexpr const char* kAlert = "server_serveralert";
constexpr const char* kConfig = "server_serverconfig";
constexpr const char* kServerPrefs = "server_serverlistpreferences";
constexpr const char* kAlertPrefs = "server_serveralertlistpreferences";
constexpr const char* kEventPrefs = "server_servereventlistpreferences";
constexpr const char* kUpcomingPrefs = "server_upcomingserveractionslistprefs";
constexpr const char* kManaged = "server_managedserverprivilege";
constexpr const char* kCorruptManaged = "server_corruptmanagedserverprivilege";
constexpr const char* kUnmanaged = "server_unmanagedserverprivilege";
constexpr const char* kManagedPrefs = "server_managedserverprivlistpref";
constexpr const char* kUnmanagedPrefs = "server_unmanagedserverprivlistpref";
constexpr const char* kRole = "server_userrole";
constexpr const char* kCorruptRole = "server_corruptuserrole";
constexpr const char* kRolePrefs = "server_userrolelistpref";
constexpr const char* kUnmanagedRolePrefs = "server_unmanageduserrolelistpref";

// The order counts: RenameEventIndex compares column lists as they stand, so an index over
// (ackTime, endTime) is a different one.
const std::vector<std::string> kEventIndexColumns = {"endTime", "ackTime"};
// Here the order does not count when the SQL Server constraint is searched for, but it does go
// into the derived index name.
const std::vector<std::string> kUniqueColumns = {"address", "username", "group_id"};
// The name the index carries from 0048 on. Before that it has the derived one from
// event_index_framework_name.
constexpr const char* kEventIndexName = "server_serv_endTime_cddf72_idx";
constexpr const char* kEventStartIndexName = "server_serverevent_startTime_idx";
// This index and the next hold the same two columns in opposite order: (id, group_id) serves
// reading live recorders by identifier, (group_id, id) serves starting from a set of groups.
constexpr const char* kLiveServerGroupIndexName = "server_server_live_group_idx";
constexpr const char* kLiveServerByGroupIndexName = "server_server_live_by_group_idx";
constexpr const char* kLiveServerStatusNameIndexName = "server_server_live_status_name_idx";
constexpr const char* kLiveServerIdHashIndexName = "server_server_live_id_hash_idx";

// The privilege flags of the first layout, in their order.
const std::vector<std::string>& privilege_flags() {
    // The list feeds the columns of steps that may have run long ago: the privilege tables of 0001
    // and, through role_flags, the role tables of 0024 and 0026. A name added here would change
    // those steps but not the databases that ran them. A new flag therefore comes as its own
    // AddField step, as WebPanels does in 0019 and PtzPresets in 0050.
    static const std::vector<std::string> flags = {
        "Live",           "LiveCameras",  "LiveGroups",    "LiveMaps",     "LiveViews",
        "Tessmere",       "Ptz",          "TwoWayAudio",   "EventMonitor", "LiveSaveImage",
        "LivePrintImage", "Search",       "SearchCameras", "SearchGroups", "SearchMaps",
        "SearchViews",    "SearchEvents", "SearchCases",   "SaveImage",    "PrintImage",
        "BurnDisc",       "Export",       "SmartSearch",   "Users",        "Views",
        "Cases",          "UserViews",    "VideoPush"};
    return flags;
}

// Each flag is off by default, so a role or privilege row grants nothing that was not set.
std::vector<ColumnDef> flags(const std::vector<std::string>& names) {
    std::vector<ColumnDef> out;
    for (auto& n : names) out.push_back(boolean(n, false));
    return out;
}

std::vector<ColumnDef> first_flags() {
    return flags(privilege_flags());
}

// The flags of a user role: the first ones with WebPanels after LivePrintImage and
// SearchEventMetadata after SmartSearch.
std::vector<ColumnDef> role_flags() {
    // Gives 28 + 2 = 30 names. The two extra ones are placed inside the list, not appended: the
    // sequence reads LiveSaveImage, LivePrintImage, WebPanels, Search.
    std::vector<std::string> names;
    for (auto& n : privilege_flags()) {
        names.push_back(n);
        if (n == "LivePrintImage") names.push_back("WebPanels");
        if (n == "SmartSearch") names.push_back("SearchEventMetadata");
    }
    return flags(names);
}

ColumnDef dt(std::string name, bool null = false) {
    return col(std::move(name), ColumnKind::DateTime, null);
}
// A row is live while this column is null. The artifact view and the indexes with a null_column
// rest on that, so a removed row stays in the table but drops out of them.
ColumnDef removal() {
    return dt("removalDate", true);
}
// Created nullable in 0001, when rows had no identifier to give; made required in 0024 and 0026
// after fill_slugs has run.
ColumnDef slug(bool null) {
    return chr("slug", 150, null, true);
}
// A filter column: bounded text, empty for existing rows.
ColumnDef filt(std::string name, int len) {
    // The empty default lets the column be added to a table that already has rows, although it
    // does not accept null.
    ColumnDef c = chr(std::move(name), len);
    c.default_value = Value(std::string());
    return c;
}
// For a key the default names a row of the other table: Value 1 on ddnsStatus_id, for instance,
// needs status 1 to be stored before recorders get the column.
ColumnDef with_default(ColumnDef c, Value v) {
    c.default_value = std::move(v);
    return c;
}
ColumnDef user_fk() {
    return fk("user_id", kUser);
}
// The first columns of every list-preference table.
std::vector<ColumnDef> head(std::vector<ColumnDef> rest) {
    // The shared columns come first and `rest` keeps its order. Several steps create tables
    // through this helper, so a change here changes each of them.
    return join({id(), filt("name", 255), filt("sort_field", 100), integer("results_per_page", 10)},
                rest);
}
// The four date-filter columns of a list column.
std::vector<db::OperationPtr> quartet(const std::string& table, const std::string& column) {
    // For the column "startTime" this adds startTime_duration_filter,
    // startTime_duration_period_filter, startTime_end_filter and startTime_start_filter. All four
    // accept null, so existing preference rows need no value and have no date filter set.
    return {db::AddField(table, col(column + "_duration_filter", ColumnKind::Int32, true)),
            db::AddField(table, chr(column + "_duration_period_filter", 32, true)),
            db::AddField(table, dt(column + "_end_filter", true)),
            db::AddField(table, dt(column + "_start_filter", true))};
}

void append(std::vector<db::OperationPtr>& ops, std::vector<db::OperationPtr> more) {
    ops.insert(ops.end(), more.begin(), more.end());
}

// Step 0002 creates the index under this name, and the way back of 0048 restores it. Both must
// derive it from the same table, columns and uniqueness flag, or the recorded state and the
// database would disagree.
std::string event_index_framework_name() {
    return db::Dialect::index_name(kEvent, kEventIndexColumns, false);
}
// Used to create the index in 0002 and to drop it in 0008, so both calls have to give the same
// name.
std::string unique_index_name() {
    return db::Dialect::index_name(kServer, kUniqueColumns, true);
}

// ---- operations of this history ----

// The uniqueness over (address, username, group_id) of recorders is dropped; SQL Server finds
// the constraint in its catalog.
class ServerAlterUniqueTogether : public db::Operation {
  public:
    std::string describe() const override {
        return "Drop the uniqueness of address, username and group on " + std::string(kServer);
    }
    // The recorded state changes in the same way on every engine; only the statement sent to the
    // database differs.
    void state_forwards(db::ProjectState& state) const override { inner_->state_forwards(state); }
    void database_forwards(db::MigrationContext& ctx, const db::ProjectState& from,
                           const db::ProjectState& to) const override {
        // The other engines drop the index by its derived name. On SQL Server the uniqueness is a
        // constraint whose name may be another one, so it is looked up by its columns first.
        if (ctx.engine() != Engine::SQLServer) {
            inner_->database_forwards(ctx, from, to);
            return;
        }
        // The query gives one row per index column, ordered by index and position. The map gathers
        // the columns of an index under its name, and `order` remembers when each name was first
        // seen, because the map itself sorts by name.
        std::map<std::string, CatalogConstraint> found;
        std::vector<std::string> order;
        for (auto& r : ctx.query(
                 "SELECT i.name, c.name, i.is_unique FROM sys.indexes i JOIN sys.index_columns ic "
                 "ON ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON "
                 "c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE i.object_id = "
                 "OBJECT_ID(:p1) ORDER BY i.index_id, ic.key_ordinal",
                 {Value(std::string(kServer))})) {
            const std::string name = db::value_to_string(r[0]);
            // Has to be checked before found[name] below, which creates the entry and would make
            // every name look known.
            if (!found.count(name)) order.push_back(name);
            auto& e = found[name];
            e.name = name;
            e.columns.push_back(db::value_to_string(r[1]));
            e.unique = db::value_to_int(r[2]) != 0;
        }
        std::vector<CatalogConstraint> catalog;
        for (auto& n : order) catalog.push_back(found[n]);
        // Throws when not exactly one constraint matches, so nothing is dropped on a guess.
        ctx.execute(sqlserver_drop_server_uniqueness_sql(catalog));
    }
    void database_backwards(db::MigrationContext& ctx, const db::ProjectState& from,
                            const db::ProjectState& to) const override {
        // Going back creates the unique index again on every engine. That fails when two recorders
        // share address, username and group, so such rows have to be gone by then.
        inner_->database_backwards(ctx, from, to);
    }

  private:
    // Does the state change and, outside SQL Server, the database change too. It is built with the
    // operation, so both directions use the same index name.
    db::OperationPtr inner_ = db::RemoveIndex(kServer, unique_index_name());
};

// The composite event index gets its fixed name; it is found by its columns, whatever name
// the engine gave it.
class RenameEventIndex : public db::Operation {
  public:
    std::string describe() const override {
        return "Rename the (endTime, ackTime) index of " + std::string(kEvent);
    }
    void state_forwards(db::ProjectState& state) const override {
        // Matches by columns, as find does on the database, so the state and the database end up
        // with the same name whatever the index was called before.
        for (auto& ix : state.table(kEvent).indexes)
            if (ix.columns == kEventIndexColumns) ix.name = kEventIndexName;
    }
    void database_forwards(db::MigrationContext& ctx, const db::ProjectState&,
                           const db::ProjectState&) const override {
        // The current name is read from the database at the time the step runs, not from the
        // recorded state, since the engine may hold the index under another name.
        rename(ctx, find(ctx), kEventIndexName);
    }
    void database_backwards(db::MigrationContext& ctx, const db::ProjectState&,
                            const db::ProjectState&) const override {
        // Also searched by columns, so the way back works from whatever name the index has at that
        // moment.
        rename(ctx, find(ctx), event_index_framework_name());
    }

  private:
    static std::vector<std::string> split_columns(const std::string& text) {
        // Cuts a column list at the commas and strips quotes, brackets and blanks: the text
        // "endTime", "ackTime" with its double quotes gives endTime and ackTime. A sort direction
        // stays glued to the name, as in endTimeDESC, so an index with one does not match.
        std::vector<std::string> out;
        std::string cur;
        for (char ch : text) {
            if (ch == ',') {
                out.push_back(cur);
                cur.clear();
            } else if (ch != '"' && ch != ' ' && ch != '`' && ch != '[' && ch != ']') {
                cur += ch;
            }
        }
        // The last column has no comma after it and is added here; empty text gives no columns.
        if (!cur.empty()) out.push_back(cur);
        return out;
    }

    // The one index over exactly (endTime, ackTime).
    static std::string find(db::MigrationContext& ctx) {
        // Each engine fills this list with index names and their columns in index order; the
        // choice is then made once, after the switch, by the same rule for all.
        std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
        const Value table{std::string(kEvent)};
        switch (ctx.engine()) {
            case Engine::SQLite:
                // SQLite lists the indexes of a table and the columns of an index separately, so
                // there is one inner query per index. seqno puts the columns in index order, which
                // the comparison below relies on.
                for (auto& ix : ctx.query("SELECT name FROM pragma_index_list(:p1)", {table})) {
                    std::vector<std::string> cols;
                    for (auto& c : ctx.query(
                             "SELECT name FROM pragma_index_info(:p1) ORDER BY seqno", {ix[0]}))
                        cols.push_back(db::value_to_string(c[0]));
                    indexes.emplace_back(db::value_to_string(ix[0]), cols);
                }
                break;
            case Engine::PostgreSQL:
                for (auto& ix : ctx.query("SELECT indexname, indexdef FROM pg_indexes WHERE "
                                          "schemaname = current_schema() AND tablename = :p1",
                                          {table})) {
                    const std::string def = db::value_to_string(ix[1]);
                    // PostgreSQL gives the whole CREATE INDEX statement, and the columns are the
                    // text between the last pair of parentheses. For a partial index that pair
                    // belongs to the WHERE condition, so its text does not equal the wanted
                    // columns and the index is passed over.
                    auto open = def.rfind('('), close = def.rfind(')');
                    if (open == std::string::npos || close == std::string::npos || close < open)
                        continue;
                    indexes.emplace_back(db::value_to_string(ix[0]),
                                         split_columns(def.substr(open + 1, close - open - 1)));
                }
                break;
            case Engine::MySQL: {
                // One row arrives per index column, sorted by seq_in_index, so appending keeps the
                // columns of each index in order.
                std::map<std::string, std::vector<std::string>> by_name;
                for (auto& r : ctx.query("SELECT index_name, column_name FROM "
                                         "information_schema.statistics WHERE table_schema = "
                                         "DATABASE() AND table_name = :p1 ORDER BY index_name, "
                                         "seq_in_index",
                                         {table}))
                    by_name[db::value_to_string(r[0])].push_back(db::value_to_string(r[1]));
                for (auto& [n, c] : by_name) indexes.emplace_back(n, c);
                break;
            }
            case Engine::SQLServer: {
                // An included column has key ordinal 0 and sorts before the key columns, so an
                // index with one does not match either.
                std::map<std::string, std::vector<std::string>> by_name;
                for (auto& r : ctx.query(
                         "SELECT i.name, c.name FROM sys.indexes i JOIN sys.index_columns ic ON "
                         "ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns "
                         "c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE "
                         "i.object_id = OBJECT_ID(:p1) ORDER BY i.index_id, ic.key_ordinal",
                         {table}))
                    by_name[db::value_to_string(r[0])].push_back(db::value_to_string(r[1]));
                for (auto& [n, c] : by_name) indexes.emplace_back(n, c);
                break;
            }
        }
        std::vector<std::string> matching;
        for (auto& [name, cols] : indexes)
            if (cols == kEventIndexColumns) matching.push_back(name);
        // Neither none nor several is settled by choosing: the step stops before any statement has
        // changed the table.
        if (matching.size() != 1)
            throw db::DatabaseError("found " + std::to_string(matching.size()) + " indexes of " +
                                    kEvent + " over (endTime, ackTime), expected exactly one");
        return matching.front();
    }

    static void rename(db::MigrationContext& ctx, const std::string& from, const std::string& to) {
        // The index already has the wanted name, for example in a database where it was given by
        // hand; there is nothing to send, and SQLite is spared building it again.
        if (from == to) return;
        const auto& q = ctx.dialect();
        switch (ctx.engine()) {
            case Engine::SQLite:
                // SQLite has no statement to rename an index, so it is dropped and built again
                // under the new name. The columns are written out here and have to agree with
                // kEventIndexColumns.
                ctx.execute("DROP INDEX " + q.quote(from));
                ctx.execute("CREATE INDEX " + q.quote(to) + " ON " + q.quote(kEvent) + " (" +
                            q.quote("endTime") + ", " + q.quote("ackTime") + ")");
                break;
            case Engine::PostgreSQL:
                // The other three engines rename in place, without building the index again.
                ctx.execute("ALTER INDEX " + q.quote(from) + " RENAME TO " + q.quote(to));
                break;
            case Engine::MySQL:
                ctx.execute("ALTER TABLE " + q.quote(kEvent) + " RENAME INDEX " + q.quote(from) +
                            " TO " + q.quote(to));
                break;
            case Engine::SQLServer:
                // sp_rename takes its arguments as text. The old name is quoted because it is
                // parsed as table and index, while the new one is taken literally: brackets around
                // it would become part of the name.
                ctx.execute("EXEC sp_rename N" +
                            sql_text(std::string(kEvent) + "." + q.quote(from)) + ", N" +
                            sql_text(to) + ", N'INDEX'");
                break;
        }
    }
    static std::string sql_text(const std::string& s) {
        // Doubles each single quote, so a name such as it's becomes 'it''s' and cannot end the
        // text early.
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
};

// ---- the steps of 0016 ----

void apply_sqlite_pragmas(db::MigrationContext& ctx) {
    // With this setting SQLite renames a table without rewriting or checking the views that refer
    // to it. The artifact view of 0013 refers to two of the tables, so a later change that renames
    // a table on the way could otherwise be stopped by the view. The setting holds for the
    // connection, not for the database file.
    if (ctx.engine() == Engine::SQLite) ctx.execute("PRAGMA legacy_alter_table = 1;");
}

void fillstatic(db::MigrationContext& ctx) {
    // Status 1 has to be stored before 0016 adds ddnsStatus_id with default 1, otherwise existing
    // recorders would refer to a row that is not there.
    ensure_ddns_status(ctx, 1, "Not Configured");
    // The row was given its identifier explicitly, which does not advance a sequence on engines
    // that use one. Without these statements the next inserted status could ask for 1 again.
    const auto& seq = ctx.dialect().set_sequence("server_ddnsstatus", "id");
    for (const auto& s : seq) ctx.execute(s);
}

// Every stored list preference of the server lists is deleted; the pages start again from their
// defaults.
void remove_preferences(db::MigrationContext& ctx) {
    // The table names are constants of this history, so they can be put into the text; they are
    // still quoted in the way of the engine.
    for (const char* t : {kServerPrefs, kUpcomingPrefs, kAlertPrefs, kEventPrefs})
        ctx.execute("DELETE FROM " + ctx.dialect().quote(t));
}

// Rows whose slug is empty get a new identifier each, before the column becomes required.
db::DataStep fill_slugs(std::vector<std::string> tables) {
    // The step runs long after fill_slugs has returned, so the closure owns its list of tables.
    return [tables = std::move(tables)](db::MigrationContext& ctx) {
        const auto& q = ctx.dialect();
        for (const auto& t : tables) {
            // Only null counts as unset; a slug of empty text is left as it is. The rows are read
            // first and updated one at a time, because each needs a value of its own, which a
            // single UPDATE with one parameter could not give. Rows filled before are not selected
            // again.
            auto rows = ctx.query("SELECT " + q.quote("id") + " FROM " + q.quote(t) + " WHERE " +
                                  q.quote("slug") + " IS NULL");
            for (auto& r : rows)
                ctx.execute("UPDATE " + q.quote(t) + " SET " + q.quote("slug") + " = :p1 WHERE " +
                                q.quote("id") + " = :p2",
                            {Value(db::generate_slug()), r[0]});
        }
    };
}

// The current time for every recorder that exists when the column is added.
void stamp_last_save(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    // One statement with one parameter, so all recorders get the same time, removed ones included.
    // Value and placeholder both go through the dialect, as engines differ in how they take a date
    // and time.
    ctx.execute("UPDATE " + q.quote(kServer) + " SET " + q.quote("lastSaveOrUpdate") + " = " +
                    q.bind_expr(ColumnKind::DateTime, q.placeholder(1)),
                {q.bind_value(ColumnKind::DateTime, Value(db::now()))});
}

// The kept event state of every stored alert, read from its event.
void fill_kept_alert_state(db::MigrationContext& ctx) {
    // Both 0058 and the event code rest on the same assignments, so stored alerts are filled by
    // the rule that the event module defines. The recorder column is named here because this table
    // calls it server_id.
    ctx.execute("UPDATE " + ctx.dialect().quote(kAlert) + " SET " +
                event::kept_state_assignments(ctx.db(), kAlert, kEvent, {"server_id"}));
}

// ---- the steps ----

db::Migration step(std::string name, std::vector<db::OperationPtr> ops,
                   std::vector<std::pair<std::string, std::string>> deps = {},
                   std::vector<std::pair<std::string, std::string>> later = {}) {
    // Dependencies given here are those beyond the step registered before, which a step follows by
    // default. Some steps name that predecessor all the same.
    return {.app = kApp,
            .name = std::move(name),
            .dependencies = std::move(deps),
            .later_dependencies = std::move(later),
            .operations = std::move(ops)};
}
// The first step of a second branch: it follows `predecessor`, not the step registered before.
db::Migration branch(std::string name, std::string predecessor, std::vector<db::OperationPtr> ops) {
    // The named predecessor is the only dependency, and follows_previous has to be switched off:
    // otherwise the step would also wait for the last step of the first branch, and there would be
    // no second branch.
    db::Migration m = step(std::move(name), std::move(ops), {{kApp, std::move(predecessor)}});
    m.follows_previous = false;
    return m;
}

// Tables are created before the keys that lead to them: what a table refers to is either created
// earlier in the list, owned by another history, or added at the end by AddField. The supplemental
// table uses its recorder key as primary key, so a recorder has at most one row in it. The list is
// built without touching a database, which lets sqlserver_migration_sql replay it as well.
std::vector<db::OperationPtr> initial_operations() {
    std::vector<db::OperationPtr> ops = {
        db::CreateModel({.name = "server_connectiontype", .columns = {id(), chr("name", 150)}}),
        db::CreateModel({.name = kCorruptManaged,
                         .columns = join(join({id()}, first_flags()),
                                         {boolean("missing", false), dt("syncWithServer", true),
                                          boolean("badOwnership", false)})}),
        db::CreateModel({.name = kManaged,
                         .columns = join(join({id(), removal()}, first_flags()),
                                         {chr("name", 128), boolean("is_editable", true)})}),
        db::CreateModel(
            {.name = kManagedPrefs,
             .columns = head({boolean("show_name", true), boolean("show_group_name", true),
                              boolean("show_actionLink", true), filt("name_filter", 128),
                              filt("group_name_filter", 128)})}),
        db::CreateModel({.name = "server_scheduledconfigchange", .columns = {id(), removal()}}),
        db::CreateModel({.name = kServer,
                         .columns = {id(), removal(), chr("address", 100), integer("port", 22609),
                                     chr("username", 255), chr("password", 150), chr("name", 384),
                                     chr("serial", 384), dt("lastStatusUpdate"), chr("mac", 100),
                                     slug(true), dt("oldestContent", true),
                                     col("desiredOldestContent", ColumnKind::Int32, true),
                                     dt("runningSince", true)}}),
        db::CreateModel({.name = kAlert, .columns = {id(), removal(), slug(true)}}),
        db::CreateModel(
            {.name = kAlertPrefs,
             .columns = head(
                 {boolean("show_id", true), boolean("show_event_startTime", true),
                  boolean("show_event_endTime", false), boolean("show_event_ackTime", true),
                  boolean("show_event_server_name", true),
                  boolean("show_event_server_group_name", true),
                  boolean("show_event_details", false),
                  boolean("show_event_ackUser_username", true), boolean("show_comment_count", true),
                  boolean("show_actionLink", true), filt("id_filter", 128),
                  filt("event_server_name_filter", 384),
                  filt("event_server_group_name_filter", 128), filt("event_details_filter", 128),
                  boolean("show_event_serverEventType_name", true),
                  filt("event_serverEventType_name_filter", 384),
                  with_default(fk("display_type_id", "event_alertdisplaytype"),
                               Value(std::int64_t{1})),
                  user_fk()})}),
        db::CreateModel({.name = kConfig,
                         .columns = {id(), removal(), chr("name", 128, true), dt("date", true),
                                     boolean("isCurrent", false),
                                     with_default(col("additionalData", ColumnKind::Text, true),
                                                  Value(std::string())),
                                     slug(true)}}),
        db::CreateModel(
            {.name = "server_serverconfigmedia", .columns = {id(), chr("fileData", 100)}}),
        db::CreateModel(
            {.name = "server_serverconfigservermapjoin",
             .columns = {id(), fk("serverConfigMedia_id", "server_serverconfigmedia")}}),
        db::CreateModel(
            {.name = kEvent,
             .columns = {id(), dt("startTime"), col("endTime", ColumnKind::DateTime, true, true),
                         col("ackTime", ColumnKind::DateTime, true, true), chr("details", 512),
                         col("lookup", ColumnKind::Int32, true), fk("ackUser_id", kUser, true)}}),
        db::CreateModel({.name = "server_servereventcomment",
                         .columns = {id(), dt("created"), col("comment", ColumnKind::Text),
                                     fk("event_id", kEvent), user_fk()}}),
        db::CreateModel({.name = "server_servereventhistory",
                         .columns = {id(), dt("created"), chr("action_type", 50),
                                     fk("event_id", kEvent), user_fk()}}),
        db::CreateModel(
            {.name = kEventPrefs,
             .columns =
                 head({boolean("show_id", true), boolean("show_startTime", true),
                       boolean("show_endTime", false), boolean("show_server_name", true),
                       boolean("show_server_group_name", true), boolean("show_details", false),
                       boolean("show_ackUser_username", true), boolean("show_ackTime", true),
                       boolean("show_comment_count", true), boolean("show_actionLink", true),
                       filt("id_filter", 128), filt("server_name_filter", 384),
                       filt("server_group_name_filter", 128), filt("details_filter", 128),
                       boolean("show_serverEventType_name", true),
                       filt("serverEventType_name_filter", 384),
                       with_default(fk("display_type_id", "event_eventdisplaytype"),
                                    Value(std::int64_t{1})),
                       user_fk()})}),
        db::CreateModel({.name = "server_servereventtype", .columns = {id(), chr("name", 384)}}),
        db::CreateModel({.name = "server_serverimage",
                         .columns = {id(), filt("imagePath", 100),
                                     with_default(fk("dataType_id", "image_imagetype"),
                                                  Value(std::int64_t{1}))}}),
        db::CreateModel(
            {.name = kServerPrefs,
             .columns = head({boolean("show_serverStatus", true),
                              boolean("show_name", true),
                              boolean("show_group_name", true),
                              boolean("show_address", true),
                              boolean("show_port", false),
                              boolean("show_username", true),
                              boolean("show_serial", true),
                              boolean("show_serverPlatform_name", false),
                              boolean("show_productVersions_name", true),
                              boolean("show_serverStatus_name", true),
                              boolean("show_mac", false),
                              boolean("show_serverModel_name", false),
                              boolean("show_failovergroupserver_failoverGroup_name", false),
                              boolean("show_failovergroupspare_failoverGroup_name", false),
                              boolean("show_failoverStatus_name", false),
                              boolean("show_lastStatusUpdate", false),
                              boolean("show_oldestContent", false),
                              boolean("show_desiredOldestContent", false),
                              boolean("show_lastSavedConfig", false),
                              boolean("show_webservice_address", false),
                              boolean("show_webservice_productVersions_name", false),
                              boolean("show_webservice_webserviceStatus_name", false),
                              filt("name_filter", 384),
                              filt("address_filter", 100),
                              filt("username_filter", 150),
                              filt("serial_filter", 384),
                              filt("serverPlatform_name_filter", 150),
                              filt("mac_filter", 100),
                              filt("group_name_filter", 128),
                              filt("serverStatus_name_filter", 150),
                              filt("productVersions_name_filter", 150),
                              filt("failovergroupserver_failoverGroup_name_filter", 128),
                              filt("failovergroupspare_failoverGroup_name_filter", 128),
                              filt("webservice_address_filter", 100),
                              filt("webservice_productVersions_name_filter", 150),
                              filt("webservice_webserviceStatus_name_filter", 150),
                              filt("port_filter", 32),
                              user_fk()})}),
        db::CreateModel(
            {.name = "server_servermap", .columns = {id(), chr("uuid", 36), chr("fileData", 100)}}),
        db::CreateModel({.name = "server_servermodel", .columns = {id(), chr("name", 150)}}),
        db::CreateModel(
            {.name = "server_serverproduct", .columns = {id(), fk("productVersion_id", kVersion)}}),
        db::CreateModel({.name = "server_serverscheduledupdate",
                         .columns = {id(), removal(), fk("scheduledAction_id", kAction, true)}}),
        db::CreateModel(
            {.name = "server_serverstatus",
             .columns = {id(), chr("name", 150), integer("isError", 0), integer("isWarning", 0)}}),
        db::CreateModel({.name = kUnmanaged,
                         .columns = join(join({id()}, first_flags()),
                                         {chr("name", 128), boolean("promoted", false)})}),
        db::CreateModel(
            {.name = kUnmanagedPrefs,
             .columns = head({boolean("show_name", true), boolean("show_server_name", true),
                              boolean("show_actionLink", true), filt("name_filter", 128),
                              filt("server_name_filter", 128), user_fk()})}),
        db::CreateModel(
            {.name = kUpcomingPrefs,
             .columns =
                 head({boolean("show_status_name", true), boolean("show_server_name", true),
                       boolean("show_scheduledTime", true), boolean("show_updateType_name", true),
                       boolean("show_details", true), boolean("show_actionLink", true),
                       filt("status_name_filter", 128), filt("updateType_name_filter", 128),
                       filt("server_name_filter", 384), filt("details_filter", 128), user_fk()})}),
        db::CreateModel({.name = "server_serversupplemental",
                         .columns = {{.name = "server_id",
                                      .kind = ColumnKind::Int32,
                                      .unique = true,
                                      .primary_key = true,
                                      .references = kServer},
                                     col("additionalData", ColumnKind::Text)}}),
        // The keys to tables created above.
        db::AddField(kUnmanaged, fk("server_id", kServer)),
        db::AddField("server_serverscheduledupdate", fk("server_id", kServer)),
        db::AddField("server_serverscheduledupdate", fk("serverVersion_id", kVersion)),
        db::AddField("server_serverproduct", fk("server_id", kServer)),
        db::AddField("server_servermap", fk("server_id", kServer)),
        db::AddField("server_serverimage", fk("server_id", kServer)),
        db::AddField(kEvent, fk("server_id", kServer)),
        db::AddField(kEvent, fk("serverEventType_id", "server_servereventtype")),
        db::AddField("server_serverconfigservermapjoin", fk("serverMap_id", "server_servermap")),
        db::AddField(kConfig, fk("media_id", "server_serverconfigmedia")),
        db::AddField(kConfig, fk("server_id", kServer)),
        db::AddField(kAlert, fk("event_id", kEvent)),
        db::AddField(kAlert, user_fk()),
        db::AddField(kServer, with_default(fk("connectionType_id", "server_connectiontype"),
                                           Value(std::int64_t{1}))),
    };
    return ops;
}

void add_first_steps(db::MigrationRegistry& r) {
    // The tables of 0001 hold keys to users, product versions, display types and image types, so
    // the steps that create those tables have to come first. The key to scheduled actions is
    // covered by the second list.
    r.add(step("0001_initial", initial_operations(),
               {{"image", "0001_initial"},
                {"organization", "0001_initial"},
                {"versioning", "0001_initial"},
                {"event", "0001_initial"}},
               {{"schedule", "0001_initial"}}));

    // Recorders get the keys whose target tables come from histories that depend on each other.
    // The two indexes stand at the end: the unique one includes group_id, which exists only after
    // the AddField above it. Group and importer default to row 1 for recorders already stored.
    r.add(step(
        "0002_auto_20160906_1235",
        {
            db::AddField(kServer, fk("failoverStatus_id", "failover_failoverstatus", true)),
            db::AddField(kServer, with_default(fk("group_id", kGroup), Value(std::int64_t{1}))),
            db::AddField(kServer, with_default(fk("importer_id", "options_importer"),
                                               Value(std::int64_t{1}))),
            db::AddField(kServer, fk("serverModel_id", "server_servermodel", true)),
            db::AddField(kServer, fk("serverPlatform_id", "versioning_platform", true)),
            db::AddField(kServer, fk("serverStatus_id", "server_serverstatus")),
            db::AddField(kServer, fk("webservice_id", "webservice_webservice", true)),
            db::AddField("server_scheduledconfigchange", fk("config_id", kConfig)),
            db::AddField("server_scheduledconfigchange", fk("scheduledAction_id", kAction, true)),
            db::AddField("server_scheduledconfigchange", fk("server_id", kServer)),
            db::AddField(kManagedPrefs, user_fk()),
            db::AddField(kManaged, fk("group_id", kGroup)),
            db::AddField(kCorruptManaged, fk("managed_by_id", kManaged)),
            db::AddField(kCorruptManaged, fk("server_id", kServer)),
            db::AddIndex(kEvent,
                         {.name = event_index_framework_name(), .columns = kEventIndexColumns}),
            db::AddIndex(kServer,
                         {.name = unique_index_name(), .columns = kUniqueColumns, .unique = true}),
        },
        {{"options", "0002_scheduledselfupdate_version"},
         {"organization", "0001_initial"},
         {"webservice", "0001_initial"},
         {"versioning", "0001_initial"},
         {"failover", "0002_auto_20160906_1235"}},
        {{"schedule", "0001_initial"}}));

    // Existing events start with 0, so the column needs no data step.
    r.add(step("0003_serverevent_countinduration",
               {db::AddField(kEvent, integer("countInDuration", 0))}));
    r.add(step("0004_auto_20161021_1116",
               {db::AddField(kAlertPrefs, boolean("show_event_countInDuration", true)),
                db::AddField(kEventPrefs, boolean("show_countInDuration", true))}));
    r.add(step("0005_auto_20161129_1153",
               {db::CreateModel({.name = "server_scheduledmaintenance",
                                 .columns = {id(), removal(), boolean("maintenance", true),
                                             fk("scheduledAction_id", kAction, true),
                                             fk("server_id", kServer)}}),
                db::AddField("server_serverstatus", integer("isDetached", 0))},
               {}, {{"schedule", "0003_actionstatus_isdetached"}}));
    // Nothing happens going up. Going back, this step is undone before 0005 drops the maintenance
    // table, so the cleanup can still read it.
    r.add(step("0006_data_20161130_1313",
               {db::RunCode(db::noop, remove_maintenance_from_scheduledaction)}));
    // The new recorder columns come before the uniqueness is dropped, and 0009 then works on both.
    // The predecessor is named explicitly here; the numbering leaves out 0007, and the order comes
    // from registration and dependencies, not from the numbers.
    r.add(step("0008_auto_20161213_0942",
               {
                   db::AddField(kServer, boolean("dynamicDNS", false)),
                   db::AddField(kServer, fk("hostname_id", "django_site", true)),
                   db::AddField(kServerPrefs, filt("connectionType_name_filter", 100)),
                   db::AddField(kServerPrefs, filt("hostname_domain_filter", 100)),
                   db::AddField(kServerPrefs, boolean("show_connectionType_name", false)),
                   db::AddField(kServerPrefs, boolean("show_dynamicDNS", false)),
                   db::AddField(kServerPrefs, boolean("show_hostname_domain", false)),
                   std::make_shared<ServerAlterUniqueTogether>(),
               },
               {{kApp, "0006_data_20161130_1313"}}, {{"sites", "0001_initial"}}));
    // Going up, the data step needs the uniqueness already dropped by 0008 if it gives recorders
    // equal addresses. Going back, its reverse runs before 0008 builds the unique index again,
    // which is the last moment to settle recorders that share address, username and group.
    r.add(step("0009_data_20161213_0954",
               {db::RunCode(update_server_domain_name, update_conflicting_servers)}));
    r.add(step("0010_auto_20161213_1422",
               {db::AddField(kUpcomingPrefs, boolean("show_username", true)),
                db::AddField(kUpcomingPrefs, filt("username_filter", 255))}));
    r.add(step("0011_auto_20170516_0912",
               {db::AddField(kCorruptManaged, boolean("SearchEventMetadata", false)),
                db::AddField(kManaged, boolean("SearchEventMetadata", false)),
                db::AddField(kUnmanaged, boolean("SearchEventMetadata", false))}));
    // The deleted preferences cannot be brought back; the empty reverse only lets the history pass
    // this step.
    r.add(step("0012_data_removingpreferences", {db::RunCode(remove_preferences, db::noop)}));

    // The text is made when the steps are registered, for all four engines, and the operation
    // picks that of the engine it runs on. An engine left out of this loop would get no view.
    std::map<Engine, std::vector<std::string>> view_up, view_down;
    for (Engine e : {Engine::SQLite, Engine::PostgreSQL, Engine::MySQL, Engine::SQLServer}) {
        view_up[e] = artifact_view_create_sql(e);
        view_down[e] = artifact_view_drop_sql(e);
    }
    r.add(step("0013_auto_20170508_1320", {db::RunSQL(view_up, view_down)}));

    std::vector<db::OperationPtr> ops14;
    // A rename keeps the stored choice of each user, which removing and adding the column would
    // reset. These are five of the six preference tables of 0001; the recorder list has no such
    // column.
    for (const char* t : {kManagedPrefs, kAlertPrefs, kEventPrefs, kUnmanagedPrefs, kUpcomingPrefs})
        ops14.push_back(db::RenameField(t, "show_actionLink", "show_action_link"));
    ops14.push_back(db::RemoveField(kServerPrefs, "show_lastSavedConfig"));
    // The three loops and the single call after them add (3 + 3 + 2 + 1) x 4 = 36 columns. The
    // alert list reaches the dates through its event, hence the event_ prefix there.
    for (const char* c : {"event_ackTime", "event_endTime", "event_startTime"})
        append(ops14, quartet(kAlertPrefs, c));
    for (const char* c : {"ackTime", "endTime", "startTime"})
        append(ops14, quartet(kEventPrefs, c));
    for (const char* c : {"lastStatusUpdate", "serverartifact_config_date"})
        append(ops14, quartet(kServerPrefs, c));
    append(ops14, quartet(kUpcomingPrefs, "scheduledTime"));
    // The AlterField entries widen filters, for example server_name_filter from 128 to 384, the
    // length of a recorder name. Going back narrows them again, so longer stored text would no
    // longer fit.
    append(ops14, {db::AddField(kServerPrefs, filt("serverModel_name_filter", 150)),
                   db::AddField(kServerPrefs, boolean("show_serverartifact_config_date", false)),
                   db::AlterField(kAlertPrefs, filt("event_details_filter", 512)),
                   db::AlterField(kAlertPrefs, filt("id_filter", 512)),
                   db::AlterField(kEventPrefs, filt("details_filter", 512)),
                   db::AlterField(kEventPrefs, filt("id_filter", 512)),
                   db::AlterField(kServerPrefs, filt("connectionType_name_filter", 150)),
                   db::AlterField(kServerPrefs, filt("port_filter", 512)),
                   db::AlterField(kServerPrefs, filt("username_filter", 255)),
                   db::AlterField(kUnmanagedPrefs, filt("server_name_filter", 384)),
                   db::AlterField(kUpcomingPrefs, filt("details_filter", 512)),
                   db::AlterField(kUpcomingPrefs, filt("status_name_filter", 150)),
                   db::AlterField(kUpcomingPrefs, filt("updateType_name_filter", 150))});
    // The artifact view model is recorded without a table; the new defaults of the two group
    // switches and the label changes touch nothing stored.
    r.add(step("0014_auto_20170508_1402", std::move(ops14)));

    // Two column pairs become one: the pair of the spare recorder is renamed and keeps its values,
    // and the pair of the other side is dropped together with its values.
    r.add(step("0015_auto_20170531_1550",
               {db::RenameField(kServerPrefs, "failovergroupspare_failoverGroup_name_filter",
                                "failovergroupName_filter"),
                db::RenameField(kServerPrefs, "show_failovergroupspare_failoverGroup_name",
                                "show_failovergroupName"),
                db::RemoveField(kServerPrefs, "failovergroupserver_failoverGroup_name_filter"),
                db::RemoveField(kServerPrefs, "show_failovergroupserver_failoverGroup_name")}));

    // The order inside the step matters: the status table is created, its row 1 is stored, and
    // only then do recorders get the key with default 1.
    r.add(step("0016_auto_20170706_1540",
               // The pragma step has no way back: the history cannot go below this step.
               {db::RunCode(apply_sqlite_pragmas),
                db::CreateModel({.name = "server_ddnsstatus", .columns = {id(), chr("name", 150)}}),
                db::RenameField(kServerPrefs, "show_dynamicDNS", "show_ddnsStatus_name"),
                db::AddField(kServerPrefs, filt("ddnsStatus_name_filter", 150)),
                db::RunCode(fillstatic, db::noop),
                db::AddField(kServer, with_default(fk("ddnsStatus_id", "server_ddnsstatus"),
                                                   Value(std::int64_t{1})))}));
    // Stands between 0016, which adds the status key, and 0018, which drops dynamicDNS, so during
    // the data step recorders have both columns.
    r.add(step("0017_data_20170706_1542", {db::RunCode(update_server_domain_status_to_dynamic,
                                                       update_server_domain_status_to_static)}));
    // Going back adds the column first, and only then runs the reverse of 0017, which again finds
    // both columns.
    r.add(step("0018_auto_20170908_1358", {db::RemoveField(kServer, "dynamicDNS")}));
    // enhancedAuth can hold null but defaults to false, so recorders stored before this step read
    // as switched off and not as unknown. The second media key is nullable: most stored
    // configurations cannot be expected to have such a file.
    r.add(step("0019_auto_20171012_1520",
               {db::CreateModel({.name = "server_scheduledenhancedauth",
                                 .columns = {id(), removal(), chr("firstReviewer", 150, true),
                                             chr("secondReviewer", 150, true),
                                             fk("scheduledAction_id", kAction, true)}}),
                db::AddField(kCorruptManaged, boolean("WebPanels", false)),
                db::AddField(kManaged, boolean("WebPanels", false)),
                db::AddField(kUnmanaged, boolean("WebPanels", false)),
                db::AddField(kServer, with_default(nbool("enhancedAuth"), Value(false))),
                db::AddField(kServer, boolean("hasSecondReviewer", false)),
                db::AddField(kConfig, fk("secureMedia_id", "server_serverconfigmedia", true)),
                db::AddField("server_scheduledenhancedauth", fk("server_id", kServer))},
               {}, {{"schedule", "0005_auto_20171012_1520"}}));
    // The table is independent of the older scheduling tables but has the same shape: a removal
    // date, a nullable action and a recorder.
    r.add(step("0020_scheduledconfigsave",
               {db::CreateModel({.name = "server_scheduledconfigsave",
                                 .columns = {id(), removal(), chr("name", 128),
                                             fk("scheduledAction_id", kAction, true),
                                             fk("server_id", kServer)}})},
               {}, {{"schedule", "0005_auto_20171012_1520"}}));
    r.add(step("0021_auto_20180205_1538",
               {db::AddField(kConfig, boolean("autoSaved", false)),
                db::AddField(kUpcomingPrefs, boolean("show_recurrences", true))}));
    // Works only on the way back, while the table of 0020 still exists, like 0006 does for the
    // maintenance table.
    r.add(step("0022_data_removescheduledconfigsaves",
               {db::RunCode(db::noop, remove_scheduled_config_saves)}));
    r.add(step("0023_server_livestreaming",
               {db::AddField(kServer, boolean("liveStreaming", false))}));

    // User roles replace the privilege sets.
    r.add(step(
        "0024_userrole",
        {
            db::CreateModel(
                {.name = kRole,
                 .columns = join(
                     join({id(), removal()}, role_flags()),
                     {chr("name", 128), boolean("is_editable", true), fk("group_id", kGroup, true),
                      with_default(nbool("allowAll"), Value(true)), slug(true),
                      integer("ptzPriority", 1), integer("remoteClientPriority", 1),
                      integer("twoWayAudioPriority", 1)})}),
            db::CreateModel({.name = "server_permissiontype", .columns = {id(), chr("name", 128)}}),
            db::CreateModel({.name = "server_custompermission",
                             .columns = {id(), slug(false), nbool("audioInput"),
                                         nbool("serialPort"), nbool("softTrigger"), nbool("camera"),
                                         fk("server_id", kServer), fk("userRole_id", kRole)}}),
            db::CreateModel({.name = "server_serveruserrole",
                             .columns = {id(), chr("guid", 50, true, true),
                                         fk("server_id", kServer), fk("userRole_id", kRole)}}),
            db::RenameField(kUnmanagedPrefs, "show_name", "show_userRole_name"),
            db::RemoveField(kUnmanagedPrefs, "name_filter"),
            db::AddField(kUnmanagedPrefs, filt("userRole_name_filter", 128)),
            db::DeleteModel(kUnmanaged),
            db::RunCode(fill_slugs({kServer, kAlert, kConfig}), db::noop),
            db::AlterField(kServer, slug(false)),
            db::AlterField(kAlert, slug(false)),
            db::AlterField(kConfig, slug(false)),
            db::CreateModel(
                {.name = kUnmanagedRolePrefs,
                 .columns =
                     head({boolean("show_userRole_name", true), filt("userRole_name_filter", 128),
                           boolean("show_server_name", true), filt("server_name_filter", 384),
                           boolean("show_action_link", true), user_fk()})}),
            db::CreateModel(
                {.name = kRolePrefs,
                 .columns = head({boolean("show_name", true), filt("name_filter", 128),
                                  boolean("show_group_name", true), filt("group_name_filter", 128),
                                  boolean("show_action_link", true), user_fk()})}),
            db::DeleteModel(kManagedPrefs),
            db::DeleteModel(kUnmanagedPrefs),
        },
        {{"organization", "0001_initial"},
         {"organization", "0018_userprofile_autoshowbannernotifications"}}));
    // Needs both sides at once: the role tables made by 0024 and the privilege tables that 0026
    // drops. The two other dependencies bring the role columns of memberships and domain groups.
    // The reverse copies the roles back, after the way back of 0026 has created the privilege
    // tables again.
    r.add(step("0025_data_migrate_privileges_to_userroles",
               {db::RunCode(migrate_priv_to_userrole, migrate_userrole_to_priv)},
               {{"organization", "0019_membership_userrole"},
                {"domain", "0008_domaingroupenterprisegroup_userrole"}}));
}

void add_later_steps(db::MigrationRegistry& r) {
    // Runs after the privileges have been copied by 0025, since the deleted tables cannot be read
    // afterwards. Role slugs were left nullable in 0024 so that roles could be created by the data
    // step; the ones still null are filled here, and only then is the column made required.
    r.add(
        step("0026_auto_20181016_1325",
             {db::DeleteModel(kManaged), db::DeleteModel(kCorruptManaged),
              db::CreateModel(
                  {.name = kCorruptRole,
                   .columns = join(join({id()}, role_flags()),
                                   {boolean("missing", false), dt("syncWithServer", true),
                                    boolean("badOwnership", false), boolean("badPermission", false),
                                    fk("managed_by_id", kRole), fk("server_id", kServer)})}),
              db::RunCode(fill_slugs({kRole}), db::noop), db::AlterField(kRole, slug(false))},
             {{"organization", "0020_remove_membership_privilege"},
              {"domain", "0009_remove_priv_field"}}));
    // Existing recorders get the value 30 through the column default.
    r.add(step("0027_server_connectionheartbeat",
               {db::AddField(kServer, integer("connectionHeartbeat", 30))}));
    r.add(step("0028_server_failbacksupported",
               {db::AddField(kServer, boolean("failbackSupported", false))}));
    // Removed and added, not renamed: the old text is not carried over, and the new column starts
    // as null, not as empty text.
    r.add(step("0029_auto_20190424_1119",
               {db::RemoveField(kServerPrefs, "serverStatus_name_filter"),
                db::AddField(kServerPrefs, chr("serverStatus_name_ms_filter", 128, true))}));

    std::vector<db::OperationPtr> ops33;
    // The texts accept null, so recorders that have not reported them yet need no value.
    for (const char* c : {"biosVendor", "biosVersion"})
        ops33.push_back(db::AddField(kServer, chr(c, 255, true)));
    ops33.push_back(db::AddField(
        kServer, with_default(col("memoryTotal", ColumnKind::Int64), Value(std::int64_t{0}))));
    for (const char* c : {"motherboardModel", "motherboardVendor", "operatingSystem"})
        ops33.push_back(db::AddField(kServer, chr(c, 255, true)));
    // The default is an empty JSON object as text, so a reader can parse the column of every
    // recorder, including those stored before this step.
    ops33.push_back(db::AddField(
        kServer, with_default(col("processors", ColumnKind::Json), Value(std::string("{}")))));
    // Each filter belongs to one of the recorder columns above and takes the same 255 characters.
    for (const char* c : {"biosVendor_filter", "biosVersion_filter", "motherboardModel_filter",
                          "motherboardVendor_filter", "operatingSystem_filter"})
        ops33.push_back(db::AddField(kServerPrefs, filt(c, 255)));
    for (const char* c :
         {"show_biosVendor", "show_biosVersion", "show_motherboardModel", "show_motherboardVendor"})
        ops33.push_back(db::AddField(kServerPrefs, boolean(c, false)));
    // The one new column that is shown by default; the four above start hidden.
    ops33.push_back(db::AddField(kServerPrefs, boolean("show_operatingSystem", true)));
    // The operations are moved into the step, so ops33 must not be used after this line. The
    // dependency names 0029 because the numbers between are not used in this history.
    r.add(step("0033_server_system_info", std::move(ops33), {{kApp, "0029_auto_20190424_1119"}}));

    // Widens the alert identifier to 64 bits. No table is listed as referring to alerts, in
    // contrast to 0036.
    r.add(step("0034_server_alert_id",
               {db::AlterIdentityFieldToBigInt("serveralert", "id", db::history::big_id(), kAlert)},
               {{"event", "0002_event_alert_id"}}));
    r.add(step("0035_serverconfig_recurringsave",
               {db::AddField(kConfig, boolean("recurringSave", false))}));
    // The two lists run in parallel: the first table goes with the first column name, and so on.
    // The columns that refer to events have to be widened together with the identifier, or they
    // could not hold the values it can now take. The report history widens its own reference
    // first, through the dependency.
    r.add(step("0036_server_event_id",
               {db::AlterIdentityFieldToBigInt(
                   "serverevent", "id", db::history::big_id(), kEvent,
                   {kAlert, "server_servereventcomment", "server_servereventhistory"},
                   {"event_id", "event_id", "event_id"})},
               {{"report", "0002_report_event_id"}}));
    // Labels only.
    r.add(step("0037_framework_upgrade", {}));
    // A required column without a sensible constant default takes three moves: add it nullable,
    // fill it in every row, then require it. Requiring it before the fill would fail on the first
    // stored recorder.
    r.add(step("0038_server_lastsaveorupdate", {db::AddField(kServer, dt("lastSaveOrUpdate", true)),
                                                db::RunCode(stamp_last_save, db::noop),
                                                db::AlterField(kServer, dt("lastSaveOrUpdate"))}));
    // Both directions rewrite the stored passwords, so a database must not be used by code that
    // expects the other form. The longer text this may need is only allowed from 0041 on.
    r.add(step("0039_serverpassword_encryptionupdate",
               {db::RunCode(update_server_aes_passwords, update_server_arc4_passwords)}));
    // Going up, the column merely becomes unbounded. Going back, the data step is undone first and
    // deals with the passwords over the limit, and only then does the column get its bound of 150
    // characters again.
    r.add(step("0041_update_password_max_length",
               {db::AlterField(kServer, col("password", ColumnKind::Text)),
                db::RunCode(db::noop, reset_server_passwords_over_limit)},
               {{kApp, "0039_serverpassword_encryptionupdate"}}));
    // Nullable, because recorders exist without a metadata record; the lookups for the REST
    // endpoints handle that case by themselves.
    r.add(step("0042_server_metadata",
               {db::AddField(kServer, fk("metadata_id", "options_metadata", true))},
               {{"options", "0008_metadata"}}));
    // The null-boolean columns are declared again without a database change.
    r.add(step("0043_framework3_compatibility",
               {db::AddField(kUpcomingPrefs, col("action_link_filter", ColumnKind::Int32, true))}));

    // Each of the 13 names gives two columns in 0044, 26 operations in all: "city" gives
    // metadata_city_filter and show_metadata_city. The names become part of column names, so they
    // are not free to change.
    const char* metadata_fields[] = {
        "additionalData", "address", "assetTag", "city",  "contact",    "country", "department",
        "description",    "email",   "location", "phone", "postalCode", "state"};
    std::vector<db::OperationPtr> ops44;
    for (const char* f : metadata_fields)
        ops44.push_back(
            db::AddField(kServerPrefs, filt("metadata_" + std::string(f) + "_filter", 512)));
    // A second loop, so that all filters come before all switches in the table. The switches are
    // off, and the existing lists look as before.
    for (const char* f : metadata_fields)
        ops44.push_back(
            db::AddField(kServerPrefs, boolean("show_metadata_" + std::string(f), false)));
    r.add(step("0044_auto_20240606_1631", std::move(ops44)));

    // Two branches from 0044, joined by 0049.
    r.add(step("0045_serverimage_imagedata",
               {db::AddField("server_serverimage", col("imageData", ColumnKind::Binary, true))}));
    // Changes nothing stored, but has to stay: 0049 names it as the end of the first branch.
    r.add(step("0046_alter_serverimage_imagepath", {}));
    // Follows 0044, although 0046 is registered just before it. Both filters become wider, to 512
    // characters, so no stored text is cut.
    r.add(branch("0047_alter_serverlistpreferences_hostname_domain_filter_and_more",
                 "0044_auto_20240606_1631",
                 {db::AlterField(kServerPrefs, filt("hostname_domain_filter", 512)),
                  db::AlterField(kRolePrefs, filt("group_name_filter", 512))}));
    // Follows 0047 by registration and so belongs to the second branch. It changes only the name
    // of the index of 0002.
    r.add(step("0048_rename_serverevent_endTime_ackTime_server_serv_endtime_cddf72_idx",
               {std::make_shared<RenameEventIndex>()}));
    // Has no operations; naming the ends of both branches gives the history a single last step
    // again.
    r.add(step("0049_merge_20241203_1115", {},
               {{kApp, "0046_alter_serverimage_imagepath"},
                {kApp, "0048_rename_serverevent_endTime_ackTime_server_serv_endtime_cddf72_idx"}}));

    // Two branches from 0049, joined by 0052.
    r.add(step("0050_add_oauth_login_option",
               {db::AddField(kServer, boolean("use_oauth", false)),
                db::AlterField(kServer, col("password", ColumnKind::Text, true)),
                db::AlterField(kServer, chr("username", 255, true))},
               {{kApp, "0049_merge_20241203_1115"}}));
    // The second branch touches only the role tables, while the first one touches recorders, so it
    // does not matter which of the two runs first.
    r.add(branch("0050_corruptuserrole_ptzpresets_and_more", "0049_merge_20241203_1115",
                 {db::AddField(kCorruptRole, boolean("PtzPresets", false)),
                  db::AddField(kCorruptRole, boolean("RestrictedViews", false)),
                  db::AddField(kRole, boolean("PtzPresets", false)),
                  db::AddField(kRole, boolean("RestrictedViews", false))}));
    // The renames keep the flags that were set between the two steps. Both role tables change
    // together, because they carry the same set of flags.
    r.add(step("0051_rename_ptzpresets_corruptuserrole_ptzpreset_and_more",
               {db::RenameField(kCorruptRole, "PtzPresets", "PtzPreset"),
                db::RenameField(kCorruptRole, "RestrictedViews", "Rvw"),
                db::RenameField(kRole, "PtzPresets", "PtzPreset"),
                db::RenameField(kRole, "RestrictedViews", "Rvw")},
               {{kApp, "0050_corruptuserrole_ptzpresets_and_more"}}));
    // The same pattern as 0049: an empty step that names the last step of either branch.
    r.add(step("0052_merge_20251002_1249", {},
               {{kApp, "0050_add_oauth_login_option"},
                {kApp, "0051_rename_ptzpresets_corruptuserrole_ptzpreset_and_more"}}));
    // Nothing stored changes, yet the step is recorded because 0054 depends on it.
    r.add(step("0053_alter_serverlistpreferences_show_username", {},
               {{kApp, "0052_merge_20251002_1249"}}));
    // Event lists show the newest first: without this the engine sorts every visible event of
    // the fleet to answer one page.
    r.add(step("0054_serverevent_starttime_index",
               {db::AddIndex(kEvent, {.name = kEventStartIndexName, .columns = {"startTime"}})},
               {{kApp, "0053_alter_serverlistpreferences_show_username"}}));
    // Every scoped list and count of recorder devices narrows by the live recorders of the
    // user's groups: with their identifiers and groups in an index of their own the engine reads
    // those from the index alone instead of every recorder row.
    r.add(step("0055_server_live_group_index",
               {db::AddIndex(kServer, {.name = kLiveServerGroupIndexName,
                                       .columns = {"id", "group_id"},
                                       .null_column = "removalDate"})},
               {{kApp, "0054_serverevent_starttime_index"}}));
    // A user who sees part of the tree: the engine starts from the visible groups and reads
    // their live recorders from this index, instead of reading every live recorder and keeping
    // those of the visible groups.
    r.add(step("0056_server_live_by_group_index",
               {db::AddIndex(kServer, {.name = kLiveServerByGroupIndexName,
                                       .columns = {"group_id", "id"},
                                       .null_column = "removalDate"})},
               {{kApp, "0055_server_live_group_index"}}));
    // The recorder tables list the live recorders status by status, each status's by name:
    // with those in an index of the live rows the engine reads one page of a status in that
    // order and stops, instead of sorting every recorder the user sees.
    r.add(step("0057_server_live_status_name_index",
               {db::AddIndex(kServer, {.name = kLiveServerStatusNameIndexName,
                                       .columns = {"serverStatus_id", "name", "id"},
                                       .null_column = "removalDate"})},
               {{kApp, "0056_server_live_by_group_index"}}));
    // Each alert keeps its event's recorder and whether the event is open and unacknowledged,
    // so that the dashboard counts a user's alerts from the alert table alone; stored alerts
    // take them from their events.
    r.add(step("0058_serveralert_kept_event_state",
               {db::AddField(kAlert, db::history::plain_key("server_id", true)),
                db::AddField(kAlert, boolean("eventOpen", true)),
                db::AddField(kAlert, boolean("eventUnacked", true)),
                db::RunCode(fill_kept_alert_state, db::noop),
                db::AddIndex(kAlert, {.name = "server_serveralert_live_open_idx",
                                      .columns = {"user_id", "eventOpen", "server_id"},
                                      .null_column = "removalDate"}),
                db::AddIndex(kAlert, {.name = "server_serveralert_live_unacked_idx",
                                      .columns = {"user_id", "eventUnacked", "server_id"},
                                      .null_column = "removalDate"})}));
    // A page of a user's devices walks the devices in order and asks, for each, whether its
    // recorder is live and in the user's groups: one probe of the live recorders by identifier
    // per device. Concurrent B-tree probes all pin the index's root page; a hash index of the
    // live rows answers each from a bucket page of its own. Only of the live rows: a hash index
    // of every row also served the joins that read a row's recorder, and made the engine probe
    // it for each of many rows where it hashed the recorders before. PostgreSQL only: the other
    // engines have no such index.
    const std::string hash_index = std::string("\"") + kLiveServerIdHashIndexName + "\"";
    // This is raw text, so the quotes are written by hand. They are needed: PostgreSQL folds
    // unquoted names to lower case and would not find removalDate. Engines without an entry in the
    // maps have no statement to run in either direction.
    r.add(step("0059_server_live_id_hash_index",
               {db::RunSQL({{Engine::PostgreSQL,
                             {"CREATE INDEX " + hash_index + " ON \"" + kServer +
                              "\" USING hash (\"id\") WHERE \"removalDate\" IS NULL"}}},
                           {{Engine::PostgreSQL, {"DROP INDEX " + hash_index}}})}));
}

}  // namespace

// ---- the artifact view ----

std::vector<std::string> artifact_view_create_sql(Engine engine) {
    // The dialect is created from the engine alone, so the text can be made without a connection,
    // which registration relies on.
    auto d = db::Dialect::create(engine);
    auto q = [&](const char* s) { return d->quote(s); };
    // SQL Server and MySQL keep these flags as small numbers and get a comparison with 0; the
    // other two accept IS FALSE.
    const std::string is_false =
        engine == Engine::SQLServer || engine == Engine::MySQL ? " = 0" : " IS FALSE";
    // Used in the inner query, which reads one table. The outer query repeats both conditions with
    // the prefix c., because a join has two tables with a server_id.
    const std::string saved = q("removalDate") + " IS NULL AND " + q("isCurrent") + is_false;
    // Per server, the newest date of its saved (neither removed nor current) configurations.
    const std::string group = "SELECT " + q("server_id") + ", MAX(" + q("date") + ") AS " +
                              q("MaxDate") + " FROM " + q(kConfig) + " WHERE " + saved +
                              " GROUP BY " + q("server_id");
    // The saved configuration of that date (or, for a server whose saved rows have no date,
    // one of those); of two such rows the later one, so that each server has one view row.
    auto last = [&](const std::string& groups) {
        // For one recorder, take configurations 3 from day 1, 5 and 6 from day 2, and 8, the
        // current one, also from day 2. MaxDate is day 2, which 5 and 6 match; 8 is kept out by
        // the repeated conditions, and MAX(id) gives 6. MAX skips null dates, so MaxDate is null
        // only when no saved row has a date; plain equality never matches null, hence the second
        // condition.
        return "SELECT MAX(c." + q("id") + ") AS " + q("id") + ", c." + q("server_id") + " AS " +
               q("server_id") + " FROM " + q(kConfig) + " c JOIN " + groups + " g ON c." +
               q("server_id") + " = g." + q("server_id") + " AND (c." + q("date") + " = g." +
               q("MaxDate") + " OR (c." + q("date") + " IS NULL AND g." + q("MaxDate") +
               " IS NULL)) WHERE c." + q("removalDate") + " IS NULL AND c." + q("isCurrent") +
               is_false + " GROUP BY c." + q("server_id");
    };
    auto view = [&](const std::string& lasts) {
        // The left join keeps recorders without a saved configuration: they have a row whose
        // config_id is null. Since `lasts` has at most one row per recorder, the view has exactly
        // one for each recorder, removed ones included.
        return "CREATE VIEW " + q("server_serverartifact") + " AS SELECT s." + q("id") + " AS " +
               q("server_id") + ", l." + q("id") + " AS " + q("config_id") + " FROM " + q(kServer) +
               " s LEFT JOIN " + lasts + " l ON l." + q("server_id") + " = s." + q("id");
    };
    // MySQL gets two helper views in place of the nested queries, because older servers refuse a
    // subquery in the FROM clause of a view. The order is fixed: each view reads the one created
    // before it.
    if (engine == Engine::MySQL)
        return {"CREATE VIEW " + q("server_groupconfig") + " AS " + group,
                "CREATE VIEW " + q("server_lastconfig") + " AS " + last(q("server_groupconfig")),
                view(q("server_lastconfig"))};
    // The other engines get the same result in one statement, with both queries nested as derived
    // tables.
    return {view("(" + last("(" + group + ")") + ")")};
}

std::vector<std::string> artifact_view_drop_sql(Engine engine) {
    auto d = db::Dialect::create(engine);
    // Dropped in the opposite order of creation, so at no point does a remaining view refer to one
    // that is gone.
    std::vector<std::string> out = {"DROP VIEW " + d->quote("server_serverartifact")};
    if (engine == Engine::MySQL) {
        out.push_back("DROP VIEW " + d->quote("server_lastconfig"));
        out.push_back("DROP VIEW " + d->quote("server_groupconfig"));
    }
    return out;
}

// ---- SQL Server ----

std::string sqlserver_drop_server_uniqueness_sql(const std::vector<CatalogConstraint>& catalog) {
    // Pointers into the caller's list, valid for the length of this call; only the name of the
    // match goes into the result.
    std::vector<const CatalogConstraint*> matching;
    for (const auto& c : catalog) {
        // The length is compared first because this form of is_permutation takes the second range
        // to be as long as the first and would otherwise read past its end. Column order is
        // ignored: (group_id, address, username) matches as well, while a constraint over two of
        // the columns does not.
        if (!c.unique || c.columns.size() != kUniqueColumns.size()) continue;
        if (std::is_permutation(c.columns.begin(), c.columns.end(), kUniqueColumns.begin()))
            matching.push_back(&c);
    }
    // A database where the constraint is gone, or has a twin, needs a decision by a person; the
    // count in the message tells which case it is.
    if (matching.size() != 1)
        throw db::DatabaseError("found " + std::to_string(matching.size()) +
                                " unique constraints of " + kServer +
                                " over (address, username, group_id), expected exactly one");
    auto d = db::Dialect::create(Engine::SQLServer);
    // The name comes from the catalog and is quoted, since it may hold characters a plain name
    // cannot.
    return "ALTER TABLE " + d->quote(kServer) + " DROP CONSTRAINT " + d->quote(matching[0]->name);
}

std::vector<std::string> sqlserver_migration_sql(const std::string& name,
                                                 const std::vector<CatalogConstraint>& catalog) {
    auto d = db::Dialect::create(Engine::SQLServer);
    // The text is derived by replaying the operations of the step on an empty state and writing
    // out what each one changed, so it follows initial_operations without a second description of
    // the tables.
    if (name == "0001_initial") {
        std::vector<std::string> out;
        db::ProjectState state;
        // Foreign keys are gathered here and written last, when all tables exist, so the order in
        // which tables are created does not matter for them.
        std::vector<std::pair<std::string, ColumnDef>> keys;
        for (const auto& op : initial_operations()) {
            // A full copy for each operation: the comparison below needs the state as it was
            // before this one. That is affordable for a list of this size.
            db::ProjectState before = state;
            op->state_forwards(state);
            for (auto& [t, def] : state.tables) {
                auto was = before.tables.find(t);
                if (was == before.tables.end()) {
                    // Works on a copy, so the state keeps its references for the following
                    // operations. The column is noted in `keys` before its reference is cleared;
                    // the other way round the target would be lost.
                    db::TableDef plain = def;
                    for (auto& c : plain.columns) {
                        if (!c.references.empty()) keys.emplace_back(t, c);
                        c.references.clear();
                    }
                    for (auto& s : d->create_table(plain)) out.push_back(s);
                    continue;
                }
                for (auto& c : def.columns) {
                    // Columns that were there before this operation have been written already. For
                    // AddField on the alert table with user_id, only that column passes.
                    if (was->second.column(c.name)) continue;
                    for (auto& s : d->add_column(t, c)) out.push_back(s);
                    // Only indexes over just the new column are written here. That is enough for
                    // this step, which has no operation that adds an index over several columns.
                    for (auto& ix : db::Dialect::all_indexes(def))
                        if (ix.columns == std::vector<std::string>{c.name})
                            for (auto& s : d->create_index(t, ix)) out.push_back(s);
                    if (!c.references.empty()) keys.emplace_back(t, c);
                }
            }
        }
        // The keys come out in the order in which the columns were met.
        for (auto& [t, c] : keys)
            for (auto& s : d->add_foreign_key(t, c)) out.push_back(s);
        return out;
    }
    // The one case that uses `catalog`: the constraint name differs between databases, so the
    // caller has to supply what the database holds.
    if (name == "0008_auto_20161213_0942") return {sqlserver_drop_server_uniqueness_sql(catalog)};
    if (name == "0013_auto_20170508_1320") return artifact_view_create_sql(Engine::SQLServer);
    // No tables or columns refer to alerts, so both lists are empty and only the primary key needs
    // a name.
    if (name == "0034_server_alert_id")
        return db::sqlserver_identity_sql(kAlert, {}, {}, {.primary_key = "PK_server_serveralert"},
                                          true, 0);
    // The same three tables as in the operation of 0036, in the same order; the two places have to
    // be kept in step.
    if (name == "0036_server_event_id") {
        std::vector<std::string> tables = {kAlert, "server_servereventcomment",
                                           "server_servereventhistory"};
        // The names of keys and indexes are appended in the order of `tables`, so position i of
        // each list belongs to table i. They come from the naming functions of the dialect and are
        // right only for a database that got its names from them.
        db::SqlServerIdentityNames names{.primary_key = "PK_server_serverevent"};
        for (auto& t : tables) {
            names.foreign_keys.push_back(db::Dialect::foreign_key_name(t, "event_id"));
            names.indexes.push_back(db::Dialect::index_name(t, {"event_id"}, false));
        }
        return db::sqlserver_identity_sql(kEvent, tables, {"event_id", "event_id", "event_id"},
                                          names, true, 0);
    }
    // Steps without a case here are refused, so a caller does not mistake an empty list for a step
    // that has nothing to do.
    throw db::DatabaseError("no SQL Server text for server." + name);
}

bool creates_server_table(const db::OperationPtr& op) {
    // Searching backwards from position 0 is a test for a beginning. It rests on the wording of
    // the description of a create operation: "Create table server_userrole" passes, while a table
    // of the organization history does not. If that wording changed, nothing would match, and the
    // role tables would be created twice.
    return op->describe().rfind("Create table server_", 0) == 0;
}

// The organization history creates the role tables while it runs without this one (the
// organization site on its own); with this history registered they are made here.
void take_over_role_tables(db::MigrationRegistry& r) {
    // A step that the registry does not return is passed over. In the others only the matching
    // create operations are erased; the steps stay, under their names, so dependencies on them
    // still hold.
    for (const char* name : {"0017_userroles", "0022_list_preferences"})
        if (db::Migration* m = r.edit("organization", name))
            std::erase_if(m->operations, creates_server_table);
}

void add_migrations(db::MigrationRegistry& r) {
    // Edits steps of another history that are already in the registry, so the organization history
    // has to be registered before this function is called. The two calls after it have to keep
    // their order, because the first step of add_later_steps follows the last one added before.
    take_over_role_tables(r);
    add_first_steps(r);
    add_later_steps(r);
}

}  // namespace kestrane::server
