// Exports that read cameras, users and groups and write users. They ask the backend through
// Backend::Call, so they work over the network backend; the in-process fake answers "not
// supported" (or zero counts), as before.

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "standin_codes.h"
#include "zq_exports.h"

using kestrane::standin::Backend;
using kestrane::standin::BackendOf;
using kestrane::standin::NoteFrameCamera;
using nlohmann::json;

namespace {

// Lists read from the recorder, kept briefly so that a count followed by per-index reads costs
// one round trip. Writes drop them.
struct Cached {
    json value;
    std::chrono::steady_clock::time_point at;
};
std::mutex g_cacheMutex;
std::map<std::pair<void*, std::string>, Cached> g_cache;
constexpr auto kCacheAge = std::chrono::milliseconds(200);
std::chrono::steady_clock::time_point g_lastSweep;

// A list older than kCacheAge serves no call any more. Without a sweep every handle would keep
// the last lists it read (a connecting fleet's users, groups and cameras) for as long as it
// lives; so at most once in kCacheAge, storing a list drops the ones that aged.
void SweepAgedLocked(std::chrono::steady_clock::time_point now) {
    if (now - g_lastSweep < kCacheAge) return;
    g_lastSweep = now;
    for (auto it = g_cache.begin(); it != g_cache.end();)
        it = now - it->second.at >= kCacheAge ? g_cache.erase(it) : std::next(it);
}

void Forget(void* h) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (auto it = g_cache.begin(); it != g_cache.end();)
        it = it->first.first == h ? g_cache.erase(it) : std::next(it);
}

// The list `what` ("cameras", "users", "groups"); rc is the library code.
json List(void* h, const std::string& what, int32_t& rc) {
    Backend* b = BackendOf(h);
    if (!b) {
        rc = ZQSTANDIN_ERR_ARGUMENT;
        return json::array();
    }
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto it = g_cache.find({h, what});
        if (it != g_cache.end() && now - it->second.at < kCacheAge) {
            rc = 0;
            return it->second.value;
        }
    }
    auto [code, text] = b->Call(what, "{}");
    rc = code;
    if (code != 0) return json::array();
    json a = json::parse(text, nullptr, false);
    json list = a.is_object() && a.contains(what) && a[what].is_array() ? a[what] : json::array();
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    SweepAgedLocked(now);
    g_cache[{h, what}] = Cached{list, now};
    return list;
}

const json* Camera(void* h, uint32_t id, int32_t& rc) {
    thread_local json list;
    list = List(h, "cameras", rc);
    for (const auto& c : list)
        if (c.value("id", 0u) == id) return &c;
    return nullptr;
}

// Text into a caller's record buffer: on the sizing call (no buffer) only the length cell.
template <class W>
bool Fill(char* buffer, W& length, const std::string& text) {
    if (!buffer) {
        length = static_cast<W>(text.size() + 1);
        return true;
    }
    if (length < text.size() + 1) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

void ParseGuid(const std::string& text, uint8_t out[16]) {
    std::memset(out, 0, 16);
    std::string hex;
    for (char ch : text)
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
    if (hex.size() != 32) return;
    uint8_t raw[16];
    for (int i = 0; i < 16; ++i)
        raw[i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out[order[i]] = raw[i];
}

std::string GuidText(const uint8_t g[16]) {
    static const char* hex = "0123456789abcdef";
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && g[i] == 0;
    if (zero) return std::string();
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[g[order[i]] >> 4];
        s += hex[g[order[i]] & 15];
    }
    return s;
}

std::string Str(const char* p, size_t cap) {
    return p ? std::string(p, strnlen(p, cap)) : std::string();
}

}  // namespace

extern "C" {

size_t ZQAPI_NumCameras(void* hzq) {
    int32_t rc = 0;
    return List(hzq, "cameras", rc).size();
}

uint32_t ZQAPI_GetCameraId(void* hzq, size_t index) {
    int32_t rc = 0;
    json l = List(hzq, "cameras", rc);
    return index < l.size() ? l[index].value("id", 0u) : 0;
}

// The multistream list has every stream as a camera of its own: a multistream camera and each
// of its further streams.
size_t ZQAPI_NumMultistreamCameras(void* hzq) {
    int32_t rc = 0;
    return List(hzq, "cameras", rc).size();
}

uint32_t ZQAPI_GetMultistreamCameraId(void* hzq, size_t index) {
    int32_t rc = 0;
    json l = List(hzq, "cameras", rc);
    return index < l.size() ? l[index].value("id", 0u) : 0;
}

// A camera that is no further stream of another is its own parent.
uint32_t ZQAPI_GetParentCameraId(void* hzq, uint32_t camera_id) {
    int32_t rc = 0;
    const json* c = Camera(hzq, camera_id, rc);
    if (!c) return 0;
    const uint32_t parent = c->value("parent", 0u);
    return parent != 0 ? parent : camera_id;
}

uint32_t ZQAPI_GetCamerasDeviceId(void* hzq, uint32_t camera_id) {
    int32_t rc = 0;
    const json* c = Camera(hzq, camera_id, rc);
    if (!c) return 0;
    const uint32_t device = c->value("device", 0u);
    return device != 0 ? device : camera_id;
}

// The device of a camera is read by the camera's id (each simulated camera is its own device).
int32_t ZQAPI_GetDevicePort(void* hzq, uint32_t device_id) {
    int32_t rc = 0;
    const json* c = Camera(hzq, device_id, rc);
    if (rc != 0) return rc;
    return c ? c->value("port", 0) : ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_GetCameraFormat(void* hzq, uint32_t camera_id) {
    NoteFrameCamera(hzq, camera_id);
    int32_t rc = 0;
    const json* c = Camera(hzq, camera_id, rc);
    if (rc != 0) return rc;
    return c ? c->value("format", -1) : ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_IsPrimary(void* hzq, uint32_t camera_id) {
    int32_t rc = 0;
    const json* c = Camera(hzq, camera_id, rc);
    if (rc != 0) return rc;
    return c ? (c->value("primary", true) ? 1 : 0) : ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_IsCameraEnabled(void* hzq, uint32_t camera_id) {
    int32_t rc = 0;
    const json* c = Camera(hzq, camera_id, rc);
    if (rc != 0) return rc;
    return c ? (c->value("enabled", true) ? 1 : 0) : ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_GetCameraFramerate(void* hzq, uint32_t camera_id) {
    int32_t rc = 0;
    const json* c = Camera(hzq, camera_id, rc);
    if (rc != 0) return rc;
    return c ? c->value("framerate", 0) : ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_GetCameraName(void* hzq, uint32_t camera, char* buffer, size_t size) {
    if (!buffer) return ZQSTANDIN_ERR_ARGUMENT;
    int32_t rc = 0;
    const json* c = Camera(hzq, camera, rc);
    if (rc != 0) return rc;
    if (!c) return ZQSTANDIN_ERR_NOT_FOUND;
    std::string name = c->value("name", std::string());
    size_t n = std::min(size, name.size());
    std::memcpy(buffer, name.data(), n);
    if (n < size) buffer[n] = 0;
    return 0;
}

uint32_t ZQAPI_GetNumUsers(void* hzq) {
    int32_t rc = 0;
    return static_cast<uint32_t>(List(hzq, "users", rc).size());
}

int32_t ZQAPI_GetUserName(void* hzq, size_t index, char* buffer, size_t size) {
    if (!buffer) return ZQSTANDIN_ERR_ARGUMENT;
    int32_t rc = 0;
    json l = List(hzq, "users", rc);
    if (rc != 0) return rc;
    if (index >= l.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    std::string name = l[index].value("username", std::string());
    size_t n = std::min(size, name.size());
    std::memcpy(buffer, name.data(), n);
    if (n < size) buffer[n] = 0;
    return 0;
}

int32_t ZQAPI_GetUserInfo(void* hzq, size_t index, _ZQAPI_UserInfo* r) {
    if (!r || r->cb != sizeof(_ZQAPI_UserInfo)) return ZQSTANDIN_ERR_ARGUMENT;
    int32_t rc = 0;
    json users = List(hzq, "users", rc);
    if (rc != 0) return rc;
    if (index >= users.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    const json& u = users[index];
    json groups = List(hzq, "groups", rc);
    std::string gguid = u.value("groupGuid", std::string());
    json group = json::object();
    for (const auto& g : groups)
        if (g.value("guid", std::string()) == gguid) group = g;
    r->loginMethod = u.value("loginMethod", 0);
    r->role = u.value("role", 0);
    r->settings = u.value("settings", 0);
    r->disabled = u.value("disabled", 0);
    r->activeStart = u.value("activeStart", int64_t{0});
    r->activeEnd = u.value("activeEnd", int64_t{0});
    ParseGuid(gguid, r->groupGuid.bytes);
    r->basicGroup.grfperm = group.value("perm", 0u);
    r->basicGroup.grfgroupPerm = group.value("groupPerm", 0u);
    r->basicGroup.grfadmin = group.value("admin", 0u);
    bool ok = Fill(r->username, r->cbUsername, u.value("username", std::string())) &&
              Fill(r->password, r->cbPassword, u.value("password", std::string())) &&
              Fill(r->basicGroup.name, r->basicGroup.cbName, group.value("name", std::string())) &&
              Fill(r->accessScheduleGuid, r->cbAccessScheduleGuid, std::string()) &&
              Fill(r->securePasswordHash, r->cbSecurePasswordHash,
                   u.value("securePasswordHash", std::string())) &&
              Fill(r->securePasswordSalt, r->cbSecurePasswordSalt,
                   u.value("securePasswordSalt", std::string()));
    return ok ? 0 : ZQSTANDIN_ERR_BUFFER;
}

size_t ZQAPI_GetNumUserGroups(void* hzq) {
    int32_t rc = 0;
    return List(hzq, "groups", rc).size();
}

}  // extern "C"

namespace {
// Fills a group record from the recorder's group, in the two calls of the library's fill: the
// first (without arrays) reports the counts, the second copies.
int32_t FillGroup(const json& g, _ZQAPI_CustomUserGroup2* r) {
    std::string guid = g.value("guid", std::string());
    std::memset(r->guid, 0, sizeof r->guid);
    std::memcpy(r->guid, guid.data(), std::min(guid.size(), sizeof r->guid - 1));
    if (r->basicGroup) {
        r->basicGroup->grfperm = g.value("perm", 0u);
        r->basicGroup->grfgroupPerm = g.value("groupPerm", 0u);
        r->basicGroup->grfadmin = g.value("admin", 0u);
        if (!Fill(r->basicGroup->name, r->basicGroup->cbName, g.value("name", std::string())))
            return ZQSTANDIN_ERR_BUFFER;
    }
    json prios = g.value("priorities", json::array());
    if (!r->priorities) {
        r->cPriorities = static_cast<uint32_t>(prios.size());
    } else {
        uint32_t n = std::min<uint32_t>(r->cPriorities, static_cast<uint32_t>(prios.size()));
        for (uint32_t i = 0; i < n; ++i) {
            r->priorities[i].type = prios[i].at(0).get<int32_t>();
            r->priorities[i].value = prios[i].at(1).get<uint32_t>();
        }
        r->cPriorities = n;
    }
    json inputs = g.value("inputs", json::array());
    if (!r->inputs) {
        r->cInputs = static_cast<uint32_t>(inputs.size());
    } else {
        uint32_t n = std::min<uint32_t>(r->cInputs, static_cast<uint32_t>(inputs.size()));
        for (uint32_t i = 0; i < n; ++i) {
            r->inputs[i].cb = sizeof(_ZQAPI_UserGroupPermissionInput);
            r->inputs[i].id = inputs[i].at(0).get<uint32_t>();
            r->inputs[i].inputType = inputs[i].at(1).get<int32_t>();
            r->inputs[i].privilege = inputs[i].at(2).get<uint32_t>();
        }
        r->cInputs = n;
    }
    return 0;
}
}  // namespace

extern "C" {

size_t ZQAPI_NumGroups(void* hzq) {
    int32_t rc = 0;
    size_t roots = 0;
    for (const auto& g : List(hzq, "mapgroups", rc)) roots += g.value("parent", 0u) == 0 ? 1 : 0;
    return roots;
}

uint32_t ZQAPI_GetGroupId(void* hzq, size_t index) {
    int32_t rc = 0;
    size_t at = 0;
    for (const auto& g : List(hzq, "mapgroups", rc)) {
        if (g.value("parent", 0u) != 0) continue;
        if (at++ == index) return g.value("id", 0u);
    }
    return 0;
}

int32_t ZQAPI_GetGroupInfo(void* hzq, uint32_t groupid, _ZQAPI_Group* r) {
    if (!r || r->cb != sizeof(_ZQAPI_Group)) return ZQSTANDIN_ERR_ARGUMENT;
    int32_t rc = 0;
    json groups = List(hzq, "mapgroups", rc);
    if (rc != 0) return rc;
    for (const auto& g : groups) {
        if (g.value("id", 0u) != groupid) continue;
        r->flags = g.value("flags", 0u);
        r->parent = g.value("parent", 0u);
        ParseGuid(g.value("guid", std::string()), r->guid.bytes);
        if (!Fill(r->name, r->cbName, g.value("name", std::string())) ||
            !Fill(r->desc, r->cbDesc, std::string()))
            return ZQSTANDIN_ERR_BUFFER;
        auto children = g.value("children", std::vector<uint32_t>{});
        if (!r->children) {
            r->cChildren = children.size();
        } else {
            size_t n = std::min(r->cChildren, children.size());
            for (size_t i = 0; i < n; ++i) r->children[i] = children[i];
            r->cChildren = n;
        }
        return 0;
    }
    return ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_GetUserGroup2(void* hzq, uint32_t index, _ZQAPI_CustomUserGroup2* r) {
    if (!r || r->cb != sizeof(_ZQAPI_CustomUserGroup2)) return ZQSTANDIN_ERR_ARGUMENT;
    int32_t rc = 0;
    json groups = List(hzq, "groups", rc);
    if (rc != 0) return rc;
    if (index >= groups.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    return FillGroup(groups[index], r);
}

int32_t ZQAPI_GetUserGroupForGuid2(void* hzq, char* pguid, _ZQAPI_CustomUserGroup2* r) {
    if (!r || r->cb != sizeof(_ZQAPI_CustomUserGroup2) || !pguid) return ZQSTANDIN_ERR_ARGUMENT;
    int32_t rc = 0;
    json groups = List(hzq, "groups", rc);
    if (rc != 0) return rc;
    const std::string wanted = GuidText(reinterpret_cast<const uint8_t*>(pguid));
    for (const auto& g : groups)
        if (g.value("guid", std::string()) == wanted) return FillGroup(g, r);
    return ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_UpdateUser2(void* hzq, _ZQAPI_UserInfo* u, _ZQAPI_CustomUserGroup2* g) {
    Backend* b = BackendOf(hzq);
    if (!b) return ZQSTANDIN_ERR_ARGUMENT;
    if (!u || u->cb != sizeof(_ZQAPI_UserInfo) || !u->username) return ZQSTANDIN_ERR_ARGUMENT;
    json user{{"username", Str(u->username, u->cbUsername ? u->cbUsername : 4096)},
              {"loginMethod", u->loginMethod},
              {"role", u->role},
              {"groupGuid", GuidText(u->groupGuid.bytes)},
              {"settings", u->settings},
              {"disabled", u->disabled},
              {"activeStart", u->activeStart},
              {"activeEnd", u->activeEnd}};
    if (u->password && *u->password)
        user["password"] = Str(u->password, u->cbPassword ? u->cbPassword : 4096);
    if (u->securePasswordHash && *u->securePasswordHash) {
        user["securePasswordHash"] = Str(u->securePasswordHash, u->cbSecurePasswordHash);
        user["securePasswordSalt"] = Str(u->securePasswordSalt, u->cbSecurePasswordSalt);
    }
    json args{{"user", user}};
    if (g) {
        if (g->cb != sizeof(_ZQAPI_CustomUserGroup2)) return ZQSTANDIN_ERR_ARGUMENT;
        json group{{"guid", Str(g->guid, sizeof g->guid)}};
        if (g->basicGroup) {
            group["name"] =
                Str(g->basicGroup->name, g->basicGroup->cbName ? g->basicGroup->cbName : 4096);
            group["perm"] = g->basicGroup->grfperm;
            group["groupPerm"] = g->basicGroup->grfgroupPerm;
            group["admin"] = g->basicGroup->grfadmin;
        }
        json prios = json::array();
        for (uint32_t i = 0; g->priorities && i < g->cPriorities; ++i)
            prios.push_back({g->priorities[i].type, g->priorities[i].value});
        group["priorities"] = prios;
        json inputs = json::array();
        for (uint32_t i = 0; g->inputs && i < g->cInputs; ++i)
            inputs.push_back({g->inputs[i].id, g->inputs[i].inputType, g->inputs[i].privilege});
        group["inputs"] = inputs;
        args["group"] = group;
    }
    Forget(hzq);
    return b->Call("updateuser", args.dump()).first;
}

namespace {
// Texts of secure password records, owned by the library until the next read on the handle.
std::mutex g_secureMutex;
std::map<void*, std::array<std::string, 3>> g_secure;

std::vector<json> SecureUsers(void* h, int32_t& rc) {
    std::vector<json> out;
    for (const auto& u : List(h, "users", rc))
        if (!u.value("securePasswordHash", std::string()).empty()) out.push_back(u);
    return out;
}
}  // namespace

int32_t ZQAPI_RequestSecureUsersConfig(void* hzq) {
    Backend* b = BackendOf(hzq);
    if (!b) return ZQSTANDIN_ERR_ARGUMENT;
    Forget(hzq);  // the next reads see the recorder's current passwords
    int32_t rc = 0;
    (void)List(hzq, "users", rc);
    // The secure users configuration is ready: the recorder says so by callback (value 0).
    if (rc == 0) b->Raise(kestrane::standin::Event{98, 0, {}, true, 0, std::nullopt});
    return rc;
}

uint32_t ZQAPI_NumSecureUserPasswords(void* hzq) {
    int32_t rc = 0;
    return static_cast<uint32_t>(SecureUsers(hzq, rc).size());
}

int32_t ZQAPI_GetSecureUserPassword(void* hzq, uint32_t index, _ZQAPI_SecureUserPassword* r) {
    if (!r || r->cb != sizeof(_ZQAPI_SecureUserPassword)) return ZQSTANDIN_ERR_ARGUMENT;
    int32_t rc = 0;
    auto users = SecureUsers(hzq, rc);
    if (rc != 0) return rc;
    if (index >= users.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    std::lock_guard<std::mutex> lock(g_secureMutex);
    auto& t = g_secure[hzq];
    t = {users[index].value("username", std::string()),
         users[index].value("securePasswordHash", std::string()),
         users[index].value("securePasswordSalt", std::string())};
    r->username = t[0].data();
    r->hash = t[1].data();
    r->salt = t[2].data();
    return 0;
}

// The recorder's health indicator settings, in the sized protocol: a call without a buffer
// reports the count, one with a buffer fills at most *length records.
int32_t ZQAPI_GetIndicatorSettings(void* hzq, _ZQAPI_IndicatorSettings* buffer, size_t* length) {
    Backend* b = BackendOf(hzq);
    if (!b || !length) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, text] = b->Call("indicators", "{}");
    if (rc != 0) return rc;
    json a = json::parse(text, nullptr, false);
    json list = a.is_object() ? a.value("indicators", json::array()) : json::array();
    if (!buffer) {
        *length = list.size();
        return 0;
    }
    size_t n = std::min(*length, list.size());
    for (size_t i = 0; i < n; ++i) {
        if (buffer[i].cb != sizeof(_ZQAPI_IndicatorSettings)) return ZQSTANDIN_ERR_ARGUMENT;
        buffer[i].type = list[i].value("type", 0);
        buffer[i].level = list[i].value("level", 0);
        buffer[i].enabled = list[i].value("enabled", 0);
    }
    *length = n;
    return 0;
}

int32_t ZQAPI_SetIndicatorSettings(void* hzq, _ZQAPI_IndicatorSettings* settings, size_t count) {
    Backend* b = BackendOf(hzq);
    if (!b || (!settings && count)) return ZQSTANDIN_ERR_ARGUMENT;
    json list = json::array();
    for (size_t i = 0; i < count; ++i) {
        if (settings[i].cb != sizeof(_ZQAPI_IndicatorSettings)) return ZQSTANDIN_ERR_ARGUMENT;
        list.push_back({{"type", settings[i].type},
                        {"level", settings[i].level},
                        {"enabled", settings[i].enabled}});
    }
    return b->Call("setindicators", json{{"indicators", list}}.dump()).first;
}

int32_t ZQAPI_NumAutoConnections(void* hzq) {
    int32_t rc = 0;
    json ids = List(hzq, "autoconns", rc);
    return rc != 0 ? rc : static_cast<int32_t>(ids.size());
}

uint32_t ZQAPI_GetAutoConnectionId(void* hzq, size_t index) {
    int32_t rc = 0;
    json ids = List(hzq, "autoconns", rc);
    return rc == 0 && index < ids.size() ? ids[index].get<uint32_t>() : 0;
}

int32_t ZQAPI_ImportServerSettings(void* hzq, void* buffer, size_t cb_buffer) {
    Backend* b = BackendOf(hzq);
    if (!b) return ZQSTANDIN_ERR_ARGUMENT;
    if (!buffer && cb_buffer) return ZQSTANDIN_ERR_ARGUMENT;
    std::string text(static_cast<const char*>(buffer), cb_buffer);
    Forget(hzq);
    return b->Call("import", json{{"settings", text}}.dump()).first;
}

}  // extern "C"

namespace kestrane::standin {
void ForgetLists(void* handle) {
    Forget(handle);
}
}  // namespace kestrane::standin
