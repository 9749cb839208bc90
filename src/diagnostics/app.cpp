#include "diagnostics/app.hpp"

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/settings_api.hpp"
#include "diagnostics/status.hpp"
#include "diagnostics/support.hpp"

namespace kestrane::diagnostics {

framework::App app() {
    framework::App a;
    a.name = APP_LABEL;
    a.depends_on = {"settings", "admin_events", "auditlogger", "organization", "server",
                    "camera",   "webservice",   "failover",    "domain",       "options"};
    a.verbose_name = "Diagnostics";
    a.api = [](framework::rest::ApiRouter& router) {
        register_settings_api(router);
        register_status_api(router);
        register_diagnostics_api(router);
    };
    a.menu = {{.label = "Diagnostics",
               .route = "supportbundles",
               .menu_item_id = "menu-diagnostics",
               .icon = "life-preserver",
               .order = 95,
               .admin_only = true,
               .root_admin_only = true}};
    a.pages = [](framework::SiteContext& site) {
        add_logs_redirect(site.app.router());
        add_support_pages(site.app.router());
    };
    return a;
}

}  // namespace kestrane::diagnostics
