// A service program for the tests. Log lines go to standard output as bare messages.
//   kn_test_service throwing        one worker that throws at once, yield time 20 ms
//   kn_test_service steady          two workers that stop when asked
//   kn_test_service stubborn        one worker that ignores the stop and sleeps 30 s
//   kn_test_service loop            the 5 s service loop with liveness lines
//   kn_test_service <Windows service command>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "workers/base_worker_process.hpp"
#include "workers/service_runner.hpp"

namespace kw = kestrane::workers;
using namespace std::chrono_literals;

namespace {

class TestProcess : public kw::BaseWorkerProcess {
  public:
    TestProcess(std::string name, std::string mode, std::shared_ptr<spdlog::logger> logger,
                Options options)
        : BaseWorkerProcess(std::move(name), nullptr, std::move(logger), options),
          mode_(std::move(mode)) {}

  protected:
    std::vector<kw::WorkerBuilder> get_worker_builders() override {
        auto event = shutdown_event();
        auto log = logger();
        if (mode_ == "throwing") {
            return {[log] {
                return std::make_shared<kw::WorkerThread>(
                    "thrower", [] { throw std::runtime_error("worker failed"); }, log);
            }};
        }
        if (mode_ == "stubborn") {
            return {[log] {
                return std::make_shared<kw::WorkerThread>(
                    "stuck", [] { std::this_thread::sleep_for(30s); }, log);
            }};
        }
        std::vector<kw::WorkerBuilder> builders;
        for (std::string name : {"a", "b"}) {
            builders.push_back([event, log, name] {
                return std::make_shared<kw::WorkerThread>(
                    name,
                    [event, log, name] {
                        while (!event->wait_for(10ms)) {
                        }
                        log->info("worker {} finished", name);
                    },
                    log);
            });
        }
        return builders;
    }
    void cleanup_resources() override { logger()->info("cleanup done"); }

  private:
    std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
    auto logger = spdlog::stdout_logger_mt("kn-test-service");
    logger->set_pattern("%v");
    logger->flush_on(spdlog::level::trace);
    if (kw::HandleWindowsProcess(argc, argv, logger, "kn-test-service")) return 2;
    std::string mode = argc > 1 ? argv[1] : "steady";
    if (mode == "loop") {
        kw::RunLoopOptions options;
        options.liveness.on_start = [logger] { logger->info("alive: start"); };
        options.liveness.on_pass = [logger] { logger->info("alive: pass"); };
        kw::run_loop_forever(
            "kn-test-loop", logger,
            [](kw::ProcessHandler& handler) {
                while (handler.sleepAndKeepRunning()) {
                }
            },
            options);
        return 0;
    }
    kw::BaseWorkerProcess::Options options;
    if (mode == "throwing") options.yield_time = 20ms;
    TestProcess process(mode + "-proc", mode, logger, options);
    return process.run();
}
