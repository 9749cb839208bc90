#include "importerlibs/internal_listener.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>

#include "framework/db/connection.hpp"
#include "importerlibs/cache.hpp"
#include "importerlibs/server_connection.hpp"
#include "messaging/site_registry.hpp"
#include "settings/environment.hpp"

namespace kestrane::importerlibs {

namespace {

using nlohmann::json;

constexpr const char* kMask = "********";

ServerActionRow row(std::string name, std::vector<std::string> keywords,
                    std::function<void(ImporterInternalListener&, ServerActionArgs&)> inject = {}) {
    return ServerActionRow{std::move(name), std::move(keywords), std::move(inject)};
}

void inject_snapshot(ImporterInternalListener& listener, ServerActionArgs& args) {
    args.response_map = listener.response_map();
    json guid = args.kwargs.value("server_device_guid", json());
    std::optional<double> ratio;
    if (guid.is_number_integer()) {
        ratio = listener.cache().servers().get_camera_aspect_ratio(guid.get<std::int32_t>());
    }
    args.kwargs["aspect_ratio"] = ratio ? json(*ratio) : json(nullptr);
}

// The diagnostics actions answer their waiting request through the response map.
void inject_response_map(ImporterInternalListener& listener, ServerActionArgs& args) {
    args.response_map = listener.response_map();
}

void inject_runner(ImporterInternalListener& listener, ServerActionArgs& args) {
    args.run_db_query = listener.run_db_query();
}

bool is_masked_key(const std::string& key) {
    if (key == "token" || key == "raw_config" || key == "secure_raw_config") return true;
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("password") != std::string::npos;
}

// A keyword that reads as set: not null, not false, not 0 and not empty.
bool is_truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

const ServerActionRow* find_row(const std::string& name) {
    for (const auto& [type, rows] : ActionTypeToZqapiFunctMap()) {
        for (const auto& r : rows) {
            if (r.name == name) return &r;
        }
    }
    return nullptr;
}

template <class F>
auto with_sessions(db::Database& d, F&& fn) {
    db::Database::Lease lease(d);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    return fn(sessions);
}

}  // namespace

int server_action_queue_warn_count_from_environment() {
    static const int value = static_cast<int>(settings::env_int(
        "_KN_SERVER_ACTION_QUEUE_WARN_COUNT", DEFAULT_SERVER_ACTION_QUEUE_WARN_COUNT));
    return value;
}

const std::map<std::string, std::vector<ServerActionRow>>& ActionTypeToZqapiFunctMap() {
    static const std::map<std::string, std::vector<ServerActionRow>> table{
        {ImporterListenerActionTypes::ServerAction,
         {
             row("add_outbound_connection", {"serial", "outbound_address", "outbound_port"}),
             row("remove_outbound_connection", {"serial", "outbound_id"}),
             row("trigger_server_config", {"serial"}),
             row("subscribe_live_camera", {"server_id", "camera_id", "width", "height"}),
             row("unsubscribe_live_camera", {"server_id", "camera_id", "width", "height"}),
             row("get_single_jpeg",
                 {"server_id", "server_device_guid", "quality", "aspect_ratio", "keep_stream",
                  "request_identifier", "width", "height", "timeout"},
                 inject_snapshot),
             row("remove_user_from_server", {"server_id", "user_owner_list"}),
             row("update_discovery_timeout", {"server_id", "timeout"}),
             row("update_server_description", {"server_id", "description"}),
             row("wrapped_update_zqapi_ownership",
                 {"server_id", "owner_guid", "ownership_action", "feature"}),
             row("make_spare", {"server_id"}),
             row("apply_config_with_failover_state",
                 {"server_id", "failover_state", "raw_config", "secure_raw_config"}),
             row("set_failover_state", {"server_id", "failover_state"}),
             row("start_stop_failback", {"server_id", "token", "host", "port", "start"}),
             row("start_stop_failback_agent",
                 {"server_id", "token", "start_time", "end_time", "start"}),
             row("pinned_spare_reset", {"server_id", "start_time", "end_time"}),
             row("get_failover_state", {"server_id"}),
             row("get_failback_state", {"server_id"}),
             row("get_failover_ownership", {"server_id"}),
             row("get_server_connection_status", {"server_id"}),
             row("get_server_log",
                 {"request_identifier", "server_id", "start_time", "end_time", "log_type",
                  "log_file_path", "log_filename"},
                 inject_response_map),
             row("get_server_config", {"request_identifier", "server_id", "server_path"},
                 inject_response_map),
             row("sync_oauth_to_server", {"server_id"}, inject_runner),
         }},
    };
    return table;
}

const json& usage_reply() {
    static const json reply = [] {
        json actions = json::object();
        for (const auto& [type, rows] : ActionTypeToZqapiFunctMap()) {
            json list = json::array();
            for (const auto& r : rows) {
                std::string names;
                for (const auto& k : r.keyword_names) names += (names.empty() ? "" : ",") + k;
                list.push_back(r.name + " (" + names + ")");
            }
            actions[type] = std::move(list);
        }
        return json{{"Usage",
                     {{"directions",
                       "request object should be {\"type\": \"type\", \"function_name\": "
                       "\"function_name\", \"kwargs\": \"kwargs\"}"},
                      {"available actions", std::move(actions)},
                      {"caution", "Verify server is on selected importer"}}}};
    }();
    return reply;
}

json masked_keywords(const json& kwargs) {
    if (kwargs.is_array()) {
        json out = json::array();
        for (const auto& v : kwargs) out.push_back(masked_keywords(v));
        return out;
    }
    if (!kwargs.is_object()) return kwargs;
    json out = json::object();
    for (const auto& [key, value] : kwargs.items()) {
        out[key] = is_masked_key(key) ? json(kMask) : masked_keywords(value);
    }
    return out;
}

ImporterInternalListener::ImporterInternalListener(
    std::int64_t importer_id, std::shared_ptr<ServerActionQueue> queue, Cache& cache,
    RunDbQuery run_db_query, std::shared_ptr<workers::ShutdownEvent> shutting_down,
    utils::Logger logger, ImporterInternalListenerOptions options)
    : importer_id_(importer_id),
      queue_(std::move(queue)),
      cache_(cache),
      run_db_query_(std::move(run_db_query)),
      shutting_down_(std::move(shutting_down)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      warn_count_(options.warn_count.value_or(server_action_queue_warn_count_from_environment())),
      clock_(options.clock ? std::move(options.clock) : epoch_millis_now),
      poll_(options.poll),
      site_name_(messaging::get_importer_site_name(std::to_string(importer_id))),
      site_row_check_(options.site_row_check),
      response_map_(std::make_shared<ResponseMap>(clock_)) {
    socket_ = std::make_unique<messaging::IPCMessagingListener>(
        std::move(options.secret), [this](const json& request) { return handle(request); },
        logger_);
    for (const auto& [type, rows] : ActionTypeToZqapiFunctMap()) request_types_.push_back(type);
    last_prune_ms_ = clock_();
}

ImporterInternalListener::~ImporterInternalListener() {
    stop();
    join();
}

int ImporterInternalListener::port() const {
    return socket_ ? socket_->port() : 0;
}

void ImporterInternalListener::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ImporterListen");
        run();
    });
}

void ImporterInternalListener::stop() {
    stop_.set();
}

void ImporterInternalListener::join() {
    if (thread_.joinable()) thread_.join();
}

void ImporterInternalListener::register_service() {
    if (!site_name_ || !socket_) return;
    const std::string address = std::string(PROTOCOL) + ":" + std::to_string(socket_->port());
    // A registration that fails leaves the listener serving: the row keeper below writes the
    // row at its next check, as it does for a row that went.
    try {
        run_db_query_([&] {
            with_sessions(cache_.database(), [&](const messaging::SessionProvider& s) {
                return messaging::register_site(*site_name_, address, s);
            });
        });
    } catch (const std::exception&) {
        utils::LogException("Importer " + std::to_string(importer_id_) +
                                " messenger registration (tried again at the site row check)",
                            logger_);
    }
    MillisClock clock = clock_;
    site_row_ = std::make_unique<messaging::SiteRowKeeper>(
        *site_name_, address, logger_,
        site_row_check_ ? *site_row_check_
                        : std::chrono::milliseconds(messaging::site_row_check_period()),
        [clock] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock()));
        });
}

bool ImporterInternalListener::check_site_row() {
    if (!site_row_ || !site_row_->due()) return false;
    bool again = false;
    try {
        run_db_query_([&] {
            with_sessions(cache_.database(), [&](const messaging::SessionProvider& s) {
                again = site_row_->check(s);
                return again;
            });
        });
    } catch (const std::exception&) {
        utils::LogException("Importer " + std::to_string(importer_id_) + " site row", logger_);
    }
    return again;
}

void ImporterInternalListener::run() {
    try {
        register_service();
        logger_->info("Internal task message listener started for importer id: {} at port {}",
                      importer_id_, port());
        while (is_not_stopping()) {
            if (clock_() - last_prune_ms_ > PRUNE_INTERVAL_SECONDS * 1000LL) {
                prune_response_map();
                last_prune_ms_ = clock_();
            }
            socket_->serve_one(poll_);
            check_site_row();
        }
    } catch (const std::exception&) {
        utils::LogException("Importer " + std::to_string(importer_id_) + " messenger", logger_);
    }
    socket_.reset();
    try {
        if (site_name_) {
            run_db_query_([&] {
                with_sessions(cache_.database(), [&](const messaging::SessionProvider& s) {
                    return messaging::remove_site(*site_name_, s);
                });
            });
        }
    } catch (const std::exception&) {
        utils::LogException("Importer " + std::to_string(importer_id_) + " messenger", logger_);
    }
    logger_->info("Exiting Importer {} messenger", site_name_.value_or(""));
}

void ImporterInternalListener::prune_response_map() {
    response_map_->prune(clock_(), RESPONSE_MAP_MAX_AGE_MS);
}

const ServerActionRow* ImporterInternalListener::valid_row(const json& request) const {
    auto type = request.find("type");
    auto name = request.find("function_name");
    if (type == request.end() || name == request.end()) return nullptr;
    const auto& table = ActionTypeToZqapiFunctMap();
    auto rows = table.find(type->get<std::string>());
    if (rows == table.end()) return nullptr;
    std::set<std::string> keys;
    for (const auto& [key, value] : request.at("kwargs").items()) keys.insert(key);
    for (const auto& r : rows->second) {
        if (r.name != name->get<std::string>()) continue;
        std::set<std::string> wanted(r.keyword_names.begin(), r.keyword_names.end());
        if (wanted == keys) return &r;
    }
    return nullptr;
}

std::optional<std::int64_t> ImporterInternalListener::resolve_server_id(const json& kwargs) {
    auto id = kwargs.find("server_id");
    if (id != kwargs.end() && is_truthy(*id)) return id->get<std::int64_t>();
    auto serial = kwargs.find("serial");
    if (serial == kwargs.end() || !serial->is_string()) return std::nullopt;
    const std::string wanted = serial->get<std::string>();
    for (const auto& server : cache_.servers().GetServers()) {
        if (server && server->serial == wanted) return server->id;
    }
    return std::nullopt;
}

json ImporterInternalListener::handle(const json& request) {
    if (!request.is_object()) return usage_reply();
    auto kwargs_it = request.find("kwargs");
    if (kwargs_it == request.end() || !kwargs_it->is_object()) return usage_reply();
    // Values of the wrong type are refused before anything reads them.
    for (const char* key : {"type", "function_name"}) {
        auto it = request.find(key);
        if (it != request.end() && !it->is_string()) return usage_reply();
    }
    json kwargs = *kwargs_it;
    if (auto id = kwargs.find("server_id");
        id != kwargs.end() && is_truthy(*id) && !id->is_number_integer()) {
        return usage_reply();
    }
    if (auto serial = kwargs.find("serial");
        serial != kwargs.end() && !serial->is_null() && !serial->is_string()) {
        return usage_reply();
    }

    const ServerActionRow* r = valid_row(request);
    std::optional<std::int64_t> server_id = resolve_server_id(kwargs);
    if (!server_id) {
        auto serial = kwargs.find("serial");
        std::string shown = serial != kwargs.end() && serial->is_string()
                                ? serial->get<std::string>()
                                : std::string("None");
        return {{"result", "server_id for serial " + shown + " on importer " +
                               std::to_string(importer_id_) + ", not found"}};
    }
    kwargs["server_id"] = *server_id;
    if (!r) return usage_reply();
    if (auto t = kwargs.find("timeout"); t != kwargs.end() && !t->is_null() && !t->is_number()) {
        return usage_reply();
    }
    if (auto ri = kwargs.find("request_identifier");
        ri != kwargs.end() && !ri->is_null() && !ri->is_string()) {
        return usage_reply();
    }
    return push_to_server_actions(r->name, std::move(kwargs));
}

json ImporterInternalListener::push_to_server_actions(const std::string& func_name, json kwargs) {
    const ServerActionRow* r = find_row(func_name);
    if (!r) return {{"result", false}};
    try {
        logger_->debug("function {func_name} added to server action queue with args: {func_args}",
                       fmt::arg("func_name", func_name),
                       fmt::arg("func_args", masked_keywords(kwargs).dump()));
        std::string identifier;
        if (auto ri = kwargs.find("request_identifier"); ri != kwargs.end() && ri->is_string()) {
            identifier = ri->get<std::string>();
        }
        double timeout = 10;
        if (auto t = kwargs.find("timeout"); t != kwargs.end() && t->is_number()) {
            timeout = t->get<double>();
        }
        std::optional<ServerActionFunction> fn = server_action_function(func_name);
        if (!fn) {
            logger_->error("Server action {} cannot be carried out by this importer", func_name);
            return {{"result", false}};
        }
        ServerActionArgs args;
        args.logger = logger_;
        args.kwargs = std::move(kwargs);
        if (r->inject) r->inject(*this, args);
        queue_->put([fn = std::move(*fn), args = std::move(args)](ConnectionMap& connections) {
            // A recorder being read beside the poll step takes the action on the thread that
            // reads it, after that read, so that the poll step never waits for it.
            const auto id = args.kwargs.find("server_id");
            auto it = id != args.kwargs.end() && id->is_number_integer()
                          ? connections.find(id->get<std::int64_t>())
                          : connections.end();
            if (it != connections.end() && it->second &&
                it->second->run_beside_read(
                    [fn, args, one = ConnectionMap{*it}]() mutable { fn(one, args); }))
                return;
            fn(connections, args);
        });
        log_queue_state();
        if (!identifier.empty()) return wait_for_response(identifier, timeout);
        return {{"result", true}};
    } catch (const std::exception&) {
        utils::LogException(kThreadName, logger_);
    }
    return {{"result", false}};
}

json ImporterInternalListener::wait_for_response(const std::string& identifier,
                                                 double timeout_seconds) {
    using namespace std::chrono;
    const auto deadline =
        steady_clock::now() +
        duration_cast<steady_clock::duration>(duration<double>(std::max(0.0, timeout_seconds)));
    // The reply wakes the wait at once; the steps only bound how late a stop is noticed.
    while (true) {
        auto left = deadline - steady_clock::now();
        auto step = std::clamp<steady_clock::duration>(left, steady_clock::duration::zero(),
                                                       milliseconds(100));
        if (auto reply = response_map_->take(identifier, step)) return *reply;
        if (left <= steady_clock::duration::zero() || stop_.is_set()) break;
    }
    return {{"result", false}, {"error", "timeout"}};
}

void ImporterInternalListener::log_queue_state() {
    const std::size_t count = queue_->qsize();
    const auto threshold = static_cast<std::size_t>(std::max(0, warn_count_));
    if (!queue_limit_reached_ && count >= threshold) {
        queue_limit_reached_ = true;
        logger_->warn("Server action queue for importer id {} has reached {} actions.",
                      importer_id_, count);
    } else if (queue_limit_reached_ && count < threshold) {
        queue_limit_reached_ = false;
        logger_->info("Server action queue for importer id {} has dropped below {} actions.",
                      importer_id_, warn_count_);
    }
}

}  // namespace kestrane::importerlibs
