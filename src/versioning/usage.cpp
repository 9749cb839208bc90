/*
 * Reshapes the counts from product_counts into a map without zeros, a single number and a query
 * condition. The number and the condition are both built from version_use_counts, so all three
 * agree on which versions are in use.
 */
#include "versioning/usage.hpp"

#include "versioning/models.hpp"
#include "versioning/queries.hpp"

namespace kestrane::versioning {

std::map<std::int64_t, std::int64_t> version_use_counts(
    db::Database& d, const std::optional<std::vector<std::int64_t>>& keys) {
    std::map<std::int64_t, std::int64_t> out;
    // An empty list asks for no versions and gets an empty map without a query, whereas nullopt
    // asks for the whole catalogue.
    if (keys && keys->empty()) return out;
    db::QueryCore rows(ProductVersion::meta(), d);
    if (keys) rows.add(db::Q("id__in", std::vector<db::Value>(keys->begin(), keys->end())));
    std::vector<ProductVersion> versions;
    for (const auto& row : rows.values({"id", "product"})) {
        ProductVersion v;
        v.id = db::value_to_int(row[0].second);
        v.product_id = db::value_to_int(row[1].second);
        versions.push_back(std::move(v));
    }
    for (const auto& [id, n] : product_counts(versions, d))
        if (n > 0) out[id] = n;
    return out;
}

std::int64_t product_use_count(db::Database& d, std::int64_t version_id) {
    auto counts = version_use_counts(d, std::vector<std::int64_t>{version_id});
    auto it = counts.find(version_id);
    return it == counts.end() ? 0 : it->second;
}

db::Q in_use_condition(db::Database& d) {
    std::vector<db::Value> ids;
    for (const auto& [id, n] : version_use_counts(d)) ids.emplace_back(id);
    return db::Q("id__in", std::move(ids));
}

}  // namespace kestrane::versioning
