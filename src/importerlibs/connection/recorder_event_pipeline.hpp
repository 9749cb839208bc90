// The recorder event pipeline of an identified recorder: its data reader (what the connection
// classes read through the session), its database event functions over the importer's write
// threads, the event factory over the registered classes, and the batcher that feeds the
// recorder's write queue. Built and driven on the polling thread; the saves run on the write
// thread the recorder is bound to.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "importerlibs/connection/config_events.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "importerlibs/db/user_config_data.hpp"
#include "importerlibs/db/write_queue.hpp"
#include "importerlibs/db/zqapi_event_queue.hpp"
#include "importerlibs/users_and_groups.hpp"
#include "messaging/fleet_services.hpp"
#include "zqapi_events/batcher/event_batcher.hpp"
#include "zqapi_events/catalogue/catalogue_events.hpp"
#include "zqapi_events/connection/connection_events.hpp"
#include "zqapi_events/data/data_events.hpp"
#include "zqapi_events/registry.hpp"

namespace kestrane::importerlibs {

// The process's event classes: the event layer's, the connection classes and the classes of
// recorder-raised events.
const zqapi::events::ZqapiEventRegistry& importer_event_registry();

using zqapi::events::SerialPort;
using zqapi::events::SerialPortKind;

// The recorder's metadata as read by index: camera items under their signed camera ids, and the
// recorder's own (system) item, if any.
struct RecorderMetadataItems {
    std::map<std::int64_t, zqapi::Record> cameras;
    std::optional<zqapi::Record> server;
};

// The site name of the streaming service's listener, which takes the recorders' live frames
// ("_KN_STREAMING_SERVICE_DOMAIN" when set, else "knStreamingService").
using messaging::STREAMING_SERVICE_DOMAIN;

// The library code of a recorder without metadata support.
inline constexpr std::int32_t SERVER_DOES_NOT_SUPPORT_METADATA = -2;

// The 675-character text of a 168-byte week schedule.
std::string schedule_text(const std::vector<std::uint8_t>& bytes);

// The thirteen camera metadata keys, in order, each empty.
std::vector<std::pair<std::string, std::string>> empty_camera_metadata();

// The recorder's system metadata map of the configuration snapshot, read from its system item
// (`item` empty: an empty map). Members and properties that cannot be read are logged at error
// level and left empty; never fails as a whole.
std::vector<std::pair<std::string, std::string>> get_server_mdata_type_system(
    zqapi::ZqApi& handle, const std::string& server_name, const std::optional<zqapi::Record>& item,
    const utils::Logger& logger);

// One outbound auto-connection of a recorder.
struct OutboundConnections {
    std::int64_t id = 0;
    std::string address;
    std::int32_t port = 0;
    bool enabled = false;
    bool operator==(const OutboundConnections&) const = default;
};

// The health indicator types this installation owns on its recorders, each with the level it
// is created with (Error, 2).
const std::map<std::int32_t, std::int32_t>& ZQAPI_INDICATOR_TYPES_TO_OWN_TO_ERROR_LEVEL_MAP();
// A new disabled indicator settings record of that type, at the level the map above gives it
// (Nothing, 0, for a type it does not list).
zqapi::Record create_new_indicator_settings_for_type(std::int32_t type);
// The same settings with `enabled` 0.
zqapi::Record disable_indicator_settings(zqapi::Record settings);

// The per-recorder data reader: what the event classes read from the connected recorder, mostly
// inside the library callback that raised them. One per recorder connection, used on the
// polling thread only (the device-name memory alone is safe from any thread). Reads go through
// the connection's current handle; without a session the detail texts are those of an
// unreachable recorder (mostly empty), and library errors propagate unless an operation says
// otherwise.
class ZqapiEventFunctions : public zqapi::events::ConnectionEventReader,
                            public zqapi::events::CatalogueEventReader,
                            public zqapi::events::SerialPortEventReader,
                            public zqapi::events::DataEventReader,
                            public ConfigEventReader {
  public:
    ZqapiEventFunctions(std::int64_t server_id, ZqapiServerConnectionImpl& connection);
    ZqapiEventFunctions(const ZqapiEventFunctions&) = delete;
    ZqapiEventFunctions& operator=(const ZqapiEventFunctions&) = delete;

    ZqapiServerConnectionImpl& serverConnection() const { return connection_; }
    std::int64_t serverId() const { return server_id_; }

    std::string GetServerNameDetails() override;
    // The name of the payload's device; empty without a session. Library errors propagate.
    // A name read from the recorder is kept for kDeviceNameLifetime, so that a device raising
    // many callbacks costs one round trip to its recorder per period rather than one per
    // callback (each is a blocking call on the polling thread). Safe from any thread.
    std::string GetDeviceNameDetails(const zqapi::events::PayloadCopy& payload) override;
    // Forgets the kept device names; the next callback of each device reads its name again.
    void forget_device_names();
    static constexpr std::chrono::seconds kDeviceNameLifetime{60};
    // The names an alarm's details are made of (archive targets' addresses and mount points,
    // input-trigger, analytics-rule, soft-trigger and integration device names and types) are
    // read from the recorder once and kept until its configuration changes, so that a burst of
    // alarms costs no round trip to the recorder per callback. What the recorder reports as a
    // state (device, drive and storage messages, sensor values, archive hours) is read each
    // time. Forgets every kept name and text, device names included: the recorder's
    // configuration changed.
    void forget_texts();
    // A label or value that cannot be read is logged at warning level and left out ("None").
    std::string GetSensorAlarmDetails(std::uint32_t sensor_id) override;
    std::string GetSoftTriggerDetails(std::uint32_t soft_trigger_id) override;
    // These read through the session and let library errors propagate, except the analytics
    // rule's name (empty); without a session they are empty.
    std::string GetInputTriggerDetails(const zqapi::events::PayloadCopy& payload) override;
    std::string get_device_failure_details(const zqapi::events::PayloadCopy& payload) override;
    std::string GetStorageDetails(const zqapi::events::PayloadCopy& payload) override;
    std::string GetSystemManagementDetails(const zqapi::events::PayloadCopy& payload) override;
    std::string GetContentAgeAlarmDetails(const zqapi::events::PayloadCopy& payload) override;
    std::string get_camera_analytics_details(const zqapi::events::PayloadCopy& payload) override;
    std::string get_archive_alarm_details(std::int64_t status,
                                          const zqapi::events::PayloadCopy& payload) override;
    zqapi::events::ArchiveTaskDetails get_archive_task_details(
        std::int64_t status, const zqapi::events::PayloadCopy& payload) override;
    std::string get_integration_alarm_details(std::int64_t status,
                                              const zqapi::events::PayloadCopy& payload) override;
    std::optional<zqapi::events::AutoExportStatus> get_auto_export_profile_status() override;
    // The profile's name is read only for a stored profile; any failure reads as none.
    std::string get_auto_export_details(const zqapi::events::PayloadCopy& payload) override;
    bool has_received_full_or_partial_config() const override { return received_config_; }
    // When the connection has reading threads.
    bool defers_configuration_reads() const override {
        return connection_.reads_off_polling_thread();
    }
    void set_received_config() override { received_config_ = true; }
    void set_discover_interval_for_server() override;
    void AddLoginFailureToQueue() override;
    void AddServerUnresponsive() override;

    // The type name and the message of the device the payload names.
    std::string get_type_name(const zqapi::events::PayloadCopy& payload);
    std::string get_device_message(const zqapi::events::PayloadCopy& payload);
    // The UART port's name, or its id as text when the name is empty.
    std::string get_uart_serial_port_details(const zqapi::events::PayloadCopy& payload) override;
    // "<name or id> at <address or unknown>", then ":" and the IP port when it is not 0.
    std::string get_ip_serial_port_details(const zqapi::events::PayloadCopy& payload) override;

    // Serial-port state. Both setters create the port's state (all unknown) when absent and
    // return the state as it is afterwards.
    SerialPort update_serial_info_config(std::uint32_t id, std::optional<bool> enabled,
                                         std::optional<SerialPortKind> kind = std::nullopt);
    SerialPort update_serial_info_status(std::uint32_t id, bool connected) override;
    // Unknown for a port the importer does not know.
    std::optional<bool> is_serial_port_enabled(std::uint32_t id) override;
    // Reads the recorder's port lists into the table: ports that are gone are taken out.
    // Nothing to open or close without a session, before the full configuration, or when the
    // overview cannot be read. A port whose connection was never reported is neither opened nor
    // closed. Library errors while reading a port propagate. Right after get_config_data the
    // lists it read are used, so one configuration read asks for the ports once.
    SerialPortChanges get_serial_port_ids_to_open_or_close_events() override;
    const std::map<std::uint32_t, SerialPort>& serial_port_id_to_info_map() const {
        return serial_ports_;
    }

    // Metadata. The item and the property raise the library's error.
    zqapi::Record GetMetadataItem(std::size_t index);
    zqapi::Record GetMetadataItemProperty(const std::string& item_guid, std::size_t index);
    // Every item the recorder lists; a recorder without metadata support (or whose count cannot
    // be read) has none, and a failing item read keeps what was read before it.
    RecorderMetadataItems check_camera_and_server_mdata_types();
    // The thirteen keys filled from the camera item's properties (names with the first letter in
    // lower case; other names add keys). Property reads raise the library's error.
    std::vector<std::pair<std::string, std::string>> get_camera_metadata(
        const std::optional<zqapi::Record>& item);

    // The oldest recorded content as UTC, or nothing when the recorder reports none.
    std::optional<db::DateTime> GetOldestContentForServer() override;

    // The configuration snapshot: empty without a session or before the recorder's full
    // configuration is loaded. Any library error not trapped by a list below is raised, so one
    // failing read fails the whole snapshot.
    std::optional<USER_CONFIG_DATA> get_config_data() override;
    // The multistream cameras with their metadata (from `metadata`) and the parent -> children
    // map. A recording format that is no member of the format list, or a resolution that cannot
    // be read, fails the read.
    std::pair<std::vector<CameraConfigData>, std::map<std::int64_t, std::vector<std::int64_t>>>
    get_camera_list(const RecorderMetadataItems& metadata);
    // Audio inputs (an audio input that cannot be read is logged and left out), the serial
    // ports in use (a port that cannot be read is logged and left out) and the soft triggers.
    std::vector<ServerDeviceEntry> get_audio_list();
    std::vector<ServerDeviceEntry> get_serial_list();
    std::vector<ServerDeviceEntry> get_soft_trigger_list();

    // Forwarders to the session. Without a session (and, where said, before its full
    // configuration is loaded) they answer empty and call nothing.
    // Needs the full configuration.
    std::optional<std::int32_t> get_failover_state() override;
    std::optional<std::int32_t> get_failback_state() override;
    // Needs the full configuration; a library error is logged at warning level and empty.
    std::string get_full_server_config();
    // Keeps get_full_server_config() in config_binary.
    void cache_config_binary() override;
    std::string take_config_binary() override { return std::exchange(config_binary_, {}); }
    // Needs the full configuration.
    void request_maps(const std::set<std::string>& known_map_uuids);
    std::vector<std::string> get_map_uuids() override;
    // request_maps as a server action: the session is asked on the polling thread, whichever
    // thread calls the requester (the configuration event's save runs on the write thread).
    // Nothing happens when the recorder is no longer connected by then.
    MapRequester map_requester() override;
    std::optional<std::string> update_get_map_data(const std::string& guid,
                                                   const std::string& data) override;
    // One map push confirmed: the session's count of pushes in flight goes down by one.
    void update_push_map_data(const std::string& guid) override;
    std::string get_secure_user_config() override;
    void request_secure_userconfig() override;
    std::optional<zqapi::Record> get_second_reviewer();
    // Under the ownership name of the recorder's group (from the cached row).
    bool migrate_system_to_secure_passwords(const std::string& first_reviewer,
                                            const std::string& second_reviewer) override;
    // The log lines of a requested log: audit lines when the cache holds an automatic audit
    // log request for the recorder or the requested log's path ends in "Audit Logs", else
    // system log lines.
    std::optional<std::vector<std::string>> update_get_log_data(
        const std::optional<zqapi::Record>& entry) override;
    std::pair<std::optional<std::string>, std::optional<int>> get_remote_address();
    // The streaming service's listener address, where this recorder's live frames go: read from
    // the site table on first use and kept until a frame sent there gets no reply (a restarted
    // service listens at a new port). Nothing while the service has no row or the table cannot
    // be read; then the next call reads again, so a service that starts after the recorder
    // connected is still found.
    std::optional<std::string> streaming_site();
    // The configuration event that waits for the recorder's secure user configuration, kept
    // here between the callbacks; null when none waits.
    const zqapi::events::ZqapiEventPtr& last_config_setup() const override {
        return last_config_setup_;
    }
    void set_last_config_setup(zqapi::events::ZqapiEventPtr event) override {
        last_config_setup_ = std::move(event);
    }

    // ---- users, ownership, indicators, frames and outbound connections ----
    // (recorder_user_reads.cpp)

    // The recorder's users, custom roles and feature owners; nothing without a session or
    // before the full configuration. On the way it keeps the recorder's ownership tidy: the
    // indicator upkeep runs (process_indicator_ownership), ownership of roles and users the
    // recorder no longer has is relinquished, and Failover is taken under the library's
    // unmanaged name when nobody owns it. A library error reading a user fails the read; one
    // reading a custom role's details is logged and the role kept without them.
    std::optional<ZqapiUsersAndGroups> get_zqapi_users_and_groups() override;
    // The same read, with the failover state the caller has just read for the indicator upkeep
    // (nothing: it is asked for).
    std::optional<ZqapiUsersAndGroups> get_zqapi_users_and_groups_in_failover_state(
        std::optional<std::int32_t> failover_state) override;
    // The same read with the password of every user that has a secure-password entry replaced
    // by its CredentialInfo; nothing for nothing. Entries that cannot be read or carry no user
    // name are skipped.
    std::optional<ZqapiUsersAndGroups> add_verifier_to_users(
        std::optional<ZqapiUsersAndGroups> users) override;
    // Makes every owned indicator type that this installation may manage exist on the recorder
    // and be disabled, in one write. Does nothing when the Indicators feature has another owner,
    // while the recorder is a spare or protected server in standby, or on a recorder without
    // ownership support. The recorder's failover state is asked for unless it is given.
    void process_indicator_ownership(const std::optional<std::string>& feature_owner,
                                     const std::map<std::int32_t, std::string>& indicator_owners,
                                     std::optional<std::int32_t> failover_state = std::nullopt);
    // Indicator type -> its settings on the recorder; empty without a session or when the read
    // fails.
    std::map<std::int32_t, zqapi::Record> get_zqapi_indicators();
    // The settings to write, in ascending type order, taking ownership of the owned types that
    // have no owner; empty on a recorder that answers a take with OWNERSHIP_NOT_SUPPORTED.
    std::vector<zqapi::Record> get_indicators_to_process(
        const std::map<std::int32_t, std::string>& owners);
    // 0 or the library's code; nothing without a session.
    std::optional<std::int32_t> set_zqapi_indicators(const std::vector<zqapi::Record>& settings);
    // Sets the session's ownership name to this installation's: 0, the library's code, or
    // nothing without a session.
    std::optional<std::int32_t> set_default_ownership_guid() override;
    // (Base64 text of the frame, its byte length); ("", 0) without a session or on a library
    // error. The uncompressed frame is the camera's JPEG at that size and quality.
    std::pair<std::string, std::size_t> get_uncompressed_frame(std::uint32_t camera,
                                                               std::int32_t width,
                                                               std::int32_t height,
                                                               std::int32_t quality);
    std::pair<std::string, std::size_t> get_compressed_frame();
    // Reads one frame of the payload's camera per live size the cache holds for it (the
    // compressed frame for a JPEG camera, else the JPEG at that size) and hands each as a
    // live-frame message to the importer's notice thread, which sends it to the streaming
    // service at streaming_site(). Nothing is read while the service has no address. A library
    // error reading the camera's format propagates.
    // A camera is read at most once per poll step: the reads are blocking calls inside the
    // callback, and the frames that arrive meanwhile are handed out in the same step, so with
    // frames faster than their reads the step would never end and nothing after it in the pass
    // (the server actions) would run. A frame of a camera already read in this step is left
    // out; the camera's next frame is read in a later step.
    void get_live_stream_details(const zqapi::events::Payload& payload) override;
    // The live-frame message's time text: local date and time, with ".<microseconds>" (six
    // digits) when `ms` is not 0.
    static std::string live_frame_timestamp(std::int64_t seconds, std::uint16_t ms);
    // The recorder's outbound connections; empty without a session. A library error
    // propagates.
    std::vector<OutboundConnections> get_outbound_connections();
    // Hands the connections to the importer's notice thread, which posts them to the proxy
    // service with the recorder's serial and this importer's listener address; a missing or
    // error reply is logged at info level.
    void send_outbounds_to_ktr_proxy(const std::vector<OutboundConnections>& connections);
    // The two above in one: what a configuration change reports to the proxy service.
    void report_outbound_connections() override;

    // Access-control health messages; a message that cannot be read is nothing.
    std::uint32_t get_number_security_health_messages();
    std::optional<zqapi::Record> get_security_integration_health_msg(std::uint32_t index);

    // The handle to ask the recorder through (what handleOr runs on); null without a session
    // and while the session is closing (the callbacks its close hands out find the recorder
    // unreachable, so the readers give their texts for that case and the events are still
    // written).
    zqapi::ZqApi* zqhandle() const { return recorder(); }

  private:
    zqapi::ZqApi* recorder() const;
    // The archive target the payload names; nothing without a session.
    std::optional<zqapi::Record> target_of(const zqapi::events::PayloadCopy& payload);

    std::int64_t server_id_;
    ZqapiServerConnectionImpl& connection_;
    bool received_config_ = false;
    struct KeptName {
        std::string name;
        std::chrono::steady_clock::time_point read_at;
    };
    // A text read once, by what it is read with: (read, device or target, trigger or rule).
    using TextKey = std::tuple<int, std::uint32_t, std::uint32_t>;
    // The kept text under `key`, or `read()` kept under it; a read that raises keeps nothing.
    template <class Read>
    std::string kept_text(const TextKey& key, Read&& read);
    // The address and mount point of an archive target, kept like the texts.
    std::pair<std::string, std::string> target_names(std::uint32_t target);
    std::mutex names_mutex_;
    std::map<std::uint32_t, KeptName> device_names_;
    std::map<TextKey, std::string> texts_;
    std::map<std::uint32_t, std::pair<std::string, std::string>> target_names_;
    std::map<std::uint32_t, SerialPort> serial_ports_;
    // The port lists as get_serial_list read them (id, kind and use of each, in the recorder's
    // order), kept for the open-or-close pass of the same configuration read, which takes them
    // instead of asking the recorder again; complete when no port's details failed to read.
    struct SerialPortsRead {
        struct Port {
            std::uint32_t id;
            SerialPortKind kind;
            bool used;
        };
        std::vector<Port> ports;
        bool complete = true;
    };
    std::optional<SerialPortsRead> serial_read_;
    std::string config_binary_;
    zqapi::events::ZqapiEventPtr last_config_setup_;
    std::optional<std::string> streaming_site_;
    // Camera -> the poll step in which its frame was last read.
    std::map<std::uint32_t, std::uint64_t> frame_read_step_;
    // Set from the notice thread when a frame got no reply: the next frame reads the address
    // again.
    std::shared_ptr<std::atomic<bool>> streaming_site_stale_ =
        std::make_shared<std::atomic<bool>>(false);
};

// The callbacks the pipelines cannot use: kinds without an event class, cameras the importer
// does not know, and event times outside the sane range. Each of the three is counted per
// recorder and logged in one line at most once per kInterval (the first at once), so that a
// fleet sending them by the thousand costs three lines a minute rather than one per callback or
// per recorder. One object serves the importer's pipelines; safe from any thread.
class CallbackAnomalies {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};
    // Recorders named in one line at most; the rest are summed up.
    static constexpr std::size_t kListed = 20;
    // Event times a recorder may report, in seconds since 1970: the years 2000 to 2099 (a
    // recorder whose clock is off by months still has its events stored; -1 or a value no
    // clock gives is refused). 0 is no time at all (the event takes the time of its receipt).
    static bool sane_event_time(std::int64_t seconds);
    // The importer's own.
    static CallbackAnomalies& process();

    void unknown_kind(std::int64_t server_id, std::int64_t kind);
    void unknown_camera(std::int64_t server_id, std::uint32_t camera);
    void refused_time(std::int64_t server_id, std::int64_t kind, std::int64_t seconds);
    // Logs what was counted since the last report of its category when kInterval has passed
    // since that report.
    void report_if_due(const utils::Logger& logger, Clock::time_point now = Clock::now());

  private:
    // (server id, kind or camera) -> callbacks, and when the category was last reported.
    struct Category {
        std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> counts;
        std::optional<Clock::time_point> reported;
    };
    std::mutex mutex_;
    Category kinds_, cameras_, refused_;
    std::int64_t last_refused_time_ = 0;
};

class ZqapiRecorderEventPipeline : public RecorderEventPipeline {
  public:
    // `pool` (the importer's write threads) outlives the pipeline.
    // `pool` (the importer's write threads) and `anomalies` outlive the pipeline.
    ZqapiRecorderEventPipeline(std::int64_t server_id, ZqapiServerConnectionImpl& connection,
                               DBWriteWrapper& pool, ImporterQueues& queues,
                               CallbackAnomalies& anomalies = CallbackAnomalies::process());

    // The pipeline maker for the connections of an importer whose write threads are `pool`.
    static RecorderEventPipelineMaker maker(
        DBWriteWrapper& pool, CallbackAnomalies& anomalies = CallbackAnomalies::process());

    bool has_db_write_queue() const override { return has_db_write_queue_; }
    bool handle_event_callback(zqapi::ZQAPI_ParamType kind,
                               const zqapi_binding::CallbackValue& value,
                               const zqapi_binding::CallbackPayload& payload, size_t size,
                               const std::optional<std::string>& health_message) override;
    void raise_status_event(int kind) override;
    bool enqueue_batched_events() override;
    bool holds_batched_events() const override { return batcher_.holds_windows(); }
    void flush_batched_events() override { batcher_.flush_all(); }
    void hand_back_to_main_importer() override;
    void recompute_server_status() override;

  private:
    std::int64_t server_id_;
    ZqapiServerConnectionImpl& connection_;
    utils::Logger logger_;
    DBWriteWrapper& pool_;
    bool has_db_write_queue_;
    std::shared_ptr<ZqapiEventFunctions> reader_;
    std::shared_ptr<DatabaseEventFunctions> writer_;
    std::shared_ptr<zqapi::events::ZqapiEventFactory> factory_;
    ZqapiWriteQueue queue_;
    zqapi::events::EventBatcher batcher_;
    CallbackAnomalies& anomalies_;
    // Hands the event to the batcher; when it went into a window, the connection asks the host
    // for the visits that flush it.
    void to_batcher(const zqapi::events::ZqapiEventPtr& event);
};

// The write threads as the importer host drives them.
class WriteQueueForHost : public ImporterWriteQueue {
  public:
    explicit WriteQueueForHost(std::shared_ptr<DBWriteWrapper> pool) : pool_(std::move(pool)) {}
    void Start() override { pool_->Start(); }
    void Stop() override { pool_->Stop(); }
    bool wait_until_written(double seconds) override { return pool_->wait_until_written(seconds); }
    bool is_alive() const override { return pool_->is_alive(); }
    void restart_dead_threads() override;
    void log_queue_status() override { pool_->log_queue_status(); }
    std::size_t queued_items() const override { return pool_->total_queue_size(); }
    DBWriteWrapper& pool() { return *pool_; }

  private:
    std::shared_ptr<DBWriteWrapper> pool_;
};

}  // namespace kestrane::importerlibs
