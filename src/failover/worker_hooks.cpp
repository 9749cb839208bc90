#include "failover/worker_hooks.hpp"

#include "failover/process.hpp"

namespace kestrane::failover {

OwnershipTest process_ownership_test(FailoverProcess& process) {
    auto names = failover_owner_names(process);
    auto logger = process.logger();
    FailoverCache* cache = &process.cache();
    return [names, logger, cache](std::int64_t server_id) {
        auto n = names->get(logger);
        if (!n) return FailoverOwnershipState{};
        return get_server_failover_ownership(*cache, *n, server_id);
    };
}

}  // namespace kestrane::failover
