// The recorder server record and the records that hang off it: model names, statuses,
// connection types, dynamic-DNS states, free text and running versions; the server events with
// their alerts, comments and history. Also the hooks through which this module fills the
// organization's recorder visibility.
//
// Model metadata is built once and read-only afterwards (safe across threads). Record structs
// are plain values used by one thread at a time.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comment/comments.hpp"
#include "event/bases.hpp"
#include "failover/models.hpp"
#include "framework/db/query.hpp"
#include "framework/http/router.hpp"
#include "organization/models.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

inline constexpr std::int32_t MIN_HEARTBEAT_TIMEOUT = 5;
inline constexpr std::int32_t MAX_HEARTBEAT_TIMEOUT = 86400;
inline constexpr std::int32_t DEFAULT_SERVER_PORT = 22609;

struct ServerModel {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct ServerStatus : event::DeviceStatus {
    static const db::ModelMeta& meta();
};

struct ConnectionType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct DDNSStatus {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct ServerConfig;

// A failover display state: identifier and text.
struct FailoverDisplayState {
    std::int32_t id = 0;
    std::string text;
    bool operator==(const FailoverDisplayState&) const = default;
};

// One managed recorder.
struct Server : db::SlugifyModel, db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string address;
    std::int64_t connectionType_id = 1;
    std::int64_t ddnsStatus_id = 1;
    std::optional<std::int32_t> desiredOldestContent;
    std::optional<bool> enhancedAuth = false;
    std::optional<std::int64_t> failoverStatus_id;
    std::int64_t group_id = organization::ROOT_GROUP_ID;
    bool hasSecondReviewer = false;
    std::optional<std::int64_t> hostname_id;
    std::int64_t importer_id = 1;
    db::DateTime lastStatusUpdate{};
    std::string mac;
    std::string name;
    std::optional<db::DateTime> oldestContent;
    std::int32_t port = DEFAULT_SERVER_PORT;
    std::optional<std::string> password;
    std::optional<db::DateTime> runningSince;
    std::string serial;
    std::optional<std::int64_t> serverModel_id;
    std::optional<std::int64_t> serverPlatform_id;
    std::int64_t serverStatus_id = 0;
    std::optional<std::string> username;
    std::optional<std::int64_t> webservice_id;
    bool liveStreaming = false;
    std::int32_t connectionHeartbeat = 30;
    bool failbackSupported = false;
    std::optional<std::string> operatingSystem, motherboardVendor, motherboardModel, biosVendor,
        biosVersion;
    std::string processors = "{}";
    std::int64_t memoryTotal = 0;
    db::DateTime lastSaveOrUpdate{};
    std::optional<std::int64_t> metadata_id;
    bool use_oauth = false;

    static const db::ModelMeta& meta();

    // name, followed by " (spare)" for a spare in use (failover status 5).
    std::string str(db::Database& d = db::Database::get()) const;

    // lastSaveOrUpdate = now; name = first non-empty of name, address, serial; address = address
    // or serial.
    void prep_for_save();
    // prep_for_save, then stores the row. Returns true when inserted.
    bool save(db::Database& d = db::Database::get());
    // False for a spare or protected member of a failover group.
    bool is_deletable(db::Database& d = db::Database::get()) const;
    // Refuses a server that is not deletable with framework::http::PermissionDenied
    // "<name> is in a failover group. It cannot be deleted." and changes nothing. Otherwise the
    // soft delete; a removed server, or permanentDelete, is deleted for good with everything
    // that cascades from it.
    void remove(bool permanentDelete = false, db::Database& d = db::Database::get());

    // The clear password deciphered under the server password key; empty text for an empty
    // password. A text that cannot be deciphered (null included) gives empty text and the
    // vault's log line.
    std::string clearpassword() const;
    // Stores the cipher text of `clear` in password (not saved). Raises ServerPasswordKeyError
    // and leaves password unchanged when no server password key is configured.
    void set_clearpassword(const std::string& clear);
    // The cipher text password would hold for `clear`; raises ServerPasswordKeyError without a
    // configured key.
    static std::string get_clear_password(const std::string& clear);

    // True unless ddnsStatus is 1 (Not Configured).
    bool dynamicDNS() const { return ddnsStatus_id != 1; }
    // true: Pending (3); false: Not Configured (1). Not saved.
    void set_dynamicDNS(bool on) { ddnsStatus_id = on ? 3 : 1; }
    // The name of the first running version of the recorder server product, if any.
    std::optional<std::string> serverVersion(db::Database& d = db::Database::get()) const;
    bool is_connection_from_server_to_ktr() const { return connectionType_id == 2; }
    // The oldest content's age: days as text, or below one day the fraction of a day with one
    // decimal ("0.5"); nothing without oldestContent.
    std::optional<std::string> oldest_content_display_string() const;
    // The path of the server detail page.
    std::string get_absolute_url(const framework::http::Router& router) const;

    std::optional<failover::FailoverGroupSpare> spare(db::Database& d = db::Database::get()) const;
    std::optional<failover::FailoverGroupServer> failoverServer(
        db::Database& d = db::Database::get()) const;
    std::optional<failover::FailedOverServer> failed_over_server(
        db::Database& d = db::Database::get()) const;
    bool automatic_failover(db::Database& d = db::Database::get()) const;
    bool manually_failedover(db::Database& d = db::Database::get()) const;
    bool pending_failback(db::Database& d = db::Database::get()) const;
    bool active_failover(db::Database& d = db::Database::get()) const;
    bool active_failover_status(db::Database& d = db::Database::get()) const;
    std::optional<Server> failedOverSpare(db::Database& d = db::Database::get()) const;
    std::optional<failover::FailoverGroup> protectedByFailoverGroup(
        db::Database& d = db::Database::get()) const;
    std::optional<failover::FailoverGroup> spareFailoverGroup(
        db::Database& d = db::Database::get()) const;
    // The first active failover log of this server (as protected server, or for a spare as
    // spare server) as column -> value; nothing when there is none.
    std::optional<nlohmann::json> failover_log(db::Database& d = db::Database::get()) const;

    // ---- derived states ----
    // The newest saved configuration: among the server's configurations that are neither
    // removed nor current, the one with the latest date (rows without a date count as oldest;
    // the highest id decides a tie); nothing when there is none. Agrees with ServerArtifact.
    std::optional<ServerConfig> latest_saved_config(db::Database& d = db::Database::get()) const;
    // Status outside the disconnected statuses and not a spare.
    bool configurationActionsAllowed(db::Database& d = db::Database::get()) const;
    // An open event of type 10008 (content age alarm).
    bool oldestContentHealth(db::Database& d = db::Database::get()) const;
    // A failover ownership conflict that waits for no retry.
    bool has_failover_corruption(db::Database& d = db::Database::get()) const;
    // The failover display state shown in the server list.
    FailoverDisplayState protectedStatusTuple(db::Database& d = db::Database::get()) const;

    // Soft-deletes the deletable servers of the query with one removal time and one update and
    // raises "SERVER_DELETED" for each through the administrative-event hooks. Returns
    // (servers changed, removal time).
    static std::pair<long long, db::DateTime> bulk_delete(
        const std::optional<organization::EnterpriseUser>& user, const db::QuerySet<Server>& qs,
        db::Database& d = db::Database::get());
};

// Raised when a recorder password must be enciphered and the deployment configured no server
// password key.
class ServerPasswordKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ServerManager: every row, updates also set lastSaveOrUpdate. nondeleted/deleted: the soft
// delete managers, whose updates leave lastSaveOrUpdate alone.
db::QuerySet<Server> ServerManager(db::Database& d = db::Database::get());
// ServerManager.bulk_save: prep_for_save on both lists, one bulk insert of `added` and one bulk
// update of every column but the key of `updated`. No save hooks, no signals.
void bulk_save(std::vector<Server>& added, std::vector<Server>& updated,
               db::Database& d = db::Database::get());

struct ServerSupplemental {
    std::int64_t server_id = 0;
    std::string additionalData;
    static const db::ModelMeta& meta();
};

struct ServerProduct {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::int64_t productVersion_id = 0;
    static const db::ModelMeta& meta();
    std::string str(db::Database& d = db::Database::get()) const;
};

// ---- server events ----

struct ServerEventType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct ServerEvent : event::EventBase, event::EventRolloffMixin {
    std::int64_t serverEventType_id = 0;
    std::optional<std::int32_t> lookup;

    static const db::ModelMeta& meta();
    std::int64_t eventType_id() const { return serverEventType_id; }
    ServerEventType eventType(db::Database& d = db::Database::get()) const;
    // The name of the event's server.
    std::string get_source(db::Database& d = db::Database::get()) const;
    // "<server name> <type name> on <start time, local time zone>".
    std::string str(db::Database& d = db::Database::get()) const;
    // Draws the identifier on first save.
    bool save(db::Database& d = db::Database::get()) { return event::save_event(*this, d); }
    // What the default manager hides beyond the visibility rule: events of removed recorders.
    // A sub-select of the live recorders rather than a join, so that an UPDATE of events stays
    // one statement.
    static db::Q live_source_condition();
};

// `objects` of server events: the events of live servers. all_objects: every row.
db::QuerySet<ServerEvent> server_events(db::Database& d = db::Database::get());
db::QuerySet<ServerEvent> all_server_events(db::Database& d = db::Database::get());

struct ServerAlert : event::AlertBase {
    std::int64_t event_id = 0;
    // The event's state, kept on the alert by every writer of the event (see
    // event::sync_alert_state): its recorder, and whether it is open and unacknowledged.
    std::optional<std::int64_t> server_id;
    bool eventOpen = true;
    bool eventUnacked = true;
    static const db::ModelMeta& meta();
    // "Alert: " + the name of the event's type.
    std::string str(db::Database& d = db::Database::get()) const;
    // "Acknowledged" when the event is acknowledged, else "Closed" when it has ended, else
    // "Open".
    std::string get_status(db::Database& d = db::Database::get()) const;
    bool save(db::Database& d = db::Database::get()) { return event::save_alert(*this, d); }
};

struct ServerEventComment : comment::CommentBaseModel {
    std::int64_t event_id = 0;
    static const db::ModelMeta& meta();
};

struct ServerEventHistory : db::HistoryActionBaseModel {
    std::int64_t id = 0;
    std::int64_t event_id = 0;
    static const db::ModelMeta& meta();
};

// Registers every model of this module and of the modules its records point to.
void register_models();
// The same without the list-preference records, which are generated from list tables over the
// models registered here.
void register_record_models();
// Every model of this module, referenced tables first (for creating the tables from the
// declarations, and for the order of their histories).
std::vector<const db::ModelMeta*> server_models();

}  // namespace kestrane::server
