// The webservice module's descriptor for the application registry.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::webservice {

// App "webservice", after "versioning" (a gateway's products are product versions): its models and
// the seeding of the gateway statuses (once a schema history creates their tables).
framework::App app();

}  // namespace kestrane::webservice
