// Delivery of the library's callbacks to system code: the kind converted to ZQAPI_ParamType, the
// value (for BinaryData the GUID text it points to), and the payload viewed in place as its record
// or as bytes. Nothing is copied: the views read the library's memory and are valid only until the
// callback returns, so callers copy what they keep before returning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zqapi/record.hpp"

namespace kestrane::zqapi {

struct CallbackEvent {
    ZQAPI_ParamType kind;
    // The callback's value; for BinaryData the GUID text of the 16 bytes it points to, absent
    // when it is 0.
    Value value;
    // The payload viewed as its record (the record of the kind, or ZQAPI_Payload); absent for a
    // null payload and for the byte kinds.
    std::optional<Record> record;
    // For BinaryData and SettingsExport: the payload's bytes; absent for a null payload or size 0.
    std::optional<std::span<const std::uint8_t>> bytes;
    // The payload size in bytes as the library gave it.
    std::size_t size;
};

// The record that callbacks of this kind carry: the kind's own payload record, or ZQAPI_Payload.
// Returns nullptr for the byte kinds BinaryData and SettingsExport.
const RecordInfo* PayloadRecordFor(ZQAPI_ParamType kind);

// Turns one library callback into what system code receives. Returns nothing for a kind that is
// no member of ZQAPI_ParamType (such a callback is not delivered). Never throws for a member kind.
std::optional<CallbackEvent> DeliverCallback(std::int32_t kind, std::intptr_t value, void* payload,
                                             std::size_t size);

}  // namespace kestrane::zqapi
