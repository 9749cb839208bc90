// The member kinds of the wrapper model: what each accessor reads and writes, what it refuses, and
// how the buffer allocation of the two-call fill sizes a record.
#include <gtest/gtest.h>

#include <cstring>

#include "zqapi/record.hpp"
#include "zqapi/text.hpp"

namespace kestrane::zqapi {
namespace {

template <class C>
Record Make(const Mapping& m = {}) {
    return Record::Make<C>(m);
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(Construction, SizeMemberIsAlwaysTheLayoutSize) {
    struct Case {
        const RecordInfo* info;
        std::uint64_t size;
    };
    const Case cases[] = {
        {&RecordTraits<_ZQAPI_UserInfo>::Info(), 176},            // size_t cb
        {&RecordTraits<_ZQAPI_CustomUserGroup2>::Info(), 88},     // uint32 cb
        {&RecordTraits<_ZQAPI_ImmediateCredential>::Info(), 48},  // cb second
        {&RecordTraits<_ZQAPI_AccessControlHealthMessage>::Info(), 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info->name);
        Record r(*c.info, {{"cb", 5}});
        EXPECT_EQ(r.Get("cb").AsUInt(), c.size);
        r.Set("cb", 7);  // stays an ordinary member after construction
        EXPECT_EQ(r.Get("cb").AsUInt(), 7u);
        EXPECT_EQ(FindEntry(r.Dict(), "cb"), nullptr) << "the rendering leaves the size out";
    }
}

TEST(Construction, UnknownNamesAreIgnoredHiddenNamesFail) {
    Record r = Make<_ZQAPI_NetworkRate>({{"rate", 3}, {"noSuchMember", 9}});
    EXPECT_EQ(r.Get("rate").AsInt(), 3);
    EXPECT_EQ(ErrorOf([] {
                  Make<_ZQAPI_NetworkRate>({{"cbName", 9}});
              }),
              "'ZQAPI_NetworkRate' object has no attribute 'cbName'");
}

TEST(Construction, MappingsInitialiseNestedRecordsOnly) {
    Record osd = Make<_ZQAPI_AnalyticsOSDInfo>(
        {{"border", Mapping{{"color", 255}, {"opacity", 50}}}, {"id", Mapping{{"x", 1}}}});
    auto& c = osd.As<_ZQAPI_AnalyticsOSDInfo>();
    EXPECT_EQ(c.border.color, 255);
    EXPECT_EQ(c.border.opacity, 50);
    EXPECT_EQ(c.background.color, 0);
    EXPECT_EQ(c.id, 0u) << "a mapping for a number member is ignored";

    Record item = Make<_ZQAPI_GroupItem>();
    auto& gi = item.As<_ZQAPI_GroupItem>();
    EXPECT_EQ(gi.cb, sizeof(_ZQAPI_GroupItem));
    EXPECT_EQ(gi.fontInfo.cb, sizeof(_ZQAPI_FontInfo));
    EXPECT_EQ(gi.fieldOfView.cb, sizeof(_ZQAPI_FieldOfViewInfo));

    Record target = Make<_ZQAPI_Target>({{"recordingExpiration", Mapping{{"days", 30}}}});
    EXPECT_EQ(target.As<_ZQAPI_Target>().recordingExpiration.days, 30);
    EXPECT_EQ(target.As<_ZQAPI_Target>().recordingExpiration.cb,
              sizeof(_ZQAPI_RecordingExpiration));
}

TEST(Construction, NestedRecordSharesTheParentsMemory) {
    Record user = Make<_ZQAPI_UserInfo>();
    Record basic = user.Get("basicGroup").AsRecord();
    basic.Set("grfperm", 9);
    basic.Set("name", "Power User");
    EXPECT_EQ(user.As<_ZQAPI_UserInfo>().basicGroup.grfperm, 9u);
    EXPECT_STREQ(user.As<_ZQAPI_UserInfo>().basicGroup.name, "Power User");
}

TEST(Construction, RecordPointersPointAtTheGivenRecordOrAFreshOne) {
    Record given = Make<_ZQAPI_BasicUserGroup>({{"grfgroupPerm", 15}});
    Record group = Make<_ZQAPI_CustomUserGroup2>({{"basicGroup", given}});
    EXPECT_EQ(group.As<_ZQAPI_CustomUserGroup2>().basicGroup, given.data());
    given.Set("grfperm", 33);  // a change afterwards reaches what the library gets
    EXPECT_EQ(group.As<_ZQAPI_CustomUserGroup2>().basicGroup->grfperm, 33u);
    EXPECT_EQ(group.Get("basicGroup").AsRecord().Get("grfgroupPerm").AsInt(), 15);

    Record blank = Make<_ZQAPI_CustomUserGroup2>();
    ASSERT_NE(blank.As<_ZQAPI_CustomUserGroup2>().basicGroup, nullptr);
    EXPECT_EQ(blank.As<_ZQAPI_CustomUserGroup2>().basicGroup->cb, sizeof(_ZQAPI_BasicUserGroup));
    EXPECT_EQ(blank.As<_ZQAPI_CustomUserGroup2>().basicGroup->grfgroupPerm, 0u);

    Record streams = Make<_ZQAPI_StreamSettings>({{"selected_mode", 2}});
    auto& s = streams.As<_ZQAPI_StreamSettings>();
    _ZQAPI_Bitrate* six[] = {s.cq_quality,         s.cbr_target_bitrate, s.minmax_min_bitrate,
                             s.minmax_max_bitrate, s.cvbr_quality,       s.cvbr_max_bitrate};
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(six[i], nullptr);
        EXPECT_EQ(six[i]->cb, sizeof(_ZQAPI_Bitrate));
        for (int j = 0; j < i; ++j) EXPECT_NE(six[i], six[j]);
    }
    EXPECT_EQ(s.selected_mode, 2);

    // The pointed record outlives the handle that made it.
    Record holder = Make<_ZQAPI_StreamSettings>();
    {
        Record br = Make<_ZQAPI_Bitrate>({{"value", 900}});
        holder.Set("cbr_target_bitrate", br);
    }
    EXPECT_EQ(holder.As<_ZQAPI_StreamSettings>().cbr_target_bitrate->value, 900);
}

TEST(NumberMembers, WritesReduceModuloTheWidth) {
    struct Case {
        const char* member;
        std::int64_t written;
        Value read;
    };
    // ZQAPI_PoePortStatusPayload has members of most widths.
    const Case cases[] = {
        {"portNumber", -1, Value(std::uint64_t{4294967295})},  // uint32
        {"present", 40000, Value(std::int64_t{-25536})},       // int16
        {"ms", -1, Value(std::uint64_t{65535})},               // uint16
        {"current", 4294967296 + 7, Value(std::int64_t{7})},   // int32
        {"time", -5, Value(std::int64_t{-5})},                 // intptr
    };
    Record r = Make<_ZQAPI_PoePortStatusPayload>();
    for (const auto& c : cases) {
        r.Set(c.member, c.written);
        EXPECT_EQ(r.Get(c.member), c.read) << c.member;
    }
    Record rate = Make<_ZQAPI_SearchResponsePayload>({{"type", 300}});
    EXPECT_EQ(rate.Get("type").AsInt(), 44);
    EXPECT_THROW(rate.Set("id", "12"), TypeError);
}

TEST(TextMembers, DecodingReplacesInvalidUtf8) {
    struct Case {
        std::string bytes, text;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},                  // cut short at the end
        {"\xC0\xAF", R + R},          // overlong form
        {"\xED\xA0\x80", R + R + R},  // surrogate
        {"\xE2\x82"
         "x",
         R + "x"},  // one replacement for the valid prefix
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(SafeDecode(c.bytes), c.text) << c.bytes;

    Record r = Make<_ZQAPI_RecordIdlePayload>();
    char raw[] = "x\xFFy";
    r.As<_ZQAPI_RecordIdlePayload>().file = raw;
    EXPECT_EQ(r.Get("file").AsText(), "x" + R + "y");
    r.As<_ZQAPI_RecordIdlePayload>().file = nullptr;
    EXPECT_TRUE(r.Get("file").absent());
}

TEST(TextMembers, WritingKeepsTheLengthMember) {
    Record r = Make<_ZQAPI_NotifyServerEx>();
    r.As<_ZQAPI_NotifyServerEx>().cbPassword = 11;
    r.Set("password", "secret");
    EXPECT_EQ(r.As<_ZQAPI_NotifyServerEx>().cbPassword, 11u);
    EXPECT_STREQ(r.As<_ZQAPI_NotifyServerEx>().password, "secret");
    EXPECT_EQ(ErrorOf([&] { r.Get("cbPassword"); }),
              "'ZQAPI_NotifyServerEx' object has no attribute 'cbPassword'");
    r.Set("password", std::nullopt);
    EXPECT_EQ(r.As<_ZQAPI_NotifyServerEx>().password, nullptr);
}

TEST(FixedTextMembers, CountBytesAndKeepTheTail) {
    Record r = Make<_ZQAPI_SyncedPayload>();
    const std::string forty(40, 'a');
    r.Set("trackingId", forty);
    EXPECT_EQ(r.Get("trackingId").AsText(), forty) << "no terminator needed for exactly 40 bytes";
    EXPECT_EQ(ErrorOf([&] { r.Set("trackingId", std::string(41, 'b')); }),
              "value too long (41 > 40)");
    EXPECT_EQ(r.Get("trackingId").AsText(), forty);

    std::string twenty_wide;
    for (int i = 0; i < 20; ++i) twenty_wide += "\xC3\xA9";  // 20 characters, 40 bytes
    r.Set("trackingId", twenty_wide);
    EXPECT_EQ(r.Get("trackingId").AsText(), twenty_wide);
    EXPECT_THROW(r.Set("trackingId", twenty_wide + "x"), ValueError);

    r.Set("trackingId", "short");
    const auto& c = r.As<_ZQAPI_SyncedPayload>();
    EXPECT_EQ(c.trackingId[5], '\0');
    EXPECT_EQ(c.trackingId[6], '\xC3') << "bytes after the terminator keep their old content";
    EXPECT_EQ(r.Get("trackingId").AsText(), "short");
    EXPECT_THROW(r.Set("trackingId", std::nullopt), TypeError);

    Record group = Make<_ZQAPI_Case>();
    const std::string guid = "0a1b2c3d-0000-1111-2222-333344445555";
    group.Set("guid", guid);
    EXPECT_EQ(group.As<_ZQAPI_Case>().guid[36], '\0');
    EXPECT_EQ(group.Get("guid").AsText(), guid);
    EXPECT_THROW(group.Set("guid", "{" + guid + "}"), ValueError);
    EXPECT_EQ(group.Get("guid").AsText(), guid);
}

TEST(GuidMembers, ReadAndWriteInFieldOrder) {
    const std::uint8_t stored[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const char* forms[] = {
        "00112233-4455-6677-8899-AABBCCDDEEFF", "{00112233-4455-6677-8899-aabbccddeeff}",
        "00112233445566778899AABBCCDDEEFF", "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"};
    for (const char* f : forms) {
        Record g = Make<_ZQAPI_Group>({{"guid", f}});
        EXPECT_EQ(0, std::memcmp(g.As<_ZQAPI_Group>().guid.bytes, stored, 16)) << f;
        EXPECT_EQ(g.Get("guid").AsText(), "00112233-4455-6677-8899-aabbccddeeff");
    }
    Record g = Make<_ZQAPI_Group>();
    EXPECT_EQ(g.Get("guid").AsText(), std::string(kNullGuid));
    g.Set("guid", forms[0]);
    for (const char* bad : {"0011223344556677889", "00112233-4455-6677-8899-aabbccddeeffaa",
                            "g0112233-4455-6677-8899-aabbccddeeff", ""}) {
        EXPECT_THROW(g.Set("guid", bad), ValueError) << bad;
    }
    EXPECT_THROW(g.Set("guid", std::nullopt), TypeError);
    EXPECT_EQ(g.Get("guid").AsText(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(ByteArrayMembers, PadWithZerosAndRefuseLongerValues) {
    Record link = Make<_ZQAPI_EventLink>();
    link.Set("schedule", Bytes(168, 9));
    link.Set("schedule", Bytes(24, 3));
    const auto& c = link.As<_ZQAPI_EventLink>();
    EXPECT_EQ(c.schedule[23], 3);
    EXPECT_EQ(c.schedule[24], 0);
    EXPECT_EQ(c.schedule[167], 0);
    EXPECT_EQ(ErrorOf([&] { link.Set("schedule", Bytes(169, 1)); }), "value too long (169 > 168)");
    EXPECT_EQ(c.schedule[0], 3);
    EXPECT_EQ(link.Get("schedule").AsBytes().size(), 168u);
}

TEST(ArrayMembers, IndexedViews) {
    Record r = Make<_ZQAPI_AccessControlSensorInfo>({{"inputs", Sequence{7, 8, 9}}});
    EXPECT_EQ(r.As<_ZQAPI_AccessControlSensorInfo>().cInputs, 3u);
    ArrayView v = r.Get("inputs").AsArray();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v.At(-1), Value(9u));
    EXPECT_EQ(v.At(2), Value(9u));
    EXPECT_EQ(v.At(-3), Value(7u));
    EXPECT_THROW(v.At(3), IndexError);
    EXPECT_THROW(v.At(-4), IndexError);
    EXPECT_EQ(v.Text(), "[7; 8; 9]");

    r.Set("inputs", Sequence{});
    EXPECT_EQ(r.As<_ZQAPI_AccessControlSensorInfo>().cInputs, 0u);
    EXPECT_EQ(r.Get("inputs").AsArray().Text(), "[]");
    EXPECT_THROW(r.Set("inputs", std::nullopt), TypeError);
    EXPECT_THROW(r.Set("inputs", Sequence{1, "x"}), TypeError);
    EXPECT_EQ(r.As<_ZQAPI_AccessControlSensorInfo>().cInputs, 0u)
        << "a failed write keeps the count";
}

TEST(ArrayMembers, RecordElementsAreCopiedAndKeepTheirBuffers) {
    Record adapter = Make<_ZQAPI_NetworkAdapter>();
    {
        Record a = Make<_ZQAPI_BondedNetworkAdapter>({{"name", "eth0"}, {"isPrimary", 1}});
        adapter.Set("bondedAdapters", Sequence{a, Mapping{{"name", "eth1"}}});
        a.Set("name", "renamed");  // the copy keeps the text it was made with
    }
    const auto& c = adapter.As<_ZQAPI_NetworkAdapter>();
    EXPECT_EQ(c.numBondedAdapters, 2u);
    EXPECT_STREQ(c.bondedAdapters[0].name, "eth0");
    EXPECT_EQ(c.bondedAdapters[1].cb, sizeof(_ZQAPI_BondedNetworkAdapter));
    EXPECT_EQ(ErrorOf([&] { adapter.Get("numBondedAdapters"); }),
              "'ZQAPI_NetworkAdapter' object has no attribute 'numBondedAdapters'");
    Record second = adapter.Get("bondedAdapters").AsArray().At(1).AsRecord();
    second.Set("isPrimary", 1);  // elements are live views
    EXPECT_EQ(c.bondedAdapters[1].isPrimary, 1);
    EXPECT_EQ(adapter.Get("bondedAdapters").AsArray().Text(),
              "[name: eth0, description: null, mac: null, isPrimary: 1; "
              "name: eth1, description: null, mac: null, isPrimary: 1]");
}

TEST(ArrayMembers, TextArrays) {
    Record hw = Make<_ZQAPI_HwInfoPayload>();
    EXPECT_EQ(hw.Get("processors").AsArray().size(), 0u) << "null pointer and count 0";
    hw.Set("processors", Sequence{"cpu0", "cpu\xC3\xA9"});
    EXPECT_EQ(hw.As<_ZQAPI_HwInfoPayload>().numProcessors, 2u);
    EXPECT_EQ(hw.Get("processors").AsArray().At(1).AsText(), "cpu\xC3\xA9");
    EXPECT_THROW(hw.Set("processors", Sequence{"a", std::nullopt}), TypeError);
    EXPECT_EQ(hw.As<_ZQAPI_HwInfoPayload>().numProcessors, 2u);
    hw.As<_ZQAPI_HwInfoPayload>().processors[0] = nullptr;
    EXPECT_TRUE(hw.Get("processors").AsArray().At(0).absent());
}

TEST(CountMembers, ReadOnlyCountsReadButRefuseWrites) {
    Record own = Make<_ZQAPI_OwnershipInfo>({{"indicatorTypes", Sequence{0}}});
    EXPECT_EQ(own.Get("numIndicatorTypes").AsInt(), 1);
    EXPECT_EQ(own.As<_ZQAPI_OwnershipInfo>().indicatorTypes[0], 0);
    EXPECT_EQ(ErrorOf([&] { own.Set("numUsersOwned", 3); }),
              "'ZQAPI_OwnershipInfo' object 'numUsersOwned' attribute is read-only");
    EXPECT_EQ(ErrorOf([&] { own.Get("cbOwnerGuid"); }),
              "'ZQAPI_OwnershipInfo' object has no attribute 'cbOwnerGuid'");
    auto dict = own.Dict();
    std::vector<std::string> names;
    for (auto& [k, v] : dict) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"ownerGuid", "featureOwnership", "users",
                                               "userGroups", "indicatorTypes"}));
}

TEST(HiddenMembers, NameTheWrapper) {
    EXPECT_EQ(ErrorOf([] { Make<_ZQAPI_Payload>().Get("reserved2"); }),
              "'PayloadType' object has no attribute 'reserved2'");
    EXPECT_EQ(ErrorOf([] { Make<_ZQAPI_LdapUsersPayload>().Get("cUsers"); }),
              "'ZQAPI_LdapUsersPayload' object has no attribute 'cUsers'");
    EXPECT_EQ(ErrorOf([] { Make<_ZQAPI_Payload>().Set("reserved2", 1); }),
              "'PayloadType' object has no attribute 'reserved2'");
    EXPECT_EQ(ErrorOf([] { Make<_DibFileHeader>().Get("reserved1"); }),
              "'dib_file_header_t' object has no attribute 'reserved1'");
    EXPECT_EQ(ErrorOf([] { Make<_ZQAPI_CustomUserGroup2>().Get("cInputs"); }),
              "'ZQAPI_CustomUserGroup2' object has no attribute 'cInputs'");
}

TEST(Rendering, ShowsVisibleMembersInOrder) {
    Record req = Make<_ZQAPI_ServerLogRequest>({{"type", 3}, {"start", 10}, {"end", 20}});
    EXPECT_EQ(req.Text(), "type: 3, start: 10, end: 20, level: 0");

    Record group = Make<_ZQAPI_CustomUserGroup>({{"cCameraIds", 2}});
    std::string text = group.Text();
    EXPECT_NE(text.find("cCameraIds: 2, audios: 0x0, cAudioIds: 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("cPriorities"), std::string::npos);
    EXPECT_NE(text.find("basicGroup: name: null, grfperm: 0"), std::string::npos) << text;

    Record mig =
        Make<_ZQAPI_SecureUserMigrationPayload>({{"total_users", 4}, {"migrated_users", 2}});
    EXPECT_EQ(mig.Text(), "total_users: 4, migrated_users: 2, secure_user_password: 0x0");

    Record rot = Make<_ZQAPI_RotationAndMirror>();
    EXPECT_EQ(rot.Text(), "rotationSteps: [], rotationValue: 0, mirrorSteps: [], mirrorValue: 0");

    Record disk = Make<_ZQAPI_StorageDisk>();
    EXPECT_EQ(disk.Dict().size(), 14u);
}

TEST(Alloc, SizesTextsAndArraysFromWhatTheLibraryReported) {
    Record adapter = Make<_ZQAPI_NetworkAdapter>();
    auto& c = adapter.As<_ZQAPI_NetworkAdapter>();
    c.cbName = 8;
    c.cbDns1 = 0;
    c.numBondedAdapters = 2;
    adapter.Alloc();
    ASSERT_NE(c.name, nullptr);
    EXPECT_EQ(adapter.Get("name").AsText(), "");
    EXPECT_EQ(adapter.Get("dns1").AsText(), "") << "length 0 reads as empty text";
    ASSERT_NE(c.bondedAdapters, nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c.bondedAdapters[i].cb, sizeof(_ZQAPI_BondedNetworkAdapter));
        EXPECT_EQ(c.bondedAdapters[i].name, nullptr) << "elements get no buffers of their own";
    }
    // The library fills all 8 bytes; the text still reads as terminated.
    std::memset(c.name, 'n', 8);
    EXPECT_EQ(adapter.Get("name").AsText(), "nnnnnnnn");
}

TEST(Alloc, ForwardsToNestedAndPointedRecords) {
    Record group = Make<_ZQAPI_CustomUserGroup2>();
    auto& c = group.As<_ZQAPI_CustomUserGroup2>();
    c.basicGroup->cbName = 12;
    c.cPriorities = 1;
    c.cInputs = 3;
    group.Alloc();
    EXPECT_NE(c.basicGroup->name, nullptr);
    EXPECT_EQ(c.inputs[2].cb, sizeof(_ZQAPI_UserGroupPermissionInput));
    EXPECT_NE(c.priorities, nullptr);

    Record user = Make<_ZQAPI_UserInfo>();
    user.As<_ZQAPI_UserInfo>().basicGroup.cbName = 5;
    user.Alloc();
    EXPECT_NE(user.As<_ZQAPI_UserInfo>().basicGroup.name, nullptr);
}

TEST(Alloc, LeavesAloneWhatTheLibraryProvides) {
    Record idp = Make<_ZQAPI_OAuthServiceInfo>({{"authEndPt", "https://a"}});
    auto& c = idp.As<_ZQAPI_OAuthServiceInfo>();
    char* auth = c.authEndPt;
    for (std::size_t* len :
         {&c.cbName, &c.cbIssuerUrl, &c.cbAuthEndPt, &c.cbTokenEndPt, &c.cbJwksEndPt,
          &c.cbRoleAryPathAg, &c.cbScopeAg, &c.cbClientIdAg, &c.cbClientIdCc})
        *len = 4;
    idp.Alloc();
    for (char* p : {c.name, c.issuerUrl, c.roleAryPathAg, c.scopeAg, c.clientIdAg, c.clientIdCc})
        EXPECT_NE(p, nullptr);
    EXPECT_EQ(c.authEndPt, auth);
    EXPECT_EQ(c.tokenEndPt, nullptr);
    EXPECT_EQ(c.jwksEndPt, nullptr);

    Record own = Make<_ZQAPI_OwnershipInfo>();
    auto& o = own.As<_ZQAPI_OwnershipInfo>();
    o.cbOwnerGuid = 37;
    o.numUsersOwned = 3;
    o.numIndicatorTypes = 2;
    own.Alloc();
    EXPECT_NE(o.ownerGuid, nullptr);
    EXPECT_EQ(o.users, nullptr) << "owned users are read one by one";
    EXPECT_NE(o.indicatorTypes, nullptr);
    EXPECT_EQ(own.Get("numUsersOwned").AsInt(), 3);

    Record query = Make<_ZQAPI_LDAPQueryResultPayload>();
    query.As<_ZQAPI_LDAPQueryResultPayload>().cresults = 4;
    query.Alloc();
    EXPECT_EQ(query.As<_ZQAPI_LDAPQueryResultPayload>().results, nullptr);

    Record search = Make<_ZQAPI_EventSearchPayload>();
    search.As<_ZQAPI_EventSearchPayload>().num_times = 2;
    search.Alloc();
    EXPECT_EQ(search.As<_ZQAPI_EventSearchPayload>().times, nullptr);

    Record cred = Make<_ZQAPI_ImmediateCredential>({{"password", "p"}});
    cred.As<_ZQAPI_ImmediateCredential>().cbPassword = 30;
    char* before = cred.As<_ZQAPI_ImmediateCredential>().password;
    cred.Alloc();
    EXPECT_EQ(cred.As<_ZQAPI_ImmediateCredential>().password, before);

    Record secure = Make<_ZQAPI_SecureUserPassword>();
    char library_text[] = "abc";
    secure.As<_ZQAPI_SecureUserPassword>().hash = library_text;
    secure.Alloc();
    EXPECT_EQ(secure.As<_ZQAPI_SecureUserPassword>().hash, library_text);

    Record profile =
        Make<_ZQAPI_ProfileEventLink>({{"guid", "0a1b2c3d-0000-1111-2222-333344445555"}});
    profile.As<_ZQAPI_ProfileEventLink>().cMessage = 3;
    profile.Alloc();
    EXPECT_EQ(profile.Get("guid").AsText(), "0a1b2c3d-0000-1111-2222-333344445555");
    EXPECT_NE(profile.As<_ZQAPI_ProfileEventLink>().message, nullptr);
}

TEST(Alloc, RefusesSizesThatCannotBeAllocated) {
    Record timezones = Make<_ZQAPI_TimezoneInfoPayload>();
    timezones.As<_ZQAPI_TimezoneInfoPayload>().cTimezones = ~std::size_t{0};
    EXPECT_THROW(timezones.Alloc(), AllocError);
    Record tz = Make<_ZQAPI_TimezoneInfo>();
    tz.As<_ZQAPI_TimezoneInfo>().cbName = ~std::size_t{0};
    EXPECT_THROW(tz.Alloc(), AllocError) << "length + 1 must not wrap around";
}

TEST(ArrayMembers, ANullArrayReadsEmptyWhateverItsCount) {
    Record own = Make<_ZQAPI_OwnershipInfo>();
    own.As<_ZQAPI_OwnershipInfo>().numUsersOwned = 3;  // as a filled record carries it
    EXPECT_EQ(own.Get("numUsersOwned").AsInt(), 3);
    EXPECT_EQ(own.Get("users").AsArray().size(), 0u);
    EXPECT_NE(own.Text().find("users: []"), std::string::npos);
}

TEST(RecordArrays, CreateFromSequenceAndAllocate) {
    RecordArray rates = RecordArray::Create<_ZQAPI_NetworkRate>(3);
    ASSERT_EQ(rates.size(), 3u);
    auto* c = static_cast<_ZQAPI_NetworkRate*>(rates.data());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i].cb, sizeof(_ZQAPI_NetworkRate));
    c[1].cbName = 6;
    rates.AllocEach();
    EXPECT_NE(c[1].name, nullptr);
    EXPECT_NE(c[0].name, nullptr) << "length 0 still gets an (empty) buffer";
    EXPECT_EQ(rates.View().At(1).AsRecord().Get("name").AsText(), "");
    EXPECT_THROW(rates.At(3), IndexError);
    EXPECT_NE(RecordArray::Create<_ZQAPI_NetworkRate>(0).data(), nullptr);

    Record first = Make<_ZQAPI_IndicatorSettings>({{"type", 3}, {"level", 2}});
    RecordArray settings = RecordArray::FromSequence(RecordTraits<_ZQAPI_IndicatorSettings>::Info(),
                                                     Sequence{first, Mapping{{"type", 14}}});
    auto* s = static_cast<_ZQAPI_IndicatorSettings*>(settings.data());
    EXPECT_EQ(s[0].type, 3);
    EXPECT_EQ(s[0].level, 2);
    EXPECT_EQ(s[1].type, 14);
    EXPECT_EQ(s[1].cb, sizeof(_ZQAPI_IndicatorSettings));
    EXPECT_THROW(
        RecordArray::FromSequence(RecordTraits<_ZQAPI_IndicatorSettings>::Info(), Sequence{1}),
        TypeError);
}

TEST(CharMembers, ReadAndWriteOneByte) {
    Record t = Make<_ZQAPI_TimeTrigger>({{"days", Bytes{0x7F}}});
    EXPECT_EQ(t.Get("days").AsBytes(), Bytes{0x7F});
    EXPECT_THROW(t.Set("days", "ab"), ValueError);
}

}  // namespace
}  // namespace kestrane::zqapi
