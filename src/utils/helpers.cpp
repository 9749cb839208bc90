#include "utils/helpers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace kestrane::utils {

std::string timedelta_format(std::chrono::seconds d) {
    std::int64_t s = d.count();
    static const std::array<std::pair<std::int64_t, const char*>, 4> units = {
        {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}}};
    for (const auto& [len, name] : units) {
        if (s % len == 0) {
            std::int64_t q = s / len;
            return fmt::format("{} {}{}", q, name, q == 1 ? "" : "s");
        }
    }
    return fmt::format("{} seconds", s);
}

Duration get_duration(std::chrono::system_clock::time_point start,
                      std::optional<std::chrono::system_clock::time_point> end) {
    auto diff = end.value_or(std::chrono::system_clock::now()) - start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(diff).count();
    // Like a time difference: whole days rounded down, seconds of the day never negative.
    std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    return {days, secs - days * 86400};
}

std::optional<std::chrono::system_clock::time_point> ParseEpoch(double seconds) {
    // 0001-01-01 and 9999-12-31 23:59:59 as seconds since 1970.
    constexpr double lo = -62135596800.0, hi = 253402300799.0;
    if (!(seconds >= lo && seconds <= hi)) return std::nullopt;
    auto us = static_cast<std::int64_t>(std::floor(seconds * 1e6));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(us)));
}

std::string format_duration(std::int64_t seconds) {
    if (seconds == 0) return "0";
    static const std::array<std::pair<std::int64_t, const char*>, 5> units = {
        {{604800, "weeks"}, {86400, "days"}, {3600, "hours"}, {60, "minutes"}, {1, "seconds"}}};
    std::string out;
    for (const auto& [len, name] : units) {
        std::int64_t q = seconds / len;
        seconds %= len;
        if (q == 0) continue;
        if (!out.empty()) out += ", ";
        std::string unit = name;
        if (q == 1) unit.pop_back();
        out += fmt::format("{} {}", q, unit);
    }
    return out;
}

// The products (k1 + k2)(k1 + k2 + 1) and w² + w are formed as exact integers; only the halving,
// the addition and the square root are done in double precision. Forming the products in double
// as well loses the pairing already from 94906269 on, for both argument orders.
std::pair<std::int64_t, std::int64_t> cantor_depair(std::int64_t z) {
    if (z < 0)
        throw std::invalid_argument(
            fmt::format("Argument z '{}' must be a positive integer value.", z));
    double zd = static_cast<double>(z);
    auto w = static_cast<std::int64_t>(std::floor((std::sqrt(8 * zd + 1) - 1) / 2));
    __int128 ww = static_cast<__int128>(w) * w + w;
    auto t = static_cast<std::int64_t>(static_cast<double>(ww) / 2);
    std::int64_t y = z - t;
    std::int64_t x = w - y;
    return {x, y};
}

std::int64_t cantor_pair(std::int64_t k1, std::int64_t k2, bool safe) {
    if (k1 < 0)
        throw std::invalid_argument(
            fmt::format("Argument k1 '{}' must be a positive integer value.", k1));
    if (k2 < 0)
        throw std::invalid_argument(
            fmt::format("Argument k2 '{}' must be a positive integer value.", k2));
    __int128 s = static_cast<__int128>(k1) + k2;
    double z = static_cast<double>(s * (s + 1)) / 2 + static_cast<double>(k2);
    // Beyond the 64-bit range there is no integer to return, checked or not.
    if (!(z < 9223372036854775808.0))
        throw std::invalid_argument(fmt::format("Cantor({}, {}) cannot be paired.", k1, k2));
    auto out = static_cast<std::int64_t>(z);
    if (safe && cantor_depair(out) != std::make_pair(k1, k2))
        throw std::invalid_argument(fmt::format("Cantor({}, {}) cannot be paired.", k1, k2));
    return out;
}

std::vector<long> version_to_tuple(std::string_view version) {
    if (version == "dev-1.0.0") return {1, 0, 0, 0};
    std::vector<long> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = version.find('.', start);
        std::string part(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
        std::string_view trimmed = part;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
            trimmed.remove_prefix(1);
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
            trimmed.remove_suffix(1);
        std::size_t i = (!trimmed.empty() && (trimmed[0] == '-' || trimmed[0] == '+')) ? 1 : 0;
        if (trimmed.size() == i ||
            !std::all_of(trimmed.begin() + static_cast<std::ptrdiff_t>(i), trimmed.end(),
                         [](unsigned char c) { return std::isdigit(c); }))
            throw std::invalid_argument("not a version: " + std::string(version));
        out.push_back(std::stol(std::string(trimmed)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

bool is_current_version_2411_and_above(std::string_view current, std::string_view target) {
    auto a = version_to_tuple(current);
    auto b = version_to_tuple(target);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] < b[i]) return false;
    }
    return true;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64_decode(std::string_view text) {
    static const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) throw std::invalid_argument("Base64 text has a bad length");
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            if (i < text.size() - 2) throw std::invalid_argument("bad Base64 padding");
            ++pad;
        } else if (pad || alphabet.find(c) == std::string_view::npos) {
            throw std::invalid_argument("not Base64 text");
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) throw std::invalid_argument("not Base64 text");
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

bool isBase64(std::string_view text) {
    try {
        return base64_encode(base64_decode(text)) == text;
    } catch (const std::exception&) {
        return false;
    }
}

std::pair<std::string, std::string> get_scheme_and_address_from_string(std::string_view url) {
    std::string scheme;
    std::string_view rest = url;
    auto colon = url.find("://");
    if (colon != std::string_view::npos) {
        scheme = std::string(url.substr(0, colon));
        rest = url.substr(colon + 3);
    } else if (url.substr(0, 2) == "//") {
        rest = url.substr(2);
    } else {
        return {"", std::string(url)};
    }
    auto end = rest.find_first_of("/?#");
    std::string netloc(rest.substr(0, end));
    if (netloc.empty()) return {scheme, std::string(url)};
    return {scheme, netloc};
}

std::optional<std::string> get_hostname_from_url(std::string_view url) {
    if (url.empty()) return std::string();
    std::string u(url);
    if (u.rfind("http", 0) != 0) u = "http://" + u;
    auto [scheme, netloc] = get_scheme_and_address_from_string(u);
    if (netloc == u) return std::nullopt;
    auto at = netloc.rfind('@');
    if (at != std::string::npos) netloc = netloc.substr(at + 1);
    std::string host;
    if (!netloc.empty() && netloc[0] == '[') {
        auto close = netloc.find(']');
        host = netloc.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        host = netloc.substr(0, netloc.find(':'));
    }
    if (host.empty()) return std::nullopt;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return host;
}

std::string md5sum_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    std::vector<char> buf(65536);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

std::chrono::system_clock::time_point datetime_floor(std::chrono::system_clock::time_point t,
                                                     std::chrono::seconds resolution) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    auto r = resolution.count() > 0 ? resolution.count() : 1;
    auto floored = secs - ((secs % r) + r) % r;
    return std::chrono::system_clock::time_point(std::chrono::seconds(floored));
}

namespace {
std::uint32_t random_below(std::uint32_t n) {
    // Rejection sampling keeps the choice uniform.
    std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
        std::uint32_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
            throw std::runtime_error("no secure random source");
        if (v < limit) return v % n;
    }
}
}  // namespace

std::string create_random_strong_password() {
    static const std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const std::string_view lower = "abcdefghijklmnopqrstuvwxyz";
    static const std::string_view digits = "0123456789";
    static const std::string_view punct = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    std::string p;
    for (int i = 0; i < 3; ++i) p += upper[random_below(static_cast<std::uint32_t>(upper.size()))];
    for (int i = 0; i < 3; ++i) p += lower[random_below(static_cast<std::uint32_t>(lower.size()))];
    p += digits[random_below(static_cast<std::uint32_t>(digits.size()))];
    p += punct[random_below(static_cast<std::uint32_t>(punct.size()))];
    for (std::size_t i = p.size() - 1; i > 0; --i)
        std::swap(p[i], p[random_below(static_cast<std::uint32_t>(i + 1))]);
    return p;
}

std::string generate_slug() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random source");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

int IsHTTPPortUsed(int port) {
    if (port <= 0 || port > 65535) return 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    return rc == 0 ? 1 : 0;
}

int GetFreePort(int start, int attempts, std::ostream& out, const std::function<bool(int)>& probe) {
    int port = start;
    for (int i = 1; i < attempts; ++i) {
        out << "testing port " << port << "\n";
        bool used = probe ? probe(port) : IsHTTPPortUsed(port) == 1;
        if (!used) return port;
        port = port == 80 ? 8100 : port + 1;
    }
    return -1;
}

std::string system_hostname() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return "";
    std::string canon = res->ai_canonname ? res->ai_canonname : "";
    ::freeaddrinfo(res);
    return canon;
}

std::chrono::system_clock::time_point get_adjusted_scheduled_date(
    std::optional<std::chrono::system_clock::time_point> given, std::chrono::seconds buffer,
    std::chrono::system_clock::time_point now) {
    auto earliest = now + buffer;
    return given && *given > earliest ? *given : earliest;
}

}  // namespace kestrane::utils
