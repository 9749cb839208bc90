// The connectivity checker: does a recorder, or a web-service gateway, answer at an address and
// port, and under which name? Other processes ask through validate_connections; the service's
// listener hands each request to one of two validator threads over in-process queues.
//
// Request {"type": "nvq:NetworkVideoRecorder" | "nvq:WebService", "data": [item, ...]}, an item
// being {"address", "port", optional "name", any other keys}. Reply: the items in request
// order, each with "action" ("success" or "fail") and "name" (recorders: the recorder's name,
// null when it did not answer; gateways: the gateway's name when the item had none); a gateway
// that answered has "address" replaced by "<scheme>://<address>". A request the listener cannot
// take is answered {"error": text}.
#pragma once

#include <spdlog/logger.h>

#include <any>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleethost/names.hpp"
#include "fleethost/service_record.hpp"
#include "messaging/process_queues.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::connectivitychecker {

using fleethost::CONNECTIVITY_SERVICE_DOMAIN;

struct ConnectivityRequestType {
    static constexpr const char* ValidateServer = "nvq:NetworkVideoRecorder";
    static constexpr const char* ValidateWebservice = "nvq:WebService";
};

struct ConnectivityQueueType {
    static constexpr const char* ServerValidatorQueue = "server_validator_queue";
    static constexpr const char* WebServiceValidatorQueue = "webservice_validator_queue";
};

struct ValidatorStatuses {
    static constexpr const char* Success = "success";
    static constexpr const char* Fail = "fail";
};

inline constexpr int CONNECTIVITY_TIMEOUT_MILLISECONDS = 20000;

// A registry holding the two validator queues.
std::shared_ptr<messaging::ProcessQueueRegistry> initialize_connectivity_queue_registry();

// With at least one item: sends {"type", "data"} to the listener registered under
// CONNECTIVITY_SERVICE_DOMAIN and returns its reply, {} when no listener is registered or no
// reply came in `timeout_ms`. Without items: an empty list, and nothing is sent. Reading the site
// table goes through `db` (its errors propagate); sending never throws.
nlohmann::json validate_connections(const nlohmann::json& items, const std::string& request_type,
                                    const messaging::SessionProvider& db, const std::string& secret,
                                    std::shared_ptr<spdlog::logger> logger = nullptr,
                                    int timeout_ms = CONNECTIVITY_TIMEOUT_MILLISECONDS);
nlohmann::json validate_servers_with_connectivity_checker(
    const nlohmann::json& items, const messaging::SessionProvider& db, const std::string& secret,
    std::shared_ptr<spdlog::logger> logger = nullptr,
    int timeout_ms = CONNECTIVITY_TIMEOUT_MILLISECONDS);
nlohmann::json validate_webservices_with_connectivity_checker(
    const nlohmann::json& items, const messaging::SessionProvider& db, const std::string& secret,
    std::shared_ptr<spdlog::logger> logger = nullptr,
    int timeout_ms = CONNECTIVITY_TIMEOUT_MILLISECONDS);

// Collects the checked items of one request: one slot per item, in request order, each keyed by
// a fresh UUID that the item carries under "buffer_id". Used by one thread.
class Response : public messaging::BaseResponse {
  public:
    // Tags each of `items` (a list of objects) with its slot id.
    Response(std::shared_ptr<messaging::ProcessQueueRegistry> registry, std::string location,
             nlohmann::json& items);
    // `item` is a checked item (nlohmann::json) carrying its "buffer_id": stored in its slot
    // without "buffer_id" and "location". An item of no slot of this request is ignored.
    void update(const std::any& item) override;
    // True once every slot is filled; the data is then the list of items in slot order.
    bool ready() const override;

  private:
    std::vector<std::string> order_;
    std::map<std::string, nlohmann::json> slots_;
    mutable bool done_ = false;
};

}  // namespace kestrane::connectivitychecker
