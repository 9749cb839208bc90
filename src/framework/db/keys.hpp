// Record keys as addresses, query parameters and request bodies write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrane::framework::db {

// A key as written: 1 to 18 decimal digits (no sign, no blanks), so that every key read fits a
// 64-bit identifier; nothing for anything else (a key that names no record, not an error).
inline std::optional<std::int64_t> parse_key(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace kestrane::framework::db
