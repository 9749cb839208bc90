// One page of a query's records as the list endpoints answer it, for endpoints that are not a
// viewset's own list: {"count", "next", "previous", "results"} with the request's limit and
// offset, each record through the serializer narrowed to the request's `fields`, and what the
// shown fields read of related rows loaded with the page (so the statements do not grow with
// the rows). Runs on the calling thread's connection; database errors pass through.
#pragma once

#include <memory>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "framework/rest/serializers.hpp"

namespace kestrane::framework::rest {

json page_of(http::Request& request, db::QueryCore rows,
             const std::shared_ptr<const ModelSerializer>& serializer);

}  // namespace kestrane::framework::rest
