// The conversion and reading rules between the system's values and the recorder records.
#include <gtest/gtest.h>

#include <numeric>

#include "zqapi/conversions.hpp"
#include "zqapi/text.hpp"

namespace kestrane::zqapi {
namespace {

std::map<std::string, bool> AllPrivileges(bool on) {
    std::map<std::string, bool> m;
    for (auto n : PrivilegeNames()) m[std::string(n)] = on;
    return m;
}

TEST(Privileges, ByNameBothWays) {
    EXPECT_EQ(PrivilegeNames().size(), 32u);
    EXPECT_EQ(PrivilegeBitsFromFlags(AllPrivileges(false)), (PrivilegeBits{0, 0}));
    EXPECT_EQ(PrivilegeBitsFromFlags(AllPrivileges(true)), (PrivilegeBits{(1u << 26) - 1, 63}));

    struct Case {
        const char* flag;
        PrivilegeBits bits;
    };
    const Case cases[] = {
        {"Live", {1, 0}},  {"VideoPush", {8388608, 0}}, {"WebPanels", {33554432, 0}},
        {"Users", {0, 1}}, {"PtzPreset", {0, 32}},      {"Tessmere", {16, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrivilegeBitsFromFlags({{c.flag, true}}), c.bits) << c.flag;
        auto flags = PrivilegeFlagsFromBits(c.bits);
        for (auto& [name, on] : flags)
            EXPECT_EQ(on, name == c.flag) << c.flag << " read back " << name;
    }
    PrivilegeBits mixed{1 | 256 | 65536, 1 | 4};
    EXPECT_EQ(PrivilegeBitsFromFlags(PrivilegeFlagsFromBits(mixed)), mixed);
    EXPECT_THROW(PrivilegeBitsFromFlags({{"Nothing", true}}), EnumValueError);
    EXPECT_THROW(PrivilegeBitsFromFlags({{"NoSuchFlag", false}}), EnumValueError);
}

Record GroupWith(std::uint32_t group_perm, Sequence inputs, Sequence priorities) {
    Record basic = Record::Make<_ZQAPI_BasicUserGroup>(
        {{"name", "Guards"}, {"grfperm", 1 | 256}, {"grfadmin", 2}, {"grfgroupPerm", group_perm}});
    return Record::Make<_ZQAPI_CustomUserGroup2>(
        {{"basicGroup", basic}, {"inputs", inputs}, {"priorities", priorities}});
}

Mapping Input(std::uint32_t id, ZQAPI_UserGroupPermission kind, std::uint32_t privilege) {
    return {{"id", id}, {"inputType", static_cast<std::int32_t>(kind)}, {"privilege", privilege}};
}

TEST(Groups, ReadingKindSwitchesDevicesAndPriorities) {
    using K = ZQAPI_UserGroupPermission;
    Record g =
        GroupWith(static_cast<std::uint32_t>(K::Video),
                  Sequence{Input(4, K::Audio, 3), Input(9, K::Video, 1)},
                  Sequence{Mapping{{"type", 2}, {"value", 7}}, Mapping{{"type", 1}, {"value", 5}},
                           Mapping{{"type", 1}, {"value", 6}}});
    GroupPermissions p = ReadGroup(g);
    EXPECT_EQ(p.switches[K::Video], KindSwitch{true}) << "bit set: every camera";
    EXPECT_EQ(p.switches[K::Audio], KindSwitch{}) << "bit clear, inputs of the kind: per device";
    EXPECT_EQ(p.switches[K::Serial], KindSwitch{false});
    EXPECT_EQ(p.switches[K::SoftTrigger], KindSwitch{false});
    EXPECT_EQ(p.devices, (std::vector<DevicePermission>{{4, 2, 3}, {9, 1, 1}}));
    EXPECT_TRUE(p.split_live_search);
    EXPECT_EQ(p.ptz_priority, 5u) << "the first Ptz priority";
    EXPECT_TRUE(p.flags["Live"]);
    EXPECT_TRUE(p.flags["Search"]);
    EXPECT_TRUE(p.flags["Views"]);
    EXPECT_FALSE(p.flags["Users"]);

    GroupPermissions plain = ReadGroup(GroupWith(15, Sequence{Input(4, K::Audio, 3)}, Sequence{}));
    EXPECT_EQ(plain.ptz_priority, 1u) << "no Ptz priority reads as 1";
    EXPECT_FALSE(plain.split_live_search);
    for (auto k : DeviceKinds()) EXPECT_EQ(plain.switches[k], KindSwitch{true});
}

TEST(Groups, WritingARole) {
    using K = ZQAPI_UserGroupPermission;
    Record g = GroupWith(15, Sequence{Input(1, K::Video, 3)}, Sequence{});
    RoleGroupSettings role;
    role.flags = {{"Live", true}, {"Export", true}, {"Cases", true}, {"Search", false}};
    role.switches = {
        {K::Video, true}, {K::Audio, std::nullopt}, {K::Serial, false}, {K::SoftTrigger, true}};
    role.devices = {{11, 2, 1}, {12, 2, 2}, {13, 4, 3}};
    role.ptz_priority = 4;
    role.two_way_audio_priority = 2;
    role.remote_client_priority = 9;
    WriteRoleToGroup(g, role);
    const auto& c = g.As<_ZQAPI_CustomUserGroup2>();
    EXPECT_EQ(c.basicGroup->grfperm, 1u | 65536u);
    EXPECT_EQ(c.basicGroup->grfadmin, 4u);
    EXPECT_EQ(c.basicGroup->grfgroupPerm, 1u | 8u) << "null and false switches contribute nothing";
    EXPECT_STREQ(c.basicGroup->name, "Guards");
    ASSERT_EQ(c.cInputs, 3u);
    EXPECT_EQ(c.inputs[2].id, 13u);
    EXPECT_EQ(c.inputs[2].inputType, 4);
    EXPECT_EQ(c.inputs[0].cb, sizeof(_ZQAPI_UserGroupPermissionInput));
    ASSERT_EQ(c.cPriorities, 3u);
    EXPECT_EQ(c.priorities[0].type, 1);
    EXPECT_EQ(c.priorities[0].value, 4u);
    EXPECT_EQ(c.priorities[1].type, 2);
    EXPECT_EQ(c.priorities[1].value, 2u);
    EXPECT_EQ(c.priorities[2].type, 3);
    EXPECT_EQ(c.priorities[2].value, 9u);

    Record fresh = NewCustomGroup("Night shift");
    const auto& f = fresh.As<_ZQAPI_CustomUserGroup2>();
    EXPECT_STREQ(f.basicGroup->name, "Night shift");
    EXPECT_EQ(f.basicGroup->grfgroupPerm, 15u);
    EXPECT_EQ(f.basicGroup->grfperm, 0u);
    EXPECT_EQ(f.cInputs, 0u);
    EXPECT_EQ(f.cPriorities, 0u);
}

TEST(Users, RoleNames) {
    struct Case {
        const char* name;
        ZQAPI_UserRole role;
    };
    const Case cases[] = {
        {"Full Admin", ZQAPI_UserRole::FullAdmin},     {"Power User", ZQAPI_UserRole::PowerUser},
        {"Live Only", ZQAPI_UserRole::LiveOnly},       {"Search Only", ZQAPI_UserRole::SearchOnly},
        {"Live + Search", ZQAPI_UserRole::LiveSearch}, {"full admin", ZQAPI_UserRole::Nothing},
        {"Guards", ZQAPI_UserRole::Nothing},           {"", ZQAPI_UserRole::Nothing},
    };
    for (const auto& c : cases) EXPECT_EQ(RoleForName(c.name), c.role) << c.name;
}

TEST(Users, ReadingCredentialsAndCustomGroups) {
    struct Case {
        std::optional<std::string> password, hash;
        std::string credential;
    };
    const Case cases[] = {
        {"clear", "abc", "clear"},        {"", "abc", "abc"},
        {std::nullopt, "abc", "abc"},     {"", "", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Record u = Record::Make<_ZQAPI_UserInfo>({{"username", "bob"}});
        if (c.password) u.Set("password", *c.password);
        if (c.hash) u.Set("securePasswordHash", *c.hash);
        EXPECT_EQ(ReadRecorderUser(u).credential, c.credential);
    }

    Record custom = Record::Make<_ZQAPI_UserInfo>(
        {{"username", "eve"},
         {"role", static_cast<std::int32_t>(ZQAPI_UserRole::Nothing)},
         {"loginMethod", 1},
         {"settings", 2},
         {"groupGuid", "0a1b2c3d-0000-1111-2222-333344445555"},
         {"basicGroup", Mapping{{"name", "Guards"}, {"grfperm", 5}, {"grfadmin", 1}}}});
    RecorderUser r = ReadRecorderUser(custom);
    EXPECT_EQ(r.role_name, "Guards");
    EXPECT_TRUE(r.directory);
    EXPECT_TRUE(r.custom_role);
    EXPECT_EQ(r.settings, 2);
    EXPECT_EQ(r.custom_bits, (PrivilegeBits{5, 1}));
    EXPECT_EQ(r.group_guid, "0a1b2c3d-0000-1111-2222-333344445555");

    custom.Set("groupGuid", std::string(kNullGuid));
    EXPECT_EQ(ReadRecorderUser(custom).group_guid, std::nullopt) << "the null GUID is no group";

    Record blank = Record::Make<_ZQAPI_UserInfo>();
    EXPECT_EQ(blank.Get("groupGuid").AsText(), std::string(kNullGuid));
    EXPECT_EQ(blank.Get("role").AsInt(), 0);
    EXPECT_EQ(blank.As<_ZQAPI_UserInfo>().basicGroup.cb, sizeof(_ZQAPI_BasicUserGroup));
}

TEST(Users, SettingsCheck) {
    struct Case {
        std::int32_t settings;
        bool must_change, directory, correct;
    };
    const Case cases[] = {
        {2, true, false, true},  {0, true, false, false}, {2, true, true, false},
        {0, true, true, true},   {0, false, false, true}, {2, false, false, false},
        {3, true, false, false}, {3, false, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserSettingsCorrect(c.settings, c.must_change, c.directory), c.correct)
            << c.settings << " " << c.must_change << " " << c.directory;
}

TEST(Users, WritingAndDeleting) {
    Record u = NewUserInfo();
    EXPECT_EQ(u.As<_ZQAPI_UserInfo>().basicGroup.grfgroupPerm, 15u);
    WriteUser(u, {"carol", std::string("pw"), "Live + Search", false, true});
    const auto& c = u.As<_ZQAPI_UserInfo>();
    EXPECT_STREQ(c.username, "carol");
    EXPECT_STREQ(c.password, "pw");
    EXPECT_EQ(c.role, 12);
    EXPECT_EQ(c.loginMethod, 0);
    EXPECT_EQ(c.settings, 2);

    Record d = NewUserInfo();
    WriteUser(d, {"dave", std::nullopt, "Guards", true, false});
    EXPECT_EQ(d.As<_ZQAPI_UserInfo>().password, nullptr)
        << "secure recorders get no clear password";
    EXPECT_EQ(d.As<_ZQAPI_UserInfo>().role, 3);
    EXPECT_EQ(d.As<_ZQAPI_UserInfo>().loginMethod, 1);
    EXPECT_EQ(d.As<_ZQAPI_UserInfo>().settings, 0);
    MarkUserForDeletion(d);
    EXPECT_EQ(d.As<_ZQAPI_UserInfo>().role, -1);
}

TEST(SecurePasswords, MaterialForms) {
    SecureCredential c;
    for (int i = 0; i < 64; ++i) c.verifier.push_back(static_cast<std::uint8_t>(i));
    for (int i = 64; i < 96; ++i) c.salt.push_back(static_cast<std::uint8_t>(i));
    const std::string want = "f87cebe54d641cf23236575ca7381d14025eb8eb06223fb639f1bdce0dc3e4a4";
    EXPECT_EQ(VerifierHash(c), want);
    EXPECT_TRUE(
        VerifierHashMatches("F87CEBE54D641CF23236575CA7381D14025EB8EB06223FB639F1BDCE0DC3E4A4", c));
    EXPECT_FALSE(VerifierHashMatches(want.substr(1), c));

    Record r = SecureUserPasswordFor("bob", c);
    EXPECT_EQ(r.Get("hash").AsText().size(), 128u);
    EXPECT_EQ(r.Get("hash").AsText().substr(0, 6), "000102");
    EXPECT_EQ(r.Get("salt").AsText().size(), 64u);
    EXPECT_EQ(r.Get("salt").AsText().substr(0, 4), "4041");
    EXPECT_EQ(r.Text(), "username: bob, hash: VALUE_HIDDEN, salt: VALUE_HIDDEN");
    c.salt.pop_back();
    EXPECT_THROW(SecureUserPasswordFor("bob", c), ValueError);

    EXPECT_EQ(MigrationOutcomeOf(1), MigrationOutcome::Done);
    EXPECT_EQ(MigrationOutcomeOf(0), MigrationOutcome::NothingToReport);
    EXPECT_EQ(MigrationOutcomeOf(2), MigrationOutcome::Failed);
    EXPECT_EQ(MigrationOutcomeOf(-1), MigrationOutcome::Failed);
}

TEST(Login, CallbackValue) {
    struct Case {
        std::intptr_t value;
        int status;
        bool kerberos, oauth, ok;
    };
    const Case cases[] = {
        {0, 0, false, false, true},  {262, 6, true, false, false},
        {512, 0, false, true, true}, {255, 255, false, false, false},
        {8, 8, false, false, false}, {768 + 1, 1, true, true, false},
    };
    for (const auto& c : cases) {
        LoginValue v = DecodeLoginValue(c.value);
        EXPECT_EQ(v.status, c.status) << c.value;
        EXPECT_EQ(v.kerberos, c.kerberos) << c.value;
        EXPECT_EQ(v.oauth, c.oauth) << c.value;
        EXPECT_EQ(v.succeeded(), c.ok) << c.value;
    }
}

IdentityProviderSettings Provider() {
    return {"https://id.example/realms/k", "kestrane-web", "kestrane-svc", "groups",
            "openid profile"};
}

TEST(IdentityProvider, EntryRecordAndMatching) {
    Record e = OAuthServiceInfoFor(Provider());
    EXPECT_EQ(e.Get("name").AsText(), "idp01");
    EXPECT_EQ(e.Get("clientIdCc").AsText(), "kestrane-svc");
    EXPECT_EQ(e.Get("enabled").AsInt(), 1);
    for (auto m : {"authEndPt", "tokenEndPt", "jwksEndPt"}) EXPECT_TRUE(e.Get(m).absent()) << m;

    struct Case {
        const char* name;
        const char* member;
        Value value;
        IdpEntryAction action;
    };
    const Case cases[] = {
        {"idp01", nullptr, {}, IdpEntryAction::Keep},
        {"idp01", "enabled", 0, IdpEntryAction::Replace},
        {"idp01", "scopeAg", "openid", IdpEntryAction::Replace},
        {"idp01", "roleAryPathAg", "roles", IdpEntryAction::Replace},
        {"idp01", "authEndPt", "https://other", IdpEntryAction::Keep},
        {"corp", nullptr, {}, IdpEntryAction::DeleteAndAdd},
    };
    for (const auto& c : cases) {
        Record entry = OAuthServiceInfoFor(Provider());
        entry.Set("name", c.name);
        if (c.member) entry.Set(c.member, c.value);
        EXPECT_EQ(PlanIdpEntry(entry, Provider()), c.action)
            << c.name << " " << (c.member ? c.member : "");
    }
    EXPECT_EQ(PlanIdpEntry(std::nullopt, Provider()), IdpEntryAction::Add);
}

TEST(IdentityProvider, KeySetRolesAndResultTexts) {
    Record jwks = OAuthJwksInfoFor("{\"issuer\":\"x\"}", "{\"keys\":[]}");
    EXPECT_EQ(jwks.Get("idpName").AsText(), "idp01");
    EXPECT_THROW(OAuthJwksInfoFor("", "{}"), ValueError);
    EXPECT_THROW(OAuthJwksInfoFor("{}", ""), ValueError);
    Record role = OAuthRoleFor("cctv-admins", "Full Admin");
    EXPECT_EQ(role.Text(), "idpGroup: cctv-admins, zqRole: Full Admin");

    struct Case {
        std::int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {-6, "-6 (ADD_IDP)"},         {-4, "-4"},   {0, "0 (OK)"}, {-2, "-2 (NO_PERMS)"},
        {-35, "-35 (MALFORMED_REQ)"}, {-33, "-33"}, {7, "7"}};
    for (const auto& c : cases) EXPECT_EQ(OAuthResultText(c.code), c.text);
}

TEST(Failover, StatesAndStatuses) {
    struct Case {
        std::int32_t state;
        std::optional<int> status;
        const char* name;
    };
    const Case cases[] = {
        {-1, 1, "Not Supported"},      {100, 2, "Available"},    {102, 3, "Spare Standby"},
        {103, 4, "Protected Standby"}, {104, 5, "Spare In Use"}, {105, 6, "Pinned Spare"},
        {101, std::nullopt, ""},       {-102, std::nullopt, ""}, {-103, std::nullopt, ""},
        {0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailoverStatusIdFor(c.state), c.status) << c.state;
        if (c.status) {
            EXPECT_EQ(FailoverStateForStatusId(*c.status), c.state);
            EXPECT_EQ(FailoverStatusName(*c.status), c.name);
        }
    }
    EXPECT_EQ(FailoverStateForStatusId(7), std::nullopt);

    using S = ZQAPI_FailoverState;
    EXPECT_EQ(StateForFailoverConfig(102), S::SpareLive);
    EXPECT_EQ(StateForFailoverConfig(103), S::Available);
    EXPECT_EQ(StateForFailoverConfig(104), std::nullopt);
    EXPECT_EQ(StateForFactoryRestore(104), S::SpareStandby);
    EXPECT_EQ(StateForFactoryRestore(100), S::ProtectedStandby);
    EXPECT_EQ(StateForFactoryRestore(105), std::nullopt);
    EXPECT_FALSE(FailbackSupported(-1));
    EXPECT_TRUE(FailbackSupported(200));
}

TEST(Failover, CompatibilityWarnings) {
    EXPECT_NO_THROW(CheckCompatibilityIssueTypes());
    struct Case {
        std::int32_t result;
        std::vector<int> types;
    };
    const Case cases[] = {
        {0, {}},
        {2 | 1024, {2, 11}},
        {256, {9}},
        {1 | 32768, {1, 16}},
        {128, {}},  // not a warning bit
        {-5, {}},   // the check failed
        {0xFFFF, {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const auto& c : cases) EXPECT_EQ(CompatibilityIssueTypes(c.result), c.types) << c.result;
}

TEST(Failover, FailbackPayloadCopy) {
    _ZQAPI_FailbackPayload agent{28774, 0, 0, 0, 0};
    auto ev = Record::View(RecordTraits<_ZQAPI_FailbackPayload>::Info(), &agent);
    FailbackProgress p = CopyFailbackPayload(ev);
    EXPECT_TRUE(p.reports_agent_port());
    EXPECT_EQ(p.agent_port, 28774);

    _ZQAPI_FailbackPayload transfer{0, 40, 1700000000, 5, 2};
    p = CopyFailbackPayload(Record::View(RecordTraits<_ZQAPI_FailbackPayload>::Info(), &transfer));
    EXPECT_FALSE(p.reports_agent_port());
    EXPECT_EQ(p.progress, 40);
    EXPECT_EQ(p.fail_count, 2u);
}

TEST(Ownership, FeaturesOwnersAndChanges) {
    EXPECT_EQ(FeatureTypeForBit(1), 1);
    EXPECT_EQ(FeatureTypeForBit(2), 2);
    EXPECT_EQ(FeatureTypeForBit(4), std::nullopt);

    auto owners = FeatureOwners({{"kestrane", 1 | 2}, {"other", 2}, {"nobody", 0}, {"ind", 4}});
    EXPECT_EQ(owners,
              (std::map<std::uint32_t, std::string>{{1, "kestrane"}, {2, "other"}, {4, "ind"}}));

    for (const char* admin : {"Admin", "ADMIN", "admin", "aDmIn"})
        EXPECT_TRUE(IsProtectedAdminUser(admin));
    for (const char* other : {"admin2", "administrator", "adm", ""})
        EXPECT_FALSE(IsProtectedAdminUser(other));

    Record change = OwnershipChange(4, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(change.Get("numIndicatorTypes").AsInt(), 1) << "indicator type 0 counts";
    EXPECT_EQ(change.As<_ZQAPI_OwnershipInfo>().indicatorTypes[0], 0);
    EXPECT_EQ(change.Get("numUsersOwned").AsInt(), 0);
    EXPECT_EQ(change.Get("featureOwnership").AsInt(), 4);
    Record user_change = OwnershipChange(1, std::string("bob"), std::nullopt, std::nullopt);
    EXPECT_EQ(user_change.Get("users").AsArray().At(0).AsText(), "bob");
    EXPECT_EQ(user_change.Get("numIndicatorTypes").AsInt(), 0);

    Record item = Record::Make<_ZQAPI_OwnershipItem>({{"itemType", 3}, {"intItem", 14}});
    EXPECT_EQ(OwnershipItemKey(item), "14");
    item.Set("item", "");
    EXPECT_EQ(OwnershipItemKey(item), "14");
    item.Set("item", "carol");
    EXPECT_EQ(OwnershipItemKey(item), "carol");
}

TEST(Indicators, OwnedTypesAndStates) {
    std::vector<int> owned;
    for (auto t : OwnedIndicatorTypes()) owned.push_back(static_cast<int>(t));
    EXPECT_EQ(owned, (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_FALSE(IndicatorWorkAllowed(102));
    EXPECT_FALSE(IndicatorWorkAllowed(103));
    EXPECT_TRUE(IndicatorWorkAllowed(100));
    EXPECT_TRUE(IndicatorWorkAllowed(-1));
}

TEST(Readings, IdsSensorsAndSchedules) {
    EXPECT_EQ(SignedId(4294967295u), -1);
    EXPECT_EQ(SignedId(2147483648u), -2147483647 - 1);
    EXPECT_EQ(SignedId(12), 12);

    EXPECT_EQ(SensorAlarmEventType(1), "SensorVoltageAlarm");
    EXPECT_EQ(SensorAlarmEventType(2), "SensorTemperatureAlarm");
    EXPECT_EQ(SensorAlarmEventType(3), "SensorFanspeedAlarm");
    EXPECT_EQ(SensorAlarmEventType(0), std::nullopt);
    EXPECT_EQ(SensorAlarmEventType(4), std::nullopt);

    std::vector<std::uint8_t> week(168, 0);
    week[0] = 3;
    week[167] = 2;
    week[24 * 3 + 13] = 1;
    EXPECT_EQ(RecordingModeAt(week, 0, 0), "Alarm");
    EXPECT_EQ(RecordingModeAt(week, 6, 23), "Free");
    EXPECT_EQ(RecordingModeAt(week, 3, 13), "Motion");
    EXPECT_EQ(RecordingModeAt(week, 0, 1), "Off");
    EXPECT_THROW(RecordingModeAt(week, 7, 0), std::out_of_range);
    week[5] = 9;
    EXPECT_THROW(RecordingModeAt(week, 0, 5), EnumValueError);
    EXPECT_THROW(RecordingModeAt(std::span(week).first(100), 0, 0), std::out_of_range);
}

TEST(Readings, ExportStatusDetails) {
    struct Case {
        std::optional<ExportStatusReading> status;
        std::optional<std::string> profile;
        const char* details;
    };
    const Case cases[] = {
        {ExportStatusReading{7, 8}, "Nightly", "Profile: Nightly. Status: Writing Media"},
        {ExportStatusReading{-1, 10}, std::nullopt,
         "Manual Auto Export. Status: Process Succeeded"},
        {ExportStatusReading{3, 1}, std::nullopt, "Profile: None. Status: Checking Media"},
        {std::nullopt, std::nullopt, "Auto Export: Status unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExportStatusDetails(c.status, c.profile), c.details);
    EXPECT_EQ(ExportStateText(7), "Creating Iso");
    EXPECT_EQ(ExportStateText(11), std::nullopt);
}

TEST(Readings, SerialPortDetails) {
    struct Case {
        std::uint8_t type;
        std::uint32_t id;
        const char *name, *address;
        std::int32_t port;
        const char* details;
    };
    const Case cases[] = {
        {0, 3, "Till 1", "", 0, "Till 1"},
        {0, 3, "", "", 0, "3"},
        {1, 7, "", "", 0, "7 at unknown"},
        {1, 7, "ATM", "10.0.0.5", 4001, "ATM at 10.0.0.5:4001"},
        {2, 7, "ATM", "10.0.0.5", 4001, "Unknown serial event type"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SerialPortDetails(c.type, c.id, c.name, c.address, c.port), c.details);
}

TEST(Readings, MetadataAndHealth) {
    EXPECT_EQ(MetadataFieldFor("PostalCode"), "postalCode");
    EXPECT_EQ(MetadataFieldFor("AssetTag"), "assetTag");
    EXPECT_EQ(MetadataFieldFor("email"), "email");
    EXPECT_EQ(MetadataFieldFor("Colour"), std::nullopt);
    EXPECT_EQ(MetadataFieldFor(""), std::nullopt);
    EXPECT_EQ(MetadataFields().size(), 13u);
    EXPECT_EQ(AccessControlHealthDetails("Door panel", "Battery low", "B12"),
              "Door panel: Battery low (Code - B12)");
}

TEST(Readings, LogAndAlarmWordings) {
    struct AuditCase {
        std::int32_t type, status;
        std::int64_t start;
        const char* text;
    };
    const AuditCase audits[] = {
        {2, 1, 0, "Failed"},    {2, 0, 0, ""},          {21, 1, 0, "Enabled"},
        {21, 0, 0, "Disabled"}, {21, 2, 0, "Disabled"}, {8, 0, 1700000000, "1700000000"},
        {9, 0, 5, "5"},         {10, 0, 6, "6"},        {7, 1, 9, ""},
        {99, 1, 9, ""},
    };
    for (const auto& c : audits)
        EXPECT_EQ(AuditStatusText(c.type, c.status, c.start), c.text) << c.type;

    EXPECT_EQ(ArchiveAlarmDetails(-3, "nas1", "/vol"), "Already in use for nas1 at /vol");
    EXPECT_EQ(ArchiveAlarmDetails(-2, "nas1", "/vol"), "Path not found for nas1 at /vol");
    EXPECT_EQ(ArchiveAlarmDetails(-1, "nas1", "/vol"), "Disconnected for nas1 at /vol");
    EXPECT_EQ(ArchiveAlarmDetails(0, "nas1", "/vol"), std::nullopt);

    struct TaskCase {
        std::int32_t task;
        bool behind;
        std::optional<std::string> text;
    };
    const TaskCase tasks[] = {
        {-10, false, "Failed Full Local Scan on n at m"},
        {-20, false, "Failed Full Target Scan on n at m"},
        {-30, false, "Failed Hourly Local Scan on n at m"},
        {-40, false, "Failed Directory Compare on n at m"},
        {-50, false, "Failed Target File Deletion on n at m"},
        {-60, false, "Failed Target File Write on n at m"},
        {-70, false, "Archiving Task Behind on n at m"},
        {-80, false, "Failed Target File Write Hang on n at m"},
        {0, true, "Archiving Task Behind on n at m"},
        {0, false, std::nullopt},
        {2, false, std::nullopt},
    };
    for (const auto& c : tasks)
        EXPECT_EQ(ArchiveTaskAlarmDetails(c.task, c.behind, "n", "m"), c.text) << c.task;
}

TEST(Readings, AlarmActions) {
    struct Case {
        std::int32_t value;
        AlarmAction action;
    };
    for (auto [v, a] : std::vector<Case>{{-13, AlarmAction::Open},
                                         {-3, AlarmAction::Open},
                                         {0, AlarmAction::Close},
                                         {1, AlarmAction::Close},
                                         {2, AlarmAction::Keep},
                                         {3, AlarmAction::Close},
                                         {4, AlarmAction::Keep},
                                         {5, AlarmAction::Keep}})
        EXPECT_EQ(AccessControlAlarmAction(v), a) << v;
    for (auto [v, a] : std::vector<Case>{{-3, AlarmAction::Open},
                                         {-1, AlarmAction::Open},
                                         {0, AlarmAction::Close},
                                         {1, AlarmAction::Close}})
        EXPECT_EQ(ArchiveAlarmAction(v), a) << v;
    EXPECT_EQ(ArchiveTaskAlarmAction(-70, false), AlarmAction::Open);
    EXPECT_EQ(ArchiveTaskAlarmAction(0, true), AlarmAction::Open);
    EXPECT_EQ(ArchiveTaskAlarmAction(0, false), AlarmAction::Close);
    EXPECT_EQ(ArchiveTaskAlarmAction(2, false), AlarmAction::Close);
    EXPECT_EQ(ArchiveTaskAlarmAction(1, true), AlarmAction::Keep);
    EXPECT_EQ(ArchiveTaskAlarmAction(8, false), AlarmAction::Keep);
}

}  // namespace
}  // namespace kestrane::zqapi
