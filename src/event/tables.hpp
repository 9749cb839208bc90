// The list-table bases of event and alert lists: display priorities, the shared columns of every
// event kind (reached directly on event lists, through the alert's event on alert lists) and the
// two list-preference forms with their display-type choices. The kinds' tables add their event
// type column, action links, the acknowledging-user cell and their column order.
//
// Plain values built on request; safe from any thread.
#pragma once

#include <vector>

#include "framework/tables/tables.hpp"

namespace kestrane::event {

namespace tables = kestrane::framework::tables;

// The display priority of list columns.
enum class TablePriority : int {
    ID = 1,
    StartTime = 2,
    EndTime = 3,
    EventTypeName = 4,
    CountInDuration = 5,
    CameraName = 6,
    ServerName = 7,
    GroupName = 8,
    Details = 9,
    AckUsername = 10,
    AckTime = 11,
    CommentCount = 12,
    ActionLink = 13,
};
inline int priority(TablePriority p) { return static_cast<int>(p); }

// The cell text of an event count column when the count is 0 (an uncounted event).
inline constexpr const char* kEmptyCell = "\xe2\x80\x94";

// BaseTable: `id` ("ID", 1) and `action_link` ("actions", 13, not orderable, valued by the
// row's key).
std::vector<tables::Column> BaseTable();
// EventBaseTable: BaseTable and the event columns of an event list.
std::vector<tables::Column> EventBaseTable();
// AlertBaseTable: BaseTable and the same columns through the alert's event.
std::vector<tables::Column> AlertBaseTable();
// The display-type preference of event lists (required, EventDisplayType, default 1) and of
// alert lists (AlertDisplayType).
tables::DisplayType event_display_type();
tables::DisplayType alert_display_type();

// The preference forms with display-type priority whose display-type choices are the four
// display types in the order Open, Unacknowledged, Open or Unacknowledged, All.
tables::PreferenceFormSpec EventListPreferencesForm();
tables::PreferenceFormSpec AlertListPreferencesForm();

}  // namespace kestrane::event
