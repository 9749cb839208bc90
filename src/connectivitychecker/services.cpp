/*
 * Carries connectivity requests to the service and puts the checked items together again as a
 * reply. On the asking side two wrappers fix the request type, and validate_connections looks up
 * the listener's address and waits for its answer. On the answering side a Response tags each item
 * with an id that must travel with it through the validator queue. The items may come back in any
 * order; the id leads each to its slot, and the reply is complete when no slot is empty.
 */
#include "connectivitychecker/services.hpp"

#include <spdlog/spdlog.h>

#include "messaging/ipc_client.hpp"

namespace kestrane::connectivitychecker {

using nlohmann::json;

std::shared_ptr<messaging::ProcessQueueRegistry> initialize_connectivity_queue_registry() {
    return messaging::initialize_process_queue_registry(fleethost::connectivity_queue_names());
}

json validate_connections(const json& items, const std::string& request_type,
                          const messaging::SessionProvider& db, const std::string& secret,
                          std::shared_ptr<spdlog::logger> logger, int timeout_ms) {
    if (!logger) logger = spdlog::default_logger();
    // Anything that is not a list is treated like an empty one and answered before the site table
    // is read.
    if (!items.is_array() || items.empty()) return json::array();
    logger->debug("Validating Connections for {}", items.dump());
    auto address = messaging::get_site_address(CONNECTIVITY_SERVICE_DOMAIN(), db);
    // Stays an empty object when no address is found, which a caller can tell from the empty list
    // returned above.
    json response = json::object();
    if (address)
        response = messaging::IPCMessagingClient(
                       address, json{{"type", request_type}, {"data", items}}, secret, logger)
                       .run(timeout_ms);
    logger->debug("Validated Connections for {} with a response:{}", items.dump(), response.dump());
    return response;
}

json validate_servers_with_connectivity_checker(const json& items,
                                                const messaging::SessionProvider& db,
                                                const std::string& secret,
                                                std::shared_ptr<spdlog::logger> logger,
                                                int timeout_ms) {
    return validate_connections(items, ConnectivityRequestType::ValidateServer, db, secret,
                                std::move(logger), timeout_ms);
}

json validate_webservices_with_connectivity_checker(const json& items,
                                                    const messaging::SessionProvider& db,
                                                    const std::string& secret,
                                                    std::shared_ptr<spdlog::logger> logger,
                                                    int timeout_ms) {
    return validate_connections(items, ConnectivityRequestType::ValidateWebservice, db, secret,
                                std::move(logger), timeout_ms);
}

Response::Response(std::shared_ptr<messaging::ProcessQueueRegistry> registry, std::string location,
                   json& items)
    : BaseResponse(std::move(registry), std::move(location)) {
    // The ids are written into the caller's own items, so the items may be queued only after this
    // constructor has run. A null slot means that its item is still being checked.
    for (json& item : items) {
        std::string id = messaging::new_uuid4();
        item["buffer_id"] = id;
        order_.push_back(id);
        slots_[id] = nullptr;
    }
}

void Response::update(const std::any& item) {
    json checked = std::any_cast<json>(item);
    if (!checked.is_object() || !checked.contains("buffer_id")) return;
    // An id that is not a string is looked up as the empty string, which matches no slot, so the
    // item is ignored like one with an unknown id.
    auto slot = slots_.find(
        checked["buffer_id"].is_string() ? checked["buffer_id"].get<std::string>() : std::string());
    if (slot == slots_.end()) return;
    checked.erase("buffer_id");
    checked.erase("location");
    // Only objects get this far, so a filled slot is never null and ready() can take null as the
    // mark of an open one.
    slot->second = std::move(checked);
}

bool Response::ready() const {
    // The list is built once; later calls return here without building it again. A request without
    // items has no open slot and is ready on the first call.
    if (done_) return true;
    for (const auto& [id, item] : slots_)
        if (item.is_null()) return false;
    json list = json::array();
    // The map is sorted by random ids, so the request order has to come from order_.
    for (const std::string& id : order_) list.push_back(slots_.at(id));
    const_cast<Response*>(this)->data_ = std::move(list);
    done_ = true;
    return true;
}

}  // namespace kestrane::connectivitychecker
