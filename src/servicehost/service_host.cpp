#include "servicehost/service_host.hpp"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <thread>
#include <typeinfo>
#include <utility>

#include "workers/launch_process.hpp"

namespace kestrane::servicehost {

ServiceHost::ServiceHost(ServiceRegistry registry, workers::OptionalFeatureSource switches,
                         std::shared_ptr<spdlog::logger> logger, Options options)
    : registry_(std::move(registry)),
      switches_(std::move(switches)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      options_(std::move(options)) {}

ServiceHost::~ServiceHost() {
    stop_children();
}

void ServiceHost::launch(Child& child) {
    std::vector<std::string> args = child.program.command;
    if (args[0].find('/') == std::string::npos && !options_.program_folder.empty()) {
        args[0] = (options_.program_folder / args[0]).string();
    }
    child.pid = workers::launch_process(logger_, args, options_.environment, options_.site_root);
    if (child.pid > 0) {
        logger_->info("Started {} as process {}", child.program.class_name, child.pid);
    }
}

void ServiceHost::reap_and_restart() {
    for (Child& child : children_) {
        if (child.pid > 0) {
            int status = 0;
            pid_t r = ::waitpid(child.pid, &status, WNOHANG);
            if (r == 0) continue;
            if (r == child.pid) {
                if (WIFEXITED(status)) {
                    logger_->warn("{} (process {}) ended with exit status {}, restarting",
                                  child.program.class_name, child.pid, WEXITSTATUS(status));
                } else {
                    logger_->warn("{} (process {}) ended by signal {}, restarting",
                                  child.program.class_name, child.pid, WTERMSIG(status));
                }
            }
            child.pid = -1;
        }
        launch(child);  // also retries a launch that failed on an earlier pass
    }
}

void ServiceHost::stop_children() {
    bool any = false;
    for (Child& child : children_) {
        if (child.pid > 0) {
            ::kill(child.pid, SIGTERM);
            any = true;
        }
    }
    if (!any) return;
    auto until = std::chrono::steady_clock::now() + options_.stop_wait;
    for (Child& child : children_) {
        while (child.pid > 0) {
            int status = 0;
            pid_t r = ::waitpid(child.pid, &status, WNOHANG);
            if (r == child.pid || r < 0) {
                logger_->info("{} (process {}) stopped", child.program.class_name, child.pid);
                child.pid = -1;
            } else if (std::chrono::steady_clock::now() >= until) {
                logger_->warn("{} (process {}) did not stop in time, killing it",
                              child.program.class_name, child.pid);
                ::kill(child.pid, SIGKILL);
                ::waitpid(child.pid, &status, 0);
                child.pid = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
}

void ServiceHost::run(workers::ProcessHandler& handler) {
    workers::OptionalFeatureSwitches switches;
    try {
        if (switches_) switches = switches_();
    } catch (const std::exception& e) {
        logger_->error("Unexpected error retrieving optional feature settings\n{}: {}",
                       typeid(e).name(), e.what());
    }
    stop_children();  // children left over from a run that failed
    children_.clear();
    for (const ServiceProgram& program : registry_.programs()) {
        workers::OptionalProcess optional(program.class_name, program.optional_feature);
        if (optional.should_start(switches, logger_)) children_.push_back({program, -1});
    }
    try {
        while (handler.sleepAndKeepRunning()) reap_and_restart();
    } catch (...) {
        stop_children();
        throw;
    }
    stop_children();
}

std::map<std::string, pid_t> ServiceHost::children() const {
    std::map<std::string, pid_t> out;
    for (const Child& c : children_) {
        if (c.pid > 0) out[c.program.class_name] = c.pid;
    }
    return out;
}

}  // namespace kestrane::servicehost
