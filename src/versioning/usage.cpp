#include "versioning/usage.hpp"

#include <string>

#include "versioning/models.hpp"

namespace kestrane::versioning {

namespace {

constexpr std::int64_t KTR = 5;

// One kind of record that uses a version: its model, the field naming the version, the
// soft-deletable record whose liveness counts (the record itself when `owner` is empty) and
// the product whose versions it counts.
struct Use {
    const char* model;
    const char* version_field;
    const char* owner;
    std::int64_t product;
};

constexpr Use kUses[] = {
    {"server.ServerProduct", "productVersion", "server", ZQ_SERVER},
    {"server.ServerScheduledUpdate", "serverVersion", "", ZQ_SERVER},
    {"webservice.WebserviceProduct", "productVersion", "webservice", ZQ_WEB},
    {"webservice.WebserviceScheduledUpdate", "version", "", ZQ_WEB},
    {"options.ScheduledSelfUpdate", "version", "", KTR},
};

// "SELECT <version> AS v, <product> AS k FROM ..." of one kind, or empty when its model is
// not registered.
std::string use_select(const db::Dialect& q, const Use& use) {
    const db::ModelMeta* meta = db::ModelRegistry::instance().find(use.model);
    if (!meta) return "";
    auto col = [&](const std::string& alias, const db::FieldMeta& f) {
        return alias + "." + q.quote(f.column);
    };
    std::string sql = "SELECT " + col("l", meta->field_or_throw(use.version_field)) + " AS v, " +
                      std::to_string(use.product) + " AS k FROM " + q.quote(meta->table) + " l";
    std::string where;
    if (*use.owner) {
        const db::FieldMeta& key = meta->field_or_throw(use.owner);
        const db::ModelMeta& owner = key.target_meta();
        sql += " JOIN " + q.quote(owner.table) + " o ON " + col("o", owner.pk()) + " = " +
               col("l", key);
        if (owner.soft_delete()) where = col("o", owner.removal_field()) + " IS NULL";
    } else if (meta->soft_delete()) {
        where = col("l", meta->removal_field()) + " IS NULL";
    }
    if (!where.empty()) sql += " WHERE " + where;
    return sql;
}

}  // namespace

std::map<std::int64_t, std::int64_t> version_use_counts(
    db::Database& d, const std::optional<std::vector<std::int64_t>>& keys) {
    std::map<std::int64_t, std::int64_t> out;
    if (keys && keys->empty()) return out;
    const db::Dialect& q = d.dialect();
    std::string uses;
    for (const Use& use : kUses) {
        std::string one = use_select(q, use);
        if (one.empty()) continue;
        uses += (uses.empty() ? "" : " UNION ALL ") + one;
    }
    if (uses.empty()) return out;
    const db::ModelMeta& versions = ProductVersion::meta();
    const std::string pk = "pv." + q.quote(versions.pk().column);
    std::string sql = "SELECT u.v, COUNT(*) FROM (" + uses + ") u JOIN " + q.quote(versions.table) +
                      " pv ON " + pk + " = u.v AND pv." +
                      q.quote(versions.field_or_throw("product").column) + " = u.k";
    std::vector<db::Value> params;
    if (keys) {
        std::string marks;
        for (auto k : *keys) {
            params.emplace_back(k);
            marks += (marks.empty() ? "" : ", ") + q.placeholder(static_cast<int>(params.size()));
        }
        sql += " WHERE u.v IN (" + marks + ")";
    }
    sql += " GROUP BY u.v";
    for (const auto& row : d.query(sql, params))
        out[db::value_to_int(row.at(0))] = db::value_to_int(row.at(1));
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
