// The proxy service's local request listener: other processes ask it, over the authenticated
// request/reply channel, for the proxy's state (site id, broker address, health, connections,
// denylist), for a connection to a recorder through the broker, and hand it each importer's
// report of a recorder's outbound connections.
//
// A request is {"method", "data", "url_name" or "url", "url_kwargs"}; a reply is
// {"status": "success"|"error", "body", "errors": [texts]}. The client side is
// messaging::make_request_to_proxy.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleethost/service_record.hpp"
#include "fleethost/service_thread.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/process_queues.hpp"
#include "messaging/site_registry.hpp"
#include "proxy/cache.hpp"
#include "proxy/routes.hpp"
#include "proxy/worker_request.hpp"

namespace kestrane::proxy {

using messaging::PROXY_LISTENER_SITE_NAME;
using messaging::ResponseStatuses;

// The proxy's own in-process reply form.
struct Response {
    std::string status = ResponseStatuses::Success;
    nlohmann::json body = nlohmann::json::object();
    std::vector<std::string> errors;

    static Response ok(nlohmann::json body) {
        return {ResponseStatuses::Success, std::move(body), {}};
    }
    static Response error(std::string text, nlohmann::json body = nlohmann::json::object()) {
        return {ResponseStatuses::Error, std::move(body), {std::move(text)}};
    }
    nlohmann::json to_json() const;
};

// What every handler works with. The cache and the queue are safe to share between threads.
struct HandlerContext {
    std::shared_ptr<ProxyCache> cache;
    // Receives WorkerRequest values (in std::any) for the proxy service loop.
    std::shared_ptr<messaging::ProcessQueue> worker_queue;
    std::shared_ptr<spdlog::logger> logger;
};

// The base of every handler: runs the operation of the given name. Handlers keep no state of
// their own, so one object may serve several threads.
class BaseRequestHandler {
  public:
    using Operation = std::function<Response(const nlohmann::json& data)>;

    explicit BaseRequestHandler(HandlerContext context) : ctx_(std::move(context)) {}
    virtual ~BaseRequestHandler() = default;

    // The named operation's reply; an operation the handler does not offer gives the error
    // "method with name : `<name>` not found" with body {}. Exceptions of the operation
    // propagate.
    Response dispatch(const std::string& method, const nlohmann::json& data) const;

  protected:
    void offer(const std::string& name, Operation op) { operations_[name] = std::move(op); }
    void queue(WorkerRequest request) const;
    const HandlerContext& ctx() const { return ctx_; }

  private:
    HandlerContext ctx_;
    std::map<std::string, Operation> operations_;
};

// The listener's routes in their order, each served by a handler object of its own, and the
// finding of a request's handler. Safe for concurrent use.
class ProxyRequestHandlers {
  public:
    explicit ProxyRequestHandlers(HandlerContext context);

    // The reply to one request (any JSON value). Never throws: a failing handler and data that
    // is not an object are answered with an error reply.
    nlohmann::json handle(const nlohmann::json& request) const;

    static const std::vector<Route>& listener_routes();

  private:
    HandlerContext ctx_;
    Router router_;
    std::vector<std::unique_ptr<BaseRequestHandler>> handlers_;  // one per route, in order
};

// The listener thread. Binds its reply socket (127.0.0.1, a random port of 10000 or above)
// when made; while it runs its address is in the site table under "proxy_listener", and the
// row goes when it ends, so that callers of a stopped proxy see "no listener" at once instead
// of waiting for their time-out.
class ProxyListener : public fleethost::ServiceThread {
  public:
    static constexpr const char* kName = "ProxyListener";

    // The record's queue registry must hold "worker_queue" (std::invalid_argument otherwise);
    // throws zmq::error_t when no port could be bound.
    ProxyListener(const fleethost::ServiceRecord& record, std::shared_ptr<ProxyCache> cache);

    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record, std::shared_ptr<ProxyCache> cache);

    const std::string& address() const { return socket_->address(); }
    const ProxyRequestHandlers& handlers() const { return handlers_; }

  protected:
    void before_loop() override;
    void run_pass() override;
    void after_loop() override;

  private:
    ProxyRequestHandlers handlers_;
    std::unique_ptr<messaging::IPCMessagingListener> socket_;
    // Registers the row again when it is gone or holds another address (checked each period).
    std::unique_ptr<messaging::SiteRowKeeper> site_row_;
};

}  // namespace kestrane::proxy
