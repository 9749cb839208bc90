#include "framework/db/locking.hpp"

namespace kestrane::framework::db {

std::string locking_select_sql(const QueryCore& rows, std::vector<Value>& params) {
    Database& db = rows.database();
    if (!db.in_transaction())
        throw DatabaseError("select_for_update cannot be used outside of a transaction.");
    std::string sql = rows.select_sql(params);
    switch (db.engine()) {
        case Engine::PostgreSQL:
            return sql + " FOR UPDATE OF t0";
        case Engine::MySQL:
            return sql + " FOR UPDATE";
        case Engine::SQLServer: {
            // The hint belongs right after the base table's alias.
            const std::string from = " FROM " + db.dialect().quote(rows.meta().table) + " t0";
            const auto at = sql.find(from);
            if (at == std::string::npos)
                throw DatabaseError("no base table in the locking read of " +
                                    rows.meta().model_name);
            return sql.insert(at + from.size(), " WITH (UPDLOCK, ROWLOCK)");
        }
        case Engine::SQLite:
            break;
    }
    return sql;
}

}  // namespace kestrane::framework::db
