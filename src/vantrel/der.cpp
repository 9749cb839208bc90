#include "der.hpp"

#include <cstdio>
#include <cstring>

namespace kestrane::vantrel {

bool ReadElement(uint8_t* start, uint8_t* limit, SElement& out) {
    out = SElement{};
    if (start == nullptr || limit == nullptr || start >= limit) return false;
    uint8_t* p = start;
    uint32_t tag = *p++;
    if ((tag & 0x1F) == 0x1F) {
        // High-tag form: further bytes until one without the high bit.
        for (;;) {
            if (p >= limit) return false;
            const uint8_t c = *p++;
            tag = tag * 128 + (c & 0x7F);
            if ((c & 0x80) == 0) break;
        }
    }
    if (p >= limit) return false;
    const uint8_t l = *p++;
    const uint32_t n = l & 0x7F;
    if (static_cast<size_t>(limit - p) < n) return false;
    uint32_t length = 0;
    if (l < 0x80) {
        length = n;
    } else if (l > 0x80) {
        for (uint32_t i = 0; i < n; ++i) length = (length << 8) | *p++;
    }
    // l == 0x80 (indefinite form): empty content.
    if (static_cast<size_t>(limit - p) < length) return false;
    out.valid = true;
    out.tag = tag;
    out.length = length;
    out.data = p;
    out.limit = limit;
    out.start = start;
    return true;
}

bool SElement::Parse(uint8_t* bytes, uint32_t size) {
    if (bytes == nullptr) {
        *this = SElement{};
        return false;
    }
    return ReadElement(bytes, bytes + size, *this);
}

bool SElement::FirstChild(SElement& child) const {
    if (!valid) {
        child = SElement{};
        return false;
    }
    return ReadElement(data, data + length, child);
}

bool SElement::NextSibling(SElement& sibling) const {
    if (!valid || end() >= limit) {
        sibling = SElement{};
        return false;
    }
    return ReadElement(end(), limit, sibling);
}

int32_t SElement::GetInt() const {
    if (!valid || length == 0) return 0;
    uint32_t v = (data[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (uint32_t i = 0; i < length; ++i) v = (v << 8) | data[i];
    return static_cast<int32_t>(v);
}

std::string SElement::GetString() const {
    if (!valid || length == 0) return {};
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::vector<uint8_t> SElement::GetVector() const {
    if (!valid || length == 0) return {};
    return std::vector<uint8_t>(data, data + length);
}

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Carry months outside 1..12 into the year first.
    int64_t m0 = month - 1;
    year += (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12));
    m0 -= 12 * (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12));
    const int64_t m = m0 + 1;
    const int64_t y = m <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + (day - 1);
}

int64_t SElement::GetTime() const {
    if (!valid || length < 14) return 0;
    const std::string text = GetString();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute,
                    &second) != 6) {
        return 0;
    }
    int64_t t = DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                int64_t{minute} * 60 + second;
    // Optional numeric zone offset after the fourteen digits: local time minus offset is UTC.
    if (text.size() >= 19 && (text[14] == '+' || text[14] == '-')) {
        const char* z = text.c_str() + 15;
        int oh = 0, om = 0;
        bool ok = false;
        auto digits = [](const char* s, int n) {
            for (int i = 0; i < n; ++i)
                if (s[i] < '0' || s[i] > '9') return false;
            return true;
        };
        if (digits(z, 4)) {
            oh = (z[0] - '0') * 10 + (z[1] - '0');
            om = (z[2] - '0') * 10 + (z[3] - '0');
            ok = true;
        } else if (text.size() >= 20 && digits(z, 2) && z[2] == ':' && digits(z + 3, 2)) {
            oh = (z[0] - '0') * 10 + (z[1] - '0');
            om = (z[3] - '0') * 10 + (z[4] - '0');
            ok = true;
        }
        if (ok) {
            const int64_t offset = int64_t{oh} * 3600 + int64_t{om} * 60;
            t += text[14] == '+' ? -offset : offset;
        }
    }
    return t;
}

namespace {
std::string Quoted(const char* prefix, const char* name, const char* suffix) {
    std::string s(prefix);
    s += '"';
    s += name ? name : "";
    s += '"';
    s += suffix;
    return s;
}
}  // namespace

bool ValidateFields(const SElement& sequence, std::span<SField> table,
                    std::vector<std::string>& messages) {
    const size_t n = table.size();
    SElement child;
    if (sequence.valid && sequence.length > 0 && sequence.FirstChild(child)) {
        for (;;) {
            const uint8_t tag_byte = *child.start;
            if ((tag_byte & 0x80) == 0 && (tag_byte & 0x20) == 0) {
                messages.emplace_back("Untagged element in sequence");
                return false;
            }
            SElement inner;
            if (child.length == 0 || !child.FirstChild(inner)) {
                messages.emplace_back("Untagged element in sequence");
                return false;
            }
            const uint32_t i = child.tag & 0x1F;
            if (i < n) {
                SField& f = table[i];
                f.wrapper = child;
                f.element = inner;
                f.element.parent = &f.wrapper;
                if (inner.tag != f.tag) {
                    messages.push_back(Quoted("Incorrect tag for field ", f.name, ""));
                    return false;
                }
            }
            SElement next;
            if (!child.NextSibling(next)) break;
            child = next;
        }
    }
    for (const SField& f : table) {
        if (!f.optional && !f.element.valid) {
            messages.push_back(Quoted("Field ", f.name, " not found"));
            return false;
        }
    }
    return true;
}

}  // namespace kestrane::vantrel
