// The event and alert list tables and the per-user list-preference records generated from them:
// a show switch per column (carrying the column's priority), a text filter per text column and
// start, end, duration-count and duration-period filters per date-time column, plus the alert
// list's display type.
//
// The date filters of a saved event list are timestamp_start_filter, timestamp_end_filter,
// timestamp_duration_filter, timestamp_duration_period_filter and acktime_start_filter,
// acktime_end_filter, acktime_duration_filter, acktime_duration_period_filter; those of a saved
// alert list, over the alert's event, event_timestamp_start_filter, event_timestamp_end_filter,
// event_timestamp_duration_filter, event_timestamp_duration_period_filter and
// event_acktime_start_filter, event_acktime_end_filter, event_acktime_duration_filter,
// event_acktime_duration_period_filter. A duration counts seconds back from now ("last", the
// default, or "older") or forward ("next").
//
// The tables and record types are built once, at first use, and are read-only afterwards (safe
// across threads); a record belongs to one request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/model.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::admin_events {

// "admin_events.tables.AdminEventTable" and "admin_events.tables.AdminAlertTable".
std::shared_ptr<const framework::tables::ListPreferences> admin_event_list_preferences();
std::shared_ptr<const framework::tables::ListPreferences> admin_alert_list_preferences();

// The actions cell of a list row: a link to the event's acknowledge page ("icon-check",
// "Acknowledge event") or, once acknowledged, to its unacknowledge page ("icon-x",
// "Unacknowledge event"); for an alert row then, after a no-break space, a link to the alert's
// delete page ("icon-trash", "Delete alert"). Empty outside a request of an application.
std::string render_action_link(const std::string& event_id, bool acknowledged,
                               const std::optional<std::string>& alert_slug,
                               const framework::http::Request& request);
// `phrase` cut to `limit` characters, the last of them an ellipsis, when it is longer.
std::string cut_change_phrase(const std::string& phrase, std::size_t limit);
// The number of comments of each event, and the user name of each event's newest
// "Acknowledged" history entry (none for an event without one); one statement each.
std::map<std::int64_t, framework::db::Value> comment_counts(
    const std::vector<std::int64_t>& events);
std::map<std::int64_t, framework::db::Value> acknowledging_users(
    const std::vector<std::int64_t>& events);

// One user's saved event list (table admin_events_admineventlistpreferences).
struct AdminEventListPreferences : framework::tables::PreferenceRecord {
    static const framework::db::ModelMeta& meta();
};
// One user's saved alert list (table admin_events_adminalertlistpreferences).
struct AdminAlertListPreferences : framework::tables::PreferenceRecord {
    static const framework::db::ModelMeta& meta();
};

}  // namespace kestrane::admin_events
