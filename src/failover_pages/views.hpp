// The failover pages: the group list, detail (with its refreshed parts), add, edit and delete,
// the manual failover pop-up, failback scheduling and the data-restore dialog data, declared on
// the model-page layer, and what they show of a group's protected servers and spares.
//
// Declarations are made at start-up and then shared read-only by every request thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "framework/app/app.hpp"
#include "framework/http/application.hpp"

namespace kestrane::failover {

namespace http = framework::http;

// Declares the row scopes of the records the pages serve: groups are site-wide (their members
// are narrowed to the viewer's recorders), failover logs follow the protected server's scope.
void declare_page_scopes();
// Adds the pages to `app`.
void install_pages(http::Application& app, const std::string& login_url = "/accounts/login/");
// Fills the failover app's scopes, pages and menu entry.
void declare_web(framework::App& a);

// The protected servers of the group the request's user may see, ordered by error status,
// warning status, status name and name, five to the page ("page" of the query): keys
// "protectedservers", "totalprotected", "protectedstart", "protectedend", "failovergroupid".
nlohmann::json getfailoverservercontext(http::Request& request, std::int64_t group_id);
// The group's live spares the request's user may see, in the same order and pages: "spares",
// "totalspares", "sparesstart", "sparesend", "failovergroupid", "spare_details" (every spare's
// name, slug, status and data-restore context) and "display_data_restore_menu".
nlohmann::json getfailoversparecontext(http::Request& request, std::int64_t group_id);

}  // namespace kestrane::failover
