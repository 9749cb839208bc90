// datarolloff: the data roll-off service process (service "enterprise-datarolloff"). Its loop
// checks every 5 seconds whether the day's roll-off is due and runs it; SIGTERM stops it within
// the loop handler's stop wait. An error ends the process with status 1, and the service host
// starts it again; the missed run then happens at its first pass.
#include <spdlog/sinks/stdout_sinks.h>

#include "apps/service_program.hpp"
#include "datarolloff/service.hpp"
#include "messaging/installation_secret.hpp"
#include "options/backups.hpp"
#include "utils/logging.hpp"
#include "workers/process_handler.hpp"
#include "workers/service_runner.hpp"
#include "workers/stop_signals.hpp"

namespace kdr = kestrane::datarolloff;
namespace kw = kestrane::workers;

int main(int argc, char** argv) {
    if (kw::HandleWindowsProcess(argc, argv, spdlog::stderr_logger_mt(kdr::SERVICE_NAME),
                                 kdr::SERVICE_NAME))
        return 2;
    return kestrane::apps::run_service_program(
        kdr::LOGGER_NAME, "info", [](const kestrane::apps::ServiceProgram& program) {
            kw::install_stop_signal_handlers();
            kw::ProcessHandler handler(kdr::ROLLOFF_SLEEP, kdr::ROLLOFF_STOP_WAIT);
            kw::on_stop_request([&handler] { handler.StopService(); });
            kdr::DataRolloffOptions options;
            options.secret = kestrane::messaging::installation_secret(program.site);
            options.sync_backups = [&program] {
                try {
                    kestrane::options::sync_backups_of_settings(program.logger, *program.database);
                } catch (...) {
                    kestrane::utils::LogException("sync_backups", program.logger);
                }
            };
            kdr::DataRolloffService service(*program.database, program.logger, std::move(options));
            if (service.Run(handler)) return 0;
            kw::setWindowsError();
            return 1;
        });
}
