// The data steps that turn privilege sets into user roles and move stored recorder passwords
// between their cipher forms, and the artifact view, on real engines: each test migrates a
// database to just below a step, fills the rows of that point of the history and runs the step
// (and its way back).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <set>

#include "domain/setup.hpp"
#include "event/app.hpp"
#include "failover/app.hpp"
#include "framework/db/history.hpp"
#include "image/app.hpp"
#include "options/app.hpp"
#include "organization/app.hpp"
#include "report/app.hpp"
#include "schedule/app.hpp"
#include "server/passwords.hpp"
#include "server/role_password_migrations.hpp"
#include "server/setup.hpp"
#include "test_database.hpp"
#include "vault/encryption_update.hpp"
#include "vault/vault_keys.hpp"
#include "versioning/app.hpp"
#include "webservice/app.hpp"

namespace kestrane::server {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests migrate to these steps by name and use them as keys for applied(), so the texts must
// match the names in the registered history.
constexpr const char* kRolesStep = "0025_data_migrate_privileges_to_userroles";
constexpr const char* kPasswordStep = "0039_serverpassword_encryptionupdate";
constexpr const char* kLengthStep = "0041_update_password_max_length";
// The server password key is read from this environment variable. It belongs to the whole process,
// so SetUp() sets it and TearDown() clears it for the next test.
constexpr const char* kKeyVariable = "_KN_SECRET_SERVER_PASSWORD_KEY";
constexpr const char* kKey = "Kq7-recorder-pw";

// Fixture for running migration steps on a fresh database. A test first calls migrate() to reach a
// point of the history, then below() to load the table layout of that point, then insert() to
// write rows that fit it, and at last migrate() again to run the step under test. The order
// counts: insert() follows state_, which nothing keeps in line with the database.
class DataStepsTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        // All these apps register their history, not just the server app, because the steps under
        // test also read and write tables of others, such as organization_membership and
        // domain_domaingroupenterprisegroup.
        for (auto app : {image::app(), event::app(), report::app(), organization::app(),
                         schedule::app(), versioning::app(), options::app(), webservice::app(),
                         domain::app(), server::app(), failover::app()}) {
            // An app may leave either hook empty, and calling an empty one would fail.
            if (app.models) app.models();
            if (app.schema_history) app.schema_history(registry_);
        }
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        // No database means that the engine is not available here. GTEST_SKIP returns from this
        // function only, so a derived SetUp() has to look at tdb_ itself.
        if (!tdb_) GTEST_SKIP() << skip;
        ::setenv(kKeyVariable, kKey, 1);
    }
    void TearDown() override { ::unsetenv(kKeyVariable); }

    fdb::Database& d() { return *tdb_->db; }
    std::string q(const std::string& ident) { return d().dialect().quote(ident); }
    // Each call makes a new executor over the same database and registry, so nothing one of them
    // holds carries over to the next step. A logger is needed only where a test reads the
    // messages.
    fdb::MigrationExecutor executor(std::shared_ptr<spdlog::logger> logger = nullptr) {
        return fdb::MigrationExecutor(d(), registry_, std::move(logger));
    }
    // Works both ways: a target below the applied steps runs the way back. With kRolesStep
    // applied, "0024_userrole" undoes it.
    void migrate(const std::string& step) { executor().migrate({{"server", step}}); }
    bool applied(const std::string& step) { return executor().applied().count({"server", step}); }

    // Rows are written as the layout just below `step` has its tables.
    void below(const std::string& step) {
        // This only computes a layout and leaves the database as it is, so migrate() must already
        // have brought the tables to this point. The step has to exist in the registry, as the
        // result of find() is dereferenced.
        state_ = executor().state_before(*registry_.find("server", step));
    }
    // One row with the given values; every other required column gets a value of its kind, a
    // required key naming row 1 of its table (made when missing).
    void insert(const std::string& table, fdb::Row values) {
        fdb::MigrationContext ctx(d(), nullptr);
        ctx.set_state(&state_);
        // The layout decides what has to be filled: nullable columns, automatic ids and columns
        // the caller gave are passed over. A caller that wants a null in a required place has to
        // say so.
        for (const auto& c : state_.table(table).columns) {
            if (c.null || c.kind == fdb::ColumnKind::AutoId ||
                c.kind == fdb::ColumnKind::BigAutoId ||
                std::any_of(values.begin(), values.end(),
                            [&](const auto& v) { return v.first == c.name; }))
                continue;
            // The value 1 serves plain numbers and also keys, where it names row 1 of the other
            // table.
            Value v(std::int64_t{1});
            // A required key into the same table is left at 1 without making a row, since the call
            // below would otherwise repeat itself without end.
            if (!c.references.empty() && c.references != table) {
                // Row 1 is made only once; without the count a second row with the same parent
                // would fail on a duplicate id. The inner insert() fills its own required keys in
                // the same way, so a whole chain of parents can come from one call.
                if (scalar("SELECT COUNT(*) FROM " + q(c.references) + " WHERE " + q("id") +
                           " = 1") == 0)
                    insert(c.references, {{"id", Value(std::int64_t{1})}});
            } else if (c.kind == fdb::ColumnKind::Bool) {
                v = Value(false);
            } else if (c.kind == fdb::ColumnKind::Char || c.kind == fdb::ColumnKind::Text) {
                v = Value(std::string("x"));
            } else if (c.kind == fdb::ColumnKind::Json) {
                v = Value(std::string("{}"));
            } else if (c.kind == fdb::ColumnKind::DateTime) {
                v = Value(fdb::now());
            }
            values.emplace_back(c.name, v);
        }
        ctx.insert(table, values);
    }
    std::int64_t scalar(const std::string& sql) {
        // Takes the first column of the first row. The at() calls throw when the query gives no
        // row, so it suits counts and lookups of a row that must exist.
        return fdb::value_to_int(d().query(sql).at(0).at(0));
    }
    std::vector<std::vector<Value>> select(const std::string& table,
                                           const std::vector<std::string>& columns) {
        std::string cols;
        for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + q(c);
        // Sorted by id, so results can be compared by position with rows inserted under rising
        // ids.
        return d().query("SELECT " + cols + " FROM " + q(table) + " ORDER BY " + q("id"));
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    // The layout that insert() follows, set by below(). It stays usable after a step that moves
    // only data, but not after one that changes the tables.
    fdb::ProjectState state_;
};

// ---- privilege sets and user roles ----

class RolesTest : public DataStepsTest {
  protected:
    void SetUp() override {
        DataStepsTest::SetUp();
        // The base SetUp() may have skipped the test, and then there is no database to migrate.
        if (!tdb_) return;
        // The step copies across three apps, so each is brought to the point where the role table
        // and the userRole links exist but are still empty.
        executor().migrate({{"organization", "0019_membership_userrole"},
                            {"domain", "0008_domaingroupenterprisegroup_userrole"},
                            {"server", "0024_userrole"}});
        below(kRolesStep);
        insert("organization_enterprisegroup", {{"id", Value(std::int64_t{1})}});
        // The permission flags are taken from the layout: every Bool column but is_editable, which
        // is no permission. No list of names has to be kept here, and every flag is compared.
        for (const auto& c : state_.table("server_managedserverprivilege").columns)
            if (c.kind == fdb::ColumnKind::Bool && c.name != "is_editable")
                flags_.push_back(c.name);
    }
    // A privilege set with a membership (id 10 + its id) that grants it.
    void privilege_set(std::int64_t id, bool editable, const std::set<std::string>& on,
                       bool removed = false) {
        fdb::Row row = {{"id", Value(id)},
                        {"name", Value("set " + std::to_string(id))},
                        {"group_id", Value(std::int64_t{1})},
                        {"is_editable", Value(editable)},
                        {"removalDate", removed ? Value(fdb::now()) : Value()}};
        // Every flag is written, the ones that are off as false, so the filler of insert() has no
        // say in them.
        for (const auto& f : flags_) row.emplace_back(f, Value(on.count(f) > 0));
        // The row in organization_privilege shares its id with the set and comes first, since the
        // membership's privilege_id refers to that id.
        insert("organization_privilege", {{"id", Value(id)}});
        insert("server_managedserverprivilege", row);
        // Set 2, for example, is granted by membership 12, whose role is still empty for the step
        // to fill.
        insert("organization_membership",
               {{"id", Value(10 + id)}, {"privilege_id", Value(id)}, {"userRole_id", Value()}});
    }
    // Reads the flags back one at a time and returns the names that are on, for a direct
    // comparison with the set that went in. It throws when the table has no row with that id.
    std::set<std::string> flags_on(const std::string& table, std::int64_t id) {
        std::set<std::string> on;
        for (const auto& f : flags_) {
            auto r = d().query("SELECT " + q(f) + " FROM " + q(table) + " WHERE " + q("id") +
                               " = " + std::to_string(id));
            if (fdb::value_to_bool(r.at(0).at(0))) on.insert(f);
        }
        return on;
    }

    // A directory group association of a directory group of its own, with its two links.
    void association(std::int64_t id, Value privilege, Value role) {
        // Each association gets a domain group with the same id, so no two associations share one.
        insert("domain_domaingroup", {{"id", Value(id)}});
        insert("domain_domaingroupenterprisegroup", {{"id", Value(id)},
                                                     {"domaingroup_id", Value(id)},
                                                     {"managedServerPrivilege_id", privilege},
                                                     {"userRole_id", role}});
    }

    std::vector<std::string> flags_;
};

TEST_P(RolesTest, PrivilegeSetsBecomeRolesAndComeBack) {
    struct Case {
        std::int64_t id;
        bool editable;
        std::set<std::string> on;
        bool removed;
        std::optional<bool> allow_all;  // nothing: null
    };
    // What allowAll should become: true for set 1, which is not editable, and for the editable
    // sets 3, 4 and 5 with Cases and Export, Users, or UserViews on. Set 2 has five other flags
    // and set 6 has none; both give null, which is not the same as false. Set 4 is removed as well
    // and must still be converted.
    const std::vector<Case> cases = {
        {1, false, {}, false, true},
        {2, true, {"Live", "LiveCameras", "Search", "SearchEventMetadata", "WebPanels"}, false, {}},
        {3, true, {"Cases", "Export"}, false, true},
        {4, true, {"Users"}, true, true},
        {5, true, {"UserViews"}, false, true},
        {6, true, {}, false, {}},
    };
    for (const auto& c : cases) privilege_set(c.id, c.editable, c.on, c.removed);
    // One association points at set 2 and one at nothing, so both the copied link and the empty
    // one are covered.
    association(1, Value(std::int64_t{2}), Value());
    association(2, Value(), Value());

    migrate(kRolesStep);

    auto roles = select("server_userrole",
                        {"id", "name", "group_id", "is_editable", "removalDate", "allowAll", "slug",
                         "ptzPriority", "remoteClientPriority", "twoWayAudioPriority"});
    // An ASSERT, because the loop below reads roles[i] for each case.
    ASSERT_EQ(roles.size(), cases.size());
    std::set<std::string> slugs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& r = roles[i];
        SCOPED_TRACE("privilege set " + std::to_string(c.id));
        // A role keeps the id of its privilege set, which is why the links can be checked by
        // comparing ids.
        EXPECT_EQ(fdb::value_to_int(r[0]), c.id);
        EXPECT_EQ(fdb::value_to_string(r[1]), "set " + std::to_string(c.id));
        EXPECT_EQ(fdb::value_to_int(r[2]), 1);
        EXPECT_EQ(fdb::value_to_bool(r[3]), c.editable);
        EXPECT_EQ(!fdb::is_null(r[4]), c.removed);
        // This asks whether a value is expected at all, not whether it is true; the value itself
        // is compared two lines on.
        if (c.allow_all) {
            ASSERT_FALSE(fdb::is_null(r[5]));
            EXPECT_EQ(fdb::value_to_bool(r[5]), *c.allow_all);
        } else {
            EXPECT_TRUE(fdb::is_null(r[5]));
        }
        EXPECT_EQ(fdb::value_to_string(r[6]).size(), 36u);
        // Collected in a set, so that a slug used twice shows as a smaller count after the loop.
        slugs.insert(fdb::value_to_string(r[6]));
        // Columns 7 to 9 of the select are the three priorities, each expected to start at 1.
        for (std::size_t p = 7; p < 10; ++p) EXPECT_EQ(fdb::value_to_int(r[p]), 1);
        EXPECT_EQ(flags_on("server_userrole", c.id), c.on);
    }
    EXPECT_EQ(slugs.size(), cases.size());
    for (const auto& m : select("organization_membership", {"privilege_id", "userRole_id"}))
        EXPECT_EQ(fdb::value_to_int(m[1]), fdb::value_to_int(m[0]));
    auto links = select("domain_domaingroupenterprisegroup", {"userRole_id"});
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(fdb::value_to_int(links[0][0]), 2);
    EXPECT_TRUE(fdb::is_null(links[1][0]));

    // Backwards, into a privilege table made again without rows. A role without a group has no
    // privilege set to go back to: the required membership link stops the step, the optional
    // directory link is emptied.
    d().execute("DELETE FROM " + q("server_managedserverprivilege"));
    // state_ still describes the layout below the step. It fits here because the step moved rows
    // and left these tables as they were.
    insert("server_userrole", {{"id", Value(std::int64_t{9})},
                               {"name", Value("no group")},
                               {"group_id", Value()},
                               {"is_editable", Value(true)}});
    // This membership still names privilege 1 but has role 9. Going back without an error would
    // leave it with the rights of set 1, which are not those of its role.
    insert("organization_membership", {{"id", Value(std::int64_t{30})},
                                       {"privilege_id", Value(std::int64_t{1})},
                                       {"userRole_id", Value(std::int64_t{9})}});
    association(3, Value(), Value(std::int64_t{9}));
    // A try block and not EXPECT_THROW, because the message is checked too: it has to name both
    // the membership and the role, so that the rows can be found and put right.
    try {
        migrate("0024_userrole");
        FAIL() << "a membership lost its privileges silently";
    } catch (const fdb::DatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("memberships with ids 30"));
        EXPECT_THAT(e.what(), HasSubstr("user roles 9"));
    }
    // The failed way back must leave nothing half done: the step still counts as applied, no
    // privilege set was written, though six could have been, and membership 30 keeps its old link.
    EXPECT_TRUE(applied(kRolesStep));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + q("server_managedserverprivilege")), 0);
    EXPECT_EQ(scalar("SELECT " + q("privilege_id") + " FROM " + q("organization_membership") +
                     " WHERE " + q("id") + " = 30"),
              1);

    // Only the membership stood in the way. Role 9 and association 3 stay, and the same step now
    // goes through.
    d().execute("DELETE FROM " + q("organization_membership") + " WHERE " + q("id") + " = 30");
    migrate("0024_userrole");
    EXPECT_FALSE(applied(kRolesStep));
    auto sets = select("server_managedserverprivilege",
                       {"id", "name", "group_id", "is_editable", "removalDate"});
    // Six sets and not seven: role 9 has no group and gives none.
    ASSERT_EQ(sets.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("privilege set " + std::to_string(cases[i].id));
        EXPECT_EQ(fdb::value_to_int(sets[i][0]), cases[i].id);
        EXPECT_EQ(fdb::value_to_string(sets[i][1]), "set " + std::to_string(cases[i].id));
        EXPECT_EQ(fdb::value_to_bool(sets[i][3]), cases[i].editable);
        EXPECT_EQ(!fdb::is_null(sets[i][4]), cases[i].removed);
        EXPECT_EQ(flags_on("server_managedserverprivilege", cases[i].id), cases[i].on);
    }
    for (const auto& m : select("organization_membership", {"privilege_id", "userRole_id"}))
        EXPECT_EQ(fdb::value_to_int(m[0]), fdb::value_to_int(m[1]));
    links = select("domain_domaingroupenterprisegroup", {"managedServerPrivilege_id"});
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(fdb::value_to_int(links[0][0]), 2);
    EXPECT_TRUE(fdb::is_null(links[1][0]));
    // Association 3 pointed at role 9, so its optional link ends up empty instead of stopping the
    // step.
    EXPECT_TRUE(fdb::is_null(links[2][0]));
}

TEST_P(RolesTest, TakenRoleIdStopsTheStepWithNothingChanged) {
    privilege_set(1, true, {"Live"});
    privilege_set(2, true, {"Cases"});
    privilege_set(3, false, {});
    // Roles 2 and 3 already exist and have nothing to do with sets 2 and 3. As the step gives a
    // role the id of its set, going on would hand their rights, here Users, to the members of
    // those sets.
    for (std::int64_t id : {2, 3})
        insert("server_userrole", {{"id", Value(id)},
                                   {"name", Value("unrelated role")},
                                   {"group_id", Value()},
                                   {"is_editable", Value(true)},
                                   {"Users", Value(true)}});
    association(1, Value(std::int64_t{2}), Value());
    try {
        migrate(kRolesStep);
        FAIL() << "memberships were pointed at roles of other privileges";
    } catch (const fdb::DatabaseError& e) {
        // Both taken ids are named in one message, not just the first one met.
        EXPECT_THAT(e.what(), HasSubstr("ids 2, 3"));
    }
    EXPECT_FALSE(applied(kRolesStep));
    // Still the two unrelated roles: set 1 had a free id, yet its role is not there either, so the
    // step is all or nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + q("server_userrole")), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + q("organization_membership") + " WHERE " +
                     q("userRole_id") + " IS NOT NULL"),
              0);
    EXPECT_TRUE(fdb::is_null(select("domain_domaingroupenterprisegroup", {"userRole_id"})[0][0]));
}

// ---- stored recorder passwords ----

class PasswordsTest : public DataStepsTest {
  protected:
    // Writes passwords in the old RC4 form, with the same vault keys that the server's own secrets
    // hold, so the rows look like those the step has to convert.
    vault::EncryptionUpdate update() const {
        return vault::EncryptionUpdate(server_password_secrets()->vault_keys);
    }
    void server(std::int64_t id, const std::string& password, bool removed = false) {
        insert("server_server", {{"id", Value(id)},
                                 {"address", Value("10.0.0." + std::to_string(id))},
                                 {"password", Value(password)},
                                 {"removalDate", removed ? Value(fdb::now()) : Value()}});
    }
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (auto& r : select("server_server", {"password"}))
            out.push_back(fdb::value_to_string(r[0]));
        return out;
    }
    // What the recorder record reads from each stored password.
    std::vector<std::string> read() {
        // Decrypts through the vault and not through update(), so the check does not lean on the
        // code that wrote the old form.
        auto vault = server_password_vault();
        std::vector<std::string> out;
        for (const auto& s : stored()) out.push_back(vault->clear_from_b64enc(s));
        return out;
    }
};

TEST_P(PasswordsTest, ReencipheredPasswordsReadBackAndReturnUnchanged) {
    migrate("0038_server_lastsaveorupdate");
    below(kPasswordStep);
    // The cases are an ordinary password, an empty one, one with non-ASCII letters and both kinds
    // of quotes, the longest that fits, and one of a removed recorder. The 95 bytes are padded to
    // 96, which makes 128 Base64 characters; one byte more would need another block.
    const std::vector<std::string> clear = {"secret", "", "p\xC3\xA4sswort \xE2\x82\xAC 'quoted\"",
                                            std::string(95, 'z'), "removed recorder"};
    std::vector<std::string> before;
    for (std::size_t i = 0; i < clear.size(); ++i) {
        before.push_back(update().encrypt_arc4_password(clear[i], kKey));
        // Ids start at 1, in the order of `clear`, so stored() and read() can be compared with the
        // lists by position. The last recorder is removed and must be converted all the same.
        server(static_cast<std::int64_t>(i + 1), before.back(), i + 1 == clear.size());
    }

    migrate(kPasswordStep);
    EXPECT_EQ(read(), clear);
    // A padding block has 16 bytes, and 16 bytes make 24 Base64 characters.
    EXPECT_EQ(stored()[1].size(), 24u) << "the empty password is one padding block";

    migrate("0038_server_lastsaveorupdate");
    // The old texts come back character for character. This can be asked for because RC4 adds
    // nothing random: the same password and key give the same text.
    EXPECT_EQ(stored(), before);

    // An upgrade, then the same upgrade again: the step runs once.
    executor().migrate_all();
    const auto upgraded = stored();
    EXPECT_EQ(read(), clear);
    executor().migrate_all();
    // A second conversion would run over texts that are already in the new form, so the stored
    // texts have to be exactly the same after the repeat.
    EXPECT_EQ(stored(), upgraded);
    EXPECT_EQ(read(), clear);
}

TEST_P(PasswordsTest, UnreadablePasswordOrMissingKeyStopsWithNothingChanged) {
    migrate("0038_server_lastsaveorupdate");
    below(kPasswordStep);
    const std::string first = update().encrypt_arc4_password("kept", kKey);
    // A readable password beside the bad one: it has to stay unconverted as well when the step
    // stops.
    server(1, first);
    // `stored` is the password text of server 2, and `error` the part of the message it should
    // cause.
    struct Case {
        std::string stored;
        std::string error;
    };
    // 96 bytes take 112 in the new form, 152 Base64 characters: more than the column holds
    // until the next step widens it.
    const std::vector<Case> cases = {
        {"not*base64!", "server with id 2 cannot be read in the RC4 form"},
        {update().encrypt_arc4_password(std::string(96, 'y'), kKey),
         "servers with ids 2 are longer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Clears the row of the case before; in the first round there is nothing to delete. Server
        // 1 stays throughout.
        d().execute("DELETE FROM " + q("server_server") + " WHERE " + q("id") + " = 2");
        server(2, c.stored);
        const auto before = stored();
        try {
            migrate(kPasswordStep);
            FAIL() << "the password step reported success";
        } catch (const fdb::DatabaseError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error));
            // The message may name the recorder by id, but it must not repeat the stored password
            // text.
            EXPECT_THAT(e.what(), Not(HasSubstr(c.stored)));
        }
        EXPECT_FALSE(applied(kPasswordStep));
        EXPECT_EQ(stored(), before);
    }

    // Without the key the passwords were written with there is nothing to convert them with.
    d().execute("DELETE FROM " + q("server_server") + " WHERE " + q("id") + " = 2");
    ::unsetenv(kKeyVariable);
    // The variable is cleared only now, after the rows were written, so the step has to notice the
    // missing key when it runs.
    try {
        migrate(kPasswordStep);
        FAIL() << "passwords were converted without the server password key";
    } catch (const fdb::DatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("server_password_key"));
    }
    EXPECT_FALSE(applied(kPasswordStep));
    EXPECT_EQ(stored(), std::vector<std::string>{first});
    ::setenv(kKeyVariable, kKey, 1);
    // With the key back the same step succeeds on the same row, so the failed runs left nothing
    // behind that blocks a later one.
    migrate(kPasswordStep);
    EXPECT_EQ(read(), std::vector<std::string>{"kept"});
}

TEST_P(PasswordsTest, PasswordsOverTheOldLimitAreResetGoingBack) {
    migrate(kLengthStep);
    // The layout below step 0042 is the one right after kLengthStep, with the wider password
    // column that the longer text needs.
    below("0042_server_metadata");
    // The texts are no real cipher texts, as only their length counts here: exactly the limit is
    // kept, and one character more is reset.
    const std::string kept(MAX_SERVER_PASSWORD_LENGTH, 'A');
    server(1, std::string(MAX_SERVER_PASSWORD_LENGTH + 1, 'B'));
    server(2, kept);

    // The sink keeps the last 64 messages in memory, so the test can read what an installer would
    // log.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = std::make_shared<spdlog::logger>("installer", sink);
    // Going back to kPasswordStep undoes kLengthStep alone. The passwords stay in the new form and
    // only the column gets narrower.
    executor(logger).migrate({{"server", kPasswordStep}});
    EXPECT_FALSE(applied(kLengthStep));

    const auto now = stored();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1], kept);
    // A reset password is not an empty column but an encrypted empty password: one block, 24
    // characters, that the vault can read.
    EXPECT_EQ(now[0].size(), 24u);
    EXPECT_EQ(server_password_vault()->try_clear_from_b64enc(now[0]), std::string());
    std::vector<std::string> resets;
    for (const auto& line : sink->last_formatted()) {
        // Each line is checked, not just the reset message, so the key must not turn up anywhere
        // in the log.
        EXPECT_THAT(line, Not(HasSubstr(kKey)));
        if (line.find("Resetting password") != std::string::npos) resets.push_back(line);
    }
    // One message only: the recorder at exactly the limit is not reported.
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_THAT(resets[0], HasSubstr("Resetting password for server Server object (1) with id 1"));
}

// ---- the artifact view ----

TEST_P(DataStepsTest, ArtifactViewGivesEachServerItsNewestSavedConfiguration) {
    migrate("0013_auto_20170508_1320");
    below("0014_auto_20170508_1402");
    // Five recorders, one for each situation below. Ids are given so that the expected list can go
    // by position.
    for (std::int64_t id = 1; id <= 5; ++id) insert("server_server", {{"id", Value(id)}});
    // Writes one configuration row; the two flags mark it as removed or as the recorder's current
    // one, and either should keep it out of the view.
    auto config = [&](std::int64_t id, std::int64_t server, const char* date, bool removed = false,
                      bool current = false) {
        insert("server_serverconfig", {{"id", Value(id)},
                                       {"server_id", Value(server)},
                                       {"date", Value(fdb::parse_datetime(date))},
                                       {"removalDate", removed ? Value(fdb::now()) : Value()},
                                       {"isCurrent", Value(current)}});
    };
    config(10, 1, "2024-01-01T00:00:00Z");
    config(11, 1, "2024-02-01T00:00:00Z");
    // Server 2 has none. Server 3: two saved rows of the same newest date.
    config(20, 3, "2024-03-01T00:00:00Z");
    // On equal dates the higher id is expected to win, so server 3 shows 21.
    config(21, 3, "2024-03-01T00:00:00Z");
    // Server 4: newer rows that are removed or current do not count.
    config(30, 4, "2024-02-01T00:00:00Z");
    config(31, 4, "2024-03-01T00:00:00Z", true);
    config(32, 4, "2024-03-01T00:00:00Z", false, true);
    // Server 5: a removed row sharing the newest saved date is not shown.
    config(40, 5, "2024-01-01T00:00:00Z");
    // Row 41 has the higher id and would win the tie as 21 does, so removed rows have to be left
    // out of the choice among equal dates too.
    config(41, 5, "2024-01-01T00:00:00Z", true);

    auto rows = d().query("SELECT " + q("server_id") + ", " + q("config_id") + " FROM " +
                          q("server_serverartifact") + " ORDER BY " + q("server_id"));
    // The ASSERT guards the indexing below. Server 2 has no configuration and still needs its row,
    // with an empty config_id.
    ASSERT_EQ(rows.size(), 5u) << "one row per server";
    // Entry i belongs to server i + 1, and an empty entry means a null config_id.
    const std::vector<std::optional<std::int64_t>> expected = {11, {}, 21, 30, 40};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(fdb::value_to_int(rows[i][0]), static_cast<std::int64_t>(i + 1));
        if (expected[i])
            EXPECT_EQ(fdb::value_to_int(rows[i][1]), *expected[i]) << "server " << i + 1;
        else
            EXPECT_TRUE(fdb::is_null(rows[i][1])) << "server " << i + 1;
    }
}

// Gives each engine's runs a readable suffix in place of GoogleTest's running number.
std::string engine_name(const ::testing::TestParamInfo<fdb::testing::EngineParam>& info) {
    return fdb::testing::param_name(info.param);
}

// TEST_P suites are instantiated one by one, and a derived fixture does not take over the
// instantiation of its base. This line covers only the artifact view test.
INSTANTIATE_TEST_SUITE_P(Engines, DataStepsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, RolesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, PasswordsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server
