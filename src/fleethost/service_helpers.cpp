#include "fleethost/service_helpers.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "settings/environment.hpp"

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

}  // namespace kestrane::fleethost
