// The descriptor of the `audio` application.
#pragma once

#include <memory>

#include "framework/app/app.hpp"
#include "framework/rest/viewsets.hpp"

namespace kestrane::audio {

// The read-only endpoint of the audio inputs (the device bases over this kind).
std::shared_ptr<framework::rest::ViewSet> AudioInputViewSet();

// Models, the scope of the served rows and the "audioinputs" REST endpoint.
framework::App app();

}  // namespace kestrane::audio
