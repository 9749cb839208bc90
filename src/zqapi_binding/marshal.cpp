#include "marshal.hpp"

#include "zqapi/text.hpp"

#include <cctype>

namespace kestrane::zqapi_binding {

namespace {
// Length of the well-formed UTF-8 sequence starting at s[i], or 0 if it is ill-formed.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string safedecode(std::string_view s) {
    return zqapi::SafeDecode(s);
}

std::optional<std::string> safedecode(const char* p) {
    if (!p) return std::nullopt;
    return safedecode(std::string_view(p));
}

std::optional<std::string> safeencode(const Text& text) {
    if (text.IsNull()) return std::nullopt;
    std::string_view v = text.View();
    for (size_t i = 0; i < v.size();) {
        size_t n = Utf8SequenceLength(v, i);
        if (!n) throw std::invalid_argument("text has no UTF-8 form");
        i += n;
    }
    return std::string(v);
}

std::array<uint8_t, 16> _RgbGuid(std::string_view t) {
    auto bad = [&]() { return std::invalid_argument("malformed GUID text: " + std::string(t)); };
    std::string_view s = t;
    if (s.size() >= 9) {
        std::string prefix(s.substr(0, 9));
        for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix == "urn:uuid:") s.remove_prefix(9);
    }
    if (!s.empty() && s.front() == '{') {
        if (s.back() != '}') throw bad();
        s = s.substr(1, s.size() - 2);
    }
    std::array<uint8_t, 16> raw{};
    size_t digits = 0;
    for (char c : s) {
        if (c == '-') continue;
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            throw bad();
        }
        if (digits >= 32) throw bad();
        raw[digits / 2] = static_cast<uint8_t>(raw[digits / 2] | (v << ((digits % 2) ? 0 : 4)));
        ++digits;
    }
    if (digits != 32) throw bad();
    std::array<uint8_t, 16> out = raw;
    // first field 4 bytes little-endian, then two 2-byte fields little-endian
    out[0] = raw[3], out[1] = raw[2], out[2] = raw[1], out[3] = raw[0];
    out[4] = raw[5], out[5] = raw[4];
    out[6] = raw[7], out[7] = raw[6];
    return out;
}

std::string GuidText(const uint8_t* g) {
    return zqapi::GuidText(g);
}

std::vector<uint8_t> _RgbTrunc(std::vector<uint8_t> buffer, int64_t n) {
    if (n > 0 && buffer.size() > static_cast<uint64_t>(n)) buffer.resize(static_cast<size_t>(n));
    return buffer;
}

Mem _Mem(const void* p, size_t n) {
    if (!p) throw std::invalid_argument("no byte view of a null address");
    return Mem(static_cast<const uint8_t*>(p), n);
}

std::string DibHeader::ToString() const {
    std::string s;
    auto add = [&](const char* name, int64_t v) {
        if (!s.empty()) s += ", ";
        s += name;
        s += ": ";
        s += std::to_string(v);
    };
    add("size", size);
    add("width", width);
    add("height", height);
    add("planes", planes);
    add("bits", bits);
    add("compression", compression);
    add("image_size", image_size);
    add("x_res", x_res);
    add("y_res", y_res);
    add("n_colors", n_colors);
    add("important_colors", important_colors);
    return s;
}

int64_t DibFileHeader::Get(std::string_view m) const {
    if (m == "type") return type;
    if (m == "size") return size;
    if (m == "offset") return offset;
    throw std::invalid_argument("'dib_file_header_t' object has no attribute '" + std::string(m) +
                                "'");
}

std::string DibFileHeader::ToString() const {
    return "type: " + std::to_string(type) + ", size: " + std::to_string(size) +
           ", offset: " + std::to_string(offset);
}

}  // namespace kestrane::zqapi_binding
