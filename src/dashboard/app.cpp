/*
 * Builds the module's descriptor as plain data. The work sits in the `pages` callback: run with a
 * site context, it fills the hook for alert deletes, installs the pages on that site's app and
 * adds the tag libraries to its engine.
 */
#include "dashboard/app.hpp"

#include "dashboard/alerts.hpp"
#include "dashboard/tags.hpp"
#include "dashboard/views.hpp"

namespace kestrane::dashboard {

framework::App app() {
    framework::App a;
    a.name = "dashboard";
    a.depends_on = {"server", "camera", "webservice", "options", "event"};
    a.verbose_name = "Dashboard";
    a.description = "The user's recorders, cameras and alerts at a glance.";
    a.pages = [](framework::SiteContext& site) {
        install_alert_selection();
        install_pages(site.app);
        add_tag_libraries(site.app.engine());
    };
    a.menu = {{.section = "Dashboard",
               .label = "Dashboard",
               .route = DASHBOARD_ROUTE,
               .menu_item_id = "menu-dashboard",
               .icon = "speedometer2",
               .order = 0}};
    return a;
}

}  // namespace kestrane::dashboard
