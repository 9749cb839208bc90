// The OpenID Connect module's descriptor: app "oauth", after "domain" (its login backend
// decides before the directory's), with its records and schema history.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::oauth {

framework::App app();

}  // namespace kestrane::oauth
