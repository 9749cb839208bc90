// The OpenID Connect module's descriptor: app "oauth", after "domain" (so its login backend
// comes before the directory's in the chain), with its records, schema history, login backend,
// token middleware and the two browser-login pages; once the apps are ready, the handlers that
// push provider and association changes to the recorders (oauth/signals.hpp).
#pragma once

#include "framework/app/app.hpp"
#include "oauth/http_client.hpp"

namespace kestrane::oauth {

// `settings`: what the token handler's requests are made with (tests give their CA and clock).
framework::App app(ClientSettings settings = {});

}  // namespace kestrane::oauth
