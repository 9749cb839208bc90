#include "dashboard/app.hpp"

#include "dashboard/alerts.hpp"
#include "event/tags.hpp"

namespace kestrane::dashboard {

framework::App app() {
    framework::App a;
    a.name = "dashboard";
    a.depends_on = {"server"};
    a.verbose_name = "Dashboard";
    a.pages = [](framework::SiteContext& site) {
        install_alert_selection();
        event::add_tag_libraries(site.app.engine());
    };
    return a;
}

}  // namespace kestrane::dashboard
