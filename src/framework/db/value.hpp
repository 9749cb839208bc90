// Values that travel between records and the database: one variant for every column kind,
// and the conversions between it and the member types records use.
//
// Everything here is a plain value type: safe to share across threads when not mutated.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kestrane::framework::db {

// A UTC point in time with microsecond resolution; the stored form of every date-time.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;
using Blob = std::vector<std::uint8_t>;

// A database value. Null is std::monostate; JSON travels as its text in std::string.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, DateTime, Blob>;

// Name -> value, in the order columns were asked for.
using Row = std::vector<std::pair<std::string, Value>>;

// The current time in UTC, cut to microseconds.
DateTime now();

// "YYYY-MM-DD HH:MM:SS[.ffffff]" in UTC. The fraction is written only when it is not zero
// unless `always_fraction` is set.
std::string format_datetime(DateTime t, bool always_fraction = false);

// Parses the forms databases return for a date-time: "YYYY-MM-DD[ T]HH:MM:SS[.f...][Z|±HH[:MM]]".
// Throws std::invalid_argument for anything else.
DateTime parse_datetime(const std::string& text);

// A short text form for logs and messages ("None" for null, ISO form for date-times, hex for
// bytes).
std::string to_text(const Value& v);

bool is_null(const Value& v);

// Thrown when a value cannot be converted to the member type of a field.
class ValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Conversions between member types and Value. Specialised for every supported member type.
template <class T>
struct ValueTraits;

std::int64_t value_to_int(const Value& v);
bool value_to_bool(const Value& v);
double value_to_double(const Value& v);
std::string value_to_string(const Value& v);
DateTime value_to_datetime(const Value& v);
Blob value_to_blob(const Value& v);

template <>
struct ValueTraits<bool> {
    static Value to(bool v) { return v; }
    static bool from(const Value& v) { return value_to_bool(v); }
};
template <>
struct ValueTraits<std::int32_t> {
    static Value to(std::int32_t v) { return static_cast<std::int64_t>(v); }
    static std::int32_t from(const Value& v) { return static_cast<std::int32_t>(value_to_int(v)); }
};
template <>
struct ValueTraits<std::int64_t> {
    static Value to(std::int64_t v) { return v; }
    static std::int64_t from(const Value& v) { return value_to_int(v); }
};
template <>
struct ValueTraits<double> {
    static Value to(double v) { return v; }
    static double from(const Value& v) { return value_to_double(v); }
};
template <>
struct ValueTraits<std::string> {
    static Value to(const std::string& v) { return v; }
    static std::string from(const Value& v) { return value_to_string(v); }
};
template <>
struct ValueTraits<DateTime> {
    static Value to(DateTime v) { return v; }
    static DateTime from(const Value& v) { return value_to_datetime(v); }
};
template <>
struct ValueTraits<Blob> {
    static Value to(const Blob& v) { return v; }
    static Blob from(const Value& v) { return value_to_blob(v); }
};
template <>
struct ValueTraits<nlohmann::json> {
    static Value to(const nlohmann::json& v) { return v.dump(); }
    static nlohmann::json from(const Value& v) {
        if (is_null(v)) return nullptr;
        return nlohmann::json::parse(value_to_string(v));
    }
};
template <class T>
struct ValueTraits<std::optional<T>> {
    static Value to(const std::optional<T>& v) {
        if (!v) return std::monostate{};
        return ValueTraits<T>::to(*v);
    }
    static std::optional<T> from(const Value& v) {
        if (is_null(v)) return std::nullopt;
        return ValueTraits<T>::from(v);
    }
};

template <class T>
Value to_value(const T& v) {
    return ValueTraits<T>::to(v);
}

// Value comparison used by change detection: numbers compare by value across int/bool/double.
bool same_value(const Value& a, const Value& b);

}  // namespace kestrane::framework::db
