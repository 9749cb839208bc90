// The versioning module's descriptor for the application registry.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::versioning {

// App "versioning": the product version catalogue's models and the seeding of its product types
// (once a schema history creates their tables).
framework::App app();

}  // namespace kestrane::versioning
