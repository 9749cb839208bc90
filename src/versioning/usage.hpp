// Who uses a catalogue version: live recorder servers running it and live scheduled server
// updates to it (recorder server versions), live web services running it and live scheduled
// web-service updates to it (web-service versions), live scheduled self-updates to it (this
// system's versions). Other products have no use count and are never in use.
//
// The records that point at versions belong to modules above this one; they are found by name
// in the model registry, and a kind whose model is not registered counts nothing. Every call
// sends one statement whatever the number of versions or users; safe from any thread.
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
