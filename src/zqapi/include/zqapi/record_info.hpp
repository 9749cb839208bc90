// Member tables of the recorder library's records: one table per record, generated from
// records.decl, from which construction by member name, the buffer allocation, the mapping and the
// text rendering work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zqapi/enum_info.hpp"

namespace kestrane::zqapi {

enum class MemberKind : std::uint8_t {
    Number,     // fixed-width integer
    Float,      // float or double
    Char,       // one C char, read and written as one byte
    Text,       // char*: zero-terminated UTF-8 or null
    FixedText,  // char[N]
    Bytes,      // uint8[N]
    Guid,       // 16 bytes, read and written as GUID text
    Nested,     // a record embedded by value
    RecordPtr,  // pointer to one record
    Array,      // pointer to count elements
    Raw,        // any other pointer, carried as its value
    Handle,     // opaque pointer-sized handle
    Reserved,   // reserved words, never exposed
};

// What a number member is for: an ordinary value, the record's size, the byte length of a text
// member, the element count of an array member, or such a count that can be read.
enum class MemberRole : std::uint8_t { Plain, Size, Length, Count, ReadOnlyCount };

enum class NumType : std::uint8_t { None, I8, U8, I16, U16, I32, U32, I64, U64 };

enum class ElemKind : std::uint8_t { None, Record, U8, U32, I32, Text };

struct RecordInfo;

struct MemberInfo {
    const char* name;
    MemberKind kind;
    MemberRole role;
    std::size_t offset;
    std::size_t size;
    std::size_t align;
    NumType num;
    ElemKind elem;
    // Text: index of its length member; Array: index of its count member; Length and Count:
    // index of the member they measure; -1 when there is none.
    int link;
    bool hidden;
    bool password;
    // The buffer allocation leaves this member alone although it has a length or count member.
    bool noalloc;
    const RecordInfo* record;     // Nested, RecordPtr, Array of records
    const EnumInfo* enumeration;  // the enumeration whose values the member carries, if any
    const char* c_type;
};

// One record. Immutable; safe across threads.
struct RecordInfo {
    const char* name;
    // The wrapper name used in attribute failures (differs from name for one record).
    const char* error_name;
    std::size_t size;
    std::size_t align;
    const MemberInfo* member_array;
    std::size_t member_count;
    int size_member;  // index of cb, or -1

    std::span<const MemberInfo> members() const { return {member_array, member_count}; }
    // Returns the member of this name (hidden ones included), or nothing.
    const MemberInfo* FindMember(std::string_view name) const;
    int IndexOf(const MemberInfo& m) const { return static_cast<int>(&m - member_array); }
};

// One line of the callback payload delivery table: callbacks of this kind carry this record.
struct PayloadRoute {
    std::int32_t kind;
    const RecordInfo* record;
};

// Specialised for every C layout `_ZQAPI_X` (zqapi/record_traits.hpp).
template <class C>
struct RecordTraits {
    static const RecordInfo& Info();
};

// Every record, in declaration order.
std::span<const RecordInfo* const> AllRecords();
// The record of this name (`ZQAPI_UserInfo`), or nothing.
const RecordInfo* FindRecord(std::string_view name);
// The callback kinds that carry a record of their own.
std::span<const PayloadRoute> PayloadRoutes();

}  // namespace kestrane::zqapi
