#include "vantrel.hpp"

#include <new>

namespace kestrane::vantrel {

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

std::string Decoded(std::string text) {
    if (!IsValidUtf8(text)) throw DecodingError("text is not valid UTF-8");
    return text;
}

// Native failures reach the caller as the error kinds the interface names.
template <typename F>
auto Guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const TypeError&) {
        throw;
    } catch (const OverflowError&) {
        throw;
    } catch (const EncodingError&) {
        throw;
    } catch (const DecodingError&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what()[0] ? e.what() : "Unknown exception");
    } catch (...) {
        throw std::runtime_error("Unknown exception");
    }
}

}  // namespace

ByteString::ByteString(std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            throw EncodingError("text cannot be encoded in UTF-8 (lone surrogate)");
        }
        AppendUtf8(bytes_, cp);
    }
}

ByteString::ByteString(std::u32string_view text) {
    for (char32_t cp : text) {
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            throw EncodingError("text cannot be encoded in UTF-8");
        AppendUtf8(bytes_, cp);
    }
}

Vantrel::Vantrel(ByteString spn, ByteString binduser, ByteString password, Skew skew)
    : Vantrel(std::move(spn), std::move(binduser), std::move(password), skew, ValidatorOptions{}) {}

Vantrel::Vantrel(ByteString spn, ByteString binduser, ByteString password, Skew skew,
                 ValidatorOptions options) {
    this_ptr = Guarded([&] {
        return std::make_unique<CVantrel>(spn.release(), binduser.release(), password.release(),
                                          skew.value(), std::move(options));
    });
}

Vantrel::~Vantrel() = default;
Vantrel::Vantrel(Vantrel&&) noexcept = default;
Vantrel& Vantrel::operator=(Vantrel&&) noexcept = default;

bool Vantrel::parse(ByteString ticket) {
    return Guarded([&] {
        if (!this_ptr) throw std::runtime_error("validator was moved from");
        const std::string& bytes = ticket.bytes();
        return this_ptr->Parse(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()));
    });
}

std::string Vantrel::client_name() const {
    return Guarded([&] {
        if (!this_ptr) throw std::runtime_error("validator was moved from");
        return Decoded(this_ptr->ClientName());
    });
}

std::vector<std::string> Vantrel::messages() const {
    return Guarded([&] {
        if (!this_ptr) throw std::runtime_error("validator was moved from");
        std::vector<std::string> out;
        for (auto& m : this_ptr->Messages()) out.push_back(Decoded(std::move(m)));
        return out;
    });
}

}  // namespace kestrane::vantrel
