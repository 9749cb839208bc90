// The recorders of the REST API: "servers/" lists, reads, adds, edits and removes the live
// recorders the requesting user may see (the declared scope of Server); every write needs an
// administrator.
//
// Registration runs once at start-up; the registered view is read-only afterwards and serves any
// request thread.
#pragma once

#include "framework/rest/router.hpp"

namespace kestrane::server {

// Registers "servers" (ServerViewSet, lookup by slug, base name "servers"). Routes below
// "servers/" that must not be read as a recorder's slug register before it.
void register_server_api(framework::rest::ApiRouter& router);

}  // namespace kestrane::server
