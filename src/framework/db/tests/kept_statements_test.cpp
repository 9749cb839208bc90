// Statements kept prepared by a session: the rows they give stay right across changed data,
// schema changes, rolled-back transactions, failures and nested use, on every engine.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "framework/db/connection.hpp"
#include "framework/db/deferred_read.hpp"
#include "framework/db/query.hpp"
#include "framework/db/statement_log.hpp"
#include "sample_models.hpp"
#include "test_database.hpp"

namespace {

namespace db = kestrane::framework::db;
using db::Value;
using db::testing::EngineParam;

class KeptStatementsTest : public ::testing::TestWithParam<EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        db::Database::set_default(tdb_->db);
    }
    void TearDown() override {
        db::Database::set_default(nullptr);
        tdb_.reset();
    }
    db::Database& database() { return *tdb_->db; }
    std::string p(int n) { return database().dialect().placeholder(n); }
    std::vector<std::vector<Value>> kept(const std::string& sql,
                                         const std::vector<Value>& params = {}) {
        db::Database::Lease lease(database());
        return lease.query_prepared(sql, params);
    }
    static std::vector<std::int64_t> ints(const std::vector<std::vector<Value>>& rows,
                                          std::size_t col = 0) {
        std::vector<std::int64_t> out;
        for (auto& r : rows) out.push_back(db::value_to_int(r.at(col)));
        return out;
    }

    std::unique_ptr<db::testing::TestDatabase> tdb_;
};

TEST_P(KeptStatementsTest, OneTextRunAgainSeesNewValuesAndNewRows) {
    database().execute("CREATE TABLE kept_a (id INTEGER PRIMARY KEY, n INTEGER)");
    database().execute("INSERT INTO kept_a (id, n) VALUES (1, 10), (2, 20), (3, 30)");
    const std::string sql = "SELECT id FROM kept_a WHERE n >= " + p(1) + " ORDER BY id";
    EXPECT_EQ(ints(kept(sql, {Value(std::int64_t{20})})), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(ints(kept(sql, {Value(std::int64_t{30})})), (std::vector<std::int64_t>{3}));
    database().execute("INSERT INTO kept_a (id, n) VALUES (4, 40)");
    EXPECT_EQ(ints(kept(sql, {Value(std::int64_t{25})})), (std::vector<std::int64_t>{3, 4}));
    // A null bound where a number was bound before matches nothing, as in SQL.
    EXPECT_TRUE(kept(sql, {Value()}).empty());
    EXPECT_EQ(ints(kept(sql, {Value(std::int64_t{40})})), (std::vector<std::int64_t>{4}));
}

TEST_P(KeptStatementsTest, SchemaChangeInsideATransactionGivesTheNewColumns) {
    database().execute("CREATE TABLE kept_b (id INTEGER PRIMARY KEY, n INTEGER)");
    database().execute("INSERT INTO kept_b (id, n) VALUES (1, 7)");
    const std::string sql = "SELECT * FROM kept_b ORDER BY id";
    ASSERT_EQ(kept(sql).at(0).size(), 2u);
    db::atomic(
        [&] {
            database().execute("ALTER TABLE kept_b ADD COLUMN label VARCHAR(20)");
            database().execute("UPDATE kept_b SET label = 'seven'");
            auto rows = kept(sql);
            ASSERT_EQ(rows.at(0).size(), 3u);
            EXPECT_EQ(db::to_text(rows[0][2]), "seven");
        },
        database());
}

TEST_P(KeptStatementsTest, RolledBackTableIsReadAfreshWhenMadeAgain) {
    const std::string sql = "SELECT * FROM kept_c";
    {
        db::Atomic a(database());
        database().execute("CREATE TABLE kept_c (id INTEGER PRIMARY KEY, n INTEGER)");
        database().execute("INSERT INTO kept_c (id, n) VALUES (1, 5)");
        EXPECT_EQ(kept(sql).at(0).size(), 2u);
        a.rollback();
    }
    if (GetParam().engine == db::Engine::MySQL) database().execute("DROP TABLE kept_c");
    db::atomic(
        [&] {
            database().execute(
                "CREATE TABLE kept_c (id INTEGER PRIMARY KEY, label VARCHAR(10), n INTEGER)");
            database().execute("INSERT INTO kept_c (id, label, n) VALUES (1, 'one', 9)");
            auto rows = kept(sql);
            ASSERT_EQ(rows.size(), 1u);
            ASSERT_EQ(rows[0].size(), 3u);
            EXPECT_EQ(db::to_text(rows[0][1]), "one");
            EXPECT_EQ(db::value_to_int(rows[0][2]), 9);
        },
        database());
}

TEST_P(KeptStatementsTest, FailureInsideATransactionLeavesTheStatementUsableAfterwards) {
    database().execute("CREATE TABLE kept_d (id INTEGER PRIMARY KEY, n INTEGER)");
    const std::string insert = "INSERT INTO kept_d (id, n) VALUES (" + p(1) + ", " + p(2) + ")";
    const std::string read = "SELECT n FROM kept_d WHERE id = " + p(1);
    auto run = [&](std::int64_t id, std::int64_t n) {
        db::Database::Lease lease(database());
        lease.run_prepared(insert, {Value(id), Value(n)}, false);
    };
    run(1, 1);
    EXPECT_EQ(ints(kept(read, {Value(std::int64_t{1})})), (std::vector<std::int64_t>{1}));
    // The duplicate key fails inside the transaction (on PostgreSQL the transaction is then
    // refused everything until it rolls back); the kept statements must not make it worse.
    EXPECT_ANY_THROW(db::atomic(
        [&] {
            run(2, 2);
            run(1, 3);
        },
        database()));
    run(2, 4);
    EXPECT_EQ(ints(kept(read, {Value(std::int64_t{2})})), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(ints(kept("SELECT id FROM kept_d ORDER BY id")), (std::vector<std::int64_t>{1, 2}));
}

TEST_P(KeptStatementsTest, SameTextFromInsideItsOwnRowsRunsOnItsOwn) {
    database().execute("CREATE TABLE kept_e (id INTEGER PRIMARY KEY, parent INTEGER)");
    database().execute(
        "INSERT INTO kept_e (id, parent) VALUES (1, NULL), (2, 1), (3, 1), (4, 2), (5, 2)");
    const std::string children = "SELECT id FROM kept_e WHERE parent = " + p(1) + " ORDER BY id";
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    db::Database::Lease lease(database());
    lease.for_each_prepared(children, {Value(std::int64_t{1})}, [&](const std::vector<Value>& r) {
        const std::int64_t child = db::value_to_int(r.at(0));
        // The outer statement is half-read here: the inner run must not disturb it.
        lease.for_each_prepared(children, {Value(child)}, [&](const std::vector<Value>& g) {
            pairs.emplace_back(child, db::value_to_int(g.at(0)));
        });
    });
    EXPECT_EQ(pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 4}, {2, 5}}));
}

TEST_P(KeptStatementsTest, ManyTextsStayBoundedAndCorrect) {
    database().execute("CREATE TABLE kept_f (id INTEGER PRIMARY KEY)");
    database().execute("INSERT INTO kept_f (id) VALUES (1), (2), (3)");
    // More texts than a session keeps: the oldest make room and are prepared again later.
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k < 300; ++k) {
            auto rows = kept("SELECT COUNT(*) FROM kept_f WHERE id <= " + std::to_string(k % 4));
            ASSERT_EQ(db::value_to_int(rows.at(0).at(0)), k % 4);
        }
}

TEST_P(KeptStatementsTest, QueryLayerReadsCountOneStatementEach) {
    sample::register_models();
    db::MigrationRegistry reg;
    sample::add_migrations(reg);
    db::MigrationExecutor(database(), reg, nullptr).migrate_all();
    for (const char* name : {"Ann", "Bob", "Cy"}) {
        sample::Person person;
        person.name = name;
        db::save(person);
    }
    for (int i = 0; i < 3; ++i) {
        db::StatementCounter counter;
        auto names = db::objects<sample::Person>().order_by({"name"}).values({"name"});
        EXPECT_EQ(counter.count(), 1u);
        ASSERT_EQ(names.size(), 3u);
        EXPECT_EQ(db::to_text(names[2].at(0).second), "Cy");
        EXPECT_EQ(db::objects<sample::Person>().count(), 3);
    }
}

// That a table exists is asked once and kept: every schema change, and the end of a transaction
// that made one, makes the next question go to the database again, and a missing table is
// asked for each time (another process may create it), so the answer is always the one the
// database would give.
TEST_P(KeptStatementsTest, TableExistenceIsKeptUntilTheSchemaChanges) {
    auto fresh = [&](const std::string& table) {
        auto rows = database().query(database().dialect().table_exists_sql(), {Value(table)});
        return !rows.empty() && db::value_to_int(rows[0][0]) > 0;
    };
    // The kept answer against the database's, and how many statements asking twice cost.
    auto check = [&](const std::string& table, const std::string& after) {
        db::StatementCounter counter;
        const bool first = database().table_exists(table);
        const bool second = database().table_exists(table);
        const auto sent = counter.count();
        EXPECT_EQ(first, fresh(table)) << table << " after " << after;
        EXPECT_EQ(second, first) << table << " after " << after;
        EXPECT_EQ(sent, first ? 1u : 2u) << table << " after " << after;
        return first;
    };
    EXPECT_FALSE(check("kept_t", "nothing"));
    database().execute("CREATE TABLE kept_t (id INTEGER PRIMARY KEY)");
    EXPECT_TRUE(check("kept_t", "CREATE"));
    {
        db::Atomic tx(database());
        database().execute("CREATE TABLE kept_u (id INTEGER PRIMARY KEY)");
        EXPECT_TRUE(check("kept_u", "CREATE in a transaction"));
        tx.rollback();
    }
    // Gone again, except where the engine commits a table's creation by itself.
    check("kept_u", "a rolled-back transaction");
    database().execute("DROP TABLE kept_t");
    EXPECT_FALSE(check("kept_t", "DROP"));

    if (database().engine() == db::Engine::SQLite) return;  // one writer: no second transaction
    // Another thread's transaction creates a table while this thread asks: the commit counts.
    std::promise<void> created, asked, committed;
    std::thread other([&] {
        db::Atomic tx(database());
        database().execute("CREATE TABLE kept_v (id INTEGER PRIMARY KEY)");
        created.set_value();
        asked.get_future().wait();
        tx.commit();
        committed.set_value();
    });
    created.get_future().wait();
    check("kept_v", "another thread's uncommitted CREATE");
    asked.set_value();
    committed.get_future().wait();
    other.join();
    EXPECT_TRUE(check("kept_v", "the other thread's commit"));
}

// Queries run as a batch give each the rows it gives alone, in every kind of column and value,
// count one statement each, and a failure among them fails as it would alone and leaves the
// session usable. On PostgreSQL the kept ones really go together: they share one snapshot of
// the clock, which queries sent one by one never do.
TEST_P(KeptStatementsTest, ABatchGivesWhatEachQueryGivesAlone) {
    const bool pg = database().engine() == db::Engine::PostgreSQL;
    database().execute(
        "CREATE TABLE kept_b (id INTEGER PRIMARY KEY, big BIGINT, small SMALLINT, t TEXT, "
        "v VARCHAR(20), r DOUBLE PRECISION, flag BOOLEAN, n INTEGER)");
    database().execute(
        "INSERT INTO kept_b (id, big, small, t, v, r, flag, n) VALUES "
        "(1, 9007199254740993, -7, 'a''b', 'é', 0.1, TRUE, 1), "
        "(2, -9223372036854775807, 0, '', NULL, -2.5e300, FALSE, 0), "
        "(3, NULL, NULL, NULL, 'x', NULL, NULL, 2)");
    const std::vector<std::string> sqls = {
        "SELECT id, big, small, t, v, r FROM kept_b WHERE id >= " + p(1) + " ORDER BY id",
        "SELECT id, t FROM kept_b WHERE t = " + p(1) + " ORDER BY id",
        "SELECT id FROM kept_b WHERE id > " + p(1) + " ORDER BY id",
        // A truth value, read the way the session reads it.
        "SELECT id, flag FROM kept_b WHERE v = " + p(1) + " OR v IS NULL ORDER BY id",
        "SELECT COUNT(*) FROM kept_b WHERE big IS NULL OR big = " + p(1),
    };
    const std::vector<std::vector<Value>> params = {
        {Value(std::int64_t{1})},
        {Value(std::string("a'b"))},
        {Value(std::int64_t{99})},
        {Value(std::string("x"))},
        {Value()},
    };
    using Rows = std::vector<std::vector<Value>>;
    std::vector<Rows> alone;
    for (std::size_t i = 0; i < sqls.size(); ++i) alone.push_back(kept(sqls[i], params[i]));
    ASSERT_EQ(alone[0].size(), 3u);
    EXPECT_EQ(db::value_to_int(alone[0][0][1]), 9007199254740993);
    // Twice: the first batch may find some statements not yet kept.
    for (int round = 0; round < 2; ++round) {
        std::vector<Rows> together(sqls.size());
        std::vector<db::Database::Lease::Batched> batch;
        for (std::size_t i = 0; i < sqls.size(); ++i)
            batch.push_back({&sqls[i], &params[i], [&together, i](const std::vector<Value>& r) {
                                 together[i].push_back(r);
                             }});
        db::StatementCounter counter;
        {
            db::Database::Lease lease(database());
            lease.for_each_prepared_batch(batch);
        }
        EXPECT_EQ(counter.count(), sqls.size());
        for (std::size_t i = 0; i < sqls.size(); ++i)
            EXPECT_EQ(together[i], alone[i]) << sqls[i] << " in round " << round;
    }

    // 1 / n fails for the row whose n is 0, alone and in a batch.
    const std::string divide = "SELECT 1 / n FROM kept_b WHERE id = " + p(1);
    const std::vector<Value> safe{Value(std::int64_t{1})}, zero{Value(std::int64_t{2})};
    ASSERT_EQ(kept(divide, safe).size(), 1u);
    Rows first;
    std::vector<db::Database::Lease::Batched> failing = {
        {&sqls[2], &params[2], [&](const std::vector<Value>& r) { first.push_back(r); }},
        {&divide, &zero, [](const std::vector<Value>&) {}},
    };
    if (pg) {
        db::Database::Lease lease(database());
        EXPECT_ANY_THROW(lease.for_each_prepared_batch(failing));
    }
    EXPECT_EQ(kept(sqls[0], params[0]), alone[0]);
    if (!pg) return;
    // Alone, a kept query read straight fails the same way, and runs again afterwards.
    EXPECT_ANY_THROW(kept(divide, zero));
    EXPECT_EQ(kept(divide, safe).size(), 1u);

    const std::string a = "SELECT CAST(now() AS text) AS a", b = "SELECT CAST(now() AS text) AS b";
    const std::vector<Value> none;
    const auto a_alone = kept(a), b_alone = kept(b);
    ASSERT_EQ(a_alone.size(), 1u);
    EXPECT_NE(a_alone, b_alone);
    Rows at_a, at_b;
    {
        db::Database::Lease lease(database());
        lease.for_each_prepared_batch(
            {{&a, &none, [&](const std::vector<Value>& r) { at_a.push_back(r); }},
             {&b, &none, [&](const std::vector<Value>& r) { at_b.push_back(r); }}});
    }
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a, at_b);
    EXPECT_NE(at_a, a_alone);
}

// The process's statement log holds what every thread sent while it lived, each statement as
// often as it went (alone, kept, in a batch), and nothing from before or after it; one log is
// open at a time.
TEST_P(KeptStatementsTest, TheProcessLogHoldsEveryThreadsStatementsWhileItLives) {
    database().execute("CREATE TABLE kept_c (id INTEGER PRIMARY KEY, n INTEGER)");
    database().execute("INSERT INTO kept_c (id, n) VALUES (1, 10), (2, 20)");
    const std::string one = "SELECT n FROM kept_c WHERE id = " + p(1);
    const std::string all = "SELECT id FROM kept_c WHERE n > " + p(1) + " ORDER BY id";
    const std::vector<Value> first{Value(std::int64_t{1})}, low{Value(std::int64_t{0})};
    kept(one, first);  // before the log: not in it
    std::vector<std::string> sent;
    {
        db::ProcessStatementLog log;
        EXPECT_THROW(db::ProcessStatementLog second, std::logic_error);
        // On other threads, each with its own session: alone, then in batches.
        std::thread([&] { EXPECT_EQ(kept(one, first).size(), 1u); }).join();
        // Twice in one batch, the second time with both kept (PostgreSQL pipelines it).
        std::thread([&] {
            for (int round = 0; round < 2; ++round) {
                std::vector<std::vector<Value>> rows;
                db::Database::Lease lease(database());
                lease.for_each_prepared_batch(
                    {{&all, &low, [&](const std::vector<Value>& r) { rows.push_back(r); }},
                     {&one, &first, [&](const std::vector<Value>& r) { rows.push_back(r); }}});
                EXPECT_EQ(rows.size(), 3u) << round;
            }
        }).join();
        EXPECT_EQ(kept(all, low).size(), 2u);  // and on this one
        sent = log.statements();
    }
    kept(one, first);  // after it: nowhere
    EXPECT_EQ(sent, (std::vector<std::string>{one, all, one, all, one, all}));
    db::ProcessStatementLog again;  // the ended log let another open
    EXPECT_TRUE(again.statements().empty());
}

// A recorder gives the one query that went while it lived, with its answer, and nothing when
// more went or something else did.
TEST_P(KeptStatementsTest, ARecorderGivesTheOneQuerySentWhileItLived) {
    database().execute("CREATE TABLE kept_r (id INTEGER PRIMARY KEY, n INTEGER)");
    database().execute("INSERT INTO kept_r (id, n) VALUES (1, 10), (2, 20)");
    const std::string one = "SELECT n FROM kept_r WHERE id = " + p(1);
    const std::vector<Value> first{Value(std::int64_t{1})};
    {
        db::ReadRecorder recorder;
        kept(one, first);
        auto read = recorder.read();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->database, &database());
        EXPECT_EQ(read->sql, one);
        EXPECT_EQ(read->params, first);
        EXPECT_EQ(read->rows, kept(one, first));
        EXPECT_TRUE(db::database_alive(*read));
    }
    const std::vector<std::pair<const char*, std::function<void()>>> not_one = {
        {"nothing", [] {}},
        {"two queries", [&] { kept(one, first), kept(one, {Value(std::int64_t{2})}); }},
        {"a change", [&] { database().execute("UPDATE kept_r SET n = 11 WHERE id = 2"); }},
        {"a query not kept", [&] { database().query(one, first); }},
    };
    for (const auto& [what, run] : not_one) {
        db::ReadRecorder recorder;
        run();
        EXPECT_FALSE(recorder.read()) << what;
    }
}

// A pending read goes out first of whatever the session sends next, by itself unless the next
// is a query or a batch of queries (then, on PostgreSQL outside a transaction, in the same send);
// its check sees the answer as it is now, before any row of what went with it is handed on, and
// what the check throws stops a change or a transaction from going out at all.
TEST_P(KeptStatementsTest, APendingReadGoesFirstAndItsCheckStopsWhatFollows) {
    const bool pg = database().engine() == db::Engine::PostgreSQL;
    database().execute("CREATE TABLE kept_p (id INTEGER PRIMARY KEY, n INTEGER)");
    database().execute("INSERT INTO kept_p (id, n) VALUES (1, 10), (2, 20)");
    const std::string user = "SELECT n FROM kept_p WHERE id = " + p(1);
    const std::string other = "SELECT id FROM kept_p WHERE n >= " + p(1) + " ORDER BY id";
    const std::string third = "SELECT COUNT(*) FROM kept_p WHERE n > " + p(1);
    const std::vector<Value> one{Value(std::int64_t{1})}, low{Value(std::int64_t{0})};
    std::optional<db::RecordedRead> read;
    {
        db::ReadRecorder recorder;
        kept(user, one);
        read = recorder.read();
    }
    ASSERT_TRUE(read);
    struct Refused : std::runtime_error {
        Refused() : std::runtime_error("refused") {}
    };
    std::vector<std::string> events;
    auto row = [&](const std::vector<Value>&) { events.push_back("row"); };
    auto n_of_2 = [&] {
        return db::value_to_int(kept(user, {Value(std::int64_t{2})}).at(0).at(0));
    };
    struct Step {
        const char* what;
        bool along;  // goes in the same send on PostgreSQL
        std::function<void()> run;
    };
    std::vector<Step> steps = {
        {"a query", true,
         [&] {
             db::Database::Lease lease(database());
             lease.for_each_prepared(other, low, row);
         }},
        {"a batch", true,
         [&] {
             db::Database::Lease lease(database());
             lease.for_each_prepared_batch({{&other, &low, row}, {&third, &low, row}});
         }},
        {"a kept change", false,
         [&] {
             db::Database::Lease lease(database());
             lease.run_prepared("UPDATE kept_p SET n = n + 1 WHERE id = " + p(1),
                                {Value(std::int64_t{2})}, false);
             events.push_back("changed");
         }},
        {"a change", false,
         [&] {
             database().execute("UPDATE kept_p SET n = n + 1 WHERE id = 2");
             events.push_back("changed");
         }},
        {"a transaction", false,
         [&] {
             db::atomic(
                 [&] {
                     database().execute("UPDATE kept_p SET n = n + 1 WHERE id = 2");
                     events.push_back("changed");
                 },
                 database());
         }},
        {"nothing but the send", false, [&] { db::send_pending_read(); }},
    };
    // A change that answers rows is still a change (MariaDB has no UPDATE ... RETURNING).
    if (database().engine() != db::Engine::MySQL)
        steps.push_back({"a kept change answering rows", false, [&] {
                             db::Database::Lease lease(database());
                             lease.run_prepared(
                                 "UPDATE kept_p SET n = n + 1 WHERE id = " + p(1) + " RETURNING n",
                                 {Value(std::int64_t{2})}, true);
                             events.push_back("changed");
                         }});
    std::int64_t now = 10;
    for (const auto& step : steps) {
        for (bool refuse : {false, true}) {
            const std::string what = std::string(step.what) + (refuse ? ", refused" : "");
            // Both kept on this session, as a request after the first finds them.
            step.run();
            kept(other, low);
            kept(third, low);
            // The row changes behind the read's last answer: the check sees it as it is now.
            database().execute("UPDATE kept_p SET n = " + p(1) + " WHERE id = 1", {Value(++now)});
            const std::int64_t before = n_of_2();
            events.clear();
            std::vector<std::vector<Value>> answer;
            db::defer_read(*read, [&](const std::vector<std::vector<Value>>& rows) {
                events.push_back("check");
                answer = rows;
                if (refuse) throw Refused();
            });
            ASSERT_TRUE(db::read_pending());
            const auto sent = db::statements_sent_total();
            const auto along = db::statements_sent_along_total();
            if (refuse)
                EXPECT_THROW(step.run(), Refused) << what;
            else
                step.run();
            EXPECT_FALSE(db::read_pending()) << what;
            ASSERT_FALSE(events.empty()) << what;
            EXPECT_EQ(events.front(), "check") << what;
            EXPECT_EQ(answer, (std::vector<std::vector<Value>>{{Value(now)}})) << what;
            if (refuse) {
                EXPECT_EQ(events.size(), 1u) << what << ": nothing handed on or changed";
                // Queries that went along with the read had their answers dropped.
                const std::uint64_t with = !pg || !step.along                    ? 0u
                                           : step.what == std::string("a batch") ? 2u
                                                                                 : 1u;
                EXPECT_EQ(db::statements_sent_total() - sent, 1u + with) << what;
                EXPECT_EQ(n_of_2(), before) << what;
            } else {
                EXPECT_GT(events.size(), step.what == std::string("nothing but the send") ? 0u : 1u)
                    << what;
            }
            if (!refuse && step.along) {
                const auto went_along = db::statements_sent_along_total() - along;
                EXPECT_EQ(went_along, pg ? (step.what == std::string("a batch") ? 2u : 1u) : 0u)
                    << what;
            }
        }
    }
    // Dropped, it never goes.
    db::defer_read(*read, [&](const auto&) { ADD_FAILURE() << "a dropped read was sent"; });
    db::drop_pending_read();
    EXPECT_FALSE(db::read_pending());
    kept(other, low);
}

// A thread's sessions follow their database: one made where another was destroyed is never
// served through the session this thread had on the one before.
TEST_P(KeptStatementsTest, ADatabaseMadeWhereAnotherWasGetsSessionsOfItsOwn) {
    std::string skip;
    auto second = db::testing::TestDatabase::create(GetParam(), skip);
    ASSERT_TRUE(second) << skip;
    database().execute("CREATE TABLE kept_first (id INTEGER PRIMARY KEY)");
    second->db->execute("CREATE TABLE kept_second (id INTEGER PRIMARY KEY)");
    const std::string sql = "SELECT COUNT(*) FROM kept_first";
    std::optional<db::Database> made;
    auto use = [&](const db::DatabaseConfig& config) {
        made.emplace(config, nullptr);
        return made->query(sql);
    };
    // On a thread of its own as well, whose sessions the test does not otherwise touch.
    for (bool own_thread : {false, true}) {
        auto run = [&] {
            ASSERT_EQ(db::value_to_int(use(tdb_->config).at(0).at(0)), 0);
            const db::Database* first = &*made;
            made.reset();
            EXPECT_THROW(use(second->config), std::exception)
                << "the table is only in the first database";
            ASSERT_EQ(&*made, first) << "the optional puts the new database where the old was";
            EXPECT_EQ(db::value_to_int(made->query("SELECT COUNT(*) FROM kept_second").at(0).at(0)),
                      0);
            made.reset();
        };
        if (own_thread)
            std::thread(run).join();
        else
            run();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, KeptStatementsTest,
                         ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace
