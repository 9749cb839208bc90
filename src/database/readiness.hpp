// Waiting for the database at process start-up.
#pragma once

#include <chrono>
#include <functional>

#include "database/connection.hpp"
#include "utils/logging.hpp"

namespace kestrane::database {

struct ReadinessOptions {
    std::chrono::milliseconds interval{3000};
    int max_tries = 100;
    // Waits between tries; the default sleeps in short steps and returns early when
    // keep_trying turns false.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Calls `try_connect` until it returns without raising, waiting `interval` between tries while
// `keep_trying` (empty: always) holds. Logs a warning at the first failed try and at every
// tenth. Returns true once connected; false after max_tries failures (with an error line) or
// when keep_trying turns false ("Database readiness wait aborted during shutdown.").
bool wait_for_database_readiness(const utils::Logger& logger,
                                 const std::function<bool()>& keep_trying,
                                 const std::function<void()>& try_connect,
                                 ReadinessOptions options = {});

// The same, opening (and closing) a session to `cfg` on every try.
bool wait_for_database_readiness(const utils::Logger& logger,
                                 const std::function<bool()>& keep_trying,
                                 const DatabaseConfig& cfg, ReadinessOptions options = {});

}  // namespace kestrane::database
