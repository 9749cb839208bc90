#pragma once
// The framework's middleware: sessions, CSRF protection, messages, security headers and error
// pages. Each factory returns a Middleware for Application::use; the usual order is the one
// install_default_middleware uses.

#include "framework/http/request.hpp"
#include "framework/http/session.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrane::framework::http {

class Application;

struct SessionOptions {
    std::string cookie_name = "sessionid";
    std::chrono::seconds age{1209600};  // two weeks
    bool cookie_secure = false;         // also set on every HTTPS request
    // Take the key from a query parameter named like the cookie when no cookie came (links opened
    // by programs that cannot carry the cookie: SessionCookieHandling). Only an existing session
    // is joined this way.
    bool key_from_query = false;
};

// Loads request.session from the store (a missing, malformed or expired key gives a new empty
// session) and, when the response leaves, saves a modified session and sets the cookie; an
// emptied session is removed and its cookie deleted.
Middleware session_middleware(std::shared_ptr<SessionStore> store, SessionOptions options = {});

struct CsrfOptions {
    std::string cookie_name = "csrftoken";
    std::string field_name = "csrfmiddlewaretoken";
    std::string header_name = "x-csrftoken";
    std::vector<std::string> trusted_origins;  // "https://portal.example.com"
};

// The masked token for the page (creating the secret when the request has none yet); the
// middleware sets the cookie on the response.
std::string get_csrf_token(Request& request);
// Replaces the secret (login does this).
void rotate_csrf_token(Request& request);

// Refuses unsafe methods (POST, PUT, PATCH, DELETE) with 403 unless the form field or header
// carries a token matching the cookie's secret and, where the browser says where it comes from,
// the request comes from this site. Routes marked csrf_exempt pass.
Middleware csrf_middleware(CsrfOptions options = {});

struct SecurityHeaderOptions {
    std::string frame_options = "DENY";
    std::string referrer_policy = "same-origin";
    int hsts_seconds = 0;  // Strict-Transport-Security on HTTPS answers when above 0
    // Content-Security-Policy of every answer that sets none itself: scripts only from this
    // site's files (no inline script, no eval), nothing framed, forms posted here only.
    std::string content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; object-src 'none'; base-uri 'self'; form-action 'self'; "
        "frame-ancestors 'none'";
};
Middleware security_headers_middleware(SecurityHeaderOptions options = {});

// The page error replies (ExceptionHandling): turns exceptions escaping the handlers into error
// pages rendered from "error.html" (with "status", "title" and "message"), logging each:
// HttpError by its status, anything else 500.
Middleware exception_middleware(std::shared_ptr<spdlog::logger> logger);

// Flash messages kept in the session until a page shows them.
enum class MessageLevel { Debug = 10, Info = 20, Success = 25, Warning = 30, Error = 40 };
// Adds a message; "safe" among `extra_tags` renders the text as markup (the caller escaped it).
// Throws std::logic_error when the request has no session.
void add_message(Request& request, MessageLevel level, std::string text,
                 std::string extra_tags = "");
inline void success(Request& r, std::string text, std::string tags = "") {
    add_message(r, MessageLevel::Success, std::move(text), std::move(tags));
}
inline void info(Request& r, std::string text, std::string tags = "") {
    add_message(r, MessageLevel::Info, std::move(text), std::move(tags));
}
inline void warning(Request& r, std::string text, std::string tags = "") {
    add_message(r, MessageLevel::Warning, std::move(text), std::move(tags));
}
inline void error(Request& r, std::string text, std::string tags = "") {
    add_message(r, MessageLevel::Error, std::move(text), std::move(tags));
}
// Removes and returns the pending messages as template values: {"message", "level",
// "level_tag" ("success", ...), "tags" (level tag and extra tags)}.
nlohmann::json consume_messages(Request& request);

// A redirect target taken from a request (?next=, Referer) is used only when it is a relative
// address on this site ("/path", not "//host" or "scheme:"); otherwise `fallback`.
std::string safe_redirect_target(const std::string& candidate, const std::string& fallback);

// Where a page goes after removing a row: the list when the Referer is the detail page of that row
// (which no longer exists), else the Referer when it is an address on this site (reduced to its
// path), else the list.
std::string get_redirect_url_after_remove(const Request& request, const std::string& list_route,
                                          const std::string& detail_route,
                                          const std::vector<std::string>& args);

// A download of client files: the data as an attachment named `file_name`, content type
// "text/ini" unless another is given.
Response QlfResponse(std::string data, const std::string& file_name,
                     const std::string& content_type = "text/ini");

// Host header check: exact names, ".example.com" for the domain and its subdomains, "*" for any.
bool host_allowed(const std::string& host_header, const std::vector<std::string>& allowed);

}  // namespace kestrane::framework::http
