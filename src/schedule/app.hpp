// The descriptor of the schedule application: its models, schema history and seeding.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::schedule {

framework::App app();

}  // namespace kestrane::schedule
