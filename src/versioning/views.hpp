// The catalogue's pages, for root administrators only (everybody else is sent to the login
// page): the available-updates list ("availableupdateslist/") and its polled partial
// ("availableupdateslistrefresh/"), a version's page ("availableupdate/<id>/"), removing a
// version and undoing that ("removeversion/<id>/", "undoremoveversion/<id>/", each asking to
// confirm on GET and acting only on a POST with the CSRF token), and the manifest page
// ("updatemanifest/": a GET shows the upload form, a POST with the token reads the upload or
// starts a refresh from the published manifest).
//
// Installed once at start-up; the pages are then shared read-only by every request thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/http/application.hpp"
#include "framework/http/request.hpp"

namespace kestrane::versioning {

inline constexpr const char* UPDATE_MANIFEST_ROUTE = "updatemanifest";
inline constexpr const char* AVAILABLE_UPDATES_REFRESH_ROUTE = "availableupdateslistrefresh";
inline constexpr const char* REMOVE_VERSION_ROUTE = "removeversion";
inline constexpr const char* UNDO_REMOVE_VERSION_ROUTE = "undoremoveversion";

void install_pages(framework::http::Application& app,
                   const std::string& login_url = "/accounts/login/");

// The lists of the recorders or gateways running one version, added to that version's page:
// called with the request, the version's product and id, and the page's variables. Filled by the
// dashboard; without it the page shows the count of servers running the version only.
using VersionListsHook = std::function<void(framework::http::Request&, std::int64_t product_id,
                                            std::int64_t version_id, nlohmann::json& vars)>;
void set_version_lists_hook(VersionListsHook hook);

// Sends every request for one of these pages that is not a root administrator's to the login
// page (with the page as the next address); passes other requests on.
framework::http::Middleware root_administrators_only(std::string login_url = "/accounts/login/");

// The page variable "VERSION": `version`, or in debug mode "dev-" and the current time in
// seconds (so that the browser fetches the static files again).
framework::http::Application::ContextProcessor versioning(std::string version, bool debug);

}  // namespace kestrane::versioning
