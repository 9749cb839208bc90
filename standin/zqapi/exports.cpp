// The exports of the stand-in library that implement a calling protocol. Every other export of
// the function table answers ZQSTANDIN_NOT_SUPPORTED (defaults.cpp). The declarations below come
// from the same table as the binding's, so a definition with another prototype does not compile.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "standin_codes.h"
#include "zq_exports.h"
#include "zqtest_hooks.h"

extern "C" {
#define ZQ_DECLARE(ret, name, params, is_static) ret ZQAPI_##name params;
ZQ_EXPORT_LIST(ZQ_DECLARE)
#undef ZQ_DECLARE
}

namespace kestrane::standin {
namespace {

struct NameLess {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

struct Connection {
    std::unique_ptr<Backend> backend;
    FakeRecorder* fake = nullptr;
    ZQAPI_Callback callback = nullptr;
    int fd = -1;
    int peer = -1;
    bool backendSocket = false;  // fd belongs to the network backend, which closes it
    int64_t discoverInterval = 0;
    std::map<std::string, std::deque<int32_t>> results;
    std::map<std::string, uint32_t> flags;
    // Keyed by the calls' names, which are literals: a handle keeps no copy of them.
    std::map<const char*, size_t, NameLess> counts;
    std::map<const char*, std::vector<int64_t>, NameLess> lastArgs;
    std::vector<uint8_t> blob;  // memory behind the latest blob view
    std::vector<uint8_t> secureBlob;
    std::vector<uint8_t> compressed;
    std::string textResult;
    std::map<uint32_t, std::string> strings;  // texts handed out as library-owned pointers
    // The camera whose picture the compressed-frame read hands out: the last one the handle
    // asked a frame or the recording format of.
    uint32_t frameCamera = 0;
};

// The in-process recorder behind a connection; the test hooks script it directly.
FakeRecorder& FakeOf(Connection& c) {
    if (!c.fake) throw std::logic_error("the stand-in's test hooks need the in-process recorder");
    return *c.fake;
}

std::mutex g_mutex;
std::set<Connection*> g_live;
int g_failInit = 0;
int32_t g_failSetCallback = 0;
int g_cleanups = 0;
std::map<std::string, std::vector<int64_t>> g_staticArgs;

// Linux thread ids of the threads that called the library, for zqtest_CallingThreads.
std::set<int64_t> g_callers;

void NoteCaller() {
    // Asked once per thread: every library call notes its caller.
    thread_local const int64_t caller = static_cast<int64_t>(::gettid());
    g_callers.insert(caller);
}

// The live connection behind a handle, for the hooks (which are no library calls).
Connection* Hooked(void* h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* c = static_cast<Connection*>(h);
    return g_live.count(c) ? c : nullptr;
}

// The live connection behind a handle that a library call was made on; the calling thread is
// noted.
Connection* Conn(void* h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    NoteCaller();
    auto* c = static_cast<Connection*>(h);
    return g_live.count(c) ? c : nullptr;
}

// Counts the call and returns the scripted result, if any, instead of the natural one.
int32_t Result(Connection& c, const char* name, int32_t natural) {
    auto it = c.results.find(name);
    if (it == c.results.end() || it->second.empty()) return natural;
    int32_t r = it->second.front();
    it->second.pop_front();
    return r;
}

uint32_t Flags(Connection& c, const char* name) {
    auto it = c.flags.find(name);
    return it == c.flags.end() ? 0 : it->second;
}

void Note(Connection& c, const char* name, std::vector<int64_t> args) {
    c.counts[name]++;
    c.lastArgs[name] = std::move(args);
}

int64_t P(const void* p) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
}

void CloseSockets(Connection& c) {
    if (c.fd >= 0 && !c.backendSocket) ::close(c.fd);
    c.backendSocket = false;
    if (c.peer >= 0) ::close(c.peer);
    c.fd = c.peer = -1;
}

// Delivers the callbacks that are due, synchronously, on the calling thread. The callback may
// call back into the library on the same handle.
void Deliver(Connection& c) {
    for (;;) {
        std::vector<Event> events = c.backend->TakeEvents();
        if (events.empty()) return;
        for (auto& e : events) {
            // A configuration change reaches the callback with the library's lists already
            // current, as the recorder's own library has them.
            if (e.kind == 3) ForgetLists(&c);
            if (!c.callback) continue;
            void* p = e.nullPayload ? nullptr : static_cast<void*>(e.payload.data());
            intptr_t value = e.value;
            if (e.guid) value = reinterpret_cast<intptr_t>(e.guid->data());
            c.callback(e.kind, value, static_cast<_ZQAPI_Payload*>(p), e.size);
            // The payload is valid only during the callback: spoil it before it goes.
            std::memset(e.payload.data(), 0xDD, e.payload.size());
            if (e.guid) e.guid->fill(0xDD);
        }
    }
}

template <class W>
int32_t SizedText(Connection& c, const char* name, const std::optional<std::string>& text,
                  char* buffer, W* length) {
    if (!length) return ZQSTANDIN_ERR_ARGUMENT;
    uint32_t f = Flags(c, name);
    if (!text) return Result(c, name, c.backend->MissingCode());
    W need = static_cast<W>(text->size() + 1);
    if (!buffer) {
        if (f & ZQTEST_ZERO_LENGTH) {
            *length = 0;
        } else if (!(f & ZQTEST_KEEP_LENGTH)) {
            *length = need;
        }
        return Result(c, name, 0);
    }
    if (*length == 0) return Result(c, name, 0);
    if (*length < need) {
        *length = need;
        return Result(c, name, ZQSTANDIN_ERR_BUFFER);
    }
    std::memcpy(buffer, text->data(), text->size());
    buffer[text->size()] = 0;
    *length = need;
    return Result(c, name, 0);
}

int32_t TextOut(Connection& c, const char* name, const std::optional<std::string>& text,
                char* buffer, size_t size) {
    if (!buffer) return ZQSTANDIN_ERR_ARGUMENT;
    if (!text) return Result(c, name, c.backend->MissingCode());
    size_t n = std::min(size, text->size());
    std::memcpy(buffer, text->data(), n);
    if (n < size) buffer[n] = 0;
    return Result(c, name, 0);
}

template <class W>
int32_t SizedNumbers(Connection& c, const char* name, const std::vector<int32_t>& values,
                     int32_t* array, W* count) {
    if (!count) return ZQSTANDIN_ERR_ARGUMENT;
    uint32_t f = Flags(c, name);
    if (!array) {
        if (f & ZQTEST_ZERO_LENGTH) {
            *count = 0;
        } else if (!(f & ZQTEST_KEEP_LENGTH)) {
            *count = static_cast<W>(values.size());
        }
        return Result(c, name, 0);
    }
    size_t n = std::min<size_t>(*count, values.size());
    std::memcpy(array, values.data(), n * sizeof(int32_t));
    *count = static_cast<W>(n + ((f & ZQTEST_OVERCOUNT) ? 5 : 0));
    return Result(c, name, 0);
}

int32_t FrameOut(Connection& c, const char* name, uint32_t camera, char* buffer, size_t size,
                 void* header, int32_t width = 0, int32_t height = 0, int quality = 0) {
    auto f = c.backend->CameraFrameSized(camera, width, height, quality);
    if (!f) return Result(c, name, c.backend->MissingCode());
    int32_t n = static_cast<int32_t>(f->bytes.size());
    if (header) {
        uint32_t h[10] = {};
        h[0] = 40;
        std::memcpy(&h[1], &f->width, 4);
        std::memcpy(&h[2], &f->height, 4);
        uint16_t planesBits[2] = {1, 24};
        std::memcpy(&h[3], planesBits, 4);
        h[5] = static_cast<uint32_t>(n);
        std::memcpy(header, h, 40);
    }
    if (!buffer) return Result(c, name, n);
    if (size < f->bytes.size()) return Result(c, name, ZQSTANDIN_ERR_BUFFER);
    std::memcpy(buffer, f->bytes.data(), f->bytes.size());
    return Result(c, name, n);
}

std::string GuidOf(const char* g) {
    static const char* hex = "0123456789abcdef";
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        auto b = static_cast<uint8_t>(g[order[i]]);
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

}  // namespace

Backend* BackendOf(void* handle) {
    Connection* c = Conn(handle);
    return c ? c->backend.get() : nullptr;
}

void NoteFrameCamera(void* handle, uint32_t camera) {
    if (Connection* c = Hooked(handle)) c->frameCamera = camera;
}

}  // namespace kestrane::standin

using namespace kestrane::standin;

#define CONN_OR(rc)            \
    Connection* c = Conn(hzq); \
    if (!c) return rc;

extern "C" {

// --- handle and callback ---------------------------------------------------------------------
void* ZQAPI_Init(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    NoteCaller();
    if (g_failInit > 0) {
        --g_failInit;
        return nullptr;
    }
    auto c = std::make_unique<Connection>();
    c->backend = MakeBackend();
    c->fake = dynamic_cast<FakeRecorder*>(c->backend.get());
    Connection* raw = c.release();
    g_live.insert(raw);
    return raw;
}

void ZQAPI_Cleanup(void* hzq) {
    Connection* c = Conn(hzq);
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_cleanups;
    if (!c) return;
    g_live.erase(c);
    CloseSockets(*c);
    std::unique_ptr<Connection> owned(c);
}

const char* ZQAPI_GetVersion(void) {
    return "9.4.1-standin";
}

int32_t ZQAPI_SetCallback(void* hzq, ZQAPI_Callback callback) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "SetCallback", {P(reinterpret_cast<void*>(callback))});
    if (g_failSetCallback) {
        int32_t rc = g_failSetCallback;
        g_failSetCallback = 0;
        return rc;
    }
    int32_t rc = Result(*c, "SetCallback", 0);
    if (rc == 0) c->callback = callback;
    return rc;
}

// --- session and socket ----------------------------------------------------------------------
int32_t ZQAPI_Open(void* hzq, char* hostname, uint16_t port) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "Open", {P(hostname), port});
    int32_t rc = c->backend->Open(hostname ? hostname : "", port);
    if (rc == 0 && c->backend->SocketFd() >= 0) {
        CloseSockets(*c);
        c->fd = c->backend->SocketFd();  // the recorder announces itself on it
        c->backendSocket = true;
    } else if (rc == 0 && c->fd < 0) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return ZQSTANDIN_ERR_CONNECT;
        c->fd = sv[0];
        c->peer = sv[1];
        c->backend->Raise(Event{1, 0, {}, true, 0, std::nullopt});  // Discover
    }
    return Result(*c, "Open", rc);
}

int32_t ZQAPI_Login(void* hzq, char* username, char* password) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "Login", {P(username), P(password)});
    // The backend raises the login callback with the recorder's answer; a 0 here only says
    // that the request was taken.
    int32_t rc = c->backend->Login(username ? username : "", password ? password : "");
    return Result(*c, "Login", rc);
}

int32_t ZQAPI_Close(void* hzq) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "Close", {});
    int32_t rc = c->backend->Close();
    // The callbacks a recorder sent before it took the close are handed out still.
    if (c->backendSocket) Deliver(*c);
    CloseSockets(*c);
    return Result(*c, "Close", rc);
}

int32_t ZQAPI_Select(void* hzq, uint32_t timeout) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "Select", {timeout});
    Deliver(*c);
    return Result(*c, "Select", 0);
}

int32_t ZQAPI_Recv(void* hzq) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    c->counts["Recv"]++;
    if (c->backendSocket) {
        int32_t rc = c->backend->Pump();
        Deliver(*c);
        return Result(*c, "Recv", rc);
    }
    if (c->fd >= 0) {
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n == 0) return Result(*c, "Recv", ZQSTANDIN_ERR_CONNECT);  // peer gone
            break;
        }
    }
    Deliver(*c);
    return Result(*c, "Recv", 0);
}

int32_t ZQAPI_Send(void* hzq) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    c->counts["Send"]++;
    // The frames a call left behind its answer are taken in as a Recv would; a recorder that
    // has gone is reported by the next Recv.
    if (c->backendSocket) (void)c->backend->Pump();
    Deliver(*c);
    return Result(*c, "Send", 0);
}

int32_t ZQAPI_GetSocket(void* hzq) {
    CONN_OR(-1);
    return Result(*c, "GetSocket", c->fd);
}

int32_t ZQAPI_SetSocket(void* hzq, int32_t socketfd) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "SetSocket", {socketfd});
    if (socketfd < 0) return Result(*c, "SetSocket", ZQSTANDIN_ERR_ARGUMENT);
    CloseSockets(*c);
    if (c->backend->Adopt(socketfd) == 0) {
        c->fd = socketfd;
        c->backendSocket = true;
        return Result(*c, "SetSocket", 0);
    }
    c->fd = socketfd;
    c->backend->Raise(Event{1, 0, {}, true, 0, std::nullopt});
    return Result(*c, "SetSocket", 0);
}

int32_t ZQAPI_SetNonBlocking(void* hzq, int32_t mode) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "SetNonBlocking", {mode});
    if (c->fd >= 0) {
        int fl = ::fcntl(c->fd, F_GETFL);
        ::fcntl(c->fd, F_SETFL, mode ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
    }
    return Result(*c, "SetNonBlocking", 0);
}

int32_t ZQAPI_IsWriting(void* hzq) {
    CONN_OR(0);
    // Callbacks that came in with a call's answer would wait for the recorder's next frame (its
    // heartbeat, seconds away): asking for a writable turn gets them handed out by Send at the
    // caller's next poll step.
    const bool waiting = c->backendSocket && c->backend->HasUndelivered();
    return Result(*c, "IsWriting", waiting ? 1 : 0);
}

void ZQAPI_SetDiscoverInterval(void* hzq, int64_t interval) {
    Connection* c = Conn(hzq);
    if (!c) return;
    Note(*c, "SetDiscoverInterval", {interval});
    c->discoverInterval = interval;
    // The recorder learns it once the session is logged in; before that it is only kept here.
    if (c->backend->SocketFd() >= 0)
        (void)c->backend->Call("setdiscover", "{\"interval\":" + std::to_string(interval) + "}");
}

void ZQAPI_SetTimeout(void* hzq, uint32_t timeout) {
    Connection* c = Conn(hzq);
    if (c) Note(*c, "SetTimeout", {timeout});
    if (c) c->backend->SetTimeoutMs(timeout);
}

// --- server integers and texts ---------------------------------------------------------------
int32_t ZQAPI_GetServerInt(void* hzq, int32_t srvs) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetServerInt", {srvs});
    return Result(*c, "GetServerInt", c->backend->GetServerInt(srvs));
}

int32_t ZQAPI_SetServerInt(void* hzq, int32_t srvs, int32_t value) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "SetServerInt", {srvs, value});
    return Result(*c, "SetServerInt", c->backend->SetServerInt(srvs, value));
}

int32_t ZQAPI_NumBandwidthGroups(void* hzq) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "NumBandwidthGroups", {});
    return Result(*c, "NumBandwidthGroups", 0);
}

#define SERVER_TEXT_OUT(Name, key)                                            \
    int32_t ZQAPI_##Name(void* hzq, char* buffer, size_t size) {              \
        CONN_OR(ZQSTANDIN_ERR_ARGUMENT);                                      \
        Note(*c, #Name, {P(buffer), static_cast<int64_t>(size)});             \
        return TextOut(*c, #Name, c->backend->ServerText(key), buffer, size); \
    }
SERVER_TEXT_OUT(GetServerModel, "model")
SERVER_TEXT_OUT(GetServerSerial, "serial")
SERVER_TEXT_OUT(GetServerDescription, "description")
SERVER_TEXT_OUT(GetServerVersion, "version")
SERVER_TEXT_OUT(GetServerPackageType, "package")
#undef SERVER_TEXT_OUT

int32_t ZQAPI_SetServerDescription(void* hzq, char* description) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "SetServerDescription", {P(description)});
    if (!description) return Result(*c, "SetServerDescription", ZQSTANDIN_ERR_ARGUMENT);
    return Result(*c, "SetServerDescription",
                  c->backend->SetServerText("description", description));
}

int32_t ZQAPI_ExportServerSettings(void* hzq) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "ExportServerSettings", {});
    // A simulated recorder answers with its own settings callback.
    int32_t asked = c->backend->Call("exportsettings", "{}").first;
    if (asked != ZQSTANDIN_NOT_SUPPORTED) return Result(*c, "ExportServerSettings", asked);
    auto s = c->backend->ServerText("settings").value_or("");
    Event e{46,
            static_cast<intptr_t>(s.size()),
            std::vector<uint8_t>(s.begin(), s.end()),
            false,
            s.size(),
            std::nullopt};
    c->backend->Raise(std::move(e));
    return Result(*c, "ExportServerSettings", 0);
}

int32_t ZQAPI_GetServerSettingsEx(void* hzq, void** data, size_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetServerSettingsEx", {P(data), P(length)});
    if (!data || !length) return ZQSTANDIN_ERR_ARGUMENT;
    auto s = c->backend->ServerText("settings").value_or("");
    c->blob.assign(s.begin(), s.end());
    *data = c->blob.empty() ? static_cast<void*>(c) : c->blob.data();
    *length = c->blob.size();
    return Result(*c, "GetServerSettingsEx", 0);
}

int32_t ZQAPI_GetServerSettings(void* hzq, void** data, size_t* length) {
    return ZQAPI_GetServerSettingsEx(hzq, data, length);
}

int32_t ZQAPI_ExportSecureUsersConfig(void* hzq, void** data, uint32_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "ExportSecureUsersConfig", {P(data), P(length)});
    if (!data || !length) return ZQSTANDIN_ERR_ARGUMENT;
    auto s = c->backend->ServerText("secure").value_or("");
    c->secureBlob.assign(s.begin(), s.end());
    *data = c->secureBlob.data();
    *length = static_cast<uint32_t>(c->secureBlob.size());
    return Result(*c, "ExportSecureUsersConfig", 0);
}

// --- devices ---------------------------------------------------------------------------------
int32_t ZQAPI_GetDeviceFirmware(void* hzq, uint32_t device_id, char* buffer, size_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetDeviceFirmware", {device_id, P(buffer), length ? int64_t(*length) : -1});
    return SizedText(*c, "GetDeviceFirmware", c->backend->DeviceText(device_id, "firmware"), buffer,
                     length);
}

int32_t ZQAPI_GetDeviceMessage(void* hzq, uint32_t device_id, char* buffer, size_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetDeviceMessage", {device_id});
    return SizedText(*c, "GetDeviceMessage", c->backend->DeviceText(device_id, "message"), buffer,
                     length);
}

int32_t ZQAPI_GetDeviceCredentials(void* hzq, uint32_t device_id, char* buffer1, size_t* length1,
                                   char* buffer2, size_t* length2) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetDeviceCredentials", {device_id});
    if (!length1 || !length2) return ZQSTANDIN_ERR_ARGUMENT;
    auto u = c->backend->DeviceText(device_id, "user");
    auto p = c->backend->DeviceText(device_id, "password");
    if (!u || !p) return Result(*c, "GetDeviceCredentials", ZQSTANDIN_ERR_NOT_FOUND);
    uint32_t f = Flags(*c, "GetDeviceCredentials");
    if (!buffer1 && !buffer2) {
        if (!(f & ZQTEST_KEEP_LENGTH)) *length1 = u->size() + 1;
        if (!(f & ZQTEST_KEEP_SECOND_LENGTH)) *length2 = p->size() + 1;
        return Result(*c, "GetDeviceCredentials", 0);
    }
    if (!buffer1 || !buffer2 || *length1 <= u->size() || *length2 <= p->size())
        return Result(*c, "GetDeviceCredentials", ZQSTANDIN_ERR_BUFFER);
    std::memcpy(buffer1, u->c_str(), u->size() + 1);
    std::memcpy(buffer2, p->c_str(), p->size() + 1);
    return Result(*c, "GetDeviceCredentials", 0);
}

#define DEVICE_TEXT_OUT(Name, key)                                                       \
    int32_t ZQAPI_##Name(void* hzq, uint32_t device_id, char* buffer, size_t size) {     \
        CONN_OR(ZQSTANDIN_ERR_ARGUMENT);                                                 \
        Note(*c, #Name, {device_id});                                                    \
        return TextOut(*c, #Name, c->backend->DeviceText(device_id, key), buffer, size); \
    }
DEVICE_TEXT_OUT(GetDeviceName, "name")
DEVICE_TEXT_OUT(GetDeviceModel, "model")
DEVICE_TEXT_OUT(GetDeviceIP, "ip")
DEVICE_TEXT_OUT(GetDeviceSerialCanonical, "serial")
#undef DEVICE_TEXT_OUT

// --- lists -----------------------------------------------------------------------------------
int32_t ZQAPI_GetSupportedEventSources(void* hzq, int32_t* buffer, size_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetSupportedEventSources", {});
    return SizedNumbers(*c, "GetSupportedEventSources", c->backend->Numbers("eventsources"), buffer,
                        length);
}

int32_t ZQAPI_AvailableExportTypes(void* hzq, int32_t* buffer, size_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "AvailableExportTypes", {});
    return SizedNumbers(*c, "AvailableExportTypes", c->backend->Numbers("exporttypes"), buffer,
                        length);
}

int32_t ZQAPI_GetPTZPresetTour(void* hzq, uint32_t camera, int32_t* buffer, uint32_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetPTZPresetTour", {camera});
    return SizedNumbers(*c, "GetPTZPresetTour",
                        c->backend->Numbers("tour:" + std::to_string(camera)), buffer, length);
}

int32_t ZQAPI_SetPTZPresetTour(void* hzq, uint32_t camera, int32_t* positions,
                               uint32_t c_positions) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "SetPTZPresetTour", {camera, P(positions), c_positions});
    if (!positions && c_positions) return Result(*c, "SetPTZPresetTour", ZQSTANDIN_ERR_ARGUMENT);
    if (!c->fake) return ZQSTANDIN_NOT_SUPPORTED;
    FakeOf(*c).numbers["tour:" + std::to_string(camera)] =
        std::vector<int32_t>(positions, positions + c_positions);
    return Result(*c, "SetPTZPresetTour", 0);
}

int32_t ZQAPI_GetStoredFrame(void* hzq, int32_t frameType, uint32_t index, void* buffer,
                             uint32_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetStoredFrame", {frameType, index});
    if (!length) return ZQSTANDIN_ERR_ARGUMENT;
    auto f = c->backend->CameraFrame(index);
    if (!f) return Result(*c, "GetStoredFrame", ZQSTANDIN_ERR_NOT_FOUND);
    if (!buffer) {
        if (!(Flags(*c, "GetStoredFrame") & ZQTEST_KEEP_LENGTH))
            *length = static_cast<uint32_t>(f->bytes.size());
        return Result(*c, "GetStoredFrame", 0);
    }
    size_t n = std::min<size_t>(*length, f->bytes.size());
    std::memcpy(buffer, f->bytes.data(), n);
    *length = static_cast<uint32_t>(n / 2);  // a second length the binding must not rely on
    return Result(*c, "GetStoredFrame", 0);
}

// --- frames ----------------------------------------------------------------------------------
int32_t ZQAPI_GetJpeg(void* hzq, char* buffer, size_t size, uint8_t quality) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetJpeg", {P(buffer), static_cast<int64_t>(size), quality});
    return FrameOut(*c, "GetJpeg", 0, buffer, size, nullptr);
}

int32_t ZQAPI_GetJpegSizedEx(void* hzq, uint32_t camera_id, char* buffer, size_t size,
                             int32_t width, int32_t height, uint8_t quality) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetJpegSizedEx",
         {camera_id, P(buffer), static_cast<int64_t>(size), width, height, quality});
    c->frameCamera = camera_id;
    return FrameOut(*c, "GetJpegSizedEx", camera_id, buffer, size, nullptr, width, height, quality);
}

int32_t ZQAPI_GetDib(void* hzq, char* buffer, size_t size, void* header) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetDib", {P(buffer), static_cast<int64_t>(size), P(header)});
    return FrameOut(*c, "GetDib", 0, buffer, size, header);
}

int32_t ZQAPI_GetDibEx(void* hzq, uint32_t camera_id, char* buffer, size_t size, void* header) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetDibEx", {camera_id, P(buffer), static_cast<int64_t>(size), P(header)});
    c->frameCamera = camera_id;
    return FrameOut(*c, "GetDibEx", camera_id, buffer, size, header);
}

int32_t ZQAPI_GetCompressedFrame(void* hzq, char** data, size_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetCompressedFrame", {});
    if (!data || !length) return ZQSTANDIN_ERR_ARGUMENT;
    auto f = c->backend->CameraFrame(c->frameCamera);
    if (!f) return Result(*c, "GetCompressedFrame", ZQSTANDIN_ERR_NOT_FOUND);
    c->compressed = f->bytes;
    *data = reinterpret_cast<char*>(c->compressed.data());
    *length = c->compressed.size();
    return Result(*c, "GetCompressedFrame", 0);
}

// --- values out and text results -------------------------------------------------------------
int32_t ZQAPI_GetCameraResolution(void* hzq, uint32_t camera_id, int32_t* value0, int32_t* value1) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetCameraResolution", {camera_id});
    auto f = c->backend->CameraFrameUnkept(camera_id);
    if (!f) {
        // A disabled camera sends no picture but keeps the size it is set to record at.
        auto [rc, text] = c->backend->Call("cameras", "{}");
        if (rc == 0) {
            const auto list = nlohmann::json::parse(text, nullptr, false);
            if (list.is_object() && list.contains("cameras") && list["cameras"].is_array())
                for (const auto& cam : list["cameras"])
                    if (cam.value("id", 0u) == camera_id && cam.contains("width")) {
                        *value0 = cam.value("width", 0);
                        *value1 = cam.value("height", 0);
                        return Result(*c, "GetCameraResolution", 0);
                    }
        }
        return Result(*c, "GetCameraResolution", ZQSTANDIN_ERR_NOT_FOUND);
    }
    *value0 = f->width;
    *value1 = f->height;
    return Result(*c, "GetCameraResolution", 0);
}

int32_t ZQAPI_GetCustomLayoutSlot(void* hzq, char* name, size_t slot, int32_t* value0,
                                  int32_t* value1, int32_t* value2, int32_t* value3) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetCustomLayoutSlot", {P(name), static_cast<int64_t>(slot)});
    if (!name) return Result(*c, "GetCustomLayoutSlot", ZQSTANDIN_ERR_ARGUMENT);
    int32_t s = static_cast<int32_t>(slot);
    *value0 = s * 10, *value1 = s * 10 + 1, *value2 = 320, *value3 = 240;
    return Result(*c, "GetCustomLayoutSlot", 0);
}

const char* ZQAPI_GetCustomLayoutName(void* hzq, size_t index) {
    Connection* c = Conn(hzq);
    if (!c) return nullptr;
    Note(*c, "GetCustomLayoutName", {static_cast<int64_t>(index)});
    auto t = c->backend->ServerText("layout:" + std::to_string(index));
    if (!t) return nullptr;
    c->textResult = *t;
    return c->textResult.c_str();
}

const char* ZQAPI_GetGroupId2(void* hzq, size_t index) {
    Connection* c = Conn(hzq);
    if (!c) return nullptr;
    auto t = c->backend->ServerText("group:" + std::to_string(index));
    if (!t) return nullptr;
    c->textResult = *t;
    return c->textResult.c_str();
}

const char* ZQAPI_GetUnmanagedOwnershipName(void) {
    return "UNMANAGED";
}

namespace {
using json = nlohmann::json;

// The platform part of a simulator settings export; nothing for any other blob.
std::optional<json> PlatformOf(const void* data, size_t size) {
    json j = json::parse(static_cast<const char*>(data), static_cast<const char*>(data) + size,
                         nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("platform") || !j["platform"].is_object())
        return std::nullopt;
    return j["platform"];
}

// The warnings a spare with `spare` raises taking over a recorder with `live` (warning bits of
// ZQAPI_FailoverCompatibilityWarnings).
int32_t CompareFailoverPlatforms(const json& live, const json& spare) {
    auto num = [](const json& p, const char* k) { return p.value(k, int64_t{0}); };
    int32_t bits = 0;
    if (!spare.value("failoverSupported", true)) bits |= 1;                  // NotSupported
    if (live.value("version", "") != spare.value("version", "")) bits |= 2;  // Version
    if (num(spare, "memoryMb") < num(live, "memoryMb")) bits |= 4;           // Memory
    auto plugins = spare.value("plugins", std::vector<std::string>{});
    for (const auto& p : live.value("plugins", std::vector<std::string>{}))
        if (std::find(plugins.begin(), plugins.end(), p) == plugins.end()) bits |= 8;  // Plugins
    if (num(live, "captureCards") > 0) bits |= 16;                // CaptureCard
    if (num(spare, "drives") < num(live, "drives")) bits |= 256;  // StorageConfig
    if (!spare.value("watchdog", true)) bits |= 2048;             // NoWatchdog
    if ((num(live, "securePasswords") != 0) != (num(spare, "securePasswords") != 0))
        bits |= 8192;  // SecurePasswords
    return bits;
}
}  // namespace

int32_t ZQAPI_CheckFailoverCompatibility(void* activeServerSettings, size_t cb_activeServerSettings,
                                         void* backupServerSettings,
                                         size_t cb_backupServerSettings) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_staticArgs["CheckFailoverCompatibility"] = {
        P(activeServerSettings), int64_t(cb_activeServerSettings), P(backupServerSettings),
        int64_t(cb_backupServerSettings)};
    if (!activeServerSettings || !backupServerSettings) return ZQSTANDIN_ERR_ARGUMENT;
    auto live = PlatformOf(activeServerSettings, cb_activeServerSettings);
    auto spare = PlatformOf(backupServerSettings, cb_backupServerSettings);
    if (live && spare) return CompareFailoverPlatforms(*live, *spare);
    // Blobs of no recorder the simulator knows: only their sizes and bytes can differ.
    if (cb_activeServerSettings != cb_backupServerSettings) return 256;  // StorageConfig
    return std::memcmp(activeServerSettings, backupServerSettings, cb_activeServerSettings) ? 1024
                                                                                            : 0;
}

// --- failover, bookmarks and blobs -----------------------------------------------------------
int32_t ZQAPI_SetFailoverState(void* hzq, int32_t newState, void* settings, size_t cb_settings) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "SetFailoverState", {newState, P(settings), static_cast<int64_t>(cb_settings)});
    int32_t rc =
        c->backend->Call("setfailover", "{\"state\":" + std::to_string(newState) + "}").first;
    return Result(*c, "SetFailoverState", rc == ZQSTANDIN_NOT_SUPPORTED ? 0 : rc);
}

int32_t ZQAPI_GetBookMarkGuid(void* hzq, int32_t index, char* caseguid, size_t cb_caseguid,
                              char* buffer, size_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetBookMarkGuid", {index, P(caseguid), static_cast<int64_t>(cb_caseguid)});
    return SizedText(*c, "GetBookMarkGuid",
                     std::optional<std::string>("00000000-0000-0000-0000-00000000000" +
                                                std::to_string(index % 10)),
                     buffer, length);
}

int32_t ZQAPI_GetBinaryData(void* hzq, char* pguid) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetBinaryData", {P(pguid)});
    if (!pguid) return Result(*c, "GetBinaryData", ZQSTANDIN_ERR_ARGUMENT);
    std::string g = GuidOf(pguid);
    auto blob = c->backend->Blob(g);
    if (!blob) return Result(*c, "GetBinaryData", ZQSTANDIN_ERR_NOT_FOUND);
    std::array<uint8_t, 16> raw;
    std::memcpy(raw.data(), pguid, 16);
    const size_t chunk = 4096;
    for (size_t off = 0; off < blob->size(); off += chunk) {
        size_t n = std::min(chunk, blob->size() - off);
        c->backend->Raise(Event{40, 0,
                                std::vector<uint8_t>(blob->begin() + off, blob->begin() + off + n),
                                false, n, raw});
    }
    c->backend->Raise(Event{40, 0, {}, true, 0, raw});  // end of the blob
    return Result(*c, "GetBinaryData", 0);
}

int32_t ZQAPI_PutBinaryData(void* hzq, char* pguid, void* buffer, size_t cb_buffer) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "PutBinaryData", {P(pguid), P(buffer), static_cast<int64_t>(cb_buffer)});
    if (!pguid || (!buffer && cb_buffer))
        return Result(*c, "PutBinaryData", ZQSTANDIN_ERR_ARGUMENT);
    auto* b = static_cast<uint8_t*>(buffer);
    int32_t rc = c->backend->PutBlob(GuidOf(pguid), std::vector<uint8_t>(b, b + cb_buffer));
    if (rc == 0) c->backend->Raise(Event{52, 0, {}, true, 0, std::nullopt});  // BinaryStored
    return Result(*c, "PutBinaryData", rc);
}

// --- records ---------------------------------------------------------------------------------
namespace {
// Copies text into a record's text buffer of `cap` bytes; false when it does not fit.
bool PutText(char* buffer, size_t cap, const std::string& text) {
    if (!buffer || cap < text.size() + 1) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}
std::string TextOf(const char* p) {
    return p ? std::string(p) : std::string();
}
}  // namespace

int32_t ZQAPI_GetOAuthRoleByIdx(void* hzq, char* name, uint32_t idRole, _ZQAPI_OAuthRole* record) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    c->counts["GetOAuthRoleByIdx"]++;
    if (!record || record->cb != sizeof(_ZQAPI_OAuthRole)) return ZQSTANDIN_ERR_ARGUMENT;
    auto roles = c->backend->OAuthRoles(TextOf(name));
    if (idRole >= roles.size()) return Result(*c, "GetOAuthRoleByIdx", ZQSTANDIN_ERR_NOT_FOUND);
    const auto& [group, role] = roles[idRole];
    if (!record->idpGroup || !record->zqRole) {
        record->cbIdpGroup = group.size() + 1;
        record->cbZqRole = role.size() + 1;
        return Result(*c, "GetOAuthRoleByIdx", 0);
    }
    if (!PutText(record->idpGroup, record->cbIdpGroup, group) ||
        !PutText(record->zqRole, record->cbZqRole, role))
        return Result(*c, "GetOAuthRoleByIdx", ZQSTANDIN_ERR_BUFFER);
    return Result(*c, "GetOAuthRoleByIdx", 0);
}

int32_t ZQAPI_AddOAuthRole(void* hzq, char* name, _ZQAPI_OAuthRole* pinfo) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    c->counts["AddOAuthRole"]++;
    if (!pinfo || pinfo->cb != sizeof(_ZQAPI_OAuthRole) || !pinfo->idpGroup || !pinfo->zqRole)
        return Result(*c, "AddOAuthRole", ZQSTANDIN_ERR_ARGUMENT);
    return Result(*c, "AddOAuthRole",
                  c->backend->AddOAuthRole(TextOf(name), pinfo->idpGroup, pinfo->zqRole));
}

int32_t ZQAPI_NumOAuthRoles(void* hzq, char* name) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    return Result(*c, "NumOAuthRoles",
                  static_cast<int32_t>(c->backend->OAuthRoles(TextOf(name)).size()));
}

int32_t ZQAPI_GetAutoConnectionInfo(void* hzq, _ZQAPI_AutoConnection* record) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    c->counts["GetAutoConnectionInfo"]++;
    if (!record || record->cb != sizeof(_ZQAPI_AutoConnection)) return ZQSTANDIN_ERR_ARGUMENT;
    auto conn = c->backend->AutoConnection(record->id);  // the key travels inside the record
    if (!conn) return Result(*c, "GetAutoConnectionInfo", ZQSTANDIN_ERR_NOT_FOUND);
    const auto& [address, port, enabled] = *conn;
    record->port = port;
    record->enabled = enabled;
    if (!record->address) {
        record->cbAddress = address.size() + 1;
        return Result(*c, "GetAutoConnectionInfo", 0);
    }
    if (!PutText(record->address, record->cbAddress, address))
        return Result(*c, "GetAutoConnectionInfo", ZQSTANDIN_ERR_BUFFER);
    return Result(*c, "GetAutoConnectionInfo", 0);
}

int32_t ZQAPI_GetAvailableNetworkRates(void* hzq, _ZQAPI_NetworkRate* buffer, size_t* length) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    c->counts["GetAvailableNetworkRates"]++;
    if (!length) return ZQSTANDIN_ERR_ARGUMENT;
    auto rates = c->backend->Numbers("rates");
    uint32_t f = Flags(*c, "GetAvailableNetworkRates");
    if (!buffer) {
        if (!(f & ZQTEST_KEEP_LENGTH)) *length = rates.size();
        return Result(*c, "GetAvailableNetworkRates", 0);
    }
    size_t n = std::min(*length, rates.size());
    for (size_t i = 0; i < n; ++i) {
        _ZQAPI_NetworkRate& r = buffer[i];
        if (r.cb != sizeof(_ZQAPI_NetworkRate)) return ZQSTANDIN_ERR_ARGUMENT;
        std::string name = std::to_string(rates[i]) + " Mbit/s";
        r.rate = rates[i];
        if (!r.name) {
            r.cbName = name.size() + 1;
        } else if (!PutText(r.name, r.cbName, name)) {
            return Result(*c, "GetAvailableNetworkRates", ZQSTANDIN_ERR_BUFFER);
        }
    }
    *length = n + ((f & ZQTEST_OVERCOUNT) ? 5 : 0);
    return Result(*c, "GetAvailableNetworkRates", 0);
}

int32_t ZQAPI_GetBookmarkInfo(void* hzq, char* guidCase, size_t* cb_guidCase,
                              _ZQAPI_Bookmark* record) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    Note(*c, "GetBookmarkInfo",
         {P(guidCase), cb_guidCase ? static_cast<int64_t>(*cb_guidCase) : -1,
          record ? static_cast<int64_t>(strnlen(record->guid, sizeof record->guid)) : -1});
    if (!record || record->cb != sizeof(_ZQAPI_Bookmark) || !cb_guidCase)
        return ZQSTANDIN_ERR_ARGUMENT;
    std::string name = "bookmark " + std::string(record->guid, strnlen(record->guid, 37));
    if (!record->name) {
        record->cbName = name.size() + 1;
        return Result(*c, "GetBookmarkInfo", 0);
    }
    if (!PutText(record->name, record->cbName, name))
        return Result(*c, "GetBookmarkInfo", ZQSTANDIN_ERR_BUFFER);
    return Result(*c, "GetBookmarkInfo", 0);
}

int32_t ZQAPI_CreateGroup(void* hzq, _ZQAPI_Group* pgrp, _ZQAPI_GroupItem* items, size_t c_items) {
    CONN_OR(ZQSTANDIN_ERR_ARGUMENT);
    std::vector<int64_t> args = {P(pgrp), P(items), static_cast<int64_t>(c_items)};
    for (size_t i = 0; i < c_items && items; ++i) args.push_back(items[i].id);
    Note(*c, "CreateGroup", std::move(args));
    if (!pgrp || (!items && c_items)) return Result(*c, "CreateGroup", ZQSTANDIN_ERR_ARGUMENT);
    return Result(*c, "CreateGroup", 0);
}

// --- test hooks ------------------------------------------------------------------------------
void zqtest_Reset(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failInit = 0;
    g_failSetCallback = 0;
    g_cleanups = 0;
    g_staticArgs.clear();
}
size_t zqtest_CallingThreads(int64_t* out, size_t n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t i = 0;
    for (int64_t id : g_callers) {
        if (i >= n) break;
        out[i++] = id;
    }
    return g_callers.size();
}
void zqtest_ResetCallingThreads(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callers.clear();
}
void zqtest_FailNextInit(int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failInit = count;
}
void zqtest_FailNextSetCallback(int32_t rc) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failSetCallback = rc;
}
int zqtest_CleanupCount(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_cleanups;
}
int zqtest_LiveHandles(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_live.size());
}
void zqtest_Results(void* h, const char* name, const int32_t* rcs, size_t n) {
    if (Connection* c = Hooked(h)) c->results[name] = std::deque<int32_t>(rcs, rcs + n);
}
void zqtest_Flags(void* h, const char* name, uint32_t flags) {
    if (Connection* c = Hooked(h)) c->flags[name] = flags;
}
size_t zqtest_CallCount(void* h, const char* name) {
    Connection* c = Hooked(h);
    if (!c) return 0;
    auto it = c->counts.find(name);
    return it == c->counts.end() ? 0 : it->second;
}
int64_t zqtest_LastArg(void* h, const char* name, int index) {
    const std::vector<int64_t>* args = nullptr;
    if (!h) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_staticArgs.find(name);
        if (it == g_staticArgs.end() || index < 0 || size_t(index) >= it->second.size()) return -1;
        return it->second[index];
    }
    Connection* c = Hooked(h);
    if (!c) return -1;
    auto it = c->lastArgs.find(name);
    if (it == c->lastArgs.end()) return -1;
    args = &it->second;
    return (index >= 0 && size_t(index) < args->size()) ? (*args)[index] : -1;
}
void zqtest_SetServerText(void* h, const char* key, const char* text) {
    if (Connection* c = Hooked(h)) {
        if (text) {
            FakeOf(*c).serverTexts[key] = text;
        } else {
            FakeOf(*c).serverTexts.erase(key);
        }
    }
}
void zqtest_SetDeviceText(void* h, uint32_t device, const char* key, const char* text) {
    if (Connection* c = Hooked(h)) {
        if (text) {
            FakeOf(*c).deviceTexts[{device, key}] = text;
        } else {
            FakeOf(*c).deviceTexts.erase({device, key});
        }
    }
}
void zqtest_SetFrame(void* h, uint32_t camera, const void* bytes, size_t n, int32_t width,
                     int32_t height) {
    if (Connection* c = Hooked(h)) {
        auto* b = static_cast<const uint8_t*>(bytes);
        FakeOf(*c).frames[camera] =
            kestrane::standin::Frame{std::vector<uint8_t>(b, b + n), width, height};
    }
}
void zqtest_SetNumbers(void* h, const char* key, const int32_t* values, size_t n) {
    if (Connection* c = Hooked(h))
        FakeOf(*c).numbers[key] = std::vector<int32_t>(values, values + n);
}
void zqtest_SetBlob(void* h, const char* guid, const void* bytes, size_t n) {
    if (Connection* c = Hooked(h)) {
        auto* b = static_cast<const uint8_t*>(bytes);
        FakeOf(*c).blobs[guid] = std::vector<uint8_t>(b, b + n);
    }
}
void zqtest_Raise(void* h, int32_t kind, intptr_t value, const void* payload, size_t n, size_t cb,
                  int nullPayload) {
    Connection* c = Hooked(h);
    if (!c) return;
    auto* b = static_cast<const uint8_t*>(payload);
    Event e{kind,
            value,
            b ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{},
            nullPayload != 0,
            cb,
            std::nullopt};
    c->backend->Raise(std::move(e));
    if (c->peer >= 0) (void)!::write(c->peer, "!", 1);  // make the socket readable
}
void zqtest_RaiseBinaryData(void* h, const uint8_t* guid16, const void* data, size_t n) {
    Connection* c = Hooked(h);
    if (!c) return;
    auto* b = static_cast<const uint8_t*>(data);
    Event e{40,           0, b ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{},
            b == nullptr, n, std::nullopt};
    if (guid16) {
        std::array<uint8_t, 16> g;
        std::memcpy(g.data(), guid16, 16);
        e.guid = g;
    }
    c->backend->Raise(std::move(e));
}
int zqtest_PeerFd(void* h) {
    Connection* c = Hooked(h);
    return c ? c->peer : -1;
}
void zqtest_SetOAuthRole(void* h, const char* idp, const char* group, const char* role) {
    if (Connection* c = Hooked(h)) FakeOf(*c).oauthRoles[idp].emplace_back(group, role);
}
void zqtest_SetAutoConnection(void* h, uint32_t id, const char* address, uint16_t port,
                              int32_t enabled) {
    if (Connection* c = Hooked(h)) FakeOf(*c).autoConnections[id] = {address, port, enabled};
}
}  // extern "C"
