#include "event/bases.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "framework/db/locking.hpp"
#include "organization/models.hpp"

namespace kestrane::event {

namespace {

std::chrono::seconds whole_seconds(db::DateTime from, db::DateTime to) {
    return std::chrono::floor<std::chrono::seconds>(to - from);
}

struct TypeNames {
    std::mutex m;
    std::map<std::int64_t, std::string> camera, server;
    std::vector<std::pair<std::string, std::int64_t>> admin;
    AdminEventHooks hooks;
};
TypeNames& names() {
    static TypeNames n;
    return n;
}

}  // namespace

std::string EventBase::Duration::text() const {
    if (below_one_second) return "less than 1 second";
    return std::to_string(value.count());
}

EventBase::Duration EventBase::get_duration() const {
    auto elapsed = whole_seconds(startTime, endTime ? *endTime : db::now());
    auto count = countInDuration < 1 ? 1 : countInDuration;
    // Whole seconds divided by the count keep their fraction until the comparison with 1 s.
    double per = static_cast<double>(elapsed.count()) / count;
    Duration d;
    d.below_one_second = per < 1.0;
    d.value = std::chrono::seconds(static_cast<long long>(per));
    return d;
}

std::string EventBase::get_status() const {
    return std::string(endTime ? "Closed " : "Open ") +
           (ackTime ? "and Acknowledged" : "and Unacknowledged") + " Event";
}

db::DateTime EventBase::ackTime_adjusted() const {
    if (!ackTime || *ackTime <= startTime) return startTime;
    return *ackTime;
}

std::chrono::seconds EventBase::get_time_to_ack() const {
    return whole_seconds(startTime, ackTime_adjusted());
}

std::optional<std::string> EventBase::get_ack_user_display_string(db::Database& d) const {
    if (!ackTime) return std::nullopt;
    if (!ackUser_id) return std::string("Automatic");
    auto user =
        db::objects<organization::EnterpriseUser>(d).filter("id", db::Value(*ackUser_id)).first();
    if (!user) return std::string("Automatic");
    return user->get_full_name();
}

// ---- the event state kept on alerts ----

namespace {

struct KeptStates {
    std::mutex m;
    std::map<std::string, std::vector<KeptAlertState>> by_event;
};
KeptStates& kept_states() {
    static KeptStates k;
    return k;
}

}  // namespace

void keep_alert_state(const db::ModelMeta& event_model, KeptAlertState kept) {
    auto& k = kept_states();
    std::lock_guard<std::mutex> lk(k.m);
    auto& list = k.by_event[event_model.key()];
    std::erase_if(list, [&](const KeptAlertState& s) { return s.alert == kept.alert; });
    list.push_back(std::move(kept));
}

std::vector<KeptAlertState> kept_alert_states(const db::ModelMeta& event_model) {
    auto& k = kept_states();
    std::lock_guard<std::mutex> lk(k.m);
    auto it = k.by_event.find(event_model.key());
    return it == k.by_event.end() ? std::vector<KeptAlertState>{} : it->second;
}

std::string kept_state_assignments(db::Database& d, const std::string& alert_table,
                                   const std::string& event_table,
                                   const std::vector<std::string>& source_columns) {
    const db::Dialect& q = d.dialect();
    const bool booleans = d.engine() == db::Engine::PostgreSQL;
    const std::string yes = booleans ? "TRUE" : "1", no = booleans ? "FALSE" : "0";
    const std::string of_event = " FROM " + q.quote(event_table) + " e WHERE e." + q.quote("id") +
                                 " = " + q.quote(alert_table) + "." + q.quote("event_id") + ")";
    std::string out;
    auto assign = [&](const std::string& column, const std::string& value) {
        out += (out.empty() ? "" : ", ") + q.quote(column) + " = (SELECT " + value + of_event;
    };
    for (const auto& column : source_columns) assign(column, "e." + q.quote(column));
    assign("eventOpen",
           "CASE WHEN e." + q.quote("endTime") + " IS NULL THEN " + yes + " ELSE " + no + " END");
    assign("eventUnacked",
           "CASE WHEN e." + q.quote("ackTime") + " IS NULL THEN " + yes + " ELSE " + no + " END");
    return out;
}

bool changes_kept_state(const std::vector<std::string>& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const std::string& f) {
        return f == "endTime" || f == "ackTime" || f == "server" || f == "server_id" ||
               f == "camera" || f == "camera_id";
    });
}

long long sync_alert_state(const db::QueryCore& events, bool open_or_unacked_only) {
    const db::ModelMeta& event = events.meta();
    db::Database& d = events.database();
    long long matched = 0;
    for (const auto& kept : kept_alert_states(event)) {
        const db::ModelMeta& alert = kept.alert();
        const db::Dialect& q = d.dialect();
        const std::string yes = d.engine() == db::Engine::PostgreSQL ? "TRUE" : "1";
        std::vector<db::Value> params;
        const std::string chosen = events.select_sql(params, "t0." + q.quote(event.pk().column));
        // The selection as a derived table: MySQL reads it before the change, so that it may
        // itself read the alert table (the events of a user's alerts).
        std::vector<std::string> sources;
        for (const auto& source : kept.sources)
            sources.push_back(alert.field_or_throw(source).column);
        matched += d.execute(
            "UPDATE " + q.quote(alert.table) + " SET " +
                kept_state_assignments(d, alert.table, event.table, sources) + " WHERE " +
                q.quote(alert.field_or_throw("event").column) + " IN (SELECT " +
                q.quote(event.pk().column) + " FROM (" + chosen + ") chosen)" +
                (open_or_unacked_only ? " AND (" + q.quote("eventOpen") + " = " + yes + " OR " +
                                            q.quote("eventUnacked") + " = " + yes + ")"
                                      : std::string()),
            params);
    }
    return matched;
}

long long sync_alert_state(const db::ModelMeta& event_model, const std::vector<std::int64_t>& ids,
                           db::Database& d) {
    if (ids.empty() || kept_alert_states(event_model).empty()) return 0;
    const auto chunk = static_cast<std::size_t>(std::max(1, d.dialect().max_bound_values()));
    long long matched = 0;
    for (std::size_t i = 0; i < ids.size(); i += chunk) {
        std::vector<db::Value> some;
        for (std::size_t k = i; k < std::min(ids.size(), i + chunk); ++k) some.emplace_back(ids[k]);
        db::QueryCore events(event_model, d);
        events.add(db::Q("id__in", std::move(some)));
        matched += sync_alert_state(events);
    }
    return matched;
}

void take_kept_state(const db::ModelMeta& alert_model, void* alert, std::int64_t event_id,
                     db::Database& d) {
    const db::ModelMeta& event = alert_model.field_or_throw("event").target_meta();
    for (const auto& kept : kept_alert_states(event)) {
        if (&kept.alert() != &alert_model) continue;
        db::QueryCore rows(event, d);
        rows.add(db::Q("id", db::Value(event_id)));
        std::vector<db::Value> params;
        const std::string sql = db::locking_select_sql(rows, params);
        std::shared_ptr<void> found;
        db::Database::Lease lease(d);
        lease.for_each_prepared(sql, params, [&](const std::vector<db::Value>& row) {
            found = event.make();
            db::fill_record(event, found.get(), row);
        });
        if (!found) return;
        for (const auto& source : kept.sources)
            alert_model.field_or_throw(source).set(alert,
                                                   event.field_or_throw(source).get(found.get()));
        alert_model.field_or_throw("eventOpen")
            .set(alert, db::Value(db::is_null(event.field_or_throw("endTime").get(found.get()))));
        alert_model.field_or_throw("eventUnacked")
            .set(alert, db::Value(db::is_null(event.field_or_throw("ackTime").get(found.get()))));
        return;
    }
}

void set_camera_event_type_names(std::map<std::int64_t, std::string> n) {
    std::lock_guard<std::mutex> lk(names().m);
    names().camera = std::move(n);
}
void set_server_event_type_names(std::map<std::int64_t, std::string> n) {
    std::lock_guard<std::mutex> lk(names().m);
    names().server = std::move(n);
}
void set_admin_event_types(std::vector<std::pair<std::string, std::int64_t>> types) {
    std::lock_guard<std::mutex> lk(names().m);
    names().admin = std::move(types);
}

std::string admin_event_type_display_name(const std::string& key) {
    std::string out;
    bool start = true;
    for (char c : key) {
        if (c == '_') {
            out += ' ';
            start = true;
            continue;
        }
        auto u = static_cast<unsigned char>(c);
        out += static_cast<char>(start ? std::toupper(u) : std::tolower(u));
        start = false;
    }
    return out;
}

std::map<std::int64_t, std::string> EventTypeIdToNameMap() {
    std::lock_guard<std::mutex> lk(names().m);
    std::map<std::int64_t, std::string> out;
    for (auto& [id, name] : names().camera) out[id] = name;
    for (auto& [id, name] : names().server) out[id] = name;
    for (auto& [key, id] : names().admin) out[id] = admin_event_type_display_name(key);
    return out;
}

void set_admin_event_hooks(AdminEventHooks hooks) {
    std::lock_guard<std::mutex> lk(names().m);
    names().hooks = std::move(hooks);
}

AdminEventHooks admin_event_hooks() {
    std::lock_guard<std::mutex> lk(names().m);
    return names().hooks;
}

}  // namespace kestrane::event
