#pragma once
// Checks of text that comes from outside (forms, query strings, request bodies) before it is
// used or stored. Header-only; pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrane::framework::text {

// Whether `s` is well-formed UTF-8: no stray continuation bytes, no truncated, overlong or
// surrogate sequences, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n = 0;
        std::uint32_t cp = 0, min = 0;
        if ((c & 0xe0) == 0xc0) {
            n = 1, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        p += n + 1;
    }
    return true;
}

// Whether `s` holds a control character (C0, DEL); with `allow_line_breaks`, tab, line feed and
// carriage return are allowed. NUL is always a control character.
inline bool has_control_characters(std::string_view s, bool allow_line_breaks = false) {
    for (unsigned char c : s) {
        if (c >= 0x20 && c != 0x7f) continue;
        if (allow_line_breaks && (c == '\t' || c == '\n' || c == '\r')) continue;
        return true;
    }
    return false;
}

inline constexpr const char* kInvalidUtf8Message = "This value is not valid UTF-8 text.";

// The most characters that a text field without a length of its own (a description, a filter,
// notes) takes from a page or the API: room for any such text, and a bound on what one row
// holds and every list that shows it must carry.
inline constexpr std::size_t kUnboundedTextLimit = 65535;

// The number of characters (code points) of well-formed UTF-8 text.
inline std::size_t utf8_characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xc0) != 0x80;
    return n;
}
inline constexpr const char* kControlCharacterMessage = "Control characters are not allowed.";

}  // namespace kestrane::framework::text
