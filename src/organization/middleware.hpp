// The organization's request middleware: what the logged-in user may see, read once per request;
// and who must change the password before going on.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>

#include "framework/http/application.hpp"
#include "framework/views/password_pages.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "organization/visibility.hpp"

namespace kestrane::organization {

namespace http = framework::http;

// The logged-in enterprise user of a request (live users only), or nothing.
// Anonymous requests never touch the database (a site without one still serves its pages).
std::optional<EnterpriseUser> current_user(const http::Request& request, db::Database& d);
std::optional<EnterpriseUser> current_user(const http::Request& request);
// The REST handlers' acting user: the request's live enterprise user; throws the REST layer's
// one refusal of a request without a user (rest::not_authenticated(), 403) otherwise.
EnterpriseUser acting_user(const http::Request& request);

// What the request's user may see, as the visible-data middleware left it (nothing for anonymous
// requests). The REST serializers see the same as JSON in the request attribute "visible_data":
// {"user_id", "groups" (ids), "servers" (ids)}.
std::shared_ptr<const VisibleData> request_visible_data(const http::Request& request);

// Whether the request's user must change the password: forced, or expired under `policy`.
framework::views::MustChangePassword must_change_password(PasswordPolicy policy);
// The visible part of the tree of the logged-in user, once per request.
http::Middleware visible_data_middleware();

}  // namespace kestrane::organization
