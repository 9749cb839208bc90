#include "fleethost/site_listener.hpp"

#include <spdlog/spdlog.h>

#include "fleethost/service_helpers.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::fleethost {

SiteListenerThread::SiteListenerThread(std::string class_name, const ServiceRecord& record,
                                       std::string site_name,
                                       std::chrono::milliseconds request_wait)
    : ServiceThread(std::move(class_name), record),
      site_name_(std::move(site_name)),
      request_wait_(request_wait) {
    socket_ = std::make_unique<messaging::IPCMessagingListener>(
        record.secret, [this](const nlohmann::json& request) { return handle(request); }, logger());
}

void SiteListenerThread::before_loop() {
    const std::string& site = socket_->address();
    record().run_db_query->with_sessions([&](const messaging::SessionProvider& s) {
        return messaging::register_site(site_name_, site, s).id;
    });
    logger()->info("Site '{}' registered at {}", site_name_, site);
    site_row_ = std::make_unique<messaging::SiteRowKeeper>(site_name_, site, logger());
}

void SiteListenerThread::run_pass() {
    if (socket_->serve_one(request_wait_)) after_request();
    if (!site_row_ || !site_row_->due()) return;
    try {
        record().run_db_query->with_sessions(
            [this](const messaging::SessionProvider& s) { return site_row_->check(s); });
    } catch (const std::exception& e) {
        logger()->error("Could not check the site row of '{}': {}", site_name_, e.what());
    }
}

void SiteListenerThread::after_loop() {
    socket_.reset();
    try {
        record().run_db_query->with_sessions([this](const messaging::SessionProvider& s) {
            return messaging::remove_site(site_name_, s);
        });
    } catch (...) {
        try {
            with_sessions(record().run_db_query->database(),
                          [this](const messaging::SessionProvider& s) {
                              return messaging::remove_site(site_name_, s);
                          });
        } catch (const std::exception& e) {
            logger()->warn("Could not remove the site '{}': {}", site_name_, e.what());
        }
    }
    logger()->info("{} exited.", class_name());
}

}  // namespace kestrane::fleethost
