// The organization's request middleware: the forced password change, and what the logged-in
// user may see, read once per request.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>

#include "framework/http/application.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "organization/visibility.hpp"

namespace kestrane::organization {

namespace http = framework::http;

// The logged-in enterprise user of a request (live users only), or nothing.
// Anonymous requests never touch the database (a site without one still serves its pages).
std::optional<EnterpriseUser> current_user(const http::Request& request, db::Database& d);
std::optional<EnterpriseUser> current_user(const http::Request& request);

// What the request's user may see, as the visible-data middleware left it (nothing for anonymous
// requests). The REST serializers see the same as JSON in the request attribute "visible_data":
// {"user_id", "groups" (ids), "servers" (ids)}.
std::shared_ptr<const VisibleData> request_visible_data(const http::Request& request);

// A user who must change the password (forced or expired) reaches only the password-change
// page, the logout page, the API and static files.
http::Middleware password_change_middleware(PasswordPolicy policy);
// The visible part of the tree of the logged-in user, once per request.
http::Middleware visible_data_middleware();

}  // namespace kestrane::organization
