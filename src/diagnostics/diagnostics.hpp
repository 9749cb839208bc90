// Diagnostics bundles: the REST resource through which root administrators have the
// diagnostics service collect recorder, gateway and system logs (SystemDiagnosticViewSet at
// "system/diagnostics"), the messages it sends that service and the error answers of its
// replies.
//
// Every call looks the service's address up afresh and opens its own request socket; nothing is
// shared between calls, so the functions are safe from any request thread.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/http/request.hpp"
#include "framework/rest/router.hpp"

namespace kestrane::diagnostics {

namespace rest = kestrane::framework::rest;
namespace http = kestrane::framework::http;

// The bundle folder inside the media folder.
inline constexpr const char* DIAGNOSTICS_MEDIA_FOLDER = "Diagnostics";
// A first server (or web service) entry with this slug stands for every eligible one the user
// sees.
inline constexpr const char* INCLUDE_ALL_SLUG = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";
// The time format of a range: microseconds and a literal "Z".
inline constexpr const char* DATETIME_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ";
// Include kinds of a server entry.
const std::map<int, std::string>& MAP_METHOD_TO_REQUEST_TYPE();

struct DiagnosticsErrorType {
    int return_code;
    std::string name;
    std::string error_message;  // "{}" stands for the request's slug
    int http_status;
};
const std::vector<DiagnosticsErrorType>& DIAGNOSTICS_REQUEST_ERROR_TYPES();
// The error type of a code, or nothing.
const DiagnosticsErrorType* MAP_DIAGNOSTICS_ERROR_CODE_TO_TYPE(int code);
// The answer of an error: {"details": message} with the type's status ("{}" replaced by
// `slug`).
rest::ApiError diagnostics_error(int code, const std::string& slug = "");

// The message types of the diagnostics service.
namespace DiagnosticsQueueType {
inline constexpr const char* ServerRequestQueue = "server_request_queue";
inline constexpr const char* ServerLogResponseQueue = "server_log_response_queue";
inline constexpr const char* WebserviceRequestQueue = "webservice_request_queue";
inline constexpr const char* EnterpriseLogRequestQueue = "enterprise_log_request_queue";
inline constexpr const char* StatusRequestQueue = "diagnostic_status_request_queue";
inline constexpr const char* StopRequestQueue = "stop_request_queue";
inline constexpr const char* ListRequestQueue = "list_request_queue";
inline constexpr const char* SubmitRequestQueue = "submit_request_queue";
inline constexpr const char* RollOffQueue = "rolloff_queue";
}  // namespace DiagnosticsQueueType

// How the web application reaches the diagnostics service: the address lookup of its site
// name, the installation secret and how long to wait for a reply (2000 ms; the setting
// `_KN_DIAGNOSTICS_REPLY_WAIT_MS` shortens it). The defaults read the site table of the default
// database and the secret of the site folder.
struct DiagnosticsChannel {
    std::function<std::optional<std::string>(const std::string& site)> address_of;
    std::function<std::string()> secret;
    int wait_ms = 0;  // 0: the setting, else 2000
};
void set_diagnostics_channel(DiagnosticsChannel channel);

// DiagnosticsView: sends one message to the service and returns its reply (an empty object
// when none came in time). Throws code 2's answer when the service's site is not registered.
nlohmann::json send_diagnostics_message(const nlohmann::json& message);

// Registers "system/diagnostics" (list, item, create, destroy and the item action "submit"),
// root administrators only.
void register_diagnostics_api(rest::ApiRouter& router);

}  // namespace kestrane::diagnostics
