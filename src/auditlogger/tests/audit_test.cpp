// The audit log on real engines: the rows and "audit" lines that saves and deletions of audited
// records write, the parent updates of related children, the password audit, the request
// context, the recorders' audit lines and the registry's connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "audit_fixture.hpp"
#include "auditlogger/middleware.hpp"
#include "framework/db/connection.hpp"
#include "organization/passwords.hpp"
#include "organization/services.hpp"

namespace kestrane::auditlogger {
namespace {

using testing::AuditDbTest;
using ::testing::HasSubstr;
using testing::json;
using ::testing::StartsWith;
using testing::Value;
namespace fdb = kestrane::framework::db;
using organization::EnterpriseUser;

// The shape in which a row describes one changed field: change("", "Alice") is
// {"old":"","new":"Alice"}.
json change(const json& old_v, const json& new_v) {
    return {{"old", old_v}, {"new", new_v}};
}

// Read from the database because rows describe a group reference by this text and not by its id.
std::string root_group_name() {
    return fdb::objects<organization::EnterpriseGroup>()
        .get("id", Value(organization::ROOT_GROUP_ID))
        .name;
}

class AuditChangesTest : public AuditDbTest {};

TEST_P(AuditChangesTest, UserCreateUpdateAndSoftDeleteWriteTheirRowsAndLines) {
    auto u = make_user("alice");
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].operation, "Created");
    EXPECT_EQ(r[0].model, "EnterpriseUser");
    // The record's own id is text here, while rows written for a parent rule or a password change
    // hold it as a number.
    EXPECT_EQ(r[0].action["id"], std::to_string(u.id));
    EXPECT_EQ(r[0].action["username"], "alice");
    EXPECT_EQ(r[0].action["is_superuser"], "False");
    EXPECT_EQ(r[0].action["group"], root_group_name()) << "a reference by its display text";
    EXPECT_TRUE(r[0].action["removalDate"].is_null()) << "absent values are null, not text";
    EXPECT_EQ(r[0].hostname, "kn-host");
    EXPECT_EQ(r[0].host_ip, "192.0.2.1");
    EXPECT_FALSE(r[0].user);
    ASSERT_FALSE(audit_lines().empty());
    EXPECT_THAT(audit_lines().back(), StartsWith("User 'SYSTEM' created EnterpriseUser 'alice' {"));

    u.first_name = "Alice";
    fdb::save(u);
    r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].operation, "Updated");
    // This comparison ignores the order of keys, so the stored text is compared as well, just
    // below, to pin the order.
    EXPECT_EQ(r[1].action, (json{{"id", std::to_string(u.id)},
                                 {"slug", "alice-slug"},
                                 {"first_name", change("", "Alice")}}));
    // The key and the slug come first, then what changed.
    EXPECT_EQ(fdb::objects<AuditLog>().order_by({"-id"}).first()->action,
              R"({"id":")" + std::to_string(u.id) +
                  R"(","slug":"alice-slug","first_name":{"old":"","new":"Alice"}})");
    // The created line said 'alice' and this one says 'Alice': the line names the record by its
    // display text after the save, which now follows the first name.
    EXPECT_THAT(audit_lines().back(),
                StartsWith("User 'SYSTEM' updated EnterpriseUser 'Alice' {\"id\":"));

    // Nothing changed (the save's own time stamp does not count), or only the slug: no row.
    fdb::save(u);
    // The slug identifies the record in a row but does not count as a change, so the total stays
    // at 2.
    u.slug = "renamed-slug";
    fdb::save(u);
    EXPECT_EQ(row_count(), 2u);

    // A soft delete is a change of the removal date and a deletion.
    fdb::remove(u);
    r = rows();
    // The two rows from before plus one "Updated" and one "Deleted" for the single remove call.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].operation, "Updated");
    ASSERT_TRUE(r[2].action.contains("removalDate"));
    EXPECT_TRUE(r[2].action["removalDate"]["old"].is_null());
    // remove also sets removalDate on the object it is given, so the value can be compared with
    // the one in the row.
    EXPECT_EQ(r[2].action["removalDate"]["new"], fdb::format_datetime(*u.removalDate));
    EXPECT_EQ(r[3].operation, "Deleted");
    EXPECT_EQ(r[3].action["username"], "alice");
    EXPECT_EQ(r[3].action["removalDate"], fdb::format_datetime(*u.removalDate));
}

TEST_P(AuditChangesTest, LoginNamedFieldsAndReferenceChanges) {
    auto u = make_user("bob");
    // The group is made before the count is taken, so a row for its creation does not disturb the
    // sums below.
    auto sub = group("sub", organization::ROOT_GROUP_ID);
    const auto before = row_count();

    // A login stores last_login alone: the row is the user's own.
    u.last_login = fdb::now();
    // No request is open, yet the row gets a user: a save of last_login alone is taken as the user
    // logging in.
    fdb::save(u, {.update_fields = {"last_login"}});
    auto r = rows();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back().user, u.id);
    std::vector<std::string> keys;
    // The keys are enough to show that nothing else is described, and the time itself need not be
    // known.
    for (auto& [k, v] : r.back().action.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("id", "slug", "last_login"));

    // A save that names its fields describes only those (and only when one of them changed).
    u.first_name = "Bobby";
    // last_name differs from the stored row from here on but is left out of update_fields, so it
    // must not show up in the row.
    u.last_name = "Tables";
    fdb::save(u, {.update_fields = {"first_name"}});
    r = rows();
    ASSERT_EQ(r.size(), before + 2);
    EXPECT_TRUE(r.back().action.contains("first_name"));
    EXPECT_FALSE(r.back().action.contains("last_name"));
    // first_name now equals its stored value, which leaves no named field with a change and so no
    // row.
    fdb::save(u, {.update_fields = {"first_name"}});
    EXPECT_EQ(row_count(), before + 2) << "last_name changed but was not saved";

    // A reference by the display texts of the old and new record; named by its column too.
    u.group_id = sub.id;
    // The save names the column "group_id", while the row describes the change under the field's
    // name, "group".
    fdb::save(u, {.update_fields = {"group_id"}});
    r = rows();
    ASSERT_EQ(r.size(), before + 3);
    EXPECT_EQ(r.back().action["group"], change(root_group_name(), "sub"));
}

TEST_P(AuditChangesTest, RuleChildrenAreWrittenAsUpdatesOfTheirRule) {
    auto owner = make_user("owner");
    auto rule_row = rule(owner);
    // Counted after the owner and the rule are stored, so the next row can only come from the
    // condition.
    const auto before = row_count();
    auto c = condition(rule_row, "60011");
    auto r = rows();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back().operation, "Updated");
    EXPECT_EQ(r.back().model, "Rule");
    EXPECT_EQ(r.back().action["id"], rule_row.id) << "the parent's key as a number";
    ASSERT_TRUE(r.back().action.contains("EventCondition"));
    // A new child is one change under its model's name: nothing as the old value and the child's
    // fields as the new one.
    const json child = r.back().action["EventCondition"];
    EXPECT_TRUE(child["old"].is_null());
    EXPECT_EQ(child["new"]["eventType_id"], "60011");
    // The reference back to the rule is left out, since the row already belongs to that rule.
    EXPECT_FALSE(child["new"].contains("rule"));
    // Looks through the whole table, so a second row written for the child itself would be found
    // wherever it stands.
    for (const auto& row : rows()) EXPECT_NE(row.model, "EventCondition");

    // A change of the child is its own; its deletion goes to the parent again.
    c.onOpen = true;
    fdb::save(c);
    EXPECT_EQ(rows().back().model, "EventCondition");
    EXPECT_EQ(rows().back().action["onOpen"], change("False", "True"));
    // The order matters: onOpen was saved as true just before, so the old value in the deletion
    // row must hold "True" and not the state at creation.
    fdb::remove(c);
    r = rows();
    EXPECT_EQ(r.back().model, "Rule");
    EXPECT_TRUE(r.back().action["EventCondition"]["new"].is_null());
    EXPECT_EQ(r.back().action["EventCondition"]["old"]["onOpen"], "True");

    // The rule's soft delete: Updated and Deleted.
    fdb::remove(rule_row);
    r = rows();
    // The size is unsigned, so size() - 2 would wrap round with fewer than two rows; the assertion
    // stops the test before that.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[r.size() - 2].operation, "Updated");
    EXPECT_EQ(r[r.size() - 2].model, "Rule");
    EXPECT_EQ(r.back().operation, "Deleted");
    EXPECT_EQ(r.back().model, "Rule");
}

TEST_P(AuditChangesTest, PasswordsAndSecretsAppearNowhere) {
    auto u = make_user("carol", true);
    organization::set_password(u, "Secret#Pass1");
    u.serverPassword = "vault-sealed-text";
    fdb::save(u);
    // The first hash is kept because the next set_password replaces it in the object; the scan
    // then looks for both the old and the new one.
    const std::string hash = u.password;
    organization::set_password(u, "Other#Pass2");
    fdb::save(u);
    organization::log_password_change(u, "Password changed", std::string("carol"));
    organization::log_password_change_failure(u, "Password change refused", std::nullopt);

    // A std::function and not auto, because the lambda calls itself for nested objects. `where`
    // grows into a path such as "Updated EnterpriseUser.password.old", so a failure tells where
    // the text was found.
    std::function<void(const json&, const std::string&)> scan = [&](const json& j,
                                                                    const std::string& where) {
        if (j.is_string()) {
            EXPECT_THAT(j.get<std::string>(), ::testing::Not(HasSubstr("vault-sealed"))) << where;
            EXPECT_NE(j.get<std::string>(), hash) << where;
            EXPECT_NE(j.get<std::string>(), u.password) << where;
        }
        if (!j.is_object()) return;
        for (auto& [k, v] : j.items()) {
            // Comparing in lower case catches "serverPassword" as well as "password".
            std::string lower;
            for (char ch : k) lower += static_cast<char>(std::tolower(ch));
            if (lower.find("password") != std::string::npos) {
                // Whatever operation wrote the row, a key that names a password has to hold this
                // masked pair and not even an empty value.
                EXPECT_EQ(v, change("[REDACTED]", "[REDACTED]")) << where << " " << k;
            }
            scan(v, where + "." + k);
        }
    };
    for (const auto& row : rows()) scan(row.action, row.operation + " " + row.model);
    for (const auto& line : audit_lines()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("vault-sealed")));
        EXPECT_THAT(line, ::testing::Not(HasSubstr(hash)));
    }

    // The change and the refused attempt each have their row, by the acting user or nobody.
    auto r = rows();
    ASSERT_GE(r.size(), 2u);
    // The change was logged before the refusal, so it is the last row but one.
    const auto& changed = r[r.size() - 2];
    EXPECT_EQ(changed.operation, "Updated");
    EXPECT_EQ(changed.user, u.id);
    EXPECT_EQ(changed.action, (json{{"id", u.id},
                                    {"password", change("[REDACTED]", "[REDACTED]")},
                                    {"detail", "Password changed"}}));
    const auto& refused = r.back();
    EXPECT_FALSE(refused.user);
    // A refused attempt changed nothing, so its row has the detail but no "password" entry.
    EXPECT_EQ(refused.action, (json{{"id", u.id}, {"detail", "Password change refused"}}));

    // An acting user that does not exist is logged, not thrown at the password page.
    const auto count = row_count();
    // The name cannot be resolved to a user, so the call returns normally and the row count stays
    // as it was.
    EXPECT_NO_THROW(organization::log_password_change(u, "x", std::string("ghost")));
    EXPECT_EQ(row_count(), count);
}

TEST_P(AuditChangesTest, AuditFailuresNeverFailTheSaveAndAFailedSaveLeavesNoRow) {
    auto u = make_user("dave");
    // A save refused after the stored row was read writes no Updated row.
    const int refusing = EnterpriseUser::meta().signals.pre_save.connect([](const void* p) {
        if (static_cast<const EnterpriseUser*>(p)->first_name == "refuse")
            throw std::runtime_error("refused");
    });
    u.first_name = "refuse";
    const auto before = row_count();
    EXPECT_THROW(fdb::save(u), std::runtime_error);
    // Disconnected before anything else is saved, so neither the rest of this test nor a later one
    // runs into the refusal.
    EnterpriseUser::meta().signals.pre_save.disconnect(refusing);
    EXPECT_EQ(row_count(), before);
    // The next save of the same object is described from its own stored row.
    u.first_name = "David";
    fdb::save(u);
    // The old value is the stored "" and not "refuse": what was gathered for the failed save must
    // not leak into the next one.
    EXPECT_EQ(rows().back().action["first_name"], change("", "David"));

    // The audit table refusing the row: the user's save (in its transaction) still commits.
    auto& db = d();
    const std::string table = db.dialect().quote("auditlogger_auditlog");
    const std::string moved = db.dialect().quote("auditlogger_auditlog_moved");
    // With the table renamed, the insert of the audit row fails in the engine itself, which is
    // closer to a real fault than a faked exception.
    db.execute("ALTER TABLE " + table + " RENAME TO " + moved);
    u.first_name = "Dave";
    // The transaction matters: some engines refuse further statements in a transaction once one
    // has failed, so the audit error has to be contained for the user's change to commit.
    EXPECT_NO_THROW(fdb::atomic([&] { fdb::save(u); }));
    // The table gets its name back before rows() reads it again.
    db.execute("ALTER TABLE " + moved + " RENAME TO " + table);
    EXPECT_EQ(fdb::objects<EnterpriseUser>().get("id", Value(u.id)).first_name, "Dave");

    // A host name that cannot be found is logged and leaves both host fields null.
    resolver_->fail_name = true;
    // The flag was set long after SetUp and still takes effect, so the host name is looked up anew
    // for a later row.
    u.first_name = "D.";
    fdb::save(u);
    EXPECT_FALSE(rows().back().hostname);
    // The address is found from the name, so without a name there is no address either.
    EXPECT_FALSE(rows().back().host_ip);
    EXPECT_THAT(audit_lines(),
                ::testing::Contains(StartsWith("Unable to get hostname, error: no name")));
}

TEST_P(AuditChangesTest, RecorderAuditLinesAreStoredOnceEach) {
    auto s = server("rec-1");
    // The first and the last line can be stored. The three between them fail in different ways:
    // too short, a time that does not parse, and a zone without its parentheses.
    const std::vector<std::string> lines{
        "2024-01-02 03:04:05 (GMT-0500) 10.0.0.5:22609 User  admin logged in",
        "too short line",
        "2024-01-02 03:04:xx (GMT-0500) 10.0.0.5 bad time",
        "2024-01-02 03:04:05 GMT-0500 10.0.0.5 no parentheses",
        "2024-01-02 03:04:06 (GMT+0130) 10.0.0.6",
    };
    const auto lines_before = audit_lines().size();
    // The result counts the lines stored, 2 of 5; a bad line is skipped and does not stop those
    // after it.
    EXPECT_EQ(save_vms_audit_log(lines, s.id), 2);
    EXPECT_EQ(save_vms_audit_log(lines, s.id), 0) << "the same list handed over again";
    // No list at all is accepted and counts as nothing to store.
    EXPECT_EQ(save_vms_audit_log(std::nullopt, s.id), 0);
    // The type filter keeps out rows that come from saving the server itself.
    auto stored = fdb::objects<AuditLog>()
                      .filter("operationType", Value(VMS_AUDIT_LOG))
                      .order_by({"datetime"})
                      .all();
    ASSERT_EQ(stored.size(), 2u);
    // Times are stored in UTC: 03:04:06 at GMT+0130 is one and a half hours earlier, 01:34:06.
    // That is why the last line handed over sorts first.
    EXPECT_EQ(fdb::format_datetime(*stored[0].datetime), "2024-01-02 01:34:06");
    EXPECT_EQ(stored[0].host_ip, "10.0.0.6");
    // The line ends after the address, which still makes a valid row, with an empty log text.
    EXPECT_EQ(*stored[0].action, R"({"server":"rec-1","log":""})");
    // West of Greenwich the offset is added: 03:04:05 at GMT-0500 becomes 08:04:05.
    EXPECT_EQ(fdb::format_datetime(*stored[1].datetime), "2024-01-02 08:04:05");
    EXPECT_EQ(stored[1].host_ip, "10.0.0.5");
    // The two spaces in "User  admin" come out as one, so the text is put together again from its
    // words.
    EXPECT_EQ(*stored[1].action, R"({"server":"rec-1","log":"User admin logged in"})");
    for (const auto& row : stored) {
        EXPECT_FALSE(row.user_id);
        EXPECT_FALSE(row.hostname);
        EXPECT_FALSE(row.model);
    }
    // Three skipped lines, each logged; stored lines write no "audit" line of their own.
    const auto lines_after = audit_lines();
    // Three bad lines are logged in each of the two calls with the list, 3 * 2 = 6; the call
    // without a list adds none.
    ASSERT_EQ(lines_after.size(), lines_before + 3 * 2);
    EXPECT_THAT(lines_after.back(), HasSubstr("no parentheses"));
}

TEST_P(AuditChangesTest, DisconnectedReceiversWriteNothingUntilConnectedAgain) {
    auto models = auditor().get_auditor_models();
    // Models are compared by the address of their metadata, which works because meta() gives the
    // same object on each call.
    auto has = [&](const fdb::ModelMeta& m) {
        return std::find(models.begin(), models.end(), &m) != models.end();
    };
    EXPECT_TRUE(has(EnterpriseUser::meta()));
    EXPECT_TRUE(has(rules::EventCondition::meta()));
    EXPECT_TRUE(has(server::Server::meta()));
    // The audit table itself must stay out, or each row written would call for another.
    EXPECT_FALSE(has(AuditLog::meta()));
    EXPECT_FALSE(has(server::ServerEvent::meta()));
    const auto keys = auditor().connection_keys();
    // Three connections per model, each with its own key of model, signal and receiver.
    EXPECT_EQ(keys.size(), models.size() * 3);
    EXPECT_TRUE(std::count_if(keys.begin(), keys.end(), [](const ConnectionKey& k) {
        return k.model == "organization.EnterpriseUser" && k.signal == "pre_save" &&
               k.receiver == "log_update";
    }));

    auto u = make_user("erin");
    const auto before = row_count();
    // disconnect returns the keys it took off, so comparing them with the earlier list shows that
    // none was left behind.
    EXPECT_EQ(auditor().disconnect(), keys);
    EXPECT_FALSE(auditor().connected());
    u.first_name = "Erin";
    fdb::save(u);
    // A creation goes unrecorded as well, so "frank" has no row even after the auditor is
    // connected again.
    make_user("frank");
    EXPECT_EQ(row_count(), before);
    auditor().connect();
    // Reconnecting gives the same keys in the same order, neither missing nor doubled.
    EXPECT_EQ(auditor().connection_keys(), keys);
    u.first_name = "E.";
    fdb::save(u);
    // Exactly one: a receiver connected twice would give two rows, and the saves made while
    // disconnected are not recorded later.
    EXPECT_EQ(row_count(), before + 1);
}

// Each test of the suite runs once for each engine listed, with the engine's name in the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, AuditChangesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

class UnseededAuditTest : public AuditDbTest {
  protected:
    void SetUp() override {
        // Set before the base SetUp, because that is where the schema is built and the seeds would
        // be run.
        seed_ = false;
        AuditDbTest::SetUp();
    }
};

TEST_P(UnseededAuditTest, NothingIsWrittenBeforeTheTypesAreSeeded) {
    auto u = make_user("gina");
    u.first_name = "Gina";
    fdb::save(u);
    // Both saves succeed although no operation type exists for a row to refer to; auditing is
    // passed over without an error or a log line.
    EXPECT_EQ(row_count(), 0u);
    EXPECT_TRUE(audit_lines().empty());
    // Seeding takes effect at once, without setting up or connecting the auditor again.
    run_initial_data(nullptr);
    u.first_name = "G.";
    fdb::save(u);
    // Only the save after seeding has a row; the two earlier ones are not made up for.
    EXPECT_EQ(row_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, UnseededAuditTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

class RequestContextTest : public AuditDbTest {};

TEST_P(RequestContextTest, RowsInARequestTakeItsUserAndClient) {
    auto admin = make_user("admin", true);
    auto target = make_user("target");
    auto middleware = AuditLoggerMiddleware();
    struct Case {
        std::string remote;
        std::optional<std::string> hostname, host_ip;
    };
    const std::vector<Case> cases{
        // A loopback client keeps this server's address, with the loopback's own name.
        {"127.0.0.1", "loopback.test", "192.0.2.1"},
        {"198.51.100.7", "client.test", "198.51.100.7"},
        {"[198.51.100.7]:50000", "client.test", "198.51.100.7"},
        {"203.0.113.9", std::nullopt, "203.0.113.9"},
    };
    // Gives each case a first name of its own. With a repeated name the save would change nothing
    // and write no row, and rows().back() would still be the row of the case before.
    int n = 0;
    for (const auto& c : cases) {
        framework::http::Request req;
        req.remote_addr = c.remote;
        req.user = framework::http::AuthUser{.id = std::to_string(admin.id), .username = "admin"};
        // The save runs inside the handler because the request's context is open only while the
        // middleware is calling it.
        middleware(req, [&](framework::http::Request&) {
            target.first_name = "name " + std::to_string(++n);
            fdb::save(target);
            return framework::http::Response{};
        });
        auto row = rows().back();
        EXPECT_EQ(row.user, admin.id) << c.remote;
        EXPECT_EQ(row.hostname, c.hostname) << c.remote;
        EXPECT_EQ(row.host_ip, c.host_ip) << c.remote;
    }
    // After the request, rows are the system's again.
    target.first_name = "after";
    fdb::save(target);
    EXPECT_FALSE(rows().back().user);
    EXPECT_EQ(rows().back().hostname, "kn-host");
}

TEST_P(RequestContextTest, OtherThreadsAndLaterUsersDuringARequest) {
    auto admin = make_user("admin", true);
    auto target = make_user("target");
    auto other = make_user("other");
    auto middleware = AuditLoggerMiddleware();
    framework::http::Request req;
    req.remote_addr = "198.51.100.7";
    // Starts as -1 so that the check for an empty value below can only pass if the worker really
    // overwrote it.
    std::optional<std::int64_t> thread_row_user = -1;
    std::optional<std::string> thread_row_host;
    middleware(req, [&](framework::http::Request& r) {
        // The REST layer authenticates after the middleware: the row takes the user it has
        // when the row is stored.
        r.user = framework::http::AuthUser{.id = std::to_string(admin.id), .username = "admin"};
        std::thread worker([&] {
            // The default database is set inside the worker, before its first query, and not taken
            // over from the test's thread.
            fdb::Database::set_default(tdb_->db);
            other.first_name = "from another thread";
            fdb::save(other);
            // Nothing else writes while the test's thread waits in join, so the newest row is the
            // worker's own.
            auto last = fdb::objects<AuditLog>().order_by({"-id"}).first();
            thread_row_user = last->user_id;
            thread_row_host = last->hostname;
        });
        // Joining here makes the two captured results readable afterwards and puts the request's
        // own save last, which rows().back() relies on below.
        worker.join();
        target.first_name = "in the request";
        fdb::save(target);
        return framework::http::Response{};
    });
    EXPECT_FALSE(thread_row_user);
    // The request is open on the other thread only, so this row names the server and not the
    // client.
    EXPECT_EQ(thread_row_host, "kn-host");
    EXPECT_EQ(rows().back().user, admin.id);
    EXPECT_EQ(rows().back().hostname, "client.test");

    // A failing request closes its context too.
    framework::http::Request failing;
    failing.remote_addr = "198.51.100.7";
    // The failing request carries a user, so a context left open would show as that user on the
    // row saved after it.
    failing.user = req.user;
    EXPECT_THROW(middleware(failing,
                            [](framework::http::Request&) -> framework::http::Response {
                                throw std::runtime_error("boom");
                            }),
                 std::runtime_error);
    target.first_name = "after the failure";
    fdb::save(target);
    EXPECT_FALSE(rows().back().user);
}

INSTANTIATE_TEST_SUITE_P(Engines, RequestContextTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::auditlogger
