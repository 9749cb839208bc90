// sendemail: the e-mail service process (service "enterprise-sendemail"). It sends the e-mail
// queue from a worker thread that this main thread watches; when the worker dies the process
// ends with status 1 so that its service manager starts it again. SIGTERM stops it.
#include <spdlog/sinks/stdout_sinks.h>

#include "apps/service_program.hpp"
#include "camera/views.hpp"
#include "options/models.hpp"
#include "server/views.hpp"
#include "settings/environment.hpp"
#include "workers/service_runner.hpp"
#include "workers/stop_signals.hpp"
#include "zqemail/models.hpp"
#include "zqemail/sendemail.hpp"
#include "zqemail/thread_manager.hpp"

namespace kz = kestrane::zqemail;
namespace kw = kestrane::workers;
namespace ko = kestrane::options;

int main(int argc, char** argv) {
    if (kw::HandleWindowsProcess(argc, argv, spdlog::stderr_logger_mt("enterprise-sendemail"),
                                 "enterprise-sendemail"))
        return 2;
    return kestrane::apps::run_service_program(
        kz::LOGGER_NAME, kestrane::settings::env_text("_KN_SENDEMAIL_LOG_LEVEL", "INFO"),
        [](const kestrane::apps::ServiceProgram& program) {
            kw::install_stop_signal_handlers();
            auto stop = std::make_shared<kw::ShutdownEvent>();
            kw::on_stop_request([stop] { stop->set(); });
            auto& d = *program.database;
            auto logger = program.logger;
            ko::first_heart_beat(kz::make_db_runner(d, logger, [stop] { return !stop->is_set(); }),
                                 ko::SEND_MAIL_IMPORTER_ID, std::nullopt, d);
            logger->info("e-mail service started");

            kz::DbThreadManager threads;
            auto worker_stop = std::make_shared<kw::ShutdownEvent>();
            auto database = program.database;
            auto sender = std::make_shared<kw::WorkerThread>(
                "EmailSender",
                [worker_stop, database, logger] {
                    auto runner = kz::make_db_runner(
                        *database, logger, [worker_stop] { return !worker_stop->is_set(); });
                    kz::SendEmailOptions options;
                    // The e-mails link their recorder and camera to their pages.
                    options.page_path = [](const std::string& route, const std::string& slug) {
                        if (route == "serverdetail")
                            return kestrane::server::server_page_path(slug);
                        if (route == "cameradetail")
                            return kestrane::camera::camera_page_path(slug);
                        return std::string();
                    };
                    options.heart_beat = [runner, database] {
                        ko::heart_beat(runner, ko::SEND_MAIL_IMPORTER_ID, *database);
                    };
                    kz::SendEmailWorker worker(runner, *database, kestrane::framework::db::now,
                                               logger, std::move(options));
                    worker.Run(*worker_stop);
                },
                logger);
            threads.AddDbThread("EmailSender", {worker_stop, sender});
            sender->start();
            // A dead worker raises here: the process ends and its service manager restarts it.
            while (!stop->wait_for(std::chrono::seconds(1))) threads.CheckRunning();
            logger->info("e-mail service stopping");
            return 0;
        });
}
