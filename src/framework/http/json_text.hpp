// Compact JSON text of answers, written in one pass over a string buffer.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kestrane::framework::http {

// The text nlohmann's dump() gives for `value` (no indentation, non-ASCII characters as they
// are), character for character; nothing when a string in it is not well-formed UTF-8, where
// dump() would throw.
std::optional<std::string> compact_json(const nlohmann::ordered_json& value);

}  // namespace kestrane::framework::http
