// The binding against the stand-in library: every wrapper template's calling protocol and error
// convention, and the callback dispatch.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <deque>

#include "standin_codes.h"
#include "standin_hooks.hpp"
#include "zqapi.hpp"

namespace zb = kestrane::zqapi_binding;
using zb::testing::Hooks;

namespace {

Hooks hooks;

class StandIn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        zb::InitApi(KN_STANDIN_DIR);
        hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    }
    void SetUp() override { hooks.zqtest_Reset(); }
    void Results(const char* name, std::vector<int32_t> rcs) {
        hooks.zqtest_Results(h(), name, rcs.data(), rcs.size());
    }
    void* h() { return api.hev(); }
    size_t Calls(const char* name) { return hooks.zqtest_CallCount(h(), name); }

    zb::ZqApi api;
};

template <class F>
int32_t CodeOf(F&& f) {
    try {
        f();
    } catch (const zb::Error& e) {
        return e.err;
    }
    return 12345;  // did not raise
}

// --- handle ------------------------------------------------------------------------------------

TEST_F(StandIn, HandleIsReleasedOnceAndVersionIsRead) {
    int before = hooks.zqtest_CleanupCount();
    {
        zb::ZqApi other;
        other.Release();
        other.Release();
    }
    EXPECT_EQ(hooks.zqtest_CleanupCount() - before, 1);
    EXPECT_EQ(zb::ZqApi::GetVersion(), "9.4.1-standin");
}

TEST_F(StandIn, FailedConstructionKeepsNothing) {
    int live = hooks.zqtest_LiveHandles();
    hooks.zqtest_FailNextInit(1);
    try {
        zb::ZqApi a;
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "zqAPI initialization failed");
    }
    hooks.zqtest_FailNextSetCallback(-8);
    int cleanups = hooks.zqtest_CleanupCount();
    EXPECT_EQ(CodeOf([] { zb::ZqApi a; }), -8);
    EXPECT_EQ(hooks.zqtest_CleanupCount() - cleanups, 1);
    EXPECT_EQ(hooks.zqtest_LiveHandles(), live);
}

// --- plain calls ---------------------------------------------------------------------------------

TEST_F(StandIn, PlainCallPoliciesTreatResultsAsTheirTablesSay) {
    Results("SetServerInt", {5});
    EXPECT_EQ(CodeOf([&] { api.SetServerInt(1, 2); }), 5);  // raise on nonzero
    api.SetServerInt(3, 44);
    EXPECT_EQ(api.GetServerInt(3), 44);

    Results("NumBandwidthGroups", {-3, 7, 0});  // raise on negative
    EXPECT_EQ(CodeOf([&] { api.NumBandwidthGroups(); }), -3);
    EXPECT_EQ(api.NumBandwidthGroups(), 7);
    EXPECT_EQ(api.NumBandwidthGroups(), 0);

    Results("GetServerInt", {-5});  // raw result: never raises, so never the fallback
    EXPECT_EQ(zb::TrapExcept([&] { return api.GetServerInt(1); }, 99), -5);

    api.SetDiscoverInterval(-1);  // no result: passed unchanged
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "SetDiscoverInterval", 0), -1);

    // An export that the stand-in does not implement answers "not supported".
    EXPECT_EQ(zb::RcExcept([&] { api.PTZArbCmd(1, 2); }), ZQSTANDIN_NOT_SUPPORTED);
}

// --- text out and text results
// ---------------------------------------------------------------------

TEST_F(StandIn, TextOutReadsUpToTheFirstNulOfTheWholeBuffer) {
    EXPECT_EQ(api.GetServerModel(), "QR-8000");
    std::string full(128, 'x');
    hooks.zqtest_SetServerText(h(), "model", (full + "tail").c_str());
    EXPECT_EQ(api.GetServerModel(), full);  // 128 bytes, no NUL
    hooks.zqtest_SetServerText(h(), "model", "bad\xFFtext");
    EXPECT_EQ(api.GetServerModel(), "bad\xEF\xBF\xBDtext");
    Results("GetServerModel", {3});
    EXPECT_EQ(CodeOf([&] { api.GetServerModel(); }), 3);
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "GetServerModel", 1), 128);
}

TEST_F(StandIn, TextResultKeepsNullApartFromEmpty) {
    EXPECT_FALSE(api.GetCustomLayoutName(0).has_value());
    hooks.zqtest_SetServerText(h(), "layout:2", "");
    EXPECT_EQ(api.GetCustomLayoutName(2), std::optional<std::string>(""));
    hooks.zqtest_SetServerText(h(), "group:1", "g-1");
    EXPECT_EQ(api.GetGroupId2(1), "g-1");
    EXPECT_FALSE(api.GetGroupId2(4).has_value());
    EXPECT_EQ(zb::ZqApi::GetUnmanagedOwnershipName(), "UNMANAGED");
}

// --- sized out
// -------------------------------------------------------------------------------------

TEST_F(StandIn, SizedTextDecidesOnTheLengthCellFirst) {
    hooks.zqtest_SetDeviceText(h(), 7, "firmware", "4.2.0-beta");
    EXPECT_EQ(api.GetDeviceFirmware(7), "4.2.0-beta");
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "GetDeviceFirmware", 2), 11);  // length cell on the fill

    struct Case {
        uint32_t flags;
        std::vector<int32_t> results;
        int32_t code;  // 12345: no raise
        const char* text;
    } cases[] = {
        {ZQTEST_KEEP_LENGTH, {0}, 0, ""},  // untouched all-ones cell raises even with 0
        {ZQTEST_KEEP_LENGTH, {-7}, -7, ""},
        {0, {-9, 0}, 12345, "4.2.0-beta"},    // written cell: the first result is not looked at
        {0, {0, 4}, 4, ""},                   // the fill's result decides
        {ZQTEST_ZERO_LENGTH, {}, 12345, ""},  // a length of 0 gives empty text
    };
    for (const auto& c : cases) {
        hooks.zqtest_Flags(h(), "GetDeviceFirmware", c.flags);
        Results("GetDeviceFirmware", c.results);
        std::string got;
        EXPECT_EQ(CodeOf([&] { got = api.GetDeviceFirmware(7); }), c.code) << c.flags;
        EXPECT_EQ(got, c.text);
    }
    hooks.zqtest_Flags(h(), "GetDeviceFirmware", 0);
    EXPECT_EQ(CodeOf([&] { api.GetDeviceFirmware(8); }), ZQSTANDIN_ERR_NOT_FOUND);
}

TEST_F(StandIn, TwoSizedTextsNeedBothCellsWritten) {
    hooks.zqtest_SetDeviceText(h(), 3, "user", "admin");
    hooks.zqtest_SetDeviceText(h(), 3, "password", "s3cret");
    EXPECT_EQ(api.GetDeviceCredentials(3),
              std::make_pair(std::string("admin"), std::string("s3cret")));
    size_t before = Calls("GetDeviceCredentials");
    hooks.zqtest_Flags(h(), "GetDeviceCredentials", ZQTEST_KEEP_SECOND_LENGTH);
    Results("GetDeviceCredentials", {0});
    EXPECT_EQ(CodeOf([&] { api.GetDeviceCredentials(3); }), 0);
    EXPECT_EQ(Calls("GetDeviceCredentials") - before, 1u);  // no fill call after the failed query
}

TEST_F(StandIn, TextLengthsFollowingATextArgument) {
    std::string guid = "01234567-89ab-cdef-0123-456789abcdef";
    EXPECT_EQ(api.GetBookMarkGuid(3, guid), "00000000-0000-0000-0000-000000000003");
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "GetBookMarkGuid", 2), 37);  // the NUL counted
}

TEST_F(StandIn, CaseGuidTextIsFollowedByItsLength) {
    std::string guid = "01234567-89ab-cdef-0123-456789abcdef";
    kestrane::zqapi::Record mark = api.GetBookmarkInfo(guid, guid);
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "GetBookmarkInfo", 1), 36);  // a cell without the NUL
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "GetBookmarkInfo", 2), 36);  // preset in the record
    EXPECT_EQ(mark.Get("name").AsText(), "bookmark " + guid);
}

TEST_F(StandIn, SizedBytesKeepTheQueriedSize) {
    std::vector<uint8_t> frame = {1, 0, 2, 0, 3, 0, 4, 0};
    hooks.zqtest_SetFrame(h(), 2, frame.data(), frame.size(), 4, 2);
    EXPECT_EQ(api.GetStoredFrame(0, 2), frame);  // the fill writes half the length back
    hooks.zqtest_Flags(h(), "GetStoredFrame", ZQTEST_KEEP_LENGTH);
    EXPECT_EQ(CodeOf([&] { api.GetStoredFrame(0, 2); }), 0);
}

TEST_F(StandIn, NumberListsCountWhatTheLastCallLeft) {
    std::vector<int32_t> v = {3, 1, 4};
    hooks.zqtest_SetNumbers(h(), "exporttypes", v.data(), v.size());
    auto list = api.AvailableExportTypes();
    EXPECT_EQ(list.ToString(), "[3; 1; 4]");

    hooks.zqtest_Flags(h(), "AvailableExportTypes", ZQTEST_OVERCOUNT);
    auto over = api.AvailableExportTypes();
    EXPECT_EQ(over.size(), 8u);  // unchecked count from the library
    EXPECT_EQ(over[2], 4);
    EXPECT_THROW(over[3], std::out_of_range);  // never read past the array made for it

    hooks.zqtest_Flags(h(), "AvailableExportTypes", ZQTEST_ZERO_LENGTH);
    EXPECT_TRUE(api.AvailableExportTypes().empty());

    // uint32 length cell: all ones is 4294967295
    hooks.zqtest_Flags(h(), "GetPTZPresetTour", ZQTEST_KEEP_LENGTH);
    Results("GetPTZPresetTour", {0});
    EXPECT_EQ(CodeOf([&] { api.GetPTZPresetTour(1); }), 0);
}

TEST_F(StandIn, EnumerationListsFailOnlyWhenABadItemIsRead) {
    std::vector<int32_t> v = {1, 9999, 5};
    hooks.zqtest_SetNumbers(h(), "eventsources", v.data(), v.size());
    auto list = api.GetSupportedEventSources();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], kestrane::zqapi::ZQAPI_EventSource::SoftTrigger);
    EXPECT_EQ(list[2], kestrane::zqapi::ZQAPI_EventSource::VideoMotion);
    EXPECT_THROW(list[1], kestrane::zqapi::EnumValueError);
}

TEST_F(StandIn, CallerArraysPassThroughWithTheirCount) {
    std::vector<int32_t> tour = {2, 4};
    api.SetPTZPresetTour(6, tour);
    EXPECT_EQ(api.GetPTZPresetTour(6).ToString(), "[2; 4]");
    api.SetPTZPresetTour(6, {});
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "SetPTZPresetTour", 1), 0);  // null pointer
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "SetPTZPresetTour", 2), 0);  // and count 0
}

// --- record fills with the library's records --------------------------------------------------

using kestrane::zqapi::Mapping;
using kestrane::zqapi::Record;
using kestrane::zqapi::Value;

TEST_F(StandIn, RecordsRoundTripThroughFillAndArgument) {
    Record role = Record::Make<_ZQAPI_OAuthRole>(
        Mapping{{"idpGroup", Value("operators")}, {"zqRole", Value("Operator")}});
    api.AddOAuthRole("idp01", role);
    EXPECT_EQ(api.NumOAuthRoles("idp01"), 1);
    Record got = api.GetOAuthRoleByIdx("idp01", 0);
    EXPECT_EQ(got.Get("idpGroup").AsText(), "operators");
    EXPECT_EQ(got.Get("zqRole").AsText(), "Operator");
    EXPECT_EQ(CodeOf([&] { api.GetOAuthRoleByIdx("idp01", 3); }), ZQSTANDIN_ERR_NOT_FOUND);

    // Only the second call of the fill decides.
    Results("GetOAuthRoleByIdx", {-5, 0});
    EXPECT_EQ(api.GetOAuthRoleByIdx("idp01", 0).Get("zqRole").AsText(), "Operator");
    Results("GetOAuthRoleByIdx", {0, -6});
    EXPECT_EQ(CodeOf([&] { api.GetOAuthRoleByIdx("idp01", 0); }), -6);

    // A record of another type never reaches the library.
    Record wrong = Record::Make<_ZQAPI_NetworkRate>();
    size_t before = Calls("AddOAuthRole");
    EXPECT_THROW(api.AddOAuthRole("idp01", wrong), std::invalid_argument);
    EXPECT_EQ(Calls("AddOAuthRole"), before);
}

TEST_F(StandIn, KeyedFillCarriesItsKeyInsideTheRecord) {
    hooks.zqtest_SetAutoConnection(h(), 12, "proxy.example", 8443, 1);
    Record c = api.GetAutoConnectionInfo(12);
    EXPECT_EQ(c.Get("id").AsInt(), 12);
    EXPECT_EQ(c.Get("address").AsText(), "proxy.example");
    EXPECT_EQ(c.Get("port").AsInt(), 8443);
    EXPECT_EQ(CodeOf([&] { api.GetAutoConnectionInfo(13); }), ZQSTANDIN_ERR_NOT_FOUND);
}

TEST_F(StandIn, RecordListsTakeThreeCalls) {
    std::vector<int32_t> rates = {10, 100, 1000};
    hooks.zqtest_SetNumbers(h(), "rates", rates.data(), rates.size());
    size_t before = Calls("GetAvailableNetworkRates");
    auto list = api.GetAvailableNetworkRates();
    EXPECT_EQ(Calls("GetAvailableNetworkRates") - before, 3u);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]->Get("rate").AsInt(), 100);
    EXPECT_EQ(list[-1]->Get("name").AsText(), "1000 Mbit/s");
    auto first = list[0];  // an element keeps the list's memory alive
    list = api.GetAvailableNetworkRates();
    EXPECT_EQ(first->Get("name").AsText(), "10 Mbit/s");

    hooks.zqtest_Flags(h(), "GetAvailableNetworkRates", ZQTEST_OVERCOUNT);
    auto over = api.GetAvailableNetworkRates();
    EXPECT_EQ(over.size(), 8u);  // unchecked count from the library
    EXPECT_THROW(over[3], std::out_of_range);
    hooks.zqtest_Flags(h(), "GetAvailableNetworkRates", ZQTEST_KEEP_LENGTH);
    Results("GetAvailableNetworkRates", {0});
    EXPECT_EQ(CodeOf([&] { api.GetAvailableNetworkRates(); }), 0);
}

TEST_F(StandIn, RecordSequencesAreCopiedWithTheirCount) {
    Record group = Record::Make<_ZQAPI_Group>();
    std::vector<Record> items;
    for (uint32_t id : {5u, 6u, 7u})
        items.push_back(Record::Make<_ZQAPI_GroupItem>(Mapping{{"id", Value(id)}}));
    api.CreateGroup(group, items);
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "CreateGroup", 2), 3);
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "CreateGroup", 3), 5);
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "CreateGroup", 5), 7);
    api.CreateGroup(group, {});
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "CreateGroup", 2), 0);
    EXPECT_NE(hooks.zqtest_LastArg(h(), "CreateGroup", 1), 0);  // a valid pointer, count 0
    std::vector<Record> mixed = {Record::Make<_ZQAPI_NetworkRate>()};
    EXPECT_THROW(api.CreateGroup(group, mixed), std::invalid_argument);
}

// --- frames
// ----------------------------------------------------------------------------------------

TEST_F(StandIn, JpegFrameOutSizesFirstThenCutsToTheSecondResult) {
    std::vector<uint8_t> jpeg(1000, 0xAB);
    hooks.zqtest_SetFrame(h(), 0, jpeg.data(), jpeg.size(), 64, 48);
    EXPECT_EQ(api.GetJpeg(80), jpeg);
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "GetJpeg", 2), 80);

    struct Case {
        std::vector<int32_t> results;
        int32_t code;
        size_t size;
    } cases[] = {
        {{0}, 0, 0},  // a size of 0 raises, carrying 0
        {{-2}, -2, 0},
        {{1000, 0}, 12345, 1000},  // 0 from the fill: the whole buffer
        {{1000, 600}, 12345, 600},
        {{1000, -4}, -4, 0},
    };
    for (const auto& c : cases) {
        Results("GetJpeg", c.results);
        std::vector<uint8_t> got;
        EXPECT_EQ(CodeOf([&] { got = api.GetJpeg(80); }), c.code);
        EXPECT_EQ(got.size(), c.size);
    }
    EXPECT_EQ(CodeOf([&] { api.GetJpegSizedEx(99, 320, 240, 80); }), ZQSTANDIN_ERR_NOT_FOUND);
}

TEST_F(StandIn, BitmapFrameOutReturnsBytesAndTheFilledHeader) {
    std::vector<uint8_t> dib(64 * 48 * 3, 0x11);
    hooks.zqtest_SetFrame(h(), 5, dib.data(), dib.size(), 64, 48);
    size_t before = Calls("GetDibEx");
    auto [bytes, header] = api.GetDibEx(5);
    EXPECT_EQ(Calls("GetDibEx") - before, 3u);
    EXPECT_EQ(bytes, dib);
    EXPECT_EQ(header.size, 40u);
    EXPECT_EQ(header.width, 64);
    EXPECT_EQ(header.height, 48);
    EXPECT_EQ(header.bits, 24);
    Results("GetDibEx", {static_cast<int32_t>(dib.size()), -3, 0});  // middle call not checked
    EXPECT_EQ(api.GetDibEx(5).first.size(), dib.size());
}

// --- blob views and values out
// -----------------------------------------------------------------------

TEST_F(StandIn, BlobViewsLookAtLibraryMemory) {
    hooks.zqtest_SetServerText(h(), "settings", "<settings/>");
    zb::Mem v = api.GetServerSettingsEx();
    EXPECT_EQ(std::string(v.begin(), v.end()), "<settings/>");
    hooks.zqtest_SetServerText(h(), "settings", "");
    EXPECT_EQ(api.GetServerSettingsEx().size(), 0u);
    hooks.zqtest_SetServerText(h(), "secure", "users");
    EXPECT_EQ(api.ExportSecureUsersConfig().size(), 5u);  // uint32 length cell
    Results("GetServerSettingsEx", {2});
    EXPECT_EQ(CodeOf([&] { api.GetServerSettingsEx(); }), 2);
}

TEST_F(StandIn, ValuesOutReturnTheCellsInOrder) {
    uint8_t b = 0;
    hooks.zqtest_SetFrame(h(), 9, &b, 1, 1920, 1080);
    EXPECT_EQ(api.GetCameraResolution(9), std::make_tuple(1920, 1080));
    EXPECT_EQ(CodeOf([&] { api.GetCameraResolution(10); }), ZQSTANDIN_ERR_NOT_FOUND);
    EXPECT_EQ(api.GetCustomLayoutSlot("quad", 2), std::make_tuple(20, 21, 320, 240));
}

// --- blobs, GUIDs and null settings --------------------------------------------------------------

TEST_F(StandIn, FailoverSettingsMayBeNull) {
    api.SetFailoverState(102, {});
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "SetFailoverState", 1), 0);
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "SetFailoverState", 2), 0);
    std::vector<uint8_t> s(10, 1);
    api.SetFailoverState(104, s);
    EXPECT_EQ(hooks.zqtest_LastArg(h(), "SetFailoverState", 2), 10);
}

TEST_F(StandIn, StaticFailoverCheckRaisesOnlyOnNegative) {
    std::vector<uint8_t> a(4, 1), b(4, 1), c(5, 1);
    EXPECT_EQ(zb::ZqApi::CheckFailoverCompatibility(a, b), 0);
    EXPECT_EQ(zb::ZqApi::CheckFailoverCompatibility(a, c), 256);
    EXPECT_EQ(CodeOf([&] { zb::ZqApi::CheckFailoverCompatibility({}, b); }),
              ZQSTANDIN_ERR_ARGUMENT);
}

// Settings exports of the simulator: the check reads what each recorder's platform offers.
TEST_F(StandIn, StaticFailoverCheckComparesThePlatformsOfSimulatorExports) {
    auto blob = [](const std::string& platform) {
        const std::string text =
            R"({"description":"r","cameras":[],"platform":{)" + platform + "}}";
        return std::vector<uint8_t>(text.begin(), text.end());
    };
    const std::string base =
        R"("version":"9.4.1","memoryMb":8192,"plugins":["lpr"],"captureCards":0,)"
        R"("watchdog":true,"failoverSupported":true,"drives":2,"securePasswords":0)";
    struct Case {
        const char* name;
        std::string live, spare;
        int32_t bits;
    } cases[] = {
        {"alike", base, base, 0},
        {"more memory and plugins on the spare", base,
         R"("version":"9.4.1","memoryMb":16384,"plugins":["lpr","faces"],"drives":2)", 0},
        {"less memory", base, R"("version":"9.4.1","memoryMb":4096,"plugins":["lpr"],"drives":2)",
         4},
        {"version and a missing plugin", base,
         R"("version":"9.3.0","memoryMb":8192,"plugins":[],"drives":2)", 2 | 8},
        {"capture card on the live recorder", R"("version":"1","captureCards":1)",
         R"("version":"1")", 16},
        {"fewer drives", R"("version":"1","drives":3)", R"("version":"1","drives":2)", 256},
        {"spare without watchdog or failover", R"("version":"1")",
         R"("version":"1","watchdog":false,"failoverSupported":false)", 2048 | 1},
        {"secure passwords on one side", R"("version":"1","securePasswords":1)", R"("version":"1")",
         8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zb::ZqApi::CheckFailoverCompatibility(blob(c.live), blob(c.spare)), c.bits);
    }
}

// --- callbacks
// ---------------------------------------------------------------------------------------

struct Seen {
    zb::ZQAPI_ParamType kind;
    zb::CallbackValue value;
    size_t index;                // alternative of the payload: none, bytes, record
    std::vector<uint8_t> bytes;  // copied during the callback
    std::string record;          // the payload record's type
    int64_t camera = -1;         // read in place during the callback
    size_t size;
};

class Callbacks : public StandIn {
  protected:
    void SetUp() override {
        StandIn::SetUp();
        api.SetCallback([this](zb::ZQAPI_ParamType k, const zb::CallbackValue& v,
                               const zb::CallbackPayload& p, size_t n) {
            Seen s{k, v, p.index(), {}, "", -1, n};
            if (auto* m = std::get_if<zb::Mem>(&p)) s.bytes.assign(m->begin(), m->end());
            if (auto* r = std::get_if<kestrane::zqapi::Record>(&p)) {
                s.record = r->info().name;
                if (s.record == "ZQAPI_Payload") s.camera = r->Get("camera").AsInt();
            }
            seen.push_back(s);
        });
    }
    std::vector<Seen> seen;
};

TEST_F(Callbacks, PayloadsAreDeliveredByKind) {
    uint8_t guid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    uint8_t chunk[3] = {9, 8, 7};
    uint8_t common[72] = {77};                             // camera 77
    hooks.zqtest_RaiseBinaryData(h(), nullptr, chunk, 3);  // value 0: null value
    hooks.zqtest_RaiseBinaryData(h(), guid, chunk, 3);
    hooks.zqtest_Raise(h(), 40, 0, chunk, 3, 0, 0);          // size 0: null payload
    hooks.zqtest_Raise(h(), 46, 4242, chunk, 3, 3, 0);       // settings export
    hooks.zqtest_Raise(h(), 71, 0, nullptr, 0, 0, 1);        // LoginEx with null address
    hooks.zqtest_Raise(h(), 2, 256 + 6, common, 72, 72, 0);  // Login: common payload
    hooks.zqtest_Raise(h(), 56, 0, common, 72, 72, 0);       // ServerLogData record
    api.Select(0);

    ASSERT_EQ(seen.size(), 7u);
    EXPECT_TRUE(seen[0].value.absent());
    EXPECT_EQ(seen[0].bytes, std::vector<uint8_t>({9, 8, 7}));
    EXPECT_EQ(seen[1].value.AsText(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(seen[2].index, 0u);  // nothing
    EXPECT_EQ(seen[3].value.AsInt(), 4242);
    EXPECT_EQ(seen[3].bytes.size(), 3u);
    EXPECT_EQ(seen[4].kind, zb::ZQAPI_ParamType::LoginEx);
    EXPECT_EQ(seen[4].index, 0u);  // null, not an empty record
    EXPECT_EQ(seen[5].kind, zb::ZQAPI_ParamType::Login);
    EXPECT_EQ(seen[5].value.AsInt(), 262);
    EXPECT_EQ(seen[5].record, "ZQAPI_Payload");
    EXPECT_EQ(seen[5].camera, 77);
    EXPECT_EQ(seen[6].kind, zb::ZQAPI_ParamType::ServerLogData);
    EXPECT_EQ(seen[6].record, "ZQAPI_ServerLogPayload");
    EXPECT_EQ(seen[6].size, 72u);
}

TEST_F(Callbacks, UnknownKindsAreDroppedAndTheNextOneArrives) {
    for (int32_t k : {117, 500, -1, 15, 93, 8}) hooks.zqtest_Raise(h(), k, k, nullptr, 0, 0, 1);
    api.Recv();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, zb::ZQAPI_ParamType::LiveVideo);
}

TEST_F(Callbacks, AFailingReceiverEndsOnlyItsOwnCall) {
    int calls = 0;
    api.SetCallback(
        [&](zb::ZQAPI_ParamType, const zb::CallbackValue&, const zb::CallbackPayload&, size_t) {
            if (++calls == 1) throw std::runtime_error("receiver failed");
        });
    hooks.zqtest_Raise(h(), 1, 0, nullptr, 0, 0, 1);
    hooks.zqtest_Raise(h(), 1, 0, nullptr, 0, 0, 1);
    EXPECT_NO_THROW(api.Select(0));
    EXPECT_EQ(calls, 2);
}

TEST_F(Callbacks, ReceiversCallBackIntoTheLibrary) {
    std::vector<std::string> log;
    auto second = [&](zb::ZQAPI_ParamType k, const zb::CallbackValue&, const zb::CallbackPayload&,
                      size_t) { log.push_back("second " + std::to_string(int(k))); };
    api.SetCallback(
        [&](zb::ZQAPI_ParamType k, const zb::CallbackValue&, const zb::CallbackPayload&, size_t) {
            // inside the callback: a read on the same handle, then a switch of the receiver
            log.push_back("first " + api.GetServerSerial());
            if (k == zb::ZQAPI_ParamType::Discover) api.SetCallback(second);
        });
    hooks.zqtest_Raise(h(), 1, 0, nullptr, 0, 0, 1);
    hooks.zqtest_Raise(h(), 8, 0, nullptr, 0, 0, 1);
    api.Select(0);
    EXPECT_EQ(log, (std::vector<std::string>{"first QR8-000123", "second 8"}));
}

TEST_F(Callbacks, CallbacksReachTheHandleWhoseCallRaisedThem) {
    zb::ZqApi other;
    std::vector<int> otherSeen;
    other.SetCallback(
        [&](zb::ZQAPI_ParamType k, const zb::CallbackValue&, const zb::CallbackPayload&, size_t) {
            otherSeen.push_back(int(k));
            api.Select(0);  // a call on the first handle from inside the second's callback
        });
    hooks.zqtest_Raise(other.hev(), 8, 0, nullptr, 0, 0, 1);
    hooks.zqtest_Raise(h(), 1, 0, nullptr, 0, 0, 1);
    other.Select(0);
    EXPECT_EQ(otherSeen, std::vector<int>{8});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, zb::ZQAPI_ParamType::Discover);
}

TEST_F(Callbacks, AFailedSetCallbackKeepsThePreviousReceiver) {
    Results("SetCallback", {-4});
    EXPECT_EQ(CodeOf([&] {
                  api.SetCallback([](zb::ZQAPI_ParamType, const zb::CallbackValue&,
                                     const zb::CallbackPayload&, size_t) { ADD_FAILURE(); });
              }),
              -4);
    hooks.zqtest_Raise(h(), 1, 0, nullptr, 0, 0, 1);
    api.Select(0);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Callbacks, BlobsTravelByGuidAndArriveInChunks) {
    std::vector<uint8_t> map(10000);
    for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i * 7);
    const std::string guid = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    api.PutBinaryData(guid, map);
    EXPECT_THROW(api.GetBinaryData("not-a-guid"), std::invalid_argument);
    size_t gets = Calls("GetBinaryData");
    EXPECT_EQ(gets, 0u);  // malformed GUID: the library was not called
    api.GetBinaryData(guid);
    api.Recv();
    std::vector<uint8_t> got;
    bool ended = false;
    for (const auto& s : seen) {
        if (s.kind != zb::ZQAPI_ParamType::BinaryData) continue;
        EXPECT_EQ(s.value.AsText(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
        if (s.index == 0) ended = true;
        got.insert(got.end(), s.bytes.begin(), s.bytes.end());
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, map);
}

TEST_F(Callbacks, EachConnectionHasARealSocket) {
    api.Open("10.1.2.3", 5000);
    api.SetNonBlocking(1);
    int fd = api.GetSocket();
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    pollfd p{fd, POLLIN, 0};
    hooks.zqtest_Raise(h(), 8, 0, nullptr, 0, 0, 1);
    ASSERT_EQ(poll(&p, 1, 1000), 1);  // the event made the descriptor readable
    api.Recv();
    EXPECT_EQ(poll(&p, 1, 0), 0);  // drained
    ASSERT_EQ(seen.size(), 2u);    // Discover from Open, then the event
    EXPECT_EQ(seen[0].kind, zb::ZQAPI_ParamType::Discover);
    EXPECT_EQ(api.Close(), 0);
}

}  // namespace
