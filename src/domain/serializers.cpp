#include "domain/serializers.hpp"

#include "domain/models.hpp"

namespace kestrane::domain {

namespace {
const std::vector<std::string> kRefreshResults = {"lastRefresh", "lastRefreshDuration",
                                                  "errorMessage"};
}

std::shared_ptr<rest::ModelSerializer> DomainSerializer() {
    auto s = std::make_shared<rest::SerializerOf<Domain>>("DomainSerializer");
    s->fields({"domainName", "servicePrincipalName"});
    s->read_only({"domainName", "servicePrincipalName"});
    return s;
}

std::shared_ptr<rest::ModelSerializer> AuthenticatedDomainSerializer() {
    // The bind password is a secret of the record: no serializer shows or takes it.
    auto s = std::make_shared<rest::SerializerOf<Domain>>("AuthenticatedDomainSerializer");
    s->read_only(kRefreshResults);
    return s;
}

std::shared_ptr<rest::ModelSerializer> UpdateDomainSerializer() {
    auto s = std::make_shared<rest::SerializerOf<Domain>>("UpdateDomainSerializer");
    s->read_only(kRefreshResults);
    // Read from the body by the endpoint's write, which stores its vault form.
    s->takes("password", false, {{"type", "string"}, {"format", "password"}, {"writeOnly", true}});
    return s;
}

std::shared_ptr<rest::ModelSerializer> DomainGroupSerializer() {
    return std::make_shared<rest::SerializerOf<DomainGroup>>("DomainGroupSerializer");
}

std::shared_ptr<rest::ModelSerializer> DomainUserSerializer() {
    return std::make_shared<rest::SerializerOf<DomainUser>>("DomainUserSerializer");
}

std::shared_ptr<rest::ModelSerializer> DomainAssociationSerializer() {
    return std::make_shared<rest::SerializerOf<DomainGroupEnterpriseGroup>>(
        "DomainAssociationSerializer");
}

}  // namespace kestrane::domain
