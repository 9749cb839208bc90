// The event and alert bases every concrete event and alert kind is built on: their fields, the
// identifier drawn on first save, duration, status and acknowledgement texts, the display-type
// filters, the roll-off condition of events and the merged map of event type names. Also the
// seam through which the administrative-events module receives the events that bulk operations
// raise themselves.
//
// Registries and hooks are filled at start-up and read afterwards from any thread. Record
// structs are plain values used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "event/models.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "report/models.hpp"

namespace kestrane::event {

// ---- event base ----

struct EventBase {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    db::DateTime startTime{};
    std::optional<db::DateTime> endTime;
    std::optional<db::DateTime> ackTime;
    std::optional<std::int64_t> ackUser_id;
    std::string details;
    std::int32_t countInDuration = 0;

    // The length of one occurrence: the elapsed time to endTime (or now), whole seconds,
    // divided by countInDuration (a count below 1 counts as 1).
    struct Duration {
        std::chrono::seconds value{0};
        bool below_one_second = false;
        // "less than 1 second", or the whole seconds as a number.
        std::string text() const;
    };
    Duration get_duration() const;
    // "Open "/"Closed " + "and Unacknowledged"/"and Acknowledged" + " Event".
    std::string get_status() const;
    // The acknowledgement time, or startTime when it is not later than startTime. An event
    // without an acknowledgement time gives startTime.
    db::DateTime ackTime_adjusted() const;
    // startTime to ackTime_adjusted, whole seconds (0 for an unacknowledged event).
    std::chrono::seconds get_time_to_ack() const;
    // "Automatic" for an acknowledgement without a user, the user's full name with one, nothing
    // for an unacknowledged event.
    std::optional<std::string> get_ack_user_display_string(
        db::Database& d = db::Database::get()) const;
};

// Adds the event base columns (id first) to a concrete event kind.
template <class T>
void add_event_base_fields(db::ModelBuilder<T>& b) {
    using db::FieldKind;
    b.field(&EventBase::id, "id", FieldKind::BigAutoId);
    b.foreign_key(&EventBase::server_id, "server", "server.Server", db::OnDelete::Cascade);
    b.field(&EventBase::startTime, "startTime", FieldKind::DateTime,
            {.verbose_name = "start time"});
    b.field(&EventBase::endTime, "endTime", FieldKind::DateTime,
            {.null = true, .blank = true, .index = true, .verbose_name = "end time"});
    b.field(&EventBase::ackTime, "ackTime", FieldKind::DateTime,
            {.null = true, .blank = true, .index = true, .verbose_name = "acknowledgement time"});
    b.foreign_key(&EventBase::ackUser_id, "ackUser", "organization.EnterpriseUser",
                  db::OnDelete::SetNull, {.blank = true, .verbose_name = "acknowledged by"});
    b.truncating_char_field(&EventBase::details, "details", 512,
                            {.blank = true, .verbose_name = "details"});
    b.field(&EventBase::countInDuration, "countInDuration", db::FieldKind::Int32,
            {.verbose_name = "event count", .default_value = db::Value(0)});
}

// EventRolloffMixin: closed events whose end lies before the drop-off date.
struct EventRolloffMixin {
    static db::Q get_roll_off_filter_args(db::DateTime drop_off) {
        return db::Q("endTime__lt", db::Value(drop_off)) &
               db::Q("endTime__isnull", db::Value(false));
    }
};

// ---- the event state kept on alerts ----

// An alert kind that keeps its event's state on each alert, so that the alert lists of the
// dashboard can be counted from the alert table alone: the event's open and unacknowledged
// flags ("eventOpen", "eventUnacked") and the event's sources (`sources`: foreign keys of the
// event, kept on the alert under the same names, such as "server" and "camera"). `alert` gives
// the alert model (a function, as the alert model refers to the event model by name).
struct KeptAlertState {
    const db::ModelMeta& (*alert)() = nullptr;
    std::vector<std::string> sources;
};
// Declares the kept state of the alerts of `event_model` (at start-up, from the event model's
// declaration; a later declaration of the same alert model replaces the earlier one).
void keep_alert_state(const db::ModelMeta& event_model, KeptAlertState kept);
// The alert kinds keeping the state of `event_model`'s events.
std::vector<KeptAlertState> kept_alert_states(const db::ModelMeta& event_model);

// Brings the kept state of every alert of the events `events` (removed alerts included) in line
// with those events: one UPDATE per alert kind, the values read from the events in the same
// statement. Every writer of an event's end or acknowledgement calls it after its own write, in
// the same transaction, with a selection that still holds the events it changed. Returns the
// alerts matched.
// With `open_or_unacked_only`, only alerts kept as open or unacknowledged are brought in line:
// for a writer that only ends and acknowledges events, whose other alerts cannot change.
long long sync_alert_state(const db::QueryCore& events, bool open_or_unacked_only = false);
// The same for the events with these identifiers (in batches of the engine's bound values).
long long sync_alert_state(const db::ModelMeta& event_model, const std::vector<std::int64_t>& ids,
                           db::Database& d = db::Database::get());

// Whether a write of these event fields can change what alerts keep of their events.
bool changes_kept_state(const std::vector<std::string>& fields);

// db::bulk_update of stored events of kind E; when `fields` end or acknowledge them, the kept
// state of their alerts follows in the same transaction.
template <class E>
long long bulk_update_events(const std::vector<E>& rows, const std::vector<std::string>& fields,
                             int batch_size = 500, db::Database& d = db::Database::get()) {
    if (!changes_kept_state(fields)) return db::bulk_update(rows, fields, batch_size, d);
    return db::atomic(
        [&] {
            const long long n = db::bulk_update(rows, fields, batch_size, d);
            std::vector<std::int64_t> ids;
            ids.reserve(rows.size());
            for (const auto& r : rows) ids.push_back(r.id);
            sync_alert_state(E::meta(), ids, d);
            return n;
        },
        d);
}

// The SET list of an UPDATE of `alert_table` that reads each row's kept state from its event
// (column "event_id") in `event_table`, one sub-select per value; `source_columns` are the
// event's key columns copied under the same names ("server_id"). Also what the migrations that
// add the state fill stored alerts with.
std::string kept_state_assignments(db::Database& d, const std::string& alert_table,
                                   const std::string& event_table,
                                   const std::vector<std::string>& source_columns);

// Sets the kept state of the new alert `alert` (a record of `alert_model`) from its event
// `event_id`, read with a row lock until the calling transaction ends: a writer ending or
// acknowledging that event meanwhile waits, and its own sync then finds the new alert. Must run
// inside a transaction. An event that is not found leaves the record as it is.
void take_kept_state(const db::ModelMeta& alert_model, void* alert, std::int64_t event_id,
                     db::Database& d);

// Adds the kept-state columns to an alert kind: the flags, and the listed sources of the event
// as nullable foreign keys (on removal the alert goes with its event anyway).
template <class T>
void add_kept_event_state_fields(db::ModelBuilder<T>& b) {
    b.field(&T::eventOpen, "eventOpen", db::FieldKind::Bool,
            {.verbose_name = "event open", .default_value = db::Value(true)});
    b.field(&T::eventUnacked, "eventUnacked", db::FieldKind::Bool,
            {.verbose_name = "event unacknowledged", .default_value = db::Value(true)});
}

// The event base's save: a row without an identifier takes one from the event generator first
// and is then inserted under it; a row with one is stored as it is. Returns true when inserted.
template <class T>
bool save_event(T& event, db::Database& d = db::Database::get()) {
    if (event.id == 0) {
        db::insert_with_generated_id(T::meta(), &event, report::EventID::meta(), d);
        return true;
    }
    // A stored event may have been ended or acknowledged: its alerts follow.
    return db::atomic(
        [&] {
            const bool inserted = db::save(event, {}, d);
            sync_alert_state(T::meta(), {event.id}, d);
            return inserted;
        },
        d);
}

// Narrows events by a display type: 1 open, 2 unacknowledged, 3 either, 4 all, anything else
// nothing.
template <class T>
db::QuerySet<T> update_queryset_for_event_display_type(const db::QuerySet<T>& qs,
                                                       std::int64_t display_type) {
    switch (display_type) {
        case 1:
            return qs.filter("endTime__isnull", db::Value(true));
        case 2:
            return qs.filter("ackTime__isnull", db::Value(true));
        case 3:
            return qs.filter(db::Q("endTime__isnull", db::Value(true)) |
                             db::Q("ackTime__isnull", db::Value(true)));
        case 4:
            return qs;
        default:
            return qs.filter("pk__in", std::vector<db::Value>{});
    }
}

// ---- alert base ----

struct AlertBase : db::SlugifyModel, db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
};

template <class T>
void add_alert_base_fields(db::ModelBuilder<T>& b) {
    db::add_slug_field(b);
    db::add_removal_date_field(b);
    b.field(&AlertBase::id, "id", db::FieldKind::BigAutoId);
    b.foreign_key(&AlertBase::user_id, "user", "organization.EnterpriseUser",
                  db::OnDelete::Cascade);
}

// The alert base's save: the identifier comes from the alert generator on first save, and a new
// alert of a kind that keeps its event's state takes it from the event in the same transaction.
template <class T>
bool save_alert(T& alert, db::Database& d = db::Database::get()) {
    if (alert.id == 0) {
        db::atomic(
            [&] {
                if constexpr (requires { alert.eventOpen; })
                    take_kept_state(T::meta(), &alert, alert.event_id, d);
                db::insert_with_generated_id(T::meta(), &alert, AlertID::meta(), d);
            },
            d);
        return true;
    }
    return db::save(alert, {}, d);
}

// AlertBase.bulk_delete: one removal time for every alert of the query, set in one update.
// Returns (rows changed, that time). The user is not consulted.
template <class T, class User>
std::pair<long long, db::DateTime> bulk_delete_alerts(const User&, const db::QuerySet<T>& alerts) {
    db::DateTime t = db::now();
    long long n = alerts.update({{"removalDate", db::Value(t)}});
    return {n, t};
}

// Narrows alerts by the display type of their events.
template <class T>
db::QuerySet<T> update_queryset_for_alert_display_type(const db::QuerySet<T>& qs,
                                                       std::int64_t display_type) {
    switch (display_type) {
        case 1:
            return qs.filter("event__endTime__isnull", db::Value(true));
        case 2:
            return qs.filter("event__ackTime__isnull", db::Value(true));
        case 3:
            return qs.filter(db::Q("event__endTime__isnull", db::Value(true)) |
                             db::Q("event__ackTime__isnull", db::Value(true)));
        case 4:
            return qs;
        default:
            return qs.filter("pk__in", std::vector<db::Value>{});
    }
}

// ---- status bases ----

struct SimpleStatus {
    std::int64_t id = 0;
    std::string name;
    const std::string& str() const { return name; }
};
struct DeviceStatus : SimpleStatus {
    std::int32_t isError = 0;
    std::int32_t isWarning = 0;
    std::int32_t isDetached = 0;
};
template <class T>
void add_simple_status_fields(db::ModelBuilder<T>& b) {
    b.field(&SimpleStatus::id, "id", db::FieldKind::AutoId);
    b.truncating_char_field(&SimpleStatus::name, "name", 150, {.verbose_name = "status"});
}
template <class T>
void add_device_status_fields(db::ModelBuilder<T>& b) {
    add_simple_status_fields(b);
    b.field(&DeviceStatus::isError, "isError", db::FieldKind::Int32,
            {.verbose_name = "is error", .default_value = db::Value(0)});
    b.field(&DeviceStatus::isWarning, "isWarning", db::FieldKind::Int32,
            {.verbose_name = "is warning", .default_value = db::Value(0)});
    b.field(&DeviceStatus::isDetached, "isDetached", db::FieldKind::Int32,
            {.verbose_name = "is detached", .default_value = db::Value(0)});
}

// ---- event type names ----

// The event types of one source (camera or server): identifier -> name. Set by the owning
// modules at start-up; a later call replaces the earlier map of that source.
void set_camera_event_type_names(std::map<std::int64_t, std::string> names);
void set_server_event_type_names(std::map<std::int64_t, std::string> names);
// The administrative event types, key ("USER_CREATED") -> identifier. Filled by the
// administrative-events module at start-up.
void set_admin_event_types(std::vector<std::pair<std::string, std::int64_t>> types);
// "USER_CREATED" -> "User Created".
std::string admin_event_type_display_name(const std::string& key);
// EventTypeIdToNameMap: camera types, then server types, then administrative types, a later
// entry replacing an earlier one of the same identifier.
std::map<std::int64_t, std::string> EventTypeIdToNameMap();

// ---- administrative events raised by bulk operations ----

// What the administrative-events module provides (its safe_create_admin_event and
// get_instance_snapshot). The row is described by its model metadata and the record pointer.
struct AdminEventHooks {
    // (event type key, model, row, operation "CREATE"/"DELETE", event context). Must log and
    // swallow its own failures.
    std::function<void(const std::string&, const db::ModelMeta&, const void*, const std::string&,
                       const nlohmann::json&)>
        safe_create_admin_event;
    // (model, row, operation) -> {column: {"old": ..., "new": ...}}.
    std::function<nlohmann::json(const db::ModelMeta&, const void*, const std::string&)>
        get_instance_snapshot;
};
void set_admin_event_hooks(AdminEventHooks hooks);
// The hooks; both empty until the administrative-events module fills them.
AdminEventHooks admin_event_hooks();

}  // namespace kestrane::event
