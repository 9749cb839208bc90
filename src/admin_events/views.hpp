// The pages of the administrative events, for superusers only: the list of every event with its
// acknowledge and unacknowledge pages, the event's detail page (the single-page application over
// the REST API), and the list of the requesting user's alerts with single and bulk
// acknowledgement, single and bulk deletion and their undo.
//
// State changes only on POST with the CSRF token; a GET of an action answers the confirmation
// page, which posts back to the same address. Declared once at start-up and then shared
// read-only by every request thread.
#pragma once

#include <memory>
#include <string>

#include "framework/app/app.hpp"
#include "framework/db/query.hpp"
#include "framework/http/application.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::admin_events {

// The event list page (route "listadminevents") and the alert list page ("listadminalerts"),
// and the same lists rendered as the fragments their pages refresh periodically.
std::shared_ptr<const framework::tables::ReportListView> AdminEventListView();
std::shared_ptr<const framework::tables::ReportListView> AdminAlertListView();
std::shared_ptr<const framework::tables::ReportListView> AdminEventRefresh();
std::shared_ptr<const framework::tables::ReportListView> AdminAlertRefresh();

// The preference panels: the event list's by column priority; the alert list's with the four
// display types. Rows per page 10, 25, 50 or 100.
framework::tables::PreferenceFormSpec AdminEventListPreferencesForm();
framework::tables::PreferenceFormSpec AdminAlertListPreferencesForm();

// The alerts `alerts` narrowed by an alert display type: 1, 2 and 3 keep those whose event is
// not acknowledged (administrative events have no end), 4 keeps all, any other none.
framework::db::QueryCore alerts_of_display_type(framework::db::QueryCore alerts,
                                                std::int64_t display_type);

// Adds every page above to `app`, guarded by super_required towards `login_url`.
void install_pages(framework::http::Application& app,
                   const std::string& login_url = "/accounts/login/");

// The module's pages and menu entries on its descriptor.
void declare_web(framework::App& a);

}  // namespace kestrane::admin_events
