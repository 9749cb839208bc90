// The version queries that the schedule forms, the self-update form and the version lists use,
// and the use count of versions.
//
// Functions run on the calling thread against the given database; they fail with the
// database's exceptions. The counts read the tables of the modules that use versions through
// the model registry, so those modules' models must be registered in the process (every
// program registers all applications); a count whose referring model is missing throws
// DatabaseError rather than report a version in use as unused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/query.hpp"
#include "versioning/models.hpp"

namespace kestrane::versioning {

// The live versions of `product` on any of `platforms` with a non-empty name and a non-empty
// download link; with `supports_verifiers` true, only those whose supportsVerifiers is true.
db::QuerySet<ProductVersion> get_product_version_queryset(
    std::int64_t product, const std::vector<std::int64_t>& platforms,
    std::optional<bool> supports_verifiers = std::nullopt, db::Database& d = db::Database::get());

// The live recommended web-service versions on `platforms`, leaving out only rows whose name
// and download link are both empty.
db::QuerySet<ProductVersion> get_webservice_recommended_versions(
    const std::vector<std::int64_t>& platforms, db::Database& d = db::Database::get());

// For a query of servers (model "server.Server"): the identifiers of their platforms that exist
// with a valid name, and get_product_version_queryset of the recorder server product on them,
// limited to versions that accept verifiers when any of the servers has enhanced
// authentication on. Reads a fixed number of statements whatever the number of servers.
std::pair<std::vector<std::int64_t>, db::QuerySet<ProductVersion>>
get_bulk_product_version_queryset(const db::QueryCore& servers);

// `rows` (servers, cameras or web services) with their version links (`link`: "serverproduct",
// "cameraproduct" or "webserviceproduct") and each link's version loaded together, one statement
// per relation. A version's product name needs no statement: the products are the fixed rows of
// ProductTypesDisplayNames (ProductVersion::str).
template <class T>
db::QuerySet<T> prefetch_related_version_product(const db::QuerySet<T>& rows,
                                                 const std::string& link) {
    return rows.prefetch_related({link, link + "__productVersion"});
}

// How many things use each of these versions: for recorder server versions the live servers
// running it plus its live scheduled server updates; for web-service versions the live web
// services running it plus its live scheduled web-service updates; for this system's versions
// its live scheduled self-updates. Versions of other products (clients, camera firmware) have
// no entry, which callers take as "not in use". A fixed number of statements per call.
std::map<std::int64_t, long long> product_counts(const std::vector<ProductVersion>& versions,
                                                 db::Database& d = db::Database::get());
// What orders versions by their product_counts (0 for the versions of other products) inside
// the statement that reads them: the same uses, counted for each version by sub-selects of that
// statement (db::QueryCore::add_order_value).
db::SubSelect product_count_order(db::Database& d = db::Database::get());
// product_counts of one version; nothing for a version of another product.
std::optional<long long> product_count(const ProductVersion& version,
                                       db::Database& d = db::Database::get());

}  // namespace kestrane::versioning
