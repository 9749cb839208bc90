// The failover module's descriptor for the application registry.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::failover {

// App "failover", after "organization" and "server": its models, schema history and fixed rows.
framework::App app();

}  // namespace kestrane::failover
