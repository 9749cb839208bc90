#include "fleethost/service_process.hpp"

#include <spdlog/spdlog.h>

#include "utils/logging.hpp"

namespace kestrane::fleethost {

workers::BaseWorkerProcess::Options FleetServiceProcess::default_options() {
    Options o;
    o.restart_delay = SERVICE_THREAD_RESTART_DELAY;
    return o;
}

FleetServiceProcess::FleetServiceProcess(std::string name, ServiceRecord record,
                                         std::vector<ThreadFactory> threads, Options options)
    : BaseWorkerProcess(std::move(name), record.shutting_down_event, record.logger, options),
      record_(std::move(record)),
      threads_(std::move(threads)) {}

std::vector<workers::WorkerBuilder> FleetServiceProcess::get_worker_builders() {
    std::vector<workers::WorkerBuilder> out;
    for (const ThreadFactory& make : threads_)
        out.push_back([this, make] { return make(record_); });
    out.push_back([this] { return host_task_runner(record_); });
    return out;
}

std::shared_ptr<workers::WorkerThread> host_task_runner(const ServiceRecord& record) {
    auto logger = record.logger ? record.logger : spdlog::default_logger();
    auto stop = record.shutting_down_event;
    auto queue = record.start_info.task_queue;
    const auto wait = record.start_info.task_wait;
    return std::make_shared<workers::WorkerThread>(
        "HostTaskRunner",
        [logger, stop, queue, wait] {
            while (!stop->is_set()) {
                auto task = queue->get(wait);
                if (!task || !*task) continue;
                try {
                    logger->info("Starting {}", (*task)->str());
                    (*task)->start();
                } catch (...) {
                    utils::LogException((*task)->str(), logger);
                }
            }
        },
        logger);
}

}  // namespace kestrane::fleethost
