// The descriptor of the rules module: its models, schema history, seeding, API and pages.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::rules {

// App "rules": its models, schema history, the seeding of the action types, its REST API and
// its pages with the menu entry "Rules".
framework::App app();

}  // namespace kestrane::rules
