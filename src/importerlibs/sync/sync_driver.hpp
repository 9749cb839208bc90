// The driver of the privilege synchronisation inside an importer: it takes the recorders' user
// configurations (from the importer's user-updates queue, and again from every connected
// recorder at the importer's periodic refresh), builds the synchronisation input from them and
// from the database, runs the engine's pass and carries out its pairs: database writes through
// the database runner in order, recorder operations queued as server actions for the polling
// thread, log lines through its logger; then the callbacks the recorder operations posted.
//
// Threads: user_update() and refresh() are called on the polling thread (the host's hooks);
// refresh() only reads the recorders there and queues. The passes run on the driver's own
// thread, one at a time; a pass that fails is logged and the next one runs. run_pass() and
// drain_callbacks() are for that thread (or a test that has not started it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "importerlibs/db/event_functions.hpp"
#include "importerlibs/runner.hpp"
#include "importerlibs/sync/sync_manager.hpp"
#include "organization/passwords.hpp"

namespace kestrane::importerlibs::sync {

// The synchronisation input for these recorders' configurations, read from the database (call
// it inside the database runner): each recorder's group with its mode flags (inherited from the
// nearest ancestor that sets them) and all its live recorders, the group's managed users,
// associations and roles, and per recorder its conflict rows, unmanaged users and roles and
// managed-role link rows. A recorder whose row is gone is left out.
// Each enterprise user's recorder password is deciphered with the installation's vault keys;
// `policy` decides whose password has expired. Each managed user's expected role is his
// membership's role in the group (an association's own role), keyed by his recorder name; a
// user or association without a role in the group is no managed user of it. A managed user
// (not a directory user) without a recorder password is given a random one, stored in his row
// (logged to `logger` when given).
SyncData build_sync_data(const std::vector<UserConfigSnapshot>& configs,
                         std::shared_ptr<CallbackQueue> queue = SyncData::shared_queue(),
                         const organization::PasswordPolicy& policy = {},
                         const utils::Logger& logger = nullptr);

// One recorder user as the engine reads it: "userRoleName", "password" (text, or {"hash",
// "salt", "verifier"}), "isLdap", "role_guid" (null for a built-in role), "settings", and
// "owner" only when the user is owned.
nlohmann::json recorder_user_attributes(const RecorderUser& user);

struct SyncDriverCounts {
    std::uint64_t passes = 0;
    std::uint64_t failed_passes = 0;
    std::uint64_t db_pairs = 0;
    std::uint64_t server_pairs = 0;
    std::uint64_t log_pairs = 0;
    std::uint64_t callbacks = 0;
};

class SyncDriver {
  public:
    using DataBuilder = std::function<SyncData(const std::vector<UserConfigSnapshot>&)>;
    // Reads a connected recorder's users on the polling thread; nothing when it cannot.
    using UserReader =
        std::function<std::optional<UserConfigSnapshot>(ConnectionMap&, std::int64_t)>;

    // `builder` defaults to build_sync_data inside `run_db_query`; `reader` to the recorder
    // reader of the connection.
    SyncDriver(utils::Logger logger, RunDbQuery run_db_query, DataBuilder builder = {},
               UserReader reader = {});
    ~SyncDriver();
    SyncDriver(const SyncDriver&) = delete;
    SyncDriver& operator=(const SyncDriver&) = delete;

    // Starts the driver's thread; its recorder operations go to `server_actions`.
    void start(std::shared_ptr<ServerActionQueue> server_actions);
    // Stops and joins the thread (the configurations still waiting are dropped). Idempotent.
    void stop();

    // Polling thread: a recorder's user configuration; the next pass takes the latest of each
    // recorder.
    void user_update(const UserConfigSnapshot& config);
    // Polling thread, at the importer's periodic refresh: reads the users of every connected
    // recorder again, so that a pass compares what the recorders hold now (conflicts marked for
    // retry are acted on at the latest one refresh period after they were marked).
    //
    // The driver's thread starts no pass while recorder operations it queued have not run yet,
    // and drops the configurations read before the last of them ran (by their read time; one
    // without it counts as read when it reached the driver): a pass over what the recorders
    // held before would queue the same operations again, and at fleet size faster than the
    // polling thread carries them out. A read reaches the driver behind the recorder's other
    // events, which may be long after the operations ran.
    void refresh(ConnectionMap& connections);

    // One pass over these configurations: builds the input, carries out every pair. False
    // when the pass failed (logged).
    bool run_pass(const std::vector<UserConfigSnapshot>& configs);
    // Carries out the pairs of every callback waiting on the queue; how many ran.
    std::size_t drain_callbacks();
    // Carries out one sequence's pairs in order.
    void carry_out(ActionSequence sequence);
    // Recorder operations queued by this driver that have not run (or been dropped) yet.
    std::size_t operations_in_flight() const;

    // The engine, for the kinds of work that plug into its pass order.
    SyncManager& engine() { return engine_; }
    SyncDriverCounts counts() const;
    void set_server_actions(std::shared_ptr<ServerActionQueue> q) { server_actions_ = q; }

  private:
    void loop();
    // When the operations on one recorder last ran: those on that recorder, and those whose
    // recorder is not known.
    struct LastRan {
        std::chrono::steady_clock::time_point any{};
        std::map<std::int64_t, std::chrono::steady_clock::time_point> by_server;
        std::chrono::steady_clock::time_point of(std::int64_t server_id) const;
    };
    // The configurations waiting that were read at or after the last operation on their
    // recorder ran (a read from before is stale; other recorders' writes do not make it so);
    // empties the waiting.
    std::vector<UserConfigSnapshot> take_pending(const LastRan& last_ran);

    utils::Logger logger_;
    RunDbQuery run_db_query_;
    DataBuilder builder_;
    UserReader reader_;
    SyncManager engine_;
    std::shared_ptr<CallbackQueue> callbacks_ = SyncData::shared_queue();
    std::shared_ptr<ServerActionQueue> server_actions_;

    // Queued recorder operations not run yet; shared with the operations, which may outlive the
    // driver in their queue.
    struct InFlight {
        std::mutex mutex;
        std::size_t count = 0;
        // When the last of them ran or was dropped, by recorder.
        LastRan last_ran;
    };
    std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::int64_t, UserConfigSnapshot> pending_;
    bool stopping_ = false;
    std::thread thread_;
    SyncDriverCounts counts_;
};

}  // namespace kestrane::importerlibs::sync
