// The system's REST API root: the router every module registers its viewsets with, served under
// "api/", with the system's error handling, request checks and documentation schemas.
//
// current_api() is filled by the modules at start-up (one thread) and installed once; from then
// on it is read-only and shared by the request threads.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/rest/router.hpp"

namespace kestrane::api {

namespace rest = framework::rest;
namespace http = framework::http;

// Display formats of dates on the pages (the template date format characters) and the accepted
// text form of date-time form fields.
inline constexpr const char* DATE_FORMAT = "M j, Y";
inline constexpr const char* DATE_WIDGET_FORMAT = "Y-m-j h:i A T";
inline constexpr const char* DATETIME_DISPLAY_FORMAT = "M j, Y, h:i:s a T";
inline const std::vector<std::string> DATE_TIME_INPUT_FORMATS{"%Y-%m-%d %I:%M %p"};

// The time in the site's time zone, written in the date-and-time display format (or the date
// display format).
std::string get_display_datetime_string(std::chrono::system_clock::time_point t,
                                        const std::string& time_zone);
std::string get_display_date_string(std::chrono::system_clock::time_point t,
                                    const std::string& time_zone);

// The status value of a successful JSON action answer.
inline constexpr int SUCCESS_JSON_STATUS = 1;

// The public REST router: every resource below "api/", paths with a trailing slash.
rest::ApiRouter& current_api();

// Registration into current_api. ROUTER is the plain router; BULK_ROUTER (a BulkRouter) also
// maps DELETE on a list address to the viewset's bulk_delete, which must be set.
struct Router {
    bool bulk = false;
    // Registers the viewset under `prefix` (route names "<basename>-list" / "-detail").
    const Router& register_viewset(const std::string& prefix,
                                   std::shared_ptr<const rest::ViewSet> viewset,
                                   std::string basename = "") const;
};
inline constexpr Router ROUTER{false};
inline constexpr Router BULK_ROUTER{true};

// Documentation schema of a backup folder: text whose example is the default backup folder, the
// file URI of "backups/" under the site folder.
nlohmann::json LocationField(const std::filesystem::path& site_root);

// The name of a log bundle made for a request: the host and port of the request's address with
// "." removed and ":" turned into "-" ("system" when there is none), "_", the UTC time as
// "%Y%m%d_%H%M%S-UTC", and "_logs".
std::string get_logs_dir_name(
    const http::Request& request,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What the request's user agent is: a phone, a tablet, a bot, or else a personal computer.
struct UserAgentKind {
    bool is_mobile = false;
    bool is_tablet = false;
    bool is_bot = false;
    bool is_pc() const { return !is_mobile && !is_tablet && !is_bot; }
};
UserAgentKind classify_user_agent(const std::string& user_agent);
// Middleware that leaves the classification of every request in its attribute "user_agent".
http::Middleware user_agent_middleware();
// The classification the middleware left, or a fresh one from the header.
UserAgentKind request_user_agent(const http::Request& request);

// The single-page application: the page "react.html", whose script draws the page for the
// address it was opened at.
http::Response single_page_application(http::Request& request);

// Configures current_api (session and basic authentication through `authenticator`, anyone
// admitted unless a view says otherwise, unexpected failures logged with LogException under
// "json exception handler"), adds the documentation schemas and installs its routes and the
// internal route "jsonexceptionresponse/" into `app`.
void install_api(http::Application& app, std::shared_ptr<const http::Authenticator> authenticator,
                 std::shared_ptr<spdlog::logger> logger);

// The answer of the internal "jsonexceptionresponse/" route: 500 with
// {"detail": "Internal Server Error: <error> ."}, <error> being the "error" query parameter
// reduced to letters, digits, underscores and blanks.
http::Response json_exception_handler(http::Request& request);

// True when `value` is all digits; otherwise logs at info level and throws a validation error
// answered 400 with {"detail": "<value> is not a valid value for <field>. Please enter a valid
// value."}.
bool validate_id_is_num(const std::string& value, const std::shared_ptr<spdlog::logger>& logger,
                        const std::string& field_name);

// Throws a validation error answered 400 {"detail": "the group id (<id>) does not exists."} when
// `group_id` is not among `visible_group_ids`.
void check_if_group_is_visible(std::int64_t group_id,
                               const std::vector<std::int64_t>& visible_group_ids);

// Documentation schema of a schedule type: `id` (integer, optional) and `name` (text, optional).
nlohmann::json ScheduleTypeSwagger();

}  // namespace kestrane::api
