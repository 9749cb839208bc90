#include "zqapi/enum_info.hpp"

#include <string>

#include "zqapi/record_info.hpp"

namespace kestrane::zqapi {

const EnumMember* EnumInfo::FindValue(std::int64_t value) const {
    for (const auto& m : members())
        if (m.value == value) return &m;
    return nullptr;
}

const EnumMember* EnumInfo::FindName(std::string_view n) const {
    for (const auto& m : members())
        if (n == m.name) return &m;
    return nullptr;
}

const EnumMember& EnumInfo::Member(std::int64_t value) const {
    if (const auto* m = FindValue(value)) return *m;
    throw EnumValueError(std::to_string(value) + " is not a valid " + name);
}

std::int64_t EnumInfo::ValueOf(std::string_view n) const {
    if (const auto* m = FindName(n)) return m->value;
    throw EnumValueError("'" + std::string(n) + "' is not a member of " + name);
}

const EnumInfo* FindEnum(std::string_view n) {
    for (const auto* e : AllEnums())
        if (n == e->name) return e;
    return nullptr;
}

const MemberInfo* RecordInfo::FindMember(std::string_view n) const {
    for (const auto& m : members())
        if (n == m.name) return &m;
    return nullptr;
}

const RecordInfo* FindRecord(std::string_view n) {
    for (const auto* r : AllRecords())
        if (n == r->name) return r;
    return nullptr;
}

}  // namespace kestrane::zqapi
