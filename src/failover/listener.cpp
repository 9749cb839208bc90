/*
 * Carries state reports from the importers to the failover process, and server actions the other
 * way. A sender builds a JSON request, looks up the receiver's registered address and waits for
 * the reply. In the failover process, run() registers the socket's address and serves requests one
 * after another on its own thread; handle() checks each request and passes it to one of four
 * update methods, which write to the shared FailoverCache. An update method that refuses a value
 * does so before it writes, and the sender then gets {}.
 */
#include "failover/listener.hpp"

#include <spdlog/spdlog.h>

#include "failover/constants.hpp"
#include "failover/models.hpp"
#include "failover/process.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/process_queues.hpp"
#include "messaging/site_registry.hpp"
#include "settings/environment.hpp"
#include "utils/logging.hpp"

namespace kestrane::failover {

namespace {

using nlohmann::json;

// Runs `fn` with a session provider over this thread's session of `d`.
template <class F>
auto with_sessions(db::Database& d, F&& fn) {
    // The provider refers to this local lease, so `fn` may use it only during the call and must
    // not keep it, or a session taken from it, for later.
    db::Database::Lease lease(d);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    return fn(sessions);
}

std::optional<std::string> site_address(const std::string& name, db::Database& d) {
    return with_sessions(d, [&](const messaging::SessionProvider& s) {
        return messaging::get_site_address(name, s);
    });
}

json send(const std::string& address, const json& request,
          const std::shared_ptr<spdlog::logger>& logger) {
    // The client is a temporary that ends with this statement, so nothing is kept open between two
    // requests.
    return messaging::IPCMessagingClient(
               address, request, messaging::installation_secret(settings::site_root()), logger)
        .run(REQUEST_TIMEOUT);
}

json new_request(const char* type, std::int64_t server_id) {
    // nlohmann::json makes an object of this list because each element is a pair that starts with
    // a string.
    return {{"id", messaging::new_uuid4()}, {"type", type}, {"server_id", server_id}};
}

template <class T>
json or_null(const std::optional<T>& v) {
    // An empty optional is sent as an explicit null, which the update methods treat like a missing
    // field.
    return v ? json(*v) : json(nullptr);
}

std::string text_of(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("None");
}

}  // namespace

// The socket is made in the body, once the members its callback works with are set. The callback
// holds a plain `this`, so the listener must stay at its address while the socket exists.
FailoverServiceListener::FailoverServiceListener(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                                 std::shared_ptr<const DatabaseRunner> runner,
                                                 std::shared_ptr<spdlog::logger> logger,
                                                 FailoverCache& cache, std::string secret)
    : shutdown_(std::move(shutdown)),
      runner_(std::move(runner)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      cache_(cache) {
    // Uses the member logger_, since the parameter may have been moved from by now.
    socket_ = std::make_unique<messaging::IPCMessagingListener>(
        std::move(secret), [this](const json& request) { return handle(request); }, logger_);
    // Kept as a copy because run() destroys the socket at its end, while address() must still have
    // something to return.
    address_ = socket_->address();
}

std::shared_ptr<workers::WorkerThread> FailoverServiceListener::make_worker(
    std::shared_ptr<FailoverServiceListener> listener) {
    auto logger = listener->logger_;
    // The thread's function owns a share of the listener, which therefore lives at least as long
    // as the worker can still run it.
    return std::make_shared<workers::WorkerThread>(
        kName, [listener] { listener->run(); }, logger);
}

std::shared_ptr<workers::WorkerThread> FailoverServiceListener::from_instance(
    FailoverProcess& process) {
    // The port is bound here, on the caller's thread, so a failure to bind reaches the caller and
    // not the worker's log.
    return make_worker(std::make_shared<FailoverServiceListener>(
        process.shutdown_event(), process.database_runner(), process.logger(), process.cache(),
        process.secret()));
}

// Can serve only once per object, because the socket is gone afterwards. A failed registration or
// a socket error skips the rest of the loop but still leads to the clean-up below.
void FailoverServiceListener::run() {
    const std::string& site = FAILOVER_SERVICE_DOMAIN();
    try {
        (*runner_)([&](db::Database& d) {
            return with_sessions(d, [&](const messaging::SessionProvider& s) {
                return messaging::register_site(site, address_, s).id;
            });
        });
        logger_->info("{} domain registered at {}", site, address_);
        logger_->info("{} started on port {}", kName, socket_->port());
        messaging::SiteRowKeeper site_row(site, address_, logger_);
        // The event is looked at only between two calls of serve_one, so with no request coming in
        // a shutdown is noticed after at most about one LISTENER_POLL_TIME, 1000 ms.
        while (!shutdown_->is_set()) {
            socket_->serve_one(LISTENER_POLL_TIME);
            // The check of the site row shares this thread with the requests, so none is answered
            // while it runs.
            if (!site_row.due()) continue;
            try {
                (*runner_)([&](db::Database& d) {
                    return with_sessions(
                        d, [&](const messaging::SessionProvider& s) { return site_row.check(s); });
                });
            } catch (const std::exception&) {
                // Caught inside the loop so that a database failure costs one check only; in the
                // outer handler it would end the listening.
                utils::LogException(kName, logger_);
            }
        }
    } catch (const std::exception&) {
        utils::LogException(kName, logger_);
    }
    // Closed before the rows are removed, so the listener takes no more requests while the
    // database work below runs.
    socket_.reset();
    try {
        (*runner_)([&](db::Database& d) {
            return with_sessions(d, [&](const messaging::SessionProvider& s) {
                return messaging::remove_site(site, s);
            });
        });
    } catch (const std::exception&) {
        // Logged and dropped, so that a database failure during clean-up does not leave the
        // thread's function as an exception.
        utils::LogException(kName, logger_);
    }
    logger_->info("{} exited", kName);
}

// Checks the common fields, picks the update method by the type's name and echoes the request's id
// once that method has accepted the values. The id and server_id are checked before the method
// runs, so a bad one leaves the cache untouched.
json FailoverServiceListener::handle(const json& request) {
    const json none = json::object();
    if (!request.is_object() || request.empty()) return none;
    auto type = request.find("type");
    if (type == request.end() || !type->is_string()) return none;
    const std::string name = type->get<std::string>();
    using Handler = bool (FailoverServiceListener::*)(std::int64_t, const json&);
    // Stays null for a name that matches none of the four, which includes the three Get names.
    Handler handler = nullptr;
    if (name == FailoverEventType::UpdateOwnership)
        handler = &FailoverServiceListener::update_ownership;
    else if (name == FailoverEventType::UpdateFailoverState)
        handler = &FailoverServiceListener::update_failover_state;
    else if (name == FailoverEventType::UpdateFailbackState)
        handler = &FailoverServiceListener::update_failback_state;
    else if (name == FailoverEventType::UpdateConnectionState)
        handler = &FailoverServiceListener::update_connection_state;
    if (!handler) return none;

    std::string id;
    // A missing id is accepted and answered with an empty one, but an id that is present must be a
    // string; null is refused too.
    if (auto it = request.find("id"); it != request.end()) {
        if (!it->is_string()) return none;
        id = it->get<std::string>();
    }
    // A request without server_id is handled under server 0. A value that is present must be a
    // JSON integer: 7 passes, while 7.0 and "7" are refused.
    std::int64_t server_id = 0;
    if (auto it = request.find("server_id"); it != request.end()) {
        if (!it->is_number_integer()) return none;
        server_id = it->get<std::int64_t>();
    }
    logger_->debug("Listener received {}", name);
    // False means a value of the wrong type. A report that is deliberately discarded returns true
    // and gets the normal reply.
    if (!(this->*handler)(server_id, request)) {
        logger_->warn("{} ignored a {} request with a value of the wrong type", kName, name);
        return none;
    }
    return {{"id", id}};
}

bool FailoverServiceListener::update_ownership(std::int64_t server_id, const json& request) {
    auto it = request.find("owner");
    if (it == request.end() || !it->is_object()) return false;
    // The whole object is checked before anything is stored, so one owner that is not a string
    // refuses all of them. An empty object passes.
    for (auto& [feature, owner] : it->items())
        if (!owner.is_string()) return false;
    auto owners = cache_.get_server_ownerships();
    auto old = owners.find(server_id);
    // The comparison decides only about the log line; the store below happens either way. An empty
    // earlier entry counts as a change, so repeated empty reports are logged each time.
    if (old == owners.end() || old->second.empty() || old->second != *it)
        logger_->info("Server {} owner {}", server_id, it->dump());
    cache_.set_server_ownership(server_id, *it);
    return true;
}

bool FailoverServiceListener::update_failover_state(std::int64_t server_id, const json& request) {
    std::optional<std::int64_t> status;
    if (auto it = request.find("failover_state"); it != request.end() && !it->is_null()) {
        if (!it->is_number_integer()) return false;
        status = it->get<std::int64_t>();
    }
    auto states = cache_.get_server_failover_states();
    auto old = states.find(server_id);
    // A server without an entry differs from one whose stored status is empty, so a first report
    // of null is logged as well.
    if (old == states.end() || old->second != status) {
        std::optional<std::int64_t> value;
        if (status) {
            const auto& to_value = FAILOVER_STATUS_DB_ID_TO_ENUM_VALUE();
            // The translated value is for the log line only, where an id without a translation
            // appears as "None". The cache receives the database id as it came.
            if (auto v = to_value.find(*status); v != to_value.end()) value = v->second;
        }
        logger_->info("Server {} failover_state {}", server_id, text_of(value));
    }
    cache_.set_server_failover_state(server_id, status);
    return true;
}

bool FailoverServiceListener::update_failback_state(std::int64_t server_id, const json& request) {
    std::optional<std::int64_t> value;
    if (auto it = request.find("failback_state"); it != request.end() && !it->is_null()) {
        if (!it->is_number_integer()) return false;
        value = it->get<std::int64_t>();
    }
    // An empty optional never equals 200, so a null report passes by this check and is stored.
    if (value == FAILBACK_STATE_NOTHING) {
        // Looks for a running restore onto this server. With server 7 as the spare of an active
        // log whose failback status counts as running, a report of 200 is dropped and the state
        // stored earlier stays. A log that names the server but is not running does not end the
        // search, since a later one may match.
        for (auto& log : cache_.get_active_logs()) {
            auto spare = log.find("spareServer_id");
            auto status = log.find("failbackStatus_id");
            if (spare == log.end() || !spare->is_number_integer() ||
                spare->get<std::int64_t>() != server_id)
                continue;
            if (status != log.end() && status->is_number_integer() &&
                is_failback_running(status->get<std::int64_t>())) {
                logger_->info("Server {} discarding Nothing(200) - stale while failback running",
                              server_id);
                // The report counts as handled, so the importer gets its id back as for a stored
                // one.
                return true;
            }
        }
    }
    auto states = cache_.get_server_failback_states();
    auto old = states.find(server_id);
    if (old == states.end() || old->second != value)
        logger_->info("Server {} failback_state {}", server_id, text_of(value));
    cache_.set_server_failback_state(server_id, value);
    return true;
}

bool FailoverServiceListener::update_connection_state(std::int64_t server_id, const json& request) {
    // A missing field means not connected, but a field that is present must be a boolean, so null
    // is refused.
    bool connected = false;
    if (auto it = request.find("connected"); it != request.end()) {
        if (!it->is_boolean()) return false;
        connected = it->get<bool>();
    }
    std::optional<std::string> timestamp;
    if (auto it = request.find("timestamp"); it != request.end() && !it->is_null()) {
        if (!it->is_string()) return false;
        timestamp = it->get<std::string>();
    }
    // Unlike the other updates, this one stores only a change, so the timestamp stays that of the
    // report that brought the current state: connected at 10:00 and again at 10:05 keeps 10:00.
    if (!cache_.has_server_connection_status(server_id) ||
        cache_.get_server_connection_status(server_id).first != connected) {
        logger_->info("Server {} connected {} timestamp {}", server_id,
                      connected ? "True" : "False", timestamp.value_or("None"));
        cache_.set_server_connection_status(server_id, connected, timestamp);
    }
    return true;
}

std::optional<json> make_request(const json& request, const std::shared_ptr<spdlog::logger>& logger,
                                 db::Database& d) {
    // Looked up for every request, so a listener that registers again at another port is found
    // without a restart of the sender.
    auto address = site_address(FAILOVER_SERVICE_DOMAIN(), d);
    if (!address) return std::nullopt;
    return send(*address, request, logger);
}

// `owners` must be an object whose values are all strings, or the listener refuses it and the
// reply is {}.
std::optional<json> update_server_ownership(std::int64_t server_id, const json& owners,
                                            const std::shared_ptr<spdlog::logger>& logger,
                                            db::Database& d) {
    json r = new_request(FailoverEventType::UpdateOwnership, server_id);
    r["owner"] = owners;
    return make_request(r, logger, d);
}

// `status_id` is the status row's database id, not the enum value: the listener does the
// translation itself.
std::optional<json> update_failover_state(std::int64_t server_id,
                                          std::optional<std::int64_t> status_id,
                                          const std::shared_ptr<spdlog::logger>& logger,
                                          db::Database& d) {
    json r = new_request(FailoverEventType::UpdateFailoverState, server_id);
    r["failover_state"] = or_null(status_id);
    return make_request(r, logger, d);
}

// The value is sent as the recorder's own failback state; 200 is the one the listener may discard.
std::optional<json> update_failback_state(std::int64_t server_id,
                                          std::optional<std::int64_t> failback_state,
                                          const std::shared_ptr<spdlog::logger>& logger,
                                          db::Database& d) {
    json r = new_request(FailoverEventType::UpdateFailbackState, server_id);
    r["failback_state"] = or_null(failback_state);
    return make_request(r, logger, d);
}

std::optional<json> update_server_connection(std::int64_t server_id, bool connected,
                                             std::optional<std::string> event_time,
                                             const std::shared_ptr<spdlog::logger>& logger,
                                             db::Database& d) {
    json r = new_request(FailoverEventType::UpdateConnectionState, server_id);
    r["connected"] = connected;
    r["timestamp"] = or_null(event_time);
    return make_request(r, logger, d);
}

// Goes from the server's row to its importer's id, from there to the importer's site name and then
// to the address; the first step that finds nothing ends the call before anything is sent.
std::optional<json> make_importer_request(std::int64_t server_id, json request,
                                          const std::shared_ptr<spdlog::logger>& logger,
                                          db::Database& d) {
    const auto& q = d.dialect();
    auto rows = d.query("SELECT " + q.quote("importer_id") + " FROM " + q.quote("server_server") +
                            " WHERE " + q.quote("id") + " = :p1",
                        {db::Value(server_id)});
    // Covers both a server without a row and a row whose importer is NULL.
    if (rows.empty() || db::is_null(rows[0][0])) return std::nullopt;
    auto site = messaging::get_importer_site_name(std::to_string(db::value_to_int(rows[0][0])));
    if (!site) return std::nullopt;
    auto address = site_address(*site, d);
    if (!address) return std::nullopt;
    // Setting a key on a JSON array, string or number throws, so anything that is not an object is
    // replaced by an empty one.
    if (!request.is_object()) request = json::object();
    // Overwrites a type set by the caller. The other fields go out as given, and no id is added
    // here.
    request["type"] = "server_action";
    return send(*address, request, logger);
}

}  // namespace kestrane::failover
