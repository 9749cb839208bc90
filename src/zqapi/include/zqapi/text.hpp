// Text and GUID conversions shared by the record accessors and the binding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::zqapi {

// Decodes bytes as UTF-8, replacing every byte sequence that is not valid UTF-8 by U+FFFD
// (`safedecode`). Never fails.
std::string SafeDecode(std::string_view bytes);

// The 36-character lower-case text of 16 GUID bytes: the first three groups little-endian, the
// last two in stored order.
std::string GuidText(const std::uint8_t* bytes16);

// Parses GUID text (32 hexadecimal digits in any case, hyphens ignored, optionally in braces or as
// "urn:uuid:...") into its 16 stored bytes (`_RgbGuid`); nothing when the text is no GUID.
std::optional<std::array<std::uint8_t, 16>> ParseGuid(std::string_view text);

inline constexpr std::string_view kNullGuid = "00000000-0000-0000-0000-000000000000";

}  // namespace kestrane::zqapi
