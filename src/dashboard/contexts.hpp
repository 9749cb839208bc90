// The context builders the dashboard, its partial refresh pages and the detail pages share:
// paged tables of the user's recorders, web-service gateways and cameras, the user's recorder
// and camera alerts as a list or a chart, the fleet health counts and the three header
// contexts (service health, new system messages, the next self-update).
//
// Every builder reads through the declared row scopes, as SQL conditions: no list of visible
// identifiers is read into the process, and the number of statements does not grow with the
// fleet. Builders are stateless and safe from any request thread; the alert builders write the
// user's profile when the request changes a preference (last writer wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "organization/models.hpp"

namespace kestrane::dashboard {

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;

// Alert display preferences and the titles of their recorder and camera alert tables; a
// preference outside the first three keys selects all alerts and the titles of "all".
const std::map<std::string, std::string>& SERVER_ALERT_TYPE_PRETTY_NAME();
const std::map<std::string, std::string>& CAMERA_ALERT_TYPE_PRETTY_NAME();
// The title of `preference` in one of the maps above.
const std::string& alert_title(const std::map<std::string, std::string>& names,
                               const std::string& preference);

// The services the health header names (rows of the service liveness table).
inline constexpr std::int64_t MAIN_IMPORTER_ID = 1;
inline constexpr std::int64_t EMAIL_SERVICE_ID = 1000000;
inline constexpr std::int64_t ROLLOFF_SERVICE_ID = 1000001;
inline constexpr std::int64_t INSPECTION_SERVICE_ID = 1000003;
inline const std::vector<std::int64_t> IMPORTANT_IMPORTER_IDS = {
    MAIN_IMPORTER_ID, EMAIL_SERVICE_ID, ROLLOFF_SERVICE_ID, INSPECTION_SERVICE_ID};
// A service is in contact while its last activity is younger than this; the roll-off runs
// daily and has its own.
inline constexpr std::chrono::seconds SERVICE_CONTACT_THRESHOLD{60};
inline constexpr std::chrono::hours ROLLOFF_CONTACT_THRESHOLD{30};

// An id parameter of a partial ("serverid", "groupid"): nothing when absent or empty (and, where
// `none_text` is set, for the text "None"); the whole number otherwise. Throws http::BadRequest
// (400) for anything else, so that a mistyped address is the caller's error, not the server's.
std::optional<std::int64_t> id_parameter(const http::Request& request, const std::string& name,
                                         bool none_text = false);

// The request's live user; throws http::PermissionDenied for a request without one.
organization::EnterpriseUser request_user(const http::Request& request);

// Checks that `group_id` is among the user's visible groups (one statement); throws
// http::NotFound (404) otherwise, a missing group included.
void require_visible_group(const organization::EnterpriseUser& user, std::int64_t group_id);

// getservercontext: one page of the live recorders the user sees (in `group_id` only when given,
// after require_visible_group), errors first, then warnings, attached before detached, then by
// status name and name. `filters` may hold "webservice_id" (the gateway's id) and
// "productVersions" (comma-separated product version ids), each applied when non-empty, and is
// copied into the context. Keys "servers", "totalservers", "serverstart", "serverend",
// "is_leaf_group" (the user's own group has no child groups), "groupid" (the given group or the
// user's own).
nlohmann::json getservercontext(const http::Request& request,
                                std::optional<std::int64_t> group_id = std::nullopt,
                                const nlohmann::json& filters = nlohmann::json::object());

// getwebservicecontext: the same for the live web-service gateways the user sees (in the group:
// those of its recorders), errors first, then warnings, status name and address. Keys
// "webservices", "totalwebservices", "webservicestart", "webserviceend", "is_leaf_group",
// "groupid", plus the filter entries ("productVersions": comma-separated product version ids).
nlohmann::json getwebservicecontext(const http::Request& request,
                                    std::optional<std::int64_t> group_id = std::nullopt,
                                    const nlohmann::json& filters = nlohmann::json::object());

// getcameracontext: one page of the cameras of live recorders the user sees (of `server_id`
// when given), in the recorders' order. Keys "cameras", "totalcameras", "camerastart",
// "cameraend", "serverid" when given.
nlohmann::json getcameracontext(const http::Request& request,
                                std::optional<std::int64_t> server_id = std::nullopt);

// The dashboard page's camera table: getcameracontext without a recorder. Its count of the
// cameras by status also gives their health sums, which it keeps on the request: the header's
// health counts of the same request (add_server_and_camera_health_to_context) take them from
// there instead of counting the cameras again.
nlohmann::json getdashboardcameracontext(http::Request& request);
// The same for the dashboard page's recorder table: getservercontext without a group or
// filters, keeping the recorders' health sums on the request.
nlohmann::json getdashboardservercontext(http::Request& request);

// getservereventcontext / getcameraeventcontext: one page of the events the user sees (events
// of live recorders and visible cameras), of the recorder or camera when given, newest start
// first. Keys "serverevents", "totalserverevents", "servereventstart", "servereventend" and
// "serverid" when given (camera: "cameraevents", ... and "cameraid"); each event carries its
// type under "serverEventType" / "cameraEventType" as the event table tags read it.
nlohmann::json getservereventcontext(const http::Request& request,
                                     std::optional<std::int64_t> server_id = std::nullopt);
nlohmann::json getcameraeventcontext(const http::Request& request,
                                     std::optional<std::int64_t> camera_id = std::nullopt);

// getcommentcontext: one page of the comments `user_id` wrote on recorder events and camera
// events the requesting user sees, merged newest first. Throws http::NotFound without a user id
// or for a user whose row the requesting user does not see. Keys "comments", "totalcomments",
// "commentstart", "commentend", "userid". Four statements at most (two counts, two pages).
nlohmann::json getcommentcontext(const http::Request& request, std::optional<std::int64_t> user_id);

// getservercompatibilitycontext: one page of the failover compatibility of one side of a
// failover group: with `member_id` (a protected member's row; the query's "fgserverid" wins over
// both ids) the issues of that member by spare, with `spare_id` (the spare's recorder; the
// query's "fgspareid" next) the spare's issues by protected member. Before them come the
// unsynchronised failover ownership conflicts of `server_id` (the query's "serverid" wins) when
// the user sees that recorder. Throws http::NotFound without either id, and
// http::PermissionDenied (403) when the user does not see a live recorder of that member or that
// spare. Keys "issues" (each with "kind" "ownership" or "issue"), "totalissues", "issuesstart",
// "issuesend", "fgserverid", "fgspareid".
nlohmann::json getservercompatibilitycontext(const http::Request& request,
                                             std::optional<std::int64_t> member_id,
                                             std::optional<std::int64_t> spare_id,
                                             std::optional<std::int64_t> server_id = std::nullopt);

// getusercontext: one page of the live users visible from `group_id` (its subtree, after
// require_visible_group), holding the role `role_id` in a membership when given, by last name,
// first name and last login. Throws http::NotFound without a group. Keys "users", "groupid",
// "totalusers", "userstart", "userend".
nlohmann::json getusercontext(const http::Request& request, std::optional<std::int64_t> group_id,
                              std::optional<std::int64_t> role_id = std::nullopt);

// getdomainusercontext: one page of the live users the requester sees who hold an association
// of the directory group `domain_group_id`, by last name, first name and last login; an empty
// context without a group. Keys "users", "groupid" (the directory group's id), "totalusers",
// "userstart", "userend".
nlohmann::json getdomainusercontext(const http::Request& request,
                                    std::optional<std::int64_t> domain_group_id);

// getserverconfigcontext: one page of the saved configurations of `server_id` that the user
// sees, live and not the current one, newest first. Keys "configs", "totalconfigs",
// "configsstart", "configsend", "serverid".
nlohmann::json getserverconfigcontext(const http::Request& request, std::int64_t server_id);

// getuserrolecontext: one page of the live roles assignable in `group_id` (the roles of the
// group and its ancestors, after require_visible_group), predefined ones before editable ones,
// then by name. Throws http::NotFound without a group. Keys "user_roles", "groupid",
// "totaluserroles", "userrolestart", "userroleend".
nlohmann::json getuserrolecontext(const http::Request& request,
                                  std::optional<std::int64_t> group_id);

// getserveralertcontext / getcameraalertcontext: the user's alerts of that kind by the display
// preference (see get_alert_data_pref_and_queryset), as a chart when the user's chart preference
// is set (a "chart" parameter sets it to whether it is "true" and stores it), else as a list
// (newest event first; 5 recorder alerts, 10 camera alerts a page). Chart keys
// "<kind>Jsvars" (JSON text: [type name, total of the events' counts, 0 counted as 1] per event
// type by name), "<kind>AlertChartData" true; list keys "<kind>alerts", "total<kind>alerts",
// "<kind>alertstart", "<kind>alertend"; both "<kind>DataType", "<kind>TypeDisplayName" and
// "<kind>alertspresent" (1 or 0), where <kind> is "server" or "camera" (the chart and title keys
// capitalised: "serverJsvars", "cameraTypeDisplayName").
nlohmann::json getserveralertcontext(const http::Request& request,
                                     organization::UserProfile& profile);
nlohmann::json getcameraalertcontext(const http::Request& request,
                                     organization::UserProfile& profile);

// The health counts over the user's visible live recorders and their cameras, one aggregate
// statement each: "errorServers", "warningServers", "maintenanceServers" (detached),
// "healthyServers" (the count less the three sums), and the same four of cameras. Returns
// `context` with them added.
nlohmann::json add_server_and_camera_health_to_context(const http::Request& request,
                                                       nlohmann::json context);
nlohmann::json add_server_and_camera_health_to_context_for_user(
    const organization::EnterpriseUser& user, nlohmann::json context);

// get_services_health: the last activity of the main importer, the e-mail service and the data
// roll-off service by id, in one statement; a service without a row is left out.
std::map<std::int64_t, db::DateTime> get_services_health(db::Database& d = db::Database::get());

// gethealthcontext: the health counts while the main importer is in contact (active less than
// SERVICE_CONTACT_THRESHOLD ago), else "lastImport" (its last activity, empty without a row);
// "lastEmail" when the e-mail service is out of contact, "lastEmailNotRun" true without its row;
// "lastRolloff" when the roll-off is out of contact (ROLLOFF_CONTACT_THRESHOLD) or has no row
// (then empty). `now` stands for the present (tests).
nlohmann::json gethealthcontext(const http::Request& request,
                                std::optional<db::DateTime> now = std::nullopt);

// getnotificationcontext: "newSystemMessages", the number of system-wide banners created after
// the profile's last view of them (the start of 1970 before the first), and "openMessages", the
// profile's choice to keep the panel open, or, when not and there are new banners, whether one
// of them is Critical or High.
nlohmann::json getnotificationcontext(const http::Request& request,
                                      const organization::UserProfile& profile);

// getselfupdatecontext: {"selfUpdate": the next scheduled self-update of this system, or null}.
nlohmann::json getselfupdatecontext(const http::Request& request);

}  // namespace kestrane::dashboard
