// lumivet: the AI inspection service process (service "enterprise-lumivet"). Its loop checks
// every 5 seconds whether the day's inspection is due and runs it; SIGTERM stops it at the end of
// the current pass, after a run in progress has ended. After an error the loop starts again,
// waiting longer after each error in a row.
#include <spdlog/sinks/stdout_sinks.h>

#include "apps/service_program.hpp"
#include "lumivet/service.hpp"
#include "workers/process_handler.hpp"
#include "workers/service_runner.hpp"
#include "workers/stop_signals.hpp"

namespace kl = kestrane::lumivet;
namespace kw = kestrane::workers;

int main(int argc, char** argv) {
    if (kw::HandleWindowsProcess(argc, argv, spdlog::stderr_logger_mt(kl::SERVICE_NAME),
                                 kl::SERVICE_TYPE_NAME))
        return 2;
    return kestrane::apps::run_service_program(
        kl::LOGGER_NAME, "info", [](const kestrane::apps::ServiceProgram& program) {
            kw::install_stop_signal_handlers();
            kl::LumivetService service(*program.database, program.logger);
            return kl::run_console(
                [&](kw::ProcessHandler& handler) {
                    const bool ok = service.Run(handler);
                    if (!ok) kw::setWindowsError();
                    return ok;
                },
                program.logger);
        });
}
