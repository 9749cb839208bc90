// Server services: heartbeat bounds, freeing a removed server's identity, slug selection, and the
// two importer requests against a ZeroMQ reply peer on loopback found through the site table.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <zmq.hpp>

#include "configs_fixture.hpp"
#include "framework/forms/model_forms.hpp"
#include "framework/rest/serializers.hpp"
#include "messaging/site_registry.hpp"
#include "messaging/zmq_context.hpp"
#include "options/models.hpp"
#include "organization/services.hpp"
#include "ownership/models.hpp"
#include "server/services.hpp"
#include "server/sync_data.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using nlohmann::json;
using namespace std::chrono_literals;

// SetUp puts this in the environment, and the importer test expects it back unchanged as the first
// frame of each request.
constexpr const char* kSecret = "server-services-secret";

// A reply socket on loopback that records what it receives and answers (or stays silent).
class ReplyPeer {
  public:
    // Binds and reads the address before any thread starts, because a ZeroMQ socket must not be
    // used from two threads at once; from then on loop() is its only user until the destructor has
    // joined. With answer false no thread exists, so a request can be sent to the address but is
    // neither read nor answered, and the requester has to run out its own wait.
    explicit ReplyPeer(bool answer, std::string reply = R"({"result": true})")
        : socket_(messaging::process_context(), zmq::socket_type::rep), reply_(std::move(reply)) {
        // Closing the socket drops replies that were not delivered, so a requester that has gone
        // away cannot hold up the shutdown of the process-wide context.
        socket_.set(zmq::sockopt::linger, 0);
        // Makes recv give up after 100 ms so that loop() gets back to its stop_ check; with a
        // blocking recv the join in the destructor would never return.
        socket_.set(zmq::sockopt::rcvtimeo, 100);
        // The wildcard lets the system choose a free port, so several peers can live at once; the
        // port actually bound is read back through last_endpoint.
        socket_.bind("tcp://127.0.0.1:*");
        address_ = socket_.get(zmq::sockopt::last_endpoint);
        if (answer) thread_ = std::thread([this] { loop(); });
    }
    ~ReplyPeer() {
        // The flag has to be set before the join, and the join has to finish before the members
        // the thread uses are destroyed. A silent peer has no thread, hence the joinable check.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& address() const { return address_; }
    // (secret frame, body) of every request received.
    std::vector<std::pair<std::string, std::string>> received() {
        // Returns a copy taken under the lock, so a test can go through it while the thread is
        // still recording.
        std::lock_guard lk(m_);
        return received_;
    }

  private:
    void loop() {
        while (!stop_) {
            zmq::message_t secret, body;
            // An empty result here means the receive timeout passed, not that a request came in;
            // nothing is recorded or answered for it.
            if (!socket_.recv(secret)) continue;
            std::string body_text;
            // A request of a single frame is still recorded, with an empty body, because the
            // second read happens only if the first frame announces more.
            if (secret.more() && socket_.recv(body)) body_text = body.to_string();
            {
                std::lock_guard lk(m_);
                // Recorded before the reply goes out, so a caller that has its reply in hand finds
                // the request in received() without waiting or polling.
                received_.emplace_back(secret.to_string(), body_text);
            }
            // A reply socket must alternate strictly between receiving and sending; skipping this
            // send would make the next recv fail.
            socket_.send(zmq::buffer(reply_), zmq::send_flags::none);
        }
    }
    zmq::socket_t socket_;
    std::string reply_;
    std::string address_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::pair<std::string, std::string>> received_;
};

// Fixture that runs each test once per database engine, with the site table in place and the
// importer channel set to a short wait.
class ServicesTest : public ConfigsDbTest {
  protected:
    // The secret goes into the environment before the base fixture is built, so everything that
    // reads it from that point on finds it.
    void SetUp() override {
        ::setenv("_KN_IPC_SECRET", kSecret, 1);
        ConfigsDbTest::SetUp();
        // Without a test database there is nothing to lease a session from, and with_sessions
        // dereferences tdb_ unchecked.
        if (!tdb_) return;
        with_sessions(
            [](const messaging::SessionProvider& s) { messaging::ensure_site_table(s()); });
        // Keeps the tests with a silent peer short: a request there ends only when a wait runs
        // out.
        set_importer_channel({.wait_ms = 300});
    }
    void TearDown() override {
        // The channel settings live outside the fixture, so they are put back to their defaults or
        // they would carry over into later tests.
        set_importer_channel({});
        ConfigsDbTest::TearDown();
    }
    // Leases one connection for the length of the call. The provider refers to the local lease, so
    // fn must not keep it or its sessions after returning.
    template <class F>
    void with_sessions(F&& fn) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        fn(s);
    }
    // Writes the listener's address into the site table under the name derived from the importer
    // id. The name is dereferenced without a check, so the id must be one that yields a name.
    void register_importer(std::int64_t importer_id, const std::string& address) {
        with_sessions([&](const messaging::SessionProvider& s) {
            messaging::register_site(
                *messaging::get_importer_site_name(std::to_string(importer_id)), address, s);
        });
    }
};

TEST_P(ServicesTest, HeartbeatBoundsWithOneMessage) {
    const std::string message =
        "ensure connection heartbeat value is greater than 5 and less than 86400";
    for (auto [value, valid] : std::vector<std::pair<long long, bool>>{
             {4, false}, {5, true}, {30, true}, {86400, true}, {86401, false}, {-5, false}}) {
        // Both ends of the range are valid: 5 and 86400 pass, 4 and 86401 do not. The same message
        // comes back for valid values too, so a caller has to look at the flag and not at whether
        // there is text.
        EXPECT_EQ(is_connection_heartbeat_valid(value), std::make_pair(valid, message)) << value;
    }
}

// The server form and the REST serializer refuse a heartbeat outside the range with the range's
// message, both from the field's bounds.
TEST_P(ServicesTest, HeartbeatFieldRefusesOutsideTheRangeOnFormAndApiAlike) {
    // The value 0 is only a way to get the message, which is the same for every value.
    const std::string message = is_connection_heartbeat_valid(0).second;
    const auto& field = Server::meta().field_or_throw("connectionHeartbeat");
    auto form_field = framework::forms::formfield_for(framework::forms::model_field_info(field));
    ASSERT_TRUE(form_field);
    framework::rest::ModelSerializer serializer(Server::meta());
    serializer.fields({"connectionHeartbeat"});
    for (auto [value, valid] : std::vector<std::pair<long long, bool>>{
             {4, false}, {5, true}, {86400, true}, {86401, false}, {-5, false}}) {
        // Stays empty if the form accepts the value, which is what the comparison below expects
        // for valid input.
        std::string on_page;
        try {
            form_field->clean({std::to_string(value)});
        } catch (const framework::forms::ValidationError& e) {
            on_page = e.messages().at(0);
        }
        std::string in_api;
        // A new record on each pass, so that the field's default of 30 is still there unless this
        // very value was written.
        Server record;
        try {
            serializer.validate_into(json{{"connectionHeartbeat", value}}, &record, true, {},
                                     fdb::Database::get());
        } catch (const framework::rest::ValidationError& e) {
            in_api = e.errors().at("connectionHeartbeat").at(0);
        }
        EXPECT_EQ(on_page, valid ? "" : message) << value;
        EXPECT_EQ(in_api, on_page) << value;
        // A refused value must leave the record untouched: 86401 gives the message and the
        // heartbeat stays 30, while 86400 is stored.
        EXPECT_EQ(record.connectionHeartbeat, valid ? value : 30) << value;
    }
}

// The three servers share address and user name, so the removed state is all that tells the first
// call which row to change.
TEST_P(ServicesTest, FreeingAnIdentityTouchesOnlyTheChosenRows) {
    Server live = server("live"), gone = server("gone"), other = server("other");
    for (Server* s : {&live, &gone, &other}) {
        s->address = "10.0.0.1";
        s->username = "admin";
        s->save();
    }
    // Removal keeps the row: it can still be reloaded by id below, and it still holds its user
    // name until the call frees it.
    fdb::remove(gone);
    // A connecting-in server with the same serial elsewhere is not selected by address.
    Server in = server("in");
    in.connectionType_id = 2;
    in.serial = "SN-1";
    in.save();

    // Only removed: the live twins keep their user name.
    EXPECT_EQ(
        modify_conflicting_server("10.0.0.1", "admin", organization::ROOT_GROUP_ID, "", 1, true),
        1);
    // The service changes rows in the database, not these objects, so each check reads the row
    // again; gone itself keeps its old time stamp for the comparison.
    auto reload = [](const Server& s) { return fdb::objects<Server>().get("id", Value(s.id)); };
    // The freed user name is replaced by the row's own slug.
    EXPECT_EQ(reload(gone).username, reload(gone).slug);
    EXPECT_EQ(reload(live).username, "admin");
    EXPECT_EQ(reload(other).username, "admin");
    EXPECT_GT(reload(gone).lastSaveOrUpdate, gone.lastSaveOrUpdate);
    // A new live server with the old user name no longer meets the removed one.
    EXPECT_EQ(fdb::deleted<Server>().filter("username", Value("admin")).count(), 0);

    // All rows, by serial for the other connection type.
    EXPECT_EQ(modify_conflicting_server("", "", organization::ROOT_GROUP_ID, "SN-1", 2, false), 1);
    EXPECT_EQ(reload(in).username, reload(in).slug);
    EXPECT_EQ(
        modify_conflicting_server("10.0.0.1", "admin", organization::ROOT_GROUP_ID, "", 1, false),
        2);
    // The last call covers removed and live rows alike, yet counts 2 and not 3: the removed
    // server's user name became its slug in the first call, so only live and other still match
    // "admin".
    EXPECT_EQ(reload(live).username, reload(live).slug);
}

TEST_P(ServicesTest, SlugSelectionKeepsListOrderAndOnlyParsesTheText) {
    std::vector<Server> list = {server("a"), server("b"), server("c")};
    // The text names c before a, but the result comes back as a, c: the order is that of the
    // server list, and the text only says which ones to keep.
    const std::string text = "['" + list[2].slug + "', '" + list[0].slug + "']";
    auto picked = get_filtered_server_list_from_slugs(list, text);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].id, list[0].id);
    EXPECT_EQ(picked[1].id, list[2].id);
    // Braces and double quotes are accepted as well as the bracketed, single-quoted form.
    EXPECT_EQ(get_filtered_server_list_from_slugs(list, "{\"" + list[1].slug + "\"}")[0].id,
              list[1].id);

    // Text that holds code is read as text: nothing runs, nothing matches a slug.
    CapturedLog log;
    for (const std::string& code : std::vector<std::string>{
             "__import__('os').system('touch /tmp/kn-pwned')", "[" + list[0].slug + ".__class__]",
             "[x for x in ()]", "(lambda: 1)()"}) {
        EXPECT_TRUE(get_filtered_server_list_from_slugs(list, code, log.logger()).empty()) << code;
    }
    EXPECT_FALSE(fs::exists("/tmp/kn-pwned"));
    // The refused text itself reaches the log, here that of the last case.
    EXPECT_THAT(log.lines().back(), ::testing::HasSubstr("lambda"));

    list[1].mac = "00:11:22:33:44:55";
    // The address has to match in full; a leading part of it finds nothing.
    EXPECT_EQ(find_server_with_mac_in_list(list, "00:11:22:33:44:55")->id, list[1].id);
    EXPECT_FALSE(find_server_with_mac_in_list(list, "00:11:22:33:44"));
}

TEST_P(ServicesTest, ImporterRequestsCarryTheExactMessageAndTheSecret) {
    ReplyPeer peer(true);
    register_importer(1, peer.address());
    Server s = server("R1");
    // Set on the object only and never saved, so the 45 in the second request shows that the value
    // is taken from the server passed in and not from the database.
    s.connectionHeartbeat = 45;

    auto reply = update_server_description(s, "Lobby recorder");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"result", true}}));
    reply = apply_network_inactivity_interval(s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"result", true}}));

    auto got = peer.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, kSecret);
    // Compared as parsed JSON, so key order and spacing do not matter, but a missing or additional
    // key fails.
    EXPECT_EQ(json::parse(got[0].second),
              (json{{"type", "server_action"},
                    {"function_name", "update_server_description"},
                    {"kwargs", {{"server_id", s.id}, {"description", "Lobby recorder"}}}}));
    EXPECT_EQ(got[1].first, kSecret);
    EXPECT_EQ(json::parse(got[1].second),
              (json{{"type", "server_action"},
                    {"function_name", "update_discovery_timeout"},
                    {"kwargs", {{"server_id", s.id}, {"timeout", 45}}}}));
}

TEST_P(ServicesTest, SnapshotRequestNamesItsTimeAndTakesTheBase64PartOfTheDataUrl) {
    const std::string good = R"({"result": true, "data": "data:image/jpeg;base64,QUJD"})";
    ReplyPeer peer(true, good);
    register_importer(3, peer.address());
    const auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = now_ms();
    // The 4 and 2 travel as server_id and server_device_guid, 17 appears only in the request
    // identifier, 3 picks the importer, the absent value becomes a null keep_stream and 1 becomes
    // the timeout. The result is what follows the comma in the data URL.
    EXPECT_EQ(make_image_request(4, 17, 2, 3, std::nullopt, 1), "QUJD");
    const auto after = now_ms();
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    const json sent = json::parse(got[0].second);
    EXPECT_EQ(sent["type"], "server_action");
    EXPECT_EQ(sent["function_name"], "get_single_jpeg");
    const std::string identifier = sent["kwargs"]["request_identifier"];
    ASSERT_EQ(identifier.rfind("ai_snap_4_17_", 0), 0u) << identifier;
    // The prefix "ai_snap_4_17_" is 13 characters long, so the rest is the time in milliseconds,
    // which must lie between the two clock readings around the call.
    const auto stamp = std::stoll(identifier.substr(13));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    json kwargs = sent["kwargs"];
    // The identifier changes with the clock; with it taken out, the remaining arguments can be
    // compared as a whole.
    kwargs.erase("request_identifier");
    EXPECT_EQ(kwargs, (json{{"server_id", 4},
                            {"server_device_guid", 2},
                            {"quality", 80},
                            {"aspect_ratio", 1.77},
                            {"keep_stream", nullptr},
                            {"width", nullptr},
                            {"height", nullptr},
                            {"timeout", 1.0}}));

    // Replies without an image give nothing.
    for (const char* reply : {R"({"result": false, "error": "no_image"})",
                              R"({"result": true, "data": "no comma here"})", R"({"result": true})",
                              R"({"result": "true", "data": "a,b"})"}) {
        // The last case has a comma in its data and still gives nothing, because its result is the
        // string "true" and not the boolean.
        SCOPED_TRACE(reply);
        ReplyPeer other(true, reply);
        register_importer(5, other.address());
        EXPECT_EQ(make_image_request(4, 17, 2, 5, true, 1), "");
    }
    ReplyPeer silent(false);
    register_importer(6, silent.address());
    // A listener that does not answer and an importer with no listener both end in an empty
    // string, so a caller of this function cannot tell them apart.
    EXPECT_EQ(make_image_request(4, 17, 2, 6, true, 0.3), "");
    EXPECT_EQ(make_image_request(4, 17, 2, 9, true, 0.3), "");  // no listener registered
}

TEST(SnapshotResolution, TheLargestSizeWithTheRatioInside1920By1080) {
    // The width is cut, not rounded: 1080 times 1.77 is 1911.6 and gives 1911. A ratio of 2.0 is
    // too wide for the full height, so the width stays 1920 and the height becomes 960. Zero,
    // negative and absent ratios fall back to the full size.
    const std::vector<std::pair<std::optional<double>, std::pair<int, int>>> cases = {
        {1.77, {1911, 1080}},      {2.0, {1920, 960}},   {4.0 / 3.0, {1440, 1080}},
        {0.0, {1920, 1080}},       {-1.0, {1920, 1080}}, {std::nullopt, {1920, 1080}},
        {16.0 / 9.0, {1920, 1080}}};
    for (const auto& [ratio, size] : cases) {
        SCOPED_TRACE(ratio ? std::to_string(*ratio) : "none");
        EXPECT_EQ(_get_resolution(ratio), size);
    }
}

TEST_P(ServicesTest, UnregisteredImporterGetsNothingSilentOneGivesAnEmptyReply) {
    ReplyPeer peer(true);
    register_importer(1, peer.address());
    Server s = server("R1");
    s.importer_id = 7;  // no listener registered for this importer
    EXPECT_EQ(update_server_description(s, "x"), std::nullopt);
    EXPECT_EQ(apply_network_inactivity_interval(s), std::nullopt);
    // The request for importer 7 must not be sent to importer 1 instead, although that one is
    // listening.
    EXPECT_TRUE(peer.received().empty());

    ReplyPeer silent(false);
    register_importer(8, silent.address());
    s.importer_id = 8;
    auto reply = apply_network_inactivity_interval(s);
    // No listener gives no value at all, while a listener that stays silent gives a value that is
    // empty; callers can tell the two apart.
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->empty());
}

TEST_P(ServicesTest, SynchronisationInputsShareOneQueueAndOneMapPerProcess) {
    struct Role {
        std::string name;
    };
    using Data = UserManagementSyncData<Role, std::function<int()>>;
    Data first, second;
    // Compares the pointers: two default-made objects hold the very same queue, so a callback put
    // through one can be taken through the other.
    EXPECT_EQ(first.server_callback_queue, second.server_callback_queue);
    first.server_callback_queue->put([] { return 7; });
    auto taken = second.server_callback_queue->get_nowait();
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)(), 7);

    // Replacing the pointer affects that one object only; the shared queue stays with the others.
    auto own = std::make_shared<Data::CallbackQueue>();
    Data third;
    third.server_callback_queue = own;
    EXPECT_NE(third.server_callback_queue, first.server_callback_queue);

    // The map outlives each test, so it may hold entries from elsewhere; the test relies only on
    // its own key being absent.
    EXPECT_TRUE(Data::previous_group_id_to_server_id_list().empty() ||
                !Data::previous_group_id_to_server_id_list().count(424242));
    Data::previous_group_id_to_server_id_list()[424242] = {1, 2};
    EXPECT_EQ(previous_group_id_to_server_id_list().at(424242), (std::vector<std::int64_t>{1, 2}));
    // This test runs again for the next engine in the same process, and the check for an absent
    // key would fail there if the entry stayed.
    previous_group_id_to_server_id_list().erase(424242);
}

// Also covers the ServicesTest case further down, since the parameters are applied when the tests
// are registered at startup. SnapshotResolution is a plain test and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, ServicesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing

namespace kestrane::server::testing {
namespace {

// A deleted user's recorders, as the organization model asks for them when it sends the
// removal requests: the live recorders directly in each of the user's membership groups, by the
// importer that serves them, with the owner name of that group.
TEST_P(ServicesTest, TheOrganizationModelFindsAGroupsLiveRecordersByImporter) {
    options::Importer second;
    second.id = 2;
    fdb::save(second, {.force_insert = true});
    auto north = organization::EnterpriseGroup{};
    north.name = "north";
    organization::insert_group(north, organization::ROOT_GROUP_ID);
    auto below = organization::EnterpriseGroup{};
    below.name = "below";
    organization::insert_group(below, north.id);
    Server main_one = server("N1", north.id);
    Server other = server("N2", north.id);
    other.importer_id = 2;
    other.save();
    Server removed = server("N3", north.id);
    removed.importer_id = 2;
    removed.save();
    // Saved with importer 2 first, so its absence from the result comes from the removal and not
    // from a different importer.
    fdb::remove(removed);
    server("B1", below.id);  // a subgroup's recorder is not the group's own
    // Lies outside the user's group, so it must not show up under importer 1 next to N1.
    server("R1");

    organization::UserRole role;
    role.name = "Night Shift";
    fdb::save(role);
    auto leaving = user("leaving");
    organization::Membership m;
    m.user_id = leaving.id;
    m.group_id = north.id;
    m.userRole_id = role.id;
    fdb::save(m);

    auto map = organization::get_server_users_to_remove_for_deleted_enterprise_user(leaving);
    const auto owner = ownership::get_ktr_ownership_guid(std::to_string(north.id));
    using Users = std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>>;
    // The outer key is the importer, the inner one the server, and each entry pairs the user name
    // with the owner. Both recorders carry the same owner because it is derived from the group's
    // id. The whole map is compared, so a stray N3, B1 or R1 would fail the test.
    EXPECT_EQ(map, (organization::UsersToRemove{{1, Users{{main_one.id, {{"leaving", owner}}}}},
                                                {2, Users{{other.id, {{"leaving", owner}}}}}}));
}

}  // namespace
}  // namespace kestrane::server::testing
