#include "webservice/visibility.hpp"

#include <mutex>

#include "organization/app.hpp"
#include "organization/visibility.hpp"
#include "webservice/models.hpp"

namespace kestrane::webservice {

namespace {

std::mutex g_mutex;
VisibleRecordersHook g_recorders;

VisibleRecordersHook recorders_hook() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_recorders;
}

}  // namespace

void set_visible_recorders_hook(VisibleRecordersHook hook) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_recorders = std::move(hook);
}

db::Q visible_webservices_condition(const organization::EnterpriseUser& user, db::Database& d) {
    auto recorders = recorders_hook();
    if (!recorders) return db::Q("id__in", std::vector<db::Value>{});
    return db::Q("id__in", db::select_of(recorders(user, d), "webservice"));
}

framework::scope::ScopeFn visible_webservices() {
    // The organization's scope reads the request's user once and asks the rule registered below.
    return organization::visible_rows();
}

void declare_scopes() {
    register_models();
    organization::register_visibility(
        Webservice::meta().key(), [](const organization::EnterpriseUser& user, db::Database& d) {
            return visible_webservices_condition(user, d);
        });
    // The updates of the gateways the user sees.
    organization::register_visibility(
        WebserviceScheduledUpdate::meta().key(),
        [](const organization::EnterpriseUser& user, db::Database& d) {
            return db::Q("webservice__in",
                         db::select_of(db::QuerySet<Webservice>(d)
                                           .filter(visible_webservices_condition(user, d))
                                           .core()));
        });
    framework::scope::declare(Webservice::meta(), visible_webservices());
    framework::scope::declare_unscoped(WebserviceStatus::meta(),
                                       "the fixed table of gateway health statuses, the same for "
                                       "everyone");
}

}  // namespace kestrane::webservice
