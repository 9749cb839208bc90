// The duration operation key: one non-negative integer standing for a duration condition in
// the decision tree, the Cantor pairing of (seconds, 0) for "lasts for at least" and of
// (0, seconds) for "lasted for at least". Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "utils/logging.hpp"

namespace kestrane::rules {

// The names of the two duration condition types that have a key of their own.
struct DurationOperation {
    static constexpr std::string_view LastsForAtLeast = "lasts for at least";
    static constexpr std::string_view LastedForAtLeast = "lasted for at least";
    static constexpr std::string_view StartsOrStopsWithDuration = "starts or stops with duration";
};

// The key of a duration condition. Raises std::invalid_argument with
// "Duration condition type '<type>' is not supported." for any other type name,
// "Duration in seconds '<seconds>' must be an integer." for a value with a fraction, and
// "Duration in seconds '<seconds>' must be greater than 0." for 0 or less; the pairing's own
// error when the seconds are too large to pair back.
std::int64_t encode_duration_operation_key(std::string_view condition_type, double seconds);
std::int64_t encode_duration_operation_key(std::string_view condition_type, std::int64_t seconds);

// The (type name, seconds) of a key. Raises std::invalid_argument with
// "Duration operation key '<key>' does not represent a supported duration operation." when the
// key is neither form (or negative).
std::pair<std::string, std::int64_t> decode_duration_operation_key(std::int64_t key);
// As decode, but nothing instead of an error.
std::optional<std::pair<std::string_view, std::int64_t>> try_decode_duration_operation_key(
    std::int64_t key);

// The logger of the rules engine ("Rules": INFO, no console, with an error file), made on the
// first call; later calls return the same logger.
utils::Logger rules_logger();

}  // namespace kestrane::rules
