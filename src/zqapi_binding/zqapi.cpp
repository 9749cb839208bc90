#include "zqapi.hpp"

#include <cstdio>
#include <exception>

namespace kestrane::zqapi_binding {

namespace {
// The handle whose library call is running on this thread (innermost first): the library's
// callback carries no caller data and arrives only inside a call on the same handle.
thread_local ZqApi* t_current = nullptr;

void Diagnostic(const std::string& text) {
    std::fprintf(stderr, "zqAPI callback: %s\n", text.c_str());
}

template <class R>
CallbackPayload RecordAt(void* p) {
    if (!p) return std::monostate{};
    return static_cast<R*>(p);
}
}  // namespace

bool IsParamTypeMember(int32_t kind) {
    return kind >= 0 && kind <= 116 && kind != 15 && kind != 19 && kind != 93;
}

bool MapCallback(int32_t kind, intptr_t value, void* p, size_t cb, ZQAPI_ParamType& outKind,
                 CallbackValue& outValue, CallbackPayload& outPayload) {
    using namespace zqapi;
    outValue = value;
    switch (kind) {
        case 116:
            outPayload = RecordAt<ZQAPI_SyncedPayload>(p);
            break;
        case 33:
            outPayload = RecordAt<ZQAPI_SearchResponsePayload>(p);
            break;
        case 35:
        case 38:
            outPayload = RecordAt<ZQAPI_SerialKeywordPayload>(p);
            break;
        case 103:
        case 104:
        case 105:
        case 106:
        case 107:
        case 108:
            outPayload = RecordAt<ZQAPI_SerialPayload>(p);
            break;
        case 39:
        case 43:
            outPayload = RecordAt<ZQAPI_SoftTriggerCreatedPayload>(p);
            break;
        case 49:
            outPayload = RecordAt<ZQAPI_EventLinkPayload>(p);
            break;
        case 63:
            outPayload = RecordAt<ZQAPI_HwInfoPayload>(p);
            break;
        case 58:
            outPayload = RecordAt<ZQAPI_LdapUsersPayload>(p);
            break;
        case 64:
            outPayload = RecordAt<ZQAPI_ModuleInfoPayload>(p);
            break;
        case 65:
            outPayload = RecordAt<ZQAPI_TimezoneInfoPayload>(p);
            break;
        case 60:
            outPayload = RecordAt<ZQAPI_UsersStatusPayload>(p);
            break;
        case 96:
            outPayload = RecordAt<ZQAPI_UserAccountStatusPayload>(p);
            break;
        case 71:
            outPayload = RecordAt<ZQAPI_LoginPayload>(p);
            break;
        case 101:
            outPayload = RecordAt<ZQAPI_RecordIdlePayload>(p);
            break;
        case 102:
            outPayload = RecordAt<ZQAPI_PTZAuxStatus>(p);
            break;
        case 99:
            outPayload = RecordAt<ZQAPI_SecureUserMigrationPayload>(p);
            break;
        case 41:
            outPayload = RecordAt<ZQAPI_AuditPayload>(p);
            break;
        case 56:
            outPayload = RecordAt<ZQAPI_ServerLogPayload>(p);
            break;
        case 94:
            outPayload = RecordAt<ZQAPI_NotifyStatusPayload>(p);
            break;
        case 109:
        case 110:
            outPayload = RecordAt<ZQAPI_FailbackPayload>(p);
            break;
        case 40:  // BinaryData: bytes, and the value is the address of the blob's 16-byte GUID
        case 46:  // SettingsExport: bytes, value unchanged
            if (p && cb) {
                outPayload = _Mem(p, cb);
            } else {
                outPayload = std::monostate{};
            }
            if (kind == 40) {
                outValue = value ? std::optional<std::string>(
                                       GuidText(reinterpret_cast<const uint8_t*>(value)))
                                 : std::optional<std::string>();
            }
            break;
        default:
            outPayload = RecordAt<ZQAPI_Payload>(p);
            break;
    }
    if (!IsParamTypeMember(kind)) return false;
    outKind = static_cast<ZQAPI_ParamType>(kind);
    return true;
}

// The one entry point given to the library for every handle.
int32_t DispatchCallback(int32_t kind, intptr_t value, void* payload, size_t cb) {
    ZqApi* api = t_current;
    if (!api) {
        Diagnostic("kind " + std::to_string(kind) + " arrived outside a library call, dropped");
        return 0;
    }
    std::shared_ptr<CallbackFn> fn = api->current_;  // alive until this call returns
    try {
        ZQAPI_ParamType k{};
        CallbackValue v;
        CallbackPayload p;
        if (!MapCallback(kind, value, payload, cb, k, v, p)) {
            Diagnostic("unknown kind " + std::to_string(kind) + ", not delivered");
            return 0;
        }
        if (fn && *fn) (*fn)(k, v, p, cb);
    } catch (const std::exception& e) {
        Diagnostic("kind " + std::to_string(kind) + " failed: " + e.what());
    } catch (...) {
        Diagnostic("kind " + std::to_string(kind) + " failed with an unknown exception");
    }
    return 0;
}

namespace {
extern "C" int32_t ZqBindingDispatch(int32_t kind, intptr_t value, void* payload, size_t cb) {
    return DispatchCallback(kind, value, payload, cb);
}
}  // namespace

ZqApi::CallScope::CallScope(ZqApi& api) : api_(api), prev_(t_current) {
    t_current = &api;
}
ZqApi::CallScope::~CallScope() {
    t_current = prev_;
}

ZqApi::ZqApi() {
    if (!detail::LoadedExports()) throw std::runtime_error("call InitApi first");
    auto init = Fn(&detail::Exports::Init, "Init");
    hzq_ = init();
    if (!hzq_) throw std::runtime_error("zqAPI initialization failed");
    try {
        SetCallback([this](ZQAPI_ParamType k, const CallbackValue& v, const CallbackPayload& p,
                           size_t n) { Callback(k, v, p, n); });
    } catch (...) {
        Release();
        throw;
    }
}

ZqApi::~ZqApi() {
    Release();
}

void ZqApi::Release() {
    if (!hzq_) return;
    void* h = hzq_;
    hzq_ = nullptr;
    const detail::Exports* ex = detail::LoadedExports();
    if (ex && ex->Cleanup) ex->Cleanup(h);
    current_.reset();
}

void ZqApi::Callback(ZQAPI_ParamType, const CallbackValue&, const CallbackPayload&, size_t) {}

std::optional<std::string> ZqApi::GetVersion() {
    auto fn = Fn(&detail::Exports::GetVersion, "GetVersion");
    return safedecode(fn());
}

void ZqApi::SetCallback(CallbackFn fn) {
    auto set = Fn(&detail::Exports::SetCallback, "SetCallback");
    auto next = std::make_shared<CallbackFn>(std::move(fn));
    CallScope scope(*this);
    int32_t rc = set(hzq_, &ZqBindingDispatch);
    if (rc != 0) throw Error(rc);
    current_ = std::move(next);  // the previous one stays alive in any dispatch still running
}

}  // namespace kestrane::zqapi_binding
