// The web worker process's dynamic-DNS request listener: other processes send it a JSON list of
// request objects under the site name "ktrExternalWebWorkerService". A "Rolloff" object sets the
// record's roll-off event; every other object goes onto the record's dynamic-DNS queue, one
// entry per object, for the DDNSWorker thread. It answers after queuing with
// {"queued": count, "rolloff": whether one was asked for}; senders do not wait on the reply.
//
// The listener runs on one thread (its WorkerThread); it only writes the queue and the event.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "fleethost/names.hpp"
#include "fleethost/service_process.hpp"
#include "fleethost/service_record.hpp"
#include "fleethost/site_listener.hpp"

namespace kestrane::ddnsworker {

using fleethost::WEB_WORKER_SITE_NAME;
inline constexpr const char* DDNS_SERVER_NAME = WEB_WORKER_SITE_NAME;

class DDNSRequestListener : public fleethost::SiteListenerThread {
  public:
    static constexpr const char* kName = "DDNSRequestListener";

    // How long one pass waits for a request; the stop is noticed at the end of the wait.
    static constexpr std::chrono::milliseconds kRequestWait{1000};

    // Binds the reply socket (127.0.0.1, a random port of 10000 or above); throws zmq::error_t
    // when no port could be bound. The site row is written when the thread starts and removed
    // when it ends, however it ends.
    explicit DDNSRequestListener(const fleethost::ServiceRecord& record,
                                 std::chrono::milliseconds request_wait = kRequestWait);

    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record);
    // The same with another wait for requests (a test that stops the process at once).
    static fleethost::ThreadFactory factory(std::chrono::milliseconds request_wait);

    // Queues the objects of one message and returns the reply. A message that is not a list,
    // and members that are not objects, queue nothing and are logged; the reply counts what
    // was queued.
    nlohmann::json handle(const nlohmann::json& message) override;
};

}  // namespace kestrane::ddnsworker
