// Layouts that follow from the declared member types by natural alignment, worked out by hand, so
// that a slip in the declarations (a wrong width, a member out of order) shows here and not as
// silently corrupted recorder data. The generated header checks every record against the
// generator's own layout; these are the independent figures.
#include <gtest/gtest.h>

#include <cstddef>

#include "zqapi/record.hpp"

extern "C" size_t kn_zqapi_payload_size_from_c(void);

namespace kestrane::zqapi {
namespace {

#define KN_OFFSET(R, m, off) static_assert(offsetof(_##R, m) == (off), #R "." #m)
#define KN_SIZE(R, n) static_assert(sizeof(_##R) == (n), #R)

KN_SIZE(ZQAPI_Payload, 72);
KN_OFFSET(ZQAPI_Payload, camera, 0);
KN_OFFSET(ZQAPI_Payload, time, 8);
KN_OFFSET(ZQAPI_Payload, ms, 16);
KN_OFFSET(ZQAPI_Payload, type, 18);
KN_OFFSET(ZQAPI_Payload, flags, 19);
KN_OFFSET(ZQAPI_Payload, trigger, 20);
KN_OFFSET(ZQAPI_Payload, time_end, 24);
KN_OFFSET(ZQAPI_Payload, ms_end, 32);
KN_OFFSET(ZQAPI_Payload, reserved2, 34);
static_assert(sizeof(_ZQAPI_Payload::reserved2) == 34);

KN_SIZE(ZQAPI_FailbackPayload, 24);
KN_OFFSET(ZQAPI_FailbackPayload, progress, 4);
KN_OFFSET(ZQAPI_FailbackPayload, time, 8);
KN_OFFSET(ZQAPI_FailbackPayload, ms, 16);
KN_OFFSET(ZQAPI_FailbackPayload, failCount, 20);

// The one record whose size member is not first.
KN_SIZE(ZQAPI_ImmediateCredential, 48);
KN_OFFSET(ZQAPI_ImmediateCredential, cb, 8);
KN_OFFSET(ZQAPI_ImmediateCredential, password, 32);

KN_SIZE(ZQAPI_BasicUserGroup, 40);
KN_OFFSET(ZQAPI_BasicUserGroup, grfadmin, 32);
KN_SIZE(ZQAPI_CustomUserGroup2, 88);
KN_OFFSET(ZQAPI_CustomUserGroup2, guid, 4);
KN_OFFSET(ZQAPI_CustomUserGroup2, basicGroup, 48);
KN_OFFSET(ZQAPI_CustomUserGroup2, cPriorities, 64);
KN_OFFSET(ZQAPI_CustomUserGroup2, cInputs, 80);
KN_SIZE(ZQAPI_CustomUserGroup, 144);
KN_OFFSET(ZQAPI_CustomUserGroup, basicGroup, 24);
KN_OFFSET(ZQAPI_CustomUserGroup, cSoftTriggerIds, 136);

KN_SIZE(ZQAPI_UserInfo, 176);
KN_OFFSET(ZQAPI_UserInfo, basicGroup, 48);
KN_OFFSET(ZQAPI_UserInfo, groupGuid, 88);
KN_OFFSET(ZQAPI_UserInfo, settings, 104);
KN_OFFSET(ZQAPI_UserInfo, cbAccessScheduleGuid, 120);
KN_OFFSET(ZQAPI_UserInfo, activeStart, 128);
KN_OFFSET(ZQAPI_UserInfo, cbSecurePasswordSalt, 168);
KN_SIZE(ZQAPI_SecureUserPassword, 32);
KN_SIZE(ZQAPI_SecureUserMigrationPayload, 16);

KN_SIZE(ZQAPI_SyncedPayload, 40);
static_assert(alignof(_ZQAPI_SyncedPayload) == 1);
KN_SIZE(ZQAPI_DigPTZPresetData, 272);
KN_OFFSET(ZQAPI_DigPTZPresetData, presetid, 252);

KN_SIZE(ZQAPI_EventLink, 288);
KN_OFFSET(ZQAPI_EventLink, schedule, 60);
KN_OFFSET(ZQAPI_EventLink, associationGuid, 232);
KN_OFFSET(ZQAPI_EventLink, threshold, 248);
KN_OFFSET(ZQAPI_EventLink, cbTargetStringId2, 280);

KN_SIZE(ZQAPI_ConnectedExPayload, 48);
KN_OFFSET(ZQAPI_ConnectedExPayload, status, 28);
KN_OFFSET(ZQAPI_ConnectedExPayload, protocol, 44);

KN_SIZE(ZQAPI_TimeTrigger, 56);
KN_OFFSET(ZQAPI_TimeTrigger, days, 32);
KN_OFFSET(ZQAPI_TimeTrigger, tmStart, 40);

KN_SIZE(ZQAPI_AccessControlHealthMessage, 40);
KN_OFFSET(ZQAPI_AccessControlHealthMessage, alarm, 18);
KN_OFFSET(ZQAPI_AccessControlHealthMessage, code, 24);

KN_SIZE(ZQAPI_OwnershipInfo, 80);
KN_OFFSET(ZQAPI_OwnershipInfo, featureOwnership, 24);
KN_OFFSET(ZQAPI_OwnershipInfo, numIndicatorTypes, 72);

KN_SIZE(ZQAPI_GroupItem, 144);
KN_OFFSET(ZQAPI_GroupItem, fontInfo, 48);
KN_OFFSET(ZQAPI_GroupItem, fieldOfView, 96);
KN_OFFSET(ZQAPI_GroupItem, cbGuid, 136);

KN_SIZE(ZQAPI_Group, 120);
KN_OFFSET(ZQAPI_Group, guid, 16);
KN_OFFSET(ZQAPI_Group, children, 88);
KN_OFFSET(ZQAPI_Group, iconGuid, 100);

KN_SIZE(ZQAPI_StreamSettings, 56);
KN_OFFSET(ZQAPI_StreamSettings, cq_quality, 8);
KN_SIZE(ZQAPI_AnalyticsOSDInfo, 24);
KN_OFFSET(ZQAPI_AnalyticsOSDInfo, border, 16);
KN_SIZE(ZQAPI_PoePortStatusPayload, 56);
KN_OFFSET(ZQAPI_PoePortStatusPayload, underVoltage, 38);
KN_OFFSET(ZQAPI_PoePortStatusPayload, current, 40);

KN_SIZE(DibHeader, 40);
KN_OFFSET(DibHeader, planes, 12);
KN_OFFSET(DibHeader, important_colors, 36);
KN_SIZE(DibFileHeader, 16);
KN_OFFSET(DibFileHeader, size, 4);
KN_OFFSET(DibFileHeader, reserved2, 10);
KN_OFFSET(DibFileHeader, offset, 12);

TEST(Layouts, TablesAgreeWithTheCompilerAndTheCLayout) {
    EXPECT_EQ(kn_zqapi_payload_size_from_c(), sizeof(_ZQAPI_Payload));
    for (const RecordInfo* r : AllRecords()) {
        SCOPED_TRACE(r->name);
        std::size_t end = 0, align = 1;
        for (const MemberInfo& m : r->members()) {
            EXPECT_EQ(m.offset % m.align, 0u) << m.name;
            EXPECT_GE(m.offset, end) << m.name;
            end = m.offset + m.size;
            align = std::max(align, m.align);
        }
        EXPECT_EQ(r->align, align);
        EXPECT_EQ(r->size, (end + align - 1) / align * align) << "padding beyond natural alignment";
        if (r->size_member >= 0) {
            EXPECT_STREQ(r->members()[r->size_member].name, "cb");
            EXPECT_TRUE(r->members()[r->size_member].size == 4 ||
                        r->members()[r->size_member].size == 8);
        }
    }
}

TEST(Layouts, EveryRecordIsFoundByName) {
    EXPECT_EQ(FindRecord("ZQAPI_Payload"), &RecordTraits<_ZQAPI_Payload>::Info());
    EXPECT_EQ(FindRecord("ZQAPI_NoSuchRecord"), nullptr);
    for (const RecordInfo* r : AllRecords()) EXPECT_EQ(FindRecord(r->name), r);
}

}  // namespace
}  // namespace kestrane::zqapi
