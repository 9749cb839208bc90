#include "zqapi/text.hpp"

#include <cctype>

namespace kestrane::zqapi {

namespace {

void AppendReplacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

}  // namespace

std::string SafeDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            AppendReplacement(out);
            ++i;
            continue;
        }
        // Replace the longest prefix of a valid sequence by one replacement character.
        std::size_t j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            if (i + j >= n) {
                ok = false;
                break;
            }
            unsigned char b = s[i + j];
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (b < l || b > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(s + i), need + 1);
            i += need + 1;
        } else {
            AppendReplacement(out);
            i += j;
        }
    }
    return out;
}

std::string GuidText(const std::uint8_t* b) {
    static const char* hex = "0123456789abcdef";
    // Stored order of the bytes that make up the text, left to right.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out;
    out.reserve(36);
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
        std::uint8_t v = b[order[k]];
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseGuid(std::string_view text) {
    std::string t;
    for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view v = t;
    if (v.starts_with("urn:uuid:")) {
        v.remove_prefix(9);
    } else if (v.size() >= 2 && v.front() == '{' && v.back() == '}') {
        v = v.substr(1, v.size() - 2);
    }
    std::string digits;
    for (char c : v) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.size() != 32) return std::nullopt;
    auto nib = [](char c) -> std::uint8_t {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    };
    std::array<std::uint8_t, 16> written{};
    for (int k = 0; k < 16; ++k)
        written[k] = static_cast<std::uint8_t>(nib(digits[2 * k]) << 4 | nib(digits[2 * k + 1]));
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::array<std::uint8_t, 16> stored{};
    for (int k = 0; k < 16; ++k) stored[order[k]] = written[k];
    return stored;
}

}  // namespace kestrane::zqapi
