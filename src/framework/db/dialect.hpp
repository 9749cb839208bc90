// Engines, column kinds and the Dialect that owns every SQL difference between engines.
//
// A Dialect is immutable after construction and safe to use from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/value.hpp"

namespace kestrane::framework::db {

enum class Engine { SQLite, PostgreSQL, MySQL, SQLServer };

// "sqlite", "postgresql", "mysql" or "mssql".
std::string engine_name(Engine e);
// Accepts the names above and the SOCI backend names ("sqlite3", "odbc" selects SQL Server,
// "mariadb" selects MySQL). Throws std::invalid_argument for anything else.
Engine engine_from_name(const std::string& name);

// The storage kind of a column. Foreign keys are stored as Int32/Int64 columns.
enum class ColumnKind {
    AutoId,     // 32-bit identity primary key
    BigAutoId,  // 64-bit identity primary key
    Char,       // bounded text (max_length)
    Text,       // unbounded text
    Int32,
    Int64,
    Bool,
    DateTime,  // UTC, time-zone aware
    Double,
    Json,    // JSON text
    Binary,  // bytes
};

// One column as a schema history sees it at one point in time.
struct ColumnDef {
    std::string name;
    ColumnKind kind = ColumnKind::Int32;
    int max_length = 0;
    bool null = false;
    bool unique = false;
    bool index = false;  // a plain index on this column (foreign keys and slugs have one)
    bool primary_key = false;
    // Value that existing rows get when the column is added; not kept as a column default.
    std::optional<Value> default_value;
    // Referenced table for a foreign key column, else empty. The column then carries a
    // database constraint on the referenced table's key (deferred to commit where the engine
    // can): the model layer's delete rules run first, the constraint only stops orphans.
    std::string references;
    // The referenced column when it is not "id" (a one-to-one key that is the identifier).
    std::string references_column;

    bool operator==(const ColumnDef&) const = default;
};

struct IndexDef {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
    // When set, the index holds only the rows in which this column is null (the live rows of a
    // table that stamps its removals), so that a query over those rows alone can be answered
    // from the index. MySQL has no such indexes and indexes every row.
    std::string null_column;
    bool operator==(const IndexDef&) const = default;
};

// One table at one point in time.
struct TableDef {
    std::string name;
    std::vector<ColumnDef> columns;
    std::vector<IndexDef> indexes;  // extra (multi-column) indexes

    const ColumnDef* column(const std::string& n) const;
    ColumnDef* column(const std::string& n);
};

class Dialect {
  public:
    virtual ~Dialect() = default;
    static std::unique_ptr<Dialect> create(Engine e);

    virtual Engine engine() const = 0;

    // Identifier quoting. Identifiers come only from metadata and migrations, never from input;
    // any embedded quote character is doubled all the same.
    virtual std::string quote(const std::string& ident) const;
    // The SOCI placeholder of the n-th (1-based) bound value.
    std::string placeholder(int n) const { return ":p" + std::to_string(n); }

    virtual std::string column_type(const ColumnDef& c) const = 0;
    // Full column clause in CREATE TABLE / ADD COLUMN (type, identity, nullability).
    virtual std::string column_sql(const ColumnDef& c) const;
    virtual std::string table_options() const { return ""; }

    // SQL that wraps a stored column when it is read, so that every engine returns the same
    // text for date-times and bytes.
    virtual std::string select_expr(ColumnKind kind, const std::string& expr) const;
    // SQL that wraps a bound placeholder when it is written.
    virtual std::string bind_expr(ColumnKind kind, const std::string& placeholder) const;
    // A placeholder typed as the column it is compared with or assigned to, where the engine
    // cannot infer it (CASE expressions on PostgreSQL).
    virtual std::string typed_bind(const ColumnDef& c, const std::string& ph) const {
        (void)c;
        return ph;
    }
    // The bound form of a value for a column kind (date-times as UTC text, bytes as hex text
    // where bind_expr decodes it).
    virtual Value bind_value(ColumnKind kind, Value v) const;

    // LIKE comparison; `ci` compares case-insensitively. The pattern is bound already escaped.
    virtual std::string like(const std::string& expr, const std::string& ph, bool ci) const;
    // Escapes %, _ and the escape character itself in a LIKE operand.
    static std::string escape_like(const std::string& s);

    // Appends LIMIT/OFFSET (or the engine's equivalent) to a SELECT that has an ORDER BY.
    virtual std::string limit_offset(std::optional<long long> limit, long long offset) const;

    // INSERT returning the new identifier: suffix after VALUES (...) or empty when the id is
    // read with last_insert_id_sql() instead.
    virtual std::string returning_id(const std::string& pk_column) const {
        (void)pk_column;
        return "";
    }
    virtual std::string last_insert_id_sql() const { return ""; }
    // OUTPUT clause placed before VALUES (SQL Server).
    virtual std::string output_inserted_id(const std::string& pk_column) const {
        (void)pk_column;
        return "";
    }

    // Statements run on every new connection.
    virtual std::vector<std::string> connection_setup() const { return {}; }

    // DDL.
    virtual std::vector<std::string> create_table(const TableDef& t) const;
    virtual std::vector<std::string> drop_table(const std::string& table) const;
    virtual std::vector<std::string> create_index(const std::string& table,
                                                  const IndexDef& ix) const;
    virtual std::vector<std::string> drop_index(const std::string& table, const IndexDef& ix) const;
    virtual std::vector<std::string> add_column(const std::string& table, const ColumnDef& c) const;
    virtual std::vector<std::string> drop_column(const std::string& table,
                                                 const std::string& column) const;
    virtual std::vector<std::string> rename_column(const std::string& table,
                                                   const std::string& from,
                                                   const std::string& to) const;
    // Changes type/nullability of a column in place (not used on SQLite, which rebuilds the
    // table instead).
    virtual std::vector<std::string> alter_column(const std::string& table, const ColumnDef& from,
                                                  const ColumnDef& to) const = 0;
    virtual std::vector<std::string> rename_table(const std::string& from,
                                                  const std::string& to) const;

    // Foreign-key constraints. SQLite declares them inside CREATE TABLE (and rebuilds the table
    // to change them); the other engines add and drop them by name.
    static std::string foreign_key_name(const std::string& table, const std::string& column);
    virtual std::string foreign_key_clause(const std::string& table, const ColumnDef& c) const;
    virtual std::vector<std::string> add_foreign_key(const std::string& table,
                                                     const ColumnDef& c) const;
    virtual std::vector<std::string> drop_foreign_key(const std::string& table,
                                                      const ColumnDef& c) const;
    // Whether constraints are declared inside CREATE TABLE only (SQLite).
    virtual bool inline_foreign_keys() const { return false; }
    // Whether the engine can defer a constraint check to commit.
    virtual bool deferrable_foreign_keys() const { return true; }
    // Statements that suspend / resume constraint checks of this session around schema steps
    // (a table rebuild on SQLite, the creation order on MySQL); `check_foreign_keys_sql` lists
    // rows that break a constraint (empty: nothing to check).
    virtual std::vector<std::string> suspend_foreign_keys() const { return {}; }
    virtual std::vector<std::string> resume_foreign_keys() const { return {}; }
    virtual std::string check_foreign_keys_sql() const { return ""; }
    // Makes deferred constraints of the open transaction immediate (pending checks run now).
    virtual std::vector<std::string> immediate_foreign_keys() const { return {}; }

    // Index names derived from table and columns, within every engine's identifier limit.
    static std::string index_name(const std::string& table, const std::vector<std::string>& cols,
                                  bool unique);
    // All indexes a table has: its declared indexes plus one per indexed/unique column.
    static std::vector<IndexDef> all_indexes(const TableDef& t);

    // Whether a table exists: SQL with one bound placeholder (:p1) for the table name that
    // yields a count.
    virtual std::string table_exists_sql() const = 0;
    // Sets the identity sequence of a table to its largest id (PostgreSQL); empty elsewhere.
    virtual std::vector<std::string> set_sequence(const std::string& table,
                                                  const std::string& pk) const {
        (void)table;
        (void)pk;
        return {};
    }
    virtual bool transactional_ddl() const { return true; }
    // Largest number of bound values one statement may carry.
    virtual int max_bound_values() const { return 30000; }
};

}  // namespace kestrane::framework::db
