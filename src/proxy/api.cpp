#include "proxy/api.hpp"

#include "proxy/serializers.hpp"
#include "proxy/worker.hpp"

namespace kestrane::proxy {

namespace db = framework::db;
namespace http = framework::http;
namespace rest = framework::rest;

ProxyViewSet::ProxyViewSet(std::string name)
    : rest::DynamicFieldsModelViewSet<ZqProxySite>(std::move(name)) {
    serializer = ProxySerializer();
    lookup_field = "id";
    ordering = {"id"};
    description = "The address of the outside proxy broker.";
    on_create([](ZqProxySite& row, http::Request&) {
        const std::string domain = row.domain;
        try {
            row = db::safe_get_or_create<ZqProxySite>({{"name", db::Value(ZQ_PROXY_SITE_NAME())}})
                      .first;
        } catch (const std::exception& e) {
            throw rest::ValidationError::detail(e.what());
        }
        row.domain = domain;
        db::save(row);
    });
}

framework::scope::ScopeFn zqproxy_site_scope() {
    return [](const http::Request& request, db::QueryCore rows) {
        if (!request.user || !request.user->is_root_admin)
            rows.add(db::Q("id__in", std::vector<db::Value>{}));
        else
            rows.add(db::Q("name", db::Value(ZQ_PROXY_SITE_NAME())));
        return rows;
    };
}

void register_api(rest::ApiRouter& router) {
    rest::ApiSection section(router, "", {rest::IsRootAdmin()});
    section.add<ProxyViewSet>("proxy", "ProxyViewSet");
}

}  // namespace kestrane::proxy
