#include "importerlibs/connection/server_connection_impl.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "database/retry_wait.hpp"
#include "importerlibs/cache.hpp"
#include "importerlibs/listening_cache.hpp"
#include "importerlibs/runner.hpp"
#include "utils/helpers.hpp"
#include "workers/socket_passing.hpp"

namespace kestrane::importerlibs {

namespace {

using zqapi::ZQAPI_ParamType;

// How often a read that waits for the database asks its recorder something: well inside the
// three heartbeats a recorder lets pass unanswered, even at a heartbeat of a second.
constexpr std::chrono::milliseconds kKeepAnsweredEvery{1000};

// Insertion-ordered registry of connected recorders.
struct Registry {
    std::mutex mutex;
    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::shared_ptr<zqapi::Quorlen>> sessions;
};
Registry& _zqapiServerConnections() {
    static Registry r;
    return r;
}

void enter(std::int64_t id, std::shared_ptr<zqapi::Quorlen> session) {
    Registry& r = _zqapiServerConnections();
    std::lock_guard lock(r.mutex);
    if (!r.sessions.count(id)) r.order.push_back(id);
    r.sessions[id] = std::move(session);
}

std::shared_ptr<zqapi::Quorlen> take_out(std::int64_t id) {
    Registry& r = _zqapiServerConnections();
    std::lock_guard lock(r.mutex);
    auto it = r.sessions.find(id);
    if (it == r.sessions.end()) return nullptr;
    auto session = std::move(it->second);
    r.sessions.erase(it);
    r.order.erase(std::remove(r.order.begin(), r.order.end(), id), r.order.end());
    return session;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::vector<std::int64_t> GetConnectedServerIds() {
    Registry& r = _zqapiServerConnections();
    std::lock_guard lock(r.mutex);
    return r.order;
}

bool IsServerConnected(std::int64_t server_id) {
    Registry& r = _zqapiServerConnections();
    std::lock_guard lock(r.mutex);
    return r.sessions.count(server_id) > 0;
}

std::shared_ptr<zqapi::Quorlen> registered_session(std::int64_t server_id) {
    Registry& r = _zqapiServerConnections();
    std::lock_guard lock(r.mutex);
    auto it = r.sessions.find(server_id);
    return it == r.sessions.end() ? nullptr : it->second;
}

void CleanAllServerConnections() {
    std::vector<std::shared_ptr<zqapi::Quorlen>> sessions;
    {
        Registry& r = _zqapiServerConnections();
        std::lock_guard lock(r.mutex);
        for (auto& [id, s] : r.sessions) sessions.push_back(s);
    }
    for (auto& s : sessions)
        if (s) s->CleanUp();
}

ZqapiServerConnectionImpl::ZqapiServerConnectionImpl(const std::optional<server::Server>& row,
                                                     Cache& cache, ImporterQueues& queues,
                                                     ServerEventStatistics& statistics,
                                                     RecorderEventPipelineMaker make_pipeline,
                                                     utils::Logger logger,
                                                     NewInboundServer new_inbound_server)
    : cache_(cache),
      queues_(queues),
      statistics_(statistics),
      make_pipeline_(std::move(make_pipeline)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      new_inbound_server_(std::move(new_inbound_server)),
      is_inbound_connection_(!row) {
    if (row) {
        serverId_ = row->id;
        serverAddress_ = row->address;
        initialize_connection_info(*row);
        if (make_pipeline_) pipeline_ = make_pipeline_(row->id, *this);
    } else {
        serverAddress_ = "inbound";
    }
}

ZqapiServerConnectionImpl::~ZqapiServerConnectionImpl() {
    // An identification still asking its recorder ends by the library's time-out.
    if (identification_.joinable()) identification_.join();
}

std::function<std::shared_ptr<ZqapiServerConnection>(const std::optional<server::Server>&,
                                                     ImporterProcess&)>
ZqapiServerConnectionImpl::maker(RecorderEventPipelineMaker make_pipeline,
                                 std::shared_ptr<ConnectReadPool> reads) {
    return [make_pipeline, reads](const std::optional<server::Server>& row, ImporterProcess& host) {
        auto connection = std::make_shared<ZqapiServerConnectionImpl>(
            row, host.cache(), host.queues(), host.server_event_statistics(), make_pipeline,
            host.logger(),
            [&host](const server::Server& r, std::shared_ptr<ZqapiServerConnection> c) {
                host.on_new_inbound_server(r, std::move(c));
            });
        connection->set_connect_reads(reads);
        connection->set_inbound_hand_over({host.importer_id(), [&host](std::int64_t id) {
                                               return host.open_hand_over_channel(id);
                                           }});
        return connection;
    };
}

std::string ZqapiServerConnectionImpl::display() const {
    return (serverId_ ? std::to_string(*serverId_) : std::string()) + "," + serverAddress_ + ":" +
           std::to_string(serverPort_);
}

void ZqapiServerConnectionImpl::initialize_connection_info(const server::Server& row) {
    serverSerial_ = row.serial;
    serverPort_ = row.port;
    serverUsername_ = row.username.value_or("");
    serverPassword_ = row.clearpassword();
    storedPassword_ = row.password;
    use_oauth_ = row.use_oauth;
}

bool ZqapiServerConnectionImpl::isConnected() const {
    return serverId_ && IsServerConnected(*serverId_);
}

std::shared_ptr<zqapi::Quorlen> ZqapiServerConnectionImpl::session_now() const {
    if (zqapiConnection_) return *zqapiConnection_;
    return serverId_ ? registered_session(*serverId_) : nullptr;
}

void ZqapiServerConnectionImpl::await_read() const {
    std::shared_ptr<ConnectRead> read;
    {
        std::lock_guard lock(read_mutex_);
        read = read_;
    }
    if (read) read->await();
}

std::shared_ptr<zqapi::Quorlen> ZqapiServerConnectionImpl::zqapiConnection() const {
    await_read();
    return session_now();
}

bool ZqapiServerConnectionImpl::reading() const {
    std::lock_guard lock(read_mutex_);
    return read_ != nullptr;
}

void ZqapiServerConnectionImpl::read_off_polling_thread(std::function<void()> read,
                                                        std::function<void()> hand_on) {
    waiting_reads_.push_back({std::move(read), std::move(hand_on)});
    if (read_start_queued_ || reading()) return;
    read_start_queued_ = true;
    // The callback that asked, and the others of its batch, run to their end first; then the
    // recorder waits in the poll step for a free reading thread.
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    queues_.server_actions->put([weak](ConnectionMap&) {
        if (auto self = weak.lock()) self->ask_read_turn();
    });
}

void ZqapiServerConnectionImpl::ask_read_turn() {
    if (!reads_) return;
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    reads_->ask_turn([weak] {
        auto self = weak.lock();
        return self && self->start_next_read();
    });
}

void ZqapiServerConnectionImpl::run_off_polling_thread(std::function<void()> operation) {
    if (!reads_ || !session_now()) {
        operation();
        return;
    }
    read_off_polling_thread(std::move(operation), {});
}

bool ZqapiServerConnectionImpl::run_beside_read(std::function<void()> operation) {
    if (!reads_ || (!read_start_queued_ && waiting_reads_.empty() && !reading())) return false;
    read_off_polling_thread(std::move(operation), {});
    return true;
}

bool ZqapiServerConnectionImpl::start_next_read() {
    read_start_queued_ = false;
    if (reading() || waiting_reads_.empty()) return false;
    auto session = session_now();
    if (!reads_ || !session || !session->zqapi_handle()) {
        waiting_reads_.clear();  // the recorder has gone: it is read again when it is back
        return false;
    }
    session->pause_polling();
    // Everything asked for so far goes in one turn, in order, each on its own.
    running_reads_.clear();
    for (WaitingRead& w : waiting_reads_) running_reads_.push_back(std::move(w));
    waiting_reads_.clear();
    std::vector<std::function<void()>> work;
    for (const WaitingRead& w : running_reads_) work.push_back(w.read);
    auto done = std::make_shared<std::vector<bool>>(work.size(), false);
    running_done_ = done;
    auto logger = logger_;
    const std::string label = "Recorder read beside the poll step, " + display();
    auto actions = queues_.server_actions;
    const std::uint64_t number = ++reads_started_;
    // The hand-on holds the connection until the polling thread has run it, so that the
    // connection never ends on a reading thread.
    std::weak_ptr<zqapi::Quorlen> reading_session = session;
    auto read = std::make_shared<ConnectRead>(
        [work = std::move(work), done, logger, label, reading_session] {
            // A reload of the cache that falls due meanwhile goes to the cache's own thread:
            // the read answers from what the cache holds rather than hold the recorder out of
            // the poll step for a fleet-wide read, or through an outage's retries.
            HandsReloadsOn hands_reloads_on;
            // While the session is out of the poll step only this thread talks to the recorder:
            // when a read waits for the database (an outage outlasts the recorder's patience
            // for unanswered heartbeats), a small request now and then keeps the session.
            database::WhileWaitingToRetry answering(
                [reading_session, last = std::chrono::steady_clock::now()]() mutable {
                    const auto now = std::chrono::steady_clock::now();
                    if (now - last < kKeepAnsweredEvery) return;
                    last = now;
                    if (auto s = reading_session.lock())
                        if (zqapi::ZqApi* handle = s->zqapi_handle())
                            handle->GetServerInt(static_cast<std::int32_t>(
                                zqapi::ZQAPI_ServerSetting::MsecTimeLapse));
                });
            for (std::size_t i = 0; i < work.size(); ++i) {
                try {
                    work[i]();
                    (*done)[i] = true;
                } catch (...) {
                    utils::LogException(label, logger);
                }
            }
        },
        [self = shared_from_this(), actions, number] {
            actions->put([self, number](ConnectionMap&) { self->finish_read(number); });
        });
    {
        std::lock_guard lock(read_mutex_);
        read_ = read;
    }
    reads_->submit([read](bool run) {
        if (run)
            read->run();
        else
            read->cancel();
    });
    return true;
}

zqapi::ZqApi* ZqapiServerConnectionImpl::zqhandle() const {
    auto session = zqapiConnection();
    return session ? session->zqapi_handle() : nullptr;
}

bool ZqapiServerConnectionImpl::do_connect_params_match(const server::Server& row) const {
    // The row check runs over every recorder every few seconds: a stored password text that has
    // not changed is the password in use, and only a changed one is deciphered to compare.
    auto same_password = [&] {
        return row.password == storedPassword_ || serverPassword_ == row.clearpassword();
    };
    if (!is_inbound_connection_) {
        return serverAddress_ == row.address && serverPort_ == row.port &&
               serverUsername_ == row.username.value_or("") && same_password();
    }
    if (serverSerial_.empty()) return true;
    return serverSerial_ == row.serial && serverUsername_ == row.username.value_or("") &&
           same_password();
}

zqapi_binding::CallbackFn ZqapiServerConnectionImpl::bind_callback(bool identified) {
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    return [weak, identified](ZQAPI_ParamType kind, const zqapi_binding::CallbackValue& value,
                              const zqapi_binding::CallbackPayload& payload, size_t size) {
        auto self = weak.lock();
        if (!self) return;
        if (identified) {
            self->serverCallback(kind, value, payload, size);
        } else {
            self->listening_server_callback(kind, value, payload, size);
        }
    };
}

void ZqapiServerConnectionImpl::Connect() {
    if (!serverId_) return;
    auto session = std::make_shared<zqapi::Quorlen>(logger_);
    enter(*serverId_, session);
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    zqapi::ZqApi* handle = nullptr;
    try {
        handle =
            session->Init(serverAddress_, static_cast<std::uint16_t>(serverPort_), serverUsername_,
                          serverPassword_, use_oauth_, bind_callback(true), [weak] {
                              if (auto self = weak.lock()) self->serverDisconnectHandle();
                          });
    } catch (const std::exception&) {
        utils::LogException("Connect " + display(), logger_);
    }
    if (!handle) {
        logger_->info("Zqapi initialization error for {}", serverAddress_);
        SaveServerDisconnectedStatus();
        RemoveZqapiConnection();
    }
}

void ZqapiServerConnectionImpl::Attach(const SocketInfo& socket_info) {
    utils::debug(logger_, ">>> ZqapiServerConnection.Attach");
    auto session = std::make_shared<zqapi::Quorlen>(logger_);
    zqapiConnection_ = session;
    attached_peer_ = socket_info.peer
                         ? socket_info.peer->first + ":" + std::to_string(socket_info.peer->second)
                         : std::string();
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    zqapi::ZqApi* handle = nullptr;
    try {
        handle = session->Attach(zqapi::SocketInfo{socket_info.peer, socket_info.descriptor},
                                 bind_callback(false), [weak] {
                                     if (auto self = weak.lock()) self->serverDisconnectHandle();
                                 });
    } catch (const std::exception&) {
        utils::LogException("Attach", logger_);
    }
    if (!handle) {
        logger_->info("Zqapi initialization error for inbound");
        session->CleanUp();
        zqapiConnection_ = std::shared_ptr<zqapi::Quorlen>();
        if (socket_info.descriptor >= 0) ::close(socket_info.descriptor);
    } else if (socket_info.serial) {
        // Handed over by the importer that read the recorder's serial: a recorder announces
        // itself only once per discover interval (half an hour by default), so it is
        // identified now rather than then.
        identify(*socket_info.serial);
    }
    utils::debug(logger_, "<<< ZqapiServerConnection.Attach");
}

void ZqapiServerConnectionImpl::queue_close() {
    std::weak_ptr<zqapi::Quorlen> weak = zqapiConnection();
    queues_.server_actions->put([weak](ConnectionMap&) {
        if (auto session = weak.lock()) session->handle_close();
    });
}

void ZqapiServerConnectionImpl::shut_down_unidentified() {
    if (serverId_ || !zqapiConnection_ || !*zqapiConnection_) return;
    const int fd = (*zqapiConnection_)->socket_fd();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ZqapiServerConnectionImpl::close_unidentified() {
    if (serverId_ || !zqapiConnection_ || !*zqapiConnection_) return;
    shut_down_unidentified();
    // A serial still being read on its own thread fails with the socket, and the poll step
    // then ends the session as any broken one; releasing it here would pull it from under
    // that read.
    if (identifying_) return;
    std::shared_ptr<zqapi::Quorlen> session = *zqapiConnection_;
    zqapiConnection_ = std::shared_ptr<zqapi::Quorlen>();
    session->CleanUp();
}

void ZqapiServerConnectionImpl::listening_server_callback(ZQAPI_ParamType kind,
                                                          const zqapi_binding::CallbackValue&,
                                                          const zqapi_binding::CallbackPayload&,
                                                          size_t) {
    heard_ = true;
    if (kind != ZQAPI_ParamType::Discover) return;
    statistics_.record_event(serverId_, static_cast<int>(kind));
    if (identifying_ || serverId_) return;
    auto session = zqapiConnection();
    if (!session || !session->zqapi_handle()) return;
    identifying_ = true;
    // The session leaves the poll step after this callback has returned, not inside it.
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    queues_.server_actions->put([weak](ConnectionMap&) {
        if (auto self = weak.lock()) self->start_identification();
    });
}

void ZqapiServerConnectionImpl::start_identification() {
    auto session = zqapiConnection();
    zqapi::ZqApi* handle = session ? session->zqapi_handle() : nullptr;
    if (!handle || serverId_) {
        identifying_ = false;
        return;
    }
    if (identification_.joinable()) identification_.join();
    session->pause_polling();
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    auto actions = queues_.server_actions;
    identification_ = std::thread([session, handle, weak, actions] {
        std::optional<std::string> serial;
        try {
            serial = trimmed(handle->GetServerSerial());
        } catch (const std::exception&) {
            // No answer (or none in time): the recorder stays unidentified until it announces
            // itself again.
        }
        actions->put([weak, serial](ConnectionMap&) {
            if (auto self = weak.lock()) self->finish_identification(serial);
        });
    });
}

void ZqapiServerConnectionImpl::finish_identification(const std::optional<std::string>& serial) {
    if (identification_.joinable()) identification_.join();
    identifying_ = false;
    auto session = zqapiConnection();
    if (!session || !session->zqapi_handle()) return;  // closed meanwhile
    session->resume_polling();
    if (serial) {
        identify(*serial);
    } else {
        logger_->info("Inbound recorder from {} did not report its serial",
                      !attached_peer_.empty() ? attached_peer_
                                              : session->remote_address().value_or("an unknown "
                                                                                   "address"));
    }
    // Callbacks that arrived while the serial was asked for wait in the library: hand them out
    // now rather than at the recorder's next message (after the login when one was begun).
    if (identifying_) return;
    if (auto current = zqapiConnection(); current && current->zqapi_handle()) current->Select(0);
}

void ZqapiServerConnectionImpl::identify(const std::string& serial) {
    auto session = zqapiConnection();
    zqapi::ZqApi* handle = session ? session->zqapi_handle() : nullptr;
    if (!handle || serverId_) return;
    const auto peer = session->remote_address();
    std::shared_ptr<server::Server> row =
        serial.empty() ? nullptr
                       : cache_.listening().get_listening_db_server_object_by_serial(serial);
    if (!serial.empty()) serverAddress_ = serial;
    reported_serial_ = serial;
    // The recorder is known only by the serial it reports: keep its peer with it in the log.
    logger_->info("Inbound recorder reports serial '{}' from {}", serial,
                  !attached_peer_.empty() ? attached_peer_ : peer.value_or("an unknown address"));
    if (row) {
        claim(*row, true, session, *handle);
        return;
    }
    // Not waiting on the main importer: the row may be served by an importer already, this one
    // (a socket handed to it) or another, which then gets the socket.
    std::shared_ptr<server::Server> served =
        serial.empty() ? nullptr
                       : cache_.listening().get_dial_in_db_server_object_by_serial(serial);
    if (served && served->importer_id == hand_over_.importer_id) {
        claim(*served, false, session, *handle);
        return;
    }
    if (served && hand_over_.open_channel) {
        std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
        queues_.server_actions->put([weak, row = *served](ConnectionMap&) {
            if (auto self = weak.lock()) self->hand_over(row);
        });
        return;
    }
    logger_->info("unknown server, closing server connection: {}", display());
    shut_down_unidentified();
    queue_close();
}

void ZqapiServerConnectionImpl::claim(const server::Server& row, bool listed,
                                      const std::shared_ptr<zqapi::Quorlen>& session,
                                      zqapi::ZqApi& handle) {
    // The login waits for the recorder's answer: it runs on a thread of its own while the
    // session is out of the poll step, as the serial read does, and the recorder is claimed
    // when it comes back. Until then the session stays unidentified, so nothing else on the
    // polling thread reaches its handle.
    if (identification_.joinable()) identification_.join();
    initialize_connection_info(row);
    identifying_ = true;
    session->pause_polling();
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    auto actions = queues_.server_actions;
    identification_ = std::thread([session, handle = &handle, user = serverUsername_,
                                   password = serverPassword_, weak, actions, row, listed] {
        bool requested = true;
        try {
            handle->Login(user, password);
        } catch (const std::exception&) {
            requested = false;
        }
        actions->put([weak, row, listed, requested](ConnectionMap&) {
            if (auto self = weak.lock()) self->finish_claim(row, listed, requested);
        });
    });
}

void ZqapiServerConnectionImpl::finish_claim(const server::Server& row, bool listed,
                                             bool login_requested) {
    if (identification_.joinable()) identification_.join();
    identifying_ = false;
    auto session = zqapiConnection();
    zqapi::ZqApi* handle = session ? session->zqapi_handle() : nullptr;
    if (!handle || serverId_) return;  // closed meanwhile
    session->resume_polling();
    if (listed) {
        cache_.listening().move_listening_db_server_to_this_importer(row.serial);
    } else {
        cache_.add_server_to_this_importer(row);
    }
    initialize_connection_info(row);
    serverId_ = row.id;
    enter(row.id, session);
    zqapiConnection_.reset();  // from here on the registry holds the session
    session->set_host(serverAddress_);
    handle->SetCallback(bind_callback(true));
    if (new_inbound_server_) new_inbound_server_(row, shared_from_this());
    if (make_pipeline_) pipeline_ = make_pipeline_(row.id, *this);
    if (!login_requested) {
        logger_->info("login failed, closing server connection: {}", display());
        queue_close();
        return;
    }
    // Callbacks that arrived during the login wait in the library.
    session->Select(0);
}

void ZqapiServerConnectionImpl::hand_over(const server::Server& row) {
    auto session = zqapiConnection();
    zqapi::ZqApi* handle = session ? session->zqapi_handle() : nullptr;
    if (!handle || serverId_) return;  // closed meanwhile
    const int channel = hand_over_.open_channel(row.importer_id);
    int copy = channel >= 0 ? ::fcntl(session->socket_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0) {
        if (channel >= 0) ::close(channel);
        logger_->warn(
            "Inbound recorder '{}' is served by importer {}, which takes no sockets: "
            "serving it here",
            serverAddress_, row.importer_id);
        claim(row, false, session, *handle);
        return;
    }
    // This importer lets its session go before the socket travels, so that nothing it still
    // writes reaches the recorder after the other importer took over.
    session->CleanUp();
    zqapiConnection_ = std::shared_ptr<zqapi::Quorlen>();
    try {
        std::string text = hand_over_text(attached_peer_, reported_serial_);
        // A serial too long to travel waits for the recorder's next discover callback there.
        if (text.size() > workers::kMaxPeerAddressLength) text = attached_peer_;
        workers::send_socket(channel, copy, text);
        logger_->info("Inbound recorder '{}' from {} handed to importer {}", serverAddress_,
                      attached_peer_.empty() ? std::string("an unknown address") : attached_peer_,
                      row.importer_id);
    } catch (const std::exception&) {
        utils::LogException("Handing inbound recorder '" + serverAddress_ + "' to importer " +
                                std::to_string(row.importer_id),
                            logger_);
    }
    ::close(copy);
    ::close(channel);
}

void ZqapiServerConnectionImpl::serverCallback(ZQAPI_ParamType kind,
                                               const zqapi_binding::CallbackValue& value,
                                               const zqapi_binding::CallbackPayload& payload,
                                               size_t size) {
    if (kind == ZQAPI_ParamType::AccessControlHealth) {
        handle_access_control_health(kind, value, payload, size);
        return;
    }
    handle_event_callback(kind, value, payload, size, std::nullopt);
    if (kind == ZQAPI_ParamType::Motion) {
        if (const auto* record = std::get_if<zqapi::Record>(&payload)) {
            auto when = utils::ParseEpoch(static_cast<double>(record->Get("time").AsInt()));
            if (when) {
                camera_motion_device_guid_to_time_[static_cast<std::int32_t>(
                    record->Get("camera").AsInt())] = *when;
            }
        }
    }
}

void ZqapiServerConnectionImpl::handle_event_callback(
    ZQAPI_ParamType kind, const zqapi_binding::CallbackValue& value,
    const zqapi_binding::CallbackPayload& payload, size_t size,
    const std::optional<std::string>& health_message) {
    try {
        bool made = pipeline_ &&
                    pipeline_->handle_event_callback(kind, value, payload, size, health_message);
        statistics_.record_event(serverId_, static_cast<int>(kind), made);
    } catch (const std::exception&) {
        utils::LogException("zqAPICallback: " + std::to_string(static_cast<int>(kind)), logger_);
    }
}

void ZqapiServerConnectionImpl::handle_access_control_health(
    ZQAPI_ParamType kind, const zqapi_binding::CallbackValue& value,
    const zqapi_binding::CallbackPayload& payload, size_t size) {
    zqapi::ZqApi* handle = zqhandle();
    if (!handle || !value.is_integer()) return;
    const std::uint32_t count = handle->NumAccessControlHealthMessages();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::optional<zqapi::Record> message;
        try {
            message = handle->GetAccessControlHealthMessage(i);
        } catch (const std::exception&) {
            continue;  // a message that cannot be read counts as absent
        }
        if (message->Get("alarm").AsInt() != value.AsInt()) continue;
        handle_event_callback(
            kind, value, payload, size,
            message->Get("message").AsText() + " (Code - " + message->Get("code").AsText() + ")");
    }
}

bool ZqapiServerConnectionImpl::enqueue_batched_events() {
    return pipeline_ && pipeline_->enqueue_batched_events();
}

void ZqapiServerConnectionImpl::SaveServerLocatingStatus() {
    if (pipeline_) pipeline_->raise_status_event(kLocatingEventKind);
}

bool ZqapiServerConnectionImpl::resume_after_maintenance() {
    if (!pipeline_ || !isConnected()) return false;
    pipeline_->recompute_server_status();
    return true;
}

void ZqapiServerConnectionImpl::SaveServerDisconnectedStatus() {
    if (pipeline_) pipeline_->raise_status_event(kDisconnectEventKind);
}

void ZqapiServerConnectionImpl::flush_batched_events() {
    if (!pipeline_) return;
    try {
        pipeline_->flush_batched_events();
    } catch (const std::exception&) {
        utils::LogException("flush_batched_events " + display(), logger_);
    }
}

void ZqapiServerConnectionImpl::close_and_queue_held_events() {
    // A read that has ended hands its configuration on before the close.
    await_read();
    finish_read(reads_started_);
    if (auto session = zqapiConnection()) session->CleanUp();
    flush_batched_events();
}

void ZqapiServerConnectionImpl::serverDisconnectHandle() {
    utils::debug(logger_, ">>> ZqapiServerConnection.serverDisconnectHandle");
    // What the recorder raised before the connection ended goes ahead of the disconnect.
    flush_batched_events();
    SaveServerDisconnectedStatus();
    RemoveZqapiConnection();
    logger_->info("disconnected from: {}", display());
    utils::debug(logger_, "<<< ZqapiServerConnection.serverDisconnectHandle");
}

void ZqapiServerConnectionImpl::RemoveZqapiConnection() {
    utils::debug(logger_, ">>> ZqapiServerConnection.RemoveZqapiConnection");
    std::shared_ptr<zqapi::Quorlen> session = serverId_ ? take_out(*serverId_) : nullptr;
    if (!session && zqapiConnection_) session = *zqapiConnection_;
    zqapiConnection_ = std::shared_ptr<zqapi::Quorlen>();
    if (session) session->CleanUp();
    if (is_inbound_connection_ && has_db_write_queue()) pipeline_->hand_back_to_main_importer();
    utils::debug(logger_, "<<< ZqapiServerConnection.RemoveZqapiConnection");
}

void ZqapiServerConnectionImpl::dropConnection(bool update_status) {
    if (isConnected()) {
        if (auto session = zqapiConnection()) session->CleanUp();
        RemoveZqapiConnection();
        logger_->info("dropped connection to: {}", display());
    }
    flush_batched_events();
    if (update_status) SaveServerDisconnectedStatus();
}

bool ZqapiServerConnectionImpl::batched_events_pending() {
    if (pipeline_ && pipeline_->holds_batched_events()) return true;
    visits_asked_ = false;
    return false;
}

void ZqapiServerConnectionImpl::batched_events_held() {
    if (visits_asked_ || !serverId_) return;
    visits_asked_ = true;
    queues_.visits->ask(*serverId_);
}

bool ZqapiServerConnectionImpl::logged_in_with_oauth() const {
    // Only an outbound connection of a row marked for OAuth logs in with a token; asking the
    // others' sessions would cost every upkeep a look-up in the session registry.
    if (!use_oauth_) return false;
    auto session = session_now();
    return session && session->logged_in_with_oauth();
}

std::function<nlohmann::json()> ZqapiServerConnectionImpl::oauth_token_request_if_due(
    int buffer_seconds) {
    auto session = session_now();
    if (!session || session->is_access_token_expired(buffer_seconds) == std::optional<bool>(false))
        return {};
    if (!session->access_token_expiry())
        utils::warning(logger_,
                       "OAuth access token expiration time unknown for {server}, getting new token",
                       fmt::arg("server", session->server()));
    else
        utils::debug(logger_,
                     "OAuth access token for {server} is expired or about to expire, getting new "
                     "token",
                     fmt::arg("server", session->server()));
    return [source = session->token_source()] { return source->get_client_credentials_token(); };
}

bool ZqapiServerConnectionImpl::present_oauth_token(const nlohmann::json& token) {
    // While the recorder is read beside the poll step, the token goes to it behind that read,
    // on the thread that holds the session; the polling thread does not wait for the read.
    std::weak_ptr<ZqapiServerConnectionImpl> weak = weak_from_this();
    if (run_beside_read([weak, token] {
            auto self = weak.lock();
            if (auto session = self ? self->session_now() : nullptr)
                if (!session->present_refreshed_oauth_token(token))
                    self->logger_->warn("OAuth token of server {} could not be refreshed",
                                        self->serverId_.value_or(0));
        }))
        return true;
    auto session = session_now();
    return session && session->present_refreshed_oauth_token(token);
}

bool ZqapiServerConnectionImpl::ensure_valid_oauth_token(int buffer_seconds) {
    // A token that is still fresh asks nothing of the recorder, so it waits for no read.
    if (auto now = session_now();
        now && now->is_access_token_expired(buffer_seconds) == std::optional<bool>(false))
        return true;
    auto session = zqapiConnection();
    return session && session->ensure_valid_oauth_token(buffer_seconds);
}

void ZqapiServerConnectionImpl::finish_read(std::uint64_t number) {
    {
        std::lock_guard lock(read_mutex_);
        if (!read_ || number != reads_started_ || !read_->finished()) return;
        read_.reset();
    }
    std::vector<WaitingRead> ran = std::move(running_reads_);
    running_reads_.clear();
    // The read has ended (seen under its lock): what it marked done is settled.
    const std::vector<bool> done = running_done_ ? *running_done_ : std::vector<bool>();
    running_done_.reset();
    if (reads_) reads_->end_turn();
    auto session = session_now();
    if (!session || !session->zqapi_handle()) {
        waiting_reads_.clear();  // dropped meanwhile: the recorder is read again when it is back
        return;
    }
    for (std::size_t i = 0; i < ran.size(); ++i)
        if (i < done.size() && done[i] && ran[i].hand_on) ran[i].hand_on();
    session->resume_polling();
    // Callbacks that came during the read wait in the library.
    session->Select(0);
    // What was asked for meanwhile waits for the next free thread, behind the others.
    if (!waiting_reads_.empty() && !read_start_queued_ && !reading()) {
        read_start_queued_ = true;
        ask_read_turn();
    }
}

}  // namespace kestrane::importerlibs
