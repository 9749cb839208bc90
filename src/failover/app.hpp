// The failover module's descriptor for the application registry.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::failover {

// App "failover", after "organization": its models and schema history. Its fixed rows are
// seeded by the server module's registration, which owns the installation's seeding order for
// the recorder applications.
framework::App app();

}  // namespace kestrane::failover
