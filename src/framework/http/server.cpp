#include "framework/http/server.hpp"

#include "framework/http/middleware.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

namespace kestrane::framework::http {

HttpServer::HttpServer(Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                       const ServerOptions& options, Poco::Net::Context::Ptr tls) {
    Poco::Net::SocketAddress addr(options.address, options.port);
    std::unique_ptr<Poco::Net::ServerSocket> sock;
    if (tls) {
        sock = std::make_unique<Poco::Net::SecureServerSocket>(addr, 64, tls);
    } else {
        sock = std::make_unique<Poco::Net::ServerSocket>(addr, 64);
    }
    port_ = sock->address().port();
    auto params = Poco::makeAuto<Poco::Net::HTTPServerParams>();
    params->setMaxThreads(options.max_threads);
    params->setMaxQueued(options.max_queued);
    params->setTimeout(Poco::Timespan(options.timeout.count(), 0));
    params->setKeepAlive(true);
    pool_ = std::make_unique<Poco::ThreadPool>(2, std::max(2, options.max_threads));
    server_ = std::make_unique<Poco::Net::HTTPServer>(factory, *pool_, *sock, params);
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::start() {
    if (running_) return;
    server_->start();
    running_ = true;
}

void HttpServer::stop() {
    if (!running_) return;
    server_->stopAll(false);
    // Requests in progress finish; connections idle in keep-alive are dropped.
    for (int i = 0; i < 10 && server_->currentConnections() > 0; ++i) Poco::Thread::sleep(100);
    server_->stopAll(true);
    pool_->joinAll();
    running_ = false;
}

namespace {

class RedirectHandler : public Poco::Net::HTTPRequestHandler {
  public:
    RedirectHandler(std::uint16_t port, const std::vector<std::string>& hosts,
                    std::shared_ptr<spdlog::logger> logger)
        : port_(port), hosts_(hosts), logger_(std::move(logger)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req,
                       Poco::Net::HTTPServerResponse& resp) override {
        const std::string host_header = req.getHost();
        if (!host_allowed(host_header, hosts_) || req.getURI().empty() || req.getURI()[0] != '/') {
            logger_->warn("Redirect refused for host '{}' from {}", host_header,
                          req.clientAddress().host().toString());
            resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            resp.setContentType("text/plain; charset=utf-8");
            resp.sendBuffer("Bad Request (400)\n", 18);
            return;
        }
        std::string host = host_header;
        if (host[0] == '[')
            host = host.substr(0, host.find(']') + 1);
        else
            host = host.substr(
                0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
        std::string location =
            "https://" + host + (port_ == 443 ? "" : ":" + std::to_string(port_)) + req.getURI();
        resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_MOVED_PERMANENTLY);
        resp.set("Location", location);
        resp.setContentType("text/plain; charset=utf-8");
        resp.setContentLength(0);
        resp.send();
    }

  private:
    std::uint16_t port_;
    const std::vector<std::string>& hosts_;
    std::shared_ptr<spdlog::logger> logger_;
};

class RedirectFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    RedirectFactory(std::uint16_t port, std::vector<std::string> hosts,
                    std::shared_ptr<spdlog::logger> logger)
        : port_(port), hosts_(std::move(hosts)), logger_(std::move(logger)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new RedirectHandler(port_, hosts_, logger_);  // POCO takes ownership
    }

  private:
    std::uint16_t port_;
    std::vector<std::string> hosts_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

Poco::Net::HTTPRequestHandlerFactory::Ptr https_redirect_factory(
    std::uint16_t https_port, std::vector<std::string> allowed_hosts,
    std::shared_ptr<spdlog::logger> logger) {
    return Poco::makeShared<RedirectFactory>(https_port, std::move(allowed_hosts),
                                             std::move(logger));
}

}  // namespace kestrane::framework::http
