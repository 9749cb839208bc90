/*
 * Wraps request handling in layers that each receive the request and a continuation `next`, act
 * before and after calling it, and hand the response outward. The session layer attaches a Session
 * to the request and stores it once the handler has returned; flash messages live inside that
 * session and so need it to run further out. The CSRF layer and the token functions work together
 * through two request attributes, one with the secret and one asking for a new cookie. The
 * exception layer turns what the layers inside it throw into error pages. The rest are independent
 * helpers for redirects, downloads and host names.
 */
#include "framework/http/middleware.hpp"

#include "framework/http/application.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>

namespace kestrane::framework::http {

// ---------------------------------------------------------------------------------------------
// Sessions

Middleware session_middleware(std::shared_ptr<SessionStore> store, SessionOptions options) {
    // Both are captured by value, so the middleware keeps the store alive for as long as it exists
    // itself.
    return [store, options](Request& req, const Next& next) -> Response {
        std::string key;
        // The cookie wins: the query parameter is read only when no such cookie came at all, so
        // even a malformed cookie keeps it from being used.
        if (auto it = req.cookies.find(options.cookie_name); it != req.cookies.end()) {
            key = it->second;
        } else if (options.key_from_query) {
            key = req.GET.get_or(options.cookie_name, "");
        }
        std::optional<nlohmann::json> data;
        // A key of the wrong form never reaches the store. The client's key is passed on to
        // Session only when the store returned data for it, so a made-up key is not adopted.
        if (valid_session_key(key)) data = store->load(key);
        bool had_cookie = req.cookies.count(options.cookie_name) > 0;
        req.session =
            data ? std::make_shared<Session>(key, std::move(*data)) : std::make_shared<Session>();

        // When this throws, nothing below runs: the session is not saved and no cookie is set. An
        // exception middleware further in turns the throw into a response, and the save then takes
        // place.
        Response resp = next(req);

        // Read again after the handler, so a session object it put in place is the one saved; the
        // pointer must not be null here.
        Session& s = *req.session;
        // Done outside the modified() test, so a key the session has given up stops loading
        // whatever else happened to it.
        if (!s.obsolete_key().empty()) store->erase(s.obsolete_key());
        if (s.modified()) {
            if (s.empty()) {
                // A session emptied before its first save has no key and nothing to erase; one
                // joined through the query parameter has no cookie to delete.
                if (!s.key().empty()) store->erase(s.key());
                if (had_cookie) resp.delete_cookie(options.cookie_name);
                s.assign_key("");
            } else {
                // A new session gets its key at its first save, so visitors whose session is never
                // written cost no store entry and receive no cookie. Later saves keep the key and
                // count the expiry from now again; a request that only reads the session does not
                // extend it.
                std::string k = s.key().empty() ? new_session_key() : s.key();
                store->save(k, s.data(), Clock::now() + options.age);
                s.assign_key(k);
                Cookie c;
                c.name = options.cookie_name;
                c.value = k;
                // The same age as the store entry, in seconds, so that cookie and entry run out
                // together: 1209600 by default.
                c.max_age = static_cast<long>(options.age.count());
                c.secure = options.cookie_secure || req.secure;
                resp.set_cookie(std::move(c));
            }
            // A page that depends on the session must not be cached for another user.
            if (!resp.has_header("Vary")) resp.set_header("Vary", "Cookie");
        }
        return resp;
    };
}

// ---------------------------------------------------------------------------------------------
// CSRF

namespace {

// mask() and unmask() calculate with positions in this string ('a' is 0, '9' is 61). Its length
// must stay equal to the 62 written there, and it must hold every character valid_secret() lets
// through, because the results of find() are used unchecked.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kSecretLen = 32;

// Forks of this process so far, counted in the child.
std::atomic<unsigned> g_forks{0};
// Runs in the child during fork(), where a threaded process may do only async-signal-safe work
// such as this increment.
void count_fork() {
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

// Random bytes of the system's generator, drawn a block at a time for each thread and each
// handed out once; a process forked since draws a block of its own.
struct RandomPool {
    unsigned char bytes[1024] = {};
    // Index of the next byte to hand out; standing at the end means empty, so the first next()
    // fills the block.
    size_t used = sizeof bytes;
    unsigned forks = 0;
    pid_t pid = 0;

    // A forked child inherits a copy of the block and would hand out the same bytes as its parent.
    // With 100 bytes used at the fork, g_forks goes from 0 to 1 in the child, differs from
    // `forks`, and `used` jumps to 1024, which makes next() draw a new block.
    void check_process() {
        // Registered once per process, on the first call. Children inherit the handler and the
        // count, so a grandchild sees a change as well.
        static const bool counted = pthread_atfork(nullptr, nullptr, count_fork) == 0;
        if (counted) {
            const unsigned now = g_forks.load(std::memory_order_relaxed);
            if (now != forks) used = sizeof bytes;
            forks = now;
        } else if (pid != getpid()) {
            // Without the handler the process id is compared instead.
            used = sizeof bytes;
            pid = getpid();
        }
    }
    unsigned char next() {
        if (used == sizeof bytes) {
            // On failure `used` still stands at the end, so the next call tries again and no
            // unfilled block is handed out.
            if (RAND_bytes(bytes, sizeof bytes) != 1)
                throw std::runtime_error("random source failed");
            used = 0;
        }
        const unsigned char b = bytes[used];
        // Wiped as it is handed out, so the block keeps no copy of bytes that went into a secret.
        bytes[used++] = 0;
        return b;
    }
};

std::string random_text(size_t n) {
    thread_local RandomPool pool;
    // Has to come before the first next(), which does not look for a fork itself. One pool for
    // each thread needs no lock.
    pool.check_process();
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        const unsigned char b = pool.next();
        // 256 is 4 * 62 + 8, so the bytes 248 to 255 would map to 'a' to 'h' a fifth time and make
        // those letters more likely. They are dropped and another byte is drawn.
        if (b >= 248) continue;  // 248 = 4 * 62
        out += kAlphabet[b % 62];
    }
    return out;
}

// The length and character tests are what mask() relies on to index all 32 characters and find
// each in kAlphabet. The cast matters because isalnum is undefined for negative values.
bool valid_secret(const std::string& s) {
    return s.size() == kSecretLen && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c));
           });
}

// Gives 64 characters: a fresh salt, then the secret with each character moved on by the position
// of the salt character. Secret 'c' (2) with salt '9' (61) gives 63 % 62 = 1, which is 'b'. The
// same secret thus looks different in each token.
std::string mask(const std::string& secret) {
    std::string salt = random_text(kSecretLen), out = salt;
    for (size_t i = 0; i < kSecretLen; ++i)
        out += kAlphabet[(kAlphabet.find(secret[i]) + kAlphabet.find(salt[i])) % 62];
    return out;
}

// Reverses mask(). A bare secret of 32 characters is accepted as it is, so a script may send the
// cookie's own value; other lengths give nothing.
std::optional<std::string> unmask(const std::string& token) {
    if (!std::all_of(token.begin(), token.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    if (token.size() == kSecretLen) return token;
    if (token.size() != 2 * kSecretLen) return std::nullopt;
    std::string secret;
    for (size_t i = 0; i < kSecretLen; ++i) {
        size_t salt = kAlphabet.find(token[i]), c = kAlphabet.find(token[kSecretLen + i]);
        // Adding 62 first keeps the unsigned difference from wrapping: 'b' (1) with salt '9' (61)
        // gives (1 + 62 - 61) % 62 = 2, which is 'c' again.
        secret += kAlphabet[(c + 62 - salt) % 62];
    }
    return secret;
}

// The first attribute must hold a std::string, since any_cast throws for another type; of the
// second only its presence counts.
const char* kCsrfSecret = "csrf.secret";
const char* kCsrfNewCookie = "csrf.new";

std::string origin_of(const std::string& url) {
    // scheme://host[:port] of an absolute URL, empty when it is none.
    auto p = url.find("://");
    if (p == std::string::npos || p == 0) return {};
    // Starting at p + 3 steps over the slashes of "://". Without a path the result is npos and
    // substr keeps the whole text.
    auto slash = url.find('/', p + 3);
    return url.substr(0, slash);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Looks for the secret in this request's attributes, then in a well-formed cookie, and makes one
// last. Keeping it in the attribute lets several forms on a page share one secret and picks up a
// rotation made earlier. A new secret needs this call to happen inside csrf_middleware, which
// sends the cookie after the handler.
std::string get_csrf_token(Request& request) {
    std::string secret;
    if (auto it = request.attributes.find(kCsrfSecret); it != request.attributes.end()) {
        secret = std::any_cast<std::string>(it->second);
    } else {
        auto c = request.cookies.find("csrftoken");
        if (c != request.cookies.end() && valid_secret(c->second)) {
            secret = c->second;
        } else {
            secret = random_text(kSecretLen);
            request.attributes[kCsrfNewCookie] = true;
        }
        request.attributes[kCsrfSecret] = secret;
    }
    return mask(secret);
}

// Overwrites the attribute, so tokens made later in this request already belong to the new secret.
// Tokens in pages opened earlier stop matching once the browser has the new cookie.
void rotate_csrf_token(Request& request) {
    request.attributes[kCsrfSecret] = random_text(kSecretLen);
    request.attributes[kCsrfNewCookie] = true;
}

Middleware csrf_middleware(CsrfOptions options) {
    return [options](Request& req, const Next& next) -> Response {
        // The cookie name is fixed by get_csrf_token; the option only renames it on the wire.
        if (options.cookie_name != "csrftoken") {
            // Copied before the checks, because both the comparison below and get_csrf_token()
            // look only under the fixed name.
            if (auto it = req.cookies.find(options.cookie_name); it != req.cookies.end())
                req.cookies["csrftoken"] = it->second;
        }
        // Does not return: it throws for an exception middleware further out to answer with 403.
        // The Response type merely lets the checks write `return refuse(...)`.
        auto refuse = [&](const std::string& reason) -> Response {
            if (req.app) req.app->logger()->warn("Forbidden (CSRF {}): {}", reason, req.path);
            throw PermissionDenied("CSRF verification failed. Request aborted. (" + reason + ")");
        };
        bool exempt = req.attributes.count("csrf_exempt") > 0;
        if (!req.is_safe_method() && !exempt) {
            const std::string self = lower(req.scheme() + "://" + req.host);
            auto trusted = [&](const std::string& origin) {
                std::string o = lower(origin);
                return o == self ||
                       std::any_of(options.trusted_origins.begin(), options.trusted_origins.end(),
                                   [&](const std::string& t) { return lower(t) == o; });
            };
            std::string origin = req.header("origin");
            // An Origin header decides this step alone. Referer is consulted only when Origin is
            // absent on HTTPS; on plain HTTP with no Origin the token decides.
            if (!origin.empty()) {
                if (!trusted(origin))
                    return refuse("Origin checking failed - " + origin +
                                  " does not match any trusted origins.");
            } else if (req.secure) {
                std::string referer = req.header("referer");
                if (referer.empty()) return refuse("Referer checking failed - no Referer.");
                if (!trusted(origin_of(referer)))
                    return refuse(
                        "Referer checking failed - Referer does not match any trusted origins.");
            }
            auto c = req.cookies.find("csrftoken");
            if (c == req.cookies.end() || !valid_secret(c->second))
                return refuse("CSRF cookie not set.");
            // The form field goes before the header. Request::header() looks names up as given, so
            // `header_name` has to be in lower case.
            std::string token = req.POST.get_or(options.field_name, "");
            if (token.empty()) token = req.header(options.header_name);
            if (token.empty()) return refuse("CSRF token missing.");
            auto secret = unmask(token);
            // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes
            // from both; its running time does not show where they differ.
            if (!secret || secret->size() != c->second.size() ||
                CRYPTO_memcmp(secret->data(), c->second.data(), secret->size()) != 0)
                return refuse("CSRF token incorrect.");
        }
        Response resp = next(req);
        // Tested after the handler, since that is where a token is made or rotated. Both places
        // that set this flag also store the secret, so the cast finds a string.
        if (req.attributes.count(kCsrfNewCookie)) {
            Cookie ck;
            ck.name = options.cookie_name;
            ck.value = std::any_cast<std::string>(req.attributes[kCsrfSecret]);
            ck.max_age = 31449600;
            ck.secure = req.secure;
            resp.set_cookie(std::move(ck));
            if (!resp.has_header("Vary")) resp.set_header("Vary", "Cookie");
        }
        return resp;
    };
}

// ---------------------------------------------------------------------------------------------
// Security headers, errors

Middleware security_headers_middleware(SecurityHeaderOptions options) {
    // Works on the finished response, so a header set by the handler stays and an empty option
    // leaves its header out. Strict-Transport-Security differs: on HTTPS it replaces an existing
    // one, 3600 giving "max-age=3600". An error page gets these headers only when the exception
    // middleware lies further in.
    return [options](Request& req, const Next& next) -> Response {
        Response resp = next(req);
        if (!resp.has_header("X-Content-Type-Options"))
            resp.set_header("X-Content-Type-Options", "nosniff");
        if (!options.frame_options.empty() && !resp.has_header("X-Frame-Options"))
            resp.set_header("X-Frame-Options", options.frame_options);
        if (!options.referrer_policy.empty() && !resp.has_header("Referrer-Policy"))
            resp.set_header("Referrer-Policy", options.referrer_policy);
        if (!resp.has_header("Cross-Origin-Opener-Policy"))
            resp.set_header("Cross-Origin-Opener-Policy", "same-origin");
        if (!options.content_security_policy.empty() && !resp.has_header("Content-Security-Policy"))
            resp.set_header("Content-Security-Policy", options.content_security_policy);
        if (req.secure && options.hsts_seconds > 0)
            resp.set_header("Strict-Transport-Security",
                            fmt::format("max-age={}", options.hsts_seconds));
        return resp;
    };
}

// Falls back to plain text when the request has no application or the template fails, so a broken
// error page does not throw out of the exception handler that asked for it.
static Response error_page(Request& req, int status, const std::string& title,
                           const std::string& message, const std::string& reference = "") {
    if (req.app) {
        try {
            return req.app->render(req, "error.html",
                                   {{"status", status},
                                    {"title", title},
                                    {"message", message},
                                    {"reference", reference}},
                                   status);
        } catch (const std::exception& e) {
            req.app->logger()->error("Rendering the error page failed: {}", redact_error(e.what()));
        }
    }
    return Response::text(
        title + "\n" + message + "\n" + (reference.empty() ? "" : "Reference: " + reference + "\n"),
        status);
}

Middleware exception_middleware(std::shared_ptr<spdlog::logger> logger) {
    return [logger](Request& req, const Next& next) -> Response {
        // The first matching clause wins, so the general std::exception has to stay last; placed
        // earlier it would answer 500 for each type derived from it. Something thrown that matches
        // no clause passes through.
        try {
            return next(req);
        } catch (const ObjectNotFound& e) {
            logger->warn("Not found: {} {}: {}", req.method, req.path, e.what());
            return error_page(
                req, 404, "Not Found",
                fmt::format("Request failed: {} {} {}", req.method, req.path, e.what()));
        } catch (const NotFound& e) {
            logger->info("Not found: {} {}", req.method, req.path);
            return error_page(req, 404, "Not Found",
                              "The page you were looking for was not found.");
        } catch (const PermissionDenied& e) {
            logger->warn("Forbidden: {} {}: {}", req.method, req.path, e.what());
            std::string msg = "You do not have access to this page.";
            // Adds the reason only when there is one; the text of a CSRF refusal reaches the page
            // this way.
            if (*e.what()) msg += std::string(" ") + e.what();
            return error_page(req, 403, "Forbidden", msg);
        } catch (const HttpError& e) {
            logger->warn("Refused {}: {} {}: {}", e.status(), req.method, req.path, e.what());
            return error_page(req, e.status(), e.status() == 400 ? "Bad Request" : "Error",
                              e.what());
        } catch (const std::exception& e) {
            // The page names a reference only; the log line holds it with the masked error.
            const std::string ref = new_error_reference();
            logger->error("Exception handling {} {} (reference {}): {}", req.method,
                          log_text(req.path), ref, redact_error(e.what()));
            return error_page(req, 500, "Server Error",
                              "Please try again, or contact the System Administrator.", ref);
        }
    };
}

// ---------------------------------------------------------------------------------------------
// Messages

static const char* level_tag(int level) {
    // The cases are the values of MessageLevel and have to grow with it; another number read from
    // a session gives an empty tag.
    switch (level) {
        case 10:
            return "debug";
        case 20:
            return "info";
        case 25:
            return "success";
        case 30:
            return "warning";
        case 40:
            return "error";
        default:
            return "";
    }
}

void add_message(Request& request, MessageLevel level, std::string text, std::string extra_tags) {
    if (!request.session) throw std::logic_error("messages need the session middleware");
    nlohmann::json list = request.session->get("_messages", nlohmann::json::array());
    // A stored value of another type is replaced by a new list, as push_back would throw on it.
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back({{"level", static_cast<int>(level)},
                    {"message", std::move(text)},
                    {"extra_tags", std::move(extra_tags)}});
    request.session->set("_messages", std::move(list));
}

// Takes the messages out of the session, so a second call in the same request returns an empty
// array. Entries that are not objects are skipped.
nlohmann::json consume_messages(Request& request) {
    nlohmann::json out = nlohmann::json::array();
    if (!request.session || !request.session->contains("_messages")) return out;
    nlohmann::json list = request.session->pop("_messages");
    if (!list.is_array()) return out;
    for (const auto& m : list) {
        if (!m.is_object()) continue;
        int level = m.value("level", 20);
        std::string extra = m.value("extra_tags", "");
        std::string tag = level_tag(level);
        std::string tags = extra.empty() ? tag : extra + " " + tag;
        std::string text = m.value("message", "");
        // The added spaces make this a whole-word test: "safe" and "wide safe" match, "unsafe"
        // does not.
        bool is_safe = (" " + extra + " ").find(" safe ") != std::string::npos;
        out.push_back({{"message", is_safe ? templates::safe(text) : nlohmann::json(text)},
                       {"level", level},
                       {"level_tag", tag},
                       {"tags", tags},
                       {"extra_tags", extra}});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

std::string safe_redirect_target(const std::string& candidate, const std::string& fallback) {
    if (candidate.empty() || candidate[0] != '/') return fallback;
    if (candidate.size() > 1 && (candidate[1] == '/' || candidate[1] == '\\')) return fallback;
    // Browsers drop tabs and line breaks inside an address, so a slash, a tab and "/host" would
    // turn into "//host".
    if (std::any_of(candidate.begin(), candidate.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\\'; }))
        return fallback;
    return candidate;
}

// Needs request.app, which supplies the addresses of both routes.
std::string get_redirect_url_after_remove(const Request& request, const std::string& list_route,
                                          const std::string& detail_route,
                                          const std::vector<std::string>& args) {
    const std::string list = request.app->reverse(list_route);
    const std::string referer = request.header("referer");
    if (referer.empty()) return list;
    if (referer == request.absolute_uri(request.app->reverse(detail_route, args))) return list;
    // Only addresses on this site are followed back.
    std::string self = request.scheme();
    self.append("://").append(request.host);
    std::string path = referer;
    if (lower(origin_of(referer)) == lower(self)) path.erase(0, self.size());
    // The Referer may be the bare origin without a path.
    if (path.empty()) path.push_back('/');
    return safe_redirect_target(path, list);
}

Response QlfResponse(std::string data, const std::string& file_name,
                     const std::string& content_type) {
    Response r;
    r.content_type = content_type;
    r.body = std::move(data);
    std::string safe_name;
    // Quotes, backslashes and control characters are dropped, so the name can neither end the
    // quoted string nor begin another header line: a"b.ini is sent as ab.ini.
    for (char c : file_name)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) safe_name += c;
    std::string disposition = "attachment; filename=\"";
    disposition.append(safe_name);
    disposition.push_back('"');
    r.set_header("Content-Disposition", std::move(disposition));
    return r;
}

// A malformed host is refused before the list is read, so "*" admits well-formed hosts only. Both
// sides are lowered, so case does not matter.
bool host_allowed(const std::string& host_header, const std::vector<std::string>& allowed) {
    if (host_header.empty()) return false;
    std::string host = lower(host_header);
    // Strip the port: "[::1]:8000" -> "[::1]", "a.b:80" -> "a.b".
    if (host[0] == '[') {
        // An IPv6 address holds colons itself, so the port is looked for only behind the bracket.
        // The brackets stay, and an entry in the list needs them as well.
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        std::string rest = host.substr(close + 1);
        if (!rest.empty() &&
            (rest[0] != ':' || !std::all_of(rest.begin() + 1, rest.end(), ::isdigit)))
            return false;
        host = host.substr(0, close + 1);
    } else {
        // Only the last colon splits off a port; an earlier one stays in the name and fails the
        // character test below.
        auto colon = host.rfind(':');
        if (colon != std::string::npos) {
            std::string port = host.substr(colon + 1);
            if (!std::all_of(port.begin(), port.end(), ::isdigit)) return false;
            host = host.substr(0, colon);
        }
        // The fully qualified form "example.com." counts as "example.com".
        if (!host.empty() && host.back() == '.') host.pop_back();
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
            }))
            return false;
    }
    for (const auto& a0 : allowed) {
        std::string a = lower(a0);
        if (a == "*" || a == host) return true;
        // The dot is part of the compared ending, so ".example.com" admits "example.com" and
        // "a.example.com" but not "badexample.com".
        if (a.size() > 1 && a[0] == '.' &&
            (host == a.substr(1) ||
             (host.size() > a.size() && host.compare(host.size() - a.size(), a.size(), a) == 0)))
            return true;
    }
    return false;
}

}  // namespace kestrane::framework::http
