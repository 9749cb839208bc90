// A small reader for the DER encodings of Kerberos messages.
//
// SElement is a view of one element (tag, length, content) inside a caller-owned byte range;
// nothing is copied and every read stays within the limit it was given. SField tables describe
// the context-tagged fields [0], [1], ... of one SEQUENCE; ValidateFields matches a SEQUENCE
// against such a table.
//
// Thread safety: the functions keep no state; views are as safe as the bytes they point into.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrane::vantrel {

inline constexpr uint32_t TAG_integer = 2;
inline constexpr uint32_t TAG_bit_string = 3;
inline constexpr uint32_t TAG_octet_string = 4;
inline constexpr uint32_t TAG_time = 24;
inline constexpr uint32_t TAG_general_string = 27;
inline constexpr uint32_t TAG_sequence = 48;
inline constexpr uint32_t TAG_ticket = 97;

struct SElement {
    bool valid = false;
    // The tag as read: for one-byte tags the whole first byte, class and constructed bits
    // included (0x30, 0x02, 0x61, 0xA3 ...); high-tag form shifts further bytes in on top.
    uint32_t tag = 0;
    uint32_t length = 0;      // content length in bytes
    uint8_t* data = nullptr;  // first content byte
    // For a field element filled by ValidateFields, the context-tagged wrapper holding it.
    const SElement* parent = nullptr;
    // End of the range this element was read from (its parent's content end); the limit for
    // NextSibling.
    uint8_t* limit = nullptr;
    // First byte of the header (the tag byte).
    uint8_t* start = nullptr;

    // Reads one header at the start of [bytes, bytes + size). Returns false (and leaves the
    // view invalid) for an empty range, a truncated header or content running past the range.
    bool Parse(uint8_t* bytes, uint32_t size);
    // Reads the header at the start of this element's content, limited by the content's end.
    bool FirstChild(SElement& child) const;
    // Reads the header following this element, limited by the end of the range it was read
    // from. False when this element ends exactly there or the header cannot be read.
    bool NextSibling(SElement& sibling) const;

    uint8_t* end() const { return data + length; }

    // Content as a big-endian two's-complement integer (last four bytes when longer; empty
    // content reads 0).
    int32_t GetInt() const;
    std::string GetString() const;
    std::vector<uint8_t> GetVector() const;
    // A KerberosTime (YYYYMMDDHHMMSSZ) as seconds since the epoch; 0 when unreadable. Fields
    // beyond their range carry over as calendar arithmetic does. A numeric zone offset
    // (+HHMM or -HHMM, also with a colon) after the fourteen digits is applied.
    int64_t GetTime() const;
};

// Reads one header inside [start, limit). Exposed for the element reader's own users.
bool ReadElement(uint8_t* start, uint8_t* limit, SElement& out);

struct SField {
    SField() = default;
    SField(const char* n, uint32_t t, bool opt = false) : name(n), tag(t), optional(opt) {}

    const char* name = nullptr;  // field name used in messages
    uint32_t tag = 0;            // expected tag of the element inside the [i] wrapper
    bool optional = false;
    SElement element;  // filled by ValidateFields; invalid when absent
    SElement wrapper;  // the [i] element holding `element` (its `parent`)
};

// Matches the children of `sequence` against `table` (entry i describes context tag [i]).
// Appends exactly one message to `messages` and returns false on the first problem:
// "Untagged element in sequence", "Incorrect tag for field \"x\"" or "Field \"x\" not found".
bool ValidateFields(const SElement& sequence, std::span<SField> table,
                    std::vector<std::string>& messages);

// Days since 1970-01-01 of a proleptic Gregorian date; month and day may lie outside their
// ranges and carry over.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

}  // namespace kestrane::vantrel
