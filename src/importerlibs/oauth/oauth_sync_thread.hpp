// OAuthSyncThread: keeps the recorders of one importer in step with the identity provider and
// the group associations on a schedule of its own. Every check (60 s apart) it reads the
// provider and the associations; when they changed since the last full pass, or the sync
// interval has passed, it runs a full pass over the importer's connected recorders, and it pushes
// alone to each recorder that connected since. Unlike the request-driven push it updates role
// mappings in place (adding, changing and removing only what differs, orphans from the last
// index down), and it backs up a foreign entry that it replaces and writes that back when the
// replacement fails.
//
// The recorder sessions belong to the importer's polling thread: every recorder call this
// thread needs is queued as a server action there, and the thread waits for it (giving up when
// it is stopped). Database reads, and the fetch of the provider's documents, run on the thread
// that checks.
//
// Threads: start(), stop_event(), join() from the owner; run_periodic_check(), force_sync() and
// should_sync_now() from any thread but the polling thread (they wait for it); the state they
// share is behind one mutex. Not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "importerlibs/oauth/oauth_push.hpp"
#include "importerlibs/runner.hpp"
#include "importerlibs/server_actions.hpp"
#include "utils/logging.hpp"
#include "workers/shutdown_event.hpp"

namespace kestrane::importerlibs {

inline constexpr int DEFAULT_OAUTH_SYNC_INTERVAL_MINUTES = 30;

// _KN_OAUTH_SYNC_INTERVAL_MINUTES, a whole number of at least 1, default 30.
int oauth_sync_interval_minutes_from_environment();
// _KN_OAUTH_SYNC_CHECK_SECONDS, decimal seconds from 0.1 to a day, default 60: the wait between
// two checks of the schedule (a text no number reads keeps the default).
std::chrono::milliseconds oauth_sync_check_period_from_environment();

struct OAuthSyncThreadOptions {
    using Clock = std::chrono::system_clock;
    // The clock of the schedule (empty: the system clock).
    std::function<Clock::time_point()> clock;
    // Empty: from the environment, read once at construction.
    std::optional<int> sync_interval_minutes;
    // The wait between checks (empty: from the environment, read once at construction); `wait`
    // is how the loop waits on its stop event (empty: the event's own wait), so that a test can
    // move a fake clock instead. True when stopped.
    std::optional<std::chrono::milliseconds> check_period;
    std::function<bool(const workers::ShutdownEvent& stop, std::chrono::milliseconds)> wait;
    // How long a check waits for the polling thread to carry out its recorder calls.
    std::chrono::milliseconds action_timeout{std::chrono::minutes(5)};
};

class OAuthSyncThread {
  public:
    using Clock = OAuthSyncThreadOptions::Clock;

    // The queue is the host's server-action queue, which its polling thread works off.
    OAuthSyncThread(std::int64_t importer_id, std::shared_ptr<ServerActionQueue> server_actions,
                    RunDbQuery run_db_query, utils::Logger logger,
                    std::shared_ptr<workers::ShutdownEvent> shutting_down,
                    OAuthSyncThreadOptions options = {});
    ~OAuthSyncThread();
    OAuthSyncThread(const OAuthSyncThread&) = delete;
    OAuthSyncThread& operator=(const OAuthSyncThread&) = delete;

    // Starts the thread body (a second call does nothing); join() waits for its end.
    void start();
    void join();
    // Ends the loop at its next wait (at once when it waits).
    workers::ShutdownEvent& stop_event() { return stop_; }

    // The thread body: backs up the configuration, then a check after every wait until
    // stopped. Never throws.
    void run();
    // One check, as the loop makes it. Never throws.
    void run_periodic_check();
    // A full pass now, whatever the schedule. Never throws.
    void force_sync();
    // Whether a full pass is due: a provider exists and the configuration changed since the
    // last full pass, none ran yet, or the interval has passed.
    bool should_sync_now();

    std::optional<Clock::time_point> last_sync_time() const;
    int sync_interval_minutes() const { return interval_minutes_; }
    // The name of the system's entry on every recorder.
    std::string idp_name() const { return std::string(zqapi::IDP_NAME); }
    std::set<std::int64_t> synced_servers() const;
    // "OAuthSyncThread-<id>" and "OAuthSyncManager-<id>".
    const std::string& name() const { return name_; }
    std::string str() const { return "OAuthSyncManager-" + std::to_string(importer_id_); }

    // What the thread keeps between passes; shared with the recorder calls it queued, which may
    // outlive a wait that gave up.
    struct ProviderBackup {
        std::string issuer_url, public_client_id, private_client_id, authorization_code_scope,
            groups_claim_name;
        bool operator==(const ProviderBackup&) const = default;
    };
    using RoleTriple = std::tuple<std::string, std::int64_t, std::optional<std::int64_t>>;
    struct RecorderBackup {
        std::map<std::string, std::string> entry;  // member name -> text ("enabled" as 0/1)
        std::vector<std::pair<std::string, std::string>> roles;
    };
    struct State {
        std::mutex mutex;
        std::optional<Clock::time_point> last_sync_time;
        std::optional<ProviderBackup> provider_backup;
        std::set<RoleTriple> roles_backup;
        std::set<std::int64_t> synced_servers;
        std::map<std::int64_t, RecorderBackup> recorder_backups;
    };

  private:
    std::optional<OAuthSyncData> read_data();
    bool changed(const OAuthSyncData& data);
    bool due(const std::optional<OAuthSyncData>& data);
    void set_backups(const OAuthSyncData& data);
    void run_sync(const std::optional<OAuthSyncData>& data);
    // Runs fn on the polling thread and waits for it; nothing when stopped or timed out.
    bool on_polling_thread(std::function<void(ConnectionMap&)> fn);

    std::int64_t importer_id_;
    std::shared_ptr<ServerActionQueue> server_actions_;
    RunDbQuery run_db_query_;
    utils::Logger logger_;
    std::shared_ptr<workers::ShutdownEvent> shutting_down_;
    OAuthSyncThreadOptions options_;
    int interval_minutes_;
    std::string name_;
    workers::ShutdownEvent stop_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

// The push of one recorder as the sync thread makes it (on the polling thread): readiness of the
// session, the entry (with the backup of a foreign one), the key set, the in-place role diff.
// The role step's outcome does not change the result.
bool sync_thread_push(ZqapiServerConnection& connection, const server::Server& row,
                      const OAuthSyncData& data, OAuthSyncThread::State& state,
                      std::int64_t importer_id, const utils::Logger& logger);

}  // namespace kestrane::importerlibs
