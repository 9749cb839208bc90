/*
 * Cuts a query down to the page a request asks for and wraps its records.
 */
#include "framework/rest/page.hpp"

#include "framework/rest/viewsets.hpp"

namespace kestrane::framework::rest {

json page_of(http::Request& request, db::QueryCore rows,
             const std::shared_ptr<const ModelSerializer>& serializer) {
    static const ApiPagination pagination;
    const long long limit = pagination.limit(request.GET);
    const long long offset = pagination.offset(request.GET);
    rows.set_limit(limit, offset);
    long long count = 0;
    // represent fills `count` while it consumes the rows, so the page can be put together only
    // afterwards.
    json results = fields_of(request, serializer).represent(std::move(rows), &count);
    return pagination.page(request, count, limit, offset, std::move(results));
}

}  // namespace kestrane::framework::rest
