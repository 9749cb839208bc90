#include "server/dynamicdns/requests.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "connectivitychecker/services.hpp"
#include "messaging/ipc_client.hpp"
#include "utils/logging.hpp"

namespace kestrane::server::dynamicdns {

namespace {

// Kept inside this system: the service would store it against the name otherwise.
constexpr const char* kServerId = "server_id";

std::shared_ptr<spdlog::logger> or_default(const std::shared_ptr<spdlog::logger>& logger) {
    return logger ? logger : spdlog::default_logger();
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string text_of(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

std::string member_text(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::int64_t> server_id_of(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) try {
            return std::stoll(v.get<std::string>());
        } catch (const std::exception&) {
        }
    return std::nullopt;
}

// A few threads of the sender's own for the connectivity checks of outcomes, which block for
// up to the checker's time limit. Stopping runs what is queued, then joins.
class Verifier {
  public:
    explicit Verifier(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~Verifier() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }
    void drain() {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
    }

  private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++running_;
            }
            try {
                job();
            } catch (...) {
                // A job logs its own failures; none may end the thread.
            }
            {
                std::lock_guard lock(mu_);
                --running_;
            }
            idle_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_, idle_;
    std::deque<std::function<void()>> jobs_;
    int running_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// What an outcome needs, shared by the callbacks of every request of one sender.
struct OutcomeContext {
    std::shared_ptr<spdlog::logger> logger;
    RunDbQuery run_db_query;
    ConnectivityCheck connectivity_check;
};

void write_outcome(const OutcomeContext& ctx, std::optional<std::int64_t> server_id,
                   const std::optional<Site>& row, std::int64_t state) {
    if (!server_id) return;
    ctx.run_db_query([&](db::Database& d) {
        db::nondeleted<Server>(d)
            .filter("id", db::Value(*server_id))
            .update({{"hostname", row ? db::Value(row->id) : db::Value()},
                     {"ddnsStatus", db::Value(state)}});
    });
}

}  // namespace

bool is_raruduve_reply_accepted(const nlohmann::json& action) {
    if (!action.is_object()) return false;
    auto code = action.find(DDNSResponseAttrs::err_code);
    if (code != action.end() && !code->is_null()) {
        bool none = false;
        if (code->is_string())
            none = code->get<std::string>().empty() || code->get<std::string>() == "0" ||
                   lower(code->get<std::string>()) == "none";
        else if (code->is_number())
            none = code->get<double>() == 0;
        if (!none) return false;
    }
    auto message = action.find(DDNSResponseAttrs::err_string);
    return message != action.end() && message->is_string() &&
           lower(message->get<std::string>()) == "none";
}

nlohmann::json send_msg_to_web_worker(const nlohmann::json& message,
                                      const messaging::SessionProvider& db,
                                      const std::string& secret,
                                      std::shared_ptr<spdlog::logger> logger) {
    auto address = messaging::get_site_address(DDNS_SERVER_NAME, db);
    return messaging::IPCMessagingClient(address, message, secret, std::move(logger))
        .run(DDNS_MESSAGE_WAIT_MS);
}

nlohmann::json send_request_to_raruduve(const nlohmann::json& request,
                                        const std::shared_ptr<spdlog::logger>& logger) {
    nlohmann::json body = request;
    if (body.is_object()) body.erase(kServerId);
    if (logger)
        logger->info("Sending the dynamic DNS request for {} with action {}",
                     member_text(body, DDNSRequestAttrs::domain),
                     body.is_object() && body.contains(DDNSRequestAttrs::action)
                         ? text_of(body[DDNSRequestAttrs::action])
                         : std::string("None"));
    const auto reply =
        utils::send_external_request(RARUDUVE_URL(), "POST", body, RARUDUVE_BLOCKING_TIMEOUT_MS);
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    if (parsed.is_object()) {
        auto it = parsed.find("ACTION");
        if (it != parsed.end() && it->is_object()) return *it;
    }
    return {{DDNSResponseAttrs::result, 1}, {DDNSResponseAttrs::err_string, reply.status}};
}

nlohmann::json delete_raruduve_hostname(const std::string& hostname,
                                        const std::shared_ptr<spdlog::logger>& logger) {
    return send_request_to_raruduve({{DDNSRequestAttrs::domain, hostname},
                                     {DDNSRequestAttrs::action, DDNSWebWorkerActionTypes::delete_}},
                                    logger);
}

std::vector<Server> get_servers_with_hostname(const std::string& hostname, bool live,
                                              const RunDbQuery& run_db_query) {
    Site::meta();  // the relation's target must be known to the query
    std::vector<Server> out;
    run_db_query([&](db::Database& d) {
        auto qs = db::QuerySet<Server>(d).filter("hostname__domain", db::Value(hostname));
        qs = live ? qs.live() : qs.deleted();
        out = qs.order_by({"id"}).all();
    });
    return out;
}

void log_raruduve_request(const nlohmann::json& request,
                          const std::shared_ptr<spdlog::logger>& logger,
                          const std::string& server_identifier, const nlohmann::json& reply) {
    const auto log = or_default(logger);
    const std::string params = request.dump();
    if (reply.is_null() || reply.empty()) {
        log->warn("No response found. {}", params);
    } else if (is_raruduve_reply_accepted(reply)) {
        log->info("Success {}, Request params: {}", server_identifier, params);
    } else {
        const auto field = [&](const char* key) {
            return reply.is_object() && reply.contains(key) ? text_of(reply[key])
                                                            : std::string("None");
        };
        log->error("Failed {}:{} Request params: {}", field(DDNSResponseAttrs::err_code),
                   field(DDNSResponseAttrs::err_string), params);
    }
}

nlohmann::json validate_and_set_server_hostname_on_raruduve(
    const std::string& address, const std::string& hostname, const std::optional<std::string>& mac,
    const std::shared_ptr<spdlog::logger>& logger, const RunDbQuery& run_db_query) {
    // A removed server still holding the name keeps it registered at the service for that
    // server; the name is freed there before it is given to the new one.
    const auto removed = get_servers_with_hostname(hostname, false, run_db_query);
    if (!removed.empty()) {
        const nlohmann::json deletion = {
            {DDNSRequestAttrs::domain, hostname},
            {DDNSRequestAttrs::action, DDNSWebWorkerActionTypes::delete_}};
        const auto reply = delete_raruduve_hostname(hostname, logger);
        if (is_raruduve_reply_accepted(reply)) {
            std::vector<db::Value> ids;
            for (const auto& s : removed) ids.emplace_back(s.id);
            run_db_query([&](db::Database& d) {
                db::QuerySet<Server>(d).filter("id__in", ids).update({{"hostname", db::Value()}});
            });
        }
        log_raruduve_request(deletion, logger, std::to_string(removed.front().id), reply);
    }
    nlohmann::json registration;
    if (mac && !mac->empty()) {
        registration = {{DDNSRequestAttrs::mac, mac_digits(*mac)},
                        {DDNSRequestAttrs::domain, hostname},
                        {DDNSRequestAttrs::ip, address}};
    } else {
        std::string target;
        run_db_query([&](db::Database& d) { target = get_ktr_hostname(d); });
        registration = {{DDNSRequestAttrs::url, target}, {DDNSRequestAttrs::domain, hostname}};
    }
    auto reply = send_request_to_raruduve(registration, logger);
    if (logger) log_raruduve_request(registration, logger, address, reply);
    return reply;
}

ConnectivityCheck default_connectivity_check(RunDbQuery run_db_query, std::string secret,
                                             std::shared_ptr<spdlog::logger> logger) {
    return [run_db_query = std::move(run_db_query), secret = std::move(secret),
            logger = std::move(logger)](const nlohmann::json& items) {
        nlohmann::json reply;
        run_db_query([&](db::Database& d) {
            db::Database::Lease lease(d);
            messaging::SessionProvider sessions = [&lease]() -> soci::session& {
                return lease.session();
            };
            reply = connectivitychecker::validate_servers_with_connectivity_checker(items, sessions,
                                                                                    secret, logger);
        });
        return reply;
    };
}

struct RaruduVEWebWorker::State {
    std::shared_ptr<const OutcomeContext> context;
    std::shared_ptr<Verifier> verifier;
};

RaruduVEWebWorker::RaruduVEWebWorker(std::shared_ptr<spdlog::logger> logger,
                                     RunDbQuery run_db_query, std::string secret,
                                     ConnectivityCheck connectivity_check)
    : state_(std::make_shared<State>()) {
    auto ctx = std::make_shared<OutcomeContext>();
    ctx->logger = or_default(logger);
    ctx->run_db_query = run_db_query;
    ctx->connectivity_check =
        connectivity_check
            ? std::move(connectivity_check)
            : default_connectivity_check(std::move(run_db_query), std::move(secret), ctx->logger);
    state_->context = std::move(ctx);
    state_->verifier = std::make_shared<Verifier>(4);
}

RaruduVEWebWorker::~RaruduVEWebWorker() = default;

void RaruduVEWebWorker::drain_verifications() {
    state_->verifier->drain();
}

void RaruduVEWebWorker::process_new_request(const nlohmann::json& requests) {
    const auto& ctx = *state_->context;
    const nlohmann::json list = requests.is_array() ? requests : nlohmann::json::array({requests});
    const std::string zone_suffix = "." + ddns_zone();
    for (auto object : list) {
        if (!object.is_object()) continue;
        const std::string action = member_text(object, DDNSRequestAttrs::action);
        if (action != DDNSWebWorkerActionTypes::delete_) {
            const std::string name = member_text(object, DDNSRequestAttrs::domain);
            if (name.empty()) continue;
            if (!ends_with(name, zone_suffix)) {
                std::pair<std::optional<std::string>, std::optional<std::string>> result;
                ctx.run_db_query(
                    [&](db::Database& d) { result = generate_server_hostname(name, {}, d); });
                if (result.second) {
                    ctx.logger->error("{}", *result.second);
                    continue;
                }
                object[DDNSRequestAttrs::domain] = *result.first;
            }
        }
        enqueue_item_request(object, action);
    }
}

void RaruduVEWebWorker::enqueue_item_request(const nlohmann::json& request,
                                             const std::string& action) {
    nlohmann::json copy = request;
    auto [on_reply, on_failure] = make_response_handlers(copy, action);
    utils::make_external_request(RARUDUVE_URL(), "POST", copy, std::move(on_reply),
                                 std::move(on_failure));
}

std::pair<utils::ReplyCallback, utils::FailureCallback> RaruduVEWebWorker::make_response_handlers(
    nlohmann::json& request, const std::string& action) {
    auto ctx = state_->context;
    const std::string name = member_text(request, DDNSRequestAttrs::domain);
    ctx->logger->debug("Making response Handler for " + name + " with " + action);
    const bool deletion = action == DDNSWebWorkerActionTypes::delete_;
    std::optional<Site> row;
    if (!deletion)
        row = get_or_create_server_hostname(name, member_text(request, DDNSRequestAttrs::mac),
                                            ctx->run_db_query, ctx->logger);
    std::optional<std::int64_t> server_id;
    if (request.is_object() && request.contains(kServerId)) {
        server_id = server_id_of(request[kServerId]);
        request.erase(kServerId);
    }
    const std::string id_text = server_id ? std::to_string(*server_id) : "None";
    const nlohmann::json sent = request;

    auto on_failure = [ctx, sent, server_id, row, deletion, name, id_text] {
        log_raruduve_request(sent, ctx->logger, id_text, nlohmann::json::object());
        if (deletion) return;
        try {
            write_outcome(*ctx, server_id, row, DDNS_ERROR);
        } catch (...) {
            utils::LogException("RaruduVEWebWorker", ctx->logger);
        }
        ctx->logger->error("Updated domain name: {} for server id: {}", name, id_text);
    };

    std::weak_ptr<Verifier> verifier = state_->verifier;
    auto on_reply = [ctx, sent, server_id, row, deletion, name, id_text, verifier,
                     on_failure](const utils::ExternalReply& reply) {
        // A reply that is not JSON throws here, and the pool hands it to the failure path.
        const auto body = nlohmann::json::parse(reply.body);
        nlohmann::json action_reply = nlohmann::json::object();
        if (body.is_object() && body.contains("ACTION")) action_reply = body["ACTION"];
        log_raruduve_request(sent, ctx->logger, id_text, action_reply);
        if (reply.status != 200 || !is_raruduve_reply_accepted(action_reply)) {
            ctx->logger->info("Updated domain name: {} for server id: {} with error status", name,
                              id_text);
            if (!deletion) write_outcome(*ctx, server_id, row, DDNS_ERROR);
            return;
        }
        if (deletion) return;
        auto verify = [ctx, sent, server_id, row, name, id_text, on_failure] {
            try {
                nlohmann::json item = sent;
                item["address"] = item.contains(DDNSRequestAttrs::domain)
                                      ? item[DDNSRequestAttrs::domain]
                                      : nlohmann::json("");
                item.erase(DDNSRequestAttrs::domain);
                if (item.contains(DDNSRequestAttrs::ip)) {
                    item["ip"] = item[DDNSRequestAttrs::ip];
                    item.erase(DDNSRequestAttrs::ip);
                }
                const auto checked = ctx->connectivity_check(nlohmann::json::array({item}));
                std::int64_t state = DDNS_PENDING;
                if (checked.is_array() && !checked.empty() && checked[0].is_object() &&
                    !member_text(checked[0], "name").empty())
                    state = DDNS_VERIFIED;
                ctx->logger->info("Updated domain name: {} for server id: {} with status: {}", name,
                                  id_text, state);
                write_outcome(*ctx, server_id, row, state);
                ctx->logger->info("Updated domain name: {} for server id: {} with status: {}", name,
                                  id_text, state);
            } catch (...) {
                utils::LogException("RaruduVEWebWorker", ctx->logger);
                on_failure();
            }
        };
        if (auto v = verifier.lock())
            v->post(std::move(verify));
        else
            verify();  // the sender is gone: finish here rather than lose the outcome
    };
    return {std::move(on_reply), std::move(on_failure)};
}

}  // namespace kestrane::server::dynamicdns
