/*
 * Builds the queries that pick selectable versions and counts how often versions are in use. The
 * counting rests on one table, sources_of, which lists for a product the models that refer to its
 * versions; use_rows turns an entry into a query of live rows. product_counts runs those queries
 * for given versions, while product_count_order embeds the same conditions as sub-selects for
 * sorting, so a change to the table or to use_rows affects both alike.
 */
#include "versioning/queries.hpp"

#include "framework/db/helpers.hpp"

namespace kestrane::versioning {

namespace {

using db::Q;
using db::Value;

std::vector<Value> id_values(const std::vector<std::int64_t>& ids) {
    return {ids.begin(), ids.end()};
}

// One kind of use of a version: rows of `model` whose `field` names it; live ones only when the
// model is soft-deletable, and only those whose `owner` is live when an owner is named.
struct UseSource {
    const char* model;
    const char* field;
    const char* owner;
};

// A product without an entry gets the shared empty list, which callers read as "uses are not
// counted". The list is static because a reference to it is returned.
const std::vector<UseSource>& sources_of(std::int64_t product) {
    static const std::map<std::int64_t, std::vector<UseSource>> table{
        {ZQ_SERVER,
         {{"server.ServerProduct", "productVersion", "server"},
          {"server.ServerScheduledUpdate", "serverVersion", nullptr}}},
        {ZQ_WEB,
         {{"webservice.WebserviceProduct", "productVersion", "webservice"},
          {"webservice.WebserviceScheduledUpdate", "version", nullptr}}},
        {KTR, {{"options.ScheduledSelfUpdate", "version", nullptr}}},
    };
    static const std::vector<UseSource> none;
    auto it = table.find(product);
    return it == table.end() ? none : it->second;
}

// Turns a missing model into an exception that names it, so a null pointer never reaches the
// callers' dereference.
const db::ModelMeta& registered(const char* key) {
    const db::ModelMeta* m = db::ModelRegistry::instance().find(key);
    if (!m) throw db::DatabaseError(std::string("Model ") + key + " is not registered");
    return *m;
}

// The live rows of `source` (with a live owner when it names one), whatever version they name.
db::QueryCore use_rows(const UseSource& source, db::Database& d) {
    const db::ModelMeta& meta = registered(source.model);
    db::QueryCore rows(meta, d);
    if (meta.soft_delete()) rows.add(Q(meta.soft_delete_field + "__isnull", true));
    if (source.owner) {
        // A link row can outlive its owner's soft deletion, so the owner's own removal date is
        // tested too; otherwise a deleted server would still count as using its version.
        const auto& owner = meta.field_or_throw(source.owner).target_meta();
        if (owner.soft_delete())
            rows.add(
                Q(std::string(source.owner) + "__" + owner.soft_delete_field + "__isnull", true));
    }
    return rows;
}

}  // namespace

db::QuerySet<ProductVersion> get_product_version_queryset(
    std::int64_t product, const std::vector<std::int64_t>& platforms,
    std::optional<bool> supports_verifiers, db::Database& d) {
    auto rows = db::objects<ProductVersion>(d)
                    .live()
                    .filter("product", Value(product))
                    .filter("platform__in", id_values(platforms))
                    .exclude("name", "")
                    .exclude("downloadLink", "");
    // False and "not given" both mean no restriction; false does not select versions lacking
    // verifier support.
    if (supports_verifiers.value_or(false)) rows = rows.filter("supportsVerifiers", true);
    return rows;
}

db::QuerySet<ProductVersion> get_webservice_recommended_versions(
    const std::vector<std::int64_t>& platforms, db::Database& d) {
    // The two conditions are joined before being excluded, so a row with an empty name but a link
    // stays in. get_product_version_queryset excludes them one by one and would drop that row.
    return db::objects<ProductVersion>(d)
        .live()
        .filter("product", Value(ZQ_WEB))
        .filter("platform__in", id_values(platforms))
        .filter("recommended", 1)
        .exclude(Q("name", "") & Q("downloadLink", ""));
}

std::pair<std::vector<std::int64_t>, db::QuerySet<ProductVersion>>
get_bulk_product_version_queryset(const db::QueryCore& servers) {
    db::Database& d = servers.database();
    // The platform ids are fetched here because they are both returned and used in the version
    // filter; the server query itself goes in as a sub-select.
    const auto platforms = db::objects<Platform>(d)
                               .filter("id__in", db::select_of(servers, "serverPlatform"))
                               .exclude("name", "")
                               .exclude("name", db::UNKNOWN_STRING)
                               .order_by({"id"})
                               .ids();
    // Works on a copy, so the caller's query is not narrowed to servers with enhanced
    // authentication.
    db::QueryCore enhanced = servers;
    enhanced.add(Q("enhancedAuth", true));
    return {platforms, get_product_version_queryset(ZQ_SERVER, platforms, enhanced.exists(), d)};
}

std::map<std::int64_t, long long> product_counts(const std::vector<ProductVersion>& versions,
                                                 db::Database& d) {
    std::map<std::int64_t, std::vector<std::int64_t>> by_product;
    std::map<std::int64_t, long long> out;
    for (const auto& v : versions) {
        if (sources_of(v.product_id).empty()) continue;
        by_product[v.product_id].push_back(v.id);
        // Starting at zero gives an unused version an entry of 0, which keeps it distinct from a
        // version of an uncounted product, which has none.
        out[v.id] = 0;
    }
    // Grouping by product means a statement runs per product and source, not per version. Listing
    // a version twice does not double its count, since a repeated id in the IN list matches the
    // same rows.
    for (const auto& [product, ids] : by_product)
        for (const auto& source : sources_of(product)) {
            db::QueryCore rows = use_rows(source, d);
            rows.add(Q(std::string(source.field) + "__in", id_values(ids)));
            // Counted by the database: a version may run on thousands of servers.
            std::vector<Value> params;
            // select_sql fills params with the values of the inner query's conditions, so the same
            // vector must go along with the finished statement. The version column is aliased to v
            // for the outer grouping.
            const auto& q = d.dialect();
            const std::string inner = rows.select_sql(
                params, "t0." + q.quote(rows.meta().field_or_throw(source.field).column) + " AS v");
            // Adds up across sources: a server version on 3 live servers with 1 live scheduled
            // update goes from 0 to 3 to 4.
            for (const auto& row :
                 d.query("SELECT v, COUNT(*) FROM (" + inner + ") sub GROUP BY v", params))
                out[db::value_to_int(row.at(0))] += db::value_to_int(row.at(1));
        }
    return out;
}

db::SubSelect product_count_order(db::Database& d) {
    std::vector<db::SubSelect> terms;
    for (std::int64_t product : {ZQ_SERVER, ZQ_WEB, KTR})
        for (const auto& source : sources_of(product)) {
            // Only the uses of the version's own product count, as in product_counts.
            db::QueryCore rows = use_rows(source, d);
            // Ties each source to its product, as the grouping by product does in product_counts;
            // without it a row naming another product's version would raise that version's sort
            // value.
            rows.add(Q(std::string(source.field) + "__product", Value(product)));
            terms.push_back(db::correlated_count(rows, source.field));
        }
    return db::sum_of(std::move(terms));
}

std::optional<long long> product_count(const ProductVersion& version, db::Database& d) {
    auto counts = product_counts({version}, d);
    // No entry means the product's uses are not counted, and becomes nullopt; a counted but unused
    // version returns 0.
    auto it = counts.find(version.id);
    if (it == counts.end()) return std::nullopt;
    return it->second;
}

}  // namespace kestrane::versioning
