// The request context of the audit log: while a web request is served, audit rows written by
// the serving thread take the request's user and the client's address and host name.
//
// Each request connects its own before-save hook under a key of its own; the hook acts only in
// the thread whose current key is its key, so rows written by other threads are not touched.
#pragma once

#include <optional>
#include <string>

#include "framework/http/client_address.hpp"
#include "framework/http/request.hpp"

namespace kestrane::auditlogger {

// The context of one request, open for the object's life: marks the calling thread with a key
// ("set_request_info" and the time of opening) and connects the hook that fills AuditLog rows
// stored by this thread: the request's user (as it stands when the row is stored), and for a
// request with a client address `hostname` = the address's reverse name (or null) and
// `host_ip` = the address unless it is a loopback address. Closing disconnects the hook and
// restores the thread's previous mark.
class set_request_info {
  public:
    explicit set_request_info(const framework::http::Request& request);
    ~set_request_info();
    set_request_info(const set_request_info&) = delete;
    set_request_info& operator=(const set_request_info&) = delete;
    const std::string& key() const { return key_; }

  private:
    std::string key_;
    std::string outer_key_;
    int connection_ = 0;
};

// The client address as a row keeps it: the address without port or brackets, or nothing
// for a text that is no IPv4 or IPv6 address; and whether it is a loopback address.
using framework::http::client_address;
using framework::http::is_loopback_address;

// The middleware: opens the context around a request that has a user or a client address;
// passes other requests on unchanged. Place it after authentication.
framework::http::Middleware AuditLoggerMiddleware();

}  // namespace kestrane::auditlogger
