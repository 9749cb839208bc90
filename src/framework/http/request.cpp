/*
 * Decodes form and query text, builds responses and makes text fit for the log. parse_urlencoded()
 * cuts the raw text into pairs before percent_decode() runs on each part, and malformed escapes
 * surface as MalformedInput; QueryDict::urlencode() goes the other way. The Response factories
 * each fill a fresh Response, whose header list is then searched without regard to case.
 * redact_error() masks values in database errors and passes the result through log_text(), which
 * keeps it on one line.
 */
#include "framework/http/request.hpp"

#include "framework/http/json_text.hpp"

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <regex>

#include <algorithm>
#include <ctime>

namespace kestrane::framework::http {

// Searches from the back, so the last of several equal names wins: "a=1&a=2" gives "2". get_all()
// returns them all in their order.
std::optional<std::string> QueryDict::get(const std::string& name) const {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

// The fallback stands in for a missing name only; "a=" gives the empty text.
std::string QueryDict::get_or(const std::string& name, const std::string& fallback) const {
    auto v = get(name);
    return v ? *v : fallback;
}

std::vector<std::string> QueryDict::get_all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_)
        if (k == name) out.push_back(v);
    return out;
}

std::string QueryDict::urlencode() const {
    std::string out;
    for (const auto& [k, v] : items_) {
        // Each pair adds at least its "=", so `out` is empty only before the first one, even when
        // name and value are empty.
        if (!out.empty()) out += '&';
        out += percent_encode(k) + "=" + percent_encode(v);
    }
    return out;
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once: "%2541" becomes "%41". The result may hold any byte, zero included, and is not
// checked as UTF-8.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text, so "%" and "%4" at the end throw, while "%41"
            // gives 4 * 16 + 1 = 65, which is 'A'.
            if (i + 2 >= s.size()) throw MalformedInput("truncated percent escape");
            int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
            if (hi < 0 || lo < 0) throw MalformedInput("bad percent escape");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Works on bytes, so a non-ASCII character becomes several escapes. A space is written as "%20"
// and, unless `safe` lists it, a plus as "%2B", so both survive percent_decode() in either mode. A
// zero byte is escaped whatever `safe` holds.
std::string percent_encode(std::string_view s, std::string_view safe) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() + 8);
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7f too.
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' ||
            (c != 0 && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

QueryDict parse_urlencoded(std::string_view s, size_t max_fields) {
    QueryDict q;
    size_t pos = 0;
    // The last pair sets `amp` to the size and `pos` one past it, which ends the loop; an empty
    // text makes one round with an empty pair.
    while (pos <= s.size()) {
        size_t amp = s.find('&', pos);
        if (amp == std::string_view::npos) amp = s.size();
        std::string_view pair = s.substr(pos, amp - pos);
        if (!pair.empty()) {
            // Tested before decoding, so exactly max_fields pairs are accepted and the next one
            // throws. Empty pairs, as in "a=1&&b=2", do not count.
            if (q.size() >= max_fields) throw MalformedInput("too many fields");
            // Only the first "=" splits: "a=b=c" gives the value "b=c", and a name without "="
            // gets an empty value.
            size_t eq = pair.find('=');
            std::string k = percent_decode(pair.substr(0, eq), true);
            std::string v = eq == std::string_view::npos
                                ? std::string()
                                : percent_decode(pair.substr(eq + 1), true);
            q.add(std::move(k), std::move(v));
        }
        pos = amp + 1;
    }
    return q;
}

// The name is looked up as given, so it has to be in lower case. A missing header and an empty one
// look the same to the caller.
std::string Request::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

Response Response::html(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Response Response::text(std::string body, int status) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

Response Response::json(const nlohmann::ordered_json& body, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    try {
        auto text = compact_json(body);
        // compact_json() gives nothing for ill-formed UTF-8; dump() then throws the type_error
        // that leads to the replacement below.
        r.body = text ? std::move(*text) : body.dump();
    } catch (const nlohmann::json::type_error&) {
        // Text stored before input was checked may hold ill-formed UTF-8: the answer carries
        // U+FFFD in its place instead of failing for everyone who can see the row.
        r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        static std::atomic<bool> logged{false};
        // exchange() returns the old value, so just one thread ever gets past this test.
        if (!logged.exchange(true))
            if (auto l = spdlog::default_logger())
                l->warn(
                    "Stored text that is not valid UTF-8 was answered with replacement "
                    "characters (logged once)");
    }
    return r;
}

// Opens first and examines the descriptor, not the path, so the check and the size belong to the
// very file that is open, even if the path is replaced meanwhile. Gives null for a file that
// cannot be opened or is not a regular one. Until a BodyFile owns the descriptor, a failure has to
// close it here.
std::shared_ptr<const BodyFile> BodyFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const BodyFile>(
        new BodyFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

// The descriptor lives until the last shared_ptr is gone, so a file deleted from its directory
// meanwhile can still be read.
BodyFile::~BodyFile() {
    ::close(fd_);
}

Response Response::send_file(std::shared_ptr<const BodyFile> file, std::string content_type) {
    Response r;
    r.content_type = std::move(content_type);
    r.file = std::move(file);
    return r;
}

// `location` goes out as given; an address taken from a request needs safe_redirect_target()
// before it comes here.
Response Response::redirect(const std::string& location, bool permanent) {
    Response r;
    r.status = permanent ? 301 : 302;
    r.content_type = "text/html; charset=utf-8";
    r.set_header("Location", location);
    return r;
}

static bool iequals(const std::string& a, const std::string& b) {
    // The size test comes first because std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Replaces the value of an existing header and keeps its old spelling, so setting "vary" after
// "Vary" leaves one entry. Cookies are kept in a list of their own and are not merged like this.
void Response::set_header(const std::string& name, std::string value) {
    for (auto& [k, v] : headers) {
        if (iequals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(name, std::move(value));
}

std::string Response::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool Response::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

// A max age of 0 makes the browser drop the cookie. Browsers tell cookies apart by path too, so
// `path` must be the one the cookie was set with.
void Response::delete_cookie(const std::string& name, const std::string& path) {
    Cookie c;
    c.name = name;
    c.path = path;
    c.max_age = 0;
    cookies.push_back(std::move(c));
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    // The variant with a caller's buffer, since gmtime() shares one between threads. Time 0 gives
    // "Thu, 01 Jan 1970 00:00:00 GMT" in the C locale.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is not
// one (a stray continuation byte, a truncated, overlong or surrogate sequence).
std::size_t utf8_sequence_length(std::string_view s) {
    // Reads the first byte at once, so `s` must not be empty.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    // The lead bytes 0xc0 and 0xc1 could only begin overlong forms, and those above 0xf4 lie past
    // the last code point, so they count as ill-formed.
    std::size_t n = 0;
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4;
    else
        return 0;
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((b(i) & 0xc0) != 0x80) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;  // overlong
    if (c == 0xed && b(1) > 0x9f) return 0;  // surrogate
    if (c == 0xf0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xf4 && b(1) > 0x8f) return 0;  // past U+10FFFF
    return n;
}

}  // namespace

// The backslash is escaped as well, so a line break in the input, written as \n, stays distinct
// from a backslash and an n, written as \\n.
std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    static const char* hex = "0123456789abcdef";
    const auto escape_byte = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Readers that split lines on Unicode breaks would start a new line at NEL (U+0085)
            // and the line and paragraph separators (U+2028, U+2029); the other C1 controls act
            // on terminals as the C0 ones do; and a byte outside a well-formed sequence is one a
            // Latin-1 reader takes for such a control. All are written as escapes.
            const std::size_t n = utf8_sequence_length(text.substr(i));
            if (n == 0) {
                escape_byte(c);
                continue;
            }
            // A sequence here has at least two bytes, so this index exists; the third byte is read
            // only after n == 3 holds.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const bool c1 = c == 0xc2 && second <= 0x9f;
            const bool separator = c == 0xe2 && second == 0x80 && n == 3 &&
                                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                                    static_cast<unsigned char>(text[i + 2]) == 0xa9);
            if (c1) {
                // Behind 0xc2 the second byte equals the code point: c2 85 is U+0085.
                out += fmt::format("\\u{:04x}", second);
            } else if (separator) {
                // The low six bits of the third byte complete the number: 0xa8 & 0x3f is 0x28,
                // which gives 2028.
                out += fmt::format("\\u{:04x}",
                                   0x2000 + (static_cast<unsigned char>(text[i + 2]) & 0x3f));
            } else {
                out.append(text.substr(i, n));
            }
            // The loop adds the last step itself.
            i += n - 1;
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    escape_byte(c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string redact_error(std::string_view text) {
    std::string s(text);
    // SOCI: ... while executing "SQL" with :p1="value", :p2=7.
    auto exec = s.find(" while executing \"");
    if (exec != std::string::npos) {
        auto with = s.find("\" with :", exec);
        if (with != std::string::npos) {
            // with + 7 is the colon of the first name, so that name matches too. The tail is
            // rebuilt from names alone, which drops the values however they are quoted: :p1="bob",
            // :p2=7. becomes :p1=***, :p2=***.
            std::string tail = s.substr(with + 7);
            std::string names;
            static const std::regex name(R"(:(p\d+|\w+)=)");
            for (auto it = std::sregex_iterator(tail.begin(), tail.end(), name);
                 it != std::sregex_iterator(); ++it)
                names += (names.empty() ? ":" : ", :") + (*it)[1].str() + "=***";
            s = s.substr(0, with + 7) + names + ".";
        }
    }
    // PostgreSQL: Key (username)=(bob) already exists. MariaDB: Duplicate entry 'bob' for key.
    static const std::regex pg_key(
        R"(Key \(([^)]*)\)=\((.*?)\)( already exists| is not present| conflicts))");
    // The column names and the ending are kept, so the line still tells which constraint failed:
    // Key (username)=(***) already exists.
    s = std::regex_replace(s, pg_key, "Key ($1)=(***)$3");
    static const std::regex my_dup(R"(Duplicate entry '(.*?)' for key)");
    s = std::regex_replace(s, my_dup, "Duplicate entry '***' for key");
    // Escaping comes last, so the patterns above see the text as the database wrote it.
    return log_text(s);
}

// Keeps 48 bits and pads them to 12 hex digits, so 255 gives "0000000000ff". Each thread has its
// own generator and needs no lock. The number only links a page to its log line and is no secret.
std::string new_error_reference() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

}  // namespace kestrane::framework::http
