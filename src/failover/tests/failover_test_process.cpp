// A failover process for the tests, logging to standard output, each line led by its time in
// milliseconds since the epoch.
//   kn_failover_test_process <sqlite file> steady [ms]    the listener alone
//   kn_failover_test_process <sqlite file> raising [ms]   and a worker that fails on every pass
// The management passes are `ms` apart (the process's default without it).
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>

#include "failover/process.hpp"

namespace kf = kestrane::failover;
namespace fdb = kestrane::framework::db;

namespace {

class RaisingWorker : public kf::FailoverWorker {
  public:
    using FailoverWorker::FailoverWorker;

  protected:
    void do_pass() override { throw std::runtime_error("pass failed"); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: kn_failover_test_process <sqlite file> steady|raising [ms]\n";
        return 2;
    }
    auto logger = spdlog::stdout_logger_mt("FailoverProcess");
    logger->set_pattern("%E%e|%v");
    logger->flush_on(spdlog::level::info);
    fdb::DatabaseConfig cfg;
    cfg.backend = "sqlite3";
    cfg.connection_string = std::string("db=\"") + argv[1] + "\" timeout=30";
    cfg.engine = fdb::Engine::SQLite;
    auto database = std::make_shared<fdb::Database>(cfg, logger);
    kf::FailoverProcess::Settings settings{.database = database, .secret = "test-secret"};
    if (argc == 4) settings.options.yield_time = std::chrono::milliseconds(std::stol(argv[3]));
    if (std::string(argv[2]) == "raising")
        settings.more_workers.push_back([](kf::FailoverProcess& p) {
            return kf::FailoverWorker::make_worker(
                std::make_shared<RaisingWorker>("RaisingWorker", p.shutdown_event(), p.yield_time(),
                                                p.logger(), p.database_runner()));
        });
    auto lock = std::make_shared<kf::ServerConfigLock>(std::string(argv[1]) + ".lock");
    kf::FailoverProcess process(nullptr, lock, logger, std::move(settings));
    return process.run();
}
