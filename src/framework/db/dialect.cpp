/*
 * Builds the SQL text that differs between SQLite, PostgreSQL, MySQL and SQL Server; it sends
 * nothing itself, so the methods return strings or lists of statements to be run in the order
 * given. Dialect holds the shared form, and the four classes below override what their engine
 * spells differently; Dialect::create picks one by Engine. A column's value passes through three
 * steps that must agree for its kind: bind_value shapes the value, bind_expr wraps its
 * placeholder, and select_expr wraps the column so that the driver reads it back. The schema
 * methods build on quote, column_sql and column_type, so one override there changes CREATE TABLE
 * and ADD COLUMN alike.
 */
#include "framework/db/dialect.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace kestrane::framework::db {

// Each name returned for the four engines is one that engine_from_name accepts, so a stored name
// can be read back. The "unknown" after the switch is reached only by a value outside the enum,
// and engine_from_name refuses it.
std::string engine_name(Engine e) {
    switch (e) {
        case Engine::SQLite:
            return "sqlite";
        case Engine::PostgreSQL:
            return "postgresql";
        case Engine::MySQL:
            return "mysql";
        case Engine::SQLServer:
            return "mssql";
    }
    return "unknown";
}

// Matching is exact and case-sensitive: "mariadb" gives Engine::MySQL, while "SQLite" throws like
// an unknown name. A new alias only needs adding here, since engine_name keeps returning the one
// main spelling.
Engine engine_from_name(const std::string& n) {
    if (n == "sqlite" || n == "sqlite3") return Engine::SQLite;
    if (n == "postgresql" || n == "postgres" || n == "pgsql") return Engine::PostgreSQL;
    if (n == "mysql" || n == "mariadb") return Engine::MySQL;
    if (n == "mssql" || n == "odbc" || n == "sqlserver") return Engine::SQLServer;
    throw std::invalid_argument("unknown database engine: " + n);
}

// A linear search by exact name. The pointer goes into `columns`, so adding or removing columns
// may leave it dangling; nullptr means that there is no such column.
const ColumnDef* TableDef::column(const std::string& n) const {
    for (auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}
ColumnDef* TableDef::column(const std::string& n) {
    for (auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

// A quote inside the name is doubled, so that it cannot end the identifier: a"b becomes "a""b".
// Quoting also keeps the case of the name and lets reserved words serve as names. MySQL and SQL
// Server override this with their own marks.
std::string Dialect::quote(const std::string& ident) const {
    std::string out;
    out.reserve(ident.size() + 2);
    out += '"';
    for (char c : ident) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// A primary key is NOT NULL even when the definition has `null` set. On PostgreSQL a nullable Char
// column "title" of length 40 gives "title" varchar(40) NULL. Identity columns on the other three
// engines do not come this way, as their clauses need another form.
std::string Dialect::column_sql(const ColumnDef& c) const {
    std::string s = quote(c.name) + " " + column_type(c);
    s += c.null && !c.primary_key ? " NULL" : " NOT NULL";
    if (c.primary_key) s += " PRIMARY KEY";
    return s;
}

std::string Dialect::select_expr(ColumnKind, const std::string& expr) const {
    return expr;
}
std::string Dialect::bind_expr(ColumnKind, const std::string& ph) const {
    return ph;
}

// Null is returned first because the conversions below are meant for real values, and it must
// reach the database as NULL whatever the kind. Binary becomes hex text, so a bind_expr has to
// decode it; SQLite, whose placeholder is only cast, overrides this.
Value Dialect::bind_value(ColumnKind kind, Value v) const {
    if (is_null(v)) return v;
    switch (kind) {
        case ColumnKind::DateTime:
            return format_datetime(value_to_datetime(v), true);
        case ColumnKind::Binary:
            return to_text(Value(value_to_blob(v)));  // hex
        case ColumnKind::Bool:
            return static_cast<std::int64_t>(value_to_bool(v) ? 1 : 0);
        default:
            return v;
    }
}

// Makes text match literally in a pattern: 50%_a becomes 50\%\_a. The backslash itself is escaped
// too, or one in the text would swallow the next character. Apply it before adding wildcards of
// one's own, because it would escape those as well.
std::string Dialect::escape_like(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// The pattern must use backslash as its escape, as escape_like does; the C++ '\\' reaches the
// database as a single backslash. For a case-blind match both sides are lowered by the database,
// so the same rules apply to column and pattern.
std::string Dialect::like(const std::string& expr, const std::string& ph, bool ci) const {
    if (ci) return "LOWER(" + expr + ") LIKE LOWER(" + ph + ") ESCAPE '\\'";
    return expr + " LIKE " + ph + " ESCAPE '\\'";
}

// An absent limit and a limit of 0 differ: the first adds nothing, the second gives LIMIT 0 and so
// no rows. Each part starts with a space for appending to a query: limit 20 and offset 40 give "
// LIMIT 20 OFFSET 40".
std::string Dialect::limit_offset(std::optional<long long> limit, long long offset) const {
    std::string s;
    if (limit) s += " LIMIT " + std::to_string(*limit);
    if (offset) s += " OFFSET " + std::to_string(offset);
    return s;
}

// Indexes asked for on single columns come first, then those listed on the table. The primary key
// is passed over because the engine indexes it by itself, and a column marked both unique and
// index gets just the unique one. Entries in `t.indexes` keep their own names and are not compared
// with the column ones.
std::vector<IndexDef> Dialect::all_indexes(const TableDef& t) {
    std::vector<IndexDef> out;
    for (auto& c : t.columns) {
        if (c.primary_key) continue;
        if (c.unique)
            out.push_back({index_name(t.name, {c.name}, true), {c.name}, true});
        else if (c.index)
            out.push_back({index_name(t.name, {c.name}, false), {c.name}, false});
    }
    for (auto& ix : t.indexes) out.push_back(ix);
    return out;
}

// Table "issue" with column "project" gives issue_project_idx, or issue_project_uniq when unique.
// The name is worked out anew from the same parts when it is needed, so changing the scheme would
// no longer match indexes already in a database.
std::string Dialect::index_name(const std::string& table, const std::vector<std::string>& cols,
                                bool unique) {
    std::string base = table;
    for (auto& c : cols) base += "_" + c;
    base += unique ? "_uniq" : "_idx";
    if (base.size() <= 60) return base;
    // Beyond 60 bytes the name is cut to 51 and gets "_" and eight hex digits, 60 in all, which
    // fits the identifier limits of the engines. The hash covers the whole uncut name, suffix
    // included, so long names that share their first 51 bytes still come out different, barring a
    // hash collision. The unsigned arithmetic wraps by definition, giving the same result on every
    // platform.
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : base) h = (h ^ ch) * 16777619u;
    return base.substr(0, 51) + fmt::format("_{:08x}", h);
}

// drop_foreign_key finds the constraint by computing this name again, so both the text and the
// shortening must stay as they are for existing databases. The shortening works as in index_name:
// 51 bytes, "_" and eight hex digits.
std::string Dialect::foreign_key_name(const std::string& table, const std::string& column) {
    std::string base = table + "_" + column + "_fk";
    if (base.size() <= 60) return base;
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : base) h = (h ^ ch) * 16777619u;
    return base.substr(0, 51) + fmt::format("_{:08x}", h);
}

// An empty references_column means "id". Where deferral is on, the check waits for the commit, so
// rows that refer to each other can be inserted in any order within a transaction.
std::string Dialect::foreign_key_clause(const std::string& table, const ColumnDef& c) const {
    return "CONSTRAINT " + quote(foreign_key_name(table, c.name)) + " FOREIGN KEY (" +
           quote(c.name) + ") REFERENCES " + quote(c.references) + " (" +
           quote(c.references_column.empty() ? "id" : c.references_column) + ")" +
           (deferrable_foreign_keys() ? " DEFERRABLE INITIALLY DEFERRED" : "");
}

// An empty list means that there is nothing to run: either the column refers to nothing, or the
// engine has its keys inside CREATE TABLE, where create_table has written them already. Without
// that second test the key would be declared twice.
std::vector<std::string> Dialect::add_foreign_key(const std::string& table,
                                                  const ColumnDef& c) const {
    if (c.references.empty() || inline_foreign_keys()) return {};
    return {"ALTER TABLE " + quote(table) + " ADD " + foreign_key_clause(table, c)};
}

std::vector<std::string> Dialect::drop_foreign_key(const std::string& table,
                                                   const ColumnDef& c) const {
    if (c.references.empty() || inline_foreign_keys()) return {};
    return {"ALTER TABLE " + quote(table) + " DROP CONSTRAINT " +
            quote(foreign_key_name(table, c.name))};
}

// The result is a sequence to run in order: the table, its indexes, then the foreign keys where
// they are not inline. PostgreSQL and SQL Server refuse a foreign key to a table that does not
// exist, so referenced tables must be created before; a table that refers to itself is fine, as it
// exists by then.
std::vector<std::string> Dialect::create_table(const TableDef& t) const {
    std::string s = "CREATE TABLE " + quote(t.name) + " (";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) s += ", ";
        s += column_sql(t.columns[i]);
    }
    if (inline_foreign_keys())
        for (auto& c : t.columns)
            if (!c.references.empty()) s += ", " + foreign_key_clause(t.name, c);
    s += ")" + table_options();
    std::vector<std::string> out{s};
    for (auto& ix : all_indexes(t)) {
        auto more = create_index(t.name, ix);
        out.insert(out.end(), more.begin(), more.end());
    }
    // After the indexes, so that an engine that needs one on the column uses ours.
    for (auto& c : t.columns) {
        auto more = add_foreign_key(t.name, c);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

std::vector<std::string> Dialect::drop_table(const std::string& table) const {
    return {"DROP TABLE " + quote(table)};
}

// With null_column set, only rows where that column is NULL are indexed, so a unique index then
// allows repeats among the other rows. MySQL has no such partial indexes: there the condition is
// left out and the index covers every row.
std::vector<std::string> Dialect::create_index(const std::string& table, const IndexDef& ix) const {
    std::string cols;
    for (auto& c : ix.columns) cols += (cols.empty() ? "" : ", ") + quote(c);
    std::string where;
    if (!ix.null_column.empty() && engine() != Engine::MySQL)
        where = " WHERE " + quote(ix.null_column) + " IS NULL";
    return {std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + quote(ix.name) +
            " ON " + quote(table) + " (" + cols + ")" + where};
}

// SQLite and PostgreSQL find an index by its name alone, so the table is ignored here. MySQL and
// SQL Server need it and override this.
std::vector<std::string> Dialect::drop_index(const std::string&, const IndexDef& ix) const {
    return {"DROP INDEX " + quote(ix.name)};
}

std::vector<std::string> Dialect::add_column(const std::string& table, const ColumnDef& c) const {
    return {"ALTER TABLE " + quote(table) + " ADD COLUMN " + column_sql(c)};
}

std::vector<std::string> Dialect::drop_column(const std::string& table,
                                              const std::string& column) const {
    return {"ALTER TABLE " + quote(table) + " DROP COLUMN " + quote(column)};
}

std::vector<std::string> Dialect::rename_column(const std::string& table, const std::string& from,
                                                const std::string& to) const {
    return {"ALTER TABLE " + quote(table) + " RENAME COLUMN " + quote(from) + " TO " + quote(to)};
}

std::vector<std::string> Dialect::rename_table(const std::string& from,
                                               const std::string& to) const {
    return {"ALTER TABLE " + quote(from) + " RENAME TO " + quote(to)};
}

namespace {

// SQLite cannot add or drop a foreign key on an existing table, hence the inline keys and the
// changes made by rebuilding a table. Its declared column types matter mostly through SOCI, which
// picks the C++ type to read from them.
class SQLiteDialect : public Dialect {
  public:
    Engine engine() const override { return Engine::SQLite; }
    std::string column_type(const ColumnDef& c) const override {
        switch (c.kind) {
            case ColumnKind::AutoId:
            case ColumnKind::BigAutoId:
                return "integer";
            case ColumnKind::Char:
                return fmt::format("varchar({})", c.max_length);
            case ColumnKind::Text:
                return "text";
            case ColumnKind::Int32:
                return "integer";
            case ColumnKind::Int64:
                return "bigint";
            case ColumnKind::Bool:
                return "bool";
            case ColumnKind::DateTime:
                return "datetime";
            case ColumnKind::Double:
                return "real";
            case ColumnKind::Json:
                return "text";
            case ColumnKind::Binary:
                return "blob";
        }
        return "text";
    }
    // SQLite takes AUTOINCREMENT only directly after PRIMARY KEY on a column whose type is exactly
    // "integer", so neither the order of the shared version nor "bigint" would work. Big
    // identities lose nothing by it, since an SQLite integer holds 64 bits.
    std::string column_sql(const ColumnDef& c) const override {
        if (c.kind == ColumnKind::AutoId || c.kind == ColumnKind::BigAutoId)
            return quote(c.name) + " integer NOT NULL PRIMARY KEY AUTOINCREMENT";
        return Dialect::column_sql(c);
    }
    std::string select_expr(ColumnKind k, const std::string& e) const override {
        // SOCI reads columns declared as date-times through struct tm, which drops the
        // fraction; an expression has no declared type, so the stored text comes through.
        if (k == ColumnKind::DateTime) return "CAST(" + e + " AS TEXT)";
        // An identity column is declared "integer", which SOCI reads as 32 bits; the value of
        // an expression comes through whole.
        if (k == ColumnKind::AutoId || k == ColumnKind::BigAutoId) return "(" + e + " + 0)";
        return k == ColumnKind::Binary ? "hex(" + e + ")" : e;
    }
    // The cast makes SQLite store the bound text as a blob of the same bytes. It relies on
    // bind_value below passing the raw bytes rather than hex.
    std::string bind_expr(ColumnKind k, const std::string& ph) const override {
        return k == ColumnKind::Binary ? "CAST(" + ph + " AS BLOB)" : ph;
    }
    // Binary skips the hex step of the shared version: with only a cast round the placeholder, the
    // hex digits themselves would be stored. Reading still goes through hex() in select_expr, so
    // bytes go in raw and come out as hex.
    Value bind_value(ColumnKind kind, Value v) const override {
        if (kind == ColumnKind::Binary && !is_null(v)) return value_to_string(v);
        return Dialect::bind_value(kind, std::move(v));
    }
    // These settings, apart from the journal mode, belong to the connection and not to the
    // database file, so they must run on each new one. Foreign keys are otherwise not enforced by
    // default, and LIKE would ignore the case of ASCII letters, which would make like() with `ci`
    // false match too much.
    std::vector<std::string> connection_setup() const override {
        // Readers and the one writer do not wait for each other under write-ahead logging,
        // and a writer waits its turn rather than failing at once.
        return {"PRAGMA busy_timeout = 10000", "PRAGMA journal_mode = WAL",
                "PRAGMA foreign_keys = ON", "PRAGMA case_sensitive_like = ON"};
    }

    bool inline_foreign_keys() const override { return true; }
    // PRAGMA foreign_keys has no effect inside a transaction: callers suspend before BEGIN.
    // While schema steps run, a rebuilt table is renamed the older way, which leaves the views
    // that read the table alone (the newer rename refuses while the old table is gone).
    std::vector<std::string> suspend_foreign_keys() const override {
        return {"PRAGMA foreign_keys = OFF", "PRAGMA legacy_alter_table = ON"};
    }
    std::vector<std::string> resume_foreign_keys() const override {
        return {"PRAGMA legacy_alter_table = OFF", "PRAGMA foreign_keys = ON"};
    }
    // Gives one row for each row that breaks a foreign key; no rows means that all keys hold.
    // Turning enforcement back on does not look at rows already stored, so this query is what
    // finds damage done while it was suspended.
    std::string check_foreign_keys_sql() const override {
        return "SELECT \"table\", rowid, parent FROM pragma_foreign_key_check";
    }
    // Adding 0 makes the returned key an expression without a declared type, so that it is read
    // whole rather than as 32 bits, as for identity columns in select_expr.
    std::string returning_id(const std::string& pk) const override {
        return " RETURNING " + quote(pk) + " + 0";
    }
    std::string limit_offset(std::optional<long long> limit, long long offset) const override {
        // SQLite takes OFFSET only after a LIMIT; -1 means no limit.
        if (!limit && offset) return " LIMIT -1 OFFSET " + std::to_string(offset);
        return Dialect::limit_offset(limit, offset);
    }
    // Callers have to take the rebuild path for SQLite before they get here; even a change that
    // alters nothing throws.
    std::vector<std::string> alter_column(const std::string&, const ColumnDef&,
                                          const ColumnDef&) const override {
        throw std::logic_error("SQLite changes columns by rebuilding the table");
    }
    std::string table_exists_sql() const override {
        return "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = :p1";
    }
    int max_bound_values() const override { return 30000; }
};

// PostgreSQL is strict about types, so this class casts more than the others. Its identity columns
// are serial ones, which draw on a separate sequence that has to be kept in step by hand when keys
// are inserted explicitly or the type changes.
class PostgreSQLDialect : public Dialect {
  public:
    Engine engine() const override { return Engine::PostgreSQL; }
    std::string column_type(const ColumnDef& c) const override {
        switch (c.kind) {
            case ColumnKind::AutoId:
                return "serial";
            case ColumnKind::BigAutoId:
                return "bigserial";
            case ColumnKind::Char:
                return fmt::format("varchar({})", c.max_length);
            case ColumnKind::Text:
                return "text";
            case ColumnKind::Int32:
                return "integer";
            case ColumnKind::Int64:
                return "bigint";
            case ColumnKind::Bool:
                return "boolean";
            case ColumnKind::DateTime:
                return "timestamp with time zone";
            case ColumnKind::Double:
                return "double precision";
            case ColumnKind::Json:
                return "text";
            case ColumnKind::Binary:
                return "bytea";
        }
        return "text";
    }
    // AT TIME ZONE 'UTC' turns the value into a time stamp without a zone, so its text carries no
    // offset. Booleans are read as 0 or 1, the same form that bind_value sends.
    std::string select_expr(ColumnKind k, const std::string& e) const override {
        if (k == ColumnKind::DateTime) return "CAST(" + e + " AT TIME ZONE 'UTC' AS text)";
        if (k == ColumnKind::Binary) return "encode(" + e + ", 'hex')";
        if (k == ColumnKind::Bool) return "CAST(" + e + " AS integer)";
        return e;
    }
    std::string bind_expr(ColumnKind k, const std::string& ph) const override {
        if (k == ColumnKind::Binary) return "decode(" + ph + ", 'hex')";
        // Date-times are bound as UTC text; every session runs in UTC (connection_setup).
        return ph;
    }
    // Gives the placeholder an explicit type where PostgreSQL could not infer one. serial and
    // bigserial are only shorthands for declaring columns and not types to cast to, so identities
    // become integer and bigint: an AutoId gives CAST(:p1 AS integer). Binary needs no cast, as
    // decode() already returns bytea.
    std::string typed_bind(const ColumnDef& c, const std::string& ph) const override {
        // Date-times go through the cast below too: a CASE of untyped text would not be
        // accepted as a time stamp.
        if (c.kind == ColumnKind::Binary) return bind_expr(c.kind, ph);
        ColumnDef plain = c;
        if (c.kind == ColumnKind::AutoId) plain.kind = ColumnKind::Int32;
        if (c.kind == ColumnKind::BigAutoId) plain.kind = ColumnKind::Int64;
        return "CAST(" + ph + " AS " + column_type(plain) + ")";
    }
    std::vector<std::string> connection_setup() const override {
        return {"SET TIME ZONE 'UTC'", "SET client_min_messages TO WARNING"};
    }
    // Checks the deferred keys at once instead of at the commit, and so raises any violation here.
    // It holds for the current transaction only. PostgreSQL also refuses to alter a table that
    // still has deferred checks pending, so run it between changing rows and changing the schema.
    std::vector<std::string> immediate_foreign_keys() const override {
        return {"SET CONSTRAINTS ALL IMMEDIATE"};
    }
    std::string returning_id(const std::string& pk) const override {
        return " RETURNING " + quote(pk);
    }
    // Returns only the statements that are needed, and an empty list when type, length and
    // nullability agree. The column is addressed by its name in `to`, so a rename has to be done
    // before this.
    std::vector<std::string> alter_column(const std::string& table, const ColumnDef& from,
                                          const ColumnDef& to) const override {
        std::vector<std::string> out;
        auto t = quote(table);
        auto c = quote(to.name);
        // ALTER COLUMN ... TYPE does not know serial or bigserial, so the statements use the
        // integer type behind them. The test below still compares the unconverted names.
        auto plain = [](ColumnKind k) {
            if (k == ColumnKind::AutoId) return ColumnKind::Int32;
            if (k == ColumnKind::BigAutoId) return ColumnKind::Int64;
            return k;
        };
        ColumnDef typed = to;
        typed.kind = plain(to.kind);
        if (column_type(from) != column_type(to) || from.max_length != to.max_length) {
            out.push_back("ALTER TABLE " + t + " ALTER COLUMN " + c + " TYPE " +
                          column_type(typed) + " USING CAST(" + c + " AS " + column_type(typed) +
                          ")");
            // From AutoId to BigAutoId the column becomes bigint, but its sequence keeps its own
            // type and would stop at 2147483647 unless it is widened as well.
            if (to.kind == ColumnKind::BigAutoId || to.kind == ColumnKind::AutoId)
                out.push_back("ALTER SEQUENCE " + quote(table + "_" + to.name + "_seq") + " AS " +
                              column_type(typed));
        }
        if (from.null != to.null)
            out.push_back("ALTER TABLE " + t + " ALTER COLUMN " + c +
                          (to.null ? " DROP NOT NULL" : " SET NOT NULL"));
        return out;
    }
    std::string table_exists_sql() const override {
        return "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
               "current_schema() AND table_name = :p1";
    }
    // The third argument of setval tells whether the given number has been used. With a highest
    // key of 41 the next one drawn is 42; on an empty table MAX is NULL, so the call becomes 1
    // with false and the next key is 1. The name is quoted inside the string because setval folds
    // an unquoted one to lower case.
    std::vector<std::string> set_sequence(const std::string& table,
                                          const std::string& pk) const override {
        // The sequence keeps the name serial columns give it: table, "_", column, "_seq".
        return {"SELECT setval('" + quote(table + "_" + pk + "_seq") + "', COALESCE(MAX(" +
                quote(pk) + "), 1), MAX(" + quote(pk) + ") IS NOT NULL) FROM " + quote(table)};
    }
    int max_bound_values() const override { return 30000; }
};

// MySQL differs most in its schema statements: it commits by itself around them, has no deferred
// or partial constraints, and restates a whole column to change it. New identities are read with a
// query of their own instead of a RETURNING clause.
class MySQLDialect : public Dialect {
  public:
    Engine engine() const override { return Engine::MySQL; }
    std::string quote(const std::string& ident) const override {
        std::string out = "`";
        for (char c : ident) {
            if (c == '`') out += '`';
            out += c;
        }
        return out + "`";
    }
    std::string column_type(const ColumnDef& c) const override {
        switch (c.kind) {
            case ColumnKind::AutoId:
                return "integer";
            case ColumnKind::BigAutoId:
                return "bigint";
            case ColumnKind::Char:
                return fmt::format("varchar({})", c.max_length);
            case ColumnKind::Text:
                return "longtext";
            case ColumnKind::Int32:
                return "integer";
            case ColumnKind::Int64:
                return "bigint";
            case ColumnKind::Bool:
                return "bool";
            // Without the (6) MySQL would keep whole seconds only.
            case ColumnKind::DateTime:
                return "datetime(6)";
            case ColumnKind::Double:
                return "double precision";
            case ColumnKind::Json:
                return "longtext";
            case ColumnKind::Binary:
                return "longblob";
        }
        return "longtext";
    }
    // An AUTO_INCREMENT column must be a key in the very statement that creates it, so the primary
    // key is declared inline.
    std::string column_sql(const ColumnDef& c) const override {
        if (c.kind == ColumnKind::AutoId || c.kind == ColumnKind::BigAutoId)
            return quote(c.name) + " " + column_type(c) + " NOT NULL AUTO_INCREMENT PRIMARY KEY";
        return Dialect::column_sql(c);
    }
    // InnoDB provides the transactions and enforces the foreign keys. The binary collation makes =
    // and LIKE, and thus unique indexes too, tell upper from lower case, which like() relies on
    // when `ci` is false.
    std::string table_options() const override {
        return " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
    }
    std::string select_expr(ColumnKind k, const std::string& e) const override {
        if (k == ColumnKind::DateTime) return "CAST(" + e + " AS CHAR)";
        if (k == ColumnKind::Binary) return "HEX(" + e + ")";
        return e;
    }
    std::string bind_expr(ColumnKind k, const std::string& ph) const override {
        return k == ColumnKind::Binary ? "UNHEX(" + ph + ")" : ph;
    }
    std::string like(const std::string& expr, const std::string& ph, bool ci) const override {
        // Backslash is MySQL's default LIKE escape; spelling it out would need '\\'.
        if (ci) return "LOWER(" + expr + ") LIKE LOWER(" + ph + ")";
        return expr + " LIKE " + ph;
    }
    // MySQL accepts OFFSET only after a LIMIT, so an offset alone gets the largest unsigned 64-bit
    // number as its limit: offset 40 gives " LIMIT 18446744073709551615 OFFSET 40".
    std::string limit_offset(std::optional<long long> limit, long long offset) const override {
        std::string s;
        if (limit)
            s += " LIMIT " + std::to_string(*limit);
        else if (offset)
            s += " LIMIT 18446744073709551615";
        if (offset) s += " OFFSET " + std::to_string(offset);
        return s;
    }
    // The sql_mode statement adds to the server's modes rather than replacing them. CONCAT_WS
    // skips NULL, and NULLIF turns an empty mode into NULL, so STRICT_TRANS_TABLES becomes
    // STRICT_TRANS_TABLES,NO_AUTO_VALUE_ON_ZERO, while an empty mode gives no stray leading comma.
    std::vector<std::string> connection_setup() const override {
        // Fixed rows with the identifier 0 (a "None" status) must keep it instead of drawing
        // the next AUTO_INCREMENT value.
        return {"SET time_zone = '+00:00'", "SET NAMES utf8mb4 COLLATE utf8mb4_bin",
                "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                "'NO_AUTO_VALUE_ON_ZERO')"};
    }
    // InnoDB checks every constraint at once; no deferral.
    bool deferrable_foreign_keys() const override { return false; }
    // Overridden for the words DROP FOREIGN KEY. This removes the constraint but not the index on
    // the column; MySQL refuses to drop an index that a foreign key still needs, so the key has to
    // go first.
    std::vector<std::string> drop_foreign_key(const std::string& table,
                                              const ColumnDef& c) const override {
        if (c.references.empty()) return {};
        return {"ALTER TABLE " + quote(table) + " DROP FOREIGN KEY " +
                quote(foreign_key_name(table, c.name))};
    }
    std::vector<std::string> suspend_foreign_keys() const override {
        return {"SET foreign_key_checks = 0"};
    }
    std::vector<std::string> resume_foreign_keys() const override {
        return {"SET foreign_key_checks = 1"};
    }
    // The value belongs to the connection, so the query must run on the session that did the
    // insert, before another insert there replaces it. After an insert of several rows it is the
    // identity of the first.
    std::string last_insert_id_sql() const override { return "SELECT LAST_INSERT_ID()"; }
    std::vector<std::string> drop_index(const std::string& table,
                                        const IndexDef& ix) const override {
        return {"DROP INDEX " + quote(ix.name) + " ON " + quote(table)};
    }
    // MODIFY replaces the whole definition, so nullability and AUTO_INCREMENT must be repeated or
    // they would be lost. PRIMARY KEY is left out on purpose: the key survives the change, and
    // naming it again would be an error.
    std::vector<std::string> alter_column(const std::string& table, const ColumnDef&,
                                          const ColumnDef& to) const override {
        std::string def = quote(to.name) + " " + column_type(to);
        if (to.kind == ColumnKind::AutoId || to.kind == ColumnKind::BigAutoId)
            def += " NOT NULL AUTO_INCREMENT";
        else
            def += to.null ? " NULL" : " NOT NULL";
        return {"ALTER TABLE " + quote(table) + " MODIFY " + def};
    }
    std::string table_exists_sql() const override {
        return "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
               "AND table_name = :p1";
    }
    // Schema statements commit the open transaction, so a rollback cannot undo the steps of a
    // schema change that ran before a failing one.
    bool transactional_ddl() const override { return false; }
    int max_bound_values() const override { return 30000; }
};

class SQLServerDialect : public Dialect {
  public:
    Engine engine() const override { return Engine::SQLServer; }
    // SQL Server has no deferred constraints: the clause would make every CREATE TABLE with a
    // foreign key fail. It checks a constraint at the end of each statement.
    bool deferrable_foreign_keys() const override { return false; }
    // Only the closing bracket needs doubling, since an opening one has no meaning inside the
    // brackets: a]b becomes [a]]b].
    std::string quote(const std::string& ident) const override {
        std::string out = "[";
        for (char c : ident) {
            if (c == ']') out += ']';
            out += c;
        }
        return out + "]";
    }
    // The nvarchar types hold Unicode text whatever the collation of the database; plain varchar
    // depends on its code page.
    std::string column_type(const ColumnDef& c) const override {
        switch (c.kind) {
            case ColumnKind::AutoId:
                return "int";
            case ColumnKind::BigAutoId:
                return "bigint";
            case ColumnKind::Char:
                return fmt::format("nvarchar({})", c.max_length);
            case ColumnKind::Text:
                return "nvarchar(max)";
            case ColumnKind::Int32:
                return "int";
            case ColumnKind::Int64:
                return "bigint";
            case ColumnKind::Bool:
                return "bit";
            case ColumnKind::DateTime:
                return "datetime2";
            case ColumnKind::Double:
                return "float";
            case ColumnKind::Json:
                return "nvarchar(max)";
            case ColumnKind::Binary:
                return "varbinary(max)";
        }
        return "nvarchar(max)";
    }
    std::string column_sql(const ColumnDef& c) const override {
        if (c.kind == ColumnKind::AutoId || c.kind == ColumnKind::BigAutoId)
            return quote(c.name) + " " + column_type(c) + " IDENTITY (1, 1) NOT NULL PRIMARY KEY";
        return Dialect::column_sql(c);
    }
    // Style 121 writes year first with the fraction last; datetime2 at its default seven digits
    // takes exactly 27 characters (10 for the date, a space, 8 for the time, a point and 7). Style
    // 2 writes binary as hex without a leading 0x, and bind_expr uses the same style to read it
    // back.
    std::string select_expr(ColumnKind k, const std::string& e) const override {
        if (k == ColumnKind::DateTime) return "CONVERT(varchar(27), " + e + ", 121)";
        if (k == ColumnKind::Binary) return "CONVERT(varchar(max), " + e + ", 2)";
        return e;
    }
    std::string bind_expr(ColumnKind k, const std::string& ph) const override {
        return k == ColumnKind::Binary ? "CONVERT(varbinary(max), " + ph + ", 2)" : ph;
    }
    // Databases here are often set to ignore case, so the case-sensitive match names a collation
    // instead of relying on that of the column.
    std::string like(const std::string& expr, const std::string& ph, bool ci) const override {
        if (ci) return "LOWER(" + expr + ") LIKE LOWER(" + ph + ") ESCAPE '\\'";
        return expr + " COLLATE Latin1_General_CS_AS LIKE " + ph + " ESCAPE '\\'";
    }
    // FETCH is only allowed after OFFSET, so an offset of 0 is written out as well: limit 20 alone
    // gives " OFFSET 0 ROWS FETCH NEXT 20 ROWS ONLY". Both are part of ORDER BY in SQL Server, so
    // the query must have one.
    std::string limit_offset(std::optional<long long> limit, long long offset) const override {
        if (!limit && !offset) return "";
        std::string s = " OFFSET " + std::to_string(offset) + " ROWS";
        if (limit) s += " FETCH NEXT " + std::to_string(*limit) + " ROWS ONLY";
        return s;
    }
    // Unlike RETURNING, which ends the statement, this clause belongs between the column list and
    // VALUES.
    std::string output_inserted_id(const std::string& pk) const override {
        return " OUTPUT INSERTED." + quote(pk);
    }
    // SQL Server writes ADD without the word COLUMN and rejects it otherwise.
    std::vector<std::string> add_column(const std::string& table,
                                        const ColumnDef& c) const override {
        return {"ALTER TABLE " + quote(table) + " ADD " + column_sql(c)};
    }
    std::vector<std::string> drop_index(const std::string& table,
                                        const IndexDef& ix) const override {
        return {"DROP INDEX " + quote(ix.name) + " ON " + quote(table)};
    }
    // sp_rename takes the new name literally: brackets from quote() would become part of it.
    std::vector<std::string> rename_column(const std::string& table, const std::string& from,
                                           const std::string& to) const override {
        return {"EXEC sp_rename '" + table + "." + from + "', '" + to + "', 'COLUMN'"};
    }
    std::vector<std::string> rename_table(const std::string& from,
                                          const std::string& to) const override {
        return {"EXEC sp_rename '" + from + "', '" + to + "'"};
    }
    // NULL or NOT NULL is spelled out each time, because a change of type that leaves it out can
    // make the column nullable.
    std::vector<std::string> alter_column(const std::string& table, const ColumnDef&,
                                          const ColumnDef& to) const override {
        return {"ALTER TABLE " + quote(table) + " ALTER COLUMN " + quote(to.name) + " " +
                column_type(to) + (to.null ? " NULL" : " NOT NULL")};
    }
    std::string table_exists_sql() const override {
        return "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = :p1";
    }
    // SQL Server refuses a statement with more than 2100 parameters, so this stays below that and
    // far below the figure for the other engines.
    int max_bound_values() const override { return 2000; }
};

}  // namespace

// Each call makes a new object, owned by the caller. The switch has no default, so compilers can
// warn when an Engine is added without a case; a value outside the enum falls through to the
// throw.
std::unique_ptr<Dialect> Dialect::create(Engine e) {
    switch (e) {
        case Engine::SQLite:
            return std::make_unique<SQLiteDialect>();
        case Engine::PostgreSQL:
            return std::make_unique<PostgreSQLDialect>();
        case Engine::MySQL:
            return std::make_unique<MySQLDialect>();
        case Engine::SQLServer:
            return std::make_unique<SQLServerDialect>();
    }
    throw std::invalid_argument("unknown engine");
}

}  // namespace kestrane::framework::db
