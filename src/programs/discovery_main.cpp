// discovery: the WS-Discovery service process. The service host starts it when the optional
// feature "discovery" is on and stops it with SIGTERM. Its network settings come from the
// environment (see discovery_settings_from_environment).
#include "apps/service_program.hpp"
#include "discovery/discovery_process.hpp"
#include "messaging/installation_secret.hpp"

namespace kd = kestrane::discovery;

int main() {
    return kestrane::apps::run_service_program(
        kd::DISCOVERY_PROCESS_NAME, "info", [](const kestrane::apps::ServiceProgram& program) {
            kd::DiscoveryProcess process(
                std::make_shared<kestrane::workers::ShutdownEvent>(), program.logger,
                {.database = program.database,
                 .secret = kestrane::messaging::installation_secret(program.site),
                 .discovery = kd::discovery_settings_from_environment()});
            return process.run();
        });
}
