// The descriptor of the `serialport` application.
#pragma once

#include <memory>

#include "framework/app/app.hpp"
#include "framework/rest/viewsets.hpp"

namespace kestrane::serialport {

// The read-only endpoint of the serial ports (the device bases over this kind).
std::shared_ptr<framework::rest::ViewSet> SerialPortViewSet();

// Models, the scope of the served rows and the "serialports" REST endpoint.
framework::App app();

}  // namespace kestrane::serialport
