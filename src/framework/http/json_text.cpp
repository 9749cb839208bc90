/*
 * Serialises a JSON value into one string without whitespace, members in the order the
 * ordered_json holds them. A recursive walk appends each value to a shared output string, and
 * strings are checked as UTF-8 while they are copied. The first malformed string or key ends the
 * whole walk with false, and compact_json then drops the partial text and returns nullopt.
 */
#include "framework/http/json_text.hpp"

#include <charconv>
#include <cstdint>

namespace kestrane::framework::http {

namespace {

using Json = nlohmann::ordered_json;

// The length of the well-formed UTF-8 sequence at `p` (its first byte is 0x80 or above), or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t sequence_length(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    // The bounds test comes first, so a sequence cut off by the end of the string yields 0 and no
    // byte past it is read.
    auto in = [&](std::size_t i, unsigned char lo, unsigned char hi) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    // The second byte starts at 0xA0 because E0 80..9F would encode values below U+0800, which fit
    // in two bytes.
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    // Stops at 0x9F: ED A0 80 would be U+D800, the first surrogate.
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    // F4 8F BF BF is U+10FFFF, so a second byte above 0x8F would go past the last code point.
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    // Reached by stray continuation bytes (80..BF), by C0 and C1, and by F5 and above.
    return 0;
}

// Appends the quoted string, or returns false at malformed UTF-8 with `out` left partly written.
// Bytes from `run` up to `i` need no escape and are still to be copied, so plain stretches go out
// in one append. For a"b the quote at index 1 flushes a, writes the escape and sets `run` to 2;
// the final append adds b.
bool write_string(const std::string& s, std::string& out) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0, run = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const std::size_t len = sequence_length(p + i, n - i);
            if (len == 0) return false;
            i += len;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s, run, i - run);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
        run = ++i;
    }
    out.append(s, run, n - run);
    out += '"';
    return true;
}

template <class N>
void write_number(N n, std::string& out) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the
    // conversion always fits and `ec` needs no test.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

bool write(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                if (!write_string(key, out)) return false;
                out += ':';
                if (!write(value, out)) return false;
            }
            out += '}';
            return true;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& value : v.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                if (!write(value, out)) return false;
            }
            out += ']';
            return true;
        }
        case Json::value_t::string:
            return write_string(v.get_ref<const std::string&>(), out);
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return true;
        case Json::value_t::null:
            out += "null";
            return true;
        // Signed and unsigned integers are read through their own types, so values above the int64
        // maximum keep their digits.
        case Json::value_t::number_integer:
            write_number(v.get<std::int64_t>(), out);
            return true;
        case Json::value_t::number_unsigned:
            write_number(v.get<std::uint64_t>(), out);
            return true;
        default:
            // Floating-point numbers, binary values: the library's own forms.
            out += v.dump();
            return true;
    }
}

}  // namespace

std::optional<std::string> compact_json(const nlohmann::ordered_json& value) {
    std::string out;
    out.reserve(256);
    if (!write(value, out)) return std::nullopt;
    return out;
}

}  // namespace kestrane::framework::http
