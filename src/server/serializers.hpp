// The JSON representations of the recorder REST API's events and saved configurations: server
// events with their comments, history and types, and saved configurations.
//
// Each function builds its serializer once (the first call) and hands out the same read-only
// instance afterwards: safe across threads. What a representation shows of related records (the
// recorder's slug and group, the users' slugs) comes from the rows loaded with the records (the
// views load what `ModelSerializer::related_paths` names), so a page of them costs the same
// statements whatever its length.
#pragma once

#include <memory>

#include "framework/db/query.hpp"
#include "framework/rest/serializers.hpp"
#include "server/models.hpp"

namespace kestrane::server {

namespace rest = kestrane::framework::rest;

// id, startTime, endTime, server (slug), serverEventType, ackTime, details, ackUser (slug or
// null), group (the recorder's group while the recorder is live, else null), countInDuration.
std::shared_ptr<const rest::ModelSerializer> ServerEventSerializer();
// id, event, comment, created, user (slug).
std::shared_ptr<const rest::ModelSerializer> ServerEventCommentSerializer();
// id, event, action_type, created, user (slug).
std::shared_ptr<const rest::ModelSerializer> ServerEventHistorySerializer();
// id, name.
std::shared_ptr<const rest::ModelSerializer> ServerEventTypeSerializer();
// slug, name, server (slug), date, isCurrent, additionalData.
std::shared_ptr<const rest::ModelSerializer> ServerConfigSerializer();

// The recorder representation of list, retrieve and add replies and that of edit replies
// (numbers as numbers in both, "port" included): slug, name, address, port, serial, dynamicDNS (the
// dynamic-DNS status is other than Not Configured), hostname (the domain of the host-name row,
// null without the dynamic-DNS module's hooks, see ddns_hooks.hpp), username, group_id, mac,
// serverStatus (status name), lastStatusUpdate, serverPlatform and serverModel (names or null),
// oldestContent, failoverStatus, webservice, runningSince, version (name of the recorder
// server software version it runs, or null), connectionType, lastSavedConfig (date of its
// newest live, non-current configuration, or null), enhancedAuth, hasSecondReviewer,
// connectionHeartbeat, the hardware report, processors, memoryTotal, metadata_id. The names,
// the version and the configuration date come from the rows loaded with the page. Each states
// what its request takes (create_server, update_server read the body): name, address, port,
// serial, dynamicDNS, newHostname, username and password (required to add), group_id,
// connectionHeartbeat, and for edits remove_hostname.
std::shared_ptr<const rest::ModelSerializer> ServerSerializer();
std::shared_ptr<const rest::ModelSerializer> ServerUpdateSerializer();
// What a request may write of a recorder and the checks of those values: name, address, port,
// serial, username, group (a group the requesting user sees), connectionHeartbeat.
std::shared_ptr<const rest::ModelSerializer> ServerBaseSerializer();

// Refuses a "connectionHeartbeat" of the body outside 5 to 86400 with rest::ApiError 400
// {"connectionHeartbeat": {"detail": <range text>}}; an absent or null value passes.
void validate_connectionHeartbeat(const rest::json& body);

// Live and removed recorders a new or edited one would repeat: type 1 (dialled by this system)
// by address, port, username and group; type 2 (dialling in) by serial and group. `live`
// chooses the live rows, otherwise the removed ones. No `group` matches every group (the pages'
// duplicate check); `ignore_case` compares the serial without regard to case.
db::QuerySet<Server> get_non_reverse_conn_server_qs(const std::string& address, std::int32_t port,
                                                    const std::optional<std::string>& username,
                                                    std::optional<std::int64_t> group, bool live,
                                                    db::Database& d = db::Database::get());
db::QuerySet<Server> get_reverse_conn_server_qs(const std::string& serial, std::int64_t group,
                                                bool live, db::Database& d = db::Database::get(),
                                                bool ignore_case = false);

// Refuses `candidate` (the values a request would store) with rest::ApiError 400 when a live
// recorder of its connection type other than `edited_id` holds the same identifying values:
// "address, port, username and group must be unique" (type 1) or "serial and group must be
// unique" (type 2). Returns true otherwise.
bool validate_uniqueness(const Server& candidate, std::optional<std::int64_t> edited_id,
                         db::Database& d = db::Database::get());

// Adds a recorder from a request body: the pre-checks ("POST data not privided", "username and
// password are required", "an address or serial must be provided"), the field checks, the
// connection type and status (an address: type 1, Locating; a serial only: type 2, Listening),
// importer 1, the user's group when none is given, the uniqueness rule, then the save. A removed
// recorder with the same identifying values is brought back instead of a second row being made:
// same identifier and last status update, a new slug, the new values; a name it held at the
// hosted dynamic-DNS service is handed to the web worker for deletion first. With the
// dynamic-DNS hooks: "dynamicDNS" true registers the host name ("newHostname", a label or a
// full name of the zone, else made from the MAC) before the save, and the host-name rule links
// the server's host-name row. Refusals are
// rest::ApiError (400) or rest::ValidationError thrown before anything is stored; a port that is
// no whole number is a plain std::invalid_argument (an internal error). `ctx` supplies the
// acting user and the group scope.
Server create_server(const rest::json& body, const rest::SerializerContext& ctx,
                     db::Database& d = db::Database::get());

// Edits `server` from a request body (`partial`: PATCH). Address is ignored on a type-2 recorder
// and serial on a type-1 one; missing or empty identifying values take the stored ones for the
// uniqueness rule; an empty password keeps the stored one; a new name is sent to the recorder
// through its importer while the stored name stays; the heartbeat is pushed to the recorder on
// every edit; `remove_hostname` clears the host name. With the dynamic-DNS hooks: removing a
// name of the hosted zone switches dynamic DNS off and hands the name to the web worker for
// deletion; "dynamicDNS" true registers the (new) host name, and a hosted name it replaces is
// handed over for deletion unless it was made from the MAC; then the host-name rule runs with
// the request's "address". Returns the saved server; refusals as for create_server, a port that
// is no whole number being a field error.
Server update_server(Server server, const rest::json& body, bool partial,
                     const rest::SerializerContext& ctx, db::Database& d = db::Database::get());

}  // namespace kestrane::server
