// The blocking HTTPS client of the OAuth module: the few request shapes an OpenID Connect client
// needs (GET with headers, POST of a form), on libcurl.
//
// Every function may be called from any thread at once; nothing is shared between calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/value.hpp"

namespace kestrane::oauth {

// What every request to the provider is made with besides the provider's own settings.
struct ClientSettings {
    // The clock of the cache periods and of token expiry checks.
    std::function<framework::db::DateTime()> now = framework::db::now;
    // A CA bundle trusted instead of the system's (empty: the system's store).
    std::string ca_file;
};

// A request that got no HTTP answer (refused, timed out, TLS failure, bad URL).
class TransportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct HttpReply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case; the last one of a name
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";                             // "GET" or "POST"
    std::vector<std::pair<std::string, std::string>> form;  // POST body, form-encoded
    std::map<std::string, std::string> headers;
    std::optional<std::pair<std::string, std::string>> basic_auth;  // (user, password)
    bool verify = true;                           // verify the peer's certificate and host name
    std::optional<std::chrono::seconds> timeout;  // none: no limit
};

// Sends the request and returns the answer whatever its status. Only http and https URLs are
// followed; redirects are not. Throws TransportError when no answer arrives.
HttpReply send(const HttpRequest& request, const ClientSettings& settings);

// The application/x-www-form-urlencoded text of the fields.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kestrane::oauth
