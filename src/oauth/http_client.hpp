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
    // A CA bundle trusted for the provider's certificate. Empty: the trust store of every
    // outbound request of the process (utils::external_request_ca_file: the site's
    // ExternalRequestCAFile, or the system's store when none is configured).
    std::string ca_file;
};

// A request that got no HTTP answer (refused, timed out, TLS failure, bad URL).
class TransportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A TLS connection refused because the peer's certificate did not pass the check (no trusted
// authority, wrong host name, expired, unreadable trust store). Its text names the check, the
// peer's address (scheme, host and port only) and the trust store used.
class CertificateError : public TransportError {
  public:
    using TransportError::TransportError;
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
// followed; redirects are not. Throws TransportError when no answer arrives, CertificateError
// when the certificate check refused the peer (also logged at error level on the "oauth"
// logger, with the trust store that was used).
HttpReply send(const HttpRequest& request, const ClientSettings& settings);

// The trust store a request with these settings verifies peers against: the settings' own
// bundle, else the process's (empty: the system's store).
std::string trust_store(const ClientSettings& settings);

// The application/x-www-form-urlencoded text of the fields.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kestrane::oauth
