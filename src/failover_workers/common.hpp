// What the fleet workers of the failover process share: the way they reach importers, the clock
// they space requests by, and the conversion of records into the cache's rows.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "failover/cache.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/model.hpp"

namespace kestrane::failover {

// Sends one server-action request ({"function_name", "kwargs"}) to the importer of a server and
// returns its reply, {} when none came in time, or nothing when it could not be sent.
using ImporterSender =
    std::function<std::optional<nlohmann::json>(std::int64_t server_id, nlohmann::json request)>;

// The sender over make_importer_request on `database`.
ImporterSender importer_sender(std::shared_ptr<spdlog::logger> logger,
                               framework::db::Database& database);

// The request {"function_name": name, "kwargs": kwargs}.
nlohmann::json server_action(const char* name, nlohmann::json kwargs);

// A monotonic time source; the workers take one so that tests can move time.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock system_steady_clock();

// A record as a cache row: column name -> value; date-times as ISO 8601 text with offset, null
// columns as null.
Record to_record(const framework::db::ModelMeta& meta, const void* record);
template <class T>
Record to_record(const T& record) {
    return to_record(T::meta(), &record);
}
template <class T>
Records to_records(const std::vector<T>& records) {
    Records out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(to_record(r));
    return out;
}

}  // namespace kestrane::failover
