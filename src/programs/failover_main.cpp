// failover: the failover service process. The service host starts it when the optional feature
// "failover" is on and stops it with SIGTERM.
#include <spdlog/spdlog.h>

#include "apps/service_program.hpp"
#include "failover/config_lock.hpp"
#include "failover/constants.hpp"
#include "failover/process.hpp"
#include "failover_workers/automatic_failover.hpp"
#include "failover_workers/compatibility.hpp"
#include "failover_workers/failback_monitor.hpp"
#include "failover_workers/ownership.hpp"
#include "failover_workers/poller.hpp"
#include "failover_workers/transitions.hpp"
#include "messaging/installation_secret.hpp"
#include "server/media.hpp"

namespace kf = kestrane::failover;

int main() {
    return kestrane::apps::run_service_program(
        kf::FAILOVER_PROCESS_NAME, kf::FAILOVER_LOG_LEVEL(),
        [](const kestrane::apps::ServiceProgram& program) {
            // Below information level the lines follow every pass of every worker: one asks
            // for them to watch the process as it goes, so each is written at once too.
            program.logger->flush_on(spdlog::level::trace);
            auto lock =
                std::make_shared<kf::ServerConfigLock>(kf::server_config_lock_path(program.site));
            kf::FailoverProcess process(
                std::make_shared<kestrane::workers::ShutdownEvent>(), lock, program.logger,
                {.database = program.database,
                 .secret = kestrane::messaging::installation_secret(program.site),
                 .more_workers = {
                     [](kf::FailoverProcess& p) {
                         return kf::FailoverWorker::make_worker(
                             kf::FailoverOwnership::from_instance(p));
                     },
                     [](kf::FailoverProcess& p) {
                         return kf::FailoverWorker::make_worker(kf::Poller::from_instance(p));
                     },
                     [](kf::FailoverProcess& p) {
                         return kf::FailoverWorker::make_worker(
                             kf::FailoverCompatibilityManager::from_instance(p));
                     },
                     [](kf::FailoverProcess& p) {
                         return kf::FailoverTransitionManager::from_instance(
                             p, kestrane::server::media_root());
                     },
                     [](kf::FailoverProcess& p) {
                         return kf::AutomaticFailoverMonitor::from_instance(p);
                     },
                     [](kf::FailoverProcess& p) { return kf::FailbackMonitor::from_instance(p); },
                 }});
            return process.run();
        });
}
