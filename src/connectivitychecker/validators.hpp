// The two validator threads of the connectivity checker and its listener thread.
//
// Each validator takes the requests queued on its inbox (a RequestPayload whose data is the
// item list), checks them and puts the answer list on the request's answer queue. The recorder
// library's callbacks arrive on the ServerValidator's own thread, inside its socket-processing
// step; its probe table and close queue belong to that thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "connectivitychecker/services.hpp"
#include "fleethost/service_thread.hpp"
#include "fleethost/site_listener.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::connectivitychecker {

// `_KN_SERVER_DISCOVERY_TIMEOUT_IN_SECONDS` as a whole number, default 10: how long a recorder
// probe waits for the recorder's discover callback. Read once.
int MAX_VALIDATION_WAIT_IN_SECONDS();

class BaseValidator : public fleethost::ServiceThread {
  public:
    BaseValidator(std::string class_name, std::string inbox,
                  const fleethost::ServiceRecord& record);

  protected:
    // Queued requests, at most 500 and at most as many as the inbox held, by answer queue name
    // (a later request with the same answer queue replaces an earlier one).
    using Requests = std::map<std::string, nlohmann::json>;
    void run_pass() override;
    virtual void validate(Requests requests) = 0;
    // Puts `answer` on the answer queue `location` (nothing when that queue is gone).
    void answer(const std::string& location, const nlohmann::json& answer) const;

  private:
    std::string inbox_;
};

// Probes recorders: opens a connection without logging in and waits for the discover callback,
// which carries the recorder's name.
class ServerValidator : public BaseValidator {
  public:
    static constexpr const char* kName = "ServerValidator";

    // `wait`: the probe limit; MAX_VALIDATION_WAIT_IN_SECONDS when none is given.
    explicit ServerValidator(const fleethost::ServiceRecord& record,
                             std::optional<std::chrono::milliseconds> wait = std::nullopt);
    ~ServerValidator() override;
    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record);

    // Closes the connections of all running probes (their items fail).
    void clean_up();

  protected:
    void validate(Requests requests) override;
    void after_loop() override { clean_up(); }

  private:
    struct Helper {
        nlohmann::json item;
        std::string address;
        std::uint16_t port = 0;
        std::unique_ptr<zqapi::Quorlen> connection;
        std::optional<std::string> name;
        std::optional<std::chrono::steady_clock::time_point> start;
        std::uint64_t id = 0;
    };
    void start_probe(const std::string& location, nlohmann::json item);
    void on_event(Helper& probe, zqapi::ZQAPI_ParamType kind);
    void on_close(Helper& probe);
    void send_ready();

    std::chrono::milliseconds wait_;
    std::deque<std::function<void()>> close_queue_;
    std::map<std::uint64_t, std::unique_ptr<Helper>> probes_;
    std::map<std::string, std::unique_ptr<Response>> answers_;
};

// Probes web-service gateways by their info page, "https" first, then "http".
class WebServiceValidator : public BaseValidator {
  public:
    static constexpr const char* kName = "WebServiceValidator";

    // `ca_file`: a CA bundle trusted instead of the system's (empty: the system's).
    explicit WebServiceValidator(const fleethost::ServiceRecord& record, std::string ca_file = {});
    // The process's validator: trusts what the outbound requests trust
    // (utils::external_request_ca_file, the site's setting).
    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record);

    // The checked copy of one item.
    nlohmann::json check(const nlohmann::json& item) const;

  protected:
    void validate(Requests requests) override;

  private:
    std::string ca_file_;
};

// The service's listener: hands each request to the validator of its type and replies with the
// answer list.
class ConnectivityListener : public fleethost::SiteListenerThread {
  public:
    static constexpr const char* kName = "ConnectivityListener";
    // How long the listener waits for a validator's answer list.
    static constexpr std::chrono::milliseconds kAnswerWait{30000};

    explicit ConnectivityListener(const fleethost::ServiceRecord& record);
    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record);

    // The reply to one request (see services.hpp).
    nlohmann::json handle(const nlohmann::json& request) override;
};

// Logs "Zantor Webservice failed to connect: {exception}; {traceback}" as an error on the
// "webservice" logger (or `logger` when given), for callers of asynchronous requests.
void webservice_exception_handler(const std::string& request, const std::exception& exception,
                                  std::shared_ptr<spdlog::logger> logger = nullptr);

}  // namespace kestrane::connectivitychecker
