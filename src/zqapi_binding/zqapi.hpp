#pragma once
// ZqApi: one handle of the recorder library, that is one recorder connection.
//
// Not safe for use by two threads at once: whoever shares a handle serializes the calls. The
// library calls the installed callback only from inside a call made on the same handle, on the
// caller's thread; the callback may call methods of the same handle, SetCallback included.
// Records and byte views handed to the callback point into the library's memory and are valid
// only until the callback returns: a receiver that keeps anything copies it during the call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "constants.hpp"
#include "error.hpp"
#include "loader.hpp"
#include "marshal.hpp"
#include "record_adapter.hpp"
#include "templates.hpp"
#include "zqapi/callback.hpp"

namespace kestrane::zqapi_binding {

using zqapi::ZQAPI_ParamType;

// What the callback receives as its payload: nothing, a byte view (BinaryData, SettingsExport),
// or a view of the record that the kind's payload table names, read in place.
using CallbackPayload = std::variant<std::monostate, Mem, zqapi::Record>;

// The callback's value: the integer as the library gave it, or for BinaryData the blob's GUID
// text (absent when the library passed 0).
using CallbackValue = zqapi::Value;

// The installed function: (kind, value, payload, size). Its result is not used.
using CallbackFn = std::function<void(ZQAPI_ParamType kind, const CallbackValue& value,
                                      const CallbackPayload& payload, size_t size)>;

class ZqApi {
  public:
    // Makes a library handle and installs Callback. Fails with std::runtime_error
    // "call InitApi first" before the library is loaded, "zqAPI initialization failed" when the
    // library gives no handle, or with Error when installing the callback fails (the library
    // handle is released then).
    ZqApi();
    // Releases the library handle once. Does not close the recorder connection: call Close first.
    virtual ~ZqApi();
    ZqApi(const ZqApi&) = delete;
    ZqApi& operator=(const ZqApi&) = delete;

    // Releases the library handle now; later calls do nothing.
    void Release();

    // The default installed function: does nothing.
    void Callback(ZQAPI_ParamType param, const CallbackValue& value, const CallbackPayload& payload,
                  size_t cb);

    // The library's own version text, or null. Needs a loaded library.
    static std::optional<std::string> GetVersion();

    // Installs fn as this handle's callback. On a nonzero library result raises Error and keeps
    // the previous function installed and alive.
    virtual void SetCallback(CallbackFn fn);

    // The raw library handle (null once released).
    void* hev() const { return hzq_; }

    // The library calls made on this handle so far, from any thread. The library does nothing
    // between calls (it has no threads of its own), so what it reports about the connection,
    // such as output waiting to go out, can change only when this number does.
    std::uint64_t CallCount() const { return calls_.load(std::memory_order_acquire); }

    // Keeps `api` as the handle that callbacks on this thread belong to, for one library call,
    // and counts the call.
    class CallScope {
      public:
        explicit CallScope(ZqApi& api);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
        void* Handle() const { return api_.hzq_; }

      private:
        ZqApi& api_;
        ZqApi* prev_;
    };

    // Sets the ownership name the connection acts under, unless this handle set that very name
    // last and the library took it: 0 or the library's code. A failed or raising call leaves
    // the name unknown, so the next one is sent. The name is the connection's state, and a
    // handle is one connection: a new one starts unknown.
    int32_t SetOwnershipNameIfChanged(const std::string& name);
    // The name the last successful SetOwnershipNameIfChanged set, or nothing.
    const std::optional<std::string>& KnownOwnershipName() const { return known_ownership_name_; }

    // One method per export of the function table. The handle methods are virtual, so that a
    // test double or a call tracer can stand in for any of them.
#include "zqapi_methods_decl.inc"

  private:
    friend int32_t DispatchCallback(int32_t, intptr_t, void*, size_t);

    template <class P>
    static P Fn(P detail::Exports::*member, const char* name) {
        const detail::Exports* ex = detail::LoadedExports();
        if (!ex) throw std::runtime_error("call InitApi first");
        P f = ex->*member;
        if (!f) throw MissingFunction(name);
        return f;
    }

    void* hzq_ = nullptr;
    std::atomic<std::uint64_t> calls_{0};
    std::shared_ptr<CallbackFn> current_;
    std::optional<std::string> known_ownership_name_;
};

}  // namespace kestrane::zqapi_binding
