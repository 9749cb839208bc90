// Arguments never use the key "id": the network backend numbers its requests with it.
//
// Exports that read what a recorder's alarms and health callbacks name: sensors, triggers,
// drives and storage, analytics rules, archive targets, the export profile, access-control
// health messages, serial ports, metadata and recording schedules. They ask the backend through
// Backend::Call, so they work over the network backend; the in-process fake answers "not
// supported". Every read asks the recorder afresh: these are read while a callback names what
// changed, and a kept copy would hand out the state from before the change.

#include <cstring>
#include <deque>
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
using nlohmann::json;

namespace {

std::pair<int32_t, json> Ask(void* h, const std::string& op, const json& args = json::object()) {
    Backend* b = BackendOf(h);
    if (!b) return {ZQSTANDIN_ERR_ARGUMENT, json()};
    auto [rc, text] = b->Call(op, args.dump());
    if (rc != 0) return {rc, json()};
    json a = json::parse(text, nullptr, false);
    return {a.is_discarded() || !a.is_object() ? ZQSTANDIN_ERR_ARGUMENT : 0, a};
}

// Text into a caller's buffer of `size` bytes, cut to fit and terminated when there is room.
int32_t TextOut(const std::string& text, char* buffer, size_t size) {
    if (!buffer) return ZQSTANDIN_ERR_ARGUMENT;
    size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    if (n < size) buffer[n] = 0;
    return 0;
}

// Sized text: a call without a buffer gives the length (with its terminator); a call with a
// buffer too small for the text is refused.
int32_t SizedOut(const std::string& text, char* buffer, size_t* length) {
    if (!length) return ZQSTANDIN_ERR_ARGUMENT;
    if (!buffer) {
        *length = text.size() + 1;
        return 0;
    }
    if (*length < text.size() + 1) return ZQSTANDIN_ERR_BUFFER;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = text.size() + 1;
    return 0;
}

// A text member of a record the binding sizes first: without a buffer only the length cell.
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

// The answer's "text" of `op`, or its code.
int32_t AskText(void* h, const std::string& op, const json& args, std::string& text) {
    auto [rc, a] = Ask(h, op, args);
    if (rc != 0) return rc;
    text = a.value("text", std::string());
    return 0;
}

// Texts a record points at without a length of its own: owned by the library until the next
// such read on the same handle.
std::mutex g_ownedMutex;
std::map<void*, std::deque<std::string>> g_owned;

char* Owned(void* h, std::string text) {
    std::lock_guard<std::mutex> lock(g_ownedMutex);
    auto& texts = g_owned[h];
    if (texts.size() >= 2) texts.clear();
    texts.push_back(std::move(text));
    return texts.back().data();
}

json List(void* h, const std::string& op, const char* member, int32_t& rc) {
    auto [code, a] = Ask(h, op);
    rc = code;
    if (code != 0 || !a.contains(member) || !a[member].is_array()) return json::array();
    return a[member];
}

}  // namespace

extern "C" {

// --- sensors and triggers --------------------------------------------------------------------
int32_t ZQAPI_GetSensorLabel(void* hzq, int32_t id, char* buffer, size_t* length) {
    std::string text;
    int32_t rc = AskText(hzq, "sensorlabel", {{"sensor", id}}, text);
    return rc != 0 ? rc : SizedOut(text, buffer, length);
}

int32_t ZQAPI_GetSensorValue(void* hzq, int32_t id) {
    auto [rc, a] = Ask(hzq, "sensorvalue", {{"sensor", id}});
    return rc != 0 ? rc : a.value("value", 0);
}

int32_t ZQAPI_GetInputTriggerName(void* hzq, uint32_t device_id, size_t trigger, char* buffer,
                                  size_t size) {
    std::string text;
    int32_t rc =
        AskText(hzq, "inputtriggername", {{"device", device_id}, {"trigger", trigger}}, text);
    return rc != 0 ? rc : TextOut(text, buffer, size);
}

int32_t ZQAPI_GetSoftTriggerName(void* hzq, uint32_t soft_trigger, char* buffer, size_t size) {
    std::string text;
    int32_t rc = AskText(hzq, "softtriggername", {{"trigger", soft_trigger}}, text);
    return rc != 0 ? rc : TextOut(text, buffer, size);
}

size_t ZQAPI_NumSoftTriggers(void* hzq) {
    int32_t rc = 0;
    return List(hzq, "softtriggers", "softTriggers", rc).size();
}

int32_t ZQAPI_GetSoftTriggerId(void* hzq, size_t index) {
    int32_t rc = 0;
    json l = List(hzq, "softtriggers", "softTriggers", rc);
    if (rc != 0) return rc;
    return index < l.size() ? l[index].value("id", 0) : ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_GetAnalyticsRuleName(void* hzq, uint32_t device_id, uint32_t rule_id, char* buffer,
                                   size_t* length) {
    std::string text;
    int32_t rc =
        AskText(hzq, "analyticsrulename", {{"device", device_id}, {"rule", rule_id}}, text);
    return rc != 0 ? rc : SizedOut(text, buffer, length);
}

int32_t ZQAPI_GetType(void* hzq, uint32_t camera_id, char* buffer, size_t size) {
    std::string text;
    int32_t rc = AskText(hzq, "devtext", {{"device", camera_id}, {"key", "type"}}, text);
    return rc != 0 ? rc : TextOut(text, buffer, size);
}

// --- drives and storage ----------------------------------------------------------------------
#define STORAGE_TEXT_OUT(Name, op)                                             \
    int32_t ZQAPI_##Name(void* hzq, size_t index, char* buffer, size_t size) { \
        std::string text;                                                      \
        int32_t rc = AskText(hzq, op, {{"index", index}}, text);               \
        return rc != 0 ? rc : TextOut(text, buffer, size);                     \
    }
STORAGE_TEXT_OUT(GetDriveName, "drivename")
STORAGE_TEXT_OUT(GetDriveMessage, "drivemessage")
STORAGE_TEXT_OUT(GetStorageMessage, "storagemessage")
STORAGE_TEXT_OUT(GetStorageType, "storagetype")
STORAGE_TEXT_OUT(GetStorageName, "storagename")
#undef STORAGE_TEXT_OUT

// --- archiving and export --------------------------------------------------------------------
int32_t ZQAPI_GetTargetInfo(void* hzq, int32_t id, _ZQAPI_Target* r) {
    if (!r || r->cb != sizeof(_ZQAPI_Target)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "targetinfo", {{"target", id}});
    if (rc != 0) return rc;
    r->enabled = a.value("enabled", 1);
    r->tmOldest = a.value("tmOldest", int64_t{0});
    r->tmHourEnd = a.value("tmHourEnd", int64_t{0});
    r->tmHourCurrent = a.value("tmHourCurrent", int64_t{0});
    r->dtmContentAge = a.value("dtmContentAge", int64_t{0});
    return Fill(r->address, r->cbAddress, a.value("address", std::string())) &&
                   Fill(r->mountPoint, r->cbMountPoint, a.value("mountPoint", std::string()))
               ? 0
               : ZQSTANDIN_ERR_BUFFER;
}

int32_t ZQAPI_GetArchivingInfo(void* hzq, _ZQAPI_Archiving* r) {
    if (!r || r->cb != sizeof(_ZQAPI_Archiving)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "archivinginfo");
    if (rc != 0) return rc;
    r->tmOldest = a.value("tmOldest", int64_t{0});
    r->dtmContentAge = a.value("dtmContentAge", int64_t{0});
    return 0;
}

int32_t ZQAPI_GetExportProfileStatus(void* hzq, _ZQAPI_ExportProfileStatus* r) {
    if (!r || r->cb != sizeof(_ZQAPI_ExportProfileStatus)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "exportprofilestatus");
    if (rc != 0) return rc;
    r->profileId = a.value("profileId", -1);
    r->state = a.value("state", 0);
    return Fill(r->outputPath, r->cbOutputPath, std::string()) ? 0 : ZQSTANDIN_ERR_BUFFER;
}

int32_t ZQAPI_GetExportProfileInfoEx(void* hzq, _ZQAPI_ExportProfileEx* r) {
    if (!r || r->cb != sizeof(_ZQAPI_ExportProfileEx)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "exportprofileinfo", {{"profile", r->id}});
    if (rc != 0) return rc;
    r->numInputs = 0;
    return Fill(r->name, r->cbName, a.value("name", std::string())) ? 0 : ZQSTANDIN_ERR_BUFFER;
}

// --- access-control health -------------------------------------------------------------------
uint32_t ZQAPI_NumAccessControlHealthMessages(void* hzq) {
    int32_t rc = 0;
    return static_cast<uint32_t>(List(hzq, "numhealthmessages", "messages", rc).size());
}

int32_t ZQAPI_GetAccessControlHealthMessage(void* hzq, uint32_t index,
                                            _ZQAPI_AccessControlHealthMessage* r) {
    if (!r || r->cb != sizeof(_ZQAPI_AccessControlHealthMessage)) return ZQSTANDIN_ERR_ARGUMENT;
    int32_t rc = 0;
    json l = List(hzq, "healthmessage", "messages", rc);
    if (rc != 0) return rc;
    if (index >= l.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    const json& m = l[index];
    r->time = m.value("time", int64_t{0});
    r->alarm = m.value("alarm", uint8_t{0});
    r->code = Owned(hzq, m.value("code", std::string()));
    r->message = Owned(hzq, m.value("message", std::string()));
    return 0;
}

// --- serial ports ----------------------------------------------------------------------------
int32_t ZQAPI_GetSerialOverview(void* hzq, _ZQAPI_SerialOverview* r) {
    if (!r || r->cb != sizeof(_ZQAPI_SerialOverview)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "serialoverview");
    if (rc != 0) return rc;
    r->numUartPorts = a.value("numUartPorts", size_t{0});
    r->numIpSerialPorts = a.value("numIpSerialPorts", size_t{0});
    return 0;
}

uint32_t ZQAPI_GetUartPortId(void* hzq, size_t index) {
    int32_t rc = 0;
    json l = List(hzq, "serialports", "uart", rc);
    return index < l.size() ? l[index].value("id", 0u) : 0;
}

uint32_t ZQAPI_GetIPPortId(void* hzq, size_t index) {
    int32_t rc = 0;
    json l = List(hzq, "serialports", "ip", rc);
    return index < l.size() ? l[index].value("id", 0u) : 0;
}

int32_t ZQAPI_GetUartPortInfo(void* hzq, uint32_t id, _ZQAPI_UartPortInfo* r) {
    if (!r || r->cb != sizeof(_ZQAPI_UartPortInfo)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "uartportinfo", {{"port", id}});
    if (rc != 0) return rc;
    r->use = a.value("use", 0);
    return Fill(r->name, r->cbName, a.value("name", std::string())) ? 0 : ZQSTANDIN_ERR_BUFFER;
}

int32_t ZQAPI_GetIPPortInfo(void* hzq, uint32_t id, _ZQAPI_IPPortInfo* r) {
    if (!r || r->cb != sizeof(_ZQAPI_IPPortInfo)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "ipportinfo", {{"port", id}});
    if (rc != 0) return rc;
    r->use = a.value("use", 0);
    r->ipPort = a.value("ipPort", 0);
    return Fill(r->name, r->cbName, a.value("name", std::string())) &&
                   Fill(r->address, r->cbAddress, a.value("address", std::string()))
               ? 0
               : ZQSTANDIN_ERR_BUFFER;
}

// --- metadata --------------------------------------------------------------------------------
int32_t ZQAPI_NumMetadataItems(void* hzq) {
    auto [rc, a] = Ask(hzq, "nummetadataitems");
    return rc != 0 ? rc : a.value("count", 0);
}

int32_t ZQAPI_GetMetadataItem(void* hzq, size_t index, _ZQAPI_MetadataItem* r) {
    if (!r || r->cb != sizeof(_ZQAPI_MetadataItem)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "metadataitem", {{"index", index}});
    if (rc != 0) return rc;
    r->type = a.value("type", 0);
    r->itemDataU32 = a.value("itemDataU32", 0u);
    r->numProperties = a.value("numProperties", size_t{0});
    return Fill(r->guid, r->cbGuid, a.value("guid", std::string())) &&
                   Fill(r->itemDataString, r->cbItemDataString,
                        a.value("itemDataString", std::string()))
               ? 0
               : ZQSTANDIN_ERR_BUFFER;
}

int32_t ZQAPI_GetMetadataItemProperty(void* hzq, char* item_guid, size_t property_index,
                                      _ZQAPI_MetadataProperty* r) {
    if (!item_guid || !r || r->cb != sizeof(_ZQAPI_MetadataProperty)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] =
        Ask(hzq, "metadataproperty", {{"guid", std::string(item_guid)}, {"index", property_index}});
    if (rc != 0) return rc;
    return Fill(r->name, r->cbName, a.value("name", std::string())) &&
                   Fill(r->value, r->cbValue, a.value("value", std::string()))
               ? 0
               : ZQSTANDIN_ERR_BUFFER;
}

// --- devices and audio ------------------------------------------------------------------------
size_t ZQAPI_NumDevices(void* hzq) {
    int32_t rc = 0;
    return List(hzq, "devices", "devices", rc).size();
}

uint32_t ZQAPI_GetDeviceId(void* hzq, size_t index) {
    int32_t rc = 0;
    json l = List(hzq, "devices", "devices", rc);
    return index < l.size() ? l[index].value("id", 0u) : 0;
}

// An audio device carries one audio input, which has the device's id.
size_t ZQAPI_NumAudios(void* hzq, int32_t deviceid) {
    int32_t rc = 0;
    for (const auto& d : List(hzq, "devices", "devices", rc))
        if (d.value("id", 0) == deviceid) return d.value("kind", std::string()) == "audio" ? 1 : 0;
    return 0;
}

uint32_t ZQAPI_GetAudioId(void* hzq, int32_t deviceid, size_t index) {
    return index < ZQAPI_NumAudios(hzq, deviceid) ? static_cast<uint32_t>(deviceid) : 0;
}

int32_t ZQAPI_GetAudioInfo(void* hzq, uint32_t audioid, _ZQAPI_AudioStream* r) {
    if (!r || r->cb != sizeof(_ZQAPI_AudioStream)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "audioinfo", {{"audio", audioid}});
    if (rc != 0) return rc;
    return Fill(r->name, r->cbName, a.value("name", std::string())) ? 0 : ZQSTANDIN_ERR_BUFFER;
}

int32_t ZQAPI_SecurePasswordsEnabled(void* hzq) {
    auto [rc, a] = Ask(hzq, "securepasswordsenabled");
    return rc != 0 ? rc : a.value("value", 0);
}

// --- recording schedules ---------------------------------------------------------------------
// Fills the caller's 168 bytes, one ZQAPI_ScheduleMode per hour of the week from Sunday 0:00.
int32_t ZQAPI_GetRecordArchiveSchedule(void* hzq, uint32_t id, int32_t targetid, char* schedule) {
    if (!schedule) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "recordarchiveschedule", {{"camera", id}, {"target", targetid}});
    if (rc != 0) return rc;
    std::vector<int> hours = a.value("hours", std::vector<int>{});
    if (hours.size() != 168) return ZQSTANDIN_ERR_ARGUMENT;
    for (size_t i = 0; i < hours.size(); ++i) schedule[i] = static_cast<char>(hours[i]);
    return 0;
}

}  // extern "C"
