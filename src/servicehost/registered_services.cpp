#include "servicehost/service_registry.hpp"

namespace kestrane::servicehost {

void register_service_programs(ServiceRegistry& registry) {
    // One row per service program: class name, optional feature (none: the class name's), and
    // the command. The proxy has no switch of its own, so it always starts.
    const ServiceProgram programs[] = {
        {"FailoverProcess", std::nullopt, {"failover"}},
        {"SendEmailProcess", std::nullopt, {"sendemail"}},
        {"ProxyProcess", std::nullopt, {"fleetservice", "proxy"}},
        {"WebWorkerProcess", std::nullopt, {"fleetservice", "webworker"}},
        {"BackgroundTasksProcess", std::nullopt, {"fleetservice", "backgroundtasks"}},
        {"ConnectivityProcess", std::nullopt, {"fleetservice", "connectivity"}},
        {"DiscoveryProcess", std::nullopt, {"discovery"}},
        {"StreamingProcess", std::nullopt, {"streaming"}},
        {"DataRolloffProcess", std::nullopt, {"datarolloff"}},
        {"LDAPProcess", std::nullopt, {"ldapsync"}},
        {"LumivetProcess", std::nullopt, {"lumivet"}},
        {"SorvexProcess", std::nullopt, {"sorvex"}},
    };
    for (const ServiceProgram& program : programs) registry.add(program);
}

}  // namespace kestrane::servicehost
