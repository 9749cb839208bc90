#pragma once
// Request and response types of the web framework, independent of the server library underneath.
//
// A Request is built by the server adapter for one incoming request and handed by reference along
// the middleware chain to one handler on one thread; it is not shared between threads. A Response
// is a plain value.

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::framework::http {

class Application;
class Session;

// Ordered multi-map of names to values, as query strings and form bodies carry them.
class QueryDict {
  public:
    void add(std::string name, std::string value) {
        items_.emplace_back(std::move(name), std::move(value));
    }
    // The last value of `name`, or nullopt.
    std::optional<std::string> get(const std::string& name) const;
    // `name`'s last value, or `fallback`.
    std::string get_or(const std::string& name, const std::string& fallback) const;
    std::vector<std::string> get_all(const std::string& name) const;
    bool contains(const std::string& name) const { return get(name).has_value(); }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
    // Encodes as "a=1&b=x%20y".
    std::string urlencode() const;

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Thrown by the parsers on input that does not decode.
class MalformedInput : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes %XX escapes (and '+' as a blank when `plus_is_space`). Throws MalformedInput on a
// truncated or non-hex escape.
std::string percent_decode(std::string_view s, bool plus_is_space);
// Encodes every byte outside the unreserved set and `safe`.
std::string percent_encode(std::string_view s, std::string_view safe = "");
// Parses "a=1&b=2". Throws MalformedInput on a bad escape or when more than `max_fields` fields.
QueryDict parse_urlencoded(std::string_view s, size_t max_fields = 1000);

struct UploadedFile {
    std::string field_name;
    std::string file_name;
    std::string content_type;
    std::string data;
};

// The user the authentication layer established for a request.
struct AuthUser {
    std::string id;
    std::string username;
    bool is_superuser = false;
    bool is_root_admin = false;  // superuser whose group is the root of the group tree
    bool is_active = true;
    nlohmann::json extra = nlohmann::json::object();  // whatever the backend wants pages to see
    // The backend's own stored record of the user as it read it for this request (empty when
    // it keeps none), so that later steps of the same request need not read it again.
    std::any record;
};

class Request {
  public:
    std::string method;        // "GET", "POST", ...
    std::string path;          // decoded, always starting with "/"
    std::string raw_path;      // as sent, without the query string
    std::string query_string;  // as sent, without "?"
    QueryDict GET;
    QueryDict POST;  // form fields of urlencoded and multipart bodies
    std::vector<UploadedFile> FILES;
    std::string body;
    std::string content_type;                    // media type only, lower case
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> cookies;
    std::string remote_addr;
    std::string host;  // the checked Host header (may carry ":port")
    bool secure = false;

    // Filled by routing.
    std::string route_name;
    std::map<std::string, std::string> params;

    // Filled by middleware.
    std::shared_ptr<Session> session;
    std::optional<AuthUser> user;
    std::map<std::string, std::any> attributes;

    const Application* app = nullptr;

    // The header's value or empty text.
    std::string header(const std::string& lower_name) const;
    bool is_safe_method() const {
        return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
    }
    bool is_authenticated() const { return user.has_value(); }
    std::string scheme() const { return secure ? "https" : "http"; }
    // Path with "?query" when there is one.
    std::string full_path() const {
        return query_string.empty() ? path : path + "?" + query_string;
    }
    // "scheme://host" + path (path must start with "/").
    std::string absolute_uri(const std::string& location) const {
        return scheme() + "://" + host + location;
    }
};

struct Cookie {
    std::string name;
    std::string value;
    std::string path = "/";
    std::optional<long> max_age;  // seconds; 0 deletes
    bool http_only = true;
    bool secure = false;
    std::string same_site = "Lax";
};

// A file an answer sends as its body: open from the handler that found it to the last byte the
// server writes, so that the file cannot be swapped or removed in between.
class BodyFile {
  public:
    // The regular file at `path`, open for reading; nothing when it cannot be opened.
    static std::shared_ptr<const BodyFile> open(const std::filesystem::path& path);
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // The open descriptor (read from the start by whoever sends it; never closed by them).
    int descriptor() const { return fd_; }
    std::uint64_t size() const { return size_; }

  private:
    BodyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

class Response {
  public:
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    // When set, the body is the file's content (and `body` is not sent): the server reads it
    // from the disk piece by piece as the client takes it, so an answer may be far larger than
    // memory.
    std::shared_ptr<const BodyFile> file;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Cookie> cookies;

    static Response html(std::string body, int status = 200);
    static Response text(std::string body, int status = 200);
    // Members are written in the order the body holds them (an ordered object keeps the order
    // its writer stated; a plain object gives its sorted order).
    static Response json(const nlohmann::ordered_json& body, int status = 200);
    // 302 (or 301 when permanent) to `location`.
    static Response redirect(const std::string& location, bool permanent = false);
    // 200 with the open file as its body.
    static Response send_file(std::shared_ptr<const BodyFile> file, std::string content_type);

    void set_header(const std::string& name, std::string value);
    // The value of the first header of that name (any case), or empty text.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    void set_cookie(Cookie c) { cookies.push_back(std::move(c)); }
    void delete_cookie(const std::string& name, const std::string& path = "/");
};

// An answer other than 2xx raised by a handler; the exception middleware turns it into a page.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// A page or route that does not exist (404).
class NotFound : public HttpError {
  public:
    explicit NotFound(const std::string& message = "") : HttpError(404, message) {}
};

// A row that a page looked up and that does not exist (404 "Request failed: ..." page).
class ObjectNotFound : public HttpError {
  public:
    explicit ObjectNotFound(const std::string& message) : HttpError(404, message) {}
};

// Access refused (403).
class PermissionDenied : public HttpError {
  public:
    explicit PermissionDenied(const std::string& message = "") : HttpError(403, message) {}
};

// Input the server cannot take (400).
class BadRequest : public HttpError {
  public:
    explicit BadRequest(const std::string& message = "") : HttpError(400, message) {}
};

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;

// The Set-Cookie header value of a cookie.
std::string cookie_header(const Cookie& c);

// Text from outside made safe for one log line, so that a value cannot forge log lines: line
// breaks, tabs, NUL and the other control characters (and backslashes) written as escapes
// ("\n", "\x00"), and so are the Unicode line breaks and C1 controls ("\u2028", "\u2029",
// "\u0085") and every byte that is not part of well-formed UTF-8 ("\xff"). Other UTF-8 text
// stays as it is.
std::string log_text(std::string_view text);

// An error text fit for the log: the values a database error quotes (the bound values SOCI lists
// after "with", the key values PostgreSQL and MariaDB quote in uniqueness errors) replaced by
// "***", so that no password hash, salt, token or key reaches a log; then made one line
// (log_text).
std::string redact_error(std::string_view text);

// A fresh reference for one failure, shown to the user and written to the log (12 hex digits).
std::string new_error_reference();

// "Jan 02 2006"-independent HTTP date of a time point: "Tue, 15 Nov 1994 08:12:31 GMT".
std::string http_date(std::time_t t);

}  // namespace kestrane::framework::http
