// The gateway protocol client: the health chain that learns each live gateway's state, address
// and version. A pass only queues requests on the process's outbound request pool
// (utils::make_external_request); the callbacks run on that pool's threads, send the next
// request of their chain themselves and write through the caller's database runner, each
// changing only the fields it sets.
//
// Safe across threads: the callbacks hold copies of what they need and no shared state.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "utils/external_request.hpp"
#include "webservice/models.hpp"

namespace kestrane::webservice {

// The caller's database runner (RunDatabaseQuery): runs the operation on its database,
// retrying as the caller's policy says, and passes on the error when it gives up.
using RunDbQuery = std::function<void(const std::function<void(db::Database&)>&)>;

// The gateway endpoints, appended to a gateway's stored address.
const std::map<std::string, std::string>& CGI_WEB_DICT();
inline constexpr std::int64_t REMOTE_WEBSERVICE_STATUS = 5;
inline constexpr std::int64_t DISCONNECTED_WEBSERVICE_STATUS = 3;
inline constexpr std::int64_t LOCATING_WEBSERVICE_STATUS = 4;
inline constexpr const char* UNKNOWN_STRING = "unknown";
inline constexpr const char* WEB_PRODUCT_NAME = "Quorlen Web Service";

// True when the text begins with four groups of decimal digits, each of the first three followed
// by any one character.
bool is_response_text_a_version(const std::string& text);

// What a gateway's health callbacks need: its id, the address the chain started from and its
// status when the pass read it.
struct GatewayRef {
    std::int64_t id = 0;
    std::string address;
    std::int64_t status_id = 0;
    std::optional<std::string> adminUsername;
    std::optional<std::string> adminPassword;  // enciphered
};

// Sets and stores the gateway's status, and only that field.
void update_webservices_status_id(const RunDbQuery& run_db_query, std::int64_t webservice_id,
                                  std::int64_t status_id);
// "mark disconnected": a gateway whose status is neither 4 nor 3 gets 3.
void check_if_status_not_connected(const RunDbQuery& run_db_query, const GatewayRef& gateway);
// "accept": stores `url` as the address (the stored text stays when `url` is the address the
// pass started from) and `status_id` as the status, when either differs.
void check_if_healthy_status_and_url(const RunDbQuery& run_db_query, const GatewayRef& gateway,
                                     const std::string& url, std::int64_t status_id);
// "record version": the gateway's link to a version of the web-service product is replaced by
// one to the version `version` on platform `platform` (each created when missing). Both come
// from the gateway's answer and are fitted to their columns by the API's rules first: cut to
// the column's length; a version those rules refuse (a line break, NUL, not UTF-8) leaves the
// link as it was, a refused platform is stored as "unknown"; either is logged once.
void set_webservice_product_version(const RunDbQuery& run_db_query, const GatewayRef& gateway,
                                    const std::string& platform, const std::string& version);

using Callbacks = std::pair<utils::ReplyCallback, utils::FailureCallback>;
// The health chain's callback pairs for a request that used `url`, carrying `success_status`.
Callbacks check_health_web_cb(RunDbQuery run_db_query, GatewayRef gateway, std::string url,
                              std::int64_t success_status = REMOTE_WEBSERVICE_STATUS);
Callbacks check_version_web_cb(RunDbQuery run_db_query, GatewayRef gateway, std::string url,
                               std::int64_t success_status = REMOTE_WEBSERVICE_STATUS);
Callbacks remote_restriction_cb(RunDbQuery run_db_query, GatewayRef gateway, std::string url);

// The health pass over every live gateway: an administrator login where both administrator
// credentials are stored, else a health request. Returns once the first requests are queued;
// database failures of the selection propagate.
class ApplyWebInstallers {
  public:
    ApplyWebInstallers(RunDbQuery run_db_query, std::shared_ptr<spdlog::logger> logger)
        : run_db_query_(std::move(run_db_query)), logger_(std::move(logger)) {}
    void start();

  private:
    RunDbQuery run_db_query_;
    std::shared_ptr<spdlog::logger> logger_;
};

// ---- version updates ----

// The time limit of the token login, which blocks the worker thread: long enough for a gateway
// that checks a password slowly, short enough that a cycle of a few gateways stays well inside
// the worker's minute.
inline constexpr long WEB_TOKEN_TIMEOUT_MS = 5000;

// One blocking form-encoded login ("action"="login", "u", "p") at `url`. On a reply with status
// 200 and a true "success": (old token = the member "auth", new token = the header
// "X-Service-Authorization", else "Authorization"), either possibly empty. Any other reply, a
// failure or the time limit give nothing. HTTPS peers are verified against the trust store of
// the outbound requests.
std::optional<std::pair<std::string, std::string>> get_web_token(const std::string& url,
                                                                 const std::string& username,
                                                                 const std::string& password);

// The manifest URL for a site domain: the domain, "/servers/installers/" and "zqFileInfo.txt".
std::string create_local_zqfileinfo_url(const std::string& site_domain);

// What the update callbacks need of a scheduled update: ids, the gateway address, the version
// name and the action's id.
struct UpdateRef {
    std::int64_t id = 0;
    std::int64_t action_id = 0;
    std::string address;
    std::string version;
    std::optional<std::string> adminUsername;
    std::optional<std::string> adminPassword;  // enciphered
};

// Sets the scheduled action's status (only that field) through the runner.
void update_scheduled_action_status_id(const RunDbQuery& run_db_query, std::int64_t action_id,
                                       std::int64_t status_id);

// The update chain's callback pairs.
Callbacks update_check_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery run_db_query,
                          UpdateRef update, std::string token);
Callbacks download_web_installer_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery run_db_query,
                                    UpdateRef update);
Callbacks check_download_status_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery run_db_query,
                                   UpdateRef update, std::string token);
Callbacks apply_web_installer_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery run_db_query,
                                 UpdateRef update);

// The two update passes: each selects the live updates of type 4 that are due, whose gateway is
// "Running" and whose action has the pass's status, earliest first; logs in to each gateway
// (blocking) and queues the pass's request with the token, or fails the action without one.
// Database failures of the selection propagate.
class ReadWorkerDeque {
  public:
    ReadWorkerDeque(RunDbQuery run_db_query, std::shared_ptr<spdlog::logger> logger,
                    std::int64_t action_status)
        : run_db_query_(std::move(run_db_query)),
          logger_(std::move(logger)),
          action_status_(action_status) {}
    virtual ~ReadWorkerDeque() = default;
    void start();

  protected:
    virtual void read_with_token(const std::string& url, const UpdateRef& update,
                                 const std::string& token) = 0;
    virtual void read_without_token(const UpdateRef& update) = 0;
    // Logs the message and the gateway address as an error and fails the action (6).
    void update_status_id(const UpdateRef& update, const std::string& message);

    RunDbQuery run_db_query_;
    std::shared_ptr<spdlog::logger> logger_;
    std::int64_t action_status_;
};

// The update-check pass, for actions in 1 ("Scheduled").
class DownloadWebInstallers : public ReadWorkerDeque {
  public:
    DownloadWebInstallers(RunDbQuery run_db_query, std::shared_ptr<spdlog::logger> logger);

  protected:
    void read_with_token(const std::string& url, const UpdateRef& update,
                         const std::string& token) override;
    void read_without_token(const UpdateRef& update) override;
};

// The download-status pass, for actions in 4 ("Downloading").
class CheckWebHealth : public ReadWorkerDeque {
  public:
    CheckWebHealth(RunDbQuery run_db_query, std::shared_ptr<spdlog::logger> logger);

  protected:
    void read_with_token(const std::string& url, const UpdateRef& update,
                         const std::string& token) override;
    void read_without_token(const UpdateRef& update) override;
};

}  // namespace kestrane::webservice
