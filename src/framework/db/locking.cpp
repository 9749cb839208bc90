/*
 * Adds an engine's row lock to a query set's SELECT: the text is searched for the base table under
 * its alias t0, and the lock words go at the end or, on SQL Server, right after that alias.
 */
#include "framework/db/locking.hpp"

namespace kestrane::framework::db {

std::string with_row_lock(Engine engine, const Dialect& dialect, std::string sql,
                          const std::string& table) {
    const std::string from = " FROM " + dialect.quote(table) + " t0";
    const auto at = sql.find(from);
    if (at == std::string::npos)
        throw DatabaseError("no base table " + table + " in the locking read");
    switch (engine) {
        case Engine::PostgreSQL:
            return sql + " FOR UPDATE OF t0";
        case Engine::MySQL:
            return sql + " FOR UPDATE";
        case Engine::SQLServer:
            // The hint belongs right after the base table's alias.
            return sql.insert(at + from.size(), " WITH (UPDLOCK, ROWLOCK)");
        case Engine::SQLite:
            break;
    }
    return sql;
}

std::string locking_select_sql(const QueryCore& rows, std::vector<Value>& params) {
    Database& db = rows.database();
    if (!db.in_transaction())
        throw DatabaseError("select_for_update cannot be used outside of a transaction.");
    // The lock text holds no placeholder, so params, filled while select_sql writes the statement,
    // still match it.
    return with_row_lock(db.engine(), db.dialect(), rows.select_sql(params), rows.meta().table);
}

}  // namespace kestrane::framework::db
