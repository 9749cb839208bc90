// The proxy service's broker client: worker routes over the broker's and the importers'
// addresses, whose handlers turn a piece of work into a ready request (an HTTP request to the
// broker or a server-action request to an importer) on the worker queue, with completion
// callbacks that bring the answers into the cache; and ProxyWebWorker, which hands ready HTTP
// requests to the asynchronous sender.
//
// Handlers keep no state of their own; their callbacks run on the sender's threads (broker
// replies) or wherever the service loop runs importer replies, and only touch the cache.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "proxy/listener.hpp"
#include "proxy/routes.hpp"
#include "proxy/worker_request.hpp"
#include "utils/external_request.hpp"

namespace kestrane::proxy {

inline constexpr const char* SUBIMPORTER_ADDRESS_PREFIX = "/subimporter";
std::string add_importer_address_prefix(const std::string& address);
// Deletes every occurrence of the prefix.
std::optional<std::string> remove_importer_address_prefix(
    const std::optional<std::string>& address);

// The site row holding the broker's URL: _KN_ZQ_PROXY_SITE_NAME, else "zqProxy" (read once).
const std::string& ZQ_PROXY_SITE_NAME();

// `address` with its query replaced by "?ktr_id=<site id>&limit=0", the site id URL-encoded.
std::string with_site_filter(const std::string& address, const std::string& site_id);

// The worker routes in their order and the handler of each; resolves local work. Safe for
// concurrent use.
class WorkerRouter {
  public:
    explicit WorkerRouter(HandlerContext context);

    // Builds the local request's path from its route name and values (with the cache's broker
    // address and site host added) and runs the route's handler with the request's method and
    // data plus {"address": path}. An unknown name, a value outside its set or no matching
    // route is logged and does nothing. Handler failures are logged, never thrown.
    void resolve(const WorkerRequest& request) const;

    static const std::vector<Route>& worker_routes();

  private:
    HandlerContext ctx_;
    Router router_;
    std::vector<std::unique_ptr<BaseRequestHandler>> handlers_;
};

// Sends one HTTP request and calls back later: the default is utils::make_external_request.
using WebSender = std::function<void(const std::string& url, const std::string& method,
                                     const nlohmann::json& body, utils::ReplyCallback on_reply,
                                     utils::FailureCallback on_failure)>;
WebSender default_web_sender();

class ProxyWebWorker {
  public:
    explicit ProxyWebWorker(std::shared_ptr<spdlog::logger> logger,
                            WebSender sender = default_web_sender());

    // Hands a copy of a web request to the sender: the success callback gets
    // {"status_code", "text"} for every reply, the error callback null when the request fails.
    // Other request types are logged and dropped.
    void enqueue_request(const WorkerRequest& request) const;
    void process_new_request(const std::vector<WorkerRequest>& requests) const;

  private:
    std::shared_ptr<spdlog::logger> logger_;
    WebSender sender_;
};

}  // namespace kestrane::proxy
