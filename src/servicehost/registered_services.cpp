#include "servicehost/service_registry.hpp"

namespace kestrane::servicehost {

void register_service_programs(ServiceRegistry& registry) {
    // Each module that owns an optional service program adds one line here.
    registry.add({"FailoverProcess", std::nullopt, {"failover"}});
    registry.add({"SendEmailProcess", std::nullopt, {"sendemail"}});
    registry.add({"DiscoveryProcess", std::nullopt, {"discovery"}});
    registry.add({"StreamingProcess", std::nullopt, {"streaming"}});
}

}  // namespace kestrane::servicehost
