// What a recorder callback hands to an event (ZqapiEventPayload) and the plain copies into which
// an event takes the parts of it that it keeps (the payload copy classes).
//
// The record or byte view in a ZqapiEventPayload reads memory that the recorder library owns
// only while the callback runs. A payload copy is built inside the callback and owns every value
// it holds: nothing in a copy refers to library memory, so a copy may be read on any thread at
// any time afterwards. Copies are immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zqapi/callback.hpp"
#include "zqapi/record.hpp"

namespace kestrane::zqapi::events {

// The arguments of one callback (or of one event the importer makes itself).
struct ZqapiEventPayload {
    // The callback's value: a number, or for the blob kind the blob's identifier as text. For
    // events the importer makes itself 1 means opening and 0 closing.
    std::variant<std::int64_t, std::string> value = std::int64_t{0};
    // The recorder's server row id.
    std::int64_t dbServerId = 0;
    // The payload record, a byte view for the byte kinds, or nothing. Valid only during the
    // callback.
    std::variant<std::monostate, Record, std::span<const std::uint8_t>> zqapi_data;
    // The size in bytes the callback gave for the payload.
    std::size_t zqapi_datalen = 0;

    // The payload of a delivered callback for that server.
    static ZqapiEventPayload FromCallback(const CallbackEvent& callback, std::int64_t db_server_id);
    // The same from the binding's callback arguments (value, payload view, size).
    using CallbackData = std::variant<std::monostate, std::span<const std::uint8_t>, Record>;
    static ZqapiEventPayload FromCallback(const Value& value, const CallbackData& data,
                                          std::size_t size, std::int64_t db_server_id);
    // A payload of an event the importer makes itself: value 1 (opening) or 0 (closing).
    static ZqapiEventPayload Program(std::int64_t db_server_id, bool opening);

    // Whether the value is not 0 (a text value counts when it is not empty).
    bool value_is_set() const;
    // The record, when the payload is a record of layout C; nullptr otherwise.
    const Record* record_of(const RecordInfo& info) const;
    template <class C>
    const Record* record_as() const {
        return record_of(RecordTraits<C>::Info());
    }
};

// The common face of the payload copies: the fields that the event base and its mixins read,
// each absent when the copy has no such field or the callback gave no data.
class PayloadCopy {
  public:
    virtual ~PayloadCopy() = default;
    // Seconds since 1970.
    virtual std::optional<std::int64_t> time_field() const { return std::nullopt; }
    // The recorder's id of the camera, device, port or target (unsigned).
    virtual std::optional<std::uint32_t> camera_field() const { return std::nullopt; }
    virtual std::optional<std::uint32_t> trigger_field() const { return std::nullopt; }
};
using PayloadCopyPtr = std::shared_ptr<const PayloadCopy>;

// The copy of a ZQAPI_Payload record (every kind without a record of its own). Every field is
// absent when the payload is not a ZQAPI_Payload record.
class Payload : public PayloadCopy {
  public:
    explicit Payload(const ZqapiEventPayload& payload);

    std::optional<std::uint32_t> camera;
    std::optional<std::int64_t> time;
    std::optional<std::uint16_t> ms;
    std::optional<std::uint8_t> type;
    std::optional<std::uint8_t> flags;
    std::optional<std::uint32_t> trigger;
    std::optional<std::int64_t> time_end;

    std::optional<std::int64_t> time_field() const override { return time; }
    std::optional<std::uint32_t> camera_field() const override { return camera; }
    std::optional<std::uint32_t> trigger_field() const override { return trigger; }
};

// Directory users: each user's directory id to its directory name; empty without data.
class LdapUsersPayload : public PayloadCopy {
  public:
    explicit LdapUsersPayload(const ZqapiEventPayload& payload);
    std::map<std::string, std::string> ldap_id_to_name_map;
};

// Map blob pieces and blob-stored notices: the callback value (the blob id text for pieces) and
// a copy of the bytes when the callback gave a byte view.
class BinaryDataPayload : public PayloadCopy {
  public:
    explicit BinaryDataPayload(const ZqapiEventPayload& payload);
    std::variant<std::int64_t, std::string> guid;
    std::optional<std::vector<std::uint8_t>> binary_data;
};

// Record-idle alarms: the record's id as `camera`, its time and milliseconds.
class RecordingAlarmPayload : public PayloadCopy {
  public:
    explicit RecordingAlarmPayload(const ZqapiEventPayload& payload);
    std::optional<std::uint32_t> camera;
    std::optional<std::int64_t> time;
    std::optional<std::uint16_t> ms;

    std::optional<std::int64_t> time_field() const override { return time; }
    std::optional<std::uint32_t> camera_field() const override { return camera; }
};

// Failback status and spare reset.
class FailbackEventPayload : public PayloadCopy {
  public:
    explicit FailbackEventPayload(const ZqapiEventPayload& payload);
    std::optional<std::uint16_t> agentPort;
    std::optional<std::int32_t> progress;
    std::optional<std::int64_t> time;
    std::optional<std::uint16_t> ms;
    std::optional<std::uint32_t> failCount;

    std::optional<std::int64_t> time_field() const override { return time; }
};

// Server log lines.
class LogEventPayload : public PayloadCopy {
  public:
    explicit LogEventPayload(const ZqapiEventPayload& payload);
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> end_time;
    std::optional<std::string> data1;
    std::optional<std::string> data2;
    std::optional<std::int32_t> status;
    std::optional<std::int32_t> auditType;

    std::optional<std::int64_t> time_field() const override { return time; }
};

// Hardware information.
class ServerHwInfoEventPayload : public PayloadCopy {
  public:
    explicit ServerHwInfoEventPayload(const ZqapiEventPayload& payload);
    std::optional<std::string> operatingSystem;
    std::optional<std::string> motherboardVendor;
    std::optional<std::string> motherboardModel;
    std::optional<std::string> biosVendor;
    std::optional<std::string> biosVersion;
    std::optional<std::vector<std::string>> processors;
    std::optional<std::uint64_t> memoryTotal;
};

// Builds the payload copy of one class from a payload (PAYLOAD_CLASS of an event class).
using PayloadCopyMaker = PayloadCopyPtr (*)(const ZqapiEventPayload&);
template <class T>
PayloadCopyPtr MakePayloadCopy(const ZqapiEventPayload& payload) {
    return std::make_shared<const T>(payload);
}

}  // namespace kestrane::zqapi::events
