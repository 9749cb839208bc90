// The dashboard's alert selection: which of the user's alerts of one alert kind its tables show,
// by the user's display preference of that kind ("unacked", "open", "openorunacked", anything
// else all), which a request's "data" parameter changes.
//
// The kind table is filled at start-up and read-only afterwards; the selection functions are
// safe to call from every request thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "organization/models.hpp"

namespace kestrane::dashboard {

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;

// Registers the profile field ("dashboardServerAlertDisplayPref") that holds the display
// preference of the alert model `model_key` ("server.ServerAlert"). The recorder and camera
// alert kinds are known from the start.
void register_alert_kind(const std::string& model_key, const std::string& preference_field);
// The preference field of an alert model; throws std::logic_error for an unknown kind.
const std::string& preference_field(const db::ModelMeta& alert_model);

// The alerts a preference selects, as a condition on the alert model: event not acknowledged
// ("unacked"), not ended ("open"), either ("openorunacked"), or all.
db::Q preference_condition(const std::string& preference);

// "The recorder reached through `path` ("server", "event__server") is not removed", as "not
// among the removed recorders": the engine tests each row against the few removed recorders it
// holds in memory, where a join to the recorder rows looks every recorder up once per row. A
// row without a recorder passes, as it does through the join.
db::Q not_on_removed_server(const std::string& path, db::Database& d = db::Database::get());

// How a caller narrows the events whose alerts it selects (a request's declared scope of the
// event model); empty: not narrowed.
using EventNarrowing = std::function<db::QueryCore(db::QueryCore events)>;

// get_alert_data_pref_and_queryset: reads the display preference of that alert kind from the
// profile (storing the request's non-empty "data" parameter first when it differs) and returns
// (preference, the user's live alerts of recorders that are not removed, narrowed by it), in the
// form of counted_alert_selection.
std::pair<std::string, db::QueryCore> get_alert_data_pref_and_queryset(
    const http::Request& request, organization::UserProfile& profile,
    const db::ModelMeta& alert_model, db::Database& d = db::Database::get(),
    const EventNarrowing& narrow = {});

// The selection of `preference` for the user `user_id` (nothing read or stored), read from the
// events: the conditions on the alert's event (the preference, the recorder not removed,
// `narrow`) form one sub-select of the events, "the alert's event is among these", which the
// engine estimates over the events alone. With
// `for_event_order` it also tests the joined event's start time, which every event has: the
// same rows, but a page read in the events' order ("-event__startTime") may then walk the
// events in that order and stop after the page, which the engine cannot do while the event is
// joined to the alerts as an optional row.
db::QueryCore alert_selection(const db::ModelMeta& alert_model, std::int64_t user_id,
                              const std::string& preference, db::Database& d,
                              const EventNarrowing& narrow = {}, bool for_event_order = false);

// The same rows as alert_selection, read from the event state each alert keeps (its event's
// open and unacknowledged flags, recorder and camera: see event::sync_alert_state), so that a
// count reads the alert table alone: the preference on the kept flags, "not removed" on the kept
// recorder, and the conditions `narrow` puts on the events read on the kept sources of the same
// names (it may compare only those; anything else throws std::logic_error). A kind that keeps no
// state gets alert_selection.
db::QueryCore counted_alert_selection(const db::ModelMeta& alert_model, std::int64_t user_id,
                                      const std::string& preference, db::Database& d,
                                      const EventNarrowing& narrow = {});

// The typed form of the same.
template <class A>
std::pair<std::string, db::QuerySet<A>> get_alert_data_pref_and_queryset(
    const http::Request& request, organization::UserProfile& profile,
    db::Database& d = db::Database::get()) {
    auto [pref, rows] = get_alert_data_pref_and_queryset(request, profile, A::meta(), d);
    return {pref, db::QuerySet<A>(d).filter(rows.where())};
}

// Fills the event module's hook through which dashboard alert deletes select their alerts.
void install_alert_selection();

}  // namespace kestrane::dashboard
