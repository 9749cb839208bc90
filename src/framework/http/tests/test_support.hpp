#pragma once
// Helpers shared by the web tests: temporary folders, SQLite connections per thread, a small
// HTTP client with a cookie jar, raw socket requests, and generated TLS keys and certificates.

#include "framework/http/request.hpp"

#include <soci/soci.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace kestrane::framework::http::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& rel, const std::string& text) const;

  private:
    std::filesystem::path path_;
};

// A connection provider giving each thread its own connection to `connect` (a SOCI connection
// string such as "sqlite3://db=/tmp/x.db" or "postgresql://..."). Connections live until the
// provider is destroyed... or the thread ends, whichever comes first.
std::function<soci::session&()> per_thread_provider(const std::string& connect);

std::shared_ptr<spdlog::logger> quiet_logger(const std::string& name = "test");

struct ClientResponse {
    int status = 0;
    std::map<std::string, std::string>
        headers;  // lower-case names; Set-Cookie values joined by "\n"
    std::string body;
    std::string header(const std::string& lower) const {
        auto it = headers.find(lower);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A client for one host and port that keeps cookies like a browser.
class Client {
  public:
    Client(std::string host, std::uint16_t port, bool https = false)
        : host_(std::move(host)), port_(port), https_(https) {}
    ClientResponse get(const std::string& path,
                       const std::map<std::string, std::string>& headers = {});
    ClientResponse post(const std::string& path, const std::string& body,
                        const std::string& content_type = "application/x-www-form-urlencoded",
                        const std::map<std::string, std::string>& headers = {});
    ClientResponse request(const std::string& method, const std::string& path,
                           const std::string& body, const std::string& content_type,
                           const std::map<std::string, std::string>& headers);
    std::map<std::string, std::string>& cookies() { return cookies_; }

  private:
    std::string host_;
    std::uint16_t port_;
    bool https_;
    std::map<std::string, std::string> cookies_;
};

// Sends `raw` bytes to 127.0.0.1:port and returns everything the server sends back before it
// closes or goes quiet for `quiet_ms`.
std::string raw_request(std::uint16_t port, const std::string& raw, int quiet_ms = 1500);
// The status code of the first response line in `raw`, or 0.
int status_of(const std::string& raw);

// Value of the hidden csrfmiddlewaretoken field in a page, or empty.
std::string csrf_field(const std::string& html);

// Writes a new EC P-256 key and a self-signed certificate for "localhost" valid from
// now + not_before_days to now + not_after_days.
void make_key_and_cert(const std::filesystem::path& key_file,
                       const std::filesystem::path& cert_file, int not_before_days = -1,
                       int not_after_days = 30);

}  // namespace kestrane::framework::http::testing
