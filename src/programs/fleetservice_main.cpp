// fleetservice: one fleet service process, `fleetservice <service>`. The service host starts one
// per enabled service and stops it with SIGTERM. Each row of the table names a service's process,
// its in-process queues, the pause between its threads' passes and its threads; a service without
// threads yet runs as a process that only waits for its stop.
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/service_program.hpp"
#include "backgroundtasks/listener.hpp"
#include "connectivitychecker/validators.hpp"
#include "ddnsworker/listener.hpp"
#include "ddnsworker/worker.hpp"
#include "fleethost/names.hpp"
#include "fleethost/service_process.hpp"
#include "messaging/installation_secret.hpp"
#include "options/backups.hpp"
#include "options/self_update.hpp"
#include "proxy/service.hpp"
#include "webservice/worker.hpp"

namespace fh = kestrane::fleethost;
using namespace std::chrono_literals;

namespace {

struct FleetService {
    std::string process_name;
    std::vector<std::string> queues;
    std::chrono::milliseconds yield_time;
    std::vector<fh::ThreadFactory> threads;
};

const std::map<std::string, FleetService>& fleet_services() {
    static const std::map<std::string, FleetService> services = {
        {"proxy",
         {"ProxyProcess", fh::proxy_queue_names(), 0ms,
          kestrane::proxy::proxy_service_threads(
              kestrane::proxy::proxy_service_options_from_environment())}},
        {"webworker",
         {"WebWorkerProcess",
          {},
          1000ms,
          {kestrane::webservice::WebserviceWorker::from_instance,
           kestrane::ddnsworker::DDNSRequestListener::from_instance,
           kestrane::ddnsworker::DDNSWorker::from_instance}}},
        {"backgroundtasks",
         {"BackgroundTasksProcess",
          {},
          0ms,
          {kestrane::backgroundtasks::BackgroundTasksListener::from_instance}}},
        {"connectivity",
         {"ConnectivityProcess",
          fh::connectivity_queue_names(),
          50ms,
          {kestrane::connectivitychecker::ConnectivityListener::from_instance,
           kestrane::connectivitychecker::ServerValidator::from_instance,
           kestrane::connectivitychecker::WebServiceValidator::from_instance}}},
    };
    return services;
}

}  // namespace

int main(int argc, char** argv) {
    const auto& services = fleet_services();
    auto it = argc == 2 ? services.find(argv[1]) : services.end();
    if (it == services.end()) {
        std::cerr << "usage: fleetservice <service>; services:";
        for (const auto& [name, service] : services) std::cerr << " " << name;
        std::cerr << "\n";
        return 2;
    }
    const FleetService& service = it->second;
    return kestrane::apps::run_service_program(
        service.process_name, "INFO", [&](const kestrane::apps::ServiceProgram& program) {
            fh::ServiceRecord record;
            record.yield_time = service.yield_time;
            record.q_registry =
                kestrane::messaging::initialize_process_queue_registry(service.queues);
            record.logger = program.logger;
            record.secret = kestrane::messaging::installation_secret(program.site);
            auto stop = record.shutting_down_event;
            record.run_db_query = std::make_shared<const fh::DatabaseRunner>(
                program.database, [stop] { return !stop->is_set(); }, program.logger);
            // The web worker's system passes: the self-update download and apply passes and the
            // database backup pass.
            kestrane::webservice::set_self_update_and_backup_passes(
                [](const kestrane::webservice::RunDbQuery& run, const auto& logger) {
                    std::vector<kestrane::webservice::WorkerPass> passes;
                    for (auto& pass : kestrane::options::self_update_passes(run, logger))
                        passes.push_back({std::move(pass)});
                    passes.push_back({kestrane::options::backup_pass(run, logger)});
                    return passes;
                });
            fh::FleetServiceProcess process(service.process_name, record, service.threads);
            return process.run();
        });
}
