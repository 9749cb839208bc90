// The REST resources of the role editor, below the API prefix: "userroles/" (managed roles with
// their nested custom permissions, by slug), "privileges/" (the roles' own columns, by id) and
// "permissions/" (custom permissions alone, by slug). Reads need a login, writes an
// administrator; every resource serves the rows of its model's declared scope.
//
// Registration happens once at start-up; the viewsets are then shared read-only by the request
// threads.
#pragma once

#include "framework/rest/router.hpp"
#include "utils/logging.hpp"

namespace kestrane::userroles {

// Registers the three resources with `router`. Refusals of role writes are logged to `logger`
// (the "api" logger when none is given), and so are camera grants that name no camera.
void register_api(framework::rest::ApiRouter& router, utils::Logger logger = {});

// Declares the scopes of the models these resources serve that no other module declares: custom
// permissions, those of the visible roles on recorders the user sees.
void declare_scopes();

}  // namespace kestrane::userroles
