// The descriptor of the `image` application.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::image {

// The image kinds (model, history 0001_initial, seeding) and the page "display-image/".
framework::App app();

}  // namespace kestrane::image
