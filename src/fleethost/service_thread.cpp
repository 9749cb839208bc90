#include "fleethost/service_thread.hpp"

#include <spdlog/spdlog.h>

#include "utils/logging.hpp"

namespace kestrane::fleethost {

ServiceThread::ServiceThread(std::string class_name, const ServiceRecord& record)
    : class_name_(std::move(class_name)), record_(record) {
    if (!record_.logger) record_.logger = spdlog::default_logger();
}

void ServiceThread::run() {
    try {
        before_loop();
        while (!stop_requested()) {
            run_pass();
            record_.shutting_down_event->wait_for(record_.yield_time);
        }
    } catch (...) {
        utils::LogException(class_name_, record_.logger);
    }
    try {
        after_loop();
    } catch (...) {
        utils::LogException(class_name_, record_.logger);
    }
}

std::shared_ptr<workers::WorkerThread> ServiceThread::as_worker(
    std::shared_ptr<ServiceThread> thread) {
    std::string name = thread->class_name();
    auto logger = thread->logger();
    return std::make_shared<workers::WorkerThread>(
        std::move(name), [thread] { thread->run(); }, logger);
}

}  // namespace kestrane::fleethost
