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

#include <memory>

#include "framework/db/model.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::admin_events {

// "admin_events.tables.AdminEventTable" and "admin_events.tables.AdminAlertTable".
std::shared_ptr<const framework::tables::ListPreferences> admin_event_list_preferences();
std::shared_ptr<const framework::tables::ListPreferences> admin_alert_list_preferences();

// One user's saved event list (table admin_events_admineventlistpreferences).
struct AdminEventListPreferences : framework::tables::PreferenceRecord {
    static const framework::db::ModelMeta& meta();
};
// One user's saved alert list (table admin_events_adminalertlistpreferences).
struct AdminAlertListPreferences : framework::tables::PreferenceRecord {
    static const framework::db::ModelMeta& meta();
};

}  // namespace kestrane::admin_events
