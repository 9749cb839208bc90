// The REST resources of the OpenID Connect feature below "oauth/": the provider settings
// ("oauth/providers": public fields for everyone, every field but the secret for root
// administrators, writes by root administrators only), the group associations
// ("oauth/associations": read by logged-in users, written by root administrators) and the
// desktop client's code exchange ("oauth/token/").
//
// Declared once at start-up; shared read-only by the request threads afterwards.
#pragma once

#include <memory>

#include "framework/rest/router.hpp"
#include "oauth/backends.hpp"

namespace kestrane::oauth {

namespace rest = kestrane::framework::rest;

// GET for everyone, logged in or not; every other method (HEAD and OPTIONS included) for a
// logged-in root administrator.
rest::PermissionPtr OAuthProviderPermission();

// The provider's six public fields, read-only.
std::shared_ptr<const rest::ModelSerializer> OAuthProviderPublicSerializer();
// Every field; the secret write-only, the cached documents and their time stamps read-only.
std::shared_ptr<const rest::ModelSerializer> OAuthProviderSerializer();
std::shared_ptr<const rest::ModelSerializer> OAuthGroupAssociationSerializer();

// Validates a token request body: "code" (text) and "redirect_uri" (an http or https URL), both
// required. Returns the field errors (empty: valid).
rest::ErrorMap OAuthTokenRequestSerializer(const nlohmann::json& body);

// Declares the row scopes of the served records.
void declare_scopes();
// Registers the three resources.
void register_api(rest::ApiRouter& router, std::shared_ptr<OAuthAuthBackend> backend);

}  // namespace kestrane::oauth
