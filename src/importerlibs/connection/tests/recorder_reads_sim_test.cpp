// The recorder reader's users, ownership, indicator, frame and outbound-connection reads against
// a simulated recorder, with fake streaming and proxy listeners registered in the site table.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "cache_fixture.hpp"
#include "fake_service.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/recorder_users.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"
#include "sim_process.hpp"
#include "standin_hooks.hpp"
#include "utils/helpers.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zqsim::testing::SimProcess;

// One value serves three places in connect(): the recorder's adminPassword, the admin user added
// to its state, and the clear password in the server row. The importer logs in with the last of
// them, so they have to agree.
const char* kAdminPassword = "sim-admin-secret";
// Shared by both ends of the messaging: SetUp puts it in the environment, connect() gives it to
// the importer process, and each fake service gets it as well.
const char* kSecret = "reader-test-secret";
const char* kOwn = "KTR-READER-TEST";  // this installation's ownership name here
const char* kRole = "5e0b0000-0000-4000-8000-000000000001";
// Appears in the ownership data but never among the recorder's groups, which is what makes its
// ownership an orphan.
const char* kOrphanRole = "5e0b0000-0000-4000-8000-0000000000ff";
const char* kZeroGuid = "00000000-0000-0000-0000-000000000000";

// The connection's pipeline is not under test: it takes the callbacks and writes nothing.
class IdlePipeline : public RecorderEventPipeline {
  public:
    bool has_db_write_queue() const override { return true; }
    // Reports each callback as handled and drops it, so the reads in these tests are the ones a
    // test asks for through the reader, besides what the importer process does on its own.
    bool handle_event_callback(zqapi::ZQAPI_ParamType, const zqapi_binding::CallbackValue&,
                               const zqapi_binding::CallbackPayload&, size_t,
                               const std::optional<std::string>&) override {
        return true;
    }
    void raise_status_event(int) override {}
    bool enqueue_batched_events() override { return false; }
    void hand_back_to_main_importer() override {}
};

// Runs a simulated recorder, an importer process connected to it and a reader over that
// connection. A test calls connect() first, since it fills the host, the reader and the ids that
// the other helpers need. It then calls the reader directly and compares the result with the
// simulator's own state or with what a fake service received. patch() changes the recorder between
// cases, so one connection can serve a whole table of them.
class RecorderReadsSimTest : public CacheDbTest {
  protected:
    // Runs once for the suite. The variable is set ahead of loading the module, so it is already
    // in place for whatever the load looks at.
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zqapi::load_session_module(KN_STANDIN_DIR);
    }
    // The environment is complete before the base fixture, the simulator and the importer start.
    // With the zone fixed to UTC, the timestamps expected in the live frame test do not depend on
    // the machine; tzset() makes the C library take up the changed TZ.
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        ::setenv(messaging::kInstallationSecretEnv, kSecret, 1);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // Makes kOwn the name this installation compares owners with, so ownership data holding
        // kOwn counts as ours and another name as foreign. TearDown takes the override back.
        set_default_owner_name_for_tests(std::string(kOwn));
        CacheDbTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check a
        // simulator would still be started for a skipped test.
        if (IsSkipped()) return;
        sim_ = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM);
    }
    // Takes things down in reverse order of use: the reader works on a connection the host owns,
    // the host talks to the simulator, and both use the database that the base fixture closes. The
    // host is missing when a test was skipped or failed before connect() made it, hence the check.
    void TearDown() override {
        reader_.reset();
        if (host_) host_->stop();
        host_.reset();
        sim_.reset();
        CacheDbTest::TearDown();
        set_default_owner_name_for_tests(std::nullopt);
        ::unsetenv(messaging::kInstallationSecretEnv);
    }

    // A connected recorder with `state` (its admin user added), its full configuration loaded,
    // and the reader over its connection.
    ZqapiEventFunctions& connect(json state, int cameras = 1) {
        // A state without a users key is passed on as it is. Where there is one, the count grows
        // by one: four users listed in a test are read back as five.
        if (state.contains("users")) {
            state["users"].push_back(
                {{"username", "admin"}, {"password", kAdminPassword}, {"role", 5}});
        }
        auto started = sim_->Must({{"cmd", "start"},
                                   {"recorders",
                                    {{{"serial", "SIM-R"},
                                      {"cameras", cameras},
                                      {"adminPassword", kAdminPassword},
                                      {"state", state}}}}})["recorders"];
        sim_id_ = started[0]["id"];
        server::Server s = served("r");
        s.address = "127.0.0.1";
        // The simulator reports the port in its answer to the start command, so the recorder has
        // to be running before the server row can be written.
        s.port = started[0]["port"].get<int>();
        s.serial = "SIM-R";
        s.username = "admin";
        s.set_clearpassword(kAdminPassword);
        s.connectionType_id = 1;
        s.save();
        // Taken after save(), when the row has its id. The session lookup, the connection lookup
        // and the expected server ids in the tests all go by it.
        server_id_ = s.id;
        // The server row is already in the database here, so the cache and the importer process
        // made next can find it from their first pass.
        make_cache();
        ImporterHooks hooks;
        hooks.make_connection =
            ZqapiServerConnectionImpl::maker([](std::int64_t, ZqapiServerConnectionImpl&) {
                return std::make_unique<IdlePipeline>();
            });
        hooks.process_sockets = [this] { zqapi::ProcessZQAPISockets(logger_); };
        hooks.clean_all_server_connections = CleanAllServerConnections;
        hooks.close_socket_selector = zqapi::close_socket_selector;
        ImporterProcessOptions o;
        o.secret = kSecret;
        // The short intervals let a new row or a retried connection be taken up many times within
        // the 60 seconds allowed below.
        o.row_check_interval = 100ms;
        o.reconnect_delay = 300ms;
        // The outbound connections test looks up the importer's site name for "1", so the two have
        // to stay the same.
        o.importer_id = 1;
        host_ = std::make_unique<ImporterProcess>(*cache_, nullptr, std::move(hooks),
                                                  make_run_db_query(*tdb_->db), logger_, o);
        host_->start();
        const auto until = std::chrono::steady_clock::now() + 60s;
        // The session being registered is not enough: its full configuration must be loaded and
        // the cache must know its importer id before a test may read. The loop runs the host's
        // passes from this thread until all three hold or the time is up.
        auto loaded = [&] {
            auto session = registered_session(server_id_);
            return session && session->is_full_config_loaded() && cache_->importerId();
        };
        while (!loaded() && std::chrono::steady_clock::now() < until) host_->run_pass();
        // An ASSERT cannot be used in a function that returns a value, so after a timeout the
        // failure is recorded and the code goes on to the lookup below.
        EXPECT_TRUE(loaded());
        // The cast is to a reference, so a connection of another type throws std::bad_cast here
        // and does not give the reader a null.
        reader_ = std::make_unique<ZqapiEventFunctions>(
            server_id_,
            dynamic_cast<ZqapiServerConnectionImpl&>(*host_->connections().at(server_id_)));
        return *reader_;
    }
    void patch(json state) {
        sim_->Must({{"cmd", "patch"}, {"id", sim_id_}, {"notify", false}, {"state", state}});
    }
    json state() { return sim_->Must({{"cmd", "state"}, {"id", sim_id_}})["state"]; }
    // The count runs from the recorder's start and includes requests made while connecting, so
    // tests compare it before and after a step. An operation not yet received counts as 0.
    long received(const std::string& op) { return state()["recorder"]["received"].value(op, 0L); }
    // type -> (level, enabled) as the recorder holds them.
    std::map<int, std::pair<int, int>> indicators() {
        std::map<int, std::pair<int, int>> out;
        // The state needs a name of its own: looping directly over state()["indicators"] would
        // refer into a temporary that is destroyed before the first step of the loop.
        const json now = state();
        for (const auto& i : now["indicators"])
            out[i["type"].get<int>()] = {i["level"].get<int>(), i["enabled"].get<int>()};
        return out;
    }

    // Declared in order of use, so that even without TearDown the reader would be destroyed before
    // the host and the host before the simulator.
    std::unique_ptr<SimProcess> sim_;
    json sim_id_;
    std::int64_t server_id_ = 0;
    std::unique_ptr<ImporterProcess> host_;
    std::unique_ptr<ZqapiEventFunctions> reader_;
};

// The fifteen indicator types the installation owns.
std::vector<int> owned_types() {
    // Read from the importer's own table, so a type added there enters the expectations without a
    // change here. The levels in the table are not used.
    std::vector<int> out;
    for (const auto& [type, level] : ZQAPI_INDICATOR_TYPES_TO_OWN_TO_ERROR_LEVEL_MAP())
        out.push_back(type);
    return out;
}

// The data pairs each thing that exists with one that does not: ann and kRole are on the recorder,
// "gone" and kOrphanRole are only in the ownership lists. The read has a side effect too, as it
// changes the ownership held by the recorder, which is checked at the end.
TEST_P(RecorderReadsSimTest, UsersAndRolesComeWithTheirOwnersAndOrphanOwnershipIsGivenBack) {
    auto& reader = connect({
        {"groups",
         {{{"guid", kRole},
           {"name", "Night shift"},
           {"perm", 1 | 256},  // Live, Search
           {"admin", 1 | 16},  // Users, Rvw
           {"groupPerm", 0},
           {"priorities", {{2, 5}, {1, 7}}},  // two-way audio 5, PTZ 7
           {"inputs", {{1, 1, 1}}}}}},        // camera 1: live
        {"users",
         {{{"username", "ann"}, {"password", "pw-ann"}, {"role", 3}, {"groupGuid", kRole}},
          {{"username", "bob"}, {"password", "pw-bob"}, {"role", 3}, {"groupGuid", kRole}},
          {{"username", "zed"}, {"password", "pw-zed"}, {"role", 3}, {"groupGuid", kZeroGuid}},
          {{"username", "lee"},
           {"password", "pw-lee"},
           {"role", 4},
           {"loginMethod", 1},
           {"settings", 2}}}},
        {"ownership",
         {{"ownerGuid", kOwn},
          {"features", 1},
          {"users", {"ann", "gone"}},
          {"groups", {kRole, kOrphanRole}},
          {"indicators", owned_types()}}},
    });
    auto read = reader.get_zqapi_users_and_groups();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->server_id, server_id_);
    ASSERT_EQ(read->users.size(), 5u);

    const RecorderUser& ann = read->users.at("ann");
    EXPECT_EQ(ann.userRoleName, "Night shift");
    // Comparing variants also compares which alternative is held, so a CredentialInfo here would
    // fail whatever its contents.
    EXPECT_EQ(ann.password, (std::variant<std::string, CredentialInfo>("pw-ann")));
    EXPECT_EQ(ann.role_guid, kRole);
    EXPECT_EQ(ann.owner, std::optional<std::string>(kOwn));
    // Bob has the same owned role as ann but is not in the owned users himself: owning a role does
    // not make its members owned.
    EXPECT_EQ(read->users.at("bob").owner, std::nullopt);
    // An all-zero role guid is kept on the user and makes no role.
    EXPECT_EQ(read->users.at("zed").role_guid, kZeroGuid);
    const RecorderUser& lee = read->users.at("lee");
    EXPECT_TRUE(lee.isLdap);
    EXPECT_EQ(lee.settings, 2);
    EXPECT_EQ(lee.role_guid, "");  // a built-in role
    EXPECT_FALSE(ann.isLdap);

    // Two users of one custom role: one role, with its flags, device permissions and owner.
    ASSERT_EQ(read->groups.size(), 1u);
    const CustomServerGroup& role = read->groups.at("Night shift");
    EXPECT_EQ(role.userrole.name, "Night shift");
    // The two masks are 1 | 256 = 257 in perm and 1 | 16 = 17 in admin. Live and Search come from
    // the first and Users from the second; Ptz is in neither.
    EXPECT_TRUE(role.userrole.Live);
    EXPECT_TRUE(role.userrole.Search);
    EXPECT_TRUE(role.userrole.Users);
    EXPECT_FALSE(role.userrole.Rvw);  // never taken from a recorder
    EXPECT_FALSE(role.userrole.Ptz);
    EXPECT_FALSE(role.userrole.group_id.has_value());
    EXPECT_EQ(role.owner, std::optional<std::string>(kOwn));
    // The priorities are pairs of kind and value, {2, 5} and {1, 7}. The value of kind 1 is taken
    // although it comes second, so the result is 7 and not 5.
    EXPECT_EQ(role.ptzPriority, 7);
    ASSERT_EQ(role.permissions.count(server_id_), 1u);
    const BasicServerGroup& basic = role.permissions.at(server_id_);
    EXPECT_EQ(basic.guid, std::optional<std::string>(kRole));
    EXPECT_EQ(basic.devices, (std::set<PERMISSION_DEVICE_INPUT>{{1, 1, 1}}));

    // The recorder holds the feature mask 1, which gives this single entry; the masks 2 and 4 used
    // in other tests stand for other features.
    EXPECT_EQ(read->feature_owners,
              (std::map<ownership::ZQAPI_FeatureOwnership, std::string>{
                  {ownership::ZQAPI_FeatureOwnership::UserManagement, kOwn}}));

    // The owners of a role and a user the recorder does not have gave them back; the rest stay.
    const json held = state()["ownership"];
    EXPECT_EQ(held["users"], json({"ann"}));
    EXPECT_EQ(held["groups"], json({kRole}));

    // A log line of the read shows no password.
    const std::string report = read->report().dump();
    // The four users listed above have passwords with this common prefix, so one search covers
    // them all.
    EXPECT_EQ(report.find("pw-"), std::string::npos) << report;
    // Proves that the passwords were masked in the report, which the search above would not tell
    // from a report that left the users out.
    EXPECT_NE(report.find("VALUE_HIDDEN"), std::string::npos);
}

TEST_P(RecorderReadsSimTest, FailoverIsTakenUnderTheUnmanagedNameOnlyWhenNobodyOwnsIt) {
    // In standby the indicator upkeep stays away, so the only ownership call is Failover's.
    auto& reader = connect({{"failover", {{"state", 103}}}, {"users", json::array()}});
    // The ownership is what the recorder holds before the read; the last two fields are what it
    // must hold afterwards.
    struct Case {
        const char* name;
        json ownership;
        long takes;  // ownership requests the read makes
        std::string owner_after;
        int features_after;
    };
    const std::string unmanaged = zqapi::UNMANAGED_OWNERHSHIP_NAME();
    ASSERT_FALSE(unmanaged.empty());
    // With no owner, the read sends one request and leaves the unmanaged name with feature mask 2.
    // With "someone" holding that same mask, it sends none and the owner stays.
    const Case cases[] = {
        {"nobody owns it", json::object(), 1, unmanaged, 2},
        {"another owner holds it", {{"ownerGuid", "someone"}, {"features", 2}}, 0, "someone", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        patch({{"ownership", c.ownership}});
        // Connecting may already have sent ownership requests, so only the difference made by this
        // one read is compared.
        const long before = received("setownership");
        ASSERT_TRUE(reader.get_zqapi_users_and_groups().has_value());
        EXPECT_EQ(received("setownership") - before, c.takes);
        const json held = state()["ownership"];
        EXPECT_EQ(held["ownerGuid"], c.owner_after);
        EXPECT_EQ(held["features"], c.features_after);
    }
}

TEST_P(RecorderReadsSimTest, OwnedIndicatorsAreCreatedAndDisabledWhereThisInstallationMayManage) {
    auto& reader = connect({{"users", json::array()}});
    const json before = {{{"type", 3}, {"level", 1}, {"enabled", 1}},    // owned type, enabled
                         {{"type", 16}, {"level", 1}, {"enabled", 1}}};  // a type not owned
    // Every owned type disabled, those the recorder lacked created at level Error; the
    // recorder's own level of an existing one kept; other types untouched.
    std::map<int, std::pair<int, int>> all_disabled;
    // Starts every owned type at level 2, disabled, as one newly created would be. Type 3 then
    // gets back its level 1, because it exists beforehand, and type 16 stays enabled.
    for (int type : owned_types()) all_disabled[type] = {2, 0};
    all_disabled[3] = {1, 0};
    all_disabled[16] = {1, 1};
    const std::map<int, std::pair<int, int>> untouched = {{3, {1, 1}}, {16, {1, 1}}};
    // Differs from all_disabled in one entry only: type 3 belongs to someone else and keeps its
    // enabled flag, while the other owned types are still disabled.
    auto others_hold_3 = all_disabled;
    others_hold_3[3] = {1, 1};

    using Owners = std::map<std::int32_t, std::string>;
    const json ours = {{"ownerGuid", kOwn}, {"features", 4}};
    // The two owner fields are handed to the reader as arguments and not read from the recorder by
    // the test, so each row has to keep them in line with its ownership data.
    struct Case {
        const char* name;
        json ownership;  // as the recorder holds it
        std::optional<std::string> feature_owner;
        Owners type_owners;
        int failover_state;
        int failing_ownership_rc;  // 0: ownership calls work
        std::map<int, std::pair<int, int>> after;
    };
    // The first four rows may manage and differ only in who owns type 3. The last four must leave
    // the recorder as it was: for a foreign feature owner, for an ownership call that fails with
    // -2, and for the failover states 102 and 103, where the other rows have 100.
    const Case cases[] = {
        {"nobody owns anything", json::object(), std::nullopt, {}, 100, 0, all_disabled},
        {"this installation owns the feature", ours, kOwn, {}, 100, 0, all_disabled},
        {"this installation owns type 3", ours, kOwn, {{3, kOwn}}, 100, 0, all_disabled},
        {"another installation owns type 3", ours, kOwn, {{3, "other"}}, 100, 0, others_hold_3},
        {"another installation owns the feature",
         {{"ownerGuid", "other"}, {"features", 4}},
         "other",
         {},
         100,
         0,
         untouched},
        {"no ownership support", json::object(), std::nullopt, {}, 100, -2, untouched},
        {"spare in standby", json::object(), std::nullopt, {}, 102, 0, untouched},
        {"protected server in standby", json::object(), std::nullopt, {}, 103, 0, untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets all three parts anew, since the case before may have created and disabled
        // indicators.
        patch({{"ownership", c.ownership},
               {"indicators", before},
               {"failover", {{"state", c.failover_state}}}});
        if (c.failing_ownership_rc)
            sim_->Must({{"cmd", "fault"},
                        {"id", sim_id_},
                        {"failOp", {{"op", "setownership"}, {"rc", c.failing_ownership_rc}}}});
        reader.process_indicator_ownership(c.feature_owner, c.type_owners);
        // Compares the whole map, so an indicator too many or too few fails as well as a wrong
        // level or flag. Being an EXPECT, it lets the fault below be cleared even when it fails.
        EXPECT_EQ(indicators(), c.after);
        // Without this, the failing ownership call would carry over into the standby cases, which
        // would then pass for the wrong reason.
        sim_->Must({{"cmd", "fault"}, {"id", sim_id_}, {"clear", true}});
    }

    // A second pass over a recorder that has them all disabled writes nothing.
    patch({{"ownership", json::object()},
           {"indicators", json::array()},
           {"failover", {{"state", 100}}}});
    // The first pass starts from an empty list and creates the indicators; the write count is
    // taken only after it.
    reader.process_indicator_ownership(std::nullopt, {});
    const long writes = received("setindicators");
    reader.process_indicator_ownership(std::nullopt, {});
    EXPECT_EQ(received("setindicators"), writes);
    EXPECT_TRUE(reader.get_indicators_to_process({}).empty());
}

TEST_P(RecorderReadsSimTest, SecurePasswordUsersGetTheirVerifiers) {
    auto& reader = connect({{"users",
                             {{{"username", "ann"},
                               {"securePasswordHash", "ab12"},
                               {"securePasswordSalt", "cd34"},
                               {"role", 4}},
                              {{"username", "bob"}, {"password", "pw-bob"}, {"role", 4}}}}});
    // A failed read passes through as no value, so the two calls can be chained as on the next
    // line.
    EXPECT_EQ(reader.add_verifier_to_users(std::nullopt), std::nullopt);
    auto read = reader.add_verifier_to_users(reader.get_zqapi_users_and_groups());
    ASSERT_TRUE(read.has_value());
    using Password = std::variant<std::string, CredentialInfo>;
    // The third field, the verifier, equals the hash for this recorder. Bob has a plain password
    // and keeps it as a string.
    EXPECT_EQ(read->users.at("ann").password, Password(CredentialInfo{"ab12", "cd34", "ab12"}));
    EXPECT_EQ(read->users.at("bob").password, Password("pw-bob"));
    const std::string report = read->report().dump();
    EXPECT_EQ(report.find("ab12"), std::string::npos) << report;
    EXPECT_EQ(report.find("cd34"), std::string::npos) << report;
}

// A live payload of the camera at `seconds` and `ms` with `flags`.
zqapi::events::Payload live_payload(std::int64_t server_id, std::uint32_t camera,
                                    std::int64_t seconds, std::uint16_t ms, std::uint8_t flags) {
    zqapi::CallbackEvent callback{
        static_cast<zqapi::ZQAPI_ParamType>(0), zqapi::Value(std::int64_t{0}),
        zqapi::Record::Make<::_ZQAPI_Payload>({{"camera", zqapi::Value(camera)},
                                               {"time", zqapi::Value(seconds)},
                                               {"ms", zqapi::Value(ms)},
                                               {"flags", zqapi::Value(flags)}}),
        std::nullopt, sizeof(::_ZQAPI_Payload)};
    // The callback record holds only camera, time, ms and flags, so the server id has to be given
    // separately.
    return zqapi::events::Payload(
        zqapi::events::ZqapiEventPayload::FromCallback(callback, server_id));
}

TEST_P(RecorderReadsSimTest, LiveFramesGoToTheStreamingServiceOncePerRequestedSize) {
    // Made before connect(), so the streaming service is already registered when the importer
    // process starts.
    FakeService streaming(*tdb_->db, STREAMING_SERVICE_DOMAIN(), kSecret);
    // Camera 1 records H264, camera 2 JPEG; still pictures, so that each read of a frame gives
    // the same bytes.
    auto& reader = connect(
        {{"cameras",
          {{{"id", 1}, {"name", "Gate"}, {"format", 5}, {"frozen", true}, {"frozenAt", 1000.0}},
           {{"id", 2}, {"name", "Dock"}, {"format", 0}, {"frozen", true}, {"frozenAt", 1000.0}}}}});
    // Two sizes are requested for each of cameras 1 and 2 and none for camera 3, so the three
    // payloads below must give 2 + 2 + 0 = 4 messages.
    auto& sizes = cache_->camera_resolution();
    sizes.update_resolution(server_id_, 1, 320, 240);
    sizes.update_resolution(server_id_, 1, 160, 120);
    sizes.update_resolution(server_id_, 2, 640, 480);
    sizes.update_resolution(server_id_, 2, 320, 240);

    constexpr std::int64_t kAt = 1741083630;  // 2025-03-04 10:20:30 UTC
    // The flags 0x81 contain 0x80, which comes out as motion 128; 0x01 alone gives 0. Likewise 0
    // ms leaves the timestamp without a fraction, while 250 ms adds ".250000".
    reader.get_live_stream_details(live_payload(server_id_, 1, kAt, 0, 0x81));
    reader.get_live_stream_details(live_payload(server_id_, 2, kAt, 250, 0x01));
    reader.get_live_stream_details(live_payload(server_id_, 3, kAt, 0, 0));  // not streaming
    auto got = streaming.wait_for(4);
    ASSERT_TRUE(cache_->notices().wait_idle(10s));
    // Asks again after the notices have run out: the first wait may return as soon as four
    // messages are in, and a fifth sent later would only show here.
    got = streaming.wait_for(4);
    ASSERT_EQ(got.size(), 4u);

    struct Expected {
        int camera, width, height;
        const char* timestamp;
        int motion;
    };
    // Messages are matched by position, so they must come in the order of the payloads and, within
    // a camera, in the order its sizes were requested.
    const Expected expected[] = {{1, 320, 240, "2025-03-04 10:20:30", 128},
                                 {1, 160, 120, "2025-03-04 10:20:30", 128},
                                 {2, 640, 480, "2025-03-04 10:20:30.250000", 0},
                                 {2, 320, 240, "2025-03-04 10:20:30.250000", 0}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const json& m = got[i];
        EXPECT_EQ(m["type"], "update_live_frame");
        EXPECT_EQ(m["server_id"], server_id_);
        EXPECT_EQ(m["server_camera_id"], expected[i].camera);
        EXPECT_EQ(m["width"], expected[i].width);
        EXPECT_EQ(m["height"], expected[i].height);
        EXPECT_EQ(m["update_timestamp"], expected[i].timestamp);
        EXPECT_EQ(m["motion"], expected[i].motion);
        const std::string frame = utils::base64_decode(m["data"].get<std::string>());
        // The size sent is that of the decoded picture, not of the longer base64 text.
        EXPECT_EQ(m["size"], frame.size());
        ASSERT_GE(frame.size(), 2u);
        // Where char is signed, the byte 0xFF reads as -1 and would not equal 255, hence the cast.
        EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0xFF);  // a JPEG
        EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0xD8);
    }
    // The H264 camera's frames are read at each size; the JPEG camera's compressed frame is the
    // same for both.
    EXPECT_NE(got[0]["data"], got[1]["data"]);
    EXPECT_EQ(got[2]["data"], got[3]["data"]);

    // Frames that cannot be read give nothing.
    EXPECT_EQ(reader.get_uncompressed_frame(99, 320, 240, 80),
              (std::pair<std::string, std::size_t>{}));
}

TEST_P(RecorderReadsSimTest, OutboundConnectionsAreReadAndSentToTheProxyService) {
    auto& reader =
        connect({{"autoConnections",
                  {{{"id", 4}, {"address", "10.0.0.9"}, {"port", 5000}, {"enabled", 1}},
                   {{"id", 7}, {"address", "relay.example"}, {"port", 443}, {"enabled", 0}}}}});
    // The recorder's enabled values 1 and 0 become true and false, and a disabled connection is
    // returned like the others.
    const auto connections = reader.get_outbound_connections();
    EXPECT_EQ(connections, (std::vector<OutboundConnections>{{4, "10.0.0.9", 5000, true},
                                                             {7, "relay.example", 443, false}}));
    // The importer's own listener address, once its listener has registered it.
    std::string importer_address;
    // Up to 200 rounds with 50 ms of sleep, so about ten seconds plus the time of the passes,
    // which are kept going here so that the importer can finish registering.
    for (int i = 0; i < 200 && importer_address.empty(); ++i) {
        with_sites(*tdb_->db, [&](const messaging::SessionProvider& sessions) {
            importer_address =
                messaging::get_site_address(*messaging::get_importer_site_name("1"), sessions)
                    .value_or("");
        });
        if (importer_address.empty()) {
            host_->run_pass();
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_FALSE(importer_address.empty());
    // The enabled flags must be JSON booleans: the comparison below does not take the number 1 for
    // true.
    const json sent_connections = {
        {{"id", 4}, {"address", "10.0.0.9"}, {"port", 5000}, {"enabled", true}},
        {{"id", 7}, {"address", "relay.example"}, {"port", 443}, {"enabled", false}}};
    const std::string failed_line =
        "Failed to send outbound connections from server " + std::to_string(server_id_);
    const std::string timeout_line =
        "Timeout with proxy service, unable to send outbound connections from server: " +
        std::to_string(server_id_);
    {
        // Each fake proxy lives only within its block. The next one can then take the same site
        // name, and after the second block none is left to answer the last send.
        FakeService proxy(*tdb_->db, messaging::PROXY_LISTENER_SITE_NAME, kSecret,
                          {{"status", "success"}, {"body", nullptr}, {"errors", json::array()}});
        reader.send_outbounds_to_ktr_proxy(connections);
        auto got = proxy.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (json{{"method", "post"},
                                {"url_name", "importer_outbound_list"},
                                {"url_kwargs", {{"importer_address", importer_address}}},
                                {"data",
                                 {{"importer_address", importer_address},
                                  {"serial", "SIM-R"},
                                  {"connections", sent_connections}}}}));
        // The answer is dealt with after the request has arrived, so the log lines are counted
        // only once the notices are idle.
        ASSERT_TRUE(cache_->notices().wait_idle(10s));
        EXPECT_EQ(count_lines(failed_line), 0);
        EXPECT_EQ(count_lines(timeout_line), 0);
    }
    {
        FakeService proxy(*tdb_->db, messaging::PROXY_LISTENER_SITE_NAME, kSecret,
                          {{"status", "error"}, {"body", nullptr}, {"errors", {"no broker"}}});
        reader.send_outbounds_to_ktr_proxy(connections);
        ASSERT_EQ(proxy.wait_for(1).size(), 1u);
        ASSERT_TRUE(cache_->notices().wait_idle(10s));
        // The errors list of the answer is appended to the line as JSON, which is why the brackets
        // and quotes are part of the expected text.
        EXPECT_EQ(count_lines(failed_line + ": [\"no broker\"]"), 1);
    }
    // No proxy service registered: nothing answers.
    reader.send_outbounds_to_ktr_proxy(connections);
    ASSERT_TRUE(cache_->notices().wait_idle(10s));
    // The count covers the whole test, so exactly 1 also shows that the error answer before it was
    // not logged as a timeout.
    EXPECT_EQ(count_lines(timeout_line), 1);
}

TEST_P(RecorderReadsSimTest, TheStandInReportsTheThreadsThatCalledIt) {
    auto& reader = connect({{"users", json::array()}});
    zqapi_binding::testing::Hooks hooks;
    // Loaded from the directory the session module was loaded from in SetUpTestSuite, so that the
    // hooks report on the library the reader calls.
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    auto callers = [&] {
        std::vector<std::int64_t> ids(8);
        // The returned count may be larger than the buffer; capping it at 8 keeps the vector from
        // growing with zeros. With two callers it shrinks to two entries.
        ids.resize(std::min<std::size_t>(hooks.zqtest_CallingThreads(ids.data(), ids.size()), 8));
        return ids;
    };
    // Connecting has already made calls, so the record is emptied before the first one that
    // counts.
    hooks.zqtest_ResetCallingThreads();
    EXPECT_TRUE(callers().empty());
    const auto self = static_cast<std::int64_t>(::syscall(SYS_gettid));
    (void)reader.get_outbound_connections();
    EXPECT_EQ(callers(), std::vector<std::int64_t>{self});
    std::int64_t other = 0;
    // The record is not reset before this second read, so the first caller must still be in it.
    // The join makes it safe to read the id the thread stored.
    std::thread([&] {
        other = static_cast<std::int64_t>(::syscall(SYS_gettid));
        (void)reader.get_zqapi_indicators();
    }).join();
    auto both = std::vector<std::int64_t>{self, other};
    // The ids are reported in ascending order, and a newer thread need not have the higher id.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(callers(), both);
    hooks.zqtest_ResetCallingThreads();
    EXPECT_TRUE(callers().empty());
}

// Repeats every test of the fixture for each database engine, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, RecorderReadsSimTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
