#pragma once

// Small text helpers with no locale: names, keys and directory attributes are ASCII-folded.

#include <cctype>
#include <string>

namespace kestrane::utils {

// `s` with its ASCII letters in lower case; other bytes are kept.
inline std::string ascii_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace kestrane::utils
