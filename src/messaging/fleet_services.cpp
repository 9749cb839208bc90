#include "messaging/fleet_services.hpp"

#include "messaging/ipc_client.hpp"
#include "messaging/site_names.hpp"

#include <cstdlib>

namespace kestrane::messaging {

const std::string& STREAMING_SERVICE_DOMAIN() {
    return site_name(InternalServiceSiteNames::streaming);
}

nlohmann::json make_request_to_proxy(const std::string& method, const nlohmann::json& data,
                                     const std::string& url_name, const nlohmann::json& url_kwargs,
                                     const SessionProvider& db, const std::string& secret,
                                     std::shared_ptr<spdlog::logger> logger, int wait_ms) {
    const nlohmann::json request{
        {"method", method}, {"data", data}, {"url_name", url_name}, {"url_kwargs", url_kwargs}};
    auto address = get_site_address(PROXY_LISTENER_SITE_NAME, db);
    return IPCMessagingClient(address, request, secret, std::move(logger)).run(wait_ms);
}

}  // namespace kestrane::messaging
