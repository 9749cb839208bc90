/*
 * Checks whether recorders and web-service gateways answer on the network and marks each item as
 * success or fail. The listener tests a request's shape, puts its items on the inbox of the
 * matching validator and blocks until the answer list arrives or the wait ends. Gateways are
 * checked one by one with blocking HTTP requests, so their answer is complete within one pass.
 * Recorder probes span passes: one pass opens connections, library callbacks record the outcome,
 * and queued actions then close and release them. The answer queue's name, stored in each probed
 * item, links a probe to its pending answer.
 */
#include "connectivitychecker/validators.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>

#include "utils/external_request.hpp"
#include "utils/logging.hpp"
#include "webservice/models.hpp"

namespace kestrane::connectivitychecker {

namespace {

using nlohmann::json;
namespace db = framework::db;

constexpr std::size_t kMaxRequestsPerPass = 500;
// Order matters: check() stops at the first scheme that succeeds, so a gateway answering on both
// is reported with its https address.
const char* const SCHEME_LIST[] = {"https", "http"};
constexpr const char* kInfoPath = "/service.web/info";
constexpr const char* kDefaultName = "(Name Not Configured)";
// The info page is a small JSON record: a body above this is no gateway's.
constexpr std::size_t kMaxInfoBody = 1 << 20;

// Shared by all validators and never reset, so an erase queued for one id cannot hit a later
// probe.
std::atomic<std::uint64_t> next_probe_id{0};

std::shared_ptr<spdlog::logger> webservice_logger() {
    auto l = spdlog::get("webservice");
    return l ? l : spdlog::default_logger();
}

struct PageReply {
    long status = 0;
    std::string body;
};

// Quiet covers malformed URLs and TLS trouble, which check() passes over without a log line.
// Other, such as a timeout, is logged as an error if the address belongs to a registered gateway.
enum class PageFailure { None, Quiet, Other };

// Returning less than the chunk's size makes libcurl abort with a write error, which get_page
// reports as Other. With 1,048,000 bytes held, a chunk of 576 still fits the limit of 1,048,576
// and one of 577 is refused.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() + size * n > kMaxInfoBody) return 0;
    body->append(data, size * n);
    return size * n;
}

// One GET of the info page with a 1-second limit, verifying the peer's certificate.
PageFailure get_page(const std::string& url, const std::string& ca_file, PageReply& reply,
                     std::string& error) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = "curl_easy_init failed";
        return PageFailure::Other;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Covers the whole transfer, name lookup and connecting included.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
    // Keeps libcurl from using signals for timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    CURLcode rc = curl_easy_perform(curl);
    // A 404 is a completed transfer to libcurl, and redirects are not followed by default, so both
    // arrive as PageFailure::None and the caller must test the status.
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    if (rc == CURLE_OK) return PageFailure::None;
    error = curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return PageFailure::Quiet;
        default:
            return PageFailure::Other;
    }
}

bool is_live_gateway(const std::string& address) {
    return db::nondeleted<webservice::Webservice>()
        .filter("address", db::Value(address))
        .first()
        .has_value();
}

// Lets an item give its port as 8080 or "8080" with the same result; dump() alone would leave the
// quotes around a string.
std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

}  // namespace

int MAX_VALIDATION_WAIT_IN_SECONDS() {
    static const int seconds = [] {
        const char* v = std::getenv("_KN_SERVER_DISCOVERY_TIMEOUT_IN_SECONDS");
        if (!v || !*v) return 10;
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        // The whole text must be a number from 0 to 86399: "15" gives 15, while "15s", "-1" and
        // "86400" give 10.
        return end && *end == '\0' && n >= 0 && n < 86400 ? static_cast<int>(n) : 10;
    }();
    return seconds;
}

// ---- BaseValidator ----

BaseValidator::BaseValidator(std::string class_name, std::string inbox,
                             const fleethost::ServiceRecord& record)
    : ServiceThread(std::move(class_name), record), inbox_(std::move(inbox)) {}

void BaseValidator::run_pass() {
    Requests requests;
    if (auto queue = record().q_registry->get_q(inbox_)) {
        messaging::ForeachItemInQueue(
            *queue,
            [&](const std::any& item) {
                const auto* payload = std::any_cast<messaging::RequestPayload>(&item);
                if (payload) requests[payload->location] = payload->data;
            },
            kMaxRequestsPerPass);
    }
    // Called even when nothing was queued, because ServerValidator needs every pass to drive its
    // sockets, time out probes and send finished answers.
    validate(std::move(requests));
}

void BaseValidator::answer(const std::string& location, const json& answer) const {
    if (auto queue = record().q_registry->get_q(location)) queue->put(std::any(answer));
}

// ---- ServerValidator ----

ServerValidator::ServerValidator(const fleethost::ServiceRecord& record,
                                 std::optional<std::chrono::milliseconds> wait)
    : BaseValidator(kName, ConnectivityQueueType::ServerValidatorQueue, record),
      wait_(wait ? *wait : std::chrono::seconds(MAX_VALIDATION_WAIT_IN_SECONDS())) {}

ServerValidator::~ServerValidator() {
    // Connections closed here run no callbacks into a half-destroyed validator.
    for (auto& [id, probe] : probes_)
        if (probe->connection) probe->connection->CleanUp();
}

std::shared_ptr<workers::WorkerThread> ServerValidator::from_instance(
    const fleethost::ServiceRecord& record) {
    return as_worker(std::make_shared<ServerValidator>(record));
}

// Closing leads to on_close, which fills in the item's result, so send_ready has to come last. A
// probe whose name had already arrived still succeeds.
void ServerValidator::clean_up() {
    std::vector<Helper*> running;
    for (auto& [id, probe] : probes_) running.push_back(probe.get());
    for (Helper* probe : running)
        if (probe->connection) probe->connection->handle_close();
    // Queued actions hold raw probe pointers, so they are dropped before the probes are freed.
    close_queue_.clear();
    probes_.clear();
    send_ready();
}

// Runs inside the connection's own callback, so the close is queued instead of done here. It is
// queued even when reading the name failed: the name stays unset and on_close then fails the item.
void ServerValidator::on_event(Helper& probe, zqapi::ZQAPI_ParamType kind) {
    if (kind != zqapi::ZQAPI_ParamType::Discover) return;
    try {
        probe.name = probe.connection->get_server_name();
    } catch (const std::exception& e) {
        logger()->warn("Server {}:{} sent no name: {}", probe.address, probe.port, e.what());
    }
    Helper* p = &probe;
    close_queue_.push_back([p] {
        if (p->connection) p->connection->handle_close();
    });
}

// Reached from the connection's close callback and directly from start_probe when opening failed.
// Only a received name means success, so a timeout without one ends as Fail.
void ServerValidator::on_close(Helper& probe) {
    // Without a start time the probe is not picked as late again while it waits to be erased.
    probe.start.reset();
    probe.item["name"] = probe.name ? json(*probe.name) : json(nullptr);
    probe.item["action"] = probe.name ? ValidatorStatuses::Success : ValidatorStatuses::Fail;
    const std::string location = probe.item.value("location", std::string());
    auto it = answers_.find(location);
    if (it != answers_.end()) it->second->update(std::any(probe.item));
    logger()->info("Conn closed for Server: {}", probe.item.dump());
    const std::uint64_t id = probe.id;
    // Erasing at once would destroy the connection while its close callback is still running.
    close_queue_.push_back([this, id] { probes_.erase(id); });
}

// The item must be a JSON object, which the listener checks before queuing; setting a member on a
// string or number would throw.
void ServerValidator::start_probe(const std::string& location, json item) {
    auto probe = std::make_unique<Helper>();
    item["location"] = location;
    probe->address = item.contains("address") ? text_of(item["address"]) : std::string();
    const json port = item.value("port", json());
    long long port_number = -1;
    if (port.is_number_integer()) {
        port_number = port.get<long long>();
    } else if (port.is_string()) {
        const std::string t = port.get<std::string>();
        // One to five digits keep stoll from throwing: "8080" passes, "+80" and "123456" leave -1.
        // Five digits can still be too large, as in "70000", so the range is tested again before
        // opening.
        if (!t.empty() && t.size() < 6 && t.find_first_not_of("0123456789") == std::string::npos)
            port_number = std::stoll(t);
    }
    probe->item = std::move(item);
    probe->id = next_probe_id++;
    probe->connection = std::make_unique<zqapi::Quorlen>(logger());
    // The callbacks keep this pointer. Moving the unique_ptr into the table does not move the
    // Helper, so it stays valid until the probe is erased.
    Helper* p = probe.get();
    bool opened = false;
    if (!probe->address.empty() && port_number > 0 && port_number < 65536) {
        probe->port = static_cast<std::uint16_t>(port_number);
        try {
            opened = probe->connection->Open(
                probe->address, probe->port,
                [this, p](zqapi::ZQAPI_ParamType kind, const zqapi_binding::CallbackValue&,
                          const zqapi_binding::CallbackPayload&, size_t) { on_event(*p, kind); },
                [this, p] { on_close(*p); });
        } catch (const std::exception& e) {
            logger()->warn("Server {}:{} could not be probed: {}", probe->address, probe->port,
                           e.what());
        }
    }
    if (!opened) {
        // The close path fails the item; a connection that was never made has no close
        // callback of its own.
        probe->connection->CleanUp();
        on_close(*p);
        // The erase that on_close queued finds the probe by id, so even a failed probe goes into
        // the table and lives until that action runs.
        probes_.emplace(probe->id, std::move(probe));
        return;
    }
    probe->start = std::chrono::steady_clock::now();
    probes_.emplace(probe->id, std::move(probe));
}

void ServerValidator::send_ready() {
    for (auto it = answers_.begin(); it != answers_.end();) {
        if (it->second->ready()) {
            it->second->send();
            it = answers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ServerValidator::validate(Requests requests) {
    // Each action leaves the queue before it runs, because it may append another: a close leads to
    // on_close, which queues the erase. After a stop request the rest is left to clean_up.
    while (!close_queue_.empty() && !stop_requested()) {
        auto action = std::move(close_queue_.front());
        close_queue_.pop_front();
        action();
    }
    send_ready();
    for (auto& [location, data] : requests) {
        json items = data.is_array() ? data : json::array();
        // The answer must exist before the probes start, since an item that fails at once is
        // recorded in it during start_probe.
        answers_[location] = std::make_unique<Response>(record().q_registry, location, items);
        for (json& item : items) start_probe(location, item);
    }
    const auto now = std::chrono::steady_clock::now();
    // Collected first, so that no close callback runs while the table is being walked. With a wait
    // of 10 seconds, a probe is closed on the first pass more than 10 seconds after it opened.
    std::vector<Helper*> late;
    for (auto& [id, probe] : probes_)
        if (probe->start && now - *probe->start > wait_) late.push_back(probe.get());
    for (Helper* probe : late) probe->connection->handle_close();
    zqapi::ProcessZQAPISockets(logger());
    // Late closes and the socket step may have completed answers, which then need not wait for the
    // next pass.
    send_ready();
}

// ---- WebServiceValidator ----

WebServiceValidator::WebServiceValidator(const fleethost::ServiceRecord& record,
                                         std::string ca_file)
    : BaseValidator(kName, ConnectivityQueueType::WebServiceValidatorQueue, record),
      ca_file_(std::move(ca_file)) {}

std::shared_ptr<workers::WorkerThread> WebServiceValidator::from_instance(
    const fleethost::ServiceRecord& record) {
    // The gateways are checked against the same trust store as every outbound request.
    return as_worker(
        std::make_shared<WebServiceValidator>(record, utils::external_request_ca_file()));
}

json WebServiceValidator::check(const json& item) const {
    json out = item;
    out["action"] = ValidatorStatuses::Fail;
    const std::string address = item.contains("address") ? text_of(item["address"]) : "";
    const std::string port = item.contains("port") ? text_of(item["port"]) : "";
    for (const char* scheme : SCHEME_LIST) {
        const std::string base = std::string(scheme) + "://" + address;
        const std::string url = base + ":" + port + kInfoPath;
        PageReply reply;
        std::string error;
        PageFailure failure = get_page(url, ca_file_, reply, error);
        if (failure == PageFailure::Other) {
            // The lookup only decides whether to log, so a database error must not end the check.
            try {
                if (is_live_gateway(base))
                    webservice_logger()->error(
                        "Failed to get response from Zantor Webservice: {}\n{}", url, error);
            } catch (const std::exception& e) {
                logger()->warn("Could not look up the gateway {}: {}", base, e.what());
            }
            continue;
        }
        if (failure != PageFailure::None || reply.status != 200) continue;
        // With exceptions off, a body that is not JSON gives a discarded value, which is no
        // object, so the default name is used.
        json page = json::parse(reply.body, nullptr, false);
        std::string name;
        if (page.is_object() && page.contains("name") && page["name"].is_string())
            name = page["name"].get<std::string>();
        if (name.empty()) name = kDefaultName;
        // A non-empty name that came with the item is kept; the page's name only fills a gap.
        if (!out.contains("name") || out["name"].is_null() ||
            (out["name"].is_string() && out["name"].get<std::string>().empty()))
            out["name"] = name;
        out["action"] = ValidatorStatuses::Success;
        out["address"] = base;
        break;
    }
    return out;
}

// Every location is answered, with an empty list if its data is no array, so a waiting listener is
// not left to time out.
void WebServiceValidator::validate(Requests requests) {
    for (auto& [location, data] : requests) {
        json checked = json::array();
        if (data.is_array())
            for (const json& item : data) checked.push_back(check(item));
        answer(location, checked);
    }
}

// ---- ConnectivityListener ----

ConnectivityListener::ConnectivityListener(const fleethost::ServiceRecord& record)
    : SiteListenerThread(kName, record, CONNECTIVITY_SERVICE_DOMAIN()) {}

std::shared_ptr<workers::WorkerThread> ConnectivityListener::from_instance(
    const fleethost::ServiceRecord& record) {
    return as_worker(std::make_shared<ConnectivityListener>(record));
}

// Failures come back as an object with "error" and results as an array, so a caller can tell them
// apart by type. The shape is checked before queuing because the validators write members into the
// items.
json ConnectivityListener::handle(const json& request) {
    if (!request.is_object()) return {{"error", "Connectivity request is not a JSON object."}};
    const json type = request.value("type", json());
    std::string queue;
    if (type == ConnectivityRequestType::ValidateServer)
        queue = ConnectivityQueueType::ServerValidatorQueue;
    else if (type == ConnectivityRequestType::ValidateWebservice)
        queue = ConnectivityQueueType::WebServiceValidatorQueue;
    else
        return {{"error", "Connectivity request type '" + text_of(type) + "' is not supported."}};
    const json data = request.value("data", json());
    if (!data.is_array()) return {{"error", "Connectivity request \"data\" is not a list."}};
    for (const json& item : data)
        if (!item.is_object())
            return {{"error", "Connectivity request items are not all objects."}};
    if (data.empty()) return json::array();
    messaging::Request in_process(record().q_registry);
    if (!in_process.send(queue, data)) return {{"error", "Connectivity validator missing."}};
    auto answer = in_process.wait_response(kAnswerWait);
    if (!answer) return {{"error", "Connectivity check timed out."}};
    const auto* list = std::any_cast<json>(&*answer);
    return list ? *list : json{{"error", "Connectivity check failed."}};
}

// Call it from inside a catch block: std::current_exception() is null when no exception is being
// handled, and the traceback is taken from it.
void webservice_exception_handler(const std::string& request, const std::exception& exception,
                                  std::shared_ptr<spdlog::logger> logger) {
    if (!logger) logger = webservice_logger();
    (void)request;
    logger->error("Zantor Webservice failed to connect: {}; {}", exception.what(),
                  utils::describe_exception(std::current_exception()));
}

}  // namespace kestrane::connectivitychecker
