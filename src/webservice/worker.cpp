#include "webservice/worker.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "utils/logging.hpp"

namespace kestrane::webservice {

namespace {

std::mutex builder_mutex;
PassesBuilder self_update_builder;

}  // namespace

void set_self_update_and_backup_passes(PassesBuilder builder) {
    std::lock_guard lock(builder_mutex);
    self_update_builder = std::move(builder);
}

std::vector<WorkerPass> default_passes(const RunDbQuery& run_db_query,
                                       const std::shared_ptr<spdlog::logger>& logger) {
    auto download_status = std::make_shared<CheckWebHealth>(run_db_query, logger);
    auto update_check = std::make_shared<DownloadWebInstallers>(run_db_query, logger);
    auto health = std::make_shared<ApplyWebInstallers>(run_db_query, logger);
    std::vector<WorkerPass> passes = {{[download_status] { download_status->start(); }},
                                      {[update_check] { update_check->start(); }},
                                      {[health] { health->start(); }}};
    PassesBuilder rest;
    {
        std::lock_guard lock(builder_mutex);
        rest = self_update_builder;
    }
    if (rest)
        for (auto& p : rest(run_db_query, logger)) passes.push_back(std::move(p));
    else
        for (int i = 0; i < 3; ++i) passes.push_back({[] {}});
    return passes;
}

RunDbQuery record_runner(const fleethost::ServiceRecord& record) {
    auto runner = record.run_db_query;
    return [runner](const std::function<void(db::Database&)>& op) {
        (*runner)([&](db::Database& d) {
            op(d);
            return 0;
        });
    };
}

WebserviceWorker::WebserviceWorker(const fleethost::ServiceRecord& record, PassesBuilder passes,
                                   Clock now)
    : record_(record), passes_(std::move(passes)), now_(std::move(now)) {
    if (!record_.logger) record_.logger = spdlog::default_logger();
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<workers::WorkerThread> WebserviceWorker::from_instance(
    const fleethost::ServiceRecord& record) {
    auto worker = std::make_shared<WebserviceWorker>(record);
    return std::make_shared<workers::WorkerThread>(
        "WebserviceWorker", [worker] { worker->run(); }, record.logger);
}

void WebserviceWorker::run() {
    const auto& logger = record_.logger;
    try {
        const auto passes = passes_(record_runner(record_), logger);
        auto last_cycle = now_();
        while (!record_.shutting_down_event->is_set()) {
            if (now_() - last_cycle > WEBSERVICE_WORKER_CYCLE) {
                for (const auto& pass : passes) pass.start();
                last_cycle = now_();
            }
            record_.shutting_down_event->wait_for(record_.yield_time);
        }
        logger->info("Web service web worker stopped");
    } catch (const workers::ThreadExitRequest& e) {
        // A step handed the system to the installer: the loop ends as asked, not as a failure.
        logger->info("Web service web worker ends: {}", e.what());
    } catch (...) {
        utils::LogException("WebserviceWebWorker", logger);
    }
    logger->info("Exiting Webservice web worker.");
}

}  // namespace kestrane::webservice
