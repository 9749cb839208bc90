// Talking to the hosted dynamic-DNS service, two ways:
// - the request message any process sends to the web worker's listener, whose worker hands the
//   request objects to RaruduVEWebWorker: the requests leave on the process's outbound request
//   pool and their outcome is written to the server rows (host-name row, dynamic-DNS state);
// - the blocking exchange of the server pages and the REST API, which must tell the
//   administrator at once whether a name was taken.
//
// Every call is one POST of one JSON request object to RARUDUVE_URL; the reply's "ACTION"
// object carries "RESULT", "ERRORCODE" and "ERRORSTRING". "server_id" is this system's own key
// and is never part of a body sent to the service. HTTPS peers are verified against the trust
// store of the outbound requests (utils::set_external_request_ca_file).
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleethost/names.hpp"
#include "messaging/site_registry.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/models.hpp"
#include "utils/external_request.hpp"

namespace kestrane::server::dynamicdns {

// The site name of the web worker's dynamic-DNS request listener.
inline constexpr const char* DDNS_SERVER_NAME = fleethost::WEB_WORKER_SITE_NAME;
// How long a sender waits for the web worker's listener to answer.
inline constexpr int DDNS_MESSAGE_WAIT_MS = 1000;
// The time limit of a blocking exchange with the hosted service.
inline constexpr long RARUDUVE_BLOCKING_TIMEOUT_MS = 10000;

// Dynamic-DNS states of a server (its ddnsStatus).
inline constexpr std::int64_t DDNS_NOT_CONFIGURED = 1;
inline constexpr std::int64_t DDNS_ERROR = 2;
inline constexpr std::int64_t DDNS_PENDING = 3;
inline constexpr std::int64_t DDNS_VERIFIED = 4;

struct DDNSWebWorkerActionTypes {
    static constexpr const char* create = "CREATE";
    static constexpr const char* delete_ = "DELETE";
    static constexpr const char* rolloff = "Rolloff";
};
struct DDNSRequestAttrs {
    static constexpr const char* mac = "mac";
    static constexpr const char* action = "action";
    static constexpr const char* domain = "customDomainName";
    static constexpr const char* url = "targetURL";
    static constexpr const char* ip = "ipAddress";
};
struct DDNSResponseAttrs {
    static constexpr const char* result = "RESULT";
    static constexpr const char* err_code = "ERRORCODE";
    static constexpr const char* err_string = "ERRORSTRING";
};

// The one test of a reply's "ACTION" object that the pages, the log line, the clean-up of
// removed servers and the asynchronous outcome share: an "ERRORCODE" that is absent, null,
// empty, zero or the text "None", and an "ERRORSTRING" that is the text "NONE" (any case).
// Anything that is not an object is not accepted.
bool is_raruduve_reply_accepted(const nlohmann::json& action);

// Sends `message` (a list of request objects) to the listener registered under
// DDNS_SERVER_NAME and waits up to 1000 ms; returns the reply, an empty object when none came
// (no listener: logged by the client). Reading the site table goes through `db` (its errors
// propagate); sending never throws.
nlohmann::json send_msg_to_web_worker(const nlohmann::json& message,
                                      const messaging::SessionProvider& db,
                                      const std::string& secret,
                                      std::shared_ptr<spdlog::logger> logger = nullptr);

// Blocking POST of `request` (without any "server_id") to RARUDUVE_URL with a time limit of
// 10 s. With a logger, first logs at info level the request's "customDomainName" and "action".
// Returns the reply's "ACTION" object, or {"RESULT": 1, "ERRORSTRING": the HTTP status code}
// when the reply is not a JSON object holding an "ACTION" object. Throws
// utils::ExternalRequestError when the service cannot be reached, the TLS peer is not trusted
// or the time limit passes.
nlohmann::json send_request_to_raruduve(const nlohmann::json& request,
                                        const std::shared_ptr<spdlog::logger>& logger = nullptr);

// send_request_to_raruduve of {"customDomainName": hostname, "action": "DELETE"}.
nlohmann::json delete_raruduve_hostname(const std::string& hostname,
                                        const std::shared_ptr<spdlog::logger>& logger = nullptr);

// The server rows whose host-name row has that domain: live ones when `live`, else removed
// ones; ordered by id.
std::vector<Server> get_servers_with_hostname(const std::string& hostname, bool live,
                                              const RunDbQuery& run_db_query);

// Logs one exchange: with a non-empty reply, at info level "Success {server_identifier},
// Request params: {params}" when it is accepted, else at error level
// "Failed {errorCode}:{errorMsg} Request params: {params}"; with an empty or missing reply, at
// warning level "No response found. {params}". `params` is the request's JSON text.
void log_raruduve_request(const nlohmann::json& request,
                          const std::shared_ptr<spdlog::logger>& logger,
                          const std::string& server_identifier, const nlohmann::json& reply);

// The blocking registration of the server pages and the REST API. A removed server that still
// holds the name is dealt with first: the name is deleted at the service and, when that reply
// is accepted, every removed server holding it is unlinked from its row. Then the name is
// registered ({"mac", "customDomainName", "ipAddress"} with a MAC, {"targetURL": this
// system's address, "customDomainName"} without) and the reply's "ACTION" object returned.
// Throws what send_request_to_raruduve throws; database errors propagate.
nlohmann::json validate_and_set_server_hostname_on_raruduve(
    const std::string& address, const std::string& hostname, const std::optional<std::string>& mac,
    const std::shared_ptr<spdlog::logger>& logger, const RunDbQuery& run_db_query);

// Asks the connectivity checker to validate recorders (a list of {"address", "port", ...});
// returns its reply (a list in request order, each with "name"), or an empty value when it
// did not answer. Blocks up to the checker's own time limit.
using ConnectivityCheck = std::function<nlohmann::json(const nlohmann::json& items)>;
// The connectivity checker reached through the site table with the installation secret.
ConnectivityCheck default_connectivity_check(RunDbQuery run_db_query, std::string secret,
                                             std::shared_ptr<spdlog::logger> logger);

// The asynchronous sender of the web worker's dynamic-DNS thread.
//
// process_new_request may be called from one thread at a time (the worker's). The requests
// leave on the outbound request pool, whose two threads run their reply callbacks; the
// connectivity check of a registration's outcome, which blocks for up to 20 s, runs on a
// thread of this sender's own so that it never holds that pool. Each outcome writes only the
// host-name link and the dynamic-DNS state of one live server row. Callbacks may outlive the
// sender: they keep what they need.
class RaruduVEWebWorker {
  public:
    // `connectivity_check` validates a registered recorder (default: the connectivity checker
    // through the site table, which then needs `secret`).
    RaruduVEWebWorker(std::shared_ptr<spdlog::logger> logger, RunDbQuery run_db_query,
                      std::string secret = {}, ConnectivityCheck connectivity_check = {});
    ~RaruduVEWebWorker();
    RaruduVEWebWorker(const RaruduVEWebWorker&) = delete;
    RaruduVEWebWorker& operator=(const RaruduVEWebWorker&) = delete;

    // For each request object in order: a registration (no "action", or any action but
    // "DELETE") without "customDomainName" is skipped; a name that does not end with the zone is
    // completed as a label (an error is logged and the object skipped); then
    // enqueue_item_request. Database errors of the completion propagate.
    void process_new_request(const nlohmann::json& requests);
    // Sends a copy of the object (without "server_id") to the service; returns at once.
    void enqueue_item_request(const nlohmann::json& request, const std::string& action);
    // The callbacks of one request: for a registration, gets or creates the host-name row of the
    // name now (named after the object's "mac"); takes "server_id" out of `request` and keeps it.
    std::pair<utils::ReplyCallback, utils::FailureCallback> make_response_handlers(
        nlohmann::json& request, const std::string& action);

    // Blocks until every outcome handed to the sender's own thread has been written (tests,
    // orderly shutdown). The requests still on the outbound pool are not waited for.
    void drain_verifications();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrane::server::dynamicdns
