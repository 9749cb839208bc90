// The serializers of the directory's REST resources.
#pragma once

#include <memory>

#include "framework/rest/serializers.hpp"

namespace kestrane::domain {

namespace rest = kestrane::framework::rest;

// The public view of the record: "domainName" and "servicePrincipalName", read only (the
// desktop client reads it before it logs in).
std::shared_ptr<rest::ModelSerializer> DomainSerializer();
// Every record field but the bind password; the refresh results and the error read only.
std::shared_ptr<rest::ModelSerializer> AuthenticatedDomainSerializer();
// Every record field, the bind password write-only and optional (stored in its vault form).
std::shared_ptr<rest::ModelSerializer> UpdateDomainSerializer();
std::shared_ptr<rest::ModelSerializer> DomainGroupSerializer();
std::shared_ptr<rest::ModelSerializer> DomainUserSerializer();
std::shared_ptr<rest::ModelSerializer> DomainAssociationSerializer();

}  // namespace kestrane::domain
