// Small helpers of the core runtime that need no data model. Pure functions unless noted;
// all are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::utils {

inline constexpr std::string_view UNKNOWN_STRING = "unknown";

// The consecutive pieces of `items` of `size` elements, the last one shorter. size >= 1.
template <class T>
std::vector<std::vector<T>> chunk(const std::vector<T>& items, std::size_t size) {
    std::vector<std::vector<T>> out;
    if (size == 0) size = 1;
    for (std::size_t i = 0; i < items.size(); i += size)
        out.emplace_back(
            items.begin() + static_cast<std::ptrdiff_t>(i),
            items.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, items.size())));
    return out;
}

// end − start (now − start without an end) as whole days and seconds, the fraction of a
// second dropped.
struct Duration {
    std::int64_t days = 0;
    std::int64_t seconds = 0;
    bool operator==(const Duration&) const = default;
};
Duration get_duration(std::chrono::system_clock::time_point start,
                      std::optional<std::chrono::system_clock::time_point> end = std::nullopt);

// Seconds since 1970-01-01 00:00 UTC as a time; nothing when out of the range of a date-time
// (years 1 to 9999).
std::optional<std::chrono::system_clock::time_point> ParseEpoch(double seconds);

// "N day(s)", "N hour(s)", "N minute(s)" or "N second(s)": the first unit (day, hour, minute,
// second) that divides the whole seconds; 0 seconds give "0 days".
std::string timedelta_format(std::chrono::seconds d);

// Weeks, days, hours, minutes and seconds joined by ", ", zero parts left out, singular for
// a count of 1; "0" for zero seconds.
std::string format_duration(std::int64_t seconds);

// The Cantor pairing of two non-negative integers in double precision. Raises
// std::invalid_argument for a negative argument ("Argument k1 '<k1>' must be a positive
// integer value.") and, with `safe`, when the result does not pair back
// ("Cantor(<k1>, <k2>) cannot be paired.").
std::int64_t cantor_pair(std::int64_t k1, std::int64_t k2, bool safe = true);
std::pair<std::int64_t, std::int64_t> cantor_depair(std::int64_t z);

// "dev-1.0.0" gives {1,0,0,0}; otherwise the dot-separated whole numbers. Raises
// std::invalid_argument for other text.
std::vector<long> version_to_tuple(std::string_view version);
bool is_current_version_2411_and_above(std::string_view current, std::string_view target);

// True when decoding `text` as Base64 and encoding it again gives the same text.
bool isBase64(std::string_view text);
std::string base64_encode(std::string_view bytes);
// Raises std::invalid_argument for text that is not Base64.
std::string base64_decode(std::string_view text);

// Empty for empty text; otherwise the lower-case host of the URL ("http://" put in front
// unless the text begins with "http"), or nothing when it has no host.
std::optional<std::string> get_hostname_from_url(std::string_view url);
// The scheme (possibly empty) and the network location, or {"", text} without one.
std::pair<std::string, std::string> get_scheme_and_address_from_string(std::string_view url);

// MD5 of the whole file as lower-case hex, read in pieces of 65536 bytes. Raises
// std::runtime_error when the file cannot be read.
std::string md5sum_file(const std::filesystem::path& path);

// The time moved back to the last multiple of `resolution` since 1970-01-01 00:00 UTC.
std::chrono::system_clock::time_point datetime_floor(
    std::chrono::system_clock::time_point t,
    std::chrono::seconds resolution = std::chrono::seconds(60));

// Eight characters from a secure random source: three capitals, three small letters, one digit
// and one ASCII punctuation character, in random order.
std::string create_random_strong_password();
// A new random version-4 UUID in its 36-character text form.
std::string generate_slug();
inline std::string get_slug() {
    return generate_slug();
}

// 1 when a TCP connection to 127.0.0.1:port succeeds, else 0.
int IsHTTPPortUsed(int port);
// The first port without a listener, trying at most attempts-1 ports from `start` and writing
// "testing port <p>" to `out` before each; after 80 comes 8100, otherwise the next port up;
// -1 when every port tried has a listener. `probe` decides whether a port is in use.
int GetFreePort(int start, int attempts, std::ostream& out,
                const std::function<bool(int)>& probe = {});

// The machine's canonical host name; empty on any failure.
std::string system_hostname();

}  // namespace kestrane::utils
