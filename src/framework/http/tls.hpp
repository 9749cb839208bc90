#pragma once
// Checks of the TLS key and certificate files a server is configured with, and the server-side
// TLS context built from them.

#include <memory>
#include <stdexcept>
#include <string>

namespace kestrane::framework::http {

// A key or certificate file that cannot be used. what() is the text to log or show.
class SSLValidationError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The certificate's end of validity has passed.
class SSLCertExpiredError : public SSLValidationError {
    using SSLValidationError::SSLValidationError;
};

// Throws SSLValidationError unless the file holds a PEM private key loadable without a password.
void validate_ssl_keyfile(const std::string& path);
// Throws SSLValidationError unless the file holds PEM certificates, the first one not expired
// (SSLCertExpiredError).
void validate_ssl_certfile(const std::string& path);
// Throws SSLValidationError unless the key is the private half of the first certificate's key.
void validate_ssl_pair(const std::string& key_path, const std::string& cert_path);

class TlsContext;

// The suites a server offers, in its order of preference: forward-secret AEAD suites first
// (TLS 1.3's own suites are always offered first and are all of that kind).
inline constexpr const char* kServerCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// A server context over the key and certificate (chain) files for HttpServer: TLS 1.2 or later,
// the server's cipher order (kServerCipherList), peers not asked for certificates. Run the
// validators first for clear errors; this throws SSLValidationError with OpenSSL's text.
std::shared_ptr<TlsContext> make_server_tls_context(const std::string& key_path,
                                                    const std::string& cert_path);

}  // namespace kestrane::framework::http
