// The list-table bases of event and alert lists: display priorities, the shared columns of every
// event kind (reached directly on event lists, through the alert's event on alert lists) and the
// two list-preference forms with their display-type choices. The kinds' tables add their event
// type column, action links, the acknowledging-user cell and their column order.
//
// Plain values built on request; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "framework/tables/tables.hpp"

namespace kestrane::event {

namespace tables = kestrane::framework::tables;
namespace db = kestrane::framework::db;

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
inline int priority(TablePriority p) {
    return static_cast<int>(p);
}

// The cell text of an event count column when the count is 0 (an uncounted event).
inline constexpr const char* kEmptyCell = "\xe2\x80\x94";

// BaseTable: `id` ("ID", 1), `comment_count` ("comment count", 12: the number of the event's
// comments of `comment_model`, counted for a whole page at once; through the alert's event when
// `alert_model` is given) and `action_link` ("actions", 13, not orderable, valued by the row's
// key).
std::vector<tables::Column> BaseTable(const db::ModelMeta& comment_model,
                                      const db::ModelMeta* alert_model = nullptr);
// EventBaseTable: BaseTable and the event columns of an event list.
std::vector<tables::Column> EventBaseTable(const db::ModelMeta& comment_model);
// AlertBaseTable: BaseTable and the same columns through the alert's event.
std::vector<tables::Column> AlertBaseTable(const db::ModelMeta& alert_model,
                                           const db::ModelMeta& comment_model);
// Gives the event columns of kind `kind`'s ("camera", "server") event list (`alerts` false) or
// alert list their cells: the acknowledging user ("Automatic" for an acknowledgement without a
// user, else the user's full name; the empty-cell mark while not acknowledged) and the actions:
// a form posting to "acknowledge<kind>event" (icon "icon-check", "Acknowledge event") or, for an
// acknowledged event, "unacknowledge<kind>event" ("icon-x", "Unacknowledge event") with the
// event's id, and on alert lists, after a non-breaking space, one posting to "delete<kind>alert"
// with the alert's slug ("icon-trash", "Delete alert"). Each form carries the request's CSRF
// token and has the icon as its button's only content.
void add_event_cells(std::vector<tables::Column>& columns, const std::string& kind, bool alerts);

// The health-status cell of a list whose rows reach a status row through `relation` ("status",
// "serverStatus"): an icon (bootstrap glyph `glyph` with the class `icon`) coloured by the
// status's error, warning and detached flags and named by the status; `reads` lists what the
// cell needs of the row.
struct StatusIcon {
    std::vector<std::string> reads;
    std::function<std::string(const db::Row&, const framework::http::Request&)> render;
};
StatusIcon status_icon(const std::string& relation, const std::string& glyph,
                       const std::string& icon);
// The status's name (empty without a status row), for the status column filtered by ids.
StatusIcon status_name(const std::string& relation);

// The display-type preference of event lists (required, EventDisplayType, default 1) and of
// alert lists (AlertDisplayType).
tables::DisplayType event_display_type();
tables::DisplayType alert_display_type();

// The preference forms with display-type priority whose display-type choices are the four
// display types in the order Open, Unacknowledged, Open or Unacknowledged, All.
tables::PreferenceFormSpec EventListPreferencesForm();
tables::PreferenceFormSpec AlertListPreferencesForm();

}  // namespace kestrane::event
