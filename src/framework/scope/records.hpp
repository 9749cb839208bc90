// One record through the declared scope: the look-up a handler does when its address or body
// names a record (by slug, by key) that must lie in what the request may see.
//
// A record outside the scope is answered exactly as one that does not exist: nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/db/keys.hpp"
#include "framework/db/query.hpp"
#include "framework/scope/scope.hpp"

namespace kestrane::framework::scope {

// `rows` narrowed by the declared scope of T for the request (one SQL condition, in the same
// statement as the rest of `rows`). Throws MissingScope when T declared none.
template <class T>
db::QuerySet<T> scoped(const http::Request& request, db::QuerySet<T> rows) {
    db::QueryCore whole(T::meta(), rows.core().database());
    return rows.filter(apply(request, std::move(whole)).where());
}
template <class T>
db::QuerySet<T> scoped(const http::Request& request) {
    return scoped(request, db::QuerySet<T>());
}

// The record of `rows` within the request's scope whose `field` is `value` (the first by the
// rows' order should several match); nothing when there is none. One statement.
template <class T>
std::optional<T> scoped_one(const http::Request& request, db::QuerySet<T> rows,
                            const std::string& field, db::Value value) {
    return scoped(request, std::move(rows)).filter(field, std::move(value)).first();
}

// The same by a key as written (db::parse_key): nothing, and no statement, for a text that is
// no key.
template <class T>
std::optional<T> scoped_by_key(const http::Request& request, db::QuerySet<T> rows,
                               std::string_view key, const std::string& field = "id") {
    const auto id = db::parse_key(key);
    if (!id) return std::nullopt;
    return scoped_one(request, std::move(rows), field, db::Value(*id));
}

// The same over a query of a model known only at run time: the record, or null.
inline std::shared_ptr<void> scoped_one(const http::Request& request, db::QueryCore rows,
                                        const std::string& field, db::Value value) {
    rows = apply(request, std::move(rows));
    rows.add(db::Q(field, std::move(value)));
    rows.set_limit(1, 0);
    auto loaded = rows.load();
    return loaded.records.empty() ? nullptr : std::move(loaded.records.front());
}

}  // namespace kestrane::framework::scope
