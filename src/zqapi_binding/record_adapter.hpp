#pragma once
// How the binding reaches the records and enumerations of the recorder library. The records
// module owns their layouts and accessors; the binding needs only to name them, construct one
// (which sets its size member), take its address, run its sizing step and preset a member.
// Methods that use a record or an enumeration are member templates, so only the methods that a
// program calls need the complete types.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "marshal.hpp"
#include "zq_exports.h"

namespace kestrane::zqapi {
#define ZQ_FWD_RECORD(R) struct R;
ZQ_RECORD_LIST(ZQ_FWD_RECORD)
#undef ZQ_FWD_RECORD
// Callback payload records (delivered by the dispatch, never filled).
struct ZQAPI_Payload;
struct ZQAPI_SyncedPayload;
struct ZQAPI_SearchResponsePayload;
struct ZQAPI_SerialKeywordPayload;
struct ZQAPI_SerialPayload;
struct ZQAPI_SoftTriggerCreatedPayload;
struct ZQAPI_EventLinkPayload;
struct ZQAPI_HwInfoPayload;
struct ZQAPI_LdapUsersPayload;
struct ZQAPI_ModuleInfoPayload;
struct ZQAPI_TimezoneInfoPayload;
struct ZQAPI_UsersStatusPayload;
struct ZQAPI_UserAccountStatusPayload;
struct ZQAPI_LoginPayload;
struct ZQAPI_RecordIdlePayload;
struct ZQAPI_PTZAuxStatus;
struct ZQAPI_SecureUserMigrationPayload;
struct ZQAPI_AuditPayload;
struct ZQAPI_ServerLogPayload;
struct ZQAPI_NotifyStatusPayload;
struct ZQAPI_FailbackPayload;
}  // namespace kestrane::zqapi

namespace kestrane::zqapi_binding {

// Tags naming the enumerations that decode sized out lists; EnumTraits<Tag> maps each to its type.
namespace enum_tags {
#define ZQ_ENUM_TAG(E) struct E;
ZQ_ENUM_LIST(ZQ_ENUM_TAG)
#undef ZQ_ENUM_TAG
}  // namespace enum_tags

namespace detail {

// Makes T dependent on the method template's parameter, so that T is needed only when called.
template <class Z, class T>
struct DepT {
    using type = T;
};
template <class Z, class T>
using Dep = typename DepT<Z, T>::type;

// Filled in for each enumeration tag by the records module (see zqapi_enums.hpp).
template <class Tag>
struct EnumTraits;

// Decoder of an int32 list element into enumeration E; a value that is no member fails when read.
template <class Z, class Tag>
struct EnumOfT {
    struct type {
        static auto apply(int32_t v) { return EnumTraits<Dep<Z, Tag>>::FromInt(v); }
    };
};
template <class Z, class Tag>
using EnumOf = typename EnumOfT<Z, Tag>::type;

// The address that the library reads and writes: a record wrapper is itself the memory image.
template <class R>
void* Address(R& r) {
    return static_cast<void*>(&r);
}
template <class R>
void* ArrayAddress(const std::shared_ptr<std::vector<R>>& arr) {
    return static_cast<void*>(arr->data());
}

// A fresh record with its size member set.
template <class R>
R Construct() {
    return R{};
}

// The record's sizing step between the calls of a fill.
template <class R>
void Alloc(R& r) {
    r._Alloc();
}

// Sets a key member of a fresh record by name before a fill.
template <class R, class V>
void Preset(R& r, std::string_view member, const V& value) {
    if constexpr (std::is_same_v<V, Text>) {
        auto enc = safeencode(value);
        r.Set(member, enc);
    } else {
        r.Set(member, value);
    }
}

}  // namespace detail
}  // namespace kestrane::zqapi_binding
