#include "server/api.hpp"

#include <algorithm>
#include <cctype>

#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "server/models.hpp"
#include "server/serializers.hpp"

namespace kestrane::server {

namespace http = framework::http;
namespace rest = framework::rest;
namespace scope = framework::scope;
using db::Value;

namespace {

// A "group_id" of the query must be a group identifier; the list also narrows to it.
std::optional<std::int64_t> group_of_query(const http::Request& r) {
    auto g = r.GET.get("group_id");
    if (!g) return std::nullopt;
    const bool digits = !g->empty() && std::all_of(g->begin(), g->end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
    });
    if (!digits || g->size() > 18)
        throw rest::ApiError::detail(
            400, *g + " is not a valid value for group_id. Please enter a valid value.");
    return std::stoll(*g);
}

bool is_edit(const http::Request& r) {
    return r.method == "PUT" || r.method == "PATCH";
}

}  // namespace

void register_server_api(rest::ApiRouter& router) {
    rest::ApiSection section(router, "", {rest::IsAdminRequiredForWrite()});
    auto vs = section.add<rest::DynamicFieldsModelViewSet<Server>>("servers", "ServerViewSet");
    vs->serializer = ServerSerializer();
    vs->serializer_for = [](const http::Request& r) {
        return is_edit(r) ? ServerUpdateSerializer() : ServerSerializer();
    };
    vs->lookup_field = "slug";
    vs->lookup_converter = "slug";
    vs->removed_rows = rest::RemovedRows::Live;
    vs->set_queryset([](http::Request& r) {
        const auto group = group_of_query(r);
        db::QuerySet<Server> all = db::nondeleted<Server>();
        auto rows = all.filter(scope::apply(r, all.core()).where());
        if (group && r.params.count("slug") == 0 && r.method == "GET")
            rows = rows.filter("group", Value(*group));
        return rows;
    });
    vs->search_fields = {"address", "serial", "name", "username", "slug"};
    vs->ordering_fields = {"slug", "name", "serverStatus", "hostname", "address"};
    vs->on_create([](Server& s, http::Request& r) {
        s = create_server(rest::request_data(r), rest::SerializerContext{&r});
    });
    vs->on_update([](Server& s, http::Request& r) {
        s = update_server(s, rest::request_data(r), r.method == "PATCH",
                          rest::SerializerContext{&r});
    });
    vs->on_destroy([](Server& s, http::Request&) { s.remove(); });
}

}  // namespace kestrane::server
