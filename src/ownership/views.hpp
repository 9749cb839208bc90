// The feature-ownership page action: an administrator marks a conflict for resolution.
#pragma once

#include "framework/http/application.hpp"

namespace kestrane::ownership {

namespace http = kestrane::framework::http;

inline const char* const SYNC_SUCCESS_MESSAGE =
    "Successfully marked compatibility issue for resolution";
inline const char* const INVALID_CONFLICT_MESSAGE = "Invalid Feature Ownership Conflict";
inline const char* const REDIRECT_FAILED_MESSAGE = "Failed to redirect to failover groups";

// "ownership/syncfeature/<id>" (route "sync_feature_ownership"), superusers only. A conflict the
// user cannot see, or none at all, is answered with INVALID_CONFLICT_MESSAGE and the failover
// group list. GET answers a confirmation page and changes nothing; POST (with the CSRF token
// the middleware checks) sets syncWithServer to now + 30 s and goes back to the referring page
// when that is a relative address, else to the failover group list.
http::Response sync_feature_ownership(http::Request& request);

// Adds the route to the application.
void install_pages(http::Application& app, const std::string& login_url = "/accounts/login/");

}  // namespace kestrane::ownership
