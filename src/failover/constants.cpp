#include "failover/constants.hpp"

#include <cstdlib>

namespace kestrane::failover {

namespace {
std::string from_environment(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}
}  // namespace

const std::string& FAILOVER_SERVICE_DOMAIN() {
    static const std::string v =
        from_environment("_KN_FAILOVER_SERVICE_DOMAIN", "knFailoverServiceDomain");
    return v;
}

const std::string& FAILOVER_LOG_LEVEL() {
    static const std::string v = from_environment("_KN_FAILOVER_LOG_LEVEL", "INFO");
    return v;
}

}  // namespace kestrane::failover
