// The dashboard page at the site root and the partial pages that the dashboard, its header and
// the detail pages poll to refresh one table in place. Each partial renders its template with
// the context of the builder the full page uses (contexts.hpp), so a refreshed table is the same
// table.
//
// The routes are a declaration (address, route name, builder, template) installed in one loop;
// they are not model pages, since each context spans several record types. Installed once at
// start-up; the handlers are safe from any request thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http/application.hpp"

namespace kestrane::dashboard {

namespace http = kestrane::framework::http;

inline constexpr const char* DASHBOARD_ROUTE = "dashboard";

// One partial page: its address below the site root, route name, template and context.
struct Partial {
    std::string address;
    std::string route;
    std::string template_name;
    std::function<nlohmann::json(http::Request&)> build;
};
// The partial pages, in route order.
const std::vector<Partial>& partials();

// The dashboard's context: the camera, recorder and both alert tables (one "page" parameter
// pages all four), the tour flags "auto_launch_joyride" and "auto_launch_alerts_joyride" as
// stored, which are then cleared in the profile so that each tour shows once, and the
// fleet-wide "launch_client_url" for a personal computer's browser.
nlohmann::json dashboard_context(http::Request& request);
// The dashboard page ("dashboard.html"); GET only (405 otherwise).
http::Response dashboard(http::Request& request);

// The site root: a POST with "format" = "qlf" is the desktop client's login, any other POST
// answers 400 with an empty body, everything else is the dashboard for logged-in users.
http::Response dashboard_router(http::Request& request,
                                const std::string& login_url = "/accounts/login/");

// Adds the dashboard at the site root (route "dashboard") and the partials, each for logged-in
// users only (others go to `login_url`).
void install_pages(http::Application& app, const std::string& login_url = "/accounts/login/");

}  // namespace kestrane::dashboard
