// DatabaseEventFunctions: the per-recorder write interface of the importer. Recorder events call
// it from their save and rule actions receive it as their database functions; it turns what a
// recorder reported into rows and status changes through the importer cache, computes the
// server's status from its open events, hands the rule actions the decision tree, their sink
// (the e-mail rows, alerts and access checks the camera inspection writes alike) and the
// server's tracker store, stores what the data events carry (oldest content, maps, directory
// user names, audit lines), passes failover and failback reports on, writes requested server
// logs and feeds the importer's scheduled-action status queue and user-updates queue.
//
// One instance per connected recorder server. Writing operations run on the write thread that
// serves the server; lookups, access checks and the trackers' shake may also run on the
// polling thread at the same time. The instance keeps no state of its own beyond its members;
// the cache, the queues and the pool guard what they share. Not copyable.
//
// It makes its own only what adds to a cache operation (a conversion, a check, a rule over
// several caches); for the rest it hands out the caches themselves, which the recorder events
// write through as their row stores, naming serverId().
#pragma once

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
#include <vector>

#include "fleethost/names.hpp"
#include "importerlibs/cache.hpp"
#include "importerlibs/db/user_config_data.hpp"
#include "importerlibs/db/write_queue.hpp"
#include "importerlibs/users_and_groups.hpp"
#include "messaging/process_queues.hpp"
#include "ownership/models.hpp"
#include "server/static_data.hpp"
#include "zqapi/conversions.hpp"
#include "zqapi_events/catalogue/catalogue_events.hpp"
#include "zqapi_events/connection/connection_events.hpp"
#include "zqapi_events/data/data_events.hpp"
#include "zqapi_events/event.hpp"
#include "zqemail/rule_action_writer.hpp"

namespace kestrane::importerlibs {

// The recorder status ids, read from the status table.
namespace ServerStatusIds = server::ServerStatusIds;

// The rank of a server status in the severity order: 0 for no status or one outside the order
// (Maintenance, Listening), 1 for Connected up to 13 for Login Failure.
int server_status_rank(std::optional<std::int64_t> status_id);

// The on-open status id that the event class of a database event type declares; nothing when
// the type is unknown or its class declares none.
using OnOpenStatusLookup = std::function<std::optional<std::int64_t>(std::int64_t event_type_id)>;
// The lookup over a registry of event classes; the registry must outlive it.
OnOpenStatusLookup on_open_status_from(const zqapi::events::ZqapiEventRegistry& registry);

// Site names of the listeners the importer sends to: the dynamic-DNS worker, and the diagnostics
// service.
inline constexpr const char* DDNS_SERVER_NAME = fleethost::WEB_WORKER_SITE_NAME;
using fleethost::DIAGNOSTICS_SERVICE_DOMAIN;
// The media folder's "Diagnostics" sub-folder.
std::filesystem::path DIAGNOSTICS_MEDIA_FOLDER();
// Opens for writing (made, or emptied) the file `file_name` in `folder`, a folder that must lie
// inside DIAGNOSTICS_MEDIA_FOLDER() once relative steps and links are resolved, compared
// component by component; the folders below the diagnostics folder are made when missing and
// opened without following a link, as is the file. Returns the descriptor (the caller closes
// it), or -1 with the reason in `why`. `file_name` must be a bare name.
int open_diagnostics_file(const std::string& folder, const std::string& file_name,
                          std::string& why);

// One report for the importer's scheduled-action status queue: (server id, update type id,
// value).
struct ScheduledActionStatus {
    std::int64_t server_id = 0;
    std::int64_t update_type_id = 0;
    nlohmann::json value;
};
using ScheduledActionStatusQueue = messaging::MeasuredQueue<ScheduledActionStatus>;

// A recorder's users-and-groups read as the privilege synchronisation takes it; the name the
// queue's users know it by.
using UserConfigSnapshot = ZqapiUsersAndGroups;
using UserUpdatesQueue = messaging::MeasuredQueue<UserConfigSnapshot>;

// The model name of a recorder running in a container, and the MAC address stored for it (the
// container's own address changes with every container).
inline constexpr const char* DOCKER_SERVER_MODEL = "zqDocker";
inline constexpr const char* DOCKER_SERVER_MAC = "00-00-00-00-00-00";

// A configuration's metadata map as the metadata rows hold it: the thirteen fields, each with
// its text or nothing when empty. Keys outside the thirteen have no column and are left out.
MetadataValues metadata_values(const MetadataMap& map);

// What one camera of a configuration is to be written with: its field values, its current
// metadata row (nothing: none yet) and the recorder's metadata of it.
struct ServerCamera {
    FieldValues values;
    std::optional<std::int64_t> metadata_id;
    MetadataValues metadata;
};
// Camera device guid to its values, in the configuration's camera order.
using UpdateCameras = std::vector<std::pair<std::int32_t, ServerCamera>>;

// How the instance reaches other services; the defaults send with the installation secret and
// wait 1000 ms.
struct EventFunctionsOptions {
    OnOpenStatusLookup on_open_status;  // empty: no event type declares a status
    std::function<std::string()> secret;
    int wait_ms = 1000;
};

// The rule actions' rows and access checks over the importer cache: e-mail rows through its
// e-mail cache, alerts through its event caches, and the visibility rule over its users, its
// group tree and its served or listening recorders. Safe from any thread.
class CacheRuleActionStore final : public zqemail::RuleActionStore {
  public:
    explicit CacheRuleActionStore(Cache& cache) : cache_(cache) {}
    bool is_user_active(std::int64_t user_id) override;
    bool user_sees_recorder(std::int64_t user_id, std::int64_t server_id) override;
    bool user_sees_listening_recorder(std::int64_t user_id, std::int64_t server_id) override;
    void save_instance_email(zqemail::EventEmail& row) override;
    void add_batch_email(zqemail::EventBatchEmail row) override;
    void save_camera_alert(const camera::CameraEvent& event, std::int64_t user_id) override;
    void save_server_alert(const server::ServerEvent& event, std::int64_t user_id) override;

  private:
    Cache& cache_;
};

// One server's duration trackers in the importer's shake cache.
class ShakeCacheTrackers final : public rules::TrackerStore {
  public:
    ShakeCacheTrackers(ShakeCache& shake, std::int64_t server_id)
        : shake_(shake), server_id_(server_id) {}
    void add_to_shake_cache(const rules::TrackerKey& key,
                            std::shared_ptr<rules::DurationTracker> tracker) override;
    std::shared_ptr<rules::DurationTracker> pop_from_shake_cache(
        const rules::TrackerKey& key) override;
    void add_shaking_disconnect(std::shared_ptr<rules::DurationTracker> tracker) override;
    std::shared_ptr<rules::DurationTracker> pop_disconnect_shakeable() override;
    bool has_disconnect_shakeable() override;

  private:
    ShakeCache& shake_;
    std::int64_t server_id_;
};

// What the configuration event writes: the configuration snapshot, the serial ports' rows, the
// failover and failback states, the stored configuration blobs and the recorder's users. Write
// thread; database failures propagate.
class ConfigEventWriter {
  public:
    virtual ~ConfigEventWriter() = default;
    // An empty snapshot writes nothing.
    virtual void save_config_data(const std::optional<USER_CONFIG_DATA>& data) = 0;
    virtual void close_events_for_disabled_or_removed_serial_ports(
        const std::set<std::int32_t>& lookups, db::DateTime event_received_time) = 0;
    virtual void set_failover_state(std::int32_t failover_state) = 0;
    virtual void set_failback_state(std::int32_t failback_state) = 0;
    // Stores the blobs as the server's current configuration.
    virtual void save_server_config(const std::string& normal,
                                    const std::optional<std::string>& secure) = 0;
    virtual void process_user_config(UserConfigSnapshot users) = 0;
};

// Stores the lines of a recorder's audit log as audit rows of that server; filled at start-up by
// the module that keeps the audit log.
using AuditLogSaver =
    std::function<void(const std::vector<std::string>& lines, std::int64_t server_id)>;
// Installs the saver (empty: none). Call before the write threads run.
void set_audit_log_saver(AuditLogSaver saver);

class DatabaseEventFunctions : public zqapi::events::ZqapiEventWriter,
                               public zqapi::events::CatalogueEventWriter,
                               public zqapi::events::ConnectionEventWriter,
                               public zqapi::events::DataEventWriter,
                               public ConfigEventWriter,
                               public std::enable_shared_from_this<DatabaseEventFunctions> {
  public:
    DatabaseEventFunctions(std::int64_t serverId, Cache& serverCache,
                           DBWriteWrapper& db_write_queue_manager,
                           UserUpdatesQueue& user_updates_queue,
                           ScheduledActionStatusQueue& server_scheduled_action_status_queue,
                           utils::Logger logger, EventFunctionsOptions options = {});
    DatabaseEventFunctions(const DatabaseEventFunctions&) = delete;
    DatabaseEventFunctions& operator=(const DatabaseEventFunctions&) = delete;

    std::int64_t serverId() const override { return serverId_; }
    const utils::Logger& logger() const { return logger_; }

    // ---- the caches this recorder's writes go through
    // A caller that needs a cache operation this interface does not make its own (the stored
    // configurations and their slots, the users, ...) calls the cache itself, with serverId() where
    // the operation takes a server. The references live as long as the importer's cache; each cache
    // says which threads may call it. The recorder events write their server event rows, server
    // rows, camera event rows and trackers through the first four.
    ServerCache& servers() override { return serverCache_.servers(); }
    ServerEventCache& server_events() override { return serverCache_.server_events(); }
    CameraEventCache& camera_events() override { return serverCache_.camera_events(); }
    ShakeCache& shake() override { return serverCache_.shake(); }
    RulesCache& rules_cache() const { return serverCache_.rules(); }
    ServerConfigCache& configs() const { return serverCache_.server_config(); }
    ServerFailoverRelationCache& failover_relation() const {
        return serverCache_.failover_relation();
    }
    UserCache& users() const { return serverCache_.users(); }

    // ---- what the rules engine asks
    // The decision tree, kept by the rules cache.
    rules::DecisionTreeSource& decision_trees() override { return serverCache_.rules(); }
    // The rules cache's answer for a recorder event, asked through its rule-event face.
    bool does_camera_event_have_actions(const zqapi::events::ZqapiEventPtr& event) override;
    bool does_server_event_have_actions(const zqapi::events::ZqapiEventPtr& event) override;
    // The rule actions' e-mail rows, alerts and access checks, over this importer's caches.
    rules::RuleActionSink& rule_actions() override { return rule_actions_; }
    // This server's duration trackers in the shake cache.
    rules::TrackerStore& trackers() override { return trackers_; }

    // ---- own operations
    // Queues the item on this server's write thread.
    void add_to_db_write_queue(rules::QueueAction item) override;
    void add_to_db_write_queue(QueueItemPtr item);

    // The severity rule: the most severe on-open status among the open server events, else
    // Connected. A server unknown to the cache, or in Maintenance, is left alone. On a write
    // thread saving a group, a change between two connected statuses is left to the end of the
    // group (when this object is owned by a shared pointer), where the last of them is written
    // unless the status was set otherwise meanwhile.
    void UpdateServerStatus(db::DateTime event_received_time) override;
    void SaveDiscoverStatus(db::DateTime event_received_time) override;
    void SaveLocateStatus(db::DateTime event_received_time) override;
    void close_and_ack_server_events() override;
    void close_and_ack_servers_camera_events() override;
    void UpdateAllCamerasToLocatingStatus() override;
    void SaveMaintenanceStatus(db::DateTime event_received_time);

    // A camera the cache does not know is left alone (logged at warning level).
    void UpdateCameraStatus(std::int64_t server_device_guid, std::int64_t status_id,
                            std::optional<db::DateTime> last_connection) override;
    void UpdateCameraLastRecordTime(std::int64_t server_device_guid,
                                    std::optional<db::DateTime> last_recording) override;
    // False for a camera the cache does not know, unless the recorder moved to another importer
    // and the camera's id was kept (see GetCameraId).
    bool IsCameraActive(std::int64_t server_device_guid) override;

    // After a recorder connected: the stored address, and the dynamic-DNS request when due.
    void update_server_connected_attrs(const std::optional<std::string>& address,
                                       std::optional<std::int32_t> port);
    void close_events_for_disabled_or_removed_serial_ports(
        const std::set<std::int32_t>& lookups, db::DateTime event_received_time) override;

    // The camera of the guid's rows; nothing for a camera the cache does not know.
    std::optional<camera::CameraEvent> CreateIfNewCameraEvent(
        std::int64_t server_device_guid, std::int64_t type_id, const std::string& details,
        db::DateTime start, std::optional<db::DateTime> end,
        std::int32_t count_in_duration) override;
    std::optional<camera::CameraEvent> CreateIfNewCameraEventWithNonUniqueStartTime(
        std::int64_t server_device_guid, std::int64_t type_id, const std::string& details,
        db::DateTime start, std::optional<db::DateTime> end,
        std::int32_t count_in_duration) override;
    std::optional<camera::CameraEvent> create_if_new_camera_event_with_unique_details(
        std::int64_t server_device_guid, std::int64_t type_id, const std::string& details,
        db::DateTime start, std::optional<db::DateTime> end,
        std::int32_t count_in_duration) override;
    std::optional<camera::CameraEvent> CloseOpenCameraEvent(
        std::int64_t server_device_guid, std::int64_t type_id, const std::string& details,
        db::DateTime end, std::int32_t count_in_duration) override;

    // The group and camera ids from the cache. A recorder moved to another importer leaves the
    // cache's maps at their next reload, which may come before the host closes its session:
    // while this importer holds no row of the recorder at all, the ids these last answered
    // are answered still, so that what the session hands out until it closes is stored. A row
    // the importer still holds but does not serve (removed, in maintenance) gets nothing, as
    // an unknown one does. Safe from any thread.
    std::optional<std::int64_t> GetGroupId() override;
    std::optional<std::int64_t> GetCameraId(std::int64_t server_device_guid) override;

    // Whether the server's group is the group or lies below it.
    bool does_group_have_access_to_server(std::int64_t group_id, std::int64_t server_id);

    // Takes the snapshot's failover owner into the server's feature ownership (added or
    // replacing; the other features held keep their rows and owners, and a snapshot without a
    // failover owner changes no row), then queues the snapshot for the user updates.
    void process_user_config(UserConfigSnapshot snapshot) override;
    // Recorder user name to directory user name, onto the server's unmanaged-user rows.
    void save_ldap_user_info(const std::map<std::string, std::string>& names) override;

    void set_failover_state(std::int32_t failover_state) override;
    void set_failback_state(std::int32_t failback_state) override;
    void save_server_config(const std::string& normal,
                            const std::optional<std::string>& secure) override;
    // The configuration cache stores the map once per map id and joins it to the current
    // configuration.
    void set_server_map(const std::string& map_id, const std::string& blob) override;
    // The failover-relation cache's operations of the same purpose.
    void save_spare_server_failover_status(std::int64_t failover_state) override;
    void save_server_failback_status(std::int64_t failback_state,
                                     const zqapi::FailbackProgress& report) override;
    void save_server_failback_reset_status(std::int64_t failback_state,
                                           const zqapi::FailbackProgress& report) override;

    // ---- the recorder's configuration
    // Brings the server row, its system metadata and product version, its cameras (added,
    // changed, disabled, re-enabled, gone) with their metadata and firmware, and its audio
    // inputs, serial ports and soft triggers in line with the snapshot, and queues one "Server
    // Configuration Change" for the scheduled actions. An empty snapshot does nothing. A
    // database failure raises (to the write thread); what was written before it stays.
    void save_config_data(const std::optional<USER_CONFIG_DATA>& data) override;
    // Writes the server's MAC address; a container recorder gets DOCKER_SERVER_MAC.
    void SaveServerMac(const std::string& mac, const std::string& model_name);
    void SaveOldestContentForServer(std::optional<db::DateTime> oldest_content) override;
    // Writes every listed camera (unknown guids are made by the cache): its values, model and
    // firmware version and metadata; a disabled camera gets its removal values and its events
    // closed and acknowledged; an enabled camera coming back loses its removal date and reopens
    // the video-loss and disconnection events it had open when it went. Returns the listed
    // guids in list order.
    std::vector<std::int32_t> BulkUpdateCameraConfig(const USER_CONFIG_DATA& data);
    // Metadata rows first (a changed stored map updates its row; a camera without a row gets a
    // new one), then the camera values: the new rows and the camera values in one transaction,
    // each in one statement, so a failure writes neither (and raises).
    void update_camera_config(UpdateCameras cameras);
    // Marks the cameras removed (removal date now, Locating when they have an address), closes
    // and acknowledges their events, stops their rule-duration shaking and drops them from the
    // cache. A guid the cache does not hold raises std::out_of_range and writes nothing.
    void BulkMarkCameraForRemoval(const std::vector<std::int32_t>& guids);
    // The values that mark the camera disabled: removal date now, status Locating for an IP
    // camera, and whether a video-loss or disconnection event is open to reopen when it returns.
    FieldValues GetUpdateValuesForDisabledCamera(std::int64_t camera_id, bool is_ip_camera);
    // Create or update this server's device row of the entry's guid with the entry's name.
    void UpdateAudioConfig(const ServerDeviceEntry& entry);
    void UpdateSerialConfig(const ServerDeviceEntry& entry);
    void UpdateSoftTriggerConfig(const ServerDeviceEntry& entry);
    // An empty map: nothing. With an id: the row is updated when its stored map differs, and the
    // id returned (nothing when the update failed). Without: a new row's id (nothing on failure).
    std::optional<std::int64_t> UpdateOrCreateCameraMetaData(
        std::optional<std::int64_t> metadata_id, const MetadataValues& metadata);

    // Writes the log pieces (pieces "empty" skipped) into the requested file and tells the
    // diagnostics service. A folder that resolves outside the diagnostics media folder, a link
    // on the way, or an empty file name: a warning, no file and no message. The request is
    // answered then, so that a later log (an automatic audit log) is not taken for its answer.
    void set_server_log(const std::vector<std::string>& pieces) override;
    // The identifier of the diagnostics request waiting for this server's log; nothing when the
    // stored identifier is empty (the request was answered).
    std::optional<std::string> get_request_identifier() override;
    // Nothing when the stored request is empty.
    std::optional<std::string> check_auto_log_request() override;
    // Forgets the recorder's pending automatic audit-log request.
    void remove_auto_log_request();
    // Through the installed saver; without one the lines are dropped with a warning.
    void save_vms_audit_log(const std::vector<std::string>& lines) override;

    void process_enhanced_auth_action(std::int64_t status) override;
    void process_update_status_for_scheduled_action(std::int64_t update_status_id) override;
    void process_maintenance_for_scheduled_action();

  private:
    // The key of the status recompute this server leaves to the end of a write group.
    std::string status_work_key() const;
    using CameraEventCreate = std::optional<camera::CameraEvent> (CameraEventCache::*)(
        std::int64_t, std::int64_t, std::int64_t, const std::string&, db::DateTime,
        std::optional<db::DateTime>, std::int32_t);
    // The create variant for the camera of the guid; nothing for a camera the cache does not know.
    std::optional<camera::CameraEvent> create_camera_event(CameraEventCreate create,
                                                           std::int64_t guid, std::int64_t type_id,
                                                           const std::string& details,
                                                           db::DateTime start,
                                                           std::optional<db::DateTime> end,
                                                           std::int32_t count);
    CameraPtr find_camera(std::int64_t server_device_guid);
    // Whether the importer holds no row of the server any more (it moved to another importer).
    bool moved_away() const;
    void set_status(std::int64_t status_id, db::DateTime when);
    // set_server_log's file and message.
    void write_server_log(const std::vector<std::string>& pieces);
    void send(const std::string& site_name, const nlohmann::json& request);
    void queue_status(std::int64_t update_type_id, nlohmann::json value);
    // Fits the texts the recorder reported for `record` (a row of `meta`) to their columns by
    // the API's rules for the same fields: a long text is cut to the column's length, one the
    // rules refuse is left out (the column keeps what it holds). Each cut or refused value is
    // logged once, until the recorder reports another.
    void fit_recorder_texts(const db::ModelMeta& meta, FieldValues& values,
                            const std::string& record);

    std::int64_t serverId_;
    Cache& serverCache_;
    DBWriteWrapper& db_write_queue_manager_;
    UserUpdatesQueue& user_updates_queue_;
    ScheduledActionStatusQueue& server_scheduled_action_status_queue_;
    utils::Logger logger_;
    EventFunctionsOptions options_;
    // What GetGroupId and GetCameraId last answered from the cache (guid -> camera id).
    mutable std::mutex known_ids_mutex_;
    std::optional<std::int64_t> known_group_id_;
    std::map<std::int64_t, std::int64_t> known_camera_ids_;
    // "record field" -> the recorder's text last logged as cut or refused.
    std::mutex text_log_mutex_;
    std::map<std::string, std::string> logged_texts_;
    CacheRuleActionStore rule_store_;
    zqemail::RuleActionWriter rule_actions_;
    ShakeCacheTrackers trackers_;
};

}  // namespace kestrane::importerlibs
