// Lists every record of the recorder library with its size, alignment and member offsets, and
// every enumeration with its members, in a stable text form, so that the layouts can be compared
// with another build or header with one diff.
#include <cstdio>

#include "zqapi/record.hpp"

using namespace kestrane::zqapi;

int main() {
    for (const RecordInfo* r : AllRecords()) {
        std::printf("record %s size %zu align %zu\n", r->name, r->size, r->align);
        for (const MemberInfo& m : r->members())
            std::printf("  %4zu %4zu %-34s %s\n", m.offset, m.size, m.name, m.c_type);
    }
    for (const EnumInfo* e : AllEnums()) {
        const char* form = e->form == EnumForm::Flags  ? "flags"
                           : e->form == EnumForm::Long ? "long"
                                                       : "plain";
        std::printf("enum %s %s %zu\n", e->name, form, e->member_count);
        for (const EnumMember& m : e->members())
            std::printf("  %-34s %lld\n", m.name, static_cast<long long>(m.value));
    }
    return 0;
}
