// The descriptor of the role editor's REST resources.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::userroles {

// App "userroles", after the server and the device kinds: its scopes and its REST resources.
framework::App app();

}  // namespace kestrane::userroles
