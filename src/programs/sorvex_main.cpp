// sorvex: the search indexer service process (service "enterprise-sorvex"). Its loop updates
// the site's search index every two minutes and rebuilds it on the schedule of the settings
// store; SIGTERM stops it at the end of the current pass. It ends when its run ends, with status
// 1 after an error so that the service host starts it again.
#include <spdlog/sinks/stdout_sinks.h>

#include "apps/service_program.hpp"
#include "sorvex/service.hpp"
#include "workers/process_handler.hpp"
#include "workers/service_runner.hpp"
#include "workers/stop_signals.hpp"

namespace ks = kestrane::sorvex;
namespace kw = kestrane::workers;

int main(int argc, char** argv) {
    if (kw::HandleWindowsProcess(argc, argv, spdlog::stderr_logger_mt(ks::SERVICE_NAME),
                                 ks::SERVICE_TYPE_NAME))
        return 2;
    return kestrane::apps::run_service_program(
        ks::LOGGER_NAME, "info", [](const kestrane::apps::ServiceProgram& program) {
            kw::install_stop_signal_handlers();
            ks::SorvexService service(*program.database, program.logger);
            kw::ProcessHandler handler(ks::PASS_PERIOD, ks::STOP_WAIT);
            const bool ok = service.Run(handler);
            if (!ok) kw::setWindowsError();
            return ok ? 0 : 1;
        });
}
