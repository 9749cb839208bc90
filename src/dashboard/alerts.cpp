#include "dashboard/alerts.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include "event/operations.hpp"
#include "organization/middleware.hpp"
#include "server/models.hpp"

namespace kestrane::dashboard {

namespace {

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
    kinds()[model_key] = field;
}

const std::string& preference_field(const db::ModelMeta& alert_model) {
    std::lock_guard lock(kinds_mutex());
    auto it = kinds().find(alert_model.key());
    if (it == kinds().end())
        throw std::logic_error("The dashboard shows no alerts of " + alert_model.key());
    return it->second;
}

db::Q preference_condition(const std::string& preference) {
    const db::Q open("event__endTime__isnull", db::Value(true));
    const db::Q unacked("event__ackTime__isnull", db::Value(true));
    if (preference == "unacked") return unacked;
    if (preference == "open") return open;
    if (preference == "openorunacked") return open | unacked;
    return db::Q();
}

db::Q not_on_removed_server(const std::string& path, db::Database& d) {
    db::QueryCore removed(server::Server::meta(), d);
    removed.add(db::Q("removalDate__isnull", db::Value(false)));
    return ~db::Q(path + "__in", db::select_of(removed));
}

std::pair<std::string, db::QueryCore> get_alert_data_pref_and_queryset(
    const http::Request& request, organization::UserProfile& profile,
    const db::ModelMeta& alert_model, db::Database& d) {
    const std::string& field_name = preference_field(alert_model);
    const db::FieldMeta& field = organization::UserProfile::meta().field_or_throw(field_name);
    std::string preference = db::to_text(field.get(&profile));
    const std::string asked = request.GET.get_or("data", "");
    if (!asked.empty() && asked != preference) {
        field.set(&profile, db::Value(asked));
        db::save(profile, {.update_fields = {field_name}}, d);
        preference = db::to_text(field.get(&profile));
    }
    db::QueryCore rows(alert_model, d);
    rows.add(db::Q("user", db::Value(profile.user_id)));
    rows.add(db::Q(alert_model.soft_delete_field + "__isnull", db::Value(true)));
    rows.add(not_on_removed_server("event__server", d));
    if (db::Q q = preference_condition(preference); !q.empty()) rows.add(q);
    return {preference, rows};
}

void install_alert_selection() {
    event::set_dashboard_alerts_hook([](http::Request& request, const db::ModelMeta& model) {
        auto user = organization::current_user(request);
        if (!user) throw http::PermissionDenied("Login required");
        auto profile = organization::UserProfile::for_user(*user);
        return get_alert_data_pref_and_queryset(request, profile, model).second.where();
    });
}

}  // namespace kestrane::dashboard
