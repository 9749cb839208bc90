#include "dashboard/app.hpp"

#include "dashboard/alerts.hpp"

namespace kestrane::dashboard {

framework::App app() {
    framework::App a;
    a.name = "dashboard";
    a.depends_on = {"server", "event"};
    a.verbose_name = "Dashboard";
    a.pages = [](framework::SiteContext&) { install_alert_selection(); };
    return a;
}

}  // namespace kestrane::dashboard
