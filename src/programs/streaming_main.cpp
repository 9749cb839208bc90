// streaming: the live camera image service process. The service host starts it when the
// optional feature "streaming" is on and stops it with SIGTERM. Its limits come from the
// environment (see streaming_settings_from_environment).
#include "apps/service_program.hpp"
#include "messaging/installation_secret.hpp"
#include "streaming/streaming_process.hpp"

namespace kst = kestrane::streaming;

int main() {
    return kestrane::apps::run_service_program(
        kst::STREAMING_PROCESS_NAME, "info", [](const kestrane::apps::ServiceProgram& program) {
            kst::StreamingProcess process(
                std::make_shared<kestrane::workers::ShutdownEvent>(), program.logger,
                {.database = program.database,
                 .secret = kestrane::messaging::installation_secret(program.site),
                 .streaming = kst::streaming_settings_from_environment()});
            return process.run();
        });
}
