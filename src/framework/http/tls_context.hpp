#pragma once
// The server-side TLS context as the asynchronous server uses it (inside the http layer only).

#include <boost/asio/ssl/context.hpp>

namespace kestrane::framework::http {

class TlsContext {
  public:
    explicit TlsContext(boost::asio::ssl::context ctx) : ctx_(std::move(ctx)) {}
    boost::asio::ssl::context& native() { return ctx_; }

  private:
    boost::asio::ssl::context ctx_;
};

}  // namespace kestrane::framework::http
