// The gateways' REST API below "webservices/": any logged-in user lists and reads the gateways
// he may see (the declared row scope of `Webservice`) and the status table; administrators
// change a gateway's credentials, address and notes. Gateways are neither created nor deleted
// here (the recorder pages make them).
//
// Registered once at start-up; the viewsets are then shared read-only by every request thread.
#pragma once

#include "framework/rest/router.hpp"

namespace kestrane::webservice {

// Registers "webservices/statuses/" (the status rows, paginated, "fields" narrowing them) and
// "webservices/" with its record address "webservices/<slug>/" (GET, PUT, PATCH).
//
// A change follows these rules, in order: a slug that names no visible gateway answers 404 with
// the list ["detail: web service matching this slug (<slug>) does not exist"]; on a gateway
// without both administrator credentials stored, a body that gives a non-empty value to one of
// "adminUsername" and "adminPassword" but not to the other answers 400 (non_field_errors,
// BOTH_ADMIN_CREDENTIALS_TEXT); the body is checked by the change serializer; then a non-empty
// "password" or "adminPassword" is enciphered into its stored field (an empty or missing one
// keeps the stored value), and a changed address puts the gateway back to "Locating" and drops
// the stored administrator password unless the change brings a new one.
void register_api(framework::rest::ApiRouter& router);

}  // namespace kestrane::webservice
