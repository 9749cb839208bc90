/*
 * Runs one importer: it connects to its recorders, takes in those that dial in, and repeats a pass
 * of socket work, queued actions, upkeep and row checks until told to stop. The connection map
 * belongs to the polling thread; work from elsewhere reaches it through queues, a locked list of
 * sockets or a local socket pair. An inbound socket waits among the unidentified connections until
 * its recorder is known or its time is up. Start comes before the passes, and stop closes the
 * sources of new work before it queues held events and lets the writes finish.
 */
#include "importerlibs/host/importer_process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "framework/net/descriptors.hpp"
#include "importerlibs/cache.hpp"
#include "importerlibs/dial_in_listener.hpp"
#include "importerlibs/server_cache.hpp"
#include "options/models.hpp"
#include "workers/socket_passing.hpp"

namespace kestrane::importerlibs {

// Events without a server id are counted under server 0. Three events of kind 2 without a server,
// one of them made, leave {0, 2} with received 3 and made 1.
void ServerEventStatistics::record_event(std::optional<std::int64_t> server_id, int kind,
                                         bool made) {
    std::lock_guard lock(mutex_);
    Count& c = counts_[{server_id.value_or(0), kind}];
    ++c.received;
    if (made) ++c.made;
}

std::map<std::pair<std::int64_t, int>, ServerEventStatistics::Count> ServerEventStatistics::counts()
    const {
    // Returns a copy, so the caller can go through the counts while other threads keep recording.
    std::lock_guard lock(mutex_);
    return counts_;
}

// The local channel between the dial-in listener and the polling thread.
struct InboundChannel {
    int ends[2] = {-1, -1};
    InboundChannel() {
        // Sequenced packets keep message bounds, so one read does not run into the next message.
        // Close-on-exec keeps both ends out of programs that the process starts.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
    }
    ~InboundChannel() {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
    }
};

namespace {

// The function-local static is made on first use, so a provider can be set even while other static
// objects are still being initialised.
HostPartsProvider& parts_provider() {
    static HostPartsProvider provider;
    return provider;
}

// Runs `step` on every connection; a step that throws is logged ("<what> <server id>") and the
// next connection goes on.
template <class Step>
void each_connection(ConnectionMap& connections, const char* what, const utils::Logger& logger,
                     const Step& step) {
    // The step runs inside a loop over the map itself, so it must not remove the entry it was
    // given.
    for (auto& [id, connection] : connections) {
        if (!connection) continue;
        try {
            step(*connection);
        } catch (const std::exception&) {
            utils::LogException(std::string(what) + " " + std::to_string(id), logger);
        }
    }
}

}  // namespace

// Takes over a place that was already entered in the admission for this address; the constructor
// does not enter one itself. The destructor gives the place back, so one enter is matched by one
// leave.
ImporterProcess::Unidentified::Unidentified(std::shared_ptr<ZqapiServerConnection> c, std::string a,
                                            std::shared_ptr<InboundAdmission> counted)
    : connection(std::move(c)),
      address(std::move(a)),
      since(std::chrono::steady_clock::now()),
      admission(std::move(counted)) {}

ImporterProcess::Unidentified::Unidentified(Unidentified&& o) noexcept
    : connection(std::move(o.connection)),
      address(std::move(o.address)),
      since(o.since),
      admission(std::move(o.admission)),
      silence(std::move(o.silence)) {
    // Moving has already emptied the pointer; the reset spells out the rule. A moved-from entry
    // must hold no admission, or its destructor would leave for the same address a second time.
    o.admission.reset();
}

// Erasing from the middle of the vector moves later entries over earlier ones, so the entry that
// is overwritten gives up its place here. That happens before the new address comes in, because
// the leave must name the old one.
ImporterProcess::Unidentified& ImporterProcess::Unidentified::operator=(Unidentified&& o) noexcept {
    if (this != &o) {
        silence.reset();
        if (admission) admission->leave(address);
        connection = std::move(o.connection);
        address = std::move(o.address);
        since = o.since;
        admission = std::move(o.admission);
        silence = std::move(o.silence);
        o.admission.reset();
    }
    return *this;
}

ImporterProcess::Unidentified::~Unidentified() {
    silence.reset();  // off the admission's list before it forgets the count
    if (admission) admission->leave(address);
}

void set_host_parts_provider(HostPartsProvider provider) {
    parts_provider() = std::move(provider);
}

const HostPartsProvider& host_parts_provider() {
    return parts_provider();
}

ImporterProcess::ImporterProcess(Cache& cache, std::shared_ptr<ImporterWriteQueue> write_queue,
                                 ImporterHooks hooks, RunDbQuery run_db_query, utils::Logger logger,
                                 ImporterProcessOptions options)
    : cache_(cache),
      write_queue_(std::move(write_queue)),
      hooks_(std::move(hooks)),
      run_db_query_(std::move(run_db_query)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      options_(std::move(options)) {
    // This is the only hook that is called without a test, so it is demanded here; the others may
    // be left empty.
    if (!hooks_.make_connection)
        throw std::invalid_argument("the importer needs a connection maker");
}

ImporterProcess::~ImporterProcess() {
    // Does nothing if run() has already stopped the importer, since stop() acts only once.
    stop();
}

int ImporterProcess::inbound_port() const {
    return dial_in_ ? dial_in_->port() : 0;
}

std::vector<server::Server> ImporterProcess::assigned_rows() {
    // The hook, when given, stands in for the database query at the start and at each row check.
    if (hooks_.assigned_rows) return hooks_.assigned_rows();
    return get_all_db_servers_for_importer(run_db_query_, options_.importer_id)
        .value_or(std::vector<server::Server>{});
}

// The map entry and the retry time are set before Connect, so a Connect that throws still counts
// as an attempt: check_rows finds the connection without a session, removes it and waits out the
// delay. If the connection maker throws, no retry time is set here. With a delay of 30 s and row
// checks every 20 s, a failure at 0 s is passed over at 20 s and tried again at 40 s.
void ImporterProcess::connect_row(const server::Server& row) {
    cache_.servers().serve_row(row);
    auto connection = hooks_.make_connection(row, *this);
    connections_[row.id] = connection;
    retry_at_[row.id] = Clock::now() + options_.reconnect_delay;
    connection->SaveServerLocatingStatus();
    connection->Connect();
}

void ImporterProcess::start() {
    // run() calls this too, so a caller may start the importer beforehand, for instance to learn
    // the inbound port, without starting it twice.
    if (started_) return;
    started_ = true;
    // One tick before the first connection, so that the first events find their server.
    cache_.UpdateCache(options_.importer_id);
    // Started ahead of the connections, so that what the first events queue finds threads to store
    // it.
    if (write_queue_) write_queue_->Start();
    for (const server::Server& row : assigned_rows()) {
        if (row.is_connection_from_server_to_ktr()) continue;  // such recorders dial in
        try {
            connect_row(row);
        } catch (const std::exception&) {
            utils::LogException("Connecting server " + std::to_string(row.id), logger_);
        }
    }
    ImporterInternalListenerOptions lo;
    lo.secret = options_.secret;
    listener_ = std::make_unique<ImporterInternalListener>(
        options_.importer_id, queues_.server_actions, cache_, run_db_query_, shutting_down_,
        logger_, std::move(lo));
    listener_->start();
    // Dial-in connections not yet identified may take the descriptors that the process does not
    // keep for its database connections, log files and libraries, less its other connections.
    constexpr std::uint64_t kReserve = 128;
    // The bound of 2^30 keeps the value in range for a size_t of 32 bits; a smaller budget passes
    // through unchanged.
    admission_ = std::make_shared<InboundAdmission>(
        options_.inbound_max_per_address,
        static_cast<std::size_t>(std::min<std::uint64_t>(
            framework::net::connection_budget(kReserve), std::uint64_t{1} << 30)));
    // The listener gets end 0 and attach_inbound_sockets reads end 1. The channel is made first
    // and must outlive the listener, which holds only the descriptor number; stop() therefore ends
    // them in the reverse order.
    if (options_.inbound_port) {
        channel_ = std::make_unique<InboundChannel>();
        dial_in_ =
            std::make_unique<DialInListener>(options_.inbound_bind_address, *options_.inbound_port,
                                             channel_->ends[0], logger_, admission_);
    }
    // The callback only puts the socket on the locked list; its connection is made later by
    // attach_inbound_sockets. A listener that cannot be made is logged and the importer runs on
    // without it.
    if (options_.hand_over_folder) {
        try {
            hand_over_ = std::make_unique<HandOverListener>(
                hand_over_socket_path(*options_.hand_over_folder, options_.importer_id),
                [this](std::string text, int descriptor) {
                    auto [peer, serial] = split_hand_over_text(text);
                    add_inbound_socket(
                        SocketInfo{parse_peer_address(peer), descriptor, std::move(serial)});
                },
                logger_);
        } catch (const std::exception&) {
            utils::LogException("Importer " + std::to_string(options_.importer_id) +
                                    " takes no handed-over recorder sockets",
                                logger_);
        }
    }
    const auto now = Clock::now();
    next_row_check_ = now + options_.row_check_interval;
    // The heartbeat is due in the very first pass, while the row check and the refresh wait a full
    // interval, as the rows have only just been read.
    next_heart_beat_ = now;
    next_refresh_ = now + options_.refresh_interval;
    if (hooks_.started) {
        try {
            hooks_.started(*this);
        } catch (const std::exception&) {
            utils::LogException("Importer " + std::to_string(options_.importer_id) + " workers",
                                logger_);
        }
    }
}

// Callable from another thread: the socket waits in the list until the next pass takes it over.
// The lock is held just for the append.
void ImporterProcess::add_inbound_socket(SocketInfo socket) {
    std::lock_guard lock(inbound_mutex_);
    inbound_.push_back(std::move(socket));
}

int ImporterProcess::open_hand_over_channel(std::int64_t importer_id) const {
    // An importer does not hand sockets to itself, so its own id gives -1, as does a host without
    // a hand-over folder.
    if (!options_.hand_over_folder || importer_id == options_.importer_id) return -1;
    return connect_hand_over(hand_over_socket_path(*options_.hand_over_folder, importer_id),
                             logger_);
}

void ImporterProcess::on_new_inbound_server(const server::Server& row,
                                            std::shared_ptr<ZqapiServerConnection> connection) {
    // Once identified, the connection must leave this list, or the deadline would close it.
    // Erasing the entry also gives back its admission place, and the parameter's own reference
    // keeps the connection alive meanwhile.
    auto it = std::find_if(unidentified_.begin(), unidentified_.end(),
                           [&](const Unidentified& u) { return u.connection == connection; });
    if (it != unidentified_.end()) unidentified_.erase(it);
    // A recorder that dials in again while its former connection is still mapped replaces it:
    // the new session took the former's place in the registry (which released and closed it),
    // so the former object is only forgotten; dropping it would remove the new session.
    connections_[row.id] = std::move(connection);
}

void ImporterProcess::attach_inbound_sockets() {
    // (socket, counted in the admission already: the dial-in listener admitted it)
    std::vector<std::pair<SocketInfo, bool>> sockets;
    {
        // The list is emptied under the lock and worked on after it is released, so a thread that
        // adds a socket does not wait while connections are made.
        std::lock_guard lock(inbound_mutex_);
        for (SocketInfo& s : inbound_) sockets.emplace_back(std::move(s), false);
        inbound_.clear();
    }
    if (channel_) {
        const int fd = channel_->ends[1];
        for (;;) {
            // A timeout of 0 takes what is already waiting and returns at once, so the polling
            // thread does not block here. After a failed receive the loop ends, and what is left
            // in the channel waits for the next pass.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
            try {
                auto got = workers::recv_socket(fd);
                if (!got) break;
                sockets.emplace_back(
                    SocketInfo{parse_peer_address(got->peer_address), got->descriptor}, true);
            } catch (const std::exception&) {
                utils::LogException("Taking a dial-in recorder socket", logger_);
                break;
            }
        }
    }
    for (auto& [s, counted] : sockets) {
        const std::string address = s.peer ? s.peer->first : std::string();
        // Handed-over sockets were not counted on their way in, so they enter here; those from the
        // channel were entered by the dial-in listener. Either way there is one enter for the one
        // leave of the entry below.
        if (!counted && admission_) admission_->enter(address);
        // From here the entry lets the admission go whichever way it leaves the list.
        Unidentified entry(nullptr, address, admission_);
        if (admission_) entry.silence = admission_->enlist(address);
        try {
            // No row is passed because the recorder is not known yet; on_new_inbound_server later
            // puts the connection under its server id.
            entry.connection = hooks_.make_connection(std::nullopt, *this);
            auto connection = entry.connection;
            // Listed before Attach, so that a recorder identified during that call is already
            // found in the list. The local copy of the pointer is needed because the entry has
            // been moved away.
            unidentified_.push_back(std::move(entry));
            connection->Attach(s);
        } catch (const std::exception&) {
            utils::LogException("Attaching a dial-in recorder", logger_);
            ::close(s.descriptor);
        }
    }
}

void ImporterProcess::close_unidentified_past_deadline() {
    if (unidentified_.empty()) return;
    const auto now = Clock::now();
    // Connections past the deadline, and those evicted for a newer one of their address.
    struct Closed {
        std::size_t count = 0;
        std::string first;
        // Keeps just the first address, so that one log line can stand for any number of closed
        // connections.
        void add(const std::string& address) {
            if (count++ == 0) first = address;
        }
    } late, evicted;
    for (auto it = unidentified_.begin(); it != unidentified_.end();) {
        bool was_evicted = false;
        if (it->silence) {
            // A recorder that has spoken is out of the admission's reach from now on.
            const bool spoke = it->connection && !it->connection->silent();
            // A recorder may speak just as the admission picks it for eviction. When heard()
            // answers false, the connection counts as evicted although it has spoken.
            was_evicted = spoke ? !it->silence->heard() : it->silence->evicted();
            if (spoke) it->silence.reset();
        }
        // Having spoken does not extend the deadline; only identification takes an entry off the
        // list in time. With a timeout of 30 s, an entry 29 s old stays and one of exactly 30 s is
        // closed.
        if (!was_evicted && now - it->since < options_.inbound_identify_timeout) {
            ++it;
            continue;
        }
        (was_evicted ? evicted : late).add(it->address);
        try {
            if (it->connection) it->connection->close_unidentified();
        } catch (const std::exception&) {
            utils::LogException("Closing an inbound connection", logger_);
        }
        // Reached even when the close has thrown, so the entry and its admission place go in any
        // case.
        it = unidentified_.erase(it);
    }
    auto from = [](const std::string& address) {
        return address.empty() ? std::string("an unknown address") : address;
    };
    if (late.count > 0)
        logger_->info(
            "Closed {} inbound connections that did not identify themselves within {} s (the "
            "first from {})",
            late.count,
            std::chrono::duration_cast<std::chrono::seconds>(options_.inbound_identify_timeout)
                .count(),
            from(late.first));
    if (evicted.count > 0)
        logger_->info(
            "Closed {} silent inbound connections to make room for newer ones of their address "
            "(the first from {})",
            evicted.count, from(evicted.first));
}

// Actions put on the queue by other threads get the connection map here, on the polling thread,
// which is why the map needs no lock. An empty action is skipped, and one that throws does not
// keep the next from running.
void ImporterProcess::run_server_actions() {
    messaging::ForeachItemInQueue(
        *queues_.server_actions,
        [&](ServerAction& action) {
            try {
                if (action) action(connections_);
            } catch (const std::exception&) {
                utils::LogException("Server action", logger_);
            }
        },
        std::numeric_limits<std::size_t>::max());
}

// Ids stay in visiting_ from pass to pass for as long as their connection has batched events
// pending. If 4 and 7 are visited and only 4 still has some, {4} remains; a request for 9 makes
// the next pass visit 4 and 9.
void ImporterProcess::enqueue_batched_events(bool everyone) {
    for (std::int64_t id : queues_.visits->take()) visiting_.insert(id);
    auto visit = [&](std::int64_t id, ZqapiServerConnection& c) {
        try {
            c.enqueue_batched_events();
            return c.batched_events_pending();
        } catch (const std::exception&) {
            utils::LogException("enqueue_batched_events " + std::to_string(id), logger_);
            return true;  // visited again in the next pass
        }
    };
    // Goes over the whole map and builds the set anew, which also reaches connections for which no
    // visit was asked. The ids just taken from the queue can be cleared, since their connections
    // are visited here too.
    if (everyone) {
        visiting_.clear();
        for (auto& [id, connection] : connections_)
            if (connection && visit(id, *connection)) visiting_.insert(id);
        return;
    }
    for (auto it = visiting_.begin(); it != visiting_.end();) {
        // An id whose connection is gone is dropped from the set without a visit.
        auto c = connections_.find(*it);
        if (c == connections_.end() || !c->second || !visit(*it, *c->second))
            it = visiting_.erase(it);
        else
            ++it;
    }
}

void ImporterProcess::keep_oauth_tokens_valid() {
    for (auto& [id, connection] : connections_) {
        // An id in renewing_ has a request under way, so a server has at most one at a time,
        // however often the upkeep comes round.
        if (!connection || renewing_.count(id) || !connection->logged_in_with_oauth()) continue;
        std::function<nlohmann::json()> request;
        try {
            request = connection->oauth_token_request_if_due(60);
        } catch (const std::exception&) {
            utils::LogException("ensure_valid_oauth_token " + std::to_string(id), logger_);
        }
        if (!request) continue;
        // A request asks the provider (and may read and store the provider row), which the
        // polling thread must not wait for: the requests go one after another on a thread of
        // their own, none dropped while the host runs, since a server waits for its answer.
        if (!token_requests_)
            token_requests_ =
                std::make_unique<NoticeSender>(logger_, std::numeric_limits<std::size_t>::max());
        renewing_.insert(id);
        // The task carries a weak pointer of its own, which present_oauth_token tries to lock; it
        // gets nothing if the connection has been destroyed by then.
        std::weak_ptr<ZqapiServerConnection> weak = connection;
        auto actions = queues_.server_actions;
        auto logger = logger_;
        token_requests_->post(
            "OAuth token of server " + std::to_string(id),
            [this, id, weak, request, actions, logger] {
                nlohmann::json token;
                try {
                    token = request();
                } catch (const std::exception& e) {
                    // A failed request is turned into an answer as well. Without one,
                    // present_oauth_token would not run, the id would stay in renewing_ and the
                    // server would not be asked for again.
                    token = {{"error", e.what()}};
                }
                // The answer returns as a server action, so that renewing_ and the connection map
                // are touched on the polling thread and not on the sender's.
                actions->put([this, id, weak, token = std::move(token)](ConnectionMap&) {
                    present_oauth_token(id, weak, token);
                });
            });
    }
}

void ImporterProcess::present_oauth_token(std::int64_t server_id,
                                          const std::weak_ptr<ZqapiServerConnection>& connection,
                                          const nlohmann::json& token) {
    // Cleared before the checks below, so that a new connection of the same server can make its
    // own request even when this answer is discarded.
    renewing_.erase(server_id);
    auto c = connection.lock();
    // A connection replaced meanwhile logged in with a token of its own.
    auto mapped = connections_.find(server_id);
    if (!c || mapped == connections_.end() || mapped->second != c || !c->logged_in_with_oauth())
        return;
    try {
        if (!c->present_oauth_token(token))
            logger_->warn("OAuth token of server {} could not be refreshed", server_id);
    } catch (const std::exception&) {
        utils::LogException("ensure_valid_oauth_token " + std::to_string(server_id), logger_);
    }
}

// Brings the connections in line with the assigned rows. The first loop removes connections
// without a row, with changed parameters or without a session; the second connects the rows that
// are then left without a connection.
void ImporterProcess::check_rows() {
    const auto now = Clock::now();
    if (now < next_row_check_) return;
    next_row_check_ = now + options_.row_check_interval;
    std::map<std::int64_t, server::Server> rows;
    for (server::Server& row : assigned_rows()) rows.emplace(row.id, std::move(row));

    for (auto it = connections_.begin(); it != connections_.end();) {
        auto& [id, connection] = *it;
        auto row = rows.find(id);
        const bool inbound = connection && connection->is_inbound_connection();
        if (row == rows.end()) {
            // No longer this importer's recorder (an inbound one whose row went back to the
            // main importer when it disconnected counts too).
            if (connection) {
                logger_->info("Server {} is no longer served by importer {}, dropping it", id,
                              options_.importer_id);
                // True is passed just for an outbound connection that is still connected;
                // drop_failed_logins fills the same argument from update_status.
                connection->dropConnection(!inbound && connection->isConnected());
            }
            retry_at_.erase(id);
            it = connections_.erase(it);
            continue;
        }
        if (connection && !connection->do_connect_params_match(row->second)) {
            logger_->info("Connection parameters of server {} changed, reconnecting", id);
            connection->dropConnection(true);
            it = connections_.erase(it);
            if (!inbound) {
                retry_at_.erase(id);  // connect again at once below
            }
            continue;
        }
        // The retry time is kept, and it counts from the last attempt, not from the loss. With a
        // delay of 30 s, an outbound session lost 10 s after connecting waits out the other 20 s,
        // while one lost after an hour is connected again further down in this same check.
        if (connection && !connection->isConnected()) {
            // The session ended (closed by the recorder, a failed read or write, a drop).
            it = connections_.erase(it);
            continue;
        }
        ++it;
    }
    for (const auto& [id, row] : rows) {
        // Recorders that dial in are left out: the importer cannot call them and waits for their
        // socket.
        if (connections_.count(id) || row.is_connection_from_server_to_ktr()) continue;
        auto retry = retry_at_.find(id);
        if (retry != retry_at_.end() && now < retry->second) continue;
        try {
            connect_row(row);
        } catch (const std::exception&) {
            utils::LogException("Connecting server " + std::to_string(id), logger_);
        }
    }
    // Unidentified inbound connections whose session is gone (unknown serial, failed attach).
    unidentified_.erase(std::remove_if(unidentified_.begin(), unidentified_.end(),
                                       [](const Unidentified& u) {
                                           return !u.connection || !u.connection->has_session();
                                       }),
                        unidentified_.end());
    // Told after the removals and new connections above, so the admission works with the number as
    // it stands now.
    if (admission_) admission_->set_other_connections(connections_.size());
}

// Handles logins reported as failed through the queue. A failure whose server has no connection
// any more is ignored.
void ImporterProcess::drop_failed_logins() {
    messaging::ForeachItemInQueue(
        *queues_.login_failures,
        [&](LoginFailure& failure) {
            auto it = connections_.find(failure.server_id);
            if (it == connections_.end() || !it->second) return;
            try {
                it->second->dropConnection(failure.update_status);
            } catch (const std::exception&) {
                utils::LogException("dropConnection " + std::to_string(failure.server_id), logger_);
            }
            connections_.erase(it);
            // Counts the delay from the failure, so a refused login is not repeated at the next
            // row check if that comes sooner. It is set even when the drop has thrown.
            retry_at_[failure.server_id] = Clock::now() + options_.reconnect_delay;
        },
        std::numeric_limits<std::size_t>::max());
}

namespace {

// Hands every queued item to its handler; without a handler each is logged and dropped.
template <class Item, class Handler>
void pass_items(messaging::MeasuredQueue<Item>& queue, const Handler& handler, const char* what,
                const utils::Logger& logger) {
    // An item whose handler throws is logged and not put back; the items after it still reach the
    // handler.
    messaging::ForeachItemInQueue(
        queue,
        [&](Item& item) {
            if (!handler) {
                logger->warn("{} of server {} left without a handler", what, item.server_id);
                return;
            }
            try {
                handler(item);
            } catch (const std::exception&) {
                utils::LogException(what, logger);
            }
        },
        std::numeric_limits<std::size_t>::max());
}

}  // namespace

void ImporterProcess::pass_user_updates_and_statuses() {
    pass_items(*queues_.user_updates, hooks_.user_update, "User update", logger_);
    pass_items(*queues_.scheduled_action_status, hooks_.scheduled_action_status,
               "Scheduled action status", logger_);
}

// Tested in each pass, because items that no thread writes would pile up until poll_step_due holds
// back the recorders' callbacks.
void ImporterProcess::check_write_queue() {
    if (!write_queue_ || write_queue_->is_alive()) return;
    logger_->warn("A database write thread of importer {} is not alive, restarting it",
                  options_.importer_id);
    write_queue_->restart_dead_threads();
}

void ImporterProcess::report_write_backlog(Clock::time_point now) {
    if (!write_queue_ || now < next_backlog_report_) return;
    next_backlog_report_ = now + options_.backlog_report_interval;
    const std::size_t queued = write_queue_->queued_items();
    // paused_ holds finished pauses only, so one still running is added. With 4 s finished and 3 s
    // running the total is 7 s; if the last report stood at 5 s, this one gives 2 s.
    const auto paused_until_now =
        paused_ + (paused_since_ ? now - *paused_since_ : Clock::duration{});
    const auto paused = paused_until_now - paused_at_report_;
    // Stored even when nothing is logged, so that the next report covers its own interval alone.
    paused_at_report_ = paused_until_now;
    // reported_backlog_ is both the last figure and the sign that a warning is open. With a
    // threshold of 1000, counts of 1200, 1500 and 800 log +1200, then +300, then that the queue
    // has caught up; a following 700 logs nothing.
    if (queued > options_.backlog_threshold) {
        const auto change =
            static_cast<long long>(queued) - static_cast<long long>(reported_backlog_.value_or(0));
        logger_->warn(
            "Write queue behind: {} items wait for the database ({:+} since the last "
            "report, {} s ago); the poll step waited {:.1f} s of it for room under the bound of {}",
            queued, change,
            std::chrono::duration_cast<std::chrono::seconds>(options_.backlog_report_interval)
                .count(),
            std::chrono::duration<double>(paused).count(), options_.write_queue_bound);
        reported_backlog_ = queued;
    } else if (reported_backlog_) {
        logger_->info("Write queue caught up: {} items wait for the database", queued);
        reported_backlog_.reset();
    }
}

// Decides whether this pass may read the recorders' sockets. A full write queue holds the step
// back, which leaves callbacks in the sockets instead of in memory, but a step is still let
// through now and then to keep the heartbeats going. A bound of 0, or no write queue, turns the
// holding back off.
bool ImporterProcess::poll_step_due(Clock::time_point now) {
    const std::size_t bound = options_.write_queue_bound;
    const std::size_t queued = bound > 0 && write_queue_ ? write_queue_->queued_items() : 0;
    if (bound == 0 || queued < bound) {
        if (paused_since_) {
            const auto paused = now - *paused_since_;
            // Adds the finished pause to the total that report_write_backlog measures from.
            paused_ += paused;
            if (pause_logged_)
                logger_->info(
                    "Write queue has room again after {:.1f} s: {} items wait for the database, "
                    "{} at most while it was full; {} poll steps kept the recorders' heartbeats "
                    "meanwhile",
                    std::chrono::duration<double>(paused).count(), queued, largest_while_full_,
                    keep_alive_steps_);
            paused_since_.reset();
        }
        last_poll_step_ = now;
        return true;
    }
    if (!paused_since_) {
        paused_since_ = now;
        largest_while_full_ = queued;
        keep_alive_steps_ = 0;
        // A queue that swings around its bound is announced at most once per report interval, and
        // the end of a pause is logged only when its beginning was.
        pause_logged_ = now >= next_full_log_;
        if (pause_logged_) {
            next_full_log_ = now + options_.backlog_report_interval;
            logger_->warn(
                "Write queue full: {} items wait for the database (bound {}); the recorders' "
                "callbacks wait in their sockets until there is room",
                queued, bound);
        }
    }
    largest_while_full_ = std::max(largest_while_full_, queued);
    // With a longest pause of 5 s and the last step at 0 s, a full queue gives false at 4 s and
    // true at 5 s, and the count starts again from there.
    if (now - last_poll_step_ < options_.longest_poll_pause) return false;
    ++keep_alive_steps_;
    last_poll_step_ = now;
    return true;
}

// One round of the polling thread. Steps that call hooks mostly catch their own exceptions, so
// that one failing does not cost the rest of the round; what still escapes is logged by run(), and
// the next round starts from the top.
void ImporterProcess::run_pass() {
    if (hooks_.process_sockets) {
        // While the step is held back a short sleep takes its place, so the loop does not spin;
        // the rest of the pass goes on as usual.
        if (poll_step_due(Clock::now()))
            hooks_.process_sockets();
        else
            std::this_thread::sleep_for(options_.paused_pass);
    } else {
        std::this_thread::sleep_for(options_.idle_pass);
    }
    attach_inbound_sockets();
    close_unidentified_past_deadline();
    run_server_actions();
    // Taken after the socket work, so the due times below are compared with the time that work
    // ended.
    const auto now = Clock::now();
    // One flag drives both the visit to every connection and the token check, so both happen in
    // the same pass.
    const bool upkeep = now >= next_upkeep_;
    if (upkeep) next_upkeep_ = now + options_.upkeep_interval;
    enqueue_batched_events(upkeep);
    cache_.UpdateCache(options_.importer_id);
    if (now >= next_heart_beat_) {
        // Moved on before the attempt, so a failing heartbeat is tried again after a full interval
        // and not in every pass.
        next_heart_beat_ = now + options_.heart_beat_interval;
        try {
            if (hooks_.heart_beat) {
                hooks_.heart_beat();
            } else {
                options::heart_beat([this](const std::function<void()>& op) { run_db_query_(op); },
                                    options_.importer_id, cache_.database());
            }
        } catch (const std::exception&) {
            utils::LogException("heart_beat", logger_);
        }
    }
    if (upkeep) keep_oauth_tokens_valid();
    check_rows();
    drop_failed_logins();
    pass_user_updates_and_statuses();
    if (hooks_.scheduled_actions) {
        try {
            hooks_.scheduled_actions(connections_);
        } catch (const std::exception&) {
            utils::LogException("Scheduled actions", logger_);
        }
    }
    check_write_queue();
    report_write_backlog(now);
    if (now >= next_refresh_) {
        next_refresh_ = now + options_.refresh_interval;
        try {
            if (hooks_.sync_oauth_to_all_servers) hooks_.sync_oauth_to_all_servers(connections_);
            if (write_queue_) write_queue_->log_queue_status();
        } catch (const std::exception&) {
            utils::LogException("Importer refresh", logger_);
        }
        // A block of its own, so the refresh hook still runs when the token sync or the queue
        // status has thrown.
        try {
            if (hooks_.refresh) hooks_.refresh(connections_);
        } catch (const std::exception&) {
            utils::LogException("Importer refresh", logger_);
        }
    }
}

int ImporterProcess::run(const workers::ShutdownEvent& stop_event) {
    // Runs before the guard below is set up, and stop() after it is gone, so neither is bound by
    // its single database attempt.
    start();
    logger_->info("Importer {} started", options_.importer_id);
    {
        // While it loops this thread serves every recorder's heartbeat: its database calls make
        // one attempt, and the cache's tick and reloads go to the cache's own thread.
        const NeverWaitsForDatabase serves_the_recorders;
        while (!stop_event.is_set()) {
            try {
                run_pass();
            } catch (const std::exception&) {
                utils::LogException("Importer " + std::to_string(options_.importer_id), logger_);
            }
        }
    }
    stop();
    logger_->info("Importer {} stopped", options_.importer_id);
    return 0;
}

void ImporterProcess::stop() {
    // Makes repeated calls harmless: run() stops the importer at its end and the destructor calls
    // this again.
    if (!started_ || stopped_) return;
    stopped_ = true;
    // Set before anything is taken down, as the internal listener shares this event.
    shutting_down_->set();
    if (hooks_.stopping) {
        try {
            hooks_.stopping();
        } catch (const std::exception&) {
            utils::LogException("Importer " + std::to_string(options_.importer_id) + " workers",
                                logger_);
        }
    }
    if (listener_) {
        listener_->stop();
        listener_->join();
    }
    token_requests_.reset();  // waits for a request under way; the rest are dropped
    // The listener goes before the channel it sends through, so that it does not write to a closed
    // descriptor.
    dial_in_.reset();
    channel_.reset();
    hand_over_.reset();
    // Nothing a recorder already sent is left behind: its callbacks go to the batchers, the
    // batchers' windows to the write queues, and the write threads store them before they end.
    if (hooks_.handing_on_until)
        hooks_.handing_on_until(std::chrono::steady_clock::now() + options_.stop_write_wait);
    // Comes once the listeners are gone, so no new connection can bring events after this, and
    // before the write queue stops, so the held events can still be stored.
    each_connection(connections_, "close_and_queue_held_events", logger_,
                    [](ZqapiServerConnection& c) { c.close_and_queue_held_events(); });
    if (write_queue_) {
        // The wait ends after stop_write_wait at the latest, so a slow database cannot hold up the
        // shutdown here without limit.
        write_queue_->wait_until_written(
            std::chrono::duration<double>(options_.stop_write_wait).count());
        write_queue_->Stop();
    }
    // The sessions and the selector are cleaned up last, after the held events were queued and the
    // write queue was stopped.
    if (hooks_.clean_all_server_connections) hooks_.clean_all_server_connections();
    if (hooks_.close_socket_selector) hooks_.close_socket_selector();
}

}  // namespace kestrane::importerlibs
