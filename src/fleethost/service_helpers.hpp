// What the service programs share in setting themselves up: their settings read from the
// environment, a session provider over one connection of the data layer, and the process whose
// request listener the site table holds while it serves.
//
// The functions are safe from any thread (the environment is read, never written); a process
// belongs to the program's main thread like every worker process.
#pragma once

#include <soci/soci.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>

#include "framework/db/connection.hpp"
#include "messaging/site_registry.hpp"
#include "workers/base_worker_process.hpp"

namespace kestrane::fleethost {

// The variable's text; `fallback` when it is unset or empty.
std::string env_text(const char* name, std::string fallback);

// The variable as a whole number from `low` to `high`; `fallback` when it is unset or empty.
// Throws std::invalid_argument "<name> must be a whole number from <low> to <high>" for any
// other text or a number outside the range.
long env_number(const char* name, long fallback, long low, long high);

// Runs `fn` with a session provider over one connection leased from `d` for the call, and
// returns what it returns.
template <class F>
auto with_sessions(framework::db::Database& d, F&& fn) {
    framework::db::Database::Lease lease(d);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    return std::forward<F>(fn)(sessions);
}

// Writes `address` under the site name `domain` over a connection of `d` and logs it.
void register_service_site(framework::db::Database& d, const std::string& domain,
                           const std::string& address, spdlog::logger& logger);
// Removes the site row of `domain`; a failure is logged under `process`, never thrown.
void remove_service_site(framework::db::Database& d, const std::string& domain,
                         const std::string& process, const std::shared_ptr<spdlog::logger>& logger);

// A service program's process whose request listener the site table holds under the service's
// site name while the process serves. Setting up makes the listener (make_listener: bound, not
// yet serving), writes its address under the name and starts it; cleaning up stops it and
// removes the row (a row that cannot be removed is logged under the process's name). `Listener`
// is one of the messaging listeners (address(), serve(), stop()).
template <class Listener>
class SiteServiceProcess : public workers::BaseWorkerProcess {
  protected:
    SiteServiceProcess(std::string name, std::shared_ptr<workers::ShutdownEvent> shutdown,
                       std::shared_ptr<spdlog::logger> logger,
                       std::shared_ptr<framework::db::Database> database, std::string domain)
        : BaseWorkerProcess(std::move(name), std::move(shutdown), std::move(logger)),
          database_(std::move(database)),
          domain_(std::move(domain)) {}

    virtual std::unique_ptr<Listener> make_listener() = 0;

    void setup_additional_resources() override {
        listener_ = make_listener();
        register_service_site(*database_, domain_, listener_->address(), *logger());
        registered_ = true;
        listener_->serve();
    }
    void cleanup_resources() override {
        if (listener_) listener_->stop();
        if (registered_) {
            remove_service_site(*database_, domain_, name(), logger());
            registered_ = false;
        }
        listener_.reset();
    }

    framework::db::Database& database() const { return *database_; }

  private:
    std::shared_ptr<framework::db::Database> database_;
    std::string domain_;
    std::unique_ptr<Listener> listener_;
    bool registered_ = false;
};

}  // namespace kestrane::fleethost
