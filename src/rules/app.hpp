// The descriptor of the rules module: its models, schema history and seeding.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::rules {

// App "rules": its models, schema history and the seeding of the action types.
framework::App app();

}  // namespace kestrane::rules
