// The REST forms of the catalogue: what the API shows of a version, a platform and a product.
//
// Each serializer is built once and then shared read-only by every request thread.
#pragma once

#include <memory>

#include "framework/rest/serializers.hpp"

namespace kestrane::versioning {

namespace rest = kestrane::framework::rest;

// A version: "id", "name", "platform" and "product" (identifiers), "buildDate", "rbkDate",
// "recommended", "downloadLink", all read-only (versions come from manifests, not from bodies).
std::shared_ptr<const rest::ModelSerializer> VersioningSerializer();
// "id", "name".
std::shared_ptr<const rest::ModelSerializer> PlatformSerializer();
std::shared_ptr<const rest::ModelSerializer> ProductSerializer();

}  // namespace kestrane::versioning
