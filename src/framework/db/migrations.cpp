/*
 * Runs a schema history against a database. An operation describes its change twice:
 * state_forwards edits a ProjectState in memory, and database_forwards or database_backwards
 * issues the SQL, given the layouts before and after it. The executor orders the registered
 * migrations by dependency, replays their state changes to rebuild the layout at a step, runs the
 * step's operations through a MigrationContext and then records it. Where foreign keys are added
 * separately, they wait in the context's queue until the step ends. SQLite changes most column
 * definitions by rebuilding the table.
 */
#include "framework/db/migrations.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>

namespace kestrane::framework::db {

// ---- state ----

const TableDef& ProjectState::table(const std::string& name) const {
    // An unknown name is an error at once; an empty table in its place would let a later operation
    // write SQL for a table the history does not have at this point.
    auto it = tables.find(name);
    if (it == tables.end()) throw DatabaseError("table " + name + " is not in the schema history");
    return it->second;
}
// The writable form serves state_forwards, which edits columns and indexes in place, so it must
// hand out the stored table and not a copy.
TableDef& ProjectState::table(const std::string& name) {
    auto it = tables.find(name);
    if (it == tables.end()) throw DatabaseError("table " + name + " is not in the schema history");
    return it->second;
}

// ---- context ----

void MigrationContext::execute(const std::string& sql, const std::vector<Value>& params) {
    // Logged before it runs, so a statement that fails is still in the debug log. The bound values
    // are not logged.
    if (logger_) logger_->debug("migration SQL: {}", sql);
    db_.execute(sql, params);
}

// For statements that return rows. Unlike execute, it writes nothing to the context's logger.
std::vector<std::vector<Value>> MigrationContext::query(const std::string& sql,
                                                        const std::vector<Value>& params) {
    return db_.query(sql, params);
}

namespace {
// Turns a value as the engine returned it into the C++ type of its column kind, so that a data
// step meets the same types on each engine. Null is let through first and stays null for every
// kind.
Value from_column(ColumnKind k, Value v) {
    if (is_null(v)) return v;
    switch (k) {
        case ColumnKind::DateTime:
            return value_to_datetime(v);
        case ColumnKind::Bool:
            return value_to_bool(v);
        case ColumnKind::AutoId:
        case ColumnKind::BigAutoId:
        case ColumnKind::Int32:
        case ColumnKind::Int64:
            return value_to_int(v);
        // Expects the bytes as hexadecimal text, two digits a byte: "0AFF" becomes the bytes 10
        // and 255. An unpaired last digit is ignored, and a value that is not a string makes
        // std::get throw.
        case ColumnKind::Binary: {
            const std::string& hex = std::get<std::string>(v);
            Blob b;
            for (std::size_t j = 0; j + 1 < hex.size(); j += 2)
                b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(j, 2), nullptr, 16)));
            return b;
        }
        default:
            return v;
    }
}
}  // namespace

// Reads the whole table into memory with the columns of the history's current layout, not those of
// today's model. Values are matched to columns by position, so the SELECT list and t.columns must
// stay in the same order.
std::vector<Row> MigrationContext::rows(const std::string& table) {
    const TableDef& t = state().table(table);
    const Dialect& d = dialect();
    std::string cols;
    for (auto& c : t.columns)
        cols += (cols.empty() ? "" : ", ") + d.select_expr(c.kind, d.quote(c.name));
    std::vector<Row> out;
    for (auto& r : query("SELECT " + cols + " FROM " + d.quote(table))) {
        Row row;
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            row.emplace_back(t.columns[i].name, from_column(t.columns[i].kind, r[i]));
        out.push_back(std::move(row));
    }
    return out;
}

// Takes a subset of the table's columns in the order given; what a column left out gets is up to
// the database. An unknown name throws before the statement is run.
void MigrationContext::insert(const std::string& table, const Row& values) {
    const TableDef& t = state().table(table);
    const Dialect& d = dialect();
    std::string cols, vals;
    std::vector<Value> params;
    for (auto& [name, v] : values) {
        const ColumnDef* c = t.column(name);
        if (!c) throw DatabaseError("column " + name + " is not in table " + table);
        cols += (cols.empty() ? "" : ", ") + d.quote(name);
        // The placeholder number is the size of params after this push, so the value must be added
        // first: the second column gets placeholder 2.
        params.push_back(d.bind_value(c->kind, v));
        vals += (vals.empty() ? "" : ", ") +
                d.bind_expr(c->kind, d.placeholder(static_cast<int>(params.size())));
    }
    execute("INSERT INTO " + d.quote(table) + " (" + cols + ") VALUES (" + vals + ")", params);
}

// Changes the row whose "id" matches. The SET list is built from values, so at least one is
// needed.
void MigrationContext::update(const std::string& table, std::int64_t id, const Row& values) {
    const TableDef& t = state().table(table);
    const Dialect& d = dialect();
    std::string sets;
    std::vector<Value> params;
    for (auto& [name, v] : values) {
        const ColumnDef* c = t.column(name);
        if (!c) throw DatabaseError("column " + name + " is not in table " + table);
        params.push_back(d.bind_value(c->kind, v));
        sets += (sets.empty() ? "" : ", ") + d.quote(name) + " = " +
                d.bind_expr(c->kind, d.placeholder(static_cast<int>(params.size())));
    }
    // The id is bound last, so its number follows those of the assignments: with two columns set,
    // it is placeholder 3.
    params.push_back(id);
    execute("UPDATE " + d.quote(table) + " SET " + sets + " WHERE " + d.quote("id") + " = " +
                d.placeholder(static_cast<int>(params.size())),
            params);
}

// ---- schema helpers ----

namespace {

// Runs the statements in order; one that throws keeps the rest from running.
void run_all(MigrationContext& ctx, const std::vector<std::string>& sql) {
    for (auto& s : sql) ctx.execute(s);
}

// What existing rows get in a column that may not be null when the step names no default: empty
// text, false, zero, or the JSON text null. The callers still pass the result through bind_value
// for the engine at hand.
Value zero_value(ColumnKind k) {
    switch (k) {
        case ColumnKind::Char:
        case ColumnKind::Text:
            return std::string();
        case ColumnKind::Json:
            return std::string("null");
        case ColumnKind::Bool:
            return false;
        case ColumnKind::DateTime:
            return DateTime{};
        case ColumnKind::Double:
            return 0.0;
        case ColumnKind::Binary:
            return Blob{};
        default:
            return std::int64_t{0};
    }
}

// The indexes that must be dropped or made again when the column changes. An index over (a, b) is
// found for a and for b alike.
std::vector<IndexDef> column_indexes(const TableDef& t, const std::string& column) {
    std::vector<IndexDef> out;
    for (auto& ix : Dialect::all_indexes(t))
        if (std::find(ix.columns.begin(), ix.columns.end(), column) != ix.columns.end())
            out.push_back(ix);
    return out;
}

// SQLite changes columns by building the new table, copying the rows and swapping names.
// `sources` gives, per new column, the old column it is copied from; a column without a source
// gets the bound value in `fill` (or its kind's zero).
void remake_table(MigrationContext& ctx, const TableDef& from, const TableDef& to,
                  const std::map<std::string, std::string>& sources,
                  const std::map<std::string, Value>& fill = {}) {
    // The order matters: the new table is built under a temporary name and filled, and the old one
    // is dropped only after that, so the rows are in at least one of the two throughout.
    const Dialect& d = ctx.dialect();
    TableDef tmp = to;
    tmp.name = "new__" + to.name;
    // Indexes are left off the temporary table and made at the end. SQLite keeps index names per
    // database and not per table, so they cannot be used again while the old table still holds
    // them.
    tmp.indexes.clear();
    for (auto& c : tmp.columns) {
        // Checked against the final name, so a column that refers to its own table keeps that
        // reference although the table has another name for now.
        c = ctx.constrained(c, to.name);
        c.index = false;
        c.unique = false;
    }
    run_all(ctx, d.create_table(tmp));
    std::string cols, exprs;
    std::vector<Value> params;
    for (auto& c : to.columns) {
        cols += (cols.empty() ? "" : ", ") + d.quote(c.name);
        auto it = sources.find(c.name);
        std::string expr;
        // A source that the old table does not have is treated like no source at all.
        if (it != sources.end() && from.column(it->second)) {
            expr = d.quote(it->second);
            // The column allowed nulls and no longer does. Stored nulls would break the INSERT, so
            // they are replaced on the way: an Int32 column n is read as COALESCE(n, placeholder)
            // with 0 bound, unless fill gives another value. The other rows keep what they have.
            if (c.null == false && from.column(it->second)->null) {
                auto f = fill.find(c.name);
                params.push_back(f != fill.end() ? d.bind_value(c.kind, f->second)
                                                 : d.bind_value(c.kind, zero_value(c.kind)));
                expr = "COALESCE(" + expr + ", " + d.placeholder(static_cast<int>(params.size())) +
                       ")";
            }
        } else {
            // Without a source the copied rows all get one value. The fill comes first, then null
            // where the column allows it, then the kind's zero.
            auto f = fill.find(c.name);
            Value v = f != fill.end() ? f->second : (c.null ? Value{} : zero_value(c.kind));
            params.push_back(d.bind_value(c.kind, v));
            expr = d.bind_expr(c.kind, d.placeholder(static_cast<int>(params.size())));
        }
        exprs += (exprs.empty() ? "" : ", ") + expr;
    }
    ctx.execute("INSERT INTO " + d.quote(tmp.name) + " (" + cols + ") SELECT " + exprs + " FROM " +
                    d.quote(from.name),
                params);
    // The old table has to go before the rename, which needs its name, and its indexes go with it
    // and free theirs.
    run_all(ctx, d.drop_table(from.name));
    run_all(ctx, d.rename_table(tmp.name, to.name));
    for (auto& ix : Dialect::all_indexes(to)) run_all(ctx, d.create_index(to.name, ix));
}

// The plain mapping for remake_table. Built from the layout after a removal, it leaves the dropped
// column out of the copy; built from the layout before an addition, it leaves the new column
// without a source.
std::map<std::string, std::string> same_names(const TableDef& t) {
    std::map<std::string, std::string> m;
    for (auto& c : t.columns) m[c.name] = c.name;
    return m;
}

// Adds c, which after must already hold. The default is read from c and not from after, because
// the state keeps an added field without its default.
void add_column(MigrationContext& ctx, const TableDef& before, const TableDef& after,
                const ColumnDef& c) {
    const Dialect& d = ctx.dialect();
    if (ctx.engine() == Engine::SQLite) {
        std::map<std::string, Value> fill;
        // Without a default the map stays empty, and remake_table falls back to null or the kind's
        // zero.
        if (c.default_value) fill[c.name] = *c.default_value;
        remake_table(ctx, before, after, same_names(before), fill);
        return;
    }
    // Add as nullable, fill existing rows with a bound value, then tighten.
    ColumnDef loose = c;
    loose.null = true;
    // Indexes and uniqueness are left to the loop further down, which makes them once the rows
    // have their values.
    loose.unique = loose.index = false;
    run_all(ctx, d.add_column(before.name, loose));
    if (!c.null) {
        Value v = c.default_value ? *c.default_value : zero_value(c.kind);
        ctx.execute("UPDATE " + d.quote(before.name) + " SET " + d.quote(c.name) + " = " +
                        d.bind_expr(c.kind, d.placeholder(1)),
                    {d.bind_value(c.kind, v)});
        // The column starts to refuse nulls here; doing this before the UPDATE would fail on a
        // table that has rows.
        run_all(ctx, d.alter_column(before.name, loose, c));
    }
    for (auto& ix : column_indexes(after, c.name)) run_all(ctx, d.create_index(after.name, ix));
    // Queued and not run at once: the constraint is made when the step ends. Where references are
    // written inside CREATE TABLE, the call returns without doing anything.
    ctx.add_foreign_key(after.name, c);
}

void drop_column(MigrationContext& ctx, const TableDef& before, const TableDef& after,
                 const std::string& column) {
    const Dialect& d = ctx.dialect();
    if (ctx.engine() == Engine::SQLite) {
        // The sources come from after, so the removed column is not copied and its values are gone
        // once the old table is dropped.
        remake_table(ctx, before, after, same_names(after));
        return;
    }
    // Constraint first, then indexes, then the column, because an engine such as SQL Server
    // refuses to drop a column that one of them still uses.
    if (const ColumnDef* c = before.column(column)) ctx.drop_foreign_key(before.name, *c);
    for (auto& ix : column_indexes(before, column)) run_all(ctx, d.drop_index(before.name, ix));
    run_all(ctx, d.drop_column(before.name, column));
}

// A column that becomes narrower keeps every stored value whole: a value longer than the new
// limit stops the step with nothing changed, on every engine (SQLite would keep the long value
// under the shorter declaration, MySQL outside strict mode would cut it).
void refuse_cutting(MigrationContext& ctx, const std::string& table, const ColumnDef& from,
                    const ColumnDef& to) {
    // A limit of 0 or less is treated as no limit, and a change to another kind is not examined
    // here.
    if (to.kind != ColumnKind::Char || to.max_length <= 0) return;
    const bool unbounded = from.kind == ColumnKind::Text || from.kind == ColumnKind::Json;
    // Going from 100 to 150 characters returns here; going from 150 to 100, or from unbounded text
    // to 100, goes on to count the stored values.
    if (!unbounded && !(from.kind == ColumnKind::Char && from.max_length > to.max_length)) return;
    const Dialect& d = ctx.dialect();
    const char* length = ctx.engine() == Engine::SQLServer ? "LEN"
                         : ctx.engine() == Engine::SQLite  ? "LENGTH"
                                                           : "CHAR_LENGTH";
    // The limit is compared with the engine's own length function. A null has a null length, fails
    // the comparison and is not counted.
    auto n = ctx.query(fmt::format("SELECT COUNT(*) FROM {} WHERE {}({}) > :p1", d.quote(table),
                                   length, d.quote(from.name)),
                       {Value(static_cast<std::int64_t>(to.max_length))});
    const long long longer = n.empty() ? 0 : value_to_int(n[0][0]);
    if (longer > 0)
        throw DatabaseError(fmt::format(
            "{} of {} cannot be narrowed to {} characters: {} stored value(s) are longer and "
            "would be cut; shorten or remove them first",
            from.name, table, to.max_length, longer));
}

void alter_column(MigrationContext& ctx, const TableDef& before, const TableDef& after,
                  const std::string& column) {
    const Dialect& d = ctx.dialect();
    // Comes before the first change, so a refusal leaves the table as it was. Both layouts must
    // hold the column.
    refuse_cutting(ctx, before.name, *before.column(column), *after.column(column));
    if (ctx.engine() == Engine::SQLite) {
        // The rebuild takes indexes, references and the null rule from after as well, so nothing
        // further down is needed on SQLite.
        remake_table(ctx, before, after, same_names(after));
        return;
    }
    const ColumnDef& from = *before.column(column);
    const ColumnDef& to = *after.column(column);
    auto old_ix = column_indexes(before, column);
    auto new_ix = column_indexes(after, column);
    const bool new_reference = from.references != to.references;
    // A changed reference is dropped before the column is altered and made again at the end; an
    // unchanged one stays in place.
    if (new_reference) ctx.drop_foreign_key(before.name, from);
    // Indexes that are equal in both layouts are not touched. For a column that just gains an
    // index, this loop drops nothing and the later one makes it.
    for (auto& ix : old_ix)
        if (std::find(new_ix.begin(), new_ix.end(), ix) == new_ix.end())
            run_all(ctx, d.drop_index(before.name, ix));
    // The ALTER is for kind, length and null rule. A change of index or reference alone skips it
    // and so spares the engine needless work on the column.
    if (!(from.kind == to.kind && from.max_length == to.max_length && from.null == to.null))
        run_all(ctx, d.alter_column(before.name, from, to));
    for (auto& ix : new_ix)
        if (std::find(old_ix.begin(), old_ix.end(), ix) == old_ix.end())
            run_all(ctx, d.create_index(after.name, ix));
    if (new_reference) ctx.add_foreign_key(after.name, to);
}

void rename_column(MigrationContext& ctx, const TableDef& before, const TableDef& after,
                   const std::string& from, const std::string& to) {
    const Dialect& d = ctx.dialect();
    // Index names carry column names, so the indexes are made again under the new names.
    // So are foreign-key constraint names.
    if (const ColumnDef* c = before.column(from)) ctx.drop_foreign_key(before.name, *c);
    for (auto& ix : column_indexes(before, from)) run_all(ctx, d.drop_index(before.name, ix));
    run_all(ctx, d.rename_column(before.name, from, to));
    for (auto& ix : column_indexes(after, to)) run_all(ctx, d.create_index(after.name, ix));
    // Read from after, where the column has its new name. The constraint itself is made when the
    // step ends.
    if (const ColumnDef* c = after.column(to)) ctx.add_foreign_key(after.name, *c);
}

// ---- operations ----

}  // namespace

// A table is known if the layout at the step's end or the layout at the current operation has it.
// The first half lets a table refer to one that the same step creates later.
bool MigrationContext::table_known(const std::string& t) const {
    return (step_end_ && step_end_->tables.count(t)) || (state_ && state_->tables.count(t));
}

// A copy of the column that loses its reference when the target table is not known, since the
// engine could not make the constraint. A table's reference to itself stays, because its target
// comes into being with it. When the target is created later, create_table comes back to such
// columns.
ColumnDef MigrationContext::constrained(const ColumnDef& c, const std::string& table) const {
    ColumnDef out = c;
    if (!out.references.empty() && out.references != table && !table_known(out.references))
        out.references.clear();
    return out;
}

// Puts the constraint on a queue for run_deferred, since the referenced table may still be created
// by a later operation of the step.
void MigrationContext::add_foreign_key(const std::string& table, const ColumnDef& c) {
    if (dialect().inline_foreign_keys()) return;
    ColumnDef k = constrained(c, table);
    if (k.references.empty()) return;
    // Two tables of one step that refer to each other ask twice. Creating a queues its key to b;
    // creating b then finds a in the state with a reference to b and asks for the same key again.
    // The second request ends here.
    for (auto& [t, d] : deferred_)
        if (t == table && d.name == k.name) return;
    deferred_.emplace_back(table, std::move(k));
}

// Reverses add_foreign_key whether the constraint is still in the queue or already in the
// database.
void MigrationContext::drop_foreign_key(const std::string& table, const ColumnDef& c) {
    if (dialect().inline_foreign_keys() || c.references.empty()) return;
    for (auto it = deferred_.begin(); it != deferred_.end(); ++it)
        if (it->first == table && it->second.name == c.name) {
            deferred_.erase(it);  // not made yet
            return;
        }
    // With its target missing from the layout the constraint was not made, and a statement to drop
    // it would fail.
    if (c.references != table && !(state_ && state_->tables.count(c.references))) return;
    run_all(*this, dialect().drop_foreign_key(table, c));
}

// Called by apply after the last operation of a step and before the step is recorded. The queue is
// moved out and cleared first, so a key that has been taken up is not made a second time.
void MigrationContext::run_deferred() {
    auto pending = std::move(deferred_);
    deferred_.clear();
    for (auto& [t, c] : pending) {
        // Gone again before the end of the step: nothing to tie.
        if (step_end_ && (!step_end_->tables.count(t) || !table_known(c.references))) continue;
        run_all(*this, dialect().add_foreign_key(t, c));
    }
}

// Creates the table with those references whose targets are known. Where the engine takes them
// inside CREATE TABLE, one statement list is enough; otherwise the table is made without
// references and its keys are queued.
void MigrationContext::create_table(const TableDef& t) {
    const Dialect& d = dialect();
    TableDef eff = t;
    for (auto& c : eff.columns) c = constrained(c, t.name);
    if (d.inline_foreign_keys()) {
        run_all(*this, d.create_table(eff));
        return;
    }
    TableDef plain = eff;
    for (auto& c : plain.columns) c.references.clear();
    run_all(*this, d.create_table(plain));
    for (auto& c : eff.columns) add_foreign_key(t.name, c);
    // Tables made earlier may refer to this one and have gone without a constraint so far, because
    // constrained took the reference out. Their keys are queued now that the target exists. The
    // table's own columns were handled in the loop before.
    if (state_)
        for (auto& [name, other] : state_->tables)
            if (name != t.name)
                for (auto& c : other.columns)
                    if (c.references == t.name) add_foreign_key(name, c);
}

// Keys of other tables that point here are removed first, since an engine that enforces them
// refuses to drop a referenced table.
void MigrationContext::drop_table(const std::string& table) {
    if (state_)
        for (auto& [name, other] : state_->tables)
            if (name != table)
                for (auto& c : other.columns)
                    if (c.references == table) drop_foreign_key(name, c);
    // The table's own queued keys have nothing left to tie. erase returns the next position, so
    // the iterator moves on by itself in the other case only.
    for (auto it = deferred_.begin(); it != deferred_.end();)
        it = it->first == table ? deferred_.erase(it) : it + 1;
    run_all(*this, dialect().drop_table(table));
}

namespace {

// Holds the complete table as the step spells it out. Going back drops the table together with its
// rows; the layout without it comes from replaying the earlier steps.
class CreateModelOp : public Operation {
  public:
    explicit CreateModelOp(TableDef t) : t_(std::move(t)) {}
    std::string describe() const override { return "Create table " + t_.name; }
    void state_forwards(ProjectState& s) const override { s.tables[t_.name] = t_; }
    void database_forwards(MigrationContext& ctx, const ProjectState&,
                           const ProjectState&) const override {
        ctx.create_table(t_);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState&,
                            const ProjectState&) const override {
        ctx.drop_table(t_.name);
    }
    // Lets apply ask, for fake_initial, whether the table is already in the database.
    const std::string& table() const { return t_.name; }

  private:
    TableDef t_;
};

// Knows just the table's name, so the way back takes the definition from the layout before the
// deletion. The table returns empty, as this operation does not keep its rows.
class DeleteModelOp : public Operation {
  public:
    explicit DeleteModelOp(std::string t) : t_(std::move(t)) {}
    std::string describe() const override { return "Delete table " + t_; }
    void state_forwards(ProjectState& s) const override { s.tables.erase(t_); }
    void database_forwards(MigrationContext& ctx, const ProjectState&,
                           const ProjectState&) const override {
        ctx.drop_table(t_);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState&,
                            const ProjectState& to) const override {
        ctx.create_table(to.table(t_));
    }

  private:
    std::string t_;
};

// The default belongs to the step and not to the layout: c_ keeps it for filling existing rows,
// while the state gets the column without it.
class AddFieldOp : public Operation {
  public:
    AddFieldOp(std::string t, ColumnDef c) : t_(std::move(t)), c_(std::move(c)) {}
    std::string describe() const override { return "Add field " + c_.name + " to " + t_; }
    void state_forwards(ProjectState& s) const override {
        ColumnDef c = c_;
        c.default_value.reset();
        // Placed at the end of the list, which is where ALTER TABLE puts a new column by default.
        s.table(t_).columns.push_back(c);
    }
    void database_forwards(MigrationContext& ctx, const ProjectState& from,
                           const ProjectState& to) const override {
        add_column(ctx, from.table(t_), to.table(t_), c_);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState& from,
                            const ProjectState& to) const override {
        drop_column(ctx, from.table(t_), to.table(t_), c_.name);
    }

  private:
    std::string t_;
    ColumnDef c_;
};

// The way back takes the column's definition from the earlier layout. The old values are not
// restored: existing rows get whatever add_column fills in.
class RemoveFieldOp : public Operation {
  public:
    RemoveFieldOp(std::string t, std::string c) : t_(std::move(t)), c_(std::move(c)) {}
    std::string describe() const override { return "Remove field " + c_ + " from " + t_; }
    void state_forwards(ProjectState& s) const override {
        auto& cols = s.table(t_).columns;
        std::erase_if(cols, [&](const ColumnDef& c) { return c.name == c_; });
    }
    void database_forwards(MigrationContext& ctx, const ProjectState& from,
                           const ProjectState& to) const override {
        drop_column(ctx, from.table(t_), to.table(t_), c_);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState& from,
                            const ProjectState& to) const override {
        // The column comes back at its former place with its former definition.
        add_column(ctx, from.table(t_), to.table(t_), *to.table(t_).column(c_));
    }

  private:
    std::string t_, c_;
};

// Both directions make the same call, since apply hands over the layouts already swapped: from is
// where the database stands and to is where it should get. Narrowing is thus checked on the way
// back too, for instance when a column widened from 100 to 150 characters returns to 100.
class AlterFieldOp : public Operation {
  public:
    AlterFieldOp(std::string t, ColumnDef c) : t_(std::move(t)), c_(std::move(c)) {}
    std::string describe() const override { return "Alter field " + c_.name + " on " + t_; }
    void state_forwards(ProjectState& s) const override {
        ColumnDef* c = s.table(t_).column(c_.name);
        if (!c) throw DatabaseError("column " + c_.name + " is not in table " + t_);
        // The new definition replaces the old one whole, at the same place in the list. A property
        // the step leaves out is not carried over from the old column.
        ColumnDef n = c_;
        n.default_value.reset();
        *c = n;
    }
    void database_forwards(MigrationContext& ctx, const ProjectState& from,
                           const ProjectState& to) const override {
        alter_column(ctx, from.table(t_), to.table(t_), c_.name);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState& from,
                            const ProjectState& to) const override {
        alter_column(ctx, from.table(t_), to.table(t_), c_.name);
    }

  private:
    std::string t_;
    ColumnDef c_;
};

// Also carries the new name into the column lists of the table's indexes, so that later steps find
// those indexes under the right columns. The names of the indexes stay as they are in the state.
class RenameFieldOp : public Operation {
  public:
    RenameFieldOp(std::string t, std::string a, std::string b)
        : t_(std::move(t)), a_(std::move(a)), b_(std::move(b)) {}
    std::string describe() const override {
        return "Rename field " + a_ + " on " + t_ + " to " + b_;
    }
    void state_forwards(ProjectState& s) const override {
        TableDef& t = s.table(t_);
        ColumnDef* c = t.column(a_);
        if (!c) throw DatabaseError("column " + a_ + " is not in table " + t_);
        c->name = b_;
        for (auto& ix : t.indexes)
            for (auto& col : ix.columns)
                if (col == a_) col = b_;
    }
    void database_forwards(MigrationContext& ctx, const ProjectState& from,
                           const ProjectState& to) const override {
        rename_column(ctx, from.table(t_), to.table(t_), a_, b_);
    }
    // The same rename with the names exchanged: here from holds the column as b_ and to holds it
    // as a_.
    void database_backwards(MigrationContext& ctx, const ProjectState& from,
                            const ProjectState& to) const override {
        rename_column(ctx, from.table(t_), to.table(t_), b_, a_);
    }

  private:
    std::string t_, a_, b_;
};

// The step holds the complete index definition, so both directions work without looking at the
// layouts.
class AddIndexOp : public Operation {
  public:
    AddIndexOp(std::string t, IndexDef ix) : t_(std::move(t)), ix_(std::move(ix)) {}
    std::string describe() const override { return "Create index " + ix_.name + " on " + t_; }
    void state_forwards(ProjectState& s) const override { s.table(t_).indexes.push_back(ix_); }
    void database_forwards(MigrationContext& ctx, const ProjectState&,
                           const ProjectState&) const override {
        run_all(ctx, ctx.dialect().create_index(t_, ix_));
    }
    void database_backwards(MigrationContext& ctx, const ProjectState&,
                            const ProjectState&) const override {
        run_all(ctx, ctx.dialect().drop_index(t_, ix_));
    }

  private:
    std::string t_;
    IndexDef ix_;
};

// Knows just the index's name. The definition, needed to drop the index and to make it again,
// comes from the layout that still has it: from on the way forwards, to on the way back.
class RemoveIndexOp : public Operation {
  public:
    RemoveIndexOp(std::string t, std::string n) : t_(std::move(t)), n_(std::move(n)) {}
    std::string describe() const override { return "Remove index " + n_ + " from " + t_; }
    void state_forwards(ProjectState& s) const override {
        std::erase_if(s.table(t_).indexes, [&](const IndexDef& i) { return i.name == n_; });
    }
    void database_forwards(MigrationContext& ctx, const ProjectState& from,
                           const ProjectState&) const override {
        for (auto& ix : from.table(t_).indexes)
            if (ix.name == n_) run_all(ctx, ctx.dialect().drop_index(t_, ix));
    }
    void database_backwards(MigrationContext& ctx, const ProjectState&,
                            const ProjectState& to) const override {
        for (auto& ix : to.table(t_).indexes)
            if (ix.name == n_) run_all(ctx, ctx.dialect().create_index(t_, ix));
    }

  private:
    std::string t_, n_;
};

// Picks the statements by engine, and an engine without an entry runs nothing. The state is not
// changed, so a statement that alters columns would leave the history's layout different from the
// database.
class RunSQLOp : public Operation {
  public:
    RunSQLOp(std::map<Engine, std::vector<std::string>> f,
             std::map<Engine, std::vector<std::string>> b)
        : f_(std::move(f)), b_(std::move(b)) {}
    std::string describe() const override { return "Raw SQL"; }
    void state_forwards(ProjectState&) const override {}
    void database_forwards(MigrationContext& ctx, const ProjectState&,
                           const ProjectState&) const override {
        auto it = f_.find(ctx.engine());
        if (it != f_.end()) run_all(ctx, it->second);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState&,
                            const ProjectState&) const override {
        auto it = b_.find(ctx.engine());
        if (it != b_.end()) run_all(ctx, it->second);
    }

  private:
    std::map<Engine, std::vector<std::string>> f_, b_;
};

// Runs a function of the step instead of fixed SQL. Without a function for the way back the
// operation reports that it is not reversible, and migrate reads that before it undoes anything.
class RunCodeOp : public Operation {
  public:
    RunCodeOp(DataStep f, DataStep b) : f_(std::move(f)), b_(std::move(b)) {}
    std::string describe() const override { return "Data step"; }
    void state_forwards(ProjectState&) const override {}
    void database_forwards(MigrationContext& ctx, const ProjectState& from,
                           const ProjectState&) const override {
        // The context's rows, insert and update look columns up in this state, so it has to be the
        // layout at this operation and not the one the history ends with.
        ctx.set_state(&from);
        f_(ctx);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState& from,
                            const ProjectState&) const override {
        // migrate stops before this point; the check covers a call that comes another way.
        if (!b_) throw DatabaseError("this data step cannot be undone");
        ctx.set_state(&from);
        b_(ctx);
    }
    bool reversible() const override { return static_cast<bool>(b_); }

  private:
    DataStep f_, b_;
};

// The highest id a signed 32-bit column can hold.
constexpr long long kMaxInt32 = 2147483647LL;

// Changes an identity column between 32 and 64 bits together with the columns that refer to it, so
// that both ends of a key keep the same width. rt_ and rc_ run in parallel: rc_[i] is the
// referring column in table rt_[i]. Counters, constraints and types need different handling on
// each engine, so run writes the statements itself and does not use alter_column.
class AlterIdentityOp : public Operation {
  public:
    AlterIdentityOp(std::string model, std::string field, ColumnDef nf, std::string table,
                    std::vector<std::string> rt, std::vector<std::string> rc)
        : model_(std::move(model)),
          field_(std::move(field)),
          new_field_(std::move(nf)),
          table_(std::move(table)),
          rt_(std::move(rt)),
          rc_(std::move(rc)) {
        // The lists are walked with one index, so unequal lengths would read past the end of the
        // shorter.
        if (rt_.size() != rc_.size())
            throw DatabaseError("referring tables and columns must be lists of the same length");
        // A new definition without a name keeps the name of the column it replaces.
        if (new_field_.name.empty()) new_field_.name = field_;
    }
    std::string describe() const override {
        return "Alter identity " + model_ + "." + field_ + " to 64 bits";
    }
    // The way back needs no state change of its own, since apply already holds the layout from
    // before the step.
    void state_forwards(ProjectState& s) const override { apply_state(s, true); }
    void database_forwards(MigrationContext& ctx, const ProjectState& from,
                           const ProjectState& to) const override {
        run(ctx, from, to, true);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState& from,
                            const ProjectState& to) const override {
        run(ctx, from, to, false);
    }

  private:
    void apply_state(ProjectState& s, bool big) const {
        TableDef& t = s.table(table_);
        ColumnDef* id = t.column(field_);
        if (!id) throw DatabaseError("column " + field_ + " is not in table " + table_);
        if (big) {
            ColumnDef n = new_field_;
            // Set after the copy, so the column ends as a 64-bit primary key whatever kind the
            // step's definition carries.
            n.kind = ColumnKind::BigAutoId;
            n.primary_key = true;
            *id = n;
        } else {
            id->kind = ColumnKind::AutoId;
        }
        for (std::size_t i = 0; i < rt_.size(); ++i) {
            auto it = s.tables.find(rt_[i]);
            // A referring table that the layout does not hold at this point is passed over.
            if (it == s.tables.end()) continue;
            if (ColumnDef* c = it->second.column(rc_[i]))
                c->kind = big ? ColumnKind::Int64 : ColumnKind::Int32;
        }
    }

    // The highest stored id, or 0 for an empty table, where MAX gives null.
    long long max_id(MigrationContext& ctx) const {
        const Dialect& d = ctx.dialect();
        auto r = ctx.query("SELECT MAX(" + d.quote(field_) + ") FROM " + d.quote(table_));
        return r.empty() || is_null(r[0][0]) ? 0 : value_to_int(r[0][0]);
    }

    // Rows whose identifier no longer fits go first, each table's count logged, since they
    // are gone for good.
    void drop_high_rows(MigrationContext& ctx) const {
        // Up to a maximum of 2147483647 nothing is deleted. From 2147483648 on, the referring rows
        // go first and the rows they point to after them, so that the listed columns are not left
        // pointing at missing rows.
        if (max_id(ctx) <= kMaxInt32) return;
        for (std::size_t i = 0; i < rt_.size(); ++i) drop_above(ctx, rt_[i], rc_[i]);
        drop_above(ctx, table_, field_);
    }
    void drop_above(MigrationContext& ctx, const std::string& table,
                    const std::string& column) const {
        const Dialect& d = ctx.dialect();
        // Goes to the database directly because the number of deleted rows is wanted, which the
        // context's execute does not return. Rows with null in the column stay, as the comparison
        // is not true for them.
        const long long n = ctx.db().execute(
            "DELETE FROM " + d.quote(table) + " WHERE " + d.quote(column) + " > :p1",
            {Value(kMaxInt32)});
        // Falls back to the default logger, so the deletion is reported even when the context has
        // none.
        const auto& log = ctx.logger() ? ctx.logger() : spdlog::default_logger();
        log->info("Deleted {count} rows of {table} whose {column} is above {limit}",
                  fmt::arg("count", n), fmt::arg("table", table), fmt::arg("column", column),
                  fmt::arg("limit", kMaxInt32));
    }

    void run(MigrationContext& ctx, const ProjectState& from, const ProjectState& to,
             bool big) const {
        const Dialect& d = ctx.dialect();
        // Has to come before the columns are narrowed, because engines that check the range refuse
        // to convert a value above the 32-bit limit.
        if (!big) drop_high_rows(ctx);
        switch (ctx.engine()) {
            case Engine::SQLite: {
                // SQLite stores every integer in up to 64 bits: the ordinary column change
                // (a table rebuild) is all. Going back, the AUTOINCREMENT counter must follow
                // the rows that were dropped.
                // The rebuild drops the table's AUTOINCREMENT counter with the old table; an
                // emptied generator table would then hand out its identifiers again.
                long long counter = sqlite_counter(ctx);
                // The counter is read before this call because the rebuild drops the old table.
                // The ids themselves are copied unchanged.
                remake_table(ctx, from.table(table_), to.table(table_),
                             same_names(to.table(table_)));
                // The referring columns are declared with their new kind too, as a table made
                // from today's records has them.
                for (const auto& rt : rt_)
                    if (from.tables.count(rt) && to.tables.count(rt) && rt != table_)
                        remake_table(ctx, from.table(rt), to.table(rt), same_names(to.table(rt)));
                // After the rebuild the counter reflects the copied rows at best, so the value
                // read earlier is put back where it is higher.
                if (big) keep_sqlite_counter(ctx, counter);
                // Going back, the counter is set to the highest id that is left. If 2147483650 was
                // deleted and 40 remains, the next row gets 41, which fits the narrower column.
                if (!big)
                    ctx.execute("UPDATE sqlite_sequence SET seq = (SELECT COALESCE(MAX(" +
                                    d.quote(field_) + "), 0) FROM " + d.quote(table_) +
                                    ") WHERE name = :p1",
                                {table_});
                break;
            }
            case Engine::PostgreSQL: {
                std::string type = big ? "bigint" : "integer";
                std::string seq = d.quote(table_ + "_" + field_ + "_seq");
                // Done before the types change, because PostgreSQL refuses to turn a sequence into
                // an integer one while its position is above that range.
                if (!big) set_sequence(ctx);
                // PostgreSQL can retype columns while a foreign key ties them, so the constraints
                // stay in place here.
                for (std::size_t i = 0; i < rt_.size(); ++i)
                    ctx.execute("ALTER TABLE " + d.quote(rt_[i]) + " ALTER COLUMN " +
                                d.quote(rc_[i]) + " TYPE " + type);
                ctx.execute("ALTER TABLE " + d.quote(table_) + " ALTER COLUMN " + d.quote(field_) +
                            " TYPE " + type);
                // A serial's sequence is typed too; without this the identifiers would still
                // stop at 2147483647.
                ctx.execute("ALTER SEQUENCE " + seq + " AS " + type);
                // Going forwards, the position is kept or raised. Going back, the dialect's
                // statements set it once more, now on the narrower sequence.
                if (big)
                    advance_sequence(ctx);
                else
                    set_sequence(ctx);
                break;
            }
            case Engine::MySQL: {
                std::string type = big ? "bigint" : "integer";
                // Read before the columns change: the table may have lost its newest rows, and
                // those left then say nothing about the ids already given out.
                long long counter = big ? mysql_counter(ctx) : 0;
                // InnoDB refuses to retype a column a constraint uses: drop and add again.
                auto referring = [&](const ProjectState& st, std::size_t i) -> const ColumnDef* {
                    // The column as the given layout has it, or null when the layout lacks the
                    // table or the column. The keys are dropped by the definitions in from and
                    // made again by those in to.
                    auto it = st.tables.find(rt_[i]);
                    return it == st.tables.end() ? nullptr : it->second.column(rc_[i]);
                };
                for (std::size_t i = 0; i < rt_.size(); ++i)
                    if (auto* c = referring(from, i)) ctx.drop_foreign_key(rt_[i], *c);
                for (std::size_t i = 0; i < rt_.size(); ++i) {
                    // MODIFY restates the whole column, so its null rule must be written again or
                    // it would be lost. A column that the layout does not hold is taken as
                    // nullable.
                    bool null = true;
                    if (auto it = from.tables.find(rt_[i]); it != from.tables.end())
                        if (auto c = it->second.column(rc_[i])) null = c->null;
                    ctx.execute("ALTER TABLE " + d.quote(rt_[i]) + " MODIFY " + d.quote(rc_[i]) +
                                " " + type + (null ? " NULL" : " NOT NULL"));
                }
                ctx.execute("ALTER TABLE " + d.quote(table_) + " MODIFY " + d.quote(field_) + " " +
                            type + " NOT NULL AUTO_INCREMENT");
                // Going back, the counter becomes the next free id: with 7 as the highest it is
                // set to 8. Going forwards the earlier value is put back, and 0, which stands for
                // none reported, changes nothing.
                if (!big)
                    ctx.execute("ALTER TABLE " + d.quote(table_) +
                                " AUTO_INCREMENT = " + std::to_string(max_id(ctx) + 1));
                else if (counter > 0)
                    ctx.execute("ALTER TABLE " + d.quote(table_) +
                                " AUTO_INCREMENT = " + std::to_string(counter));
                // These keys are queued and made at the end of the step, when both ends have the
                // same type again.
                for (std::size_t i = 0; i < rt_.size(); ++i)
                    if (auto* c = referring(to, i)) ctx.add_foreign_key(rt_[i], *c);
                break;
            }
            case Engine::SQLServer: {
                // SQL Server makes up names for constraints that were given none, so the actual
                // names are read from the catalog. They serve both to drop the constraints and to
                // make them again under the same name.
                SqlServerIdentityNames names;
                auto one = [&](const std::string& sql, const std::vector<Value>& p) {
                    auto r = ctx.query(sql, p);
                    return r.empty() ? std::string() : value_to_string(r[0][0]);
                };
                names.primary_key = one(
                    "SELECT name FROM sys.key_constraints WHERE type = 'PK' AND parent_object_id = "
                    "OBJECT_ID(:p1)",
                    {table_});
                // The three lists get one entry for each referring column, in the order of rt_,
                // because sqlserver_identity_sql reads them by position. A name that is not found
                // is entered as empty text, which keeps the positions aligned.
                for (std::size_t i = 0; i < rt_.size(); ++i) {
                    names.foreign_keys.push_back(one(
                        "SELECT name FROM sys.foreign_keys WHERE parent_object_id = OBJECT_ID(:p1) "
                        "AND referenced_object_id = OBJECT_ID(:p2)",
                        {rt_[i], table_}));
                    names.indexes.push_back(one(
                        "SELECT i.name FROM sys.indexes i JOIN sys.index_columns ic ON "
                        "ic.object_id "
                        "= i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON "
                        "c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE "
                        "i.object_id = OBJECT_ID(:p1) AND c.name = :p2 AND i.is_primary_key = 0",
                        {rt_[i], rc_[i]}));
                    // ALTER COLUMN sets the null rule anew in SQL Server, so the one in the layout
                    // before the step is passed on.
                    bool null = false;
                    if (auto it = from.tables.find(rt_[i]); it != from.tables.end())
                        if (auto c = it->second.column(rc_[i])) null = c->null;
                    names.nullable.push_back(null);
                }
                // Starts from the stored rows; going forwards, the identity's own position can
                // raise it. With 40 as the highest id and 57 as the last one given out, 57 is
                // used.
                long long reseed = max_id(ctx);
                if (big) {
                    // Reseeding from the rows alone would move an emptied table's identity back.
                    auto r = ctx.query("SELECT CAST(IDENT_CURRENT(:p1) AS bigint)", {table_});
                    if (!r.empty() && !is_null(r[0][0]))
                        reseed = std::max<long long>(reseed, value_to_int(r[0][0]));
                }
                for (auto& sql : sqlserver_identity_sql(table_, rt_, rc_, names, big, reseed))
                    ctx.execute(sql);
                break;
            }
        }
    }

    void set_sequence(MigrationContext& ctx) const {
        for (auto& sql : ctx.dialect().set_sequence(table_, field_)) ctx.query(sql);
    }

    // Moves the sequence past the highest stored id, never below the position it has: the
    // rows of an emptied table say nothing about the identifiers already handed out.
    void advance_sequence(MigrationContext& ctx) const {
        const Dialect& d = ctx.dialect();
        std::string seq = d.quote(table_ + "_" + field_ + "_seq");
        // Takes the larger of two candidates for the next id. With 40 as the highest row and a
        // last value of 57 already used, they are 41 and 58, so 58 is set. The final false means
        // that the next call returns that very number and not the one after it.
        ctx.query("SELECT setval('" + seq + "', GREATEST((SELECT COALESCE(MAX(" + d.quote(field_) +
                  "), 0) FROM " + d.quote(table_) + ") + 1, (SELECT last_value + CASE WHEN " +
                  "is_called THEN 1 ELSE 0 END FROM " + seq + ")), false)");
    }

    // The next AUTOINCREMENT value SQLite keeps for the table (0 when it keeps none).
    long long sqlite_counter(MigrationContext& ctx) const {
        // SQLite creates sqlite_sequence along with the first AUTOINCREMENT table, and reading it
        // before that is an error, so its presence is checked first.
        if (value_to_int(
                ctx.query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'")
                    .at(0)
                    .at(0)) == 0)
            return 0;
        // seq is the highest id the table has used; the next row gets one more.
        auto r = ctx.query("SELECT seq FROM sqlite_sequence WHERE name = :p1", {table_});
        return r.empty() || is_null(r[0][0]) ? 0 : value_to_int(r[0][0]);
    }
    void keep_sqlite_counter(MigrationContext& ctx, long long before) const {
        // The larger value wins: a counter of 90 over rows that end at 40 stays 90, so the next id
        // is 91. With 0 there is nothing to keep.
        long long target = std::max(before, max_id(ctx));
        if (target <= 0) return;
        // sqlite_sequence has no unique rule on the name and may or may not hold a row for the
        // table by now. Deleting before inserting leaves exactly one.
        ctx.execute("DELETE FROM sqlite_sequence WHERE name = :p1", {table_});
        ctx.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (:p1, :p2)",
                    {table_, Value(target)});
    }

    // The table's next AUTO_INCREMENT value (0 when the engine reports none).
    long long mysql_counter(MigrationContext& ctx) const {
        auto r = ctx.query(
            "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
            "DATABASE() AND TABLE_NAME = :p1",
            {table_});
        return r.empty() || is_null(r[0][0]) ? 0 : value_to_int(r[0][0]);
    }

    std::string model_, field_;
    ColumnDef new_field_;
    std::string table_;
    std::vector<std::string> rt_, rc_;
};

}  // namespace

// Writes the statements without running them, in the order SQL Server needs: whatever depends on
// the columns is dropped, the columns are retyped, and then the primary key, the foreign keys and
// the indexes are made again. The lists in names may be shorter than rt; for a missing or empty
// foreign key or index name, nothing is dropped or made.
std::vector<std::string> sqlserver_identity_sql(const std::string& table,
                                                const std::vector<std::string>& rt,
                                                const std::vector<std::string>& rc,
                                                const SqlServerIdentityNames& names, bool big,
                                                long long max_id) {
    // Square brackets quote a name in SQL Server, and a closing bracket inside it is doubled: a]b
    // becomes [a]]b].
    auto q = [](const std::string& s) {
        std::string out = "[";
        for (char c : s) {
            if (c == ']') out += ']';
            out += c;
        }
        return out + "]";
    };
    std::string type = big ? "bigint" : "int";
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rt.size(); ++i) {
        if (i < names.foreign_keys.size() && !names.foreign_keys[i].empty())
            out.push_back("ALTER TABLE " + q(rt[i]) + " DROP CONSTRAINT " +
                          q(names.foreign_keys[i]));
        if (i < names.indexes.size() && !names.indexes[i].empty())
            out.push_back("DROP INDEX " + q(names.indexes[i]) + " ON " + q(rt[i]));
    }
    // The primary key goes after the foreign keys, which rest on it and would keep it from being
    // dropped.
    out.push_back("ALTER TABLE " + q(table) + " DROP CONSTRAINT " + q(names.primary_key));
    // NOT NULL is left out for a nullable column. A column without an entry in nullable is taken
    // as not null.
    for (std::size_t i = 0; i < rt.size(); ++i)
        out.push_back("ALTER TABLE " + q(rt[i]) + " ALTER COLUMN " + q(rc[i]) + " " + type +
                      (i < names.nullable.size() && names.nullable[i] ? "" : " NOT NULL"));
    // A primary key needs a column that refuses nulls, so the rule is spelled out here for the
    // constraint that follows.
    out.push_back("ALTER TABLE " + q(table) + " ALTER COLUMN " + q("id") + " " + type +
                  " NOT NULL");
    out.push_back("ALTER TABLE " + q(table) + " ADD CONSTRAINT " + q(names.primary_key) +
                  " PRIMARY KEY (" + q("id") + ")");
    for (std::size_t i = 0; i < rt.size(); ++i) {
        if (i < names.foreign_keys.size() && !names.foreign_keys[i].empty())
            out.push_back("ALTER TABLE " + q(rt[i]) + " ADD CONSTRAINT " +
                          q(names.foreign_keys[i]) + " FOREIGN KEY (" + q(rc[i]) + ") REFERENCES " +
                          q(table) + " (" + q("id") + ")");
        if (i < names.indexes.size() && !names.indexes[i].empty())
            out.push_back("CREATE INDEX " + q(names.indexes[i]) + " ON " + q(rt[i]) + " (" +
                          q(rc[i]) + ")");
    }
    // The table name stands inside a string literal here, so it is the single quotes that are
    // doubled and not the brackets.
    std::string lit;
    for (char c : table) {
        if (c == '\'') lit += '\'';
        lit += c;
    }
    // RESEED states the last value used: with 57, the next row of a table that has held rows gets
    // 58. It comes last, when the column already has the type that must hold the position.
    out.push_back("DBCC CHECKIDENT ('" + lit + "', RESEED, " + std::to_string(max_id) + ")");
    return out;
}

namespace {

// Finds the index by its columns and not by its old name, so the step works whatever name the
// database has for it. Forwards it takes the name in the step, backwards the name in the earlier
// layout.
class RenameIndexOp : public Operation {
  public:
    RenameIndexOp(std::string t, std::vector<std::string> cols, std::string name)
        : t_(std::move(t)), cols_(std::move(cols)), name_(std::move(name)) {}
    std::string describe() const override { return "Rename index on " + t_ + " to " + name_; }
    void state_forwards(ProjectState& s) const override {
        IndexDef* ix = in_state(s);
        if (!ix) throw DatabaseError("table " + t_ + " has no index over " + column_list());
        ix->name = name_;
    }
    void database_forwards(MigrationContext& ctx, const ProjectState&,
                           const ProjectState&) const override {
        rename(ctx, name_);
    }
    void database_backwards(MigrationContext& ctx, const ProjectState&,
                            const ProjectState& to) const override {
        // A copy is searched because in_state takes a state it may change, while to is constant.
        // The copy still has the old name, since it is the layout from before the step.
        ProjectState before = to;
        IndexDef* ix = in_state(before);
        if (!ix) throw DatabaseError("table " + t_ + " has no index over " + column_list());
        rename(ctx, ix->name);
    }

  private:
    // The first index over exactly these columns in this order, or null. For (a, b), neither (b,
    // a) nor (a) will do.
    IndexDef* in_state(ProjectState& s) const {
        for (auto& ix : s.table(t_).indexes)
            if (ix.columns == cols_) return &ix;
        return nullptr;
    }
    std::string column_list() const {
        std::string out;
        for (auto& c : cols_) out += (out.empty() ? "(" : ", ") + c;
        return out + ")";
    }
    // Looks in the database itself, since the name there can differ from the one in the state.
    void rename(MigrationContext& ctx, const std::string& target) const {
        std::vector<IndexDef> found;
        for (auto& ix : table_indexes(ctx.db(), t_))
            if (ix.columns == cols_) found.push_back(ix);
        // With no match there is nothing to rename, and with two the choice would be a guess, so
        // both cases stop the step.
        if (found.size() != 1)
            throw DatabaseError("table " + t_ + " holds " + std::to_string(found.size()) +
                                " indexes over exactly " + column_list() + ", not one");
        const IndexDef& ix = found.front();
        // An index that already has the wanted name needs no statement.
        if (ix.name == target) return;
        const Dialect& d = ctx.dialect();
        switch (ctx.engine()) {
            case Engine::PostgreSQL:
                ctx.execute("ALTER INDEX " + d.quote(ix.name) + " RENAME TO " + d.quote(target));
                break;
            case Engine::MySQL:
                ctx.execute("ALTER TABLE " + d.quote(t_) + " RENAME INDEX " + d.quote(ix.name) +
                            " TO " + d.quote(target));
                break;
            case Engine::SQLServer:
                ctx.execute(sqlserver_rename_index_sql(t_, ix.name, target));
                break;
            case Engine::SQLite: {
                // SQLite has no statement that renames an index, so it is dropped and made again.
                // The copy of the definition found in the database keeps its columns and its
                // uniqueness.
                run_all(ctx, d.drop_index(t_, ix));
                IndexDef renamed = ix;
                renamed.name = target;
                run_all(ctx, d.create_index(t_, renamed));
                break;
            }
        }
    }
    std::string t_;
    std::vector<std::string> cols_;
    std::string name_;
};

}  // namespace

OperationPtr RenameIndex(std::string table, std::vector<std::string> columns,
                         std::string new_name) {
    return std::make_shared<RenameIndexOp>(std::move(table), std::move(columns),
                                           std::move(new_name));
}

// The old name passes through two layers: table and index are bracketed and joined into one object
// name, and that text goes into a string literal with its quotes doubled. The new name gets no
// brackets, because sp_rename takes it literally and they would become part of it.
std::string sqlserver_rename_index_sql(const std::string& table, const std::string& old_name,
                                       const std::string& new_name) {
    auto lit = [](const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out;
    };
    auto q = [](const std::string& s) {
        std::string out = "[";
        for (char c : s) {
            if (c == ']') out += ']';
            out += c;
        }
        return out + "]";
    };
    return "EXEC sp_rename N'" + lit(q(table) + "." + q(old_name)) + "', N'" + lit(new_name) +
           "', N'INDEX'";
}

// Lists a table's indexes as the database has them, leaving out the one behind the primary key.
// Columns come in index order, which RenameIndexOp relies on when it compares them.
std::vector<IndexDef> table_indexes(Database& db, const std::string& table) {
    std::vector<IndexDef> out;
    auto str = [](const Value& v) { return is_null(v) ? std::string() : value_to_string(v); };
    switch (db.engine()) {
        case Engine::SQLite:
            for (auto& ix :
                 db.query("SELECT name, \"unique\", origin FROM pragma_index_list(:p1)", {table})) {
                // SQLite gives the index behind a primary key the origin pk.
                if (str(ix[2]) == "pk") continue;
                IndexDef d{.name = str(ix[0]), .unique = value_to_int(ix[1]) != 0};
                for (auto& c :
                     db.query("SELECT name FROM pragma_index_info(:p1) ORDER BY seqno", {d.name}))
                    d.columns.push_back(str(c[0]));
                out.push_back(std::move(d));
            }
            break;
        case Engine::PostgreSQL: {
            // The query returns a row for each index column, so rows are gathered by index name:
            // an index over (a, b) gives two rows and one entry. The order list keeps the names as
            // the query sorted them.
            std::map<std::string, IndexDef> by_name;
            std::vector<std::string> order;
            // WITH ORDINALITY numbers the columns by their place in the index; the attribute
            // number gives their place in the table and would sort them wrongly. The schema
            // condition keeps out a table of the same name elsewhere.
            for (auto& r :
                 db.query("SELECT i.relname, a.attname, x.indisunique, k.n FROM pg_index x "
                          "JOIN pg_class t ON t.oid = x.indrelid JOIN pg_class i ON i.oid = "
                          "x.indexrelid JOIN pg_namespace s ON s.oid = t.relnamespace "
                          "CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, n) "
                          "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
                          "WHERE t.relname = :p1 AND s.nspname = current_schema() AND NOT "
                          "x.indisprimary ORDER BY i.relname, k.n",
                          {table})) {
                // fresh is true at the first row of an index, so its name and uniqueness are set
                // once and later rows just add a column.
                auto [it, fresh] = by_name.try_emplace(str(r[0]));
                if (fresh) {
                    order.push_back(str(r[0]));
                    it->second.name = str(r[0]);
                    it->second.unique = value_to_bool(r[2]);
                }
                it->second.columns.push_back(str(r[1]));
            }
            for (auto& n : order) out.push_back(by_name[n]);
            break;
        }
        case Engine::MySQL: {
            std::map<std::string, IndexDef> by_name;
            std::vector<std::string> order;
            for (auto& r :
                 db.query("SELECT index_name, column_name, non_unique FROM "
                          "information_schema.statistics "
                          "WHERE table_schema = DATABASE() AND table_name = :p1 AND index_name <> "
                          "'PRIMARY' ORDER BY index_name, seq_in_index",
                          {table})) {
                auto [it, fresh] = by_name.try_emplace(str(r[0]));
                if (fresh) {
                    order.push_back(str(r[0]));
                    it->second.name = str(r[0]);
                    // MySQL reports the opposite of what is stored here, so 0 means unique.
                    it->second.unique = value_to_int(r[2]) == 0;
                }
                it->second.columns.push_back(str(r[1]));
            }
            for (auto& n : order) out.push_back(by_name[n]);
            break;
        }
        case Engine::SQLServer:
            throw DatabaseError("index listing is not available on SQL Server");
    }
    return out;
}

// The factory functions are how a history makes operations; the classes behind them are local to
// this source file.
OperationPtr CreateModel(TableDef t) {
    return std::make_shared<CreateModelOp>(std::move(t));
}
OperationPtr DeleteModel(std::string t) {
    return std::make_shared<DeleteModelOp>(std::move(t));
}
OperationPtr AddField(std::string t, ColumnDef c) {
    return std::make_shared<AddFieldOp>(std::move(t), std::move(c));
}
OperationPtr RemoveField(std::string t, std::string c) {
    return std::make_shared<RemoveFieldOp>(std::move(t), std::move(c));
}
OperationPtr AlterField(std::string t, ColumnDef c) {
    return std::make_shared<AlterFieldOp>(std::move(t), std::move(c));
}
OperationPtr RenameField(std::string t, std::string a, std::string b) {
    return std::make_shared<RenameFieldOp>(std::move(t), std::move(a), std::move(b));
}
OperationPtr AddIndex(std::string t, IndexDef ix) {
    return std::make_shared<AddIndexOp>(std::move(t), std::move(ix));
}
OperationPtr RemoveIndex(std::string t, std::string n) {
    return std::make_shared<RemoveIndexOp>(std::move(t), std::move(n));
}
OperationPtr RunSQL(std::map<Engine, std::vector<std::string>> f,
                    std::map<Engine, std::vector<std::string>> b) {
    return std::make_shared<RunSQLOp>(std::move(f), std::move(b));
}
OperationPtr RunCode(DataStep f, DataStep b) {
    return std::make_shared<RunCodeOp>(std::move(f), std::move(b));
}
// The way back for a data step that has nothing to undo. Passed to RunCode it makes the step
// reversible, which an empty function would not.
void noop(MigrationContext&) {}
OperationPtr AlterIdentityFieldToBigInt(std::string model_name, std::string field_name,
                                        ColumnDef new_field, std::string table_name,
                                        std::vector<std::string> referring_tables,
                                        std::vector<std::string> referring_columns) {
    return std::make_shared<AlterIdentityOp>(
        std::move(model_name), std::move(field_name), std::move(new_field), std::move(table_name),
        std::move(referring_tables), std::move(referring_columns));
}

// ---- registry ----

MigrationRegistry& MigrationRegistry::instance() {
    // Made on first use, so migrations can be registered from static initializers in other source
    // files whatever order those run in.
    static MigrationRegistry r;
    return r;
}

// The order of registration is the order of an app's history: leaf and the dependency on the
// previous step both rest on it.
void MigrationRegistry::add(Migration m) {
    if (find(m.app, m.name)) return;  // registering twice is harmless
    if (!by_app_.count(m.app)) app_order_.push_back(m.app);
    // Copied because m is moved from in the next statement.
    auto app = m.app;
    // Held by pointer, so the addresses given out by find and of stay valid when the list grows.
    by_app_[app].push_back(std::make_unique<Migration>(std::move(m)));
}

// Gives null when the app or the name is not registered.
const Migration* MigrationRegistry::find(const std::string& app, const std::string& name) const {
    auto it = by_app_.find(app);
    if (it == by_app_.end()) return nullptr;
    for (auto& m : it->second)
        if (m->name == name) return m.get();
    return nullptr;
}

std::vector<const Migration*> MigrationRegistry::of(const std::string& app) const {
    std::vector<const Migration*> out;
    auto it = by_app_.find(app);
    if (it != by_app_.end())
        for (auto& m : it->second) out.push_back(m.get());
    return out;
}

std::vector<std::string> MigrationRegistry::apps() const {
    return app_order_;
}

// The step registered last, or an empty name for an app without steps.
std::string MigrationRegistry::leaf(const std::string& app) const {
    auto list = of(app);
    return list.empty() ? "" : list.back()->name;
}

// Like find, but the step may be changed. Plans and layouts computed afterwards follow the change,
// since they read the registered object.
Migration* MigrationRegistry::edit(const std::string& app, const std::string& name) {
    auto it = by_app_.find(app);
    if (it == by_app_.end()) return nullptr;
    for (auto& m : it->second)
        if (m->name == name) return m.get();
    return nullptr;
}

// The steps that m needs directly; ancestors follows them further.
std::vector<MigrationKey> MigrationRegistry::dependencies(const Migration& m) const {
    std::vector<MigrationKey> deps;
    auto list = of(m.app);
    // The previous step is found by comparing addresses, so m must be the registered object and
    // not a copy of it. The search starts at 1 because the first step of an app has no
    // predecessor.
    if (m.follows_previous)
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i] == &m) deps.emplace_back(m.app, list[i - 1]->name);
    for (auto& d : m.dependencies) {
        // An unknown step is an error here, which is why ancestors can use the result of find for
        // a dependency without asking again.
        if (!find(d.first, d.second))
            throw DatabaseError("migration " + m.app + "." + m.name + " depends on unknown " +
                                d.first + "." + d.second);
        deps.push_back(d);
    }
    for (auto& d : m.later_dependencies) {
        // Skipped when the named app has no registered steps at all. If it has some, the named
        // step must be among them.
        if (of(d.first).empty()) continue;
        if (!find(d.first, d.second))
            throw DatabaseError("migration " + m.app + "." + m.name + " depends on unknown " +
                                d.first + "." + d.second);
        deps.push_back(d);
    }
    return deps;
}

// ---- recorder ----

bool MigrationRecorder::has_table() {
    return db_.table_exists(kTable);
}

// Does nothing when the table is there, so callers need not ask first.
void MigrationRecorder::ensure_table() {
    if (has_table()) return;
    TableDef t;
    t.name = kTable;
    t.columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                 {.name = "app", .kind = ColumnKind::Char, .max_length = 255},
                 {.name = "name", .kind = ColumnKind::Char, .max_length = 255},
                 {.name = "applied", .kind = ColumnKind::DateTime}};
    for (auto& sql : db_.dialect().create_table(t)) db_.execute(sql);
}

std::set<MigrationKey> MigrationRecorder::applied() {
    std::set<MigrationKey> out;
    // Reading works on a new database and leaves it unchanged: without the table, nothing counts
    // as applied.
    if (!has_table()) return out;
    const Dialect& d = db_.dialect();
    for (auto& r : db_.query("SELECT " + d.quote("app") + ", " + d.quote("name") + " FROM " +
                             d.quote(kTable)))
        out.emplace(value_to_string(r[0]), value_to_string(r[1]));
    return out;
}

void MigrationRecorder::record_applied(const std::string& app, const std::string& name) {
    ensure_table();
    const Dialect& d = db_.dialect();
    // The time goes through bind_value and bind_expr, because engines differ in how they take one.
    db_.execute("INSERT INTO " + d.quote(kTable) + " (" + d.quote("app") + ", " + d.quote("name") +
                    ", " + d.quote("applied") + ") VALUES (:p1, :p2, " +
                    d.bind_expr(ColumnKind::DateTime, ":p3") + ")",
                {app, name, d.bind_value(ColumnKind::DateTime, now())});
}

// The name must be the one stored in the table, which can differ from the registered one. Deleting
// a row that is not there is no error.
void MigrationRecorder::record_unapplied(const std::string& app, const std::string& name) {
    ensure_table();
    const Dialect& d = db_.dialect();
    db_.execute("DELETE FROM " + d.quote(kTable) + " WHERE " + d.quote("app") + " = :p1 AND " +
                    d.quote("name") + " = :p2",
                {app, name});
}

// ---- executor ----

MigrationExecutor::MigrationExecutor(Database& db, const MigrationRegistry& registry,
                                     std::shared_ptr<spdlog::logger> logger)
    : db_(db),
      registry_(registry),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      recorder_(db) {}

// The targets that bring a database fully up to date: the last step of every registered app.
std::vector<MigrationKey> MigrationExecutor::leaf_targets() const {
    std::vector<MigrationKey> out;
    for (auto& app : registry_.apps()) out.emplace_back(app, registry_.leaf(app));
    return out;
}

// Walks the dependencies depth first and adds a step after those it needs, so the result can be
// run from front to back: if c needs b and b needs a, the order is a, b, c.
std::vector<const Migration*> MigrationExecutor::ancestors(const Migration& m,
                                                           bool include_self) const {
    std::vector<const Migration*> order;
    std::set<const Migration*> seen, on_path;
    std::function<void(const Migration&)> visit = [&](const Migration& x) {
        // seen holds finished steps, which may be reached by more than one way and count once.
        // on_path holds the steps still being followed; meeting one of those again means a cycle.
        if (seen.count(&x)) return;
        if (on_path.count(&x))
            throw DatabaseError("circular migration dependency at " + x.app + "." + x.name);
        on_path.insert(&x);
        for (auto& [a, n] : registry_.dependencies(x)) visit(*registry_.find(a, n));
        on_path.erase(&x);
        seen.insert(&x);
        order.push_back(&x);
    };
    visit(m);
    // m is finished last, so it is the last entry.
    if (!include_self) order.pop_back();
    return order;
}

// Rebuilds the layout by replaying the state changes of the steps m rests on, without asking the
// database. A step that m does not depend on has no effect here, even if it is applied.
ProjectState MigrationExecutor::state_before(const Migration& m) const {
    ProjectState s;
    for (const Migration* x : ancestors(m, false))
        for (auto& op : x->operations) op->state_forwards(s);
    return s;
}

// Tells whether recorded is our name with another word in place of "framework". For
// "0002_framework3_initial" and "0002_other3_initial" the prefix "0002_" and the suffix
// "3_initial" agree and the word between them is "other", so they match.
bool matches_renamed_migration(const std::string& ours, const std::string& recorded) {
    auto p = ours.find("framework");
    // The word must come right after an underscore. Testing p == 0 first keeps p - 1 within the
    // string.
    if (p == std::string::npos || p == 0 || ours[p - 1] != '_') return false;
    // 9 is the length of "framework", so the suffix begins right after it.
    std::string prefix = ours.substr(0, p), suffix = ours.substr(p + 9);
    std::size_t digits = 0;
    while (digits < prefix.size() && std::isdigit(static_cast<unsigned char>(prefix[digits])))
        ++digits;
    // Our name has to begin with a step number; without one the comparison would rest on words
    // alone.
    if (digits == 0) return false;
    // Leaves room for at least one character of the word, and makes sure the subtraction in the
    // suffix comparison does not go below zero.
    if (recorded.size() <= prefix.size() + suffix.size()) return false;
    if (recorded.compare(0, prefix.size(), prefix) != 0) return false;
    if (recorded.compare(recorded.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    std::string word =
        recorded.substr(prefix.size(), recorded.size() - prefix.size() - suffix.size());
    // A version number after the word stays in the suffix ("framework3_..." vs "other3_...").
    return !word.empty() &&
           std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isalpha(c); });
}

// Gives the applied steps under their registered names. For a step recorded with another word in
// its name, stored_names_ keeps the recorded form, so that undoing it deletes the row that is
// really there. plan calls this, so the map is filled before migrate applies anything.
std::set<MigrationKey> MigrationExecutor::applied() {
    std::set<MigrationKey> out;
    stored_names_.clear();
    for (auto& key : recorder_.applied()) {
        // An exact match wins over the comparison of renamed steps.
        if (registry_.find(key.first, key.second)) {
            out.insert(key);
            continue;
        }
        bool mapped = false;
        for (auto* m : registry_.of(key.first))
            if (matches_renamed_migration(m->name, key.second)) {
                out.emplace(m->app, m->name);
                stored_names_[{m->app, m->name}] = key.second;
                mapped = true;
                break;
            }
        if (!mapped) out.insert(key);  // a step this history does not need: left untouched
    }
    return out;
}

// Works out the steps and changes nothing in the database. The local set of applied steps is
// updated as steps are planned, so a later target sees the outcome of the earlier ones.
std::vector<PlanStep> MigrationExecutor::plan(const std::vector<MigrationKey>& targets) {
    auto applied = this->applied();
    std::vector<PlanStep> steps;
    std::set<const Migration*> planned_fwd, planned_back;
    // Every registered migration, in an order where dependencies come first.
    std::vector<const Migration*> all;
    {
        // The ancestors of a step come with dependencies first. A step keeps the place where it
        // first appeared, so the joined list has the same property.
        std::set<const Migration*> seen;
        for (auto& app : registry_.apps())
            for (auto* m : registry_.of(app))
                for (auto* x : ancestors(*m, true))
                    if (seen.insert(x).second) all.push_back(x);
    }
    auto is_applied = [&](const Migration* m) { return applied.count({m->app, m->name}) > 0; };
    for (auto& [app, name] : targets) {
        // A target that is already applied, "zero" and an empty name all mean going back. For an
        // applied last step there is nothing after it to undo, and only owed steps can remain.
        if (name == "zero" || name.empty() || (is_applied(registry_.find(app, name)))) {
            // Undo every applied migration of the app after the target and everything applied
            // that depends on those, newest first.
            std::set<const Migration*> undo;
            auto list = registry_.of(app);
            // For "zero" the flag is set from the start. Otherwise it is raised after the target
            // itself was looked at, so the target stays: with steps 1 to 4 applied and step 2 as
            // target, 3 and 4 are undone.
            bool after = name == "zero" || name.empty();
            for (auto* m : list) {
                if (after && is_applied(m)) undo.insert(m);
                if (m->name == name) after = true;
            }
            // A step added to the history before steps a database has already taken (a
            // table that a later build brings in the middle of the history) is still owed.
            auto owed = [&] {
                if (name == "zero" || name.empty()) return;
                for (auto* m : ancestors(*registry_.find(app, name), true))
                    if (!is_applied(m) && planned_fwd.insert(m).second) {
                        steps.push_back({m, false});
                        applied.insert({m->app, m->name});
                    }
            };
            if (undo.empty()) {
                owed();
                continue;
            }
            // Applied steps, of other apps too, may rest on what is being undone and must go as
            // well. The passes repeat until one of them adds nothing.
            bool grew = true;
            while (grew) {
                grew = false;
                for (auto* m : all) {
                    if (undo.count(m) || !is_applied(m)) continue;
                    for (auto& [a, n] : registry_.dependencies(*m))
                        if (undo.count(registry_.find(a, n))) {
                            undo.insert(m);
                            grew = true;
                            break;
                        }
                }
            }
            // Walks the dependency order from its end, so a step is undone before the steps it
            // needs. planned_back keeps two targets from undoing the same step twice.
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                if (undo.count(*it) && planned_back.insert(*it).second) {
                    steps.push_back({*it, true});
                    applied.erase({(*it)->app, (*it)->name});
                }
            // Comes after the undoing, when the applied set already reflects it.
            owed();
        } else {
            const Migration* t = registry_.find(app, name);
            if (!t) throw DatabaseError("no migration " + app + "." + name);
            // Missing dependencies of the target come first in this list, in other apps too. Steps
            // already applied or already planned are left out.
            for (auto* m : ancestors(*t, true))
                if (!is_applied(m) && planned_fwd.insert(m).second) {
                    steps.push_back({m, false});
                    applied.insert({m->app, m->name});
                }
        }
    }
    return steps;
}

// Takes a single step in one direction. The record is written after the operations, so a step that
// throws on the way is not marked as done.
void MigrationExecutor::apply(const Migration& m, bool backwards, const Options& opts) {
    logger_->info("{} {}.{}", backwards ? "Unapplying" : "Applying", m.app, m.name);
    auto recorded = stored_names_.find({m.app, m.name});
    const std::string recorded_name = recorded == stored_names_.end() ? m.name : recorded->second;
    // Faking changes the record and leaves the schema alone. Going back needs the recorded name,
    // which may differ from the registered one.
    if (opts.fake) {
        if (backwards)
            recorder_.record_unapplied(m.app, recorded_name);
        else
            recorder_.record_applied(m.app, m.name);
        return;
    }
    ProjectState before = state_before(m);
    std::vector<ProjectState> states{before};
    // states[i] is the layout before operation i and states[i + 1] the one after it, so three
    // operations give four layouts.
    for (auto& op : m.operations) {
        ProjectState next = states.back();
        op->state_forwards(next);
        states.push_back(std::move(next));
    }
    // Accepts the step as done when the tables it would create are already there. If one is
    // missing, or the step creates none, it is run in full. Only the existence of the tables is
    // looked at, not their columns, and the other operations of an accepted step are not run.
    if (!backwards && opts.fake_initial) {
        bool creates = false, all_exist = true;
        for (auto& op : m.operations)
            if (auto c = dynamic_cast<const CreateModelOp*>(op.get())) {
                creates = true;
                all_exist = all_exist && db_.table_exists(c->table());
            }
        if (creates && all_exist) {
            recorder_.record_applied(m.app, m.name);
            return;
        }
    }
    recorder_.ensure_table();
    MigrationContext ctx(db_, logger_);
    // The layout this step leads to in the chosen direction; table_known and run_deferred read it.
    // states no longer changes from here on, so the pointers handed to the context stay valid.
    ctx.set_step_end(backwards ? &states.front() : &states.back());
    auto body = [&] {
        if (!backwards) {
            for (std::size_t i = 0; i < m.operations.size(); ++i) {
                ctx.set_state(&states[i]);
                m.operations[i]->database_forwards(ctx, states[i], states[i + 1]);
            }
            // Waits for the last operation, when the tables that the keys tie have been created.
            ctx.run_deferred();
            recorder_.record_applied(m.app, m.name);
        } else {
            // Operations are undone from last to first: with three of them, the first call goes
            // from states[3] to states[2]. The test comes before the decrement takes effect, so
            // the unsigned index does not wrap around inside the loop.
            for (std::size_t i = m.operations.size(); i-- > 0;) {
                ctx.set_state(&states[i + 1]);
                m.operations[i]->database_backwards(ctx, states[i + 1], states[i]);
            }
            ctx.run_deferred();
            recorder_.record_unapplied(m.app, recorded_name);
        }
    };
    // Used when the step asks for it and the engine can roll back schema changes. Schema and
    // record then take effect together at the commit, which an exception skips.
    if (m.atomic && db_.dialect().transactional_ddl()) {
        Atomic a(db_);
        // Deferred checks still pending would block a later ALTER of the same step (PostgreSQL):
        // inside a schema step every constraint is checked at once.
        for (auto& sql : db_.dialect().immediate_foreign_keys()) db_.execute(sql);
        body();
        a.commit();
    } else {
        body();
    }
}

namespace {
// Constraint checks of this thread's session are off while schema steps run (SQLite rebuilds
// tables under their references, MySQL creates tables in history order) and on again after;
// what the engine can list as broken afterwards fails the run.
class ForeignKeyPause {
  public:
    explicit ForeignKeyPause(Database& db) : db_(db), lease_(db) {
        for (auto& sql : db_.dialect().suspend_foreign_keys()) db_.execute(sql);
    }
    ~ForeignKeyPause() {
        // An exception must not leave a destructor, least of all while another one is on its way,
        // so a failure is logged instead.
        try {
            for (auto& sql : db_.dialect().resume_foreign_keys()) db_.execute(sql);
        } catch (const std::exception& e) {
            if (db_.logger()) db_.logger()->error("resuming constraint checks: {}", e.what());
        }
    }
    void check() {
        const std::string sql = db_.dialect().check_foreign_keys_sql();
        // A dialect that gives no statement for this has no list to offer, and the check ends
        // here.
        if (sql.empty()) return;
        auto rows = db_.query(sql);
        if (rows.empty()) return;
        auto str = [](const Value& v) { return is_null(v) ? std::string() : value_to_string(v); };
        // Names the first broken row and the number in all. A row identifier that is null is shown
        // as empty text.
        throw DatabaseError("schema steps left rows that break a foreign key: table " +
                            str(rows[0][0]) + ", row " + str(rows[0][1]) + ", referenced table " +
                            str(rows[0][2]) + " (" + std::to_string(rows.size()) + " in all)");
    }

  private:
    Database& db_;
    Database::Lease lease_;  // keeps this thread's session (and its settings) for the whole run
};
}  // namespace

std::vector<PlanStep> MigrationExecutor::migrate(const std::vector<MigrationKey>& targets,
                                                 Options opts) {
    // Done before planning, so the record table exists afterwards even if there is nothing to run.
    recorder_.ensure_table();
    auto steps = plan(targets);
    // A way back that passes a step without one stops before anything is reversed.
    for (const auto& s : steps)
        if (s.backwards && !opts.fake)
            for (const auto& op : s.migration->operations)
                if (!op->reversible())
                    throw DatabaseError("migration " + s.migration->app + "." + s.migration->name +
                                        " cannot be reversed: it has a step without a way back");
    // A step's own check may look at the data and refuse by throwing. The checks of the steps
    // going back all run before the first of them is undone. Faked runs skip them, as no data is
    // touched.
    if (!opts.fake)
        for (auto& s : steps)
            if (s.backwards && s.migration->check_backwards) {
                MigrationContext ctx(db_, logger_);
                s.migration->check_backwards(ctx);
            }
    // Taken before apply opens a transaction, because SQLite ignores a change of its foreign key
    // setting inside one. If a step throws, the destructor turns the checks on again.
    ForeignKeyPause pause(db_);
    for (auto& s : steps) apply(*s.migration, s.backwards, opts);
    // Comes once, after the last step, when the steps have already been recorded.
    pause.check();
    return steps;
}

// ---- introspection ----

std::map<std::string, std::vector<std::string>> inspect_schema(Database& db) {
    // Describes the schema as lines of text by table, so that two databases of the same engine can
    // be compared line by line. The lines for columns spell types as the engine reports them.
    std::map<std::string, std::vector<std::string>> out;
    auto str = [](const Value& v) { return is_null(v) ? std::string() : value_to_string(v); };
    switch (db.engine()) {
        case Engine::SQLite: {
            for (auto& t :
                 db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                          "LIKE 'sqlite_%'")) {
                std::string name = str(t[0]);
                auto& lines = out[name];
                // A primary key column counts as not null even if SQLite leaves its notnull flag
                // at 0, as it does for a key declared without NOT NULL.
                for (auto& c : db.query(
                         "SELECT name, type, \"notnull\", pk FROM pragma_table_info(:p1)", {name}))
                    lines.push_back(
                        "column " + str(c[0]) + " " + str(c[1]) +
                        (value_to_int(c[2]) || value_to_int(c[3]) ? " not null" : " null"));
                for (auto& ix : db.query(
                         "SELECT name, \"unique\", origin, partial FROM pragma_index_list(:p1)",
                         {name})) {
                    if (str(ix[2]) == "pk") continue;
                    std::string cols;
                    for (auto& c :
                         db.query("SELECT name FROM pragma_index_info(:p1) ORDER BY seqno",
                                  {str(ix[0])}))
                        cols += (cols.empty() ? "" : ",") + str(c[0]);
                    lines.push_back("index " + str(ix[0]) + " (" + cols + ")" +
                                    (value_to_int(ix[1]) ? " unique" : "") +
                                    (value_to_int(ix[3]) ? " partial" : ""));
                }
                for (auto& fk : db.query(
                         "SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(:p1)",
                         {name}))
                    lines.push_back("foreign key " + str(fk[0]) + " -> " + str(fk[1]) + "." +
                                    str(fk[2]));
            }
            break;
        }
        case Engine::PostgreSQL: {
            for (auto& c : db.query(
                     "SELECT table_name, column_name, data_type, character_maximum_length, "
                     "is_nullable "
                     "FROM information_schema.columns WHERE table_schema = current_schema()")) {
                // The length is null for types without one and is then left out, so a text column
                // reads like "character varying(150)" and a number just "integer".
                std::string len = str(c[3]);
                out[str(c[0])].push_back("column " + str(c[1]) + " " + str(c[2]) +
                                         (len.empty() ? "" : "(" + len + ")") +
                                         (str(c[4]) == "YES" ? " null" : " not null"));
            }
            for (auto& ix : db.query("SELECT tablename, indexname, indexdef FROM pg_indexes WHERE "
                                     "schemaname = current_schema()")) {
                std::string def = str(ix[2]);
                // Indexes of primary keys are recognised by the ending that PostgreSQL gives their
                // names by default.
                if (str(ix[1]).ends_with("_pkey")) continue;
                // From " USING " on, the definition holds the method and the columns, without
                // schema and table names. Uniqueness stands in front of that part, so it is added
                // again at the end. Without the word the whole definition is used.
                auto p = def.find(" USING ");
                out[str(ix[0])].push_back("index " + str(ix[1]) + " " +
                                          (p == std::string::npos ? def : def.substr(p)) +
                                          (def.rfind("CREATE UNIQUE", 0) == 0 ? " unique" : ""));
            }
            for (auto& fk : db.query(
                     "SELECT c.conrelid::regclass::text, a.attname, c.confrelid::regclass::text, "
                     "fa.attname, c.condeferrable, c.condeferred FROM pg_constraint c "
                     "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
                     "JOIN pg_attribute fa ON fa.attrelid = c.confrelid AND fa.attnum = "
                     "c.confkey[1] JOIN pg_namespace n ON n.oid = c.connamespace "
                     "WHERE c.contype = 'f' AND n.nspname = current_schema()")) {
                // The cast from regclass puts quotes around names that need them. They are taken
                // off so that "Order" ends up under the same key as in the column query.
                std::string table = str(fk[0]), target = str(fk[2]);
                for (std::string* t : {&table, &target})
                    if (t->size() > 1 && t->front() == '"') *t = t->substr(1, t->size() - 2);
                // Marked as deferred when the constraint both can be deferred and starts out that
                // way.
                out[table].push_back(
                    "foreign key " + str(fk[1]) + " -> " + target + "." + str(fk[3]) +
                    (value_to_bool(fk[4]) && value_to_bool(fk[5]) ? " deferred" : ""));
            }
            for (auto& s :
                 db.query("SELECT sequence_name, data_type FROM information_schema.sequences "
                          "WHERE sequence_schema = current_schema()")) {
                std::string seq = str(s[0]);
                // Assigns a sequence to its table by the naming of serial columns:
                // auth_user_id_seq is listed under auth_user. A sequence without that ending gets
                // an entry under its own name.
                auto p = seq.rfind("_id_seq");
                std::string table = p == std::string::npos ? seq : seq.substr(0, p);
                out[table].push_back("sequence " + seq + " " + str(s[1]));
            }
            break;
        }
        case Engine::MySQL: {
            for (auto& c :
                 db.query("SELECT table_name, column_name, column_type, is_nullable, extra FROM "
                          "information_schema.columns WHERE table_schema = DATABASE()"))
                out[str(c[0])].push_back("column " + str(c[1]) + " " + str(c[2]) +
                                         (str(c[3]) == "YES" ? " null" : " not null") +
                                         (str(c[4]).empty() ? "" : " " + str(c[4])));
            // The key is table and index name; the value gathers the column list and whether the
            // index is unique. Rows arrive one for each index column, in index order, so the
            // columns can simply be appended.
            std::map<std::pair<std::string, std::string>, std::pair<std::string, bool>> ix;
            for (auto& r : db.query("SELECT table_name, index_name, column_name, non_unique FROM "
                                    "information_schema.statistics WHERE table_schema = DATABASE() "
                                    "AND index_name <> 'PRIMARY' ORDER BY table_name, index_name, "
                                    "seq_in_index")) {
                auto& e = ix[{str(r[0]), str(r[1])}];
                e.first += (e.first.empty() ? "" : ",") + str(r[2]);
                e.second = value_to_int(r[3]) == 0;
            }
            for (auto& [k, v] : ix)
                out[k.first].push_back("index " + k.second + " (" + v.first + ")" +
                                       (v.second ? " unique" : ""));
            for (auto& fk :
                 db.query("SELECT table_name, column_name, referenced_table_name, "
                          "referenced_column_name FROM information_schema.key_column_usage WHERE "
                          "table_schema = DATABASE() AND referenced_table_name IS NOT NULL"))
                out[str(fk[0])].push_back("foreign key " + str(fk[1]) + " -> " + str(fk[2]) + "." +
                                          str(fk[3]));
            break;
        }
        case Engine::SQLServer:
            throw DatabaseError("schema inspection is not available on SQL Server");
    }
    // The executor's own record table is bookkeeping and would show up as a difference between
    // databases, so it is left out.
    out.erase(MigrationRecorder::kTable);
    out.erase("sqlite_sequence");
    // The order in which the catalogs return rows is not fixed, so the lines are sorted to make
    // equal schemas give equal text.
    for (auto& [t, lines] : out) std::sort(lines.begin(), lines.end());
    return out;
}

}  // namespace kestrane::framework::db
