// ImporterProcess: the importer service for one importer id. It builds the importer's objects
// and drives them from one polling thread: each pass polls the recorder sockets (unless the
// write queue is at its bound, see write_queue_bound), runs the queued server actions with the
// connection map, hands batched events on, ticks the cache, keeps the connections in step with
// the recorder rows this importer serves, drops recorders whose login failed, passes user
// updates and scheduled-action statuses to their handlers, and gives the scheduled-action
// executor its turn.
//
// The host stays below the session and event layers: the recorder connections, the socket poll
// step and the handlers of later stages are hooks that the program fills at start-up.
//
// Threads: start(), run_pass(), run() and stop() belong to the polling thread. The queues are
// safe from any thread; add_inbound_socket() too. Not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "importerlibs/db/event_functions.hpp"
#include "importerlibs/dial_in_listener.hpp"
#include "importerlibs/internal_listener.hpp"
#include "importerlibs/notice_sender.hpp"
#include "importerlibs/runner.hpp"
#include "importerlibs/server_actions.hpp"
#include "importerlibs/server_connection.hpp"
#include "messaging/process_queues.hpp"
#include "server/models.hpp"
#include "utils/logging.hpp"
#include "workers/shutdown_event.hpp"

namespace kestrane::importerlibs {

class Cache;
class DialInListener;
class HandOverListener;
struct InboundChannel;

// A recorder whose login failed (or that stopped answering): drop it, raising the Disconnected
// status when update_status is set.
struct LoginFailure {
    std::int64_t server_id = 0;
    bool update_status = false;
};

// The connections that asked for a visit in every pass (their batched events wait in windows),
// by server id. Safe from any thread.
class VisitRequests {
  public:
    void ask(std::int64_t server_id) {
        std::lock_guard lock(mutex_);
        asked_.push_back(server_id);
    }
    // What was asked since the last call.
    std::vector<std::int64_t> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(asked_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::int64_t> asked_;
};

// The queues every connection of the process shares with the host.
struct ImporterQueues {
    std::shared_ptr<ServerActionQueue> server_actions = std::make_shared<ServerActionQueue>();
    std::shared_ptr<messaging::MeasuredQueue<LoginFailure>> login_failures =
        std::make_shared<messaging::MeasuredQueue<LoginFailure>>();
    std::shared_ptr<UserUpdatesQueue> user_updates = std::make_shared<UserUpdatesQueue>();
    std::shared_ptr<ScheduledActionStatusQueue> scheduled_action_status =
        std::make_shared<ScheduledActionStatusQueue>();
    std::shared_ptr<VisitRequests> visits = std::make_shared<VisitRequests>();
};

// Counts of recorder callbacks per server and kind, and how many made an event. Safe from any
// thread.
class ServerEventStatistics {
  public:
    struct Count {
        std::uint64_t received = 0;
        std::uint64_t made = 0;
    };
    // server_id is empty for a recorder not yet identified.
    void record_event(std::optional<std::int64_t> server_id, int kind, bool made = false);
    std::map<std::pair<std::int64_t, int>, Count> counts() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::int64_t, int>, Count> counts_;  // unidentified servers under 0
};

// The database write threads as the host drives them.
class ImporterWriteQueue {
  public:
    virtual ~ImporterWriteQueue() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Waits up to `seconds` until what was queued before the call is written; true when it is.
    virtual bool wait_until_written(double seconds) {
        (void)seconds;
        return true;
    }
    // False when a write thread has died.
    virtual bool is_alive() const = 0;
    // Starts a new thread on each dead thread's queue, so that no queued item is lost.
    virtual void restart_dead_threads() = 0;
    virtual void log_queue_status() {}
    // The items waiting for a write thread, all queues together.
    virtual std::size_t queued_items() const { return 0; }
};

class ImporterProcess;

struct ImporterHooks {
    // A connection for the row, or for an inbound socket when the row is empty. Required.
    std::function<std::shared_ptr<ZqapiServerConnection>(const std::optional<server::Server>&,
                                                         ImporterProcess&)>
        make_connection;
    // One poll step over every recorder socket (it waits up to its own select time-out).
    std::function<void()> process_sockets;
    // Clean-up of every session when the importer stops, and the selector's close after it.
    std::function<void()> clean_all_server_connections;
    std::function<void()> close_socket_selector;
    // Called when an orderly stop starts handing on what the recorders sent, with the time by
    // which it gives up (the database work this needs may still run until then although the
    // stop was asked for).
    std::function<void(std::chrono::steady_clock::time_point)> handing_on_until;
    // Handlers of later stages; an item without a handler is logged and discarded.
    std::function<void(const UserConfigSnapshot&)> user_update;
    std::function<void(const ScheduledActionStatus&)> scheduled_action_status;
    // The scheduled-action executor's turn of each pass, after the statuses were handed on; it
    // may drop and remove connections of the map.
    std::function<void(ConnectionMap&)> scheduled_actions;
    std::function<void(ConnectionMap&)> sync_oauth_to_all_servers;
    // The periodic refresh of later stages (every refresh_interval), after the OAuth repair.
    std::function<void(ConnectionMap&)> refresh;
    // Workers of later stages beside the polling thread: `started` is called at the end of
    // start() (the connections and the listener exist then), `stopping` at the start of stop(),
    // after the shutting-down event was set; it must end and join what `started` began.
    std::function<void(ImporterProcess&)> started;
    std::function<void()> stopping;
    // The live recorder rows this importer serves; default: read through the runner.
    std::function<std::vector<server::Server>()> assigned_rows;
    // The liveness row; default: heart_beat of this importer's service row.
    std::function<void()> heart_beat;
};

struct ImporterProcessOptions {
    std::int64_t importer_id = 1;
    std::string secret;  // installation secret for the listener
    // Wait of a pass when no socket poll step is installed.
    std::chrono::milliseconds idle_pass{100};
    // How often the rows are compared with the connections, and the wait before a recorder
    // whose connection ended is connected again.
    std::chrono::milliseconds row_check_interval{std::chrono::seconds(5)};
    std::chrono::milliseconds reconnect_delay{std::chrono::seconds(30)};
    std::chrono::milliseconds heart_beat_interval{std::chrono::seconds(5)};
    std::chrono::milliseconds refresh_interval{std::chrono::minutes(5)};
    // How often a pass visits every connection for its upkeep: the OAuth token's renewal
    // (asked a minute before the token expires) and a flush pass of batched events. Between
    // those visits a pass visits only the connections whose batched events wait in windows, so
    // that an idle fleet costs a pass nothing per recorder.
    std::chrono::milliseconds upkeep_interval{std::chrono::seconds(1)};
    // The TCP port on which recorders dial in (0: any free port; nothing: no dial-in socket).
    // The program gives one to the main importer only.
    std::optional<int> inbound_port;
    // The address of the dial-in socket; all interfaces, since the recorders reach the system
    // from wherever they are.
    std::string inbound_bind_address = "0.0.0.0";
    // A dial-in connection whose recorder has not said who it is within this time is closed.
    std::chrono::milliseconds inbound_identify_timeout{std::chrono::seconds(30)};
    // Dial-in connections not yet identified that one peer address may hold at once; further
    // ones are closed at once, unread.
    int inbound_max_per_address = 64;
    // The owner-only folder in which the importers of this machine take handed-over dial-in
    // recorder sockets, each at a socket named after its id (nothing: no hand-over).
    std::optional<std::filesystem::path> hand_over_folder;
    // While more than `backlog_threshold` items wait for the write threads (the recorders
    // raise more than the database takes), one line per `backlog_report_interval` says how many
    // and how the number changed; the recorders keep their connections meanwhile.
    std::size_t backlog_threshold = 1000;
    std::chrono::milliseconds backlog_report_interval{std::chrono::seconds(10)};
    // The write queue's bound: while this many items wait for the write threads, a pass leaves
    // the poll step out, so that the recorders' callbacks wait in their sockets (and on the
    // recorders) rather than in this process's memory; nothing is refused and no connection is
    // closed for it. A poll step that is entered takes a part of what each socket holds (the
    // recorder library reads a socket 16 KiB at a time), so the queue passes the bound by at most
    // what one step reads. 0: no bound.
    std::size_t write_queue_bound = 50000;
    // The longest a full queue keeps the poll step out: a recorder drops a connection that has
    // answered none of its heartbeats for three of its intervals (5 s each by default), and the
    // answers are read by the poll step. After this long a step runs, full queue or not.
    std::chrono::milliseconds longest_poll_pause{std::chrono::seconds(5)};
    // The wait of a pass that leaves the poll step out.
    std::chrono::milliseconds paused_pass{10};
    // How long an orderly stop waits for the writes of what the recorders had sent.
    std::chrono::milliseconds stop_write_wait{std::chrono::seconds(10)};
};

// What later stages add to the program's host at start-up: the handlers of user updates,
// scheduled-action statuses and the OAuth repair pass (or another write queue). Installed
// once, before the program builds its host; without one those items are logged and dropped.
using HostPartsProvider =
    std::function<void(ImporterHooks& hooks, std::shared_ptr<ImporterWriteQueue>& write_queue,
                       Cache& cache, const utils::Logger& logger)>;
void set_host_parts_provider(HostPartsProvider provider);
const HostPartsProvider& host_parts_provider();

class ImporterProcess {
  public:
    // The cache must have been given its camera lock and configuration mutex; it and the
    // database outlive the process object.
    ImporterProcess(Cache& cache, std::shared_ptr<ImporterWriteQueue> write_queue,
                    ImporterHooks hooks, RunDbQuery run_db_query, utils::Logger logger,
                    ImporterProcessOptions options);
    ImporterProcess(const ImporterProcess&) = delete;
    ImporterProcess& operator=(const ImporterProcess&) = delete;
    ~ImporterProcess();

    // Start, in order: one cache tick, the write threads, a connection per assigned row
    // (Locating status, Connect), the listener, the dial-in socket and the hand-over socket.
    void start();
    // One pass of the polling thread.
    void run_pass();
    // start(), passes until the event is set, stop(). Returns 0; a failure that escapes a pass
    // is logged and the loop goes on.
    int run(const workers::ShutdownEvent& stop_event);
    // Stop, in order: the listener (stop event, join), the dial-in and hand-over sockets, the write
    // threads, every session, the socket selector. A second call does nothing.
    void stop();

    // Hands an accepted recorder socket to this importer; the next pass attaches it.
    void add_inbound_socket(SocketInfo socket);
    // A channel to the hand-over socket of another importer, on which the caller sends one
    // recorder socket (workers::send_socket) and which it then closes; -1 (logged) when there
    // is no hand-over folder, the id is this importer's or nothing listens there.
    int open_hand_over_channel(std::int64_t importer_id) const;
    // Called by an inbound connection once its recorder is identified: maps it under the id.
    void on_new_inbound_server(const server::Server& row,
                               std::shared_ptr<ZqapiServerConnection> connection);

    std::int64_t importer_id() const { return options_.importer_id; }
    Cache& cache() { return cache_; }
    const std::shared_ptr<ImporterWriteQueue>& write_queue() const { return write_queue_; }
    ImporterQueues& queues() { return queues_; }
    ServerEventStatistics& server_event_statistics() { return statistics_; }
    ConnectionMap& connections() { return connections_; }
    const utils::Logger& logger() const { return logger_; }
    ImporterInternalListener* listener() { return listener_.get(); }
    // Set when the process begins to stop.
    const std::shared_ptr<workers::ShutdownEvent>& shutting_down() const { return shutting_down_; }
    // The dial-in port actually bound (0 when none).
    int inbound_port() const;
    // The inbound connections attached and not identified yet (on the importer's thread).
    std::size_t unidentified_connections() const { return unidentified_.size(); }

  private:
    using Clock = std::chrono::steady_clock;

    void connect_row(const server::Server& row);
    void attach_inbound_sockets();
    void run_server_actions();
    // The batched events of the connections that wait on windows; with `everyone`, of every
    // connection.
    void enqueue_batched_events(bool everyone);
    // Asks a new token for each OAuth session whose token expires within a minute, on the
    // renewal thread; the polling thread hands each answer to its recorder.
    void keep_oauth_tokens_valid();
    void present_oauth_token(std::int64_t server_id,
                             const std::weak_ptr<ZqapiServerConnection>& connection,
                             const nlohmann::json& token);
    void check_rows();
    void drop_failed_logins();
    void pass_user_updates_and_statuses();
    void check_write_queue();
    void report_write_backlog(Clock::time_point now);
    // Whether this pass runs the poll step: when the write queue has room under its bound, or
    // when a full queue has kept the step out for longest_poll_pause. Logs a pause's start and
    // end (the start at most once per backlog_report_interval, its end only when its start was).
    bool poll_step_due(Clock::time_point now);
    std::vector<server::Server> assigned_rows();

    Cache& cache_;
    std::shared_ptr<ImporterWriteQueue> write_queue_;
    ImporterHooks hooks_;
    RunDbQuery run_db_query_;
    utils::Logger logger_;
    ImporterProcessOptions options_;
    ImporterQueues queues_;
    ServerEventStatistics statistics_;
    ConnectionMap connections_;
    // Inbound connections whose recorder has not said who it is yet, each counted in the
    // admission of its peer address until it leaves this list.
    struct Unidentified {
        std::shared_ptr<ZqapiServerConnection> connection;
        std::string address;
        std::chrono::steady_clock::time_point since;
        std::shared_ptr<InboundAdmission> admission;
        // Set while the admission may evict the connection to make room for a newer one.
        std::shared_ptr<InboundAdmission::Silence> silence;
        Unidentified(std::shared_ptr<ZqapiServerConnection> c, std::string a,
                     std::shared_ptr<InboundAdmission> counted);
        Unidentified(Unidentified&& o) noexcept;
        Unidentified& operator=(Unidentified&& o) noexcept;
        ~Unidentified();
    };
    std::vector<Unidentified> unidentified_;
    std::shared_ptr<InboundAdmission> admission_;
    // Closes the unidentified connections past their deadline and those the admission evicted.
    void close_unidentified_past_deadline();
    // Server id -> earliest time of its next connection attempt.
    std::map<std::int64_t, Clock::time_point> retry_at_;
    std::mutex inbound_mutex_;
    std::vector<SocketInfo> inbound_;  // not counted in the admission yet
    std::unique_ptr<ImporterInternalListener> listener_;
    std::unique_ptr<DialInListener> dial_in_;
    std::unique_ptr<HandOverListener> hand_over_;
    std::unique_ptr<InboundChannel> channel_;
    std::shared_ptr<workers::ShutdownEvent> shutting_down_ =
        std::make_shared<workers::ShutdownEvent>();
    Clock::time_point next_row_check_{};
    Clock::time_point next_heart_beat_{};
    Clock::time_point next_refresh_{};
    Clock::time_point next_upkeep_{};
    // Connections visited in every pass while their batched events wait in windows.
    std::set<std::int64_t> visiting_;
    // The thread that asks the OAuth provider for new tokens, and the servers whose request is
    // under way (polling thread only).
    std::unique_ptr<NoticeSender> token_requests_;
    std::set<std::int64_t> renewing_;
    Clock::time_point next_backlog_report_{};
    std::optional<std::size_t> reported_backlog_;  // set while the write queue is behind
    // The poll step's pauses for a full write queue: the last step, the start of the current
    // pause, the largest queue seen during it, the keep-alive steps it took, whether its start
    // was logged, and when a start may be logged next; the time spent in ended pauses, and the
    // time paused in all at the last backlog report.
    Clock::time_point last_poll_step_{};
    std::optional<Clock::time_point> paused_since_;
    std::size_t largest_while_full_ = 0;
    int keep_alive_steps_ = 0;
    bool pause_logged_ = false;
    Clock::time_point next_full_log_{};
    Clock::duration paused_{};
    Clock::duration paused_at_report_{};
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace kestrane::importerlibs
