// What the automatic-failover monitor and the transition manager take from the rest of the
// process: the ownership test of the ownership worker, the way requests reach a recorder's
// importer, and the clock. Passed in so that a test can stand in for each of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace kestrane::failover {

// (ours, corrupt) for the failover feature of a server, from the cache alone.
using OwnershipTest = std::function<std::pair<bool, bool>(std::int64_t server_id)>;

// Sends a "server_action" request to the importer of the server; the reply, {} when none came in
// time, nothing when the request could not be sent.
using ImporterSender =
    std::function<std::optional<nlohmann::json>(std::int64_t server_id, nlohmann::json request)>;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace kestrane::failover
