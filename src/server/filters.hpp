// The query filters of the recorder REST lists: ServerFilter (recorders) and ServerEventFilter
// (all server events).
//
// Stateless: safe to call from every request thread.
#pragma once

#include "framework/db/query.hpp"
#include "framework/rest/filters.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;
namespace rest = kestrane::framework::rest;

// The recorder list's filters: the generated lookups of the text fields (slug, address, serial,
// name, mac, username), of port, hostname (site row identifier), the date-times
// (oldestContent, lastStatusUpdate, runningSince), failoverStatus, serverModel, serverPlatform
// and webservice (identifiers); "group_id__in" and "group_id__isnull" (the bare "group_id" is
// the list's own group narrowing); "serverStatus" and "ddnsStatus" by status name, their
// "__in" and "__isnull" by identifier; and lastSavedConfig, lastSavedConfig__gt,
// lastSavedConfig__lt, lastSavedConfig__isnull and lastSavedConfig__in (comma-separated
// date-times) over the date of the recorder's newest saved configuration (see
// newest_saved_config_date).
const rest::FilterOptions& server_filter_options();

// The condition "the date of the recorder's newest saved configuration satisfies `lookup`
// (exact, gt, lt, in) with `values`", a saved configuration being live and not current, and
// the newest the latest by date (an undated one is older than any dated one). "isnull" with
// true keeps the recorders that have no dated saved configuration. One correlated sub-select
// inside the recorder statement on every engine.
db::Q newest_saved_config_date(const std::string& lookup, std::vector<db::Value> values,
                               db::Database& d);

// The event filter of server events ("ackUser" and "server" by slug, "group" exactly, by several
// identifiers and by having none, the three time stamps) plus the generated lookups of "id",
// "serverEventType" and "details".
const rest::FilterOptions& server_event_filter_options();

}  // namespace kestrane::server
