// What the automatic-failover monitor and the transition manager take from the rest of the
// process: the ownership test of the ownership worker, the way requests reach a recorder's
// importer, and the clock. Passed in so that a test can stand in for each of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "failover/workers/common.hpp"
#include "failover/workers/ownership.hpp"

namespace kestrane::failover {

class FailoverProcess;

// The ownership test of a server's failover feature, from the cache alone.
using OwnershipTest = std::function<FailoverOwnershipState(std::int64_t server_id)>;

// The test over the process's cache and owner names; every server counts as not ours while the
// names cannot be found. Safe from any thread.
OwnershipTest process_ownership_test(FailoverProcess& process);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace kestrane::failover
