// Locking reads: a query set's rows read with a row lock that lasts until the calling thread's
// transaction ends, so that two processes working on the same rows take turns instead of both
// acting on what each read before the other wrote.
//
// Per engine: PostgreSQL locks the rows of the query's own table ("FOR UPDATE OF t0", so that
// outer joins of related rows are allowed); MySQL and MariaDB lock the rows the statement reads
// ("FOR UPDATE"); SQL Server takes update locks on the base table's rows ("WITH (UPDLOCK,
// ROWLOCK)"). SQLite takes no row lock: every transaction of the data layer begins with the
// database's write lock (BEGIN IMMEDIATE), so a second writer already waits at its BEGIN.
//
// The functions run on the calling thread's connection and are safe wherever that is.
#pragma once

#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"

namespace kestrane::framework::db {

// `select` (a SELECT of `table` under the alias t0, as query sets write it) with the lock of
// engine `engine` added. Throws DatabaseError when the statement does not read `table` as t0.
std::string with_row_lock(Engine engine, const Dialect& dialect, std::string select,
                          const std::string& table);

// The record SELECT of `rows` with the engine's lock, with its bound values in `params`.
// Throws DatabaseError outside a transaction block of this thread (the lock would end with the
// statement) and for what the query itself refuses when it runs.
std::string locking_select_sql(const QueryCore& rows, std::vector<Value>& params);

// The records of `rows` (order, slice and conditions as given), each locked until this thread's
// transaction ends; a second transaction's locking read of one of them waits until then and
// then sees what was committed. Throws as locking_select_sql does, and what the engine throws
// (a lock wait broken by a deadlock passes as soci::soci_error).
template <class T>
std::vector<T> select_for_update(const QuerySet<T>& rows) {
    std::vector<Value> params;
    const std::string sql = locking_select_sql(rows.core(), params);
    std::vector<T> out;
    Database::Lease lease(rows.core().database());
    lease.for_each_prepared(sql, params, [&](const std::vector<Value>& row) {
        fill_record(T::meta(), &out.emplace_back(), row);
    });
    return out;
}

}  // namespace kestrane::framework::db
