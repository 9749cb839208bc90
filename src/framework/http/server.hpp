#pragma once
// One listening HTTP or HTTPS server with its own acceptor thread and worker pool, over POCO.
//
// Thread safety: start and stop from one controlling thread.

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
}  // namespace Poco

namespace kestrane::framework::http {

struct ServerOptions {
    std::string address = "0.0.0.0";
    std::uint16_t port = 0;  // 0: any free port (see HttpServer::port)
    int max_threads = 16;
    int max_queued = 100;
    std::chrono::seconds timeout{60};
};

class HttpServer {
  public:
    // Binds the socket at once (throws Poco::Exception when the port is taken). With `tls` the
    // server speaks HTTPS.
    HttpServer(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, const ServerOptions& options,
               Poco::Net::Context::Ptr tls = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void start();
    // Stops accepting, lets running requests finish (up to a few seconds) and joins the threads.
    void stop();
    // The bound port.
    std::uint16_t port() const { return port_; }

  private:
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    std::uint16_t port_ = 0;
    bool running_ = false;
};

// A handler factory answering every request with 301 to the same path on HTTPS at `https_port`
// (443 left out of the address). The Host header must be one of `allowed_hosts`, else 400, so the
// redirect never points to a site the request named.
Poco::Net::HTTPRequestHandlerFactory::Ptr https_redirect_factory(
    std::uint16_t https_port, std::vector<std::string> allowed_hosts,
    std::shared_ptr<spdlog::logger> logger);

}  // namespace kestrane::framework::http
