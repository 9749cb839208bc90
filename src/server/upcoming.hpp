// The list of upcoming scheduled actions on recorders: every visible scheduled action of the
// per-recorder kinds (version update, configuration change, maintenance mode, enhanced
// authentication, configuration save) with its status, recorder, time, details, scheduling user,
// type, recurrence and links; its partial, its bulk removal and the undo of that removal.
//
// Declared once at start-up and read-only afterwards; the handlers are safe to call from every
// request thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/http/application.hpp"
#include "framework/tables/tables.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::server {

inline constexpr const char* UPCOMING_SERVER_ACTIONS_REFRESH_ROUTE = "upcomingserveractionsrefresh";
inline constexpr const char* UPCOMING_BULK_REMOVE_ROUTE = "bulkremoveserverupcomingactions";
inline constexpr const char* UPCOMING_BULK_UNDO_ROUTE = "undobulkremoveserverupcomingactions";

// The list page (`UpcomingServerActionsListview`): the table UpcomingServerActionsTable over
// get_visible_scheduled_actions of the per-recorder kinds, ordered by status, time and the
// recorder names of the version-update, configuration-change, maintenance and
// enhanced-authentication children; "details" and "server_name" filter through the children.
std::shared_ptr<framework::tables::ReportListView> UpcomingServerActionsListview();

// Its preference form (the list-preference form over UpcomingServerActionsListPrefs), its
// partial (`UpcomingServerActionsRefresh`, same query), the bulk removal of the rows it lists
// (`ServerScheduledActionsBulkDeleteView`) and the undo of that removal
// (`ServerScheduledActionsUndoBulkDeleteView`: the actions removed within the second of
// "removalDate" that the request sees and the list's filters keep, with their children; a missing
// or malformed time restores nothing).
framework::tables::PreferenceFormSpec UpcomingServerActionsForm();
std::shared_ptr<framework::tables::ReportListView> UpcomingServerActionsRefresh();
std::shared_ptr<framework::tables::BulkDeleteView> ServerScheduledActionsBulkDeleteView();
framework::views::OneClickAction ServerScheduledActionsUndoBulkDeleteView();

// The rows of the list for the request before its filters (also what the REST endpoint of
// upcoming actions lists).
framework::db::QueryCore upcoming_server_actions(framework::http::Request& request);

// The values of the table's computed columns for the actions of `keys`: the recorder name of each
// action's child, the details (version name, configuration name, save name), whether the
// request's user holds the permission of each action's kind (1, else 0; none for a user who is
// not a superuser), and the remove and edit links the user is offered from that permission and
// the action's status. A fixed number of statements per page.
std::map<std::int64_t, framework::db::Value> upcoming_server_names(
    const std::vector<std::int64_t>& keys);
std::map<std::int64_t, framework::db::Value> upcoming_details(
    const std::vector<std::int64_t>& keys);
std::map<std::int64_t, framework::db::Value> upcoming_link_rights(
    const std::vector<std::int64_t>& keys, const framework::http::Request& request);
std::string upcoming_action_links(const framework::db::Row& row,
                                  const framework::http::Request& request);

// Adds the list, its partial, the bulk removal and its undo to `app`.
void install_upcoming_actions_pages(framework::http::Application& app);

}  // namespace kestrane::server
