// The proxy module's descriptor: the broker-address model, its row scope and its REST resource.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::proxy {

framework::App app();

}  // namespace kestrane::proxy
