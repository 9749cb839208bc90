/*
 * Turns WS-Discovery announcements into two stores of checked addresses and answers requests from
 * them. DiscoveryService callbacks put Hello, ProbeMatch and Bye items on the router queue; the
 * router splits them into one item per transport address, has those checked in batches and passes
 * adds and removals to the cache queue. The cache thread applies them, prunes by age and replies
 * to answer_discovery_request. The item's "action" changes form on the way: a text up to the
 * router, a numeric code for Cache::update. The probe rhythm depends on the cache thread too,
 * since its first queue item starts it.
 */
#include "discovery/discovery_service.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <any>
#include <cctype>

#include "utils/logging.hpp"

namespace kestrane::discovery {

namespace {

using json = nlohmann::json;
using messaging::ProcessQueue;

// Seconds as a double, so that the time fits into a JSON item as a plain number. update() and
// prune() both convert through here, which keeps their values comparable.
double epoch_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The (address, port) key of an item; address and port as JSON text so that a null port is a
// port of its own.
std::string entry_key(const json& item) {
    return item.value("address", json()).dump() + "|" + item.value("port", json()).dump();
}

// An item for a queue the registry does not hold is dropped without a word.
void put(messaging::ProcessQueueRegistry& registry, const char* queue, json item) {
    if (auto q = registry.get_q(queue)) q->put(std::move(item));
}

bool has_type(const json& item, const char* type) {
    const json& types = item.value("types", json::array());
    return types.is_array() && std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

// The threads look their queues up by name and skip the work of one they do not get, so a name
// left out here would show up as lost items and not as an error.
std::shared_ptr<messaging::ProcessQueueRegistry> initialize_discovery_queue_registry() {
    return messaging::initialize_process_queue_registry(
        {DiscoveryQueueType::CacheQueue, DiscoveryQueueType::CacheReqRespQueue,
         DiscoveryQueueType::DiscoveryWorkerQueue, DiscoveryQueueType::RouterQueue});
}

// Scope "mac:00:1a:2b" gives "00-1A-2B": only the first colon separates the prefix, the later ones
// become dashes.
std::optional<std::string> format_server_mac_addr(const std::string& scope) {
    auto colon = scope.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string mac = scope.substr(colon + 1);
    for (char& c : mac)
        c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
}

std::optional<std::pair<std::string, json>> split_transport_address(const std::string& url) {
    auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    std::string rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    std::string host;
    std::string port_text;
    bool has_port = false;
    // An IPv6 host has colons of its own, so its port is looked for only behind the closing
    // bracket: "[fe80::1]:8080" gives "fe80::1" and 8080.
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') {
            has_port = true;
            port_text = rest.substr(close + 2);
        }
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = rest.substr(colon + 1);
        }
    }
    if (host.empty()) return std::nullopt;
    // Null rather than a default port: an address announced without a port stays a cache entry
    // separate from the same address with port 80.
    if (!has_port) return std::make_pair(host, json());
    // The limit of five digits keeps std::stoi from overflowing: at most 99999 gets through. That
    // value, like 70000, 0 or an empty text after the colon, then fails the range test and becomes
    // 80.
    const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                        std::all_of(port_text.begin(), port_text.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c));
                        });
    const int port = digits ? std::stoi(port_text) : 0;
    return std::make_pair(host, json(port >= 1 && port <= 65535 ? port : 80));
}

// ---- announcements

DiscoveryService::DiscoveryService(std::vector<std::string> probe_types,
                                   std::shared_ptr<messaging::ProcessQueueRegistry> q_registry,
                                   std::shared_ptr<spdlog::logger> logger)
    : probe_types_(std::move(probe_types)),
      q_registry_(std::move(q_registry)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()) {}

// A Bye item goes without addresses and scopes. It never gains an "address" or "port" on its way
// through the router, and Cache::update() takes their absence as the order to remove the whole
// endpoint.
json DiscoveryService::get_service_from_msg(const WSDiscoveryMessage& message) {
    json item{{"types", message.types}, {"endpoint", message.endpoint}};
    if (message.kind != WSDiscoveryMessage::Kind::Bye) {
        item["xaddrs"] = message.xaddrs;
        item["scopes"] = message.scopes;
    }
    return item;
}

// One matching type is enough. Exceptions are logged here, because one that escaped would pass
// through the client's poll and end the worker's loop.
void DiscoveryService::add(const WSDiscoveryMessage& message, const char* context) {
    try {
        const bool wanted =
            std::any_of(message.types.begin(), message.types.end(), [this](const std::string& t) {
                return std::find(probe_types_.begin(), probe_types_.end(), t) != probe_types_.end();
            });
        if (!wanted) return;
        json item = get_service_from_msg(message);
        item["action"] = DiscoveryRouterActionType::UnvalidatedAdd;
        put(*q_registry_, DiscoveryQueueType::RouterQueue, std::move(item));
    } catch (const std::exception&) {
        utils::LogException(context, logger_);
    }
}

void DiscoveryService::on_hi(const WSDiscoveryMessage& message) {
    add(message, "DiscoveryWorker on hi");
}

void DiscoveryService::on_probe_match(const WSDiscoveryMessage& message) {
    add(message, "DiscoveryWorker on probematch");
}

// No type filter, unlike add(): the cache finds the endpoint by its name alone, and a removal for
// an endpoint it does not hold changes nothing.
void DiscoveryService::on_bye(const WSDiscoveryMessage& message) {
    try {
        json item = get_service_from_msg(message);
        item["action"] = DiscoveryRouterActionType::Remove;
        put(*q_registry_, DiscoveryQueueType::RouterQueue, std::move(item));
    } catch (const std::exception&) {
        utils::LogException("DiscoveryWorker on bye", logger_);
    }
}

// The three functions share one signature, so the compiler would not notice a swapped order; it
// must stay hello, bye, probe match. They capture this, so the service has to outlive them.
WSDiscoveryClient::Callbacks DiscoveryService::callbacks() {
    return {[this](const WSDiscoveryMessage& m) { on_hi(m); },
            [this](const WSDiscoveryMessage& m) { on_bye(m); },
            [this](const WSDiscoveryMessage& m) { on_probe_match(m); }};
}

// ---- worker

std::shared_ptr<workers::WorkerThread> DiscoveryWorker::from_instance(
    const DiscoveryServiceRecord& record) {
    // The thread's function holds the shared pointer, which keeps the worker and its copy of the
    // record alive for as long as the thread object may run it.
    auto worker = std::make_shared<DiscoveryWorker>(record);
    return std::make_shared<workers::WorkerThread>(
        "DiscoveryWorker", [worker] { worker->run(); }, record.logger);
}

// Stamps last_probe_ after sending, so a probe asked for through the queue also restarts the
// six-hour interval.
void DiscoveryWorker::probe_network(WSDiscoveryClient& client) {
    client.run_probe();
    record_.logger->info("Discovery Worker sent probe");
    last_probe_ = record_.clock();
}

void DiscoveryWorker::run() {
    auto& log = record_.logger;
    // Declared outside the try block so that cleanup() is reached after an error as well; it is
    // still null if setting up failed before the client existed.
    std::unique_ptr<WSDiscoveryClient> client;
    try {
        log->info("Setting up discovery service...");
        DiscoveryService service(record_.settings.probe_types, record_.q_registry, log);
        client = std::make_unique<WSDiscoveryClient>(record_.settings.probe_types, log,
                                                     record_.settings.network);
        client->set_discovery_response(record_.settings.protocol, record_.settings.response_type,
                                       80);
        log->info("Running discovery...");
        // Sent directly and not through probe_network(), so last_probe_ stays empty. Periodic
        // probing begins with the first ProbeNetwork item, which DiscoveryCache::run() queues at
        // its start.
        client->run_probe();
        const auto callbacks = service.callbacks();
        auto queue = record_.q_registry->get_q(DiscoveryQueueType::DiscoveryWorkerQueue);
        while (!record_.shutting_down_event->is_set()) {
            client->poll(callbacks);
            // Strictly more than six hours: nothing is sent at exactly 6 h, but a pass one second
            // later probes.
            if (last_probe_ && record_.clock() - *last_probe_ > TIME_BETWEEN_PROBES)
                probe_network(*client);
            if (queue) {
                messaging::ForeachItemInQueue(*queue, [&](std::any& action) {
                    // The pointer form of any_cast gives null for an item of another type instead
                    // of throwing, so such an item is skipped.
                    const json* a = std::any_cast<json>(&action);
                    if (a && a->value("type", 0) == ProbeNetwork) probe_network(*client);
                });
            }
            record_.shutting_down_event->wait_for(record_.yield_time);
        }
        log->info("Exiting discovery worker.");
    } catch (const std::exception&) {
        utils::LogException("DiscoveryWorker", log);
    }
    if (client) client->cleanup();
}

// ---- router

std::shared_ptr<workers::WorkerThread> DiscoveryRouter::from_instance(
    const DiscoveryServiceRecord& record) {
    auto router = std::make_shared<DiscoveryRouter>(record);
    return std::make_shared<workers::WorkerThread>(
        "DiscoveryRouter", [router] { router->run(); }, record.logger);
}

void DiscoveryRouter::run() {
    auto& log = record_.logger;
    log->info("Discovery router started");
    try {
        auto queue = record_.q_registry->get_q(DiscoveryQueueType::RouterQueue);
        while (!record_.shutting_down_event->is_set()) {
            // Gathers the whole queue before checking, so that announcements arriving close
            // together share batches instead of costing one connectivity check each.
            std::vector<json> items;
            if (queue) {
                messaging::ForeachItemInQueue(*queue, [&](std::any& item) {
                    if (const json* j = std::any_cast<json>(&item)) items.push_back(*j);
                });
            }
            if (!items.empty()) validate(items);
            record_.shutting_down_event->wait_for(record_.yield_time);
        }
    } catch (const std::exception&) {
        utils::LogException("DiscoveryRouter", log);
        log->info("Exiting discovery Router");
    }
}

// Checked items reach the cache queue before the removals of the same pass, so a Hello followed by
// a Bye within one pass ends with the endpoint removed.
void DiscoveryRouter::validate(const std::vector<json>& items) {
    std::vector<json> removals;
    std::vector<json> servers;
    std::vector<json> webservices;
    for (const json& item : items) {
        if (item.value("action", "") == DiscoveryRouterActionType::Remove) {
            removals.push_back(item);
            continue;
        }
        // An item with both types counts as a recorder and is checked once, not under both request
        // types.
        std::vector<json>* target = has_type(item, DiscoveryProbeType::zqVideoServer) ? &servers
                                    : has_type(item, DiscoveryProbeType::zqWebservice)
                                        ? &webservices
                                        : nullptr;
        json base = item;
        const json& scopes = item.value("scopes", json::array());
        if (scopes.is_array() && !scopes.empty() && scopes[0].is_string()) {
            if (auto mac = format_server_mac_addr(scopes[0].get<std::string>())) base["mac"] = *mac;
        }
        const json& xaddrs = item.value("xaddrs", json::array());
        if (!target || !xaddrs.is_array()) continue;
        for (const json& x : xaddrs) {
            if (!x.is_string()) continue;
            auto parts = split_transport_address(x.get<std::string>());
            if (!parts) continue;
            json one = base;
            one["address"] = parts->first;
            one["port"] = parts->second;
            target->push_back(std::move(one));
        }
    }
    check_batches(servers, DiscoveryProbeType::zqVideoServer, kServerBatch);
    check_batches(webservices, DiscoveryProbeType::zqWebservice, kWebserviceBatch);
    for (json& removal : removals) {
        removal["action"] = DiscoveryCacheActionType::Remove;
        put(*record_.q_registry, DiscoveryQueueType::CacheQueue, std::move(removal));
    }
}

// The batch size must be above zero, or the loop would not advance. With 25 items and a batch of
// 10 the checks get 10, 10 and 5.
void DiscoveryRouter::check_batches(const std::vector<json>& items, const std::string& type,
                                    std::size_t batch) {
    for (std::size_t start = 0; start < items.size(); start += batch) {
        json chunk = json::array();
        for (std::size_t i = start; i < std::min(items.size(), start + batch); ++i)
            chunk.push_back(items[i]);
        json answer = record_.check ? record_.check(chunk, type) : json::object();
        // A missing checker ends up here as well. Without an answer no removal is queued either,
        // so entries already in the cache stay until they age out; the next batch is still tried.
        if (!answer.is_array()) {
            record_.logger->warn("No connectivity answer for {} {} items; they are dropped",
                                 chunk.size(), type);
            continue;
        }
        for (json item : answer) {
            if (!item.is_object()) continue;
            // Only the text "fail" counts as a failure; an answer item with another action, or
            // none, is added. The numeric code then replaces that text, as Cache::update() reads
            // an integer and a string there would throw.
            const bool failed = item.value("action", json()) == "fail";
            item["action"] =
                failed ? DiscoveryCacheActionType::Remove : DiscoveryCacheActionType::Add;
            put(*record_.q_registry, DiscoveryQueueType::CacheQueue, std::move(item));
        }
    }
}

// ---- cache

void Cache::update(const json& item, Time now) {
    const int action = item.value("action", 0);
    const std::string endpoint = item.value("endpoint", "");
    if (action == DiscoveryCacheActionType::Add) {
        const json& types = item.value("types", json::array());
        std::string store;
        // The first known type in the item's own order picks the store, so an item lands in one
        // store even if it lists both. Without a known type it is not stored.
        for (const json& t : types) {
            if (t == DiscoveryProbeType::zqVideoServer || t == DiscoveryProbeType::zqWebservice) {
                store = t.get<std::string>();
                break;
            }
        }
        if (store.empty()) return;
        json copy = item;
        copy["last_validated"] = epoch_seconds(now);
        Store& s = stores_[store];
        auto e = std::find_if(s.begin(), s.end(),
                              [&](const Endpoint& x) { return x.endpoint == endpoint; });
        if (e == s.end()) e = s.insert(s.end(), Endpoint{endpoint, {}});
        const std::string key = entry_key(copy);
        auto entry = std::find_if(e->entries.begin(), e->entries.end(),
                                  [&](const auto& x) { return x.first == key; });
        if (entry == e->entries.end()) {
            e->entries.emplace_back(key, std::move(copy));
        } else {
            // Merges field by field: new values, "last_validated" among them, replace old ones,
            // while fields the new item lacks are kept. The entry keeps its place in the order.
            entry->second.update(copy);
        }
    } else if (action == DiscoveryCacheActionType::Remove) {
        const bool whole = !item.contains("address") || !item.contains("port");
        const std::string key = entry_key(item);
        // Goes through both stores whatever types the item names, since a Bye need not repeat the
        // types under which the endpoint was stored.
        for (auto& [name, s] : stores_) {
            auto e = std::find_if(s.begin(), s.end(),
                                  [&](const Endpoint& x) { return x.endpoint == endpoint; });
            if (e == s.end()) continue;
            std::erase_if(e->entries, [&](const auto& x) { return x.first == key; });
            if (whole || e->entries.empty()) s.erase(e);
        }
    }
}

// One stale entry drops the endpoint with its fresh ones: with entries validated at 0 h and 6 h,
// both stay at exactly 7 h and both are gone at 7 h 1 min. MAX_AGE exceeds TIME_BETWEEN_PROBES by
// an hour, which gives a device that answers the periodic probe time to be renewed first.
void Cache::prune(Time now) {
    const double oldest = epoch_seconds(now - MAX_AGE);
    for (auto& [name, s] : stores_) {
        std::erase_if(s, [&](const Endpoint& e) {
            return std::any_of(e.entries.begin(), e.entries.end(), [&](const auto& x) {
                return x.second.value("last_validated", 0.0) < oldest;
            });
        });
    }
}

// Returns copies, so the list can go to another thread while the cache thread goes on changing its
// entries.
json Cache::items(const std::string& store) const {
    json out = json::array();
    auto s = stores_.find(store);
    if (s == stores_.end()) return out;
    for (const Endpoint& e : s->second)
        for (const auto& [key, item] : e.entries) out.push_back(item);
    return out;
}

std::shared_ptr<workers::WorkerThread> DiscoveryCache::from_instance(
    const DiscoveryServiceRecord& record) {
    auto cache = std::make_shared<DiscoveryCache>(record);
    return std::make_shared<workers::WorkerThread>(
        "DiscoveryCache", [cache] { cache->run(); }, record.logger);
}

// cache_ needs no lock because this thread alone touches it; other threads reach it through the
// two queues.
void DiscoveryCache::run() {
    auto& log = record_.logger;
    try {
        auto& registry = *record_.q_registry;
        // The request waits in the queue until the worker takes it, so the two threads may start
        // in either order.
        put(registry, DiscoveryQueueType::DiscoveryWorkerQueue, json{{"type", ProbeNetwork}});
        auto items = registry.get_q(DiscoveryQueueType::CacheQueue);
        auto requests = registry.get_q(DiscoveryQueueType::CacheReqRespQueue);
        auto last_pruning = record_.clock();
        while (!record_.shutting_down_event->is_set()) {
            // Updates come before requests, so that an answer includes the results already queued
            // when the pass began.
            if (items) {
                messaging::ForeachItemInQueue(*items, [&](std::any& item) {
                    if (const json* j = std::any_cast<json>(&item))
                        cache_.update(*j, record_.clock());
                });
            }
            if (requests) {
                messaging::ForeachItemInQueue(*requests, [&](std::any& request) {
                    const auto* r = std::any_cast<messaging::RequestPayload>(&request);
                    if (!r) return;
                    auto answer = registry.get_q(r->location);
                    if (!answer) return;  // the asker gave up
                    answer->put(
                        cache_.items(r->data.is_string() ? r->data.get<std::string>() : ""));
                });
            }
            // Pruning follows the answers, so a request in the pass that crosses the limit can
            // still get expired entries. With more than 15 minutes between prunings, an entry may
            // outlive its seven hours by about that long.
            const auto now = record_.clock();
            if (now - last_pruning > TIME_BETWEEN_CACHE_PRUNING) {
                cache_.prune(now);
                last_pruning = now;
            }
            record_.shutting_down_event->wait_for(record_.yield_time);
        }
        log->info("Discovery cache thread has exited");
    } catch (const std::exception&) {
        utils::LogException("DiscoveryCache", log);
    }
}

// ---- listener

json answer_discovery_request(const json& request,
                              const std::shared_ptr<messaging::ProcessQueueRegistry>& registry,
                              std::chrono::milliseconds wait) {
    // The three checks return an error before anything is queued, so a malformed request costs the
    // cache thread nothing. A missing "type" reads as null and is refused as unknown; a missing
    // "data" is accepted like a null one.
    if (!request.is_object()) return {{"error", "a discovery request is one JSON object"}};
    const json type = request.value("type", json());
    if (type != DiscoveryProbeType::zqVideoServer && type != DiscoveryProbeType::zqWebservice)
        return {{"error", "unknown discovery type " + type.dump()}};
    if (request.contains("data") && !request["data"].is_null())
        return {{"error", "a discovery request's data is null"}};
    messaging::Request ask(registry);
    // {} means that no answer came, whereas an empty list means that the cache answered and holds
    // nothing of that type. The cache replies once per pass, so `wait` has to be longer than the
    // record's yield_time.
    if (!ask.send(DiscoveryQueueType::CacheReqRespQueue, type)) return json::object();
    auto answer = ask.wait_response(wait);
    if (!answer) return json::object();
    if (const json* list = std::any_cast<json>(&*answer)) return *list;
    return json::object();
}

}  // namespace kestrane::discovery
