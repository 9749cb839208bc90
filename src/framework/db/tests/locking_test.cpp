// The text of locking reads per engine: where each engine takes its lock, and that only the
// statement's own base table gets it.
#include <gtest/gtest.h>

#include "framework/db/dialect.hpp"
#include "framework/db/locking.hpp"

namespace {

namespace db = kestrane::framework::db;

TEST(LockingReadTest, EachEngineLocksTheBaseTableWhereItTakesTheLock) {
    struct Case {
        db::Engine engine;
        std::string select;
        std::string locked;
    };
    // A sub-select of the same table (as a join through a reverse relation writes it) keeps
    // its own text: only the outer read is hinted.
    const std::vector<Case> cases{
        {db::Engine::PostgreSQL,
         R"(SELECT t0."id" FROM "users" t0 WHERE t0."id" IN (SELECT t0."id" FROM "users" t0))",
         R"(SELECT t0."id" FROM "users" t0 WHERE t0."id" IN (SELECT t0."id" FROM "users" t0))"
         R"( FOR UPDATE OF t0)"},
        {db::Engine::MySQL, "SELECT t0.`id` FROM `users` t0 LIMIT 2",
         "SELECT t0.`id` FROM `users` t0 LIMIT 2 FOR UPDATE"},
        {db::Engine::SQLServer,
         "SELECT t0.[id] FROM [users] t0 LEFT JOIN [groups] t1 ON t1.[id] = t0.[group_id] WHERE "
         "t0.[id] IN (SELECT t0.[id] FROM [users] t0)",
         "SELECT t0.[id] FROM [users] t0 WITH (UPDLOCK, ROWLOCK) LEFT JOIN [groups] t1 ON "
         "t1.[id] = t0.[group_id] WHERE t0.[id] IN (SELECT t0.[id] FROM [users] t0)"},
        {db::Engine::SQLite, R"(SELECT t0."id" FROM "users" t0)",
         R"(SELECT t0."id" FROM "users" t0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(db::engine_name(c.engine));
        auto dialect = db::Dialect::create(c.engine);
        EXPECT_EQ(db::with_row_lock(c.engine, *dialect, c.select, "users"), c.locked);
        EXPECT_THROW(db::with_row_lock(c.engine, *dialect, c.select, "groups"), db::DatabaseError)
            << "a statement that does not read the table as its base is refused";
    }
}

}  // namespace
