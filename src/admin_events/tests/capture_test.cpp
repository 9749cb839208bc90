// Change capture on real engines: every watched save and deletion raises exactly its type,
// operation, source and change map; the request context; and failures that never reach the
// save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "capture_fixture.hpp"
#include "framework/db/connection.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::admin_events {
namespace {

using server::testing::CapturedLog;
using testing::CaptureDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;
using nlohmann::ordered_json;

// Drives real saves and deletions through the connected handlers and reads the stored events back.
// Each test first adds a rule listening for the types it needs, since events without a listener
// are not stored, then acts and inspects the newest event or those after a remembered id. Beyond
// the type and change map, the tests cover who is recorded as the actor, how request context is
// entered and left, and how event storage behaves when the surrounding transaction fails or rolls
// back.
class ChangeCaptureTest : public CaptureDbTest {};

// The pairs with string keys become a JSON object, {"old": ..., "new": ...}, the shape of one
// entry in an event's change map.
ordered_json change(const std::string& old_v, const std::string& new_v) {
    return {{"old", old_v}, {"new", new_v}};
}

TEST_P(ChangeCaptureTest, EachWatchedChangeRaisesItsTypeOperationAndChangeMap) {
    auto admin = user("admin");
    listening_rule(admin, all_admin_types(), rules::ALERT_ACTION_TYPE_ID, {admin.id});

    // The records live outside the table because its steps capture them by reference: one step
    // creates a record and later ones modify or delete it. The order of the cases therefore
    // matters, and a case cannot run alone.
    organization::EnterpriseUser alice;
    server::Server lobby;
    organization::UserRole role;
    zqKestrane::Settings plain, secret;
    zqemail::EmailServer mail;
    organization::EnterpriseGroup group;
    struct Case {
        std::string what;
        std::function<void()> act;
        std::vector<std::string> events;
        // Members the last event's change map must hold (others may follow).
        ordered_json changes = nullptr;
        // Members it must not hold.
        std::vector<std::string> absent = {};
        // Without a request user, a user changing their own password is the actor.
        bool own_actor = false;
    };
    const std::vector<Case> cases{
        {"create a user",
         [&] {
             // An empty first name still appears, as "" to "", because a creation lists fields
             // whatever their value. The old side of serverPassword is empty rather than redacted,
             // as there was no earlier value to hide.
             alice.username = "alice";
             alice.group_id = organization::ROOT_GROUP_ID;
             alice.serverPassword = "vault-text";
             alice.first_name = "";
             fdb::save(alice);
         },
         {"USER_CREATED CREATE"},
         {{"username", change("", "alice")},
          {"serverPassword", change("", "[REDACTED]")},
          {"first_name", change("", "")}},
         {"last_login", "id", "password_changed"},
         true},
        {"a login changes nothing that counts",
         [&] {
             // Both timestamps change on the row, yet neither counts as a change, so the save must
             // raise nothing at all.
             alice.last_login = fdb::now();
             alice.lastSaveOrUpdate = fdb::now();
             fdb::save(alice);
         },
         {}},
        {"a password change",
         [&] {
             // Both sides are redacted, so the event shows that the password changed but neither
             // value.
             alice.password = "argon2-new";
             fdb::save(alice);
         },
         {"USER_MODIFIED UPDATE"},
         {{"password", change("[REDACTED]", "[REDACTED]")}},
         {},
         true},
        {"soft-deleting a user is a modification",
         [&] { fdb::remove(alice); },
         {"USER_MODIFIED UPDATE"}},
        {"deleting it for good",
         [&] { fdb::remove(alice); },
         {"USER_DELETED DELETE"},
         {{"username", change("alice", "")}}},
        {"create a server",
         [&] { lobby = server("lobby"); },
         {"SERVER_CREATED CREATE"},
         {{"name", change("", "lobby")}}},
        {"modify it",
         [&] {
             // The old port in the expected map, 22609, is what the server() helper gave the
             // record.
             lobby.port = 22610;
             lobby.save();
         },
         {"SERVER_MODIFIED UPDATE"},
         {{"port", change("22609", "22610")}},
         {"lastSaveOrUpdate"}},
        {"soft-delete it",
         [&] { lobby.remove(); },
         {"SERVER_DELETED DELETE"},
         {{"name", change("lobby", "")}}},
        {"restore it", [&] { fdb::undelete(lobby); }, {"SERVER_MODIFIED UPDATE"}},
        {"purge it",
         [&] {
             // The first call soft-deletes the restored server and the second deletes the row for
             // good. Both raise SERVER_DELETED, unlike users, whose soft delete counts as a
             // modification.
             lobby.remove();
             lobby.remove();
         },
         {"SERVER_DELETED DELETE", "SERVER_DELETED DELETE"}},
        {"create a role",
         [&] {
             role.name = "viewers";
             role.group_id = organization::ROOT_GROUP_ID;
             fdb::save(role);
         },
         {"USERROLE_CREATED CREATE"}},
        {"modify it",
         [&] {
             role.name = "watchers";
             fdb::save(role);
         },
         {"USERROLE_MODIFIED UPDATE"},
         {{"name", change("viewers", "watchers")}}},
        {"delete it", [&] { fdb::remove(role, true); }, {"USERROLE_DELETED DELETE"}},
        {"create settings",
         [&] {
             // Creating settings raises nothing; the two rows are kept for the next steps, where
             // one shows its values and the other has them redacted.
             plain.name = "site_title";
             plain.value = "A";
             fdb::save(plain);
             secret.name = "smtp_api_key";
             secret.value = "s3cr3t";
             fdb::save(secret);
         },
         {}},
        {"modify a setting",
         [&] {
             plain.value = "B";
             fdb::save(plain);
         },
         {"SETTING_MODIFIED UPDATE"},
         {{"value", change("A", "B")}}},
        {"modify a secret setting",
         [&] {
             // The same column as for the plain setting, but here both values must come out
             // redacted.
             secret.value = "n3w";
             fdb::save(secret);
         },
         {"SETTING_MODIFIED UPDATE"},
         {{"value", change("[REDACTED]", "[REDACTED]")}}},
        {"create the e-mail server",
         [&] {
             mail.host = "smtp.example";
             mail.password = "vault-a";
             fdb::save(mail);
         },
         {}},
        {"modify it",
         [&] {
             // One save changes an open and a secret field: the host appears in clear text and the
             // password redacted, in the same change map.
             mail.host = "smtp2.example";
             mail.password = "vault-b";
             fdb::save(mail);
         },
         {"EMAIL_SERVER_MODIFIED UPDATE"},
         {{"host", change("smtp.example", "smtp2.example")},
          {"password", change("[REDACTED]", "[REDACTED]")}}},
        {"create and rename a group",
         [&] {
             // this-> is needed because the local variable group hides the fixture's method of
             // that name. Neither creating nor renaming a group raises an event.
             group = this->group("north", organization::ROOT_GROUP_ID);
             group.name = "north-2";
             fdb::save(group);
         },
         {}},
        {"change its retention",
         [&] {
             // Retention is the group field that does raise an event; 7 is the value the group
             // held before this step.
             group.eventRetentionInDays = 14;
             fdb::save(group);
         },
         {"DATA_RETENTION_MODIFIED UPDATE"},
         {{"eventRetentionInDays", change("7", "14")}}},
    };
    for (const auto& c : cases) {
        // Taken before the step acts, so that only its own events are compared.
        const auto before = last_event_id();
        c.act();
        EXPECT_EQ(events_since(before), c.events) << c.what;
        // With no new event, last_event() would return one from an earlier step, so the checks
        // below must not run.
        if (c.events.empty()) continue;
        auto e = last_event();
        ASSERT_TRUE(e.key_changes) << c.what;
        // A case without expected changes holds a null value, and the is_object() test then skips
        // the loop. A key missing from the event reads as null, which fails the comparison with a
        // message instead of throwing.
        for (auto it = c.changes.begin(); c.changes.is_object() && it != c.changes.end(); ++it)
            EXPECT_EQ(e.key_changes->value(it.key(), ordered_json()), it.value())
                << c.what << ": " << it.key();
        for (const auto& name : c.absent) EXPECT_FALSE(e.key_changes->contains(name)) << c.what;
        // alice.id is read here, after the step, because the creating save is what assigns it.
        if (c.own_actor)
            EXPECT_EQ(e.user_id, alice.id) << c.what;
        else
            EXPECT_FALSE(e.user_id) << c.what;
        EXPECT_TRUE(e.processed) << c.what;
    }
}

TEST_P(ChangeCaptureTest, ChangeMapsFollowFieldOrderAndTheServerSoftDeleteIsOneEvent) {
    auto admin = user("admin");
    listening_rule(admin, "60010,60011,60012", rules::ALERT_ACTION_TYPE_ID, {admin.id});
    auto s = server("lobby");
    const auto before = last_event_id();
    s.name = "Lobby-2";
    s.port = 22610;
    s.address = "lobby2.example";
    s.save();
    auto e = last_event();
    // Makes sure that the newest event comes from this save and not from creating the server.
    ASSERT_GT(e.id, before);
    // Declaration order of the fields, not alphabetical.
    std::vector<std::string> keys;
    for (auto it = e.key_changes->begin(); it != e.key_changes->end(); ++it)
        keys.push_back(it.key());
    // Keeps only the declared columns that changed, in the model's own order. Comparing against
    // this list works because ordered_json keeps insertion order; a plain json object would sort
    // its keys.
    std::vector<std::string> declared;
    for (const auto& f : server::Server::meta().fields)
        if (e.key_changes->contains(f.column)) declared.push_back(f.column);
    EXPECT_EQ(keys, declared);
    EXPECT_EQ(e.source_label, "Lobby-2");
    EXPECT_EQ(e.group_context, std::to_string(organization::ROOT_GROUP_ID));
    EXPECT_THAT(e.composed_summary(),
                ::testing::StartsWith("Server 'Lobby-2' modified by system ("));

    // The restore shows the removal time going to empty.
    s.remove();
    // Read while the server is still soft-deleted, since restoring it clears the column; it
    // confirms below that there was a removal time to clear.
    const auto removal = fdb::objects<server::Server>().get("id", Value(s.id)).removalDate;
    fdb::undelete(s);
    auto restored = last_event();
    EXPECT_EQ(restored.type().name, "SERVER_MODIFIED");
    EXPECT_EQ((*restored.key_changes)["removalDate"]["new"], "");
    // The old time is written with an explicit UTC offset.
    EXPECT_THAT((*restored.key_changes)["removalDate"]["old"].get<std::string>(),
                ::testing::EndsWith("+00:00"));
    ASSERT_TRUE(removal);

    // The bulk delete raises through the hooks, with the acting user.
    auto t = server("terrace");
    const auto before_bulk = last_event_id();
    // No request is active here, so the actor can only come from the user passed to the bulk
    // delete.
    server::Server::bulk_delete(admin, fdb::objects<server::Server>().filter("id", Value(t.id)),
                                d());
    EXPECT_EQ(events_since(before_bulk), std::vector<std::string>{"SERVER_DELETED DELETE"});
    EXPECT_EQ(last_event().user_id, admin.id);
    EXPECT_EQ((*last_event().key_changes)["name"]["old"], "terrace");
}

TEST_P(ChangeCaptureTest, EventsInARequestCarryItsUserAndNonLoopbackAddress) {
    auto admin = user("admin");
    listening_rule(admin, "60011", rules::ALERT_ACTION_TYPE_ID, {admin.id});
    auto s = server("lobby");
    auto middleware = AdminEventsMiddleware();
    struct Case {
        std::string addr;
        std::optional<std::string> stored;
    };
    const std::vector<Case> cases{{"192.0.2.10", "192.0.2.10"},   {"127.0.0.1", std::nullopt},
                                  {"127.8.9.1", std::nullopt},    {"::1", std::nullopt},
                                  {"2001:db8::5", "2001:db8::5"}, {"not an address", std::nullopt}};
    // Every save takes a new port, because a save that changes nothing raises no event and
    // last_event() would then show the previous one.
    int port = 23000;
    for (const auto& c : cases) {
        framework::http::Request req;
        req.remote_addr = c.addr;
        req.user = framework::http::AuthUser{.id = std::to_string(admin.id), .username = "admin"};
        middleware(req, [&](framework::http::Request&) {
            s.port = ++port;
            s.save();
            return framework::http::Response{};
        });
        auto e = last_event();
        EXPECT_EQ(e.host_ip, c.stored) << c.addr;
        EXPECT_EQ(e.user_id, admin.id) << c.addr;
        EXPECT_THAT(e.composed_summary(), ::testing::HasSubstr("by 'admin'"));
    }
    // A user that a later layer authenticates (the REST API's basic authentication) is the
    // actor too; once the context is cleared (a logout) the request's user no longer counts.
    framework::http::Request late;
    // The request enters without a user; the handler sets one on the same request object, so the
    // actor must be looked up when the event is raised, not copied on entry.
    late.remote_addr = "192.0.2.10";
    std::vector<std::optional<std::int64_t>> actors;
    middleware(late, [&](framework::http::Request& r) {
        r.user = framework::http::AuthUser{.id = std::to_string(admin.id), .username = "admin"};
        s.port = ++port;
        s.save();
        // Read right after each save, as the next save replaces the newest event. The first entry
        // is the admin and the second is empty, although the request object still holds its user.
        actors.push_back(last_event().user_id);
        clear_request_info();
        s.port = ++port;
        s.save();
        actors.push_back(last_event().user_id);
        return framework::http::Response{};
    });
    EXPECT_EQ(actors, (std::vector<std::optional<std::int64_t>>{admin.id, std::nullopt}));
    // After the request, and in a failing one afterwards, nothing is left behind.
    framework::http::Request failing;
    failing.remote_addr = "192.0.2.10";
    // The middleware must pass the handler's exception on and still clear its context on the way
    // out.
    EXPECT_THROW(middleware(failing,
                            [](framework::http::Request&) -> framework::http::Response {
                                throw std::runtime_error("boom");
                            }),
                 std::runtime_error);
    // This save runs outside any request, so an address or user left over from the calls above
    // would show up in its event.
    s.port = ++port;
    s.save();
    EXPECT_FALSE(last_event().user_id);
    EXPECT_FALSE(last_event().host_ip);
    EXPECT_THAT(last_event().composed_summary(), ::testing::HasSubstr("by system"));
}

TEST_P(ChangeCaptureTest, FailuresAreLoggedAndTheSaveCommits) {
    auto admin = user("admin");
    listening_rule(admin, "60011", rules::ALERT_ACTION_TYPE_ID, {admin.id});
    auto s = server("lobby");
    // Capturing starts after the setup, so the lines searched below come from the failures
    // provoked here.
    CapturedLog log;
    // An unknown type.
    safe_create_admin_event("NO_SUCH_TYPE", server::Server::meta(), &s, "UPDATE");
    EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr(
                                 "Failed to create AdminEvent NO_SUCH_TYPE for Server (ID: " +
                                 std::to_string(s.id) + "): Unknown event type: NO_SUCH_TYPE")));
    // A refused event insert inside the save's transaction: the save still commits.
    auto q = [&](const std::string& t) { return d().dialect().quote(t); };
    // With the table renamed, the next event insert fails in the database itself, while the server
    // table stays usable.
    d().execute("ALTER TABLE " + q("admin_events_event") + " RENAME TO " + q("admin_events_gone"));
    {
        // Two saves are needed: on engines such as PostgreSQL a failed statement blocks the rest
        // of the transaction until a rollback to a savepoint, so the second save shows that the
        // failed insert was contained. Leaving the block commits both.
        fdb::Atomic tx(d());
        s.port = 30001;
        s.save();
        s.name = "after";
        s.save();
    }
    // The name goes back before the checks, so that the schema is whole again even if one of them
    // fails.
    d().execute("ALTER TABLE " + q("admin_events_gone") + " RENAME TO " + q("admin_events_event"));
    // Read again from the database, because the object in memory would hold the new values even
    // without a commit.
    auto stored = fdb::objects<server::Server>().get("id", Value(s.id));
    EXPECT_EQ(stored.port, 30001);
    EXPECT_EQ(stored.name, "after");
    EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr(
                                 "Unexpected error creating AdminEvent SERVER_MODIFIED")));
}

TEST_P(ChangeCaptureTest, ARolledBackSaveLeavesNoEventEmailOrAlert) {
    // Two rules listen for the same type, one alerting and one sending e-mail, so that both
    // follow-up paths are open when the save is rolled back.
    auto admin = user("admin");
    listening_rule(admin, "60011", rules::ALERT_ACTION_TYPE_ID, {admin.id});
    listening_rule(admin, "60011", rules::SEND_EMAIL_ACTION_TYPE_ID, {admin.id});
    auto s = server("lobby");
    {
        fdb::Atomic tx(d());
        s.port = 30002;
        s.save();
        // The event is written at once, in the save's own transaction, rather than after the
        // commit. The count is 1 because the rules list only 60011, so creating the server stored
        // nothing.
        EXPECT_EQ(fdb::objects<AdminEvent>().count(), 1u);
        tx.rollback();
    }
    // The event row disappears with the rollback, and neither rule may leave an alert or an e-mail
    // for a change that never took effect.
    EXPECT_EQ(fdb::objects<AdminEvent>().count(), 0u);
    EXPECT_EQ(fdb::objects<AdminAlert>().count(), 0u);
    EXPECT_EQ(fdb::objects<zqemail::EventEmail>().count(), 0u);
}

// Runs every test above once for each engine that all_engines() returns.
INSTANTIATE_TEST_SUITE_P(Engines, ChangeCaptureTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
