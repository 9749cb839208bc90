// A fleet service process: one service's threads, built from one service record, started in
// the order given and watched by the worker-process base: a thread that ended (by an error) is
// replaced by a fresh one from its factory after the restart delay, so one failure never
// silences the service. Stopping sets the record's stop event; each thread ends after its
// current pass.
//
// Besides the service's own threads the process runs the record's queued host tasks (the
// background tasks) on a thread of its own, "HostTaskRunner", one task at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleethost/service_record.hpp"
#include "workers/base_worker_process.hpp"

namespace kestrane::fleethost {

// How long a failed service thread stays dead before its replacement starts.
inline constexpr std::chrono::seconds SERVICE_THREAD_RESTART_DELAY{10};

// Builds an unstarted thread of a service from the record (a thread class's from_instance).
using ThreadFactory = std::function<std::shared_ptr<workers::WorkerThread>(const ServiceRecord&)>;

class FleetServiceProcess : public workers::BaseWorkerProcess {
  public:
    static Options default_options();

    // `record.shutting_down_event` is the process's stop event.
    FleetServiceProcess(std::string name, ServiceRecord record, std::vector<ThreadFactory> threads,
                        Options options = default_options());

    const ServiceRecord& record() const { return record_; }

  protected:
    std::vector<workers::WorkerBuilder> get_worker_builders() override;

  private:
    ServiceRecord record_;
    std::vector<ThreadFactory> threads_;
};

// The host-task runner: takes each task of the record's task queue and runs its `start`,
// logging a failed task and going on with the next.
std::shared_ptr<workers::WorkerThread> host_task_runner(const ServiceRecord& record);

}  // namespace kestrane::fleethost
