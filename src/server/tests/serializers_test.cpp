// Adding and editing recorders through the REST serializers, on every engine.
#include <cstdlib>

#include "framework/rest/viewsets.hpp"
#include "server/serializers.hpp"
#include "server/services.hpp"
#include "server_fixture.hpp"

namespace kestrane::server::testing {
namespace {

using json = nlohmann::json;
namespace rest = framework::rest;

// Drives create_server() and update_server() with JSON bodies and checks the outcome mostly on the
// row read back from the database, not on the object returned. SetUp() puts the password key and a
// stand-alone importer channel in place before a test stores a recorder. body() supplies valid
// credentials, and refusal() turns a thrown API error into a status and body that can be compared.
// The last test covers the reading side, where the add and edit serializers must show one recorder
// identically.
class ServerSerializerTest : public ServerDbTest {
  protected:
    // The final argument of setenv makes it overwrite a key already in the environment, so the
    // tests do not depend on the shell they run from. The key is set before the base set-up and
    // before a password is stored.
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        ServerDbTest::SetUp();
        // No importer listens here: what an edit sends to the recorder goes nowhere.
        set_importer_channel({.address_of = [](const std::string&) -> std::optional<std::string> {
                                  return std::nullopt;
                              },
                              .secret = [] { return std::string("secret"); }});
    }
    void TearDown() override {
        // Replaces the callbacks installed by SetUp() with an empty channel, so they do not stay
        // in place after the test.
        set_importer_channel({});
        ServerDbTest::TearDown();
    }

    static json body(json extra) {
        // These are defaults: update() overwrites a key that extra also holds, so passing username
        // "other" yields that user name with password "pw".
        json b = {{"username", "admin"}, {"password", "pw"}};
        b.update(extra);
        return b;
    }
    // The refusal of `fn` as {status, body}; {0, null} when it went through.
    template <class F>
    static std::pair<int, json> refusal(F&& fn) {
        // Only ApiError becomes a result; another kind of exception passes through and fails the
        // test.
        try {
            fn();
        } catch (const rest::ApiError& e) {
            return {e.status(), e.body()};
        }
        return {0, nullptr};
    }
    static long long rows() { return fdb::objects<Server>().count(); }

    rest::SerializerContext ctx_;
};

TEST_P(ServerSerializerTest, AddChoosesHowTheRecorderIsReached) {
    struct Case {
        json given;
        std::int64_t type, status;
        std::string address, serial;
        std::int32_t port;
    };
    // An address gives type 1 and status 1, even with a serial beside it. A serial alone gives
    // type 2 and status -1, and is stored as the address too. A missing or empty port becomes
    // 22609, and the string "4000" is stored as the number 4000.
    const Case cases[] = {
        {{{"address", "10.0.0.5"}, {"serial", "SN1"}}, 1, 1, "10.0.0.5", "SN1", 22609},
        {{{"address", "rec.example"}, {"port", "4000"}}, 1, 1, "rec.example", "", 4000},
        {{{"serial", "SN2"}}, 2, -1, "SN2", "SN2", 22609},
        {{{"serial", "SN3"}, {"port", ""}}, 2, -1, "SN3", "SN3", 22609},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.dump());
        const Server made = create_server(body(c.given), ctx_);
        auto stored = fdb::objects<Server>().filter("id", fdb::Value(made.id)).first();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->connectionType_id, c.type);
        EXPECT_EQ(stored->serverStatus_id, c.status);
        EXPECT_EQ(stored->address, c.address);
        EXPECT_EQ(stored->serial, c.serial);
        EXPECT_EQ(stored->port, c.port);
        EXPECT_EQ(stored->importer_id, 1);
        ASSERT_TRUE(stored->password);
        // The password is stored in another form than it was given, and clearpassword() must
        // recover the original.
        EXPECT_NE(*stored->password, "pw");
        EXPECT_EQ(stored->clearpassword(), "pw");
    }
}

TEST_P(ServerSerializerTest, AddPreChecksRefuseBeforeAnythingIsStored) {
    // Empty strings are refused just like missing keys. The empty object gets its own message
    // instead of the one about credentials, so that check comes first.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "POST data not privided"},
        {{{"password", "pw"}, {"address", "a"}}, "username and password are required"},
        {{{"username", ""}, {"password", "pw"}, {"address", "a"}},
         "username and password are required"},
        {{{"username", "u"}, {"password", ""}, {"address", "a"}},
         "username and password are required"},
        {{{"username", "u"}, {"password", "pw"}}, "an address or serial must be provided"},
        {{{"username", "u"}, {"password", "pw"}, {"address", ""}, {"serial", ""}},
         "an address or serial must be provided"},
    };
    for (const auto& [given, text] : cases) {
        SCOPED_TRACE(given.dump());
        auto [status, reply] = refusal([&] { create_server(given, ctx_); });
        EXPECT_EQ(status, 400);
        EXPECT_EQ(reply, (json{{"detail", text}}));
    }
    EXPECT_EQ(rows(), 0);
}

TEST_P(ServerSerializerTest, LiveDuplicatesAreRefusedPerConnectionType) {
    create_server(body({{"address", "10.0.0.5"}}), ctx_);
    create_server(body({{"serial", "SN1"}}), ctx_);
    // The second case spells out the port that the first add received by default and brings a new
    // serial. It is still a duplicate, because for type 1 the serial is not part of the
    // comparison.
    const std::pair<json, std::string> refused[] = {
        {{{"address", "10.0.0.5"}}, "address, port, username and group must be unique"},
        {{{"address", "10.0.0.5"}, {"port", "22609"}, {"serial", "other"}},
         "address, port, username and group must be unique"},
        {{{"serial", "SN1"}}, "serial and group must be unique"},
    };
    for (const auto& [given, text] : refused) {
        SCOPED_TRACE(given.dump());
        auto [status, reply] = refusal([&] { create_server(body(given), ctx_); });
        EXPECT_EQ(status, 400);
        EXPECT_EQ(reply, (json{{"detail", text}}));
    }
    EXPECT_EQ(rows(), 2);
    // One identifying value apart is another recorder; the serial of a recorder dialled by this
    // system does not identify it.
    const json distinct[] = {{{"address", "10.0.0.5"}, {"port", "4000"}},
                             {{"address", "10.0.0.5"}, {"username", "other"}},
                             {{"address", "10.0.0.6"}, {"serial", "SN1"}}};
    // The last body reuses SN1, held by a type 2 recorder, but its address makes it type 1, so the
    // serial does not clash.
    for (const auto& given : distinct) {
        SCOPED_TRACE(given.dump());
        auto [status, reply] = refusal([&] { create_server(body(given), ctx_); });
        EXPECT_EQ(status, 0) << reply.dump();
    }
    // Two recorders from the start plus the three distinct ones; the refused adds left nothing
    // behind.
    EXPECT_EQ(rows(), 5);
}

TEST_P(ServerSerializerTest, AnEditKeepingItsOwnValuesPassesOneTakingAnothersDoesNot) {
    Server a = create_server(body({{"address", "10.0.0.5"}}), ctx_);
    Server b = create_server(body({{"address", "10.0.0.6"}}), ctx_);
    Server c = create_server(body({{"serial", "SN1"}}), ctx_);
    Server d = create_server(body({{"serial", "SN2"}}), ctx_);

    // The duplicate check must leave out the row being edited, or sending a recorder's own values
    // back would be refused. The full edit covers the address rule, the partial one below the
    // serial rule.
    EXPECT_NO_THROW(
        update_server(a, body({{"address", "10.0.0.5"}, {"port", 22609}}), false, ctx_));
    EXPECT_NO_THROW(update_server(c, {{"serial", "SN1"}}, true, ctx_));

    // Just the address is sent. The clash with the first recorder arises because port, user name
    // and group come from the stored row, where they are equal.
    auto [s1, r1] = refusal([&] { update_server(b, {{"address", "10.0.0.5"}}, true, ctx_); });
    EXPECT_EQ(s1, 400);
    EXPECT_EQ(r1, (json{{"detail", "address, port, username and group must be unique"}}));
    // A type-2 recorder keeps its serial but not an address: the serial edit is what counts.
    auto [s2, r2] = refusal([&] { update_server(d, {{"serial", "SN1"}}, true, ctx_); });
    EXPECT_EQ(s2, 400);
    EXPECT_EQ(r2, (json{{"detail", "serial and group must be unique"}}));
    EXPECT_EQ(fdb::objects<Server>().filter("id", fdb::Value(b.id)).first()->address, "10.0.0.6");
}

TEST_P(ServerSerializerTest, AddingARemovedRecorderAgainRevivesItsRow) {
    const Server first = create_server(body({{"address", "10.0.0.5"}, {"name", "old"}}), ctx_);
    Server stored = *fdb::objects<Server>().filter("id", fdb::Value(first.id)).first();
    stored.remove();
    // Gives the removed recorder an event, so that the count further down can show whether its
    // history stays attached to the row after the revival.
    event(stored, fdb::objects<ServerEventType>().order_by({"id"}).first()->id, fdb::now());

    const Server again = create_server(body({{"address", "10.0.0.5"}, {"name", "new"}}), ctx_);
    EXPECT_EQ(again.id, first.id);
    // Reviving keeps the id, so existing references still resolve, but assigns a new slug; the old
    // one no longer matches the stored row.
    EXPECT_NE(again.slug, first.slug);
    EXPECT_EQ(rows(), 1);
    auto revived = fdb::objects<Server>().filter("id", fdb::Value(first.id)).first();
    ASSERT_TRUE(revived);
    // Clearing removalDate is what makes the recorder live again, and the other values come from
    // the new request, as the name shows.
    EXPECT_FALSE(revived->removalDate);
    EXPECT_EQ(revived->name, "new");
    EXPECT_EQ(revived->slug, again.slug);
    EXPECT_EQ(fdb::objects<ServerEvent>().filter("server", fdb::Value(first.id)).count(), 1);

    // A removed recorder dialling in comes back by its serial; another group's does not count.
    const Server listening = create_server(body({{"serial", "SN9"}}), ctx_);
    Server l = *fdb::objects<Server>().filter("id", fdb::Value(listening.id)).first();
    l.remove();
    // Sent without an address, this add is type 2, so the removed row is found by its serial and
    // its id is returned again.
    EXPECT_EQ(create_server(body({{"serial", "SN9"}}), ctx_).id, listening.id);
}

TEST_P(ServerSerializerTest, HeartbeatBoundsAreInclusive) {
    const std::string text =
        "ensure connection heartbeat value is greater than 5 and less than 86400";
    Server s = create_server(body({{"address", "10.0.0.5"}}), ctx_);
    // The accepted range is 5 to 86400 with both ends included; 4 and 86401 fall just outside it.
    // The quoted value shows that a number sent as a string is held to the same bounds.
    const std::pair<json, bool> cases[] = {
        {5, true}, {86400, true}, {4, false}, {86401, false}, {"86401", false}};
    int n = 0;
    for (const auto& [value, accepted] : cases) {
        SCOPED_TRACE(value.dump());
        // Unlike the duplicate refusals, this one is nested under the name of the field.
        const json refused = {{"connectionHeartbeat", {{"detail", text}}}};
        auto [add_status, add_reply] = refusal([&] {
            create_server(
                body({{"address", "h" + std::to_string(n++)}, {"connectionHeartbeat", value}}),
                ctx_);
        });
        auto [edit_status, edit_reply] = refusal([&] {
            // When the edit throws, the assignment does not take place. The last accepted value is
            // 86400, which is why the row must still hold it after the three refusals.
            s = update_server(s, {{"connectionHeartbeat", value}}, true, ctx_);
        });
        if (accepted) {
            EXPECT_EQ(add_status, 0) << add_reply.dump();
            EXPECT_EQ(edit_status, 0) << edit_reply.dump();
        } else {
            EXPECT_EQ(add_status, 400);
            EXPECT_EQ(add_reply, refused);
            EXPECT_EQ(edit_status, 400);
            EXPECT_EQ(edit_reply, refused);
        }
    }
    EXPECT_EQ(fdb::objects<Server>().filter("id", fdb::Value(s.id)).first()->connectionHeartbeat,
              86400)
        << "a refused edit stores nothing";
}

TEST_P(ServerSerializerTest, EditKeepsWhatTheRequestMayNotChange) {
    Server dialled =
        create_server(body({{"address", "10.0.0.5"}, {"serial", "SN1"}, {"name", "n"}}), ctx_);
    Server listening = create_server(body({{"serial", "SN2"}}), ctx_);
    // Copied before the edits, so that the stored form can be compared afterwards without
    // decrypting it.
    const std::string cipher = *dialled.password;

    // One request mixes four outcomes: the port is stored, while the serial, the name and, because
    // it is sent empty, the password keep their stored values.
    update_server(dialled,
                  {{"serial", "changed"}, {"name", "renamed"}, {"password", ""}, {"port", 4000}},
                  true, ctx_);
    // A type 2 recorder carries its serial as its address, so the address sent here is dropped
    // without an error and SN2 remains.
    update_server(listening, {{"address", "10.9.9.9"}}, true, ctx_);

    auto d = *fdb::objects<Server>().filter("id", fdb::Value(dialled.id)).first();
    EXPECT_EQ(d.serial, "SN1");
    EXPECT_EQ(d.name, "n") << "a rename goes to the recorder, not to the stored row";
    EXPECT_EQ(d.password, cipher);
    EXPECT_EQ(d.port, 4000);
    auto l = *fdb::objects<Server>().filter("id", fdb::Value(listening.id)).first();
    EXPECT_EQ(l.address, "SN2");

    // The counterpart to the empty password above: a value that is not empty does replace the
    // stored one.
    update_server(d, {{"password", "new"}}, true, ctx_);
    EXPECT_EQ(fdb::objects<Server>().filter("id", fdb::Value(d.id)).first()->clearpassword(),
              "new");

    // A blank name is no name for the recorder either: refused before anything is sent.
    try {
        // The explicit failure on the next line is needed because an edit that returned normally
        // would skip the catch block and let the test pass.
        update_server(d, {{"name", ""}}, true, ctx_);
        ADD_FAILURE() << "a blank name went through";
    } catch (const rest::ValidationError& e) {
        EXPECT_EQ(e.to_json(), (json{{"name", {"This field may not be blank."}}}));
    }
}

// An edit that leaves the address of a dialled recorder, the serial of one that dials in or the
// user name empty keeps the stored value.
TEST_P(ServerSerializerTest, EmptyIdentifyingValuesKeepTheStoredOnes) {
    Server dialled = create_server(body({{"address", "10.0.0.5"}}), ctx_);
    Server listening = create_server(body({{"serial", "SN2"}}), ctx_);
    // Runs the same bodies as a partial and as a full edit. The rows are read again on each pass,
    // so the second starts from what the first one stored.
    for (bool partial : {true, false}) {
        update_server(*fdb::objects<Server>().filter("id", fdb::Value(dialled.id)).first(),
                      {{"address", ""}, {"username", ""}, {"group_id", 1}}, partial, ctx_);
        // A null user name counts as empty here, just like the empty string in the edit above.
        update_server(*fdb::objects<Server>().filter("id", fdb::Value(listening.id)).first(),
                      {{"serial", ""}, {"username", nullptr}, {"group_id", 1}}, partial, ctx_);
        auto d = *fdb::objects<Server>().filter("id", fdb::Value(dialled.id)).first();
        EXPECT_EQ(d.address, "10.0.0.5") << partial;
        EXPECT_EQ(d.username, "admin") << partial;
        auto l = *fdb::objects<Server>().filter("id", fdb::Value(listening.id)).first();
        EXPECT_EQ(l.serial, "SN2") << partial;
        EXPECT_EQ(l.address, "SN2") << partial;
        EXPECT_EQ(l.username, "admin") << partial;
    }
}

// The add and edit answers show a recorder alike, its numbers as numbers.
TEST_P(ServerSerializerTest, RepresentationsShowTheSameValuesAndNumbersAsNumbers) {
    Server s = create_server(body({{"address", "10.0.0.5"}, {"dynamicDNS", true}}), ctx_);
    const json shown = rest::DynamicFieldsModelSerializer(ServerSerializer()).data(s);
    const json edited = rest::DynamicFieldsModelSerializer(ServerUpdateSerializer()).data(s);
    EXPECT_EQ(shown["port"], 22609);
    EXPECT_EQ(edited["port"], 22609);
    // JSON equality treats 22609 and 22609.0 as the same value, so the type is checked separately
    // to make sure these fields are integers.
    for (const char* number : {"port", "connectionHeartbeat", "connectionType", "group_id"}) {
        EXPECT_TRUE(shown[number].is_number_integer()) << number << ": " << shown[number];
        EXPECT_TRUE(edited[number].is_number_integer()) << number << ": " << edited[number];
    }
    EXPECT_EQ(shown["dynamicDNS"], true);
    // The status is shown by its label, whereas the connection type stays a plain id.
    EXPECT_EQ(shown["serverStatus"], "Locating");
    EXPECT_EQ(shown["connectionType"], 1);
    EXPECT_EQ(shown["group_id"], organization::ROOT_GROUP_ID);
    EXPECT_FALSE(shown.contains("password"));
    // Full equality carries the checks made on the add answer over to the edit answer, including
    // the absence of the password.
    EXPECT_EQ(shown, edited);
}

// Repeats the suite for every engine returned by all_engines(), with engine_name labelling the
// runs.
INSTANTIATE_TEST_SUITE_P(Engines, ServerSerializerTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
