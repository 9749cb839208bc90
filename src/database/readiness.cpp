#include "database/readiness.hpp"

#include <thread>

namespace kestrane::database {

bool wait_for_database_readiness(const utils::Logger& logger,
                                 const std::function<bool()>& keep_trying,
                                 const std::function<void()>& try_connect,
                                 ReadinessOptions options) {
    for (int attempt = 1; attempt <= options.max_tries; ++attempt) {
        if (keep_trying && !keep_trying()) {
            utils::warning(logger, "Database readiness wait aborted during shutdown.");
            return false;
        }
        try {
            try_connect();
            if (attempt > 1)
                utils::info(logger, "Database is ready after {attempt} attempts.",
                            fmt::arg("attempt", attempt));
            return true;
        } catch (const std::exception& e) {
            if (attempt == 1 || attempt % 10 == 0)
                utils::warning(
                    logger, "Database is not ready (attempt {attempt}/{max_attempts}): {error}",
                    fmt::arg("attempt", attempt), fmt::arg("max_attempts", options.max_tries),
                    fmt::arg("error", std::string(e.what())));
        }
        if (attempt == options.max_tries) break;
        if (options.sleep) {
            options.sleep(options.interval);
        } else {
            auto until = std::chrono::steady_clock::now() + options.interval;
            while (std::chrono::steady_clock::now() < until) {
                if (keep_trying && !keep_trying()) break;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
            }
        }
    }
    if (keep_trying && !keep_trying()) {
        utils::warning(logger, "Database readiness wait aborted during shutdown.");
        return false;
    }
    utils::error(logger, "Database was not ready after {max_attempts} attempts; giving up.",
                 fmt::arg("max_attempts", options.max_tries));
    return false;
}

bool wait_for_database_readiness(const utils::Logger& logger,
                                 const std::function<bool()>& keep_trying,
                                 const DatabaseConfig& cfg, ReadinessOptions options) {
    int timeout = static_cast<int>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options.interval).count()));
    return wait_for_database_readiness(
        logger, keep_trying, [&] { open_session(cfg, timeout); }, std::move(options));
}

}  // namespace kestrane::database
