/*
 * Turns a callback's value and data into a ZqapiEventPayload and then, in the copy constructors,
 * into members that own what they hold. Each constructor that expects a record asks for it by
 * layout and returns early, leaving its members as they were initialised, when the payload holds
 * anything else. Copying must finish while the callback runs, since the payload itself only views
 * the data.
 */
#include "zqapi_events/payloads.hpp"

namespace kestrane::zqapi::events {

namespace {

std::optional<std::string> text_member(const Record& r, const char* name) {
    return r.Get(name).AsOptText();
}

}  // namespace

ZqapiEventPayload ZqapiEventPayload::FromCallback(const CallbackEvent& callback,
                                                  std::int64_t db_server_id) {
    // A record wins over bytes when the callback carries both; with neither, data stays monostate
    // and so does zqapi_data.
    CallbackData data;
    if (callback.record)
        data = *callback.record;
    else if (callback.bytes)
        data = *callback.bytes;
    return FromCallback(callback.value, data, callback.size, db_server_id);
}

ZqapiEventPayload ZqapiEventPayload::FromCallback(const Value& value, const CallbackData& data,
                                                  std::size_t size, std::int64_t db_server_id) {
    ZqapiEventPayload p;
    p.dbServerId = db_server_id;
    p.zqapi_datalen = size;
    // A value that is neither text nor an integer leaves the default 0, which value_is_set()
    // reports as not set.
    if (value.is_text())
        p.value = value.AsText();
    else if (value.is_integer())
        p.value = value.AsInt();
    if (auto* r = std::get_if<Record>(&data))
        p.zqapi_data = *r;
    else if (auto* b = std::get_if<std::span<const std::uint8_t>>(&data))
        p.zqapi_data = *b;
    return p;
}

ZqapiEventPayload ZqapiEventPayload::Program(std::int64_t db_server_id, bool opening) {
    ZqapiEventPayload p;
    p.dbServerId = db_server_id;
    p.value = std::int64_t{opening ? 1 : 0};
    return p;
}

// Text is judged by length alone, so the text "0" counts as set while the number 0 does not.
bool ZqapiEventPayload::value_is_set() const {
    if (auto* n = std::get_if<std::int64_t>(&value)) return *n != 0;
    return !std::get<std::string>(value).empty();
}

// Layouts are matched by the address of their RecordInfo, not by its content, so a layout must
// always be described by the same object. The result points into this payload and must not outlive
// it.
const Record* ZqapiEventPayload::record_of(const RecordInfo& info) const {
    auto* r = std::get_if<Record>(&zqapi_data);
    return r && &r->info() == &info ? r : nullptr;
}

Payload::Payload(const ZqapiEventPayload& payload) {
    const Record* r = payload.record_as<_ZQAPI_Payload>();
    if (!r) return;
    const auto& c = r->As<_ZQAPI_Payload>();
    camera = c.camera;
    time = static_cast<std::int64_t>(c.time);
    ms = c.ms;
    type = c.type;
    flags = c.flags;
    trigger = c.trigger;
    time_end = static_cast<std::int64_t>(c.time_end);
}

LdapUsersPayload::LdapUsersPayload(const ZqapiEventPayload& payload) {
    const Record* r = payload.record_as<_ZQAPI_LdapUsersPayload>();
    if (!r) return;
    const Value users = r->Get("users");
    if (!users.is_array()) return;
    const ArrayView& view = users.AsArray();
    for (std::size_t i = 0; i < view.size(); ++i) {
        const Value user = view.At(static_cast<std::ptrdiff_t>(i));
        if (!user.is_record()) continue;
        const Record& u = user.AsRecord();
        // A user without an id is filed under the empty string, and a repeated id keeps the name
        // that comes last in the array.
        ldap_id_to_name_map[text_member(u, "ldapId").value_or("")] =
            text_member(u, "ldapName").value_or("");
    }
}

// A zero-length byte view still gives a present but empty vector; binary_data is absent only when
// the payload holds a record or nothing.
BinaryDataPayload::BinaryDataPayload(const ZqapiEventPayload& payload) : guid(payload.value) {
    if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&payload.zqapi_data))
        binary_data = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

RecordingAlarmPayload::RecordingAlarmPayload(const ZqapiEventPayload& payload) {
    const Record* r = payload.record_as<_ZQAPI_RecordIdlePayload>();
    if (!r) return;
    const auto& c = r->As<_ZQAPI_RecordIdlePayload>();
    camera = c.id;
    time = c.time;
    ms = c.ms;
}

FailbackEventPayload::FailbackEventPayload(const ZqapiEventPayload& payload) {
    const Record* r = payload.record_as<_ZQAPI_FailbackPayload>();
    if (!r) return;
    const auto& c = r->As<_ZQAPI_FailbackPayload>();
    agentPort = c.agentPort;
    progress = c.progress;
    time = c.time;
    ms = c.ms;
    failCount = c.failCount;
}

LogEventPayload::LogEventPayload(const ZqapiEventPayload& payload) {
    const Record* r = payload.record_as<_ZQAPI_ServerLogPayload>();
    if (!r) return;
    const auto& c = r->As<_ZQAPI_ServerLogPayload>();
    time = c.time;
    start_time = c.start;
    end_time = c.end;
    status = c.status;
    auditType = c.auditType;
    // Text that the record lacks becomes an empty string, so an absent data1 or data2 means that
    // there was no log record at all.
    data1 = text_member(*r, "data1").value_or("");
    data2 = text_member(*r, "data2").value_or("");
}

ServerHwInfoEventPayload::ServerHwInfoEventPayload(const ZqapiEventPayload& payload) {
    const Record* r = payload.record_as<_ZQAPI_HwInfoPayload>();
    if (!r) return;
    operatingSystem = text_member(*r, "operatingSystem").value_or("");
    motherboardVendor = text_member(*r, "motherboardVendor").value_or("");
    motherboardModel = text_member(*r, "motherboardModel").value_or("");
    biosVendor = text_member(*r, "biosVendor").value_or("");
    biosVersion = text_member(*r, "biosVersion").value_or("");
    // Set before the list is examined, so a hardware record without a processor array gives an
    // empty list, not an absent one.
    processors.emplace();
    const Value list = r->Get("processors");
    if (list.is_array()) {
        const ArrayView& view = list.AsArray();
        for (std::size_t i = 0; i < view.size(); ++i) {
            const Value p = view.At(static_cast<std::ptrdiff_t>(i));
            // An entry that is not text still takes its place as an empty string, which keeps
            // positions and the processor count equal to the array's.
            processors->push_back(p.is_text() ? p.AsText() : std::string());
        }
    }
    memoryTotal = r->As<_ZQAPI_HwInfoPayload>().memory;
}

}  // namespace kestrane::zqapi::events
