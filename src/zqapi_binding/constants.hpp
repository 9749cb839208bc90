#pragma once
// Constants published with the recorder library's interface.

#include <cstdint>
#include <string_view>

#include "zqapi/records.h"  // may define some of these as macros

namespace kestrane::zqapi_binding {

// The library interface for which the prototypes were made; nothing compares it at run time.
inline constexpr std::string_view verInterface = "1.47.25.0";

// Size in bytes of the text buffer that the text out template hands to the library.
inline constexpr size_t cbDefault = 128;

#ifndef ZQAPI_INVALID_BIAS
inline constexpr int32_t ZQAPI_INVALID_BIAS = -1;
#endif
#ifndef ZQAPI_INVALID_OFFSET_SECONDS
inline constexpr int32_t ZQAPI_INVALID_OFFSET_SECONDS = 2147483647;
#endif
#ifndef ZQAPI_INVALID_SOCKET
inline constexpr int32_t ZQAPI_INVALID_SOCKET = -1;
#endif
#ifndef ZQAPI_LOGIN_STATUS_MASK
inline constexpr int64_t ZQAPI_LOGIN_STATUS_MASK = 255;
#endif
#ifndef ZQAPI_LOGIN_KERBEROS
inline constexpr int64_t ZQAPI_LOGIN_KERBEROS = 256;
#endif
#ifndef ZQAPI_LOGIN_OAUTH
inline constexpr int64_t ZQAPI_LOGIN_OAUTH = 512;
#endif
#ifndef ZQAPI_LOGIN_ERROR_NONE
inline constexpr int32_t ZQAPI_LOGIN_ERROR_NONE = 0;
#endif
#ifndef ZQAPI_LOGIN_ERROR_SERVER_SIDE_LDAP_FAIL
inline constexpr int32_t ZQAPI_LOGIN_ERROR_SERVER_SIDE_LDAP_FAIL = 1;
#endif
#ifndef ZQAPI_LOGIN_ERROR_SERVER_SIDE_LDAP_UNAUTHORIZED
inline constexpr int32_t ZQAPI_LOGIN_ERROR_SERVER_SIDE_LDAP_UNAUTHORIZED = 2;
#endif
#ifndef ZQAPI_LOGIN_ERROR_SERVER_SIDE_KERBEROS_FAIL
inline constexpr int32_t ZQAPI_LOGIN_ERROR_SERVER_SIDE_KERBEROS_FAIL = 3;
#endif
#ifndef ZQAPI_LOGIN_ERROR_NOT_ENTERPRISE_SYSTEM
inline constexpr int32_t ZQAPI_LOGIN_ERROR_NOT_ENTERPRISE_SYSTEM = 4;
#endif
#ifndef ZQAPI_LOGIN_ERROR_INVALID_OR_MISSING_USER_ACCOUNTS_XML
inline constexpr int32_t ZQAPI_LOGIN_ERROR_INVALID_OR_MISSING_USER_ACCOUNTS_XML = 5;
#endif
#ifndef ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD
inline constexpr int32_t ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD = 6;
#endif
#ifndef ZQAPI_LOGIN_ERROR_SEND_REQUEST_FAILED
inline constexpr int32_t ZQAPI_LOGIN_ERROR_SEND_REQUEST_FAILED = 7;
#endif
#ifndef ZQAPI_LOGIN_ERROR_PASSWORD_CHANGE_REQUIRED
inline constexpr int32_t ZQAPI_LOGIN_ERROR_PASSWORD_CHANGE_REQUIRED = 8;
#endif
#ifndef ZQAPI_LOGIN_ERROR_OTHER
inline constexpr int32_t ZQAPI_LOGIN_ERROR_OTHER = 255;
#endif
#ifndef ZQAPI_EVENT_LINK_CREATE
inline constexpr uint32_t ZQAPI_EVENT_LINK_CREATE = 4294967295u;
#endif
#ifndef ZQAPI_EVENT_LINK_ID_ANY
inline constexpr uint32_t ZQAPI_EVENT_LINK_ID_ANY = 4294967295u;
#endif
#ifndef ZQAPI_DEVICE_ID_CREATE
inline constexpr uint32_t ZQAPI_DEVICE_ID_CREATE = 0;
#endif
#ifndef ZQAPI_WPARAM_SYSTEMTIME
inline constexpr int32_t ZQAPI_WPARAM_SYSTEMTIME = 1;
#endif
#ifndef ZQAPI_WPARAM_FRAME_INDEX
inline constexpr int32_t ZQAPI_WPARAM_FRAME_INDEX = 2;
#endif
#ifndef ZQAPI_TARGET_RECORD
inline constexpr int32_t ZQAPI_TARGET_RECORD = 0;
#endif
#ifndef ZQAPI_PTZ_DEFAULT_SPEED
inline constexpr int32_t ZQAPI_PTZ_DEFAULT_SPEED = 50;
#endif
inline constexpr std::string_view ZQAPI_BOOKMARK_AND_CASE_CREATE =
    "ffffffff-ffff-ffff-ffff-ffffffffffff";
inline constexpr std::string_view ZQAPI_NO_CASE = "00000000-0000-0000-0000-000000000000";
#ifndef ZQAPI_SERIAL_SEARCH_STRING
inline constexpr int32_t ZQAPI_SERIAL_SEARCH_STRING = 0;
#endif
#ifndef ZQAPI_SERIAL_ID_CREATE
inline constexpr uint32_t ZQAPI_SERIAL_ID_CREATE = 0;
#endif

}  // namespace kestrane::zqapi_binding
