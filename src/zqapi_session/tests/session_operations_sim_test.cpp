// Session operations against a simulated recorder: applying a stored configuration (imports,
// failover-state change, map pushes), the factory-state restore and the compatibility check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "sim_process.hpp"
#include "zqapi/enums.hpp"
#include "zqapi_session/quorlen.hpp"

namespace zq = kestrane::zqapi;
namespace zb = kestrane::zqapi_binding;
using kestrane::zqsim::testing::json;
using kestrane::zqsim::testing::SimProcess;

namespace {

const char* kAdminPassword = "sim-admin-secret";
constexpr int32_t kAvailable = 100, kSpareStandby = 102, kProtectedStandby = 103, kSpareLive = 104,
                  kSparePinned = 105;
const char* kMapGuid = "6a1f3c2e-0000-4000-8000-0000000000aa";

class SessionOperations : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zq::load_session_module(KN_STANDIN_DIR);
    }
    void SetUp() override {
        sim = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM, std::vector<std::string>{});
        recorder = sim->Must({{"cmd", "start"},
                              {"recorders",
                               {{{"serial", "OPS-1"},
                                 {"cameras", 1},
                                 {"adminPassword", kAdminPassword}}}}})["recorders"][0];
        ASSERT_NE(session.Init(
                      "127.0.0.1", recorder["port"].get<uint16_t>(), "admin", kAdminPassword, false,
                      [this](zb::ZQAPI_ParamType kind, const zb::CallbackValue& value,
                             const zb::CallbackPayload& payload, size_t size) {
                          if (kind == zb::ZQAPI_ParamType::Login) logged_in = true;
                          if (on_callback) on_callback(kind, value, payload, size);
                      },
                      [] {}),
                  nullptr);
        for (int i = 0; i < 100 && !logged_in; ++i) zq::ProcessZQAPISockets(nullptr);
        ASSERT_TRUE(logged_in);
        settings = R"({"description": "applied"})";
    }
    json state() { return sim->Must({{"cmd", "state"}, {"id", recorder["id"]}})["state"]; }
    json received() {
        const json list = sim->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == recorder["id"]) return r["received"];
        return json::object();
    }
    void set_state(int32_t failover_state) {
        sim->Must({{"cmd", "patch"},
                   {"id", recorder["id"]},
                   {"notify", false},
                   {"state", {{"failover", {{"state", failover_state}}}}}});
    }
    void fail_next(const char* op) {
        sim->Must({{"cmd", "fault"},
                   {"id", recorder["id"]},
                   {"failOp", {{"op", op}, {"rc", -7}, {"count", 1}}}});
    }

    std::unique_ptr<SimProcess> sim;
    json recorder;
    zq::Quorlen session;
    std::string settings;
    zq::CallbackFn on_callback;
    bool logged_in = false;
};

TEST_F(SessionOperations, ApplyConfigImportsThenPushesAndStopsAtTheFirstFailure) {
    const zq::ServerConfiguration plain{settings, ""};
    const zq::ServerConfiguration with_secure{settings, "{}"};
    struct Case {
        const char* name;
        std::optional<zq::ServerConfiguration> configuration;
        std::map<std::string, std::string> maps;
        std::optional<bool> enhanced_auth;
        const char* failing_op;
        bool result;
        int imports;  // import requests the recorder received
        int pushes;   // map pushes the recorder received
    };
    const std::vector<Case> cases = {
        {"no configuration", std::nullopt, {}, true, nullptr, false, 0, 0},
        {"secure part while enhanced auth is unknown",
         with_secure,
         {},
         std::nullopt,
         nullptr,
         false,
         0,
         0},
        {"normal and secure imports", with_secure, {}, true, nullptr, true, 2, 0},
        {"a failed normal import stops before the secure one and the maps",
         with_secure,
         {{kMapGuid, "map"}},
         true,
         "import",
         false,
         1,
         0},
        {"maps without blobs push nothing and the imports decide",
         plain,
         {{kMapGuid, ""}},
         false,
         nullptr,
         true,
         1,
         0},
        {"a map with a blob is pushed",
         plain,
         {{kMapGuid, "map bytes"}},
         false,
         nullptr,
         true,
         1,
         1},
        {"a refused push fails the apply with no push in flight",
         plain,
         {{kMapGuid, "map bytes"}},
         false,
         "putblob",
         false,
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.num_maps_being_pushed = 0;
        const json before = received();
        if (c.failing_op) fail_next(c.failing_op);
        EXPECT_EQ(session.apply_config(c.configuration, c.maps, c.enhanced_auth, false), c.result);
        const json after = received();
        EXPECT_EQ(after.value("import", 0) - before.value("import", 0), c.imports);
        EXPECT_EQ(after.value("putblob", 0) - before.value("putblob", 0), c.pushes);
    }
    EXPECT_EQ(state()["description"], "applied");
    EXPECT_EQ(state()["blobs"], 1);
}

TEST_F(SessionOperations, FailoverApplyAndFactoryRestoreFollowTheCurrentState) {
    const zq::ServerConfiguration config{settings, "secure"};
    // The configuration goes with the state change from a standby state only.
    struct Change {
        int32_t from;
        bool result;
        int32_t to;
    };
    for (const Change& c : std::vector<Change>{{kSpareStandby, true, kSpareLive},
                                               {kProtectedStandby, true, kAvailable},
                                               {kSparePinned, false, kSparePinned},
                                               {kAvailable, false, kAvailable}}) {
        SCOPED_TRACE(c.from);
        set_state(c.from);
        const int before = received().value("setfailover", 0);
        EXPECT_EQ(session.apply_config(config, {}, true, true), c.result);
        const json f = state()["failover"];
        EXPECT_EQ(f["state"], c.to);
        EXPECT_EQ(received().value("setfailover", 0) - before, c.result ? 1 : 0);
        if (c.result) {
            EXPECT_EQ(f["settings"], settings);
            EXPECT_EQ(f["secureSettings"], "secure");
        }
    }

    struct Restore {
        int32_t from;
        std::optional<bool> result;
        int32_t to;
    };
    for (const Restore& r : std::vector<Restore>{{kSpareLive, true, kSpareStandby},
                                                 {kAvailable, true, kProtectedStandby},
                                                 {kSpareStandby, std::nullopt, kSpareStandby},
                                                 {kSparePinned, std::nullopt, kSparePinned}}) {
        SCOPED_TRACE(r.from);
        set_state(r.from);
        EXPECT_EQ(session.restore_factory_config(), r.result);
        EXPECT_EQ(state()["failover"]["state"], r.to);
    }

    // Commands report a refusal as false.
    fail_next("setfailover");
    EXPECT_FALSE(session.make_spare());
    EXPECT_TRUE(session.make_pinned_spare());
    EXPECT_EQ(state()["failover"]["state"], kSparePinned);
    EXPECT_EQ(session.get_failover_state(), std::optional<int32_t>(kSparePinned));
}

TEST_F(SessionOperations, MapGuidsWalkTheGroupTreeAndRequestedMapsArriveInChunks) {
    const std::string a = "6a1f3c2e-0000-4000-8000-00000000000a",
                      b = "6a1f3c2e-0000-4000-8000-00000000000b",
                      c = "6a1f3c2e-0000-4000-8000-00000000000c";
    std::string blob_a(10000, '\0'), blob_c = "small map";
    for (std::size_t i = 0; i < blob_a.size(); ++i) blob_a[i] = static_cast<char>(i * 7);
    auto b64 = [](const std::string& bytes) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
            if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
            if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
            out += t[(v >> 18) & 63];
            out += t[(v >> 12) & 63];
            out += i + 1 < bytes.size() ? t[(v >> 6) & 63] : '=';
            out += i + 2 < bytes.size() ? t[v & 63] : '=';
        }
        return out;
    };
    // Root 1 (no map) holds 2 (map a, over 4: map b) and 3 (no map); 99 is listed but cannot
    // be read; root 5 is map c.
    sim->Must({{"cmd", "patch"},
               {"id", recorder["id"]},
               {"notify", false},
               {"state",
                {{"mapGroups",
                  {{{"id", 1}, {"children", {2, 3, 99}}},
                   {{"id", 2}, {"parent", 1}, {"flags", 1}, {"guid", a}, {"children", {4}}},
                   {{"id", 3}, {"parent", 1}},
                   {{"id", 4}, {"parent", 2}, {"flags", 1}, {"guid", b}},
                   {{"id", 5}, {"flags", 1}, {"guid", c}}}},
                 {"blobs", {{a, b64(blob_a)}, {c, b64(blob_c)}}}}}});
    EXPECT_EQ(session.get_map_guids(), (std::vector<std::string>{a, b, c}));

    std::map<std::string, std::string> complete;
    int chunks = 0;
    on_callback = [&](zb::ZQAPI_ParamType kind, const zb::CallbackValue& value,
                      const zb::CallbackPayload& payload, size_t) {
        if (kind != zb::ZQAPI_ParamType::BinaryData || !value.is_text()) return;
        std::string data;
        if (const auto* mem = std::get_if<zb::Mem>(&payload))
            data.assign(reinterpret_cast<const char*>(mem->data()), mem->size());
        if (!data.empty()) ++chunks;
        if (auto whole = session.update_get_map_data(value.AsText(), data))
            complete[value.AsText()] = *whole;
    };
    // Only the known maps are asked for, each once while it is being collected.
    session.request_maps({a, c});
    session.request_maps({a, c});
    // The stand-in hands out the chunks at the session's next library call.
    for (int i = 0; i < 100 && complete.size() < 2; ++i) session.Select(0);
    EXPECT_EQ(complete.size(), 2u);
    EXPECT_TRUE(complete[a] == blob_a);
    EXPECT_TRUE(complete[c] == blob_c);
    EXPECT_EQ(chunks, 4) << "10000 bytes in three chunks, and one";
    EXPECT_EQ(received().value("blob", 0), 2);
}

TEST_F(SessionOperations, MigrationRunsUnderTheGroupsOwnerNameUnlessTwoReviewersAreGiven) {
    zq::Quorlen::set_ownership_name_source([](std::optional<int64_t> group) {
        return group ? "KTR-SITE-" + std::to_string(*group) : std::string("KTR-SITE");
    });
    // Both reviewers: only their check runs.
    sim->Must({{"cmd", "patch"},
               {"id", recorder["id"]},
               {"notify", false},
               {"state",
                {{"secondReviewer",
                  {{"enabled", true}, {"passwordOne", "first"}, {"passwordTwo", "second"}}}}}});
    auto reviewer = session.get_second_reviewer();
    ASSERT_TRUE(reviewer);
    EXPECT_EQ(reviewer->Get("enabled").AsInt(), 1);
    EXPECT_EQ(reviewer->Get("authorized").AsInt(), 0);
    EXPECT_FALSE(session.migrate_system_to_secure_passwords(7, "first", "wrong"));
    EXPECT_TRUE(session.migrate_system_to_secure_passwords(7, "first", "second"));
    EXPECT_EQ(state()["secondReviewer"]["authorized"], true);
    EXPECT_EQ(received().value("authsecond", 0), 2);
    EXPECT_EQ(received().value("migratesecure", 0), 0);

    EXPECT_TRUE(session.migrate_system_to_secure_passwords(7, "", ""));
    const json st = state();
    EXPECT_EQ(st["migratedBy"], "KTR-SITE-7");
    for (const auto& u : st["users"]) EXPECT_EQ(u["secure"], true) << u.dump();
    // The session acts under the plain name again: ownership taken now is the plain name's.
    auto take = kestrane::zqapi::Record::Make<_ZQAPI_OwnershipInfo>({{"featureOwnership", 1}});
    session.zqapi_handle()->UpdateOwnership(take, 0);
    EXPECT_EQ(state()["ownership"]["ownerGuid"], "KTR-SITE");
    zq::Quorlen::set_ownership_name_source({});
    EXPECT_FALSE(session.migrate_system_to_secure_passwords(7, "", ""));
}

TEST_F(SessionOperations, ASoftwareUpdateIsAskedForAndItsProgressComesByCallback) {
    std::vector<int64_t> statuses;
    on_callback = [&](zb::ZQAPI_ParamType kind, const zb::CallbackValue& value,
                      const zb::CallbackPayload&, size_t) {
        if (kind == zb::ZQAPI_ParamType::UpdateStatus && value.is_integer())
            statuses.push_back(value.AsInt());
    };
    struct Case {
        const char* checksum;
        std::vector<int64_t> statuses;
        const char* version;
    };
    for (const Case& c :
         std::vector<Case>{{"bad", {1, -4}, "9.4.1"}, {"f00d", {1, 2, 13}, "9.5.0"}}) {
        SCOPED_TRACE(c.checksum);
        statuses.clear();
        EXPECT_TRUE(
            session.apply_software_update("https://updates.example/bundle", c.checksum, "9.5.0"));
        // The callbacks came with the answer; the next read hands them out.
        for (int i = 0; i < 50 && statuses.size() < c.statuses.size(); ++i)
            session.zqapi_handle()->Recv();
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(state()["version"], c.version);
    }
    const json asked = state()["updateRequests"];
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], (json{{"location", "https://updates.example/bundle"},
                              {"checksum", "f00d"},
                              {"version", "9.5.0"}}));
}

TEST(SessionCompatibility, WarningsAreTheSetBitsInEnumerationOrder) {
    ::setenv("KN_ZQSIM", "1", 1);
    zq::load_session_module(KN_STANDIN_DIR);
    // The stand-in reports StorageConfig for blobs of different sizes and HasSerial for
    // different contents of one size.
    EXPECT_EQ(zq::Quorlen::check_config_failover_compatibility("abc", "abc"),
              std::vector<int32_t>{});
    EXPECT_EQ(zq::Quorlen::check_config_failover_compatibility("abc", "abcd"),
              std::vector<int32_t>{256});
    EXPECT_EQ(zq::Quorlen::check_config_failover_compatibility("abc", "abd"),
              std::vector<int32_t>{1024});
    EXPECT_EQ(zq::Quorlen::try_check_config_failover_compatibility("abc", "abc"),
              std::optional<std::vector<int32_t>>(std::vector<int32_t>{}));
    // Exports of two simulated recorders: the spare's platform decides.
    const std::string live =
        R"({"platform":{"version":"9.4.1","memoryMb":8192,"plugins":["lpr"]}})";
    const std::string spare = R"({"platform":{"version":"9.4.1","memoryMb":4096,"plugins":[]}})";
    EXPECT_EQ(zq::Quorlen::try_check_config_failover_compatibility(live, spare),
              std::optional<std::vector<int32_t>>(std::vector<int32_t>{4, 8}));
}

}  // namespace
