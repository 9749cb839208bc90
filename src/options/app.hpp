// The options module's descriptor for the application registry.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::options {

// App "options": the importer and service option models and their default rows (once a schema
// history creates their tables).
framework::App app();

}  // namespace kestrane::options
