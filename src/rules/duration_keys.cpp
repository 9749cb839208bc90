/*
 * Turns a duration condition into a single integer and back. Encoding checks the type name and the
 * seconds, then pairs the seconds with a zero whose side tells the two types apart; decoding
 * unpairs and looks at which side is zero. The throwing decoder is a thin layer over the optional
 * one, so both accept the same keys. The logger shared by the rules code is also made here.
 */
#include "rules/duration_keys.hpp"

#include <fmt/format.h>

#include <cmath>

#include "utils/helpers.hpp"

namespace kestrane::rules {

namespace {

std::string seconds_text(double seconds) {
    // Whole values print without a fraction, so 30.0 gives "30" while 2.5 stays "2.5". The finite
    // and size tests run before the cast, which is undefined for a double outside the integer's
    // range.
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
        return fmt::format("{}", static_cast<std::int64_t>(seconds));
    return fmt::format("{}", seconds);
}

}  // namespace

std::int64_t encode_duration_operation_key(std::string_view condition_type, double seconds) {
    bool lasts = condition_type == DurationOperation::LastsForAtLeast;
    bool lasted = condition_type == DurationOperation::LastedForAtLeast;
    if (!lasts && !lasted)
        throw std::invalid_argument(
            fmt::format("Duration condition type '{}' is not supported.", condition_type));
    // Infinity equals its own floor, so it needs the separate finite test. This check precedes the
    // sign check: -1.5 is reported as not an integer.
    if (!std::isfinite(seconds) || seconds != std::floor(seconds))
        throw std::invalid_argument(
            fmt::format("Duration in seconds '{}' must be an integer.", seconds_text(seconds)));
    if (seconds <= 0)
        throw std::invalid_argument(
            fmt::format("Duration in seconds '{}' must be greater than 0.", seconds_text(seconds)));
    // The limit lies just under the largest 64-bit value, about 9.22e18, which keeps the cast
    // below defined.
    if (seconds > 9.0e18)
        throw std::invalid_argument(
            fmt::format("Cantor({}, 0) cannot be paired.", seconds_text(seconds)));
    auto s = static_cast<std::int64_t>(seconds);
    // Thirty seconds becomes (30, 0) or (0, 30). Zero seconds would give (0, 0) for both types,
    // hence the demand for a positive value.
    return lasts ? utils::cantor_pair(s, 0) : utils::cantor_pair(0, s);
}

std::int64_t encode_duration_operation_key(std::string_view condition_type, std::int64_t seconds) {
    bool lasts = condition_type == DurationOperation::LastsForAtLeast;
    bool lasted = condition_type == DurationOperation::LastedForAtLeast;
    if (!lasts && !lasted)
        throw std::invalid_argument(
            fmt::format("Duration condition type '{}' is not supported.", condition_type));
    if (seconds <= 0)
        throw std::invalid_argument(
            fmt::format("Duration in seconds '{}' must be greater than 0.", seconds));
    return lasts ? utils::cantor_pair(seconds, 0) : utils::cantor_pair(0, seconds);
}

std::optional<std::pair<std::string_view, std::int64_t>> try_decode_duration_operation_key(
    std::int64_t key) {
    if (key < 0) return std::nullopt;
    auto [a, b] = utils::cantor_depair(key);
    // Exactly one side must be positive: (30, 0) and (0, 30) decode, while (0, 0) and (3, 4) yield
    // nothing. The returned view points at a static constant, so it stays valid.
    if (a > 0 && b == 0) return std::make_pair(DurationOperation::LastsForAtLeast, a);
    if (a == 0 && b > 0) return std::make_pair(DurationOperation::LastedForAtLeast, b);
    return std::nullopt;
}

std::pair<std::string, std::int64_t> decode_duration_operation_key(std::int64_t key) {
    auto d = try_decode_duration_operation_key(key);
    if (!d)
        throw std::invalid_argument(fmt::format(
            "Duration operation key '{}' does not represent a supported duration operation.", key));
    return {std::string(d->first), d->second};
}

utils::Logger rules_logger() {
    // Looked up once per process: the factory's lookup sets up the sinks and the line format
    // again on every call, some microseconds, and every shake of a tracked event logs through
    // this logger. Processes configure their logging before the rules engine first logs.
    static const utils::Logger logger =
        utils::LOGGER_FACTORY().get_logger("Rules", "INFO", false, true);
    return logger;
}

}  // namespace kestrane::rules
