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

}  // namespace

// The one entry point given to the library for every handle.
int32_t DispatchCallback(int32_t kind, intptr_t value, void* payload, size_t cb) {
    ZqApi* api = t_current;
    if (!api) {
        Diagnostic("kind " + std::to_string(kind) + " arrived outside a library call, dropped");
        return 0;
    }
    std::shared_ptr<CallbackFn> fn = api->current_;  // alive until this call returns
    try {
        std::optional<zqapi::CallbackEvent> ev = zqapi::DeliverCallback(kind, value, payload, cb);
        if (!ev) {
            Diagnostic("unknown kind " + std::to_string(kind) + ", not delivered");
            return 0;
        }
        CallbackPayload p;
        if (ev->record) {
            p = std::move(*ev->record);
        } else if (ev->bytes) {
            p = *ev->bytes;
        }
        if (fn && *fn) (*fn)(ev->kind, ev->value, p, ev->size);
    } catch (const std::exception& e) {
        Diagnostic("kind " + std::to_string(kind) + " failed: " + e.what());
    } catch (...) {
        Diagnostic("kind " + std::to_string(kind) + " failed with an unknown exception");
    }
    return 0;
}

RecordRef RecordList::operator[](ptrdiff_t i) const {
    if (i < 0) i += static_cast<ptrdiff_t>(c_);
    if (i < 0 || static_cast<size_t>(i) >= c_ || static_cast<size_t>(i) >= block_->count())
        throw std::out_of_range("");
    auto& b = *block_;
    return RecordRef(block_, zqapi::Record::View(b.info(), b.At(static_cast<size_t>(i)), b.store));
}

std::string RecordList::ToString() const {
    std::string s = "[";
    for (size_t i = 0; i < c_; ++i) {
        if (i) s += "; ";
        s += (*this)[static_cast<ptrdiff_t>(i)].record().Text();
    }
    return s + "]";
}

namespace {
extern "C" int32_t ZqBindingDispatch(int32_t kind, intptr_t value, _ZQAPI_Payload* payload,
                                     size_t cb) {
    return DispatchCallback(kind, value, payload, cb);
}
}  // namespace

ZqApi::CallScope::CallScope(ZqApi& api) : api_(api), prev_(t_current) {
    t_current = &api;
    api.calls_.fetch_add(1, std::memory_order_acq_rel);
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

int32_t ZqApi::SetOwnershipNameIfChanged(const std::string& name) {
    if (known_ownership_name_ == name) return 0;
    known_ownership_name_.reset();
    const int32_t rc = RcExcept([&] { SetOwnershipName(name); });
    if (rc == 0) known_ownership_name_ = name;
    return rc;
}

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
