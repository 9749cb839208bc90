#pragma once
// The callback kinds as the binding delivers them.

#include <cstdint>

namespace kestrane::zqapi_binding {

// Callback kind (values of the library's kind enumeration).
enum class ZQAPI_ParamType : int32_t {
    Discover = 1,
    Login = 2,
    LiveVideo = 8,
    SearchResponse = 33,
    LiveSerial = 35,
    StoredSerial = 38,
    SoftTriggerCreated = 39,
    BinaryData = 40,
    AuditData = 41,
    TimeTriggerCreated = 43,
    SettingsExport = 46,
    EventLink = 49,
    BinaryStored = 52,
    ServerLogData = 56,
    LdapUsers = 58,
    UsersStatus = 60,
    ServerHwInfo = 63,
    ModuleInfo = 64,
    TimezonesInfo = 65,
    LoginEx = 71,
    NotifyStatus = 94,
    UserAccountStatus = 96,
    SecureUsersConfig = 98,
    SecureUserMigration = 99,
    RecordIdle = 101,
    PtzAuxStatus = 102,
    SerialPort = 103,
    SerialPortKeyword = 104,
    SerialPortRule = 105,
    SerialProfile = 106,
    SerialProfileKeyword = 107,
    SerialProfileRule = 108,
    FailbackStatus = 109,
    FailbackSpareResetStatus = 110,
    TxnsSynced = 116,
};

// True if `kind` is a member of the kind enumeration.
bool IsParamTypeMember(int32_t kind);

}  // namespace kestrane::zqapi_binding
