// The REST resource "proxy/" through which root administrators tell the system where the
// outside proxy broker is: the address field of the site row named ZQ_PROXY_SITE_NAME().
#pragma once

#include "framework/rest/router.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "proxy/models.hpp"

namespace kestrane::proxy {

// list, retrieve, create, update, partial update and destroy of the broker-address rows, found
// by "id", for root administrators only, shown and checked by ProxySerializer(). A create
// always names the row ZQ_PROXY_SITE_NAME() and reuses the row of that name (the one of lowest
// id, the others deleted) when there is one; a failure to fetch or make it answers 400 with its
// text as "detail". Destroy deletes the row without telling the proxy service.
struct ProxyViewSet : framework::rest::DynamicFieldsModelViewSet<ZqProxySite> {
    explicit ProxyViewSet(std::string name);
};

// Registers ProxyViewSet under "proxy" (routes "proxy-list", "proxy-detail").
void register_api(framework::rest::ApiRouter& router);

// The rows named ZQ_PROXY_SITE_NAME() for a root administrator, none for anyone else.
framework::scope::ScopeFn zqproxy_site_scope();

}  // namespace kestrane::proxy
