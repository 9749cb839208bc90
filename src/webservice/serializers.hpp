// The REST forms of the gateway records: what the API shows of a gateway and of a status, and
// what a change of a gateway may write.
//
// Each serializer is built once and then shared read-only by every request thread.
#pragma once

#include <memory>

#include "framework/rest/serializers.hpp"

namespace kestrane::webservice {

namespace rest = kestrane::framework::rest;

// The refusal of a change that sets up remote administration with only one of its two values.
inline constexpr const char* BOTH_ADMIN_CREDENTIALS_TEXT =
    "Please provide both adminUsername and AdminPassword to setup remote administration.";

// A gateway: "slug" (read-only), "username", "adminUsername", "address", "webserviceStatus"
// (read-only id), "productVersions" (read-only ids), "additionalData", then "password" and
// "adminPassword": write-only and optional, never in an answer. The two passwords are taken as
// clear text and enciphered by the change's save rule (api), never stored as given.
std::shared_ptr<const rest::ModelSerializer> WebserviceSerializer();

// The body of PUT and PATCH: the same fields, with "username", "adminUsername" and "address"
// optional and "address" allowed to be empty.
std::shared_ptr<const rest::ModelSerializer> WebserviceUpdateSerializer();

// A status row: "id", "name", "isWarning", "isError".
std::shared_ptr<const rest::ModelSerializer> WebserviceStatusSerializer();

}  // namespace kestrane::webservice
