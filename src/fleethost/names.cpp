#include "fleethost/names.hpp"

#include "fleethost/service_helpers.hpp"

namespace kestrane::fleethost {

const std::string& CONNECTIVITY_SERVICE_DOMAIN() {
    return messaging::site_name(messaging::InternalServiceSiteNames::connectivity_checker);
}

const std::string& DIAGNOSTICS_SERVICE_DOMAIN() {
    return messaging::site_name(messaging::InternalServiceSiteNames::diagnostics);
}

const std::vector<std::string>& proxy_queue_names() {
    static const std::vector<std::string> names = {"worker_queue"};
    return names;
}

const std::vector<std::string>& discovery_queue_names() {
    static const std::vector<std::string> names = {"cache_queue", "cache_req_resp_queue",
                                                   "discovery_worker_queue", "router_queue"};
    return names;
}

const std::vector<std::string>& connectivity_queue_names() {
    static const std::vector<std::string> names = {"server_validator_queue",
                                                   "webservice_validator_queue"};
    return names;
}

const std::vector<std::string>& streaming_queue_names() {
    static const std::vector<std::string> names = {"subscribe_live_queue", "update_live_frame"};
    return names;
}

}  // namespace kestrane::fleethost
