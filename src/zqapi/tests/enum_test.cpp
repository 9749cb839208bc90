// Enumeration tables: conversions from integers, the spellings that reach stored and shown text,
// and the 64-bit enumerations.
#include <gtest/gtest.h>

#include "zqapi/record.hpp"

namespace kestrane::zqapi {
namespace {

TEST(Enums, CallbackKindConversion) {
    const EnumInfo& kinds = EnumTraits<ZQAPI_ParamType>::Info();
    EXPECT_THROW(ToEnum<ZQAPI_ParamType>(117), EnumValueError);
    EXPECT_THROW(ToEnum<ZQAPI_ParamType>(-1), EnumValueError);
    for (int missing : {15, 19, 93}) EXPECT_EQ(kinds.FindValue(missing), nullptr) << missing;
    EXPECT_EQ(ToEnum<ZQAPI_ParamType>(0), ZQAPI_ParamType::Invalid);
    EXPECT_EQ(ToEnum<ZQAPI_ParamType>(116), ZQAPI_ParamType::TxnsSynced);
    EXPECT_EQ(kinds.member_count, 114u) << "0 to 116 less 15, 19 and 93";
    try {
        ToEnum<ZQAPI_ParamType>(117);
    } catch (const EnumValueError& e) {
        EXPECT_STREQ(e.what(), "117 is not a valid ZQAPI_ParamType");
    }
}

TEST(Enums, SharedValuesConvertToTheFirstListedMember) {
    EXPECT_EQ(EnumName(ToEnum<ZQAPI_PTZControl>(-1)), "PanLeft");
    EXPECT_EQ(EnumName(ToEnum<ZQAPI_PTZControl>(1)), "PanRight");
    EXPECT_EQ(EnumName(ToEnum<ZQAPI_PTZControl>(0)), "Stop");
    for (auto e : {ZQAPI_PTZControl::TiltUp, ZQAPI_PTZControl::ZoomIn, ZQAPI_PTZControl::FocusNear,
                   ZQAPI_PTZControl::IrisOpen})
        EXPECT_EQ(e, ZQAPI_PTZControl::PanRight);
    EXPECT_EQ(static_cast<int>(ZQAPI_FontStyle::Normal),
              static_cast<int>(ZQAPI_FontWeight::Normal));
    const EnumInfo& style = EnumTraits<ZQAPI_FontStyle>::Info();
    EXPECT_EQ(style.FindValue(91), nullptr);
    EXPECT_EQ(style.FindValue(92), nullptr);
}

// Member names that are written into stored rows, log lines or pages.
TEST(Enums, SpellingsThatReachText) {
    struct Case {
        const char* enumeration;
        std::int64_t value;
        const char* name;
    };
    const Case cases[] = {
        {"ZQAPI_AuditType", 21, "SoftTrigger"},
        {"ZQAPI_AuditType", 2, "Login"},
        {"ZQAPI_AuditType", 9, "CopyToClipboard"},
        {"ZQAPI_AuditType", 25, "SecurityIntegrationSensor"},
        {"ZQAPI_LogLevel", 50, "Warning"},
        {"ZQAPI_LogLevel", 25, "Verbose"},
        {"ZQAPI_ScheduleMode", 3, "Alarm"},
        {"ZQAPI_ScheduleMode", 0, "Off"},
        {"ZQAPI_VideoRecordingFormat", -1, "Nothing"},
        {"ZQAPI_VideoRecordingFormat", 5, "H264"},
        {"ZQAPI_VideoRecordingFormat", 0, "JPEG"},
        {"ZQAPI_MetadataItemType", 1, "System"},
        {"ZQAPI_OAuthERR", -6, "ADD_IDP"},
        {"ZQAPI_SmartAttributeType", 192, "EmergancyRetractCycleCount"},
    };
    for (const auto& c : cases) {
        const EnumInfo* e = FindEnum(c.enumeration);
        ASSERT_NE(e, nullptr) << c.enumeration;
        EXPECT_EQ(e->NameOf(c.value), c.name) << c.enumeration;
        EXPECT_EQ(e->ValueOf(c.name), c.value) << c.enumeration;
    }
    EXPECT_THROW(FindEnum("ZQAPI_LogLevel")->NameOf(0), EnumValueError)
        << "an audit log request's level 0 is no member";
}

TEST(Enums, GapsThatAreNoMembers) {
    struct Case {
        const char* enumeration;
        std::vector<std::int64_t> absent;
    };
    const Case cases[] = {
        {"ZQAPI_OSDPosition", {4, 5, 6}},
        {"ZQAPI_OAuthERR", {-4, -11, -12, -20, -30, -33}},
        {"ZQAPI_AccessControlDeviceStatus", {-1, -2, -7, -10}},
        {"ZQAPI_SmartAttributeType", {0, 14, 182, 210, 229, 255}},
        {"ZQAPI_UserSettings", {16}},
        {"ZQAPI_VideoPushCapabilities", {64}},
        {"ZQAPI_IndicatorType", {5, 34}},
    };
    for (const auto& c : cases)
        for (auto v : c.absent)
            EXPECT_EQ(FindEnum(c.enumeration)->FindValue(v), nullptr) << c.enumeration << " " << v;
    EXPECT_EQ(FindEnum("ZQAPI_SmartAttributeType")->member_count, 60u);
}

TEST(Enums, SixtyFourBitValuesSurviveUnchanged) {
    EXPECT_EQ(EnumTraits<ZQAPI_ConnectionStatus>::Info().form, EnumForm::Long);
    EXPECT_EQ(static_cast<std::int64_t>(ZQAPI_ConnectionStatus::Unknown), 4294967295);
    for (auto v :
         {ZQAPI_AccessControlSensorState::PartitionPreDisarmEnd,
          ZQAPI_AccessControlSensorState::NotMonitoring, ZQAPI_AccessControlSensorState::Error}) {
        auto raw = static_cast<std::int64_t>(v);
        EXPECT_EQ(ToEnum<ZQAPI_AccessControlSensorState>(raw), v);
    }
    EXPECT_EQ(static_cast<std::int64_t>(ZQAPI_AccessControlSensorState::PartitionPreDisarmEnd),
              2147483648);
    EXPECT_EQ(static_cast<std::int64_t>(ZQAPI_AccessControlSensorState::NotMonitoring), 4294967294);
    EXPECT_EQ(static_cast<std::int64_t>(ZQAPI_AccessControlSensorState::Error), 4294967295);

    Record p = Record::Make<_ZQAPI_ConnectedExPayload>(
        {{"status", static_cast<std::int64_t>(ZQAPI_ConnectionStatus::Unknown)}});
    EXPECT_EQ(ToEnum<ZQAPI_ConnectionStatus>(p.Get("status").AsInt()),
              ZQAPI_ConnectionStatus::Unknown);
    EXPECT_EQ(ZQAPI_ConnectionStatus_Unknown, 4294967295) << "the C constant agrees";
}

TEST(Enums, FlagSetsCombine) {
    EXPECT_EQ(static_cast<int>(ZQAPI_OSDDisplay::Name) | static_cast<int>(ZQAPI_OSDDisplay::Date),
              9);
    std::int64_t all = 0, every_other = 0;
    for (const auto& m : EnumTraits<ZQAPI_VideoPushCapabilities>::Info().members()) {
        if (std::string_view(m.name) == "All")
            all = m.value;
        else
            every_other |= m.value;
    }
    EXPECT_EQ(all, every_other);
    std::int64_t kinds = 0;
    for (const auto& m : EnumTraits<ZQAPI_UserGroupPermission>::Info().members()) kinds |= m.value;
    EXPECT_EQ(kinds, 15);
    EXPECT_EQ(static_cast<int>(ZQAPI_AccessControlSensorActionFlags::Nothing), 1);
}

TEST(Enums, DecodingArrayViewsFailOnTheBadElement) {
    std::int32_t modes[] = {1, 9, 4};
    ArrayView v(ElemKind::I32, nullptr, modes, 3, {}, &EnumTraits<ZQAPI_StreamMode>::Info());
    EXPECT_EQ(v.At(0).AsInt(), 1);
    EXPECT_THROW(v.At(1), EnumValueError);
    EXPECT_EQ(v.At(2).AsInt(), 4);
}

}  // namespace
}  // namespace kestrane::zqapi
