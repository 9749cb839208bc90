// Server actions: work that other threads and processes hand to the importer's polling thread.
// A server action is a callable that the polling thread calls with the importer's connection map
// (recorder server id -> connection); the listener builds them from the table of named server
// action functions, and connections queue their own (closes) in the same form.
//
// The response map is where an action leaves the answer that a waiting request takes. Its
// operations are safe from any thread (one mutex). The function table is filled at start-up,
// before the listener runs; lookups are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "importerlibs/runner.hpp"
#include "messaging/process_queues.hpp"
#include "utils/logging.hpp"

namespace kestrane::importerlibs {

class ZqapiServerConnection;

using ConnectionMap = std::map<std::int64_t, std::shared_ptr<ZqapiServerConnection>>;
using ServerAction = std::function<void(ConnectionMap&)>;
using ServerActionQueue = messaging::MeasuredQueue<ServerAction>;

// Milliseconds since 1970, the time base of request identifiers.
using MillisClock = std::function<std::int64_t()>;
std::int64_t epoch_millis_now();

// Request identifier -> reply object, with the time each entry was stored.
class ResponseMap {
  public:
    explicit ResponseMap(MillisClock clock = {});
    ResponseMap(const ResponseMap&) = delete;
    ResponseMap& operator=(const ResponseMap&) = delete;

    // Stores (or replaces) the reply under the identifier.
    void put(const std::string& identifier, nlohmann::json reply);
    // Removes and returns the reply under the identifier; nothing when there is none.
    std::optional<nlohmann::json> take(const std::string& identifier);
    // The same, waiting up to `wait` for the reply to be put.
    std::optional<nlohmann::json> take(const std::string& identifier,
                                       std::chrono::steady_clock::duration wait);
    std::size_t size() const;

    // Removes the entries older than max_age_ms at now_ms and returns how many went. An entry's
    // age is counted from the time stamp after the last underscore of its identifier when that
    // tail is a whole number; otherwise from when it was stored, so that no entry stays forever.
    std::size_t prune(std::int64_t now_ms, std::int64_t max_age_ms);

  private:
    struct Entry {
        nlohmann::json reply;
        std::int64_t stored_ms = 0;
    };
    MillisClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable put_;
    std::map<std::string, Entry> entries_;
};

// The time stamp part of a request identifier (after its last underscore), or nothing.
std::optional<std::int64_t> request_identifier_time(const std::string& identifier);

// What a table function is called with besides the connection map.
struct ServerActionArgs {
    utils::Logger logger;
    // The request's keywords, "server_id" resolved and injected keywords added.
    nlohmann::json kwargs = nlohmann::json::object();
    // Injected for the actions that answer through the response map.
    std::shared_ptr<ResponseMap> response_map;
    // Injected for the actions that read the database.
    RunDbQuery run_db_query;
};

using ServerActionFunction = std::function<void(ConnectionMap&, const ServerActionArgs&)>;

// Installs the function that the table row of that name runs (replacing an earlier one). The
// module that carries out the server actions fills these at start-up.
void register_server_action_function(const std::string& name, ServerActionFunction fn);
// Removes every installed function (tests).
void clear_server_action_functions();
// The installed function of that name, or nothing.
std::optional<ServerActionFunction> server_action_function(const std::string& name);

}  // namespace kestrane::importerlibs
