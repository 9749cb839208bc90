// The directory's REST resources below the API prefix: "domain" (the live directory records;
// anyone may read the public fields, root administrators everything but the bind password and
// they alone write), "domain/association" (directory group associations, root administrators),
// "domain/group" and "domain/user" (the mirrored groups and users, read by administrators).
//
// Registration happens once at start-up; the viewsets are then shared read-only by the request
// threads.
#pragma once

#include "framework/rest/router.hpp"
#include "utils/logging.hpp"

namespace kestrane::domain {

// Root administrators for every method; anyone, signed in or not, for GET.
framework::rest::PermissionPtr DomainPermission();

// Declares the row scopes of the directory models these resources serve.
void declare_scopes();

// Registers the four resources with `router`; association checks log to `logger` (the "api"
// logger when none is given).
void register_api(framework::rest::ApiRouter& router, utils::Logger logger = {});

}  // namespace kestrane::domain
