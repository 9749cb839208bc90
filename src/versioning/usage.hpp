// The use counts (product_counts) as the version pages and the API ask for them: by version
// identifier, and as a condition on the versions in use. Clients and camera firmware have no
// count and are never in use. Every call sends a fixed number of statements whatever the number
// of versions or of the records using them; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "framework/db/query.hpp"

namespace kestrane::versioning {

namespace db = kestrane::framework::db;

// The use count of every version that has one above zero, by version identifier (only of
// `keys` when given). Versions of other products never appear.
std::map<std::int64_t, std::int64_t> version_use_counts(
    db::Database& d, const std::optional<std::vector<std::int64_t>>& keys = std::nullopt);

// The use count of one version (0 for a version nobody uses or of a product without a count).
std::int64_t product_use_count(db::Database& d, std::int64_t version_id);

// A condition on ProductVersion rows keeping the versions in use (the identifiers read once
// here: their number is bounded by the catalogue, not by the fleet).
db::Q in_use_condition(db::Database& d);

}  // namespace kestrane::versioning
