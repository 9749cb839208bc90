// Version updates scheduled for web-service gateways: the version choices (downgrades left out),
// the single-gateway and bulk forms with their saves, the upcoming gateway updates list with its
// partial, the detail page, removal and undo of one update, and the bulk removal of the listed
// updates with its undo.
//
// The pages are declarations on the model-page layer and the list-page framework, installed once
// at start-up and shared read-only by the request threads afterwards. Every gateway and update a
// page reads is narrowed by the declared row scopes (the user's visible gateways). A form belongs
// to one request and is not copyable; the free functions run on the calling thread's session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http/application.hpp"
#include "framework/tables/tables.hpp"
#include "scheduling/choices.hpp"
#include "scheduling/forms.hpp"
#include "versioning/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::webservice {

inline constexpr const char* CONNECTED_STATE_TEXT =
    "Web service must be in a connected state to schedule a version update";
inline constexpr const char* GATEWAY_BULK_SUCCESS_TEXT =
    "Successfully scheduled version updates for all selected webservices";
inline constexpr const char* GATEWAY_BULK_NONE_TEXT =
    "No server version updates scheduled for any of the selected webservices";
inline constexpr const char* GATEWAY_BULK_PARTIAL_TEXT =
    "Unsuccessful in scheduling a version update for {}";
inline constexpr const char* GATEWAY_NOTHING_SELECTED_TEXT = "No server selected";
inline constexpr const char* GATEWAY_VERSION_LABEL = "Version to schedule";
inline constexpr const char* GATEWAY_SERVERS_LABEL = "Web services to schedule";
inline constexpr const char* GATEWAY_NO_VERSION_TEXT = "Select a valid version.";
inline constexpr const char* GATEWAY_NONE_VISIBLE_TEXT = "No selected web services to schedule.";
inline constexpr const char* GATEWAY_NOT_VISIBLE_LOG_TEXT =
    "User does not have permission to view server with id ";
// The lead time of a scheduled gateway update.
inline constexpr int SCHEDULING_BUFFER_SECONDS = 120;

inline constexpr const char* UPCOMING_WEBSERVICE_ACTIONS_ROUTE = "upcomingwebserviceactionslist";
inline constexpr const char* UPCOMING_WEBSERVICE_ACTIONS_REFRESH_ROUTE =
    "upcomingactionslistrefresh";
inline constexpr const char* ADD_ZQWEB_UPDATE_POPUP_ROUTE = "addscheduledzqwebversionupdatepopup";
inline constexpr const char* EDIT_ZQWEB_UPDATE_POPUP_ROUTE = "editscheduledzqwebversionupdatepopup";
inline constexpr const char* EDIT_ZQWEB_UPDATE_ROUTE = "editscheduledzqwebversionupdate";
inline constexpr const char* BULK_ZQWEB_UPDATE_ROUTE = "bulkscheduledzqwebversionupdate";
inline constexpr const char* ZQWEB_UPDATE_DETAIL_ROUTE = "webservicescheduledupdatedetail";
inline constexpr const char* UNSCHEDULE_ZQWEB_UPDATE_ROUTE = "unschedulezqwebupdate";
inline constexpr const char* UNDO_ZQWEB_UPDATE_ROUTE = "undodeletezqwebversionupdate";
inline constexpr const char* BULK_REMOVE_ZQWEB_UPDATES_ROUTE =
    "bulkremovewebserviceupcomingactions";
inline constexpr const char* UNDO_BULK_REMOVE_ZQWEB_UPDATES_ROUTE =
    "undobulkremovewebserviceupcomingactions";

// The choices left once downgrades from `current` (a version name such as "22.3.105.1") are
// removed, in their order: a choice goes when its first three numbers are the current
// version's, or when, over the first n - 1 parts of the current version's n, the first part that
// differs is lower in the first or second place, or lower in the third place within the same
// hundred. A "Recommended" choice is judged by its label without " (Recommended)". A version
// that does not read as numbers joined by "." is kept (nothing to compare).
std::vector<scheduling::VersionChoice> remove_downgrade_versions(
    const std::string& current, std::vector<scheduling::VersionChoice> choices);

// Whether a platform name makes a platform usable: not empty and not "unknown" (any case).
bool usable_platform_name(const std::string& name);

// The platform of each gateway of `ids`: that of the product version of its first link (lowest
// link id); gateways without a link are absent. One statement.
std::map<std::int64_t, versioning::Platform> gateway_platforms(
    const std::vector<std::int64_t>& ids, db::Database& d = db::Database::get());

// The live web-service versions of `platform` that have a name and a download link, by id.
std::vector<versioning::ProductVersion> gateway_candidate_versions(
    std::int64_t platform, db::Database& d = db::Database::get());

// The version choices of the bulk form over the offered gateways' usable platforms: the names
// of each platform's live web-service versions with a name and a download link, narrowed to
// those every platform offers (a platform whose set would leave nothing starts the set again),
// through the choice builder with the first live recommended web-service version. Values are
// version names ("Recommended" for the recommended one).
std::vector<scheduling::VersionChoice> bulk_version_choices(const std::vector<Webservice>& offered,
                                                            db::Database& d = db::Database::get());

// What a bulk run did: the gateways chosen and those scheduled, in address order.
struct GatewayBulkOutcome {
    std::vector<Webservice> selected;
    std::vector<Webservice> scheduled;
};

// What a bulk run schedules.
struct GatewayBulkRequest {
    std::vector<Webservice> offered;  // the user's visible live gateways
    std::set<std::string> selected;   // their slugs as posted
    std::string version;              // a version name, or "Recommended"
    db::DateTime when{};
    std::string notes;
    std::string username;
};

// In one transaction: an action of type 4 and an update for every selected offered gateway, in
// address order, that is running, has a usable platform and a live web-service version of the
// chosen name (for "Recommended": the version of its platform flagged recommended) with a
// download link. Actions go in one batch, then the updates in one. Nothing stays of a run that
// fails; database errors propagate.
GatewayBulkOutcome schedule_gateway_updates(const GatewayBulkRequest& run,
                                            db::Database& d = db::Database::get());

// The bulk popup's reply: {"form_is_valid": 1, "status", "message"}: -1 and
// GATEWAY_NOTHING_SELECTED_TEXT without a selection, 1 and the success text when every
// selected gateway was scheduled, -1 and the none text when none was, else 0 and the partial
// text naming the others by address (more than four: "<n> out of <m> servers").
nlohmann::json gateway_bulk_outcome_reply(const GatewayBulkOutcome& outcome);

// The single-gateway form: the scheduling fields and "version" (label GATEWAY_VERSION_LABEL,
// not required) over the gateway's candidate versions of its usable platform without the
// downgrades from its current version. Invalid when the value names no choice
// (GATEWAY_NO_VERSION_TEXT) and, on an edit, when the gateway is not running
// (CONNECTED_STATE_TEXT, form-wide).
class WebserviceScheduledVersionForm : public scheduling::ScheduledItemBaseForm {
  public:
    WebserviceScheduledVersionForm(const framework::http::Request& request, Webservice gateway,
                                   const WebserviceScheduledUpdate* instance = nullptr,
                                   std::optional<std::int64_t> version_id = std::nullopt);

    bool is_valid();
    // After a valid bind, in one transaction: the action (type 4, the later of the form's time
    // and now plus the lead time, the notes, no recurrence), then the update.
    WebserviceScheduledUpdate save(db::DateTime now = db::now());
    // Saves and answers {"status": 1, "message": "Version update scheduled to be applied on
    // <time> (<a href="<remove>">unschedule</a>)"}.
    nlohmann::json get_valid_json_response();
    // "server_platform_found", "versions_exist", "isWebservice", "server".
    void add_context(nlohmann::json& vars) const;

    const Webservice& gateway() const { return gateway_; }
    const std::vector<scheduling::VersionChoice>& version_choices() const { return choices_; }
    // The version id the posted value stores, or nothing.
    std::optional<std::int64_t> resolve_version(const std::string& value) const;

  private:
    const framework::http::Request* request_;
    Webservice gateway_;
    std::optional<WebserviceScheduledUpdate> row_;
    bool platform_found_ = false;
    std::vector<versioning::ProductVersion> candidates_;
    std::vector<scheduling::VersionChoice> choices_;
};

// The bulk form (the recorders' BaseScheduledBulkForm with gateways in place of recorders):
// "server" (label GATEWAY_SERVERS_LABEL, the offered gateways by address, the
// preselected ones initially chosen), the scheduling fields and "serverVersion" (label
// GATEWAY_VERSION_LABEL) over bulk_version_choices. Invalid when no offered gateway was chosen
// (GATEWAY_NONE_VISIBLE_TEXT on "server") or the version names no choice.
class ScheduledZqWebVersionUpdateBulkForm : public scheduling::ScheduledItemBaseForm {
  public:
    ScheduledZqWebVersionUpdateBulkForm(const framework::http::Request& request,
                                        std::vector<Webservice> offered,
                                        std::vector<Webservice> preselected);
    bool is_valid();
    GatewayBulkOutcome save(db::DateTime now = db::now());
    void add_context(nlohmann::json& vars) const;

  private:
    std::vector<Webservice> offered_, preselected_;
    std::vector<scheduling::VersionChoice> choices_;
    bool platform_found_ = false;
    bool versions_exist_ = false;
};

// The list-preference form of the upcoming gateway updates list.
framework::tables::PreferenceFormSpec UpcomingWebserviceActionsForm();

// The upcoming gateway updates list: the live updates of the user's visible gateways whose
// action is live, by action status, action time and gateway address, with action, type, status,
// gateway and version loaded.
std::shared_ptr<framework::tables::ReportListView> UpcomingWebserviceActionsListView();

// The list's polled partial: the same rows as `list`.
std::shared_ptr<framework::tables::ReportListView> UpcomingWebserviceActionsRefresh(
    const framework::tables::ReportListView& list);

// Restores, among the user's visible gateway updates, those removed within one second from
// `removal` (and their actions, removed in that same window); other kinds' actions stay removed.
// Returns the updates restored.
long long undo_bulk_remove_gateway_updates(const framework::http::Request& request,
                                           db::DateTime removal);

// Declares the row scope of gateway updates: those of the user's visible gateways.
void declare_scheduled_update_scopes();

// Installs the scheduling pages under "webservice/": the create popup
// (WebserviceScheduledVersionPopupCreateView: the gateway of "serid" among the visible live ones,
// else the error logged and 403), the edit pages over the visible live update of the action's
// slug (WebserviceScheduledVersionBaseUpdateView: the full page
// WebserviceScheduledVersionUpdateView and the popup WebserviceScheduledVersionPopupUpdateView),
// the bulk popup (ScheduledZqWebVersionUpdateBulkCreateView over the visible live gateways, those
// the gateway list shows with the request's filters preselected), the detail page with its removal
// and undo (WebserviceScheduledUpdateDetailView), the upcoming list and its partial, its bulk
// removal (WebserviceScheduledActionBulkDeleteView) and the undo of that
// (WebserviceScheduledActionUndoBulkDeleteView, undo_bulk_remove_gateway_updates).
void install_scheduled_update_pages(framework::http::Application& app,
                                    const std::string& login_url = "/accounts/login/");

}  // namespace kestrane::webservice
