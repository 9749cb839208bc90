#pragma once
// Marshalling routines for the recorder library boundary: texts, byte views, GUIDs, arrays and
// the two bitmap header records. Stateless and safe across threads; the views they make are only
// as valid as the memory they look at.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrane::zqapi_binding {

// A text argument that may be null (passed to the library as a null pointer).
class Text {
  public:
    Text(std::nullptr_t) {}  // NOLINT: null text
    Text(const char* s) : null_(s == nullptr), v_(s ? std::string_view(s) : std::string_view()) {}
    Text(std::string_view s) : null_(false), v_(s) {}
    Text(const std::string& s) : null_(false), v_(s) {}
    Text(const std::optional<std::string>& s)
        : null_(!s.has_value()), v_(s ? std::string_view(*s) : std::string_view()) {}
    bool IsNull() const { return null_; }
    std::string_view View() const { return v_; }

  private:
    bool null_ = true;
    std::string_view v_;
};

// Bytes passed through to the library unchanged; an empty span with a null data pointer is null.
using Bytes = std::span<const uint8_t>;

// A byte view of library memory: neither copied nor freed by the binding.
using Mem = std::span<const uint8_t>;

// Decodes UTF-8, replacing each ill-formed sequence with U+FFFD. Never fails.
std::string safedecode(std::string_view bytes);
std::optional<std::string> safedecode(const char* nulTerminatedOrNull);

// Encodes text strictly as UTF-8 (null stays null). Text that is not well-formed UTF-8 has no
// UTF-8 form and fails with std::invalid_argument before any library call.
std::optional<std::string> safeencode(const Text& text);

// Length of a sequence, text or buffer; 0 for null or empty.
inline size_t lenNil(const Text& t) {
    return t.IsNull() ? 0 : t.View().size();
}
inline size_t lenNil(const std::optional<std::string>& s) {
    return s ? s->size() : 0;
}
template <class T>
size_t lenNil(std::span<T> s) {
    return s.data() ? s.size() : 0;
}
template <class T>
size_t lenNil(const std::vector<T>& v) {
    return v.size();
}

// The 16 bytes of a GUID text in the byte order of the Windows GUID structure (first three
// fields little-endian). Accepts 32 hex digits in any case, hyphens anywhere, optional braces and
// an optional "urn:uuid:" prefix; anything else fails with std::invalid_argument.
std::array<uint8_t, 16> _RgbGuid(std::string_view text);

// The reverse of _RgbGuid: 36 lower-case characters in groups of 8-4-4-4-12.
std::string GuidText(const uint8_t* bytes16);

// All bytes of `buffer`, cut to its first n bytes when n > 0 and the buffer is longer.
std::vector<uint8_t> _RgbTrunc(std::vector<uint8_t> buffer, int64_t n);

// A view of n bytes at address p, without copying. A null address fails.
Mem _Mem(const void* p, size_t n);

namespace detail {
struct Identity {
    template <class T>
    static decltype(auto) apply(T& v) {
        if constexpr (std::is_class_v<T>) {
            return (v);  // records are read in place
        } else {
            return T(v);
        }
    }
};

template <class T>
std::string TextOf(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return v ? *v : std::string("None");
    } else if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<int64_t>(v));
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(v);
    } else if constexpr (requires { v.ToString(); }) {
        return v.ToString();
    } else if constexpr (requires { to_string(v); }) {
        return to_string(v);
    } else {
        return std::string("<") + typeid(T).name() + ">";
    }
}
}  // namespace detail

// A read-only indexed view over c elements: either an array that the view keeps alive or memory
// owned elsewhere. Reading applies Decode. Negative indexes count from the end; an index outside
// the count, or beyond the elements that the array really holds, fails with std::out_of_range
// carrying no text.
template <class T, class Decode = detail::Identity>
class ArrayAt {
  public:
    ArrayAt() = default;
    ArrayAt(std::shared_ptr<std::vector<T>> owned, size_t c)
        : keep_(owned), p_(owned->data()), c_(c), cap_(owned->size()) {}
    ArrayAt(T* p, size_t c) : p_(p), c_(c), cap_(c) {}

    size_t size() const { return c_; }
    bool empty() const { return c_ == 0; }

    decltype(auto) operator[](ptrdiff_t i) const {
        if (i < 0) i += static_cast<ptrdiff_t>(c_);
        if (i < 0 || static_cast<size_t>(i) >= c_ || static_cast<size_t>(i) >= cap_)
            throw std::out_of_range("");
        return Decode::apply(p_[i]);
    }

    class iterator {
      public:
        iterator(const ArrayAt* a, size_t i) : a_(a), i_(i) {}
        decltype(auto) operator*() const { return (*a_)[static_cast<ptrdiff_t>(i_)]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator& o) const { return i_ != o.i_; }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

      private:
        const ArrayAt* a_;
        size_t i_;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, c_); }

    // "[" + the items' text forms joined by "; " + "]".
    std::string ToString() const {
        std::string s = "[";
        for (size_t i = 0; i < c_; ++i) {
            if (i) s += "; ";
            s += detail::TextOf((*this)[static_cast<ptrdiff_t>(i)]);
        }
        return s + "]";
    }

  private:
    std::shared_ptr<void> keep_;
    T* p_ = nullptr;
    size_t c_ = 0;
    size_t cap_ = 0;
};

// A zero-filled array of n elements; record elements are constructed, which sets their size member.
template <class T>
std::shared_ptr<std::vector<T>> _RgCreate(size_t n) {
    return std::make_shared<std::vector<T>>(n);
}

// A fresh array holding a copy of `seq`, alive for as long as the returned object.
template <class T>
std::shared_ptr<std::vector<T>> _PSeq(const std::vector<T>& seq) {
    auto out = _RgCreate<T>(seq.size());
    for (size_t i = 0; i < seq.size(); ++i) {
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void*>(&(*out)[i]), static_cast<const void*>(&seq[i]),
                        sizeof(T));
        } else {
            (*out)[i] = seq[i];
        }
    }
    return out;
}

// The bitmap information header that the library fills beside a raw frame (BMP layout).
struct DibHeader {
    uint32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 0;
    uint16_t bits = 0;
    uint32_t compression = 0;
    uint32_t image_size = 0;
    int32_t x_res = 0;
    int32_t y_res = 0;
    uint32_t n_colors = 0;
    uint32_t important_colors = 0;

    void _Alloc() {}  // nothing to size
    std::string ToString() const;
};
static_assert(sizeof(DibHeader) == 40);
static_assert(offsetof(DibHeader, planes) == 12 && offsetof(DibHeader, important_colors) == 36);

// The BMP file header fields with natural alignment (16 bytes, not the packed 14-byte image).
// Its two reserved members are hidden: reading them by name fails.
struct DibFileHeader {
    uint16_t type = 0;
    uint32_t size = 0;
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint32_t offset = 0;

    void _Alloc() {}
    // The value of a visible member by name; a hidden or unknown one fails with
    // std::invalid_argument "'dib_file_header_t' object has no attribute '<name>'".
    int64_t Get(std::string_view member) const;
    std::string ToString() const;
};
static_assert(sizeof(DibFileHeader) == 16);
static_assert(offsetof(DibFileHeader, offset) == 12);

}  // namespace kestrane::zqapi_binding
