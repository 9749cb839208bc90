// The report module's descriptor for the application registry.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::report {

// App "report": the identifier generator tables and their schema history.
framework::App app();

}  // namespace kestrane::report
