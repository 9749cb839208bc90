// SQL text of the dialects, checked where no server runs (SQL Server) and where one engine's
// form differs from the others.
#include <gtest/gtest.h>

#include "framework/db/dialect.hpp"
#include "framework/db/migrations.hpp"

namespace {

namespace db = kestrane::framework::db;
using db::ColumnKind;

// Columns that leave .null unset are expected as NOT NULL. The two columns marked .index make
// create_table return three statements: the table and one index for each of them.
db::TableDef sample_table() {
    return {
        .name = "server_server",
        .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                    {.name = "name", .kind = ColumnKind::Char, .max_length = 150},
                    {.name = "slug", .kind = ColumnKind::Char, .max_length = 150, .index = true},
                    {.name = "group_id", .kind = ColumnKind::Int32, .index = true},
                    {.name = "removalDate", .kind = ColumnKind::DateTime, .null = true},
                    {.name = "image", .kind = ColumnKind::Binary, .null = true},
                    {.name = "enabled", .kind = ColumnKind::Bool}}};
}

// Compares whole statements, so a change of spacing, column order or type name in a dialect fails
// here.
TEST(DialectTest, CreateTableTextPerEngine) {
    struct Case {
        db::Engine engine;
        std::string table;
        std::string first_index;
        std::string live_rows_index;  // MySQL has no partial indexes: it indexes every row
    };
    const std::vector<Case> cases{
        {db::Engine::SQLServer,
         "CREATE TABLE [server_server] ([id] int IDENTITY (1, 1) NOT NULL PRIMARY KEY, [name] "
         "nvarchar(150) NOT "
         "NULL, [slug] nvarchar(150) NOT NULL, [group_id] int NOT NULL, [removalDate] datetime2 "
         "NULL, [image] "
         "varbinary(max) NULL, [enabled] bit NOT NULL)",
         "CREATE INDEX [server_server_slug_idx] ON [server_server] ([slug])",
         "CREATE INDEX [server_server_live_idx] ON [server_server] ([id], [group_id]) WHERE "
         "[removalDate] IS NULL"},
        {db::Engine::PostgreSQL,
         "CREATE TABLE \"server_server\" (\"id\" serial NOT NULL PRIMARY KEY, \"name\" "
         "varchar(150) NOT NULL, "
         "\"slug\" varchar(150) NOT NULL, \"group_id\" integer NOT NULL, \"removalDate\" timestamp "
         "with time zone "
         "NULL, \"image\" bytea NULL, \"enabled\" boolean NOT NULL)",
         "CREATE INDEX \"server_server_slug_idx\" ON \"server_server\" (\"slug\")",
         "CREATE INDEX \"server_server_live_idx\" ON \"server_server\" (\"id\", \"group_id\") "
         "WHERE \"removalDate\" IS NULL"},
        {db::Engine::MySQL,
         "CREATE TABLE `server_server` (`id` integer NOT NULL AUTO_INCREMENT PRIMARY KEY, `name` "
         "varchar(150) NOT "
         "NULL, `slug` varchar(150) NOT NULL, `group_id` integer NOT NULL, `removalDate` "
         "datetime(6) NULL, `image` "
         "longblob NULL, `enabled` bool NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
         "COLLATE=utf8mb4_bin",
         "CREATE INDEX `server_server_slug_idx` ON `server_server` (`slug`)",
         "CREATE INDEX `server_server_live_idx` ON `server_server` (`id`, `group_id`)"},
        {db::Engine::SQLite,
         "CREATE TABLE \"server_server\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
         "\"name\" varchar(150) "
         "NOT NULL, \"slug\" varchar(150) NOT NULL, \"group_id\" integer NOT NULL, \"removalDate\" "
         "datetime NULL, "
         "\"image\" blob NULL, \"enabled\" bool NOT NULL)",
         "CREATE INDEX \"server_server_slug_idx\" ON \"server_server\" (\"slug\")",
         "CREATE INDEX \"server_server_live_idx\" ON \"server_server\" (\"id\", \"group_id\") "
         "WHERE \"removalDate\" IS NULL"},
    };
    for (auto& c : cases) {
        auto d = db::Dialect::create(c.engine);
        auto sql = d->create_table(sample_table());
        // An assertion rather than an expectation: it ends the test before sql[0] and sql[1] are
        // read from a shorter list.
        ASSERT_EQ(sql.size(), 3u);
        EXPECT_EQ(sql[0], c.table) << db::engine_name(c.engine);
        EXPECT_EQ(sql[1], c.first_index) << db::engine_name(c.engine);
        // null_column becomes the IS NULL condition of a partial index; MySQL's text has the same
        // columns without it.
        EXPECT_EQ(d->create_index("server_server", {.name = "server_server_live_idx",
                                                    .columns = {"id", "group_id"},
                                                    .null_column = "removalDate"}),
                  std::vector<std::string>{c.live_rows_index})
            << db::engine_name(c.engine);
    }
}

TEST(DialectTest, PagingAndIdentifierQuoting) {
    auto ms = db::Dialect::create(db::Engine::SQLServer);
    // The limit comes first and the offset second: 10 rows after skipping 20. In SQL Server this
    // text belongs to ORDER BY, so the query it is appended to must have one.
    EXPECT_EQ(ms->limit_offset(10, 20), " OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY");
    EXPECT_EQ(ms->limit_offset(std::nullopt, 0), "");
    // The closing bracket is doubled inside a quoted name; left single, it would end the name
    // early.
    EXPECT_EQ(ms->quote("a]b"), "[a]]b]");
    EXPECT_EQ(db::Dialect::create(db::Engine::MySQL)->quote("a`b"), "`a``b`");
    EXPECT_EQ(db::Dialect::create(db::Engine::PostgreSQL)->quote("a\"b"), "\"a\"\"b\"");
    // SQLite accepts OFFSET only after a LIMIT, and a negative limit means no limit.
    EXPECT_EQ(db::Dialect::create(db::Engine::SQLite)->limit_offset(std::nullopt, 5),
              " LIMIT -1 OFFSET 5");
    // Without the C++ escapes, the input is 50%_a\b and the result 50\%\_a\\b. The backslash is
    // escaped too, otherwise it would be read as the escape of the character after it.
    EXPECT_EQ(db::Dialect::escape_like("50%_a\\b"), "50\\%\\_a\\\\b");
    // The table name alone has 80 characters, past the 60 allowed, so the index name has to be
    // shortened. The second call differs only in the column's length, 41 against 40; cutting the
    // joined text at 60 would give both the same name.
    auto long_name = db::Dialect::index_name(std::string(80, 't'), {std::string(40, 'c')}, false);
    EXPECT_LE(long_name.size(), 60u);
    EXPECT_NE(long_name,
              db::Dialect::index_name(std::string(80, 't'), {std::string(41, 'c')}, false));
}

TEST(DialectTest, EngineNames) {
    for (auto [n, e] :
         std::vector<std::pair<std::string, db::Engine>>{{"mssql", db::Engine::SQLServer},
                                                         {"postgresql", db::Engine::PostgreSQL},
                                                         {"mysql", db::Engine::MySQL},
                                                         {"sqlite3", db::Engine::SQLite}})
        EXPECT_EQ(db::engine_from_name(n), e) << n;
    // An unknown name throws instead of falling back to some engine.
    EXPECT_THROW(db::engine_from_name("oracle"), std::invalid_argument);
}

// SQL Server refuses to change the type of a column that a key or foreign key depends on, so the
// script drops those and the indexes first, alters the referencing columns and then the id, and
// puts them back with the primary key ahead of the foreign keys that refer to it.
TEST(DialectTest, SqlServerIdentityWideningGoldenText) {
    // The lists run parallel to the referencing tables: entry 0 is server_camera, entry 1
    // server_event. The empty index name means that server_event has no index to drop or create,
    // and its true in nullable leaves out NOT NULL.
    db::SqlServerIdentityNames names{
        .primary_key = "PK__server_s__3213E83F",
        .foreign_keys = {"server_cam_server_id_fk", "server_evt_server_id_fk"},
        .indexes = {"server_camera_server_id_idx", ""},
        .nullable = {false, true}};
    auto sql = db::sqlserver_identity_sql("server_server", {"server_camera", "server_event"},
                                          {"server_id", "server_id"}, names, true, 41);
    const std::vector<std::string> expected{
        "ALTER TABLE [server_camera] DROP CONSTRAINT [server_cam_server_id_fk]",
        "DROP INDEX [server_camera_server_id_idx] ON [server_camera]",
        "ALTER TABLE [server_event] DROP CONSTRAINT [server_evt_server_id_fk]",
        "ALTER TABLE [server_server] DROP CONSTRAINT [PK__server_s__3213E83F]",
        // A required reference stays required; SQL Server would make it nullable otherwise.
        "ALTER TABLE [server_camera] ALTER COLUMN [server_id] bigint NOT NULL",
        "ALTER TABLE [server_event] ALTER COLUMN [server_id] bigint",
        "ALTER TABLE [server_server] ALTER COLUMN [id] bigint NOT NULL",
        "ALTER TABLE [server_server] ADD CONSTRAINT [PK__server_s__3213E83F] PRIMARY KEY ([id])",
        "ALTER TABLE [server_camera] ADD CONSTRAINT [server_cam_server_id_fk] FOREIGN KEY "
        "([server_id]) "
        "REFERENCES [server_server] ([id])",
        "CREATE INDEX [server_camera_server_id_idx] ON [server_camera] ([server_id])",
        "ALTER TABLE [server_event] ADD CONSTRAINT [server_evt_server_id_fk] FOREIGN KEY "
        "([server_id]) "
        "REFERENCES [server_server] ([id])",
        "DBCC CHECKIDENT ('server_server', RESEED, 41)",
    };
    EXPECT_EQ(sql, expected);
    // The way back to int, with one referencing table. Its two drops and that of the primary key
    // fill places 0 to 2, so back[3] is the first ALTER COLUMN.
    auto back = db::sqlserver_identity_sql("server_server", {"server_camera"}, {"server_id"}, names,
                                           false, 7);
    EXPECT_EQ(back[3], "ALTER TABLE [server_camera] ALTER COLUMN [server_id] int NOT NULL");
    EXPECT_EQ(back.back(), "DBCC CHECKIDENT ('server_server', RESEED, 7)");
}

TEST(MigrationNamesTest, EarlierReleasesRecordsMatchByNumberAndRest) {
    struct Case {
        std::string ours, recorded;
        bool match;
    };
    // The number and everything after the replaced word must agree, and the word in its place may
    // be neither empty nor hyphenated. 0043_framework3_compatibility matches because framework
    // turns into web while the 3 stays. The last pair has no such word, so 1235 against 1236 is a
    // mismatch.
    const std::vector<Case> cases{
        {"0037_framework_upgrade", "0037_web_upgrade", true},
        {"0043_framework3_compatibility", "0043_web3_compatibility", true},
        {"0037_framework_upgrade", "0038_web_upgrade", false},
        {"0037_framework_upgrade", "0037_web_upgrade_more", false},
        {"0037_framework_upgrade", "0037__upgrade", false},
        {"0037_framework_upgrade", "0037_we-b_upgrade", false},
        {"0002_auto_20160906_1235", "0002_auto_20160906_1236", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(db::matches_renamed_migration(c.ours, c.recorded), c.match)
            << c.ours << " / " << c.recorded;
}

}  // namespace
