// The service host: starts each registered optional service program whose optional-feature
// switch is on, as a child process, restarts a child that died, and stops the children when it
// is asked to stop. Used from one thread.
#pragma once

#include <spdlog/logger.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "servicehost/service_registry.hpp"
#include "workers/optional_process.hpp"
#include "workers/process_handler.hpp"

namespace kestrane::servicehost {

class ServiceHost {
  public:
    struct Options {
        std::filesystem::path site_root;                 // for logs/logfile-launcher
        std::filesystem::path program_folder;            // where bare program names are found
        std::map<std::string, std::string> environment;  // the children's environment
        std::chrono::milliseconds stop_wait{20000};      // before a child is killed
    };

    ServiceHost(ServiceRegistry registry, workers::OptionalFeatureSource switches,
                std::shared_ptr<spdlog::logger> logger, Options options);
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;
    ~ServiceHost();

    // Reads the switches (a failed read is logged and every switch counts as on), starts the
    // enabled programs and, on every pass of the handler's loop, restarts the children that
    // ended. Returns once the handler stops; the children are then sent SIGTERM and, after the
    // stop wait, SIGKILL.
    void run(workers::ProcessHandler& handler);

    // The running children: class name -> pid.
    std::map<std::string, pid_t> children() const;

  private:
    struct Child {
        ServiceProgram program;
        pid_t pid = -1;
    };
    void launch(Child& child);
    void reap_and_restart();
    void stop_children();

    ServiceRegistry registry_;
    workers::OptionalFeatureSource switches_;
    std::shared_ptr<spdlog::logger> logger_;
    Options options_;
    std::vector<Child> children_;
};

}  // namespace kestrane::servicehost
