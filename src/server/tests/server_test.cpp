// The server record: saving, deletion rules, bulk paths, passwords, derived properties, the
// failover links, visibility, static data and clean-up.
#include <gmock/gmock.h>

#include "event/app.hpp"
#include "failover/app.hpp"
#include "framework/app/app.hpp"
#include "framework/http/request.hpp"
#include "options/app.hpp"
#include "organization/tables.hpp"
#include "organization/visibility.hpp"
#include "report/app.hpp"
#include "server/setup.hpp"
#include "server/tables.hpp"
#include "server_fixture.hpp"
#include "versioning/app.hpp"
#include "webservice/app.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using ::testing::HasSubstr;

// Every test reads its expectations back through the database layer, so each one has to hold on
// every engine the suite is instantiated with. Where engines differ, the test branches on
// GetParam().engine. The rows start from what the base fixture seeds, which is why some tests
// count on fixed ids such as status 3 or model 1 being present.
class ServerTest : public ServerDbTest {
  protected:
    // A failover group with a spare and a protected member.
    struct Failover {
        failover::FailoverGroup group;
        Server spare, protected_server;
        // The spare's membership is referred to by its server id, while the protected member has
        // an id of its own. The pairing in FailoverPropertiesFollowThePairing depends on that
        // difference.
        failover::FailoverGroupSpare spare_member;
        failover::FailoverGroupServer protected_member;
    };
    // Saves the group and both servers before the memberships, because each membership copies
    // their ids. The rows are returned by value, so a test can change the in-memory servers
    // without touching what is stored.
    Failover failover_fixture() {
        Failover f;
        f.group.name = "G";
        fdb::save(f.group);
        f.spare = server("spare");
        f.protected_server = server("protected");
        f.spare_member.server_id = f.spare.id;
        f.spare_member.failoverGroup_id = f.group.id;
        // The key is filled in before the save, so force_insert states that this is a new row and
        // not an update of an existing one.
        fdb::save(f.spare_member, {.force_insert = true});
        f.protected_member.server_id = f.protected_server.id;
        f.protected_member.failoverGroup_id = f.group.id;
        fdb::save(f.protected_member);
        return f;
    }
    // Reads the stored row afresh, so an expectation on the result checks what reached the
    // database and not what the object in memory holds. It also finds servers whose removalDate is
    // set; the deletion tests need that.
    static Server reload(std::int64_t id) { return fdb::objects<Server>().get("id", Value(id)); }
};

// Leaves name and address unset and expects save() to derive both from the serial, and to fill in
// port, importer, group, slug and processors as well. The checks use a reloaded row, so values
// that were set in memory but never written would fail.
TEST_P(ServerTest, SerialOnlyServerTakesItsSerialAsNameAndAddress) {
    Server s;
    s.serial = "ABC123";
    s.connectionType_id = 2;
    s.serverStatus_id = -1;
    s.save();
    Server stored = reload(s.id);
    EXPECT_EQ(stored.name, "ABC123");
    EXPECT_EQ(stored.address, "ABC123");
    EXPECT_EQ(stored.port, 22609);
    EXPECT_EQ(stored.importer_id, 1);
    EXPECT_EQ(stored.group_id, 1);
    EXPECT_EQ(stored.slug.size(), 36u);
    EXPECT_FALSE(stored.removalDate);
    EXPECT_TRUE(stored.is_connection_from_server_to_ktr());
    EXPECT_EQ(stored.processors, "{}");
    // Cut-to-length text instead of a refusal.
    s.name = std::string(400, 'n');
    s.save();
    // 400 characters go in and 384 come back; the save must succeed and must not fail in the
    // database on an overlong value.
    EXPECT_EQ(reload(s.id).name.size(), 384u);
}

// Either kind of membership, spare or protected, has to block deletion. is_deletable() gives the
// answer without side effects, while remove() has to throw, and do so before it marks the row: the
// reload shows removalDate still empty.
TEST_P(ServerTest, MembersOfAFailoverGroupCannotBeDeleted) {
    auto f = failover_fixture();
    for (Server* s : {&f.spare, &f.protected_server}) {
        EXPECT_FALSE(s->is_deletable());
        // A plain try block is used because the message is checked as well as the type. FAIL() is
        // reached when remove() returns normally, and it leaves the test at once.
        try {
            s->remove();
            FAIL() << "deleted " << s->name;
        } catch (const framework::http::PermissionDenied& e) {
            EXPECT_EQ(std::string(e.what()),
                      s->name + " is in a failover group. It cannot be deleted.");
        }
        EXPECT_FALSE(reload(s->id).removalDate);
    }
}

// Three ids are passed in, two free servers and one spare. The spare is skipped without an error,
// so the count is 2, two events are recorded, and the spare's row keeps an empty removalDate.
TEST_P(ServerTest, BulkDeleteSkipsProtectedServersAndRaisesOneEventPerServer) {
    // Holds copies of what the hook saw. The hook receives a bare row pointer, so everything
    // needed later is taken out during the call. The removed flag notes whether removalDate was
    // already set on the row when its event was raised.
    struct Call {
        std::string key, operation;
        std::int64_t id;
        nlohmann::json context;
        bool removed;
    };
    std::vector<Call> calls;
    // The first hook records events into the local vector by reference; the second supplies the
    // snapshot that is expected to come back inside the event's context. The hooks must not
    // outlive this test's locals.
    event::set_admin_event_hooks(
        {.safe_create_admin_event =
             [&](const std::string& key, const fdb::ModelMeta& meta, const void* row,
                 const std::string& op, const nlohmann::json& context) {
                 // The row arrives untyped, so this cast is valid only for a server row. The check
                 // on the meta key that follows confirms that the hook was called for one.
                 const auto* s = static_cast<const Server*>(row);
                 EXPECT_EQ(meta.key(), "server.Server");
                 calls.push_back({key, op, s->id, context, s->removalDate.has_value()});
             },
         .get_instance_snapshot =
             [](const fdb::ModelMeta&, const void* row, const std::string& op) {
                 return nlohmann::json{
                     {"name", {{"old", static_cast<const Server*>(row)->name}, {"new", ""}}},
                     {"op", op}};
             }});
    auto f = failover_fixture();
    Server a = server("a"), b = server("b");
    auto acting = user("operator");
    // Taken before the bulk call as a lower bound: a lastSaveOrUpdate at or after this moment
    // proves that the bulk path refreshed it.
    auto before = fdb::now();
    auto [count, when] = Server::bulk_delete(
        acting, fdb::objects<Server>().filter(
                    "id__in", std::vector<Value>{Value(a.id), Value(b.id), Value(f.spare.id)}));
    // Hooks are removed before the first ASSERT, which could leave the test early and keep a hook
    // pointing at a destroyed vector.
    event::set_admin_event_hooks({});
    EXPECT_EQ(count, 2);
    ASSERT_EQ(calls.size(), 2u);
    for (auto& c : calls) {
        EXPECT_EQ(c.key, "SERVER_DELETED");
        EXPECT_EQ(c.operation, "DELETE");
        EXPECT_TRUE(c.removed);
        EXPECT_EQ(c.context["user"], acting.id);
        // The op value is produced by the snapshot hook above, so finding it under key_changes
        // shows that the snapshot was taken for a DELETE and passed on with the event.
        EXPECT_EQ(c.context["key_changes"]["op"], "DELETE");
    }
    for (auto* s : {&a, &b}) {
        Server stored = reload(s->id);
        // Both rows must carry the single timestamp that bulk_delete returned, not one of their
        // own.
        EXPECT_EQ(stored.removalDate, when);
        EXPECT_GE(stored.lastSaveOrUpdate, before) << "bulk paths keep the index informed";
    }
    EXPECT_FALSE(reload(f.spare.id).removalDate);
    // Without the administrative-events module the deletion still happens.
    Server c = server("c");
    // With no acting user and with empty hooks, the count must still be 1.
    EXPECT_EQ(
        Server::bulk_delete(std::nullopt, fdb::objects<Server>().filter("id", Value(c.id))).first,
        1);
}

// Deletion has two stages. The first remove() sets removalDate and keeps the row with its
// dependants; remove() on a row already marked deletes it for good. One row of each dependent kind
// is attached first, so that a table left out of the second stage shows up as a count other than
// 0.
TEST_P(ServerTest, SecondDeleteRemovesTheServerWithEverythingThatHangsOffIt) {
    Server s = server("gone");
    auto u = user("commenter");
    // The event comes before the alert, comment and history rows because each of them stores its
    // id.
    ServerEvent e = event(s, 18, fdb::now());
    ServerAlert a;
    a.event_id = e.id;
    a.user_id = u.id;
    a.save();
    auto c = comment::create_comment<ServerEventComment>("seen", u.id);
    c.event_id = e.id;
    fdb::save(c);
    ServerEventHistory h;
    h.event_id = e.id;
    h.user_id = u.id;
    h.action_type = "viewed";
    fdb::save(h);
    ServerSupplemental sup;
    sup.server_id = s.id;
    sup.additionalData = "rack 4";
    fdb::save(sup, {.force_insert = true});
    organization::UserRole role;
    role.name = "operators";
    role.group_id = organization::ROOT_GROUP_ID;
    fdb::save(role);
    organization::ServerUserRole link;
    link.userRole_id = role.id;
    link.server_id = s.id;
    fdb::save(link);
    organization::UnmanagedServerUser found;
    found.server_id = s.id;
    found.name = "local-admin";
    fdb::save(found);

    // After the first stage the event still exists: server_events() leaves it out, giving 0, while
    // all_server_events() still counts 1.
    s.remove();
    EXPECT_TRUE(reload(s.id).removalDate);
    EXPECT_EQ(server_events().count(), 0) << "events of removed servers are hidden";
    EXPECT_EQ(all_server_events().count(), 1);
    // The second stage starts from a reloaded row, which carries the stored removalDate that tells
    // remove() to delete the row this time.
    Server removed = reload(s.id);
    removed.remove();
    EXPECT_FALSE(fdb::objects<Server>().filter("id", Value(s.id)).exists());
    EXPECT_EQ(all_server_events().count(), 0);
    EXPECT_EQ(fdb::objects<ServerAlert>().count(), 0);
    EXPECT_EQ(fdb::objects<ServerEventComment>().count(), 0);
    EXPECT_EQ(fdb::objects<ServerEventHistory>().count(), 0);
    EXPECT_EQ(fdb::objects<ServerSupplemental>().count(), 0);
    // The role links that name the recorder go with it; the role stays.
    EXPECT_EQ(fdb::objects<organization::ServerUserRole>().count(), 0);
    EXPECT_EQ(fdb::objects<organization::UnmanagedServerUser>().count(), 0);
    EXPECT_TRUE(fdb::objects<organization::UserRole>().filter("id", Value(role.id)).exists());
}

// The link to an existing server is saved on every engine. The dangling link, whose server id has
// no row, must be refused by the database, and that half is left out on SQLite because the skip
// returns from the test.
TEST_P(ServerTest, RoleLinksNameALiveServerRow) {
    organization::UserRole role;
    role.name = "viewers";
    role.group_id = organization::ROOT_GROUP_ID;
    fdb::save(role);
    organization::ServerUserRole link;
    link.userRole_id = role.id;
    link.server_id = server("linked").id;
    fdb::save(link);
    if (GetParam().engine == fdb::Engine::SQLite)
        GTEST_SKIP() << "SQLite keeps the constraints of a table as it was created";
    organization::ServerUserRole dangling;
    dangling.userRole_id = role.id;
    dangling.server_id = 999999;
    // Any standard exception is accepted, so the test does not depend on how an engine reports a
    // broken reference.
    EXPECT_THROW(fdb::save(dangling), std::exception);
}

// The organization's role list keeps its users' preferences in the record declared here.
TEST_P(ServerTest, RoleListStoresItsPreferencesInTheDeclaredRecord) {
    const auto& prefs = *organization::role_list()->preferences;
    // Compares addresses, not contents: the list must use the very meta object of the declared
    // record, since a second one with equal fields would not pass.
    ASSERT_EQ(&prefs.meta(), &UserRoleListPref::meta());
    organization::EnterpriseUser u;
    u.username = "lister";
    fdb::save(u);
    auto row = prefs.get_or_create(std::to_string(u.id));
    row.values["name_filter"] = std::string("ops");
    prefs.save(row);
    // Reads the column directly from the table and not through the preferences object, so the
    // value is shown to be in the declared record's own storage.
    fdb::QueryCore stored(UserRoleListPref::meta(), fdb::Database::get());
    stored.add(fdb::Q("user", Value(u.id)));
    auto values = stored.values({"name_filter"});
    ASSERT_EQ(values.size(), 1u);
    // Each result row is a list of name and value pairs, so this takes the value of the first
    // column in the first row.
    EXPECT_EQ(fdb::to_text(values[0][0].second), "ops");
}

// The recorder list's columns, in order: users' stored preferences and the CSV files name them,
// so none may go missing or be renamed (the metadata columns come from one shared field list).
TEST_P(ServerTest, RecorderListOffersItsColumnsInOrderEachWithAStoredSwitch) {
    const std::vector<std::string> expected = {"serverStatus",
                                               "name",
                                               "group_name",
                                               "address",
                                               "port",
                                               "serverStatus_name",
                                               "hostname_domain",
                                               "ddnsStatus_name",
                                               "connectionType_name",
                                               "username",
                                               "serial",
                                               "mac",
                                               "serverPlatform_name",
                                               "productVersions_name",
                                               "serverModel_name",
                                               "failovergroupName",
                                               "failoverStatus_name",
                                               "lastStatusUpdate",
                                               "oldestContent",
                                               "desiredOldestContent",
                                               "serverartifact_config_date",
                                               "webservice_address",
                                               "webservice_productVersions_name",
                                               "webservice_webserviceStatus_name",
                                               "operatingSystem",
                                               "motherboardVendor",
                                               "motherboardModel",
                                               "biosVendor",
                                               "biosVersion",
                                               "metadata_description",
                                               "metadata_address",
                                               "metadata_city",
                                               "metadata_state",
                                               "metadata_postalCode",
                                               "metadata_country",
                                               "metadata_location",
                                               "metadata_department",
                                               "metadata_phone",
                                               "metadata_contact",
                                               "metadata_email",
                                               "metadata_assetTag",
                                               "metadata_additionalData"};
    const auto prefs = server_list_preferences();
    std::vector<std::string> names;
    for (const auto& c : prefs->table().columns) names.push_back(c.name);
    // Comparing whole vectors catches a missing, extra, renamed or moved column alike. A new
    // column therefore has to be added to the expected list at its exact position.
    EXPECT_EQ(names, expected);
    // Each column needs a stored field named after it with a show_ prefix, for example port and
    // show_port. The lookup throws when the field is missing, and the streamed name tells which
    // column it was.
    for (const auto& name : expected)
        EXPECT_NO_THROW(prefs->meta().field_or_throw("show_" + name)) << name;
}

// Each list's stored preferences come back as saved, through the record generated from its table;
// a text filter is as wide as the field it filters, so a recorder name fits every name filter.
TEST_P(ServerTest, ListPreferencesKeepWhatUsersSaved) {
    organization::EnterpriseUser u;
    u.username = "prefs";
    fdb::save(u);
    // Takes the longest name a recorder can have from the field's own limit, so widening the name
    // field without widening the name filters makes this test fail.
    const std::string long_name(Server::meta().field_or_throw("name").options.max_length, 'n');
    // One switch and one filter of a list, both given as stored field names. The show text must
    // begin with the five characters "show_", because the loop cuts them off to get the column
    // name.
    struct Case {
        std::shared_ptr<const framework::tables::ListPreferences> prefs;
        const char* show;
        const char* filter;
        Value stored;
    };
    for (const Case& c : {
             Case{server_list_preferences(), "show_metadata_assetTag", "name_filter",
                  Value(long_name)},
             Case{server_list_preferences(), "show_port", "serverStatus_name_ms_filter",
                  Value("1,-2")},
             Case{server_alert_list_preferences(), "show_event_details", "event_server_name_filter",
                  Value(long_name)},
             Case{server_event_list_preferences(), "show_details", "server_name_filter",
                  Value(long_name)},
             Case{upcoming_server_actions_list_preferences(), "show_recurrences",
                  "action_link_filter", Value(std::int64_t{42})},
             Case{upcoming_server_actions_list_preferences(), "show_username", "server_name_filter",
                  Value(long_name)},
             Case{unmanaged_user_role_list_preferences(), "show_action_link", "server_name_filter",
                  Value(long_name)},
         }) {
        const auto& meta = c.prefs->meta();
        SCOPED_TRACE(meta.model_name + "." + c.filter);
        auto row = c.prefs->get_or_create(std::to_string(u.id), c.filter);
        // show() takes the bare column name, while the values map is keyed by the full field name:
        // "show_port" becomes "port" here and stays whole two lines further down.
        const bool shown = row.show(std::string(c.show).substr(5));
        // Storing the opposite of the current setting makes the check meaningful whatever the
        // default is; writing a fixed value could match the default and prove nothing.
        row.values[c.show] = !shown;
        row.values[c.filter] = c.stored;
        c.prefs->save(row);
        auto again = c.prefs->get_or_create(std::to_string(u.id), c.filter);
        // The same id means that the second call found the saved row and did not create another
        // one for the user.
        EXPECT_EQ(fdb::to_text(again.get("id")), fdb::to_text(row.get("id")));
        EXPECT_EQ(again.show(std::string(c.show).substr(5)), !shown);
        // Both sides are turned into text, so the comparison is about content and not about the
        // type in which an engine hands the value back.
        EXPECT_EQ(fdb::to_text(again.get(c.filter)), fdb::to_text(c.stored));
    }
}

// State 1 reads as off, and the other states tried here, 2, 3 and 4, read as on. Switching on
// leads to 3 even from 2 or 4, which already count as on; switching off leads back to 1. Nothing
// is saved, so this covers the in-memory property alone.
TEST_P(ServerTest, DynamicDnsSwitchMovesTheState) {
    struct Case {
        std::int64_t from;
        bool on;
        std::int64_t to;
    } cases[] = {{1, true, 3}, {4, true, 3}, {2, true, 3}, {4, false, 1}, {3, false, 1}};
    for (auto& c : cases) {
        Server s;
        s.ddnsStatus_id = c.from;
        EXPECT_EQ(s.dynamicDNS(), c.from != 1);
        s.set_dynamicDNS(c.on);
        EXPECT_EQ(s.ddnsStatus_id, c.to) << c.from << " " << c.on;
    }
}

// The key is read from the environment when a password is set: without it the setter throws and
// leaves the stored text as it was, and once the variable exists the same object accepts the
// password. The variable is unset at both ends because the environment is shared by the whole
// process.
TEST_P(ServerTest, ClearPasswordNeedsAConfiguredKey) {
    CapturedLog log;
    ::unsetenv("_KN_SECRET_SERVER_PASSWORD_KEY");
    Server s = server("pw");
    s.password = "unchanged";
    EXPECT_THROW(s.set_clearpassword("secret"), ServerPasswordKeyError);
    EXPECT_EQ(s.password, "unchanged");

    ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
    s.set_clearpassword("secret");
    ASSERT_TRUE(s.password);
    EXPECT_NE(*s.password, "secret");
    // Despite its name, get_clear_password() returns the enciphered form here. The equality also
    // requires that enciphering the same text twice gives the same result.
    EXPECT_EQ(*s.password, Server::get_clear_password("secret"));
    s.save();
    EXPECT_EQ(reload(s.id).clearpassword(), "secret");
    // Searches each log line for the first ten characters of the key, so that even a shortened key
    // in a message is caught.
    for (auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("0123456789")));

    // An empty and an absent password both read as empty text but differ in the log: the empty one
    // adds no line, while the absent one adds exactly one about the failed decryption.
    auto lines_before = log.lines().size();
    s.password = "";
    EXPECT_EQ(s.clearpassword(), "");
    EXPECT_EQ(log.lines().size(), lines_before) << "empty text is no failure";
    s.password.reset();
    EXPECT_EQ(s.clearpassword(), "");
    ASSERT_EQ(log.lines().size(), lines_before + 1);
    EXPECT_THAT(log.lines().back(), HasSubstr("Password decryption failed"));
    ::unsetenv("_KN_SECRET_SERVER_PASSWORD_KEY");
}

// Without any recorded content there is no text at all. Otherwise the age is shown in days without
// a trailing ".0": 12 hours is 0.5, 73 hours is about 3.04 and gives "3", one minute gives "0",
// and 23 hours 59 minutes is about 0.999 and gives "1".
TEST_P(ServerTest, OldestContentAgeInDaysOrFractionOfADay) {
    using namespace std::chrono;
    Server s;
    EXPECT_FALSE(s.oldest_content_display_string());
    struct Case {
        fdb::DateTime::duration age;
        const char* text;
    } cases[] = {
        {hours(12), "0.5"}, {hours(73), "3"}, {minutes(1), "0"}, {hours(23) + minutes(59), "1"}};
    for (auto& c : cases) {
        s.oldestContent = fdb::now() - c.age;
        EXPECT_EQ(s.oldest_content_display_string(), c.text);
    }
}

// Membership of a group already links a server to that group, but a failover counts as active only
// once a pairing row exists. The test therefore checks the links first, then the status fields,
// then the pairing, and finally the log.
TEST_P(ServerTest, FailoverPropertiesFollowThePairing) {
    auto f = failover_fixture();
    EXPECT_FALSE(f.protected_server.active_failover());
    EXPECT_FALSE(f.protected_server.failedOverSpare());
    EXPECT_EQ(f.spare.spareFailoverGroup()->id, f.group.id);
    EXPECT_EQ(f.protected_server.protectedByFailoverGroup()->id, f.group.id);
    EXPECT_FALSE(f.protected_server.spareFailoverGroup());

    // The suffix depends on the status: the spare prints its plain name at 3 and adds " (spare)"
    // at 5. These statuses are set in memory and not saved.
    f.spare.failoverStatus_id = 3;
    EXPECT_EQ(f.spare.str(), "spare");
    f.spare.failoverStatus_id = 5;
    EXPECT_EQ(f.spare.str(), "spare (spare)");
    EXPECT_TRUE(f.spare.active_failover_status());
    f.protected_server.failoverStatus_id = 4;
    EXPECT_TRUE(f.protected_server.active_failover_status());

    failover::FailedOverServer pairing;
    pairing.failoverGroupServer_id = f.protected_member.id;
    // The spare side is referenced by server id, as its membership row is; the protected side uses
    // the membership's own id.
    pairing.failoverGroupSpare_id = f.spare_member.server_id;
    fdb::save(pairing);
    // Two optional timestamps give three states that exclude each other. Neither set means
    // automatic, the failover stamp alone means manual, and a failback stamp means pending, with
    // or without a failover stamp.
    struct Case {
        bool manual_failover, manual_failback;
        bool automatic, manual, pending;
    } cases[] = {{false, false, true, false, false},
                 {true, false, false, true, false},
                 {true, true, false, false, true},
                 {false, true, false, false, true}};
    for (auto& c : cases) {
        pairing.manualFailover = c.manual_failover ? std::optional(fdb::now()) : std::nullopt;
        pairing.manualFailback = c.manual_failback ? std::optional(fdb::now()) : std::nullopt;
        // The same pairing row is rewritten each round while the Server objects stay the same, so
        // the properties must follow the stored pairing and may not keep an answer from an earlier
        // round.
        fdb::save(pairing);
        // Both partners must report the same state, although they reach the pairing from different
        // ends.
        for (Server* s : {&f.protected_server, &f.spare}) {
            EXPECT_EQ(s->automatic_failover(), c.automatic) << s->name;
            EXPECT_EQ(s->manually_failedover(), c.manual) << s->name;
            EXPECT_EQ(s->pending_failback(), c.pending) << s->name;
            EXPECT_TRUE(s->active_failover());
        }
    }
    // The lookup works in one direction: the protected server names its spare, and the spare names
    // none.
    EXPECT_EQ(f.protected_server.failedOverSpare()->id, f.spare.id);
    EXPECT_FALSE(f.spare.failedOverSpare());

    // A pairing alone yields no log; the log row is a separate record that either partner can then
    // find.
    EXPECT_FALSE(f.protected_server.failover_log());
    failover::FailoverLog log;
    log.spareServer_id = f.spare.id;
    log.protectedServer_id = f.protected_server.id;
    log.failoverGroup_id = f.group.id;
    log.failbackStatus_id = 3;
    log.failbackAgentPort = 4444;
    log.isActiveFailover = true;
    fdb::save(log);
    for (Server* s : {&f.protected_server, &f.spare}) {
        auto j = s->failover_log();
        ASSERT_TRUE(j) << s->name;
        EXPECT_EQ((*j)["id"], log.id);
        EXPECT_EQ((*j)["failbackStatus_id"], 3);
        EXPECT_EQ((*j)["failbackAgentPort"], 4444);
    }
    // A server that takes part in no failover gets no log, even though an active one is stored.
    EXPECT_FALSE(server("other").failover_log());
}

// A server may have several products linked. Only the one whose product is ZQ_SERVER decides its
// version, so the ZQ_WEB link added first leaves the result empty.
TEST_P(ServerTest, ServerVersionIsTheRecorderProductsVersion) {
    Server s = server("versions");
    EXPECT_FALSE(s.serverVersion());
    versioning::Platform p;
    p.name = "Linux";
    fdb::save(p);
    // Creates a version of the given product and links it to the server, returning the link so
    // that its text can be checked. That text joins the server's name, the product's name and the
    // version's name.
    auto version = [&](std::int64_t product, const char* name) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = product;
        v.platform_id = p.id;
        fdb::save(v);
        ServerProduct link;
        link.server_id = s.id;
        link.productVersion_id = v.id;
        fdb::save(link);
        return link;
    };
    version(versioning::ZQ_WEB, "9.9.9.9");
    EXPECT_FALSE(s.serverVersion());
    auto link = version(versioning::ZQ_SERVER, "26.1.7.0");
    EXPECT_EQ(s.serverVersion(), "26.1.7.0");
    EXPECT_EQ(link.str(), "versions Quorlen Server 26.1.7.0");
}

// The bulk path has to derive empty fields as a single save does. A lone serial "S1" fills name
// and address, a lone address fills the name, and an updated row with a blank name takes its
// address as the name.
TEST_P(ServerTest, BulkSaveStoresBothListsWithThePreparedFields) {
    Server existing = server("existing");
    std::vector<Server> added(2), updated{existing};
    added[0].serial = "S1";
    added[1].address = "10.0.0.2";
    for (auto& s : added) s.serverStatus_id = 1;
    updated[0].name = "";
    updated[0].address = "renamed.example";
    bulk_save(added, updated);
    EXPECT_EQ(fdb::objects<Server>().get("name", Value("S1")).address, "S1");
    EXPECT_TRUE(fdb::objects<Server>().filter("name", Value("10.0.0.2")).exists());
    EXPECT_EQ(reload(existing.id).name, "renamed.example");
    // One existing row plus two added ones: the row in the updated list was changed in place and
    // not inserted again.
    EXPECT_EQ(fdb::objects<Server>().count(), 3);
}

// East and West are siblings under the root. The East user sees e1 but not w1, while the user
// created without a group sees both live recorders.
TEST_P(ServerTest, RecordersAreVisibleThroughTheGroupTree) {
    organization::EnterpriseGroup east;
    east.name = "East";
    organization::insert_group(east, organization::ROOT_GROUP_ID);
    organization::EnterpriseGroup west;
    west.name = "West";
    organization::insert_group(west, organization::ROOT_GROUP_ID);
    Server in_east = server("e1", east.id), in_west = server("w1", west.id);
    // Placed in East on purpose: its absence from the East user's result can then be due to its
    // removal only, not to its group.
    Server removed = server("e2", east.id);
    removed.remove();
    auto ids = organization::get_visible_server_ids(user("east-user", east.id));
    EXPECT_EQ(ids, std::vector<std::int64_t>{in_east.id});
    auto all = organization::get_visible_server_ids(user("root-user"));
    EXPECT_EQ(all.size(), 2u);
    // Recorder-bound rows follow their recorder.
    event(in_east, 10, fdb::now());
    event(in_west, 10, fdb::now());
    // There is one event on each side of the tree, so a count of 1 shows that events are filtered
    // by their recorder's group.
    EXPECT_EQ(organization::get_visible_objects<ServerEvent>(user("east-2", east.id)).count(), 1);
}

// The tables are already seeded when the test starts, so the one renamed status is the sole
// difference the first run finds, and it gives the sole log line. The second run has nothing to
// correct and must log nothing.
TEST_P(ServerTest, SeedingTwiceChangesAndLogsNothingTheSecondTime) {
    CapturedLog log;
    fdb::objects<ServerStatus>().filter("id", Value(3)).update({{"name", Value("renamed")}});
    run_initial_data(log.logger());
    auto first = log.lines();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_THAT(first[0], HasSubstr("updated item id: 3 with Connected in serverstatus db table"));
    EXPECT_EQ(fdb::objects<ServerStatus>().get("id", Value(3)).name, "Connected");
    run_initial_data(log.logger());
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(fdb::objects<ServerEventType>().count(), 32);
    EXPECT_EQ(fdb::objects<ServerStatus>().count(), 15);
    EXPECT_EQ(fdb::objects<ServerModel>().get("id", Value(1)).name, "unknown");
    auto disconnected = fdb::objects<ServerStatus>().get("id", Value(-5000));
    EXPECT_EQ(disconnected.isError, 1);
    EXPECT_EQ(disconnected.isDetached, 0);
    EXPECT_EQ(DISCONNECTED_SERVER_STATUS_IDS(),
              (std::set<std::int64_t>{-5000, -5001, -5002, -5003, -5004, -1, 1, 2, 1004, 1005}));
    // A renamed row 1 stays as it is.
    fdb::objects<ServerModel>().filter("id", Value(1)).update({{"name", Value("mine")}});
    // Unlike the statuses, whose fixed names are restored, an existing model row 1 is left alone
    // whatever its name.
    setup_unknown_server_model();
    EXPECT_EQ(fdb::objects<ServerModel>().get("id", Value(1)).name, "mine");
}

// Rows inserted with explicit ids do not advance a PostgreSQL sequence, so without this step a
// generated id could collide with a fixed one. The highest fixed status id is 1005, and a new row
// must come after it on every engine.
TEST_P(ServerTest, SetSequencesLetsNewRowsFollowTheFixedOnes) {
    if (GetParam().engine != fdb::Engine::PostgreSQL) {
        // Off PostgreSQL nothing is sent: a database that cannot even be opened is never
        // touched.
        fdb::Database unreachable(
            {"sqlite3", "db=/nonexistent/folder/kn.sqlite3", GetParam().engine}, nullptr);
        EXPECT_NO_THROW(set_sequences(unreachable));
        EXPECT_NO_THROW(options::set_sequences(unreachable));
        EXPECT_EQ(unreachable.open_sessions(), 0);
    }
    set_sequences();
    ServerStatus extra;
    extra.name = "added later";
    fdb::save(extra);
    EXPECT_GT(extra.id, 1005);
}

// Models 4, 9 and 12 share one name and collapse into the lowest id, 4, while 13 and the seeded 1
// stay. Every server on 9 or 12 is moved to 4, including the removed one, so that no row refers to
// a deleted model.
TEST_P(ServerTest, CleanMergesModelNamesAndClosesLiveFanAlarms) {
    for (std::int64_t id : {4, 9, 12, 13}) {
        ServerModel m;
        m.id = id;
        m.name = id == 13 ? "other" : "ZQ-1000";
        fdb::save(m, {.force_insert = true});
    }
    Server on9 = server("on9"), on12 = server("on12"), gone = server("gone");
    on9.serverModel_id = 9;
    on9.save();
    on12.serverModel_id = 12;
    on12.save();
    gone.serverModel_id = 12;
    gone.save();
    gone.remove();
    auto ten = fdb::parse_datetime("2026-01-05 10:00:00");
    // Four events cover the rule for type 18. An open one on a live server is closed at its own
    // start time; another type, a removed server's event and an event that already has an end all
    // stay as they are.
    ServerEvent fan = event(on9, 18, ten);
    ServerEvent other = event(on9, 10, ten);
    ServerEvent removed_fan = event(gone, 18, ten);
    ServerEvent closed_fan = event(on12, 18, ten, ten + std::chrono::hours(1));

    clean();
    std::vector<std::int64_t> models;
    for (auto& m : fdb::objects<ServerModel>().order_by({"id"}).all()) models.push_back(m.id);
    EXPECT_EQ(models, (std::vector<std::int64_t>{1, 4, 13}));
    for (auto* s : {&on9, &on12, &gone}) EXPECT_EQ(reload(s->id).serverModel_id, 4) << s->name;
    auto end_of = [](const ServerEvent& e) {
        return fdb::objects<ServerEvent>().get("id", Value(e.id)).endTime;
    };
    EXPECT_EQ(end_of(fan), ten);
    EXPECT_FALSE(end_of(other));
    EXPECT_FALSE(end_of(removed_fan));
    // The end one hour after the start must survive; closing it again would have set it back to
    // the start.
    EXPECT_EQ(end_of(closed_fan), ten + std::chrono::hours(1));
}

// Registers the applications, empties one seeded table of each of five of them, and derives the
// order of seeding from the log. A table that still held its rows would log nothing and could not
// be placed in that order.
TEST_P(ServerTest, InstallerSeedingRunsTheApplicationsInTheirFixedOrder) {
    // Stand-ins for the histories that will create these tables (the fixture made them).
    fdb::MigrationRegistry histories;
    for (const char* app : {"server", "versioning", "options", "failover", "webservice"})
        histories.add({.app = app, .name = "0001_initial"});
    fdb::InitialDataRegistry seeds;
    framework::AppRegistry apps;
    framework::App organization_standin;  // its tables and rows come from the fixture
    organization_standin.name = "organization";
    apps.add(organization_standin);
    for (auto app : {server::app(), versioning::app(), options::app(), failover::app(),
                     webservice::app(), report::app(), event::app()})
        apps.add(std::move(app));
    apps.register_data(histories, seeds);
    for (auto* m :
         {&ServerStatus::meta(), &versioning::Product::meta(), &failover::FailoverStatus::meta(),
          &webservice::WebserviceStatus::meta(), &event::EventDisplayType::meta()})
        tdb_->db->execute("DELETE FROM " + tdb_->db->dialect().quote(m->table));
    CapturedLog log;
    seeds.run_all(*tdb_->db, log.logger());
    std::vector<std::string> order;
    // Reduces the log to table names. The pattern includes the surrounding words, so "product"
    // does not match a longer table name, and a run of lines for one table counts once. A table
    // that came up again after another would appear twice and fail the comparison.
    for (auto& line : log.lines())
        for (const char* table :
             {"serverstatus", "product", "failoverstatus", "webservicestatus", "eventdisplaytype"})
            if (line.find(std::string(" in ") + table + " db table") != std::string::npos &&
                (order.empty() || order.back() != table))
                order.push_back(table);
    EXPECT_EQ(order, (std::vector<std::string>{"serverstatus", "product", "failoverstatus",
                                               "webservicestatus", "eventdisplaytype"}));
    auto lines = log.lines().size();
    seeds.run_all(*tdb_->db, log.logger());
    EXPECT_EQ(log.lines().size(), lines) << "a second seeding changes nothing";
    EXPECT_EQ(fdb::objects<webservice::WebserviceStatus>().count(), 5);
    // A fixed row numbered 0 keeps its number.
    EXPECT_EQ(fdb::objects<failover::FailbackStatus>().get("id", Value(0)).name, "None");
    // The count backs up the check on row 0: some engines take an inserted 0 in a numbered column
    // as a request for the next number, which would move that row to another id.
    EXPECT_EQ(fdb::objects<failover::FailbackStatus>().count(), 13);
}

// The parameterised tests run only through this instantiation, once per engine, with engine_name
// supplying the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, ServerTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
