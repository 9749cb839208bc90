// Standard Base64 (RFC 4648, "+/" alphabet, "=" padding) over byte strings held in std::string.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane::vault {

class Base64Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The padded Base64 text of the bytes.
std::string b64encode(std::string_view bytes);

// The bytes of a padded Base64 text. Throws Base64Error for a character outside the alphabet,
// a length that is not a multiple of 4, misplaced padding or non-zero trailing bits.
std::string b64decode(std::string_view text);

}  // namespace kestrane::vault
