#include "fleethost/service_helpers.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "settings/environment.hpp"
#include "utils/logging.hpp"

namespace kestrane::fleethost {

std::string env_text(const char* name, std::string fallback) {
    auto v = settings::env(name);
    return v && !v->empty() ? std::move(*v) : fallback;
}

long env_number(const char* name, long fallback, long low, long high) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || errno == ERANGE || n < low || n > high)
        throw std::invalid_argument(std::string(name) + " must be a whole number from " +
                                    std::to_string(low) + " to " + std::to_string(high));
    return n;
}

void register_service_site(framework::db::Database& d, const std::string& domain,
                           const std::string& address, spdlog::logger& logger) {
    with_sessions(d, [&](const messaging::SessionProvider& s) {
        return messaging::register_site(domain, address, s);
    });
    logger.info("{} domain registered at {}", domain, address);
}

void remove_service_site(framework::db::Database& d, const std::string& domain,
                         const std::string& process,
                         const std::shared_ptr<spdlog::logger>& logger) {
    try {
        with_sessions(d, [&](const messaging::SessionProvider& s) {
            return messaging::remove_site(domain, s);
        });
    } catch (const std::exception&) {
        utils::LogException(process, logger);
    }
}

}  // namespace kestrane::fleethost
