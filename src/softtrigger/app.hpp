// The descriptor of the `softtrigger` application.
#pragma once

#include <memory>

#include "framework/app/app.hpp"
#include "framework/rest/viewsets.hpp"

namespace kestrane::softtrigger {

// The read-only endpoint of the soft triggers (the device bases over this kind).
std::shared_ptr<framework::rest::ViewSet> SoftTriggerViewSet();

// Models, the scope of the served rows and the "softtriggers" REST endpoint.
framework::App app();

}  // namespace kestrane::softtrigger
