// A request listener standing in for another service of the site: registered in the site table
// under the service's name, it keeps every request it is sent and answers with a set reply.
// Thread-safe; requests arrive on the listener's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <soci/soci.h>
#include <nlohmann/json.hpp>

#include "framework/db/connection.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::importerlibs::testing {

// Runs `fn` with a session provider, retrying while the database is busy (SQLite under the
// writers of a running importer).
template <typename Fn>
void with_sites(framework::db::Database& db, Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
        try {
            framework::db::Database::Lease lease(db);
            fn([&]() -> soci::session& { return lease.session(); });
            return;
        } catch (const soci::soci_error&) {
            if (attempt >= 100) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

class FakeService {
  public:
    FakeService(framework::db::Database& db, const std::string& site, const std::string& secret,
                nlohmann::json reply = nlohmann::json::object())
        : db_(db),
          site_(site),
          reply_(std::move(reply)),
          listener_(secret, [this](const nlohmann::json& request) {
              std::lock_guard lock(mutex_);
              requests_.push_back(request);
              changed_.notify_all();
              return reply_;
          }) {
        with_sites(db_, [&](const messaging::SessionProvider& sessions) {
            messaging::register_site(site_, listener_.address(), sessions);
        });
        listener_.serve();
    }
    ~FakeService() {
        listener_.stop();
        try {
            unregister();
        } catch (...) {
            // The test's database may already be gone; the row dies with it.
        }
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    void unregister() {
        with_sites(db_, [&](const messaging::SessionProvider& sessions) {
            messaging::remove_site(site_, sessions);
        });
    }
    void set_reply(nlohmann::json reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    std::vector<nlohmann::json> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The requests once `n` have come (at most 20 s), or those that came.
    std::vector<nlohmann::json> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
        return requests_;
    }

  private:
    framework::db::Database& db_;
    std::string site_;
    nlohmann::json reply_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> requests_;
    messaging::IPCMessagingListener listener_;
};

}  // namespace kestrane::importerlibs::testing
