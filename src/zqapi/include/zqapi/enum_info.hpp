// Name and value tables of the recorder library's enumerations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane::zqapi {

// How an enumeration's values are used: one value at a time, a set of bits, or one value of an
// enumeration whose values need 64 bits.
enum class EnumForm : std::uint8_t { Plain, Flags, Long };

struct EnumMember {
    const char* name;
    std::int64_t value;
};

// Raised when an integer is converted to an enumeration that has no member of that value, or a
// name to one that has no member of that name.
class EnumValueError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// One enumeration: its members in the library's order. Immutable; safe across threads.
struct EnumInfo {
    const char* name;
    EnumForm form;
    const EnumMember* member_array;
    std::size_t member_count;

    std::span<const EnumMember> members() const { return {member_array, member_count}; }

    // Returns the first listed member with this value, or nothing.
    const EnumMember* FindValue(std::int64_t value) const;
    // Returns the member of this exact name, or nothing.
    const EnumMember* FindName(std::string_view name) const;

    // Returns the member with this value; throws EnumValueError ("5 is not a valid
    // ZQAPI_ParamType") when there is none.
    const EnumMember& Member(std::int64_t value) const;
    // Returns the name of the first member with this value; throws EnumValueError when none.
    std::string_view NameOf(std::int64_t value) const { return Member(value).name; }
    // Returns the value of the member of this name; throws EnumValueError when none.
    std::int64_t ValueOf(std::string_view name) const;
};

// Specialised for every generated enumeration (zqapi/enums.hpp).
template <class E>
struct EnumTraits;

// Converts an integer to a member of E; throws EnumValueError when E has no member of that value.
template <class E>
E ToEnum(std::int64_t value) {
    return static_cast<E>(EnumTraits<E>::Info().Member(value).value);
}

// Returns the name of the first listed member of E with the value of e; throws EnumValueError for
// a value that is no member (possible when e came from a cast).
template <class E>
std::string_view EnumName(E e) {
    return EnumTraits<E>::Info().NameOf(static_cast<std::int64_t>(e));
}

// Every enumeration, in declaration order.
std::span<const EnumInfo* const> AllEnums();
// The enumeration of this name, or nothing.
const EnumInfo* FindEnum(std::string_view name);

}  // namespace kestrane::zqapi
