// The common shape of a fleet service thread: passes until the record's stop event is set, with
// the record's pause between passes. An unexpected error is logged under the class name and ends
// the thread; the host then replaces it with a fresh one built by `from_instance`.
//
// A ServiceThread is run by one thread only (its WorkerThread); `stop_requested` may be asked
// from any thread.
#pragma once

#include <memory>
#include <string>

#include "fleethost/service_record.hpp"
#include "workers/worker_thread.hpp"

namespace kestrane::fleethost {

class ServiceThread {
  public:
    ServiceThread(std::string class_name, const ServiceRecord& record);
    virtual ~ServiceThread() = default;
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    const std::string& class_name() const { return class_name_; }

    // Runs before_loop, then passes and pauses until the stop event is set; an exception is
    // logged with the class name as its context. after_loop runs in every case (its own
    // failure is logged too).
    void run();

    // An unstarted worker thread named after the class that runs `thread`.
    static std::shared_ptr<workers::WorkerThread> as_worker(std::shared_ptr<ServiceThread> thread);

  protected:
    virtual void before_loop() {}
    virtual void run_pass() = 0;
    virtual void after_loop() {}

    bool stop_requested() const { return record_.shutting_down_event->is_set(); }
    const ServiceRecord& record() const { return record_; }
    const std::shared_ptr<spdlog::logger>& logger() const { return record_.logger; }

  private:
    std::string class_name_;
    ServiceRecord record_;
};

}  // namespace kestrane::fleethost
