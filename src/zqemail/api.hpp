// The REST API of the e-mail module: the SMTP settings row for root administrators.
#pragma once

#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"

namespace kestrane::zqemail {

// Registers "system/emails/server/<id>" (route "emailserver", APIKTREmailServerUpdateView):
// GET answers every settings row as an array (the id is not used to select), PUT and PATCH
// update the row of the id (404 without one) by EmailServerUpdateSerializer's rule and answer
// it as one object. Root administrators only; the rows are read through their declared scope.
void register_api(framework::rest::ApiRouter& router);

// The settings rows' scope: every row for a root administrator, none for anyone else.
framework::scope::ScopeFn email_server_scope();

}  // namespace kestrane::zqemail
