// The web-service gateway pages: the list (per-user columns and filters, CSV, a partial that the
// list polls), the detail page with the recorders behind the gateway and its partial, the title
// bar's state as JSON, and the edit page of the gateway's address, credentials and notes.
//
// The pages are declarations on the generic model pages; every one reads the gateways through
// Webservice's declared row scope. Installed once at start-up; the handlers are safe to call from
// any request thread.
#pragma once

#include <memory>
#include <string>

#include "framework/forms/forms.hpp"
#include "framework/http/application.hpp"
#include "framework/tables/tables.hpp"
#include "framework/views/model_views.hpp"
#include "webservice/models.hpp"

namespace kestrane::webservice {

namespace http = kestrane::framework::http;
namespace forms = kestrane::framework::forms;

inline constexpr const char* WEBSERVICES_LIST_ROUTE = "webserviceslist";
inline constexpr const char* WEBSERVICES_LIST_REFRESH_ROUTE = "webserviceslistrefresh";
inline constexpr const char* WEBSERVICE_DETAIL_ROUTE = "webservicedetail";
inline constexpr const char* WEBSERVICE_DETAIL_REFRESH_ROUTE = "webservicedetailrefresh";
inline constexpr const char* WEBSERVICE_TITLE_REFRESH_ROUTE = "webservicecontenttitlerefresh";
inline constexpr const char* WEBSERVICE_EDIT_ROUTE = "editwebservice";

// The error both administration fields get when the rule below fails.
inline constexpr const char* BOTH_ADMIN_CREDENTIALS_TEXT =
    "Please Enter both username and password.";

// True when the request's user is a superuser and the gateway is "Running" (status 1): only a
// running gateway can take a scheduled update.
bool show_webservice_schedule_icon(const http::Request& request, const Webservice& gateway);

// The administration rule of the edit form, bound and with its fields cleaned, against the
// gateway as stored: with "checkAdministration" ticked, a gateway without an administrator user
// needs both "adminUsername" and "new_adminPassword" (else both fields get
// BOTH_ADMIN_CREDENTIALS_TEXT), one with an administrator user needs "adminUsername" (else that
// field gets it). Returns whether the form may be saved; adds the errors to `form` otherwise.
bool validate_check_administration(forms::Form& form, const Webservice& stored);

// {"show_schedule": ..., "show_edit": ...} for the gateway of `pages` named by the address
// parameter "slug": both false for a user who is not a superuser and for a slug outside the
// user's visible live gateways; else "show_edit" true and "show_schedule"
// show_webservice_schedule_icon.
http::Response webservice_contenttitle_refresh(const framework::views::ModelPages& pages,
                                               http::Request& request);

// The gateway list: the user's visible live gateways by address, per-user columns and text
// filters (version and platform through the gateway's version links, so that a gateway with two
// links stays one row; each filter logged at debug level), CSV, and the parameters the polled
// partial asks with.
std::shared_ptr<framework::tables::ReportListView> WebserviceListView();
// The list's polled partial: the same rows and filters as `list`, without the page around them.
std::shared_ptr<framework::tables::ReportListView> WebserviceRefresh(
    const framework::tables::ReportListView& list);
// What the detail and edit pages show of `gateway` beside the record: status, version, one page
// of the visible live servers that use it, "show_schedule", and "obj_name". After a refused
// edit it names the gateway as stored, not as typed.
void WebserviceDetailView(http::Request& request, const Webservice& gateway, nlohmann::json& vars);
// The detail page's partial for the gateway named by the address parameter "slug";
// http::ObjectNotFound for one outside the user's visible live gateways.
http::Response WebserviceDetailRefresh(const framework::views::ModelPages& pages,
                                       http::Request& request);
// Sets up the edit page on `pages`: its fields, labels and template, the form's own password and
// administration fields, its checks (validate_check_administration, the unique address and
// user, a non-superuser's form shown again with nothing changed) and the saved text.
void WebserviceUpdateView(framework::views::PagesOf<Webservice>& pages);

// The declaration of the gateway pages (for installing, and for tests that read it).
std::shared_ptr<framework::views::ModelPages> webservice_pages();

// Installs the pages under "webservice/" with their route names. Throws scope::MissingScope when
// Webservice has no declared row scope.
void install_pages(http::Application& app, const std::string& login_url = "/accounts/login/");

}  // namespace kestrane::webservice
