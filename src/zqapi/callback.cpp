#include "zqapi/callback.hpp"

#include "zqapi/text.hpp"

namespace kestrane::zqapi {

const RecordInfo* PayloadRecordFor(ZQAPI_ParamType kind) {
    if (kind == ZQAPI_ParamType::BinaryData || kind == ZQAPI_ParamType::SettingsExport)
        return nullptr;
    for (const auto& route : PayloadRoutes())
        if (route.kind == static_cast<std::int32_t>(kind)) return route.record;
    return &RecordTraits<_ZQAPI_Payload>::Info();
}

std::optional<CallbackEvent> DeliverCallback(std::int32_t kind, std::intptr_t value, void* payload,
                                             std::size_t size) {
    const EnumInfo& kinds = EnumTraits<ZQAPI_ParamType>::Info();
    if (!kinds.FindValue(kind)) return std::nullopt;
    CallbackEvent ev{static_cast<ZQAPI_ParamType>(kind), Value(static_cast<std::int64_t>(value)),
                     std::nullopt, std::nullopt, size};
    const RecordInfo* record = PayloadRecordFor(ev.kind);
    if (!record) {
        if (ev.kind == ZQAPI_ParamType::BinaryData)
            ev.value =
                value ? Value(GuidText(reinterpret_cast<const std::uint8_t*>(value))) : Value();
        if (payload && size > 0)
            ev.bytes =
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(payload), size);
        return ev;
    }
    if (payload) ev.record = Record::View(*record, payload);
    return ev;
}

}  // namespace kestrane::zqapi
