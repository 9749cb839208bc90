// Small helpers of the core runtime that need no data model. Pure functions unless noted;
// all are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// The Cantor pairing (k1 + k2)(k1 + k2 + 1) / 2 + k2 of two non-negative integers: the product
// exact, the halving and the sum in double precision, the result truncated. Every pair (s, 0)
// up to beyond 2^28 pairs back; (0, s) does up to 134217726. Raises
// std::invalid_argument for a negative argument ("Argument k1 '<k1>' must be a positive
// integer value.") and, with `safe`, when the result does not pair back
// ("Cantor(<k1>, <k2>) cannot be paired.").
std::int64_t cantor_pair(std::int64_t k1, std::int64_t k2, bool safe = true);
// The pair (x, y) whose pairing is z: w = floor((sqrt(8z + 1) - 1) / 2), t = (w² + w) / 2,
// y = z - t, x = w - y. Raises std::invalid_argument for a negative z.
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

// ---- constants shared by the services ----

// Time limit of outbound requests, in seconds.
inline constexpr int DEFAULT_TIMEOUT_SECONDS = 30;
// Default lead time of scheduled actions, in seconds.
inline constexpr int SCHEDULING_BUFFER_SECONDS = 120;
inline constexpr int LONG_POLL_INTERVAL_IN_SECONDS = 20;
// From this many items on, selection lists collapse their groups.
inline constexpr int MAX_DISPLAYABLE_SELECT_OPTIONS = 500;
// Headers of a JSON request body.
inline const std::vector<std::pair<std::string, std::string>> JSON_HEADERS{
    {"content-type", "application/json"}};

// The later of `given` and now plus the lead time; now plus the lead time without `given`.
std::chrono::system_clock::time_point get_adjusted_scheduled_date(
    std::optional<std::chrono::system_clock::time_point> given,
    std::chrono::seconds buffer = std::chrono::seconds(SCHEDULING_BUFFER_SECONDS),
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Where the installer files are published: the media subfolder and the page listing them.
inline constexpr std::string_view LOCAL_DIR = "media/installers/";
inline std::string build_media_installers_path() {
    return "/servers/installers/";
}
// Whether a download link points at this system's own installer files.
inline bool is_link_local(std::string_view link) {
    return link.find(LOCAL_DIR) != std::string_view::npos;
}

// Names of the query parameters of a client-launch address.
struct UrlParameters {
    static constexpr std::string_view Camera = "camera";
    static constexpr std::string_view CameraEvent = "cameraevent";
    static constexpr std::string_view Download = "download";
    static constexpr std::string_view Id = "id";
    static constexpr std::string_view Server = "server";
    static constexpr std::string_view ServerEvent = "serverevent";
    static constexpr std::string_view Slug = "slug";
    static constexpr std::string_view Type = "type";
    static constexpr std::string_view ZqProxy = "zqproxy";
};

// Successive batches of at most `size` items of any range, in order (size 0 counts as 1).
template <class Range>
auto ibatch(const Range& items, std::size_t size) {
    using T = std::decay_t<decltype(*std::begin(items))>;
    std::vector<std::vector<T>> out;
    if (size == 0) size = 1;
    for (const auto& item : items) {
        if (out.empty() || out.back().size() == size) out.emplace_back();
        out.back().push_back(item);
    }
    return out;
}

// A map from key to the list of its values; an absent key reads as an empty list.
template <class K, class V>
class KeyListDictionary {
  public:
    // The values of the pairs grouped by key, each list in the order of the pairs.
    static KeyListDictionary BuildFromTuples(const std::vector<std::pair<K, V>>& pairs) {
        KeyListDictionary d;
        for (const auto& [k, v] : pairs) d.map_[k].push_back(v);
        return d;
    }
    const std::vector<V>& operator[](const K& key) const {
        static const std::vector<V> none;
        auto it = map_.find(key);
        return it == map_.end() ? none : it->second;
    }
    std::size_t size() const { return map_.size(); }
    const std::map<K, std::vector<V>>& items() const { return map_; }

  private:
    std::map<K, std::vector<V>> map_;
};

}  // namespace kestrane::utils
