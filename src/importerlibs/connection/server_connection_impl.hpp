// ZqapiServerConnectionImpl: the importer's connection to one recorder. It owns the recorder's
// session and routes the recorder's callbacks into the recorder's event pipeline (readers,
// database event functions, event factory, batcher), which the event layer makes once the
// recorder is known. Outbound connections start from a recorder row; inbound ones from a socket
// the recorder opened, and are identified by the serial their first discover callback reports.
//
// The registry of connected recorders (server id -> session) is process-wide and, like every
// connection, belongs to the importer's polling thread; single lookups by id may come from
// other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "importerlibs/connection/connect_reads.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "importerlibs/server_connection.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::importerlibs {

class ZqapiServerConnectionImpl;

// Kinds of the status events a connection raises itself.
inline constexpr int kDisconnectEventKind = 10000;
inline constexpr int kLocatingEventKind = 10001;
// The value with which a connection raises its own status events.
inline constexpr int OPEN_EVENT = 1;

// The per-recorder objects that turn callbacks into database work.
class RecorderEventPipeline {
  public:
    virtual ~RecorderEventPipeline() = default;
    // Whether a write queue was made for the recorder.
    virtual bool has_db_write_queue() const = 0;
    // Builds the callback's event, lets it read from the recorder what it must while the
    // callback's data is valid, and hands it to the batcher. `health_message` is the text that
    // an access-control health event carries; otherwise the event reads through the recorder
    // readers. Returns whether an event was made.
    virtual bool handle_event_callback(zqapi::ZQAPI_ParamType kind,
                                       const zqapi_binding::CallbackValue& value,
                                       const zqapi_binding::CallbackPayload& payload, size_t size,
                                       const std::optional<std::string>& health_message) = 0;
    // Raises the program-made status event of that kind (kLocatingEventKind,
    // kDisconnectEventKind) with OPEN_EVENT.
    virtual void raise_status_event(int kind) = 0;
    virtual bool enqueue_batched_events() = 0;
    // Whether batched events wait in windows.
    virtual bool holds_batched_events() const { return false; }
    // Queues every batched event now, whatever its window's age: the connection ends.
    virtual void flush_batched_events() {}
    // Queues on the recorder's write queue the update that gives its row back to the main
    // importer.
    virtual void hand_back_to_main_importer() = 0;
    // The server's status worked out again from its open events (Connected when none), as
    // after an event: for a session that stayed through maintenance.
    virtual void recompute_server_status() {}
};

// Makes the pipeline of an identified recorder; filled by the event layer at start-up.
using RecorderEventPipelineMaker = std::function<std::unique_ptr<RecorderEventPipeline>(
    std::int64_t server_id, ZqapiServerConnectionImpl& connection)>;

// Runs `operation` on the recorder handle of `object` (anything with zqhandle(), a connection
// or a recorder data reader) and returns its result; without a handle the operation is not run
// and `fallback` is returned. What the operation raises propagates.
template <class Object, class T, class Operation>
T handleOr(const Object& object, T fallback, Operation&& operation) {
    auto* handle = object.zqhandle();
    if (!handle) return fallback;
    return static_cast<T>(operation(*handle));
}

// The registry of connected recorders.
std::vector<std::int64_t> GetConnectedServerIds();
bool IsServerConnected(std::int64_t server_id);
std::shared_ptr<zqapi::Quorlen> registered_session(std::int64_t server_id);
// CleanUp of every registered session; the registry keeps its entries (the importer stops).
void CleanAllServerConnections();

class ZqapiServerConnectionImpl : public ZqapiServerConnection,
                                  public std::enable_shared_from_this<ZqapiServerConnectionImpl> {
  public:
    using NewInboundServer =
        std::function<void(const server::Server&, std::shared_ptr<ZqapiServerConnection>)>;

    // An outbound connection for `row`, or an inbound one when it is empty. The cache, the
    // queues and the statistics outlive the connection.
    ZqapiServerConnectionImpl(const std::optional<server::Server>& row, Cache& cache,
                              ImporterQueues& queues, ServerEventStatistics& statistics,
                              RecorderEventPipelineMaker make_pipeline, utils::Logger logger,
                              NewInboundServer new_inbound_server = {});
    ~ZqapiServerConnectionImpl() override;

    // How an inbound recorder whose row another importer serves goes on to that importer: the
    // id of this importer, and the host's opener of a channel to another importer's hand-over
    // socket (-1 when there is none).
    struct InboundHandOver {
        std::int64_t importer_id = 1;  // the main importer
        std::function<int(std::int64_t importer_id)> open_channel;
    };
    // Without one, a recorder whose row another importer serves is closed as unknown.
    void set_inbound_hand_over(InboundHandOver hand_over) { hand_over_ = std::move(hand_over); }

    // The connection maker for the importer host. With `reads`, the reads a connecting
    // recorder's configuration asks for run on those threads (see read_off_polling_thread);
    // without, in the poll step.
    static std::function<std::shared_ptr<ZqapiServerConnection>(
        const std::optional<server::Server>&, ImporterProcess&)>
    maker(RecorderEventPipelineMaker make_pipeline,
          std::shared_ptr<ConnectReadPool> reads = nullptr);

    // ---- reads off the polling thread
    void set_connect_reads(std::shared_ptr<ConnectReadPool> reads) { reads_ = std::move(reads); }
    bool reads_off_polling_thread() const { return reads_ != nullptr; }
    // Runs `read` (which asks the recorder through this connection) on a reading thread while
    // the session is out of the poll step, then `hand_on` on the polling thread, where the
    // session goes back into the poll step and the callbacks that came meanwhile are handed
    // out. The session leaves the poll step only after the callback that asked has returned.
    // Reads asked for while one runs follow it in order. A read that fails is logged and not
    // handed on; nothing is handed on once the session has gone. Polling thread only.
    void read_off_polling_thread(std::function<void()> read, std::function<void()> hand_on);
    // An operation on this recorder alone (a synchronisation step) taken off the polling thread
    // in the same way, after the reads asked for before it; run here at once without reading
    // threads or a session. Polling thread only.
    void run_off_polling_thread(std::function<void()> operation);
    // The read under way, if any (handed to the pool and not yet handed on).
    bool reading() const;

    // ---- ZqapiServerConnection ----
    std::optional<std::int64_t> serverId() const override { return serverId_; }
    bool is_inbound_connection() const override { return is_inbound_connection_; }
    bool isConnected() const override;
    bool has_session() const override { return session_now() != nullptr; }
    void Connect() override;
    void Attach(const SocketInfo& socket_info) override;
    bool do_connect_params_match(const server::Server& row) const override;
    void dropConnection(bool update_status = true) override;
    void SaveServerLocatingStatus() override;
    bool resume_after_maintenance() override;
    bool enqueue_batched_events() override;
    void close_and_queue_held_events() override;
    void close_unidentified() override;
    bool silent() const override {
        return is_inbound_connection_ && !serverId_ && !identifying_ && !heard_;
    }
    void flush_batched_events();
    bool run_beside_read(std::function<void()> operation) override;
    bool batched_events_pending() override;
    // Called by the pipeline when an event went into a batching window: asks the host for a
    // visit in every pass until the windows have gone (once until it has answered that nothing
    // is pending).
    void batched_events_held();
    bool logged_in_with_oauth() const override;
    bool ensure_valid_oauth_token(int buffer_seconds = 60) override;
    std::function<nlohmann::json()> oauth_token_request_if_due(int buffer_seconds) override;
    bool present_oauth_token(const nlohmann::json& token) override;

    // ---- the rest of the connection ----
    void initialize_connection_info(const server::Server& row);
    void SaveServerDisconnectedStatus();
    void RemoveZqapiConnection();
    // The session's close callback.
    void serverDisconnectHandle();
    // The callbacks of an identified and a not yet identified recorder.
    void serverCallback(zqapi::ZQAPI_ParamType kind, const zqapi_binding::CallbackValue& value,
                        const zqapi_binding::CallbackPayload& payload, size_t size);
    void listening_server_callback(zqapi::ZQAPI_ParamType kind,
                                   const zqapi_binding::CallbackValue& value,
                                   const zqapi_binding::CallbackPayload& payload, size_t size);
    void handle_event_callback(zqapi::ZQAPI_ParamType kind,
                               const zqapi_binding::CallbackValue& value,
                               const zqapi_binding::CallbackPayload& payload, size_t size,
                               const std::optional<std::string>& health_message);
    void handle_access_control_health(zqapi::ZQAPI_ParamType kind,
                                      const zqapi_binding::CallbackValue& value,
                                      const zqapi_binding::CallbackPayload& payload, size_t size);

    // Set once (also to null); before that the registry entry under serverId. While a read of
    // the recorder is under way on a reading thread, any other thread asking for the session
    // first waits for that read to end (or runs it, when no reading thread has taken it yet).
    std::shared_ptr<zqapi::Quorlen> zqapiConnection() const;
    zqapi::ZqApi* zqhandle() const;

    const std::string& serverAddress() const { return serverAddress_; }
    const std::string& serverSerial() const { return serverSerial_; }
    int serverPort() const { return serverPort_; }
    bool use_oauth() const { return use_oauth_; }
    bool has_db_write_queue() const { return pipeline_ && pipeline_->has_db_write_queue(); }
    RecorderEventPipeline* pipeline() { return pipeline_.get(); }
    Cache& cache() { return cache_; }
    ImporterQueues& queues() { return queues_; }
    const utils::Logger& logger() const { return logger_; }
    const std::map<std::int32_t, std::chrono::system_clock::time_point>&
    camera_motion_device_guid_to_time() const {
        return camera_motion_device_guid_to_time_;
    }
    // When the host last passed this recorder's motion times on; empty until it does.
    const std::optional<std::chrono::system_clock::time_point>& last_motion_update() const {
        return last_motion_update_;
    }
    void set_last_motion_update(std::chrono::system_clock::time_point when) {
        last_motion_update_ = when;
    }

  private:
    std::string display() const;
    void queue_close();
    // Shuts the unidentified session's socket down, so that the peer sees the end now and the
    // session's close waits on nothing.
    void shut_down_unidentified();
    // Identification of a dial-in recorder. The serial is read on a thread of its own while
    // the session is out of the poll step, so that a peer which announces itself and then
    // never answers holds up no other recorder; the answer comes back as a server action.
    void start_identification();
    void finish_identification(const std::optional<std::string>& serial);
    // What the recorder that reported `serial` becomes here: claimed, handed on or closed.
    void identify(const std::string& serial);
    // Identification of an inbound recorder as `row`'s (`listed`: found among the main
    // importer's waiting rows): logged in on a thread of its own (the session out of the poll
    // step meanwhile), then, as a server action, registered and claimed for this importer;
    // closed when the login could not be sent or was not answered.
    void claim(const server::Server& row, bool listed,
               const std::shared_ptr<zqapi::Quorlen>& session, zqapi::ZqApi& handle);
    void finish_claim(const server::Server& row, bool listed, bool login_requested);
    // Run as a server action: sends the socket to the importer that serves `row` and lets this
    // session go; when that importer takes none, the recorder is claimed here.
    void hand_over(const server::Server& row);
    zqapi_binding::CallbackFn bind_callback(bool identified);
    // The session as zqapiConnection(), without waiting for a read: for what looks at the
    // session's state only.
    std::shared_ptr<zqapi::Quorlen> session_now() const;
    // Waits for the read under way, unless the calling thread runs it.
    void await_read() const;
    void ask_read_turn();
    // Takes the session out of the poll step and hands what waits to a reading thread; false
    // when there is nothing to read or no session to read it through.
    bool start_next_read();
    // Hands on the reads of turn `number` once it has ended (those that did not fail) and starts
    // the next turn, or puts the session back into the poll step.
    void finish_read(std::uint64_t number);

    Cache& cache_;
    ImporterQueues& queues_;
    ServerEventStatistics& statistics_;
    RecorderEventPipelineMaker make_pipeline_;
    utils::Logger logger_;
    NewInboundServer new_inbound_server_;
    InboundHandOver hand_over_;
    std::string attached_peer_;    // "host:port" of an attached socket's peer, or empty
    std::string reported_serial_;  // what an inbound recorder reported, for a hand-over
    std::thread identification_;
    bool identifying_ = false;
    std::atomic<bool> heard_{false};  // an inbound recorder has sent a callback
    bool is_inbound_connection_;
    std::optional<std::int64_t> serverId_;
    std::string serverAddress_;
    std::string serverSerial_;
    int serverPort_ = 0;
    std::string serverUsername_;
    std::string serverPassword_;
    // The row's stored (enciphered) password text that serverPassword_ was deciphered from.
    std::optional<std::string> storedPassword_;
    bool use_oauth_ = false;
    std::unique_ptr<RecorderEventPipeline> pipeline_;
    std::optional<std::shared_ptr<zqapi::Quorlen>> zqapiConnection_;
    std::map<std::int32_t, std::chrono::system_clock::time_point>
        camera_motion_device_guid_to_time_;
    std::optional<std::chrono::system_clock::time_point> last_motion_update_;
    struct WaitingRead {
        std::function<void()> read, hand_on;
    };
    std::shared_ptr<ConnectReadPool> reads_;
    std::deque<WaitingRead> waiting_reads_;            // asked for, not begun
    std::vector<WaitingRead> running_reads_;           // the turn under way, until handed on
    std::shared_ptr<std::vector<bool>> running_done_;  // which of them ended without a failure
    bool read_start_queued_ = false;
    bool visits_asked_ = false;  // the host was asked to visit in every pass (polling thread)
    std::uint64_t reads_started_ = 0;
    mutable std::mutex read_mutex_;  // guards read_
    std::shared_ptr<ConnectRead> read_;
};

}  // namespace kestrane::importerlibs
