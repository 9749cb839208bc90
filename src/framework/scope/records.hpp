// One record through the declared scope: the look-up a handler does when its address or body
// names a record (by slug, by key) that must lie in what the request may see.
//
// A record outside the scope is answered exactly as one that does not exist: nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/db/keys.hpp"
#include "framework/db/query.hpp"
#include "framework/scope/scope.hpp"

namespace kestrane::framework::scope {

// What a look-up of one record through the declared scope tells the module that declared it: the
// key of a record it found, which therefore meets the scope's conditions for the request, so
// that the module need not read again whether that record is visible to it. Declared before
// serving, as the scope is; at most one a model.
using FoundFn = std::function<void(const http::Request&, std::int64_t key)>;
void declare_found(const db::ModelMeta& meta, FoundFn fn);
// Hands the key of a record of `meta` that a look-up found through the declared scope (its
// conditions and perhaps more) to the model's FoundFn; nothing when it declared none.
void note_found(const http::Request& request, const db::ModelMeta& meta, std::int64_t key);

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
    const bool by_key =
        field == rows.meta().pk().name && std::holds_alternative<std::int64_t>(value);
    const std::int64_t key = by_key ? std::get<std::int64_t>(value) : 0;
    rows.add(db::Q(field, std::move(value)));
    rows.set_limit(1, 0);
    auto loaded = rows.load();
    if (loaded.records.empty()) return nullptr;
    if (by_key) note_found(request, rows.meta(), key);
    return std::move(loaded.records.front());
}

}  // namespace kestrane::framework::scope
