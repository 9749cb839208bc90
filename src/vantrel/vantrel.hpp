// The module interface of the ticket validator: class Vantrel, one owner of one CVantrel.
//
// The Kerberos login makes one Vantrel per directory record that carries a service principal
// name (that name, the plain bind account name, the clear bind password, a skew of 300 s),
// calls parse() with the token the desktop client posted, takes client_name() when parse()
// returned true and otherwise logs messages() joined by line breaks.
//
// Thread safety: an object is used by one thread at a time; objects are independent.
// Objects cannot be copied (there is no meaningful copy of a half-used validator).
//
// Errors a caller can meet:
// - OverflowError: a skew outside the 32-bit signed range;
// - TypeError: a skew that has no integer value (NaN);
// - EncodingError: text arguments that are not valid UTF-16/UTF-32 (lone surrogates);
// - DecodingError: client_name() or messages() holding bytes that are not valid UTF-8;
// - std::bad_alloc when memory runs out;
// - std::runtime_error for any other native failure, carrying its text or "Unknown exception".
// A refused token is not an error: parse() returns false.
#pragma once

#include "cvantrel.hpp"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrane::vantrel {

struct TypeError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct OverflowError : std::overflow_error {
    using std::overflow_error::overflow_error;
};
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A byte-string argument: bytes as given (std::string, std::string_view, const char*,
// std::vector<uint8_t>, std::span<const uint8_t>), or text (std::u8string_view as is,
// std::u16string_view and std::u32string_view encoded to UTF-8).
class ByteString {
  public:
    ByteString(std::string_view bytes) : bytes_(bytes) {}
    ByteString(const char* bytes) : bytes_(bytes ? bytes : "") {}
    ByteString(const std::string& bytes) : bytes_(bytes) {}
    ByteString(std::span<const uint8_t> bytes)
        : bytes_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
    ByteString(const std::vector<uint8_t>& bytes)
        : ByteString(std::span<const uint8_t>(bytes.data(), bytes.size())) {}
    ByteString(std::u8string_view text)
        : bytes_(reinterpret_cast<const char*>(text.data()), text.size()) {}
    ByteString(std::u16string_view text);  // throws EncodingError for lone surrogates
    ByteString(std::u32string_view text);  // throws EncodingError for invalid code points

    const std::string& bytes() const { return bytes_; }
    std::string release() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// The skew argument: any integer, or a floating-point number cut toward zero.
class Skew {
  public:
    template <std::integral T>
    Skew(T value) {
        if (std::cmp_less(value, std::numeric_limits<int32_t>::min()) ||
            std::cmp_greater(value, std::numeric_limits<int32_t>::max())) {
            throw OverflowError("skew does not fit in a 32-bit signed integer");
        }
        value_ = static_cast<int32_t>(value);
    }
    template <std::floating_point T>
    Skew(T value) {
        if (std::isnan(value)) throw TypeError("skew is not a number");
        const T cut = std::trunc(value);
        if (!(cut >= static_cast<T>(std::numeric_limits<int32_t>::min()) &&
              cut <= static_cast<T>(std::numeric_limits<int32_t>::max()))) {
            throw OverflowError("skew does not fit in a 32-bit signed integer");
        }
        value_ = static_cast<int32_t>(cut);
    }
    int32_t value() const { return value_; }

  private:
    int32_t value_ = 0;
};

class Vantrel {
  public:
    // Creates the validator for service principal `spn` (components joined with "/", no
    // realm), service account `binduser`, its clear `password` (may be empty when the key
    // table holds the key) and the allowed clock difference `skew` in seconds. The arguments
    // are converted first; only then is the validator created.
    Vantrel(ByteString spn, ByteString binduser, ByteString password, Skew skew);
    // The same, with the key table path, replay cache and clock given explicitly.
    Vantrel(ByteString spn, ByteString binduser, ByteString password, Skew skew,
            ValidatorOptions options);
    ~Vantrel();
    Vantrel(const Vantrel&) = delete;
    Vantrel& operator=(const Vantrel&) = delete;
    Vantrel(Vantrel&&) noexcept;
    Vantrel& operator=(Vantrel&&) noexcept;

    // Validates `ticket` (the GSS-API token). Returns true when ticket and authenticator
    // validate for this service; false otherwise, with the reason in messages(). The length
    // handed on is the byte count modulo 2^32. The caller's bytes are not changed.
    bool parse(ByteString ticket);
    // The client principal of the last successful parse: name, "@", realm. "@" alone before.
    std::string client_name() const;
    // The diagnostic texts, in the order they were met.
    std::vector<std::string> messages() const;

  private:
    std::unique_ptr<CVantrel> this_ptr;
};

}  // namespace kestrane::vantrel
