// Callback payload delivery: which record each kind's payload is viewed as, the byte kinds, and
// the cases that deliver nothing or an absent payload.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "zqapi/callback.hpp"
#include "zqapi/conversions.hpp"

namespace kestrane::zqapi {
namespace {

TEST(Callback, KindsWithRecordsOfTheirOwn) {
    const std::map<std::string, std::string> table = {
        {"TxnsSynced", "ZQAPI_SyncedPayload"},
        {"SearchResponse", "ZQAPI_SearchResponsePayload"},
        {"LiveSerial", "ZQAPI_SerialKeywordPayload"},
        {"StoredSerial", "ZQAPI_SerialKeywordPayload"},
        {"SerialPort", "ZQAPI_SerialPayload"},
        {"SerialPortKeyword", "ZQAPI_SerialPayload"},
        {"SerialPortRule", "ZQAPI_SerialPayload"},
        {"SerialProfile", "ZQAPI_SerialPayload"},
        {"SerialProfileKeyword", "ZQAPI_SerialPayload"},
        {"SerialProfileRule", "ZQAPI_SerialPayload"},
        {"SoftTriggerCreated", "ZQAPI_SoftTriggerCreatedPayload"},
        {"TimeTriggerCreated", "ZQAPI_SoftTriggerCreatedPayload"},
        {"EventLink", "ZQAPI_EventLinkPayload"},
        {"ServerHwInfo", "ZQAPI_HwInfoPayload"},
        {"LdapUsers", "ZQAPI_LdapUsersPayload"},
        {"ModuleInfo", "ZQAPI_ModuleInfoPayload"},
        {"TimezonesInfo", "ZQAPI_TimezoneInfoPayload"},
        {"UsersStatus", "ZQAPI_UsersStatusPayload"},
        {"UserAccountStatus", "ZQAPI_UserAccountStatusPayload"},
        {"LoginEx", "ZQAPI_LoginPayload"},
        {"RecordIdle", "ZQAPI_RecordIdlePayload"},
        {"PtzAuxStatus", "ZQAPI_PTZAuxStatus"},
        {"SecureUserMigration", "ZQAPI_SecureUserMigrationPayload"},
        {"AuditData", "ZQAPI_AuditPayload"},
        {"ServerLogData", "ZQAPI_ServerLogPayload"},
        {"NotifyStatus", "ZQAPI_NotifyStatusPayload"},
        {"FailbackStatus", "ZQAPI_FailbackPayload"},
        {"FailbackSpareResetStatus", "ZQAPI_FailbackPayload"},
    };
    std::map<std::string, std::string> routed;
    for (const auto& r : PayloadRoutes())
        routed[std::string(EnumTraits<ZQAPI_ParamType>::Info().NameOf(r.kind))] = r.record->name;
    EXPECT_EQ(routed, table);

    // Every other kind, including those whose payload layout exists, arrives as ZQAPI_Payload.
    for (const auto& m : EnumTraits<ZQAPI_ParamType>::Info().members()) {
        auto kind = static_cast<ZQAPI_ParamType>(m.value);
        const RecordInfo* r = PayloadRecordFor(kind);
        if (kind == ZQAPI_ParamType::BinaryData || kind == ZQAPI_ParamType::SettingsExport) {
            EXPECT_EQ(r, nullptr);
        } else if (!table.contains(m.name)) {
            EXPECT_STREQ(r->name, "ZQAPI_Payload") << m.name;
        }
    }
}

TEST(Callback, PayloadIsViewedInPlace) {
    _ZQAPI_Payload raw{};
    raw.camera = 4294967295u;
    raw.time = 1700000000;
    raw.trigger = 3;
    auto ev =
        DeliverCallback(static_cast<std::int32_t>(ZQAPI_ParamType::Motion), 1, &raw, sizeof raw);
    ASSERT_TRUE(ev && ev->record);
    EXPECT_EQ(ev->kind, ZQAPI_ParamType::Motion);
    EXPECT_EQ(ev->value.AsInt(), 1);
    EXPECT_EQ(ev->record->data(), &raw) << "no copy";
    EXPECT_FALSE(ev->record->owning());
    EXPECT_EQ(SignedId(static_cast<std::uint32_t>(ev->record->Get("camera").AsUInt())), -1);
    raw.trigger = 4;
    EXPECT_EQ(ev->record->Get("trigger").AsInt(), 4);

    char name[] = "door";
    _ZQAPI_SoftTriggerCreatedPayload created{7, name, 1, 0};
    ev = DeliverCallback(static_cast<std::int32_t>(ZQAPI_ParamType::SoftTriggerCreated), 0,
                         &created, sizeof created);
    ASSERT_TRUE(ev && ev->record);
    EXPECT_EQ(ev->record->Get("name").AsText(), "door");
    EXPECT_EQ(ev->record->Get("trigger").AsInt(), 7);

    _ZQAPI_LdapUser users[2] = {};
    char id0[] = "cn=a", n0[] = "Alice";
    users[0].ldapId = id0;
    users[0].ldapName = n0;
    _ZQAPI_LdapUsersPayload ldap{users, 1};
    ev = DeliverCallback(static_cast<std::int32_t>(ZQAPI_ParamType::LdapUsers), 0, &ldap,
                         sizeof ldap);
    ArrayView list = ev->record->Get("users").AsArray();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.At(0).AsRecord().Get("ldapName").AsText(), "Alice");
}

TEST(Callback, ByteKindsAndAbsentPayloads) {
    std::uint8_t blob[] = {1, 2, 3, 4};
    std::uint8_t guid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const auto binary = static_cast<std::int32_t>(ZQAPI_ParamType::BinaryData);
    auto ev = DeliverCallback(binary, reinterpret_cast<std::intptr_t>(guid), blob, sizeof blob);
    ASSERT_TRUE(ev && ev->bytes);
    EXPECT_EQ(ev->value.AsText(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(ev->bytes->data(), blob) << "no copy";
    EXPECT_EQ(ev->bytes->size(), 4u);
    EXPECT_FALSE(ev->record);

    ev = DeliverCallback(binary, 0, blob, 0);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->value.absent());
    EXPECT_FALSE(ev->bytes) << "size 0 gives no payload";

    ev = DeliverCallback(static_cast<std::int32_t>(ZQAPI_ParamType::SettingsExport), 5, blob, 2);
    ASSERT_TRUE(ev && ev->bytes);
    EXPECT_EQ(ev->value.AsInt(), 5);
    EXPECT_EQ(ev->bytes->size(), 2u);

    ev = DeliverCallback(static_cast<std::int32_t>(ZQAPI_ParamType::Discover), 0, nullptr, 0);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->record);
    ev = DeliverCallback(static_cast<std::int32_t>(ZQAPI_ParamType::RecordIdle), 0, nullptr, 0);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->record);

    for (std::int32_t kind : {117, -1, 15, 93})
        EXPECT_FALSE(DeliverCallback(kind, 0, blob, 4)) << kind;
}

}  // namespace
}  // namespace kestrane::zqapi
