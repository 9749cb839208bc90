// The catalogue's REST API, for root administrators only: "versions/" (list, one version,
// a manifest upload or refresh, deleting one version or every unused one),
// "versions/platforms/" and "versions/products/" (lists, and deleting the unused versions of
// one platform or product). Every model it serves is narrowed by its declared row scope: root
// administrators see every row, everybody else none.
//
// Registered once at start-up; the viewsets are then shared read-only by every request thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/rest/router.hpp"

namespace kestrane::versioning {

// The refusal of deleting a version that is recommended or in use (405, as a JSON string).
inline constexpr const char* VERSION_IN_USE_TEXT =
    "Version is recommended, is currently in use, or is scheduled for an update";

// Carries out a manifest request (an upload in the form field "ini", or none: a refresh from
// the published manifest) and returns its error text, or nothing on success: what the POST of
// "versions/" and the manifest page call.
using ManifestRequest =
    std::function<std::optional<std::string>(framework::http::Request& request)>;
// Puts `handler` in the place of the manifest reader (for test sites that read no manifest);
// an empty one brings the reader back.
void set_manifest_request(ManifestRequest handler);
// The handler set, else process_manifest_request with the application's logger.
ManifestRequest manifest_request();

// Declares the row scopes of Product, Platform, ProductVersion (root administrators) and
// DisplayType (unscoped: the fixed rows).
void declare_scopes();

// Registers "versions/platforms/", "versions/products/" and "versions/" (with DELETE on the
// list address). Deleting:
// - versions/<id>/: a live version; recommended or in use: 405 VERSION_IN_USE_TEXT, else soft
//   delete, 204;
// - versions/: every live version neither recommended nor in use is soft-deleted, 204;
// - versions/platforms/<id>/, versions/products/<id>/: every version of it, live or removed,
//   neither recommended nor in use, is deleted (a live one softly, a removed one for good);
//   the platform or product stays; 204.
// POST versions/ takes multipart forms only (415 otherwise) and answers 201
// {"manifest": "Manifest has been refreshed"}, or 400 with the error text in a list.
void register_api(framework::rest::ApiRouter& router);

}  // namespace kestrane::versioning
