// A service's request listener thread: a reply socket (127.0.0.1, a random port of 10000 or
// above, bound when the thread is made) whose address the site table holds under the service's
// site name while the thread runs. Each pass serves at most one request, waiting up to the
// listener's request wait; the stop is noticed at the end of a pass. The site row is written
// when the thread starts and removed when it ends, however it ends; in between it is looked up
// once a period (messaging::site_row_check_period) and written again, with a warning, when it is
// gone or holds another address.
//
// A service gives its name, its site name and its answer to a request (`handle`). Like every
// ServiceThread it belongs to the one thread that runs it; `address` may be read from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fleethost/service_record.hpp"
#include "fleethost/service_thread.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::fleethost {

class SiteListenerThread : public ServiceThread {
  public:
    // How long one pass waits for a request unless a service says otherwise.
    static constexpr std::chrono::milliseconds kDefaultRequestWait{1000};

    // The reply to one request (a request without the installation secret never reaches it).
    virtual nlohmann::json handle(const nlohmann::json& request) = 0;

    // "tcp://127.0.0.1:<port>", the text the site row holds.
    const std::string& address() const { return socket_->address(); }
    const std::string& site_name() const { return site_name_; }

  protected:
    // Binds the socket; throws zmq::error_t when no port could be bound.
    SiteListenerThread(std::string class_name, const ServiceRecord& record, std::string site_name,
                       std::chrono::milliseconds request_wait = kDefaultRequestWait);

    // Runs after a pass that served a request (nothing by default).
    virtual void after_request() {}

    // Writes the site row through the record's database runner (its errors end the thread).
    void before_loop() override;
    void run_pass() override;
    // Closes the socket and removes the site row: through the runner, else (the stop abandons
    // the runner's calls) with one direct attempt; a row that cannot be removed is logged.
    void after_loop() override;

    int port() const { return socket_->port(); }

  private:
    std::string site_name_;
    std::chrono::milliseconds request_wait_;
    std::unique_ptr<messaging::IPCMessagingListener> socket_;
    // Registers the row again when it is gone or holds another address (checked each period).
    std::unique_ptr<messaging::SiteRowKeeper> site_row_;
};

}  // namespace kestrane::fleethost
