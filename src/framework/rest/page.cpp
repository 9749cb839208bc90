#include "framework/rest/page.hpp"

#include "framework/rest/viewsets.hpp"

namespace kestrane::framework::rest {

json page_of(http::Request& request, db::QueryCore rows,
             const std::shared_ptr<const ModelSerializer>& serializer) {
    static const ApiPagination pagination;
    const long long count = rows.count();
    const long long limit = pagination.limit(request.GET);
    const long long offset = pagination.offset(request.GET);
    rows.set_limit(limit, offset);
    auto ser = fields_of(request, serializer);
    std::vector<std::string> select, prefetch;
    ser.related_paths(select, prefetch);
    rows.add_select_related(select);
    rows.add_prefetch_related(prefetch);
    db::LoadedRecords page = rows.load();
    ser.set_related(&page.related);
    json results = json::array();
    for (auto& rec : page.records) results.push_back(ser.to_representation(rec.get()));
    return pagination.page(request, count, limit, offset, std::move(results));
}

}  // namespace kestrane::framework::rest
