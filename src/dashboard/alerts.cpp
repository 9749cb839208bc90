/*
 * Builds the queries that pick a user's dashboard alerts according to a display preference stored
 * in the profile. A table maps each alert model to its preference field; a request may change that
 * preference, which is saved before the query is built. The query reads the event state kept on
 * the alert rows where the model has it, and otherwise selects through the events. Both routes
 * must give the same rows, so a change to the conditions of one belongs in the other too. The same
 * selection is handed to the event code through a hook.
 */
#include "dashboard/alerts.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "event/bases.hpp"
#include "event/operations.hpp"
#include "organization/middleware.hpp"
#include "server/models.hpp"

namespace kestrane::dashboard {

namespace {

// The mutex and the table are built on first use, so a registration during another source file's
// static initialization finds them ready.
std::mutex& kinds_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& kinds() {
    static std::map<std::string, std::string> k = {
        {"server.ServerAlert", "dashboardServerAlertDisplayPref"},
        {"camera.CameraAlert", "dashboardCameraAlertDisplayPref"},
    };
    return k;
}

}  // namespace

void register_alert_kind(const std::string& model_key, const std::string& field) {
    std::lock_guard lock(kinds_mutex());
    // Registering a key again replaces its field.
    kinds()[model_key] = field;
}

const std::string& preference_field(const db::ModelMeta& alert_model) {
    std::lock_guard lock(kinds_mutex());
    auto it = kinds().find(alert_model.key());
    if (it == kinds().end())
        throw std::logic_error("The dashboard shows no alerts of " + alert_model.key());
    // The reference outlives the lock: std::map does not move its entries on insertion, and
    // nothing here erases one.
    return it->second;
}

namespace {

// The preference's conditions on an event's times; `path` leads from the rows to the event.
db::Q preference_condition_at(const std::string& path, const std::string& preference) {
    // A null time means the event has not ended or was not acknowledged. An ended event without
    // ackTime is thus left out by "open" but kept by "unacked" and "openorunacked". Any other
    // preference gives an empty condition, which callers do not add.
    const db::Q open(path + "endTime__isnull", db::Value(true));
    const db::Q unacked(path + "ackTime__isnull", db::Value(true));
    if (preference == "unacked") return unacked;
    if (preference == "open") return open;
    if (preference == "openorunacked") return open | unacked;
    return db::Q();
}

// The same conditions on the event's own fields.
db::Q event_preference_condition(const std::string& preference) {
    return preference_condition_at("", preference);
}

}  // namespace

db::Q preference_condition(const std::string& preference) {
    return preference_condition_at("event__", preference);
}

// `path` names the server relation as seen from the filtered rows; the removed servers form a
// subquery, so no join is added.
db::Q not_on_removed_server(const std::string& path, db::Database& d) {
    db::QueryCore removed(server::Server::meta(), d);
    removed.add(db::Q("removalDate__isnull", db::Value(false)));
    return ~db::Q(path + "__in", db::select_of(removed));
}

db::QueryCore alert_selection(const db::ModelMeta& alert_model, std::int64_t user_id,
                              const std::string& preference, db::Database& d,
                              const EventNarrowing& narrow, bool for_event_order) {
    db::QueryCore events(alert_model.field_or_throw("event").target_meta(), d);
    events.add(not_on_removed_server("server", d));
    if (db::Q q = event_preference_condition(preference); !q.empty()) events.add(q);
    // The narrowing receives the events with the conditions above already set and returns the
    // query to use from here on.
    if (narrow) events = narrow(std::move(events));
    db::QueryCore rows(alert_model, d);
    rows.add(db::Q("user", db::Value(user_id)));
    rows.add(db::Q(alert_model.soft_delete_field + "__isnull", db::Value(true)));
    // Testing membership in a subquery keeps one row per alert, even if the narrowing joins other
    // tables.
    rows.add(db::Q("event__in", db::select_of(events)));
    // Every event has a start time: tested on the joined event, the condition lets the engine
    // join the event as a row that is always there, and so start from the events.
    if (for_event_order) rows.add(db::Q("event__startTime__isnull", db::Value(false)));
    return rows;
}

namespace {

// The preference's conditions on the event state an alert keeps.
db::Q kept_preference_condition(const std::string& preference) {
    // Mirrors preference_condition_at on the alert's own columns; a preference added to one must
    // be added to the other.
    const db::Q open("eventOpen", db::Value(true));
    const db::Q unacked("eventUnacked", db::Value(true));
    if (preference == "unacked") return unacked;
    if (preference == "open") return open;
    if (preference == "openorunacked") return open | unacked;
    return db::Q();
}

// A condition on events read on their alerts, whose kept sources carry the names of the
// event's fields: each comparison must be of one of those sources (or match nothing whatever
// it names). Anything else cannot be read on the alert and fails here rather than give other
// rows.
db::Q on_kept_sources(const db::Q& q, const std::vector<std::string>& sources,
                      const db::ModelMeta& alert_model) {
    if (q.kind != db::Q::Kind::Leaf) {
        // Copying the node keeps its connector and negation; only the children are rewritten.
        db::Q out = q;
        for (auto& c : out.children) c = on_kept_sources(c, sources, alert_model);
        return out;
    }
    // The part before the first "__" is the field: "server__name" gives "server", and a lookup
    // without "__" is taken whole.
    const std::string first = q.lookup.substr(0, q.lookup.find("__"));
    if (q.sub_correlate.empty() &&
        std::find(sources.begin(), sources.end(), first) != sources.end())
        return q;
    const bool in = q.lookup.size() >= 4 && q.lookup.compare(q.lookup.size() - 4, 4, "__in") == 0;
    // An empty list matches nothing whatever field it names, and that field may not exist on the
    // alert, so the condition is restated on the primary key.
    if (in && !q.sub && q.values.empty()) return db::Q("pk__in", std::vector<db::Value>{});
    throw std::logic_error("The events' scope reads " + q.lookup + ", which " + alert_model.key() +
                           " does not keep");
}

}  // namespace

db::QueryCore counted_alert_selection(const db::ModelMeta& alert_model, std::int64_t user_id,
                                      const std::string& preference, db::Database& d,
                                      const EventNarrowing& narrow) {
    const db::ModelMeta& event_model = alert_model.field_or_throw("event").target_meta();
    const event::KeptAlertState* kept = nullptr;
    // `kept` points into this list, so the list must stay in scope until the sources have been
    // read.
    const auto states = event::kept_alert_states(event_model);
    for (const auto& s : states)
        if (&s.alert() == &alert_model) kept = &s;
    if (!kept) return alert_selection(alert_model, user_id, preference, d, narrow);
    db::QueryCore rows(alert_model, d);
    rows.add(db::Q("user", db::Value(user_id)));
    rows.add(db::Q(alert_model.soft_delete_field + "__isnull", db::Value(true)));
    if (db::Q q = kept_preference_condition(preference); !q.empty()) rows.add(q);
    rows.add(not_on_removed_server("server", d));
    if (narrow) {
        // The narrowing runs on a bare event query and only its conditions are carried over. An
        // empty set of conditions means no restriction.
        const db::QueryCore events = narrow(db::QueryCore(event_model, d));
        if (!events.where().empty())
            rows.add(on_kept_sources(events.where(), kept->sources, alert_model));
    }
    return rows;
}

std::pair<std::string, db::QueryCore> get_alert_data_pref_and_queryset(
    const http::Request& request, organization::UserProfile& profile,
    const db::ModelMeta& alert_model, db::Database& d, const EventNarrowing& narrow) {
    const std::string& field_name = preference_field(alert_model);
    const db::FieldMeta& field = organization::UserProfile::meta().field_or_throw(field_name);
    std::string preference = db::to_text(field.get(&profile));
    const std::string asked = request.GET.get_or("data", "");
    // An empty or unchanged value writes nothing. With "open" stored and "unacked" asked, the
    // profile is saved and this same reply already uses "unacked".
    if (!asked.empty() && asked != preference) {
        field.set(&profile, db::Value(asked));
        // Limiting the save to one field leaves the profile's other columns untouched.
        db::save(profile, {.update_fields = {field_name}}, d);
        preference = db::to_text(field.get(&profile));
    }
    return {preference,
            counted_alert_selection(alert_model, profile.user_id, preference, d, narrow)};
}

void install_alert_selection() {
    // The hook returns only the conditions, but calling it can also save a new preference when the
    // request carries "data". The user is checked first because the profile is looked up from it.
    event::set_dashboard_alerts_hook([](http::Request& request, const db::ModelMeta& model) {
        auto user = organization::current_user(request);
        if (!user) throw http::PermissionDenied("Login required");
        auto profile = organization::UserProfile::for_user(*user);
        return get_alert_data_pref_and_queryset(request, profile, model).second.where();
    });
}

}  // namespace kestrane::dashboard
