#include "versioning/clean.hpp"

#include <spdlog/spdlog.h>

#include <set>
#include <string>
#include <vector>

#include "framework/db/helpers.hpp"
#include "framework/db/query.hpp"
#include "versioning/models.hpp"
#include "versioning/platforms.hpp"

namespace kestrane::versioning {

namespace {

using db::Value;

void info(const std::shared_ptr<spdlog::logger>& logger, const std::string& text) {
    if (logger) logger->info(text);
}

std::string id_list(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (auto id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
    return out;
}

// Every registered foreign key towards `target`, the target's own keys included.
std::vector<db::RelatedObject> references_to(const db::ModelMeta& target) {
    return db::get_all_related_objects_for_model(target);
}

// Points every reference to one of `from` at `to`. Links of a many-to-many relation that would
// then name the same pair twice are dropped first.
void repoint(db::Database& d, const db::ModelMeta& target, const std::vector<std::int64_t>& from,
             std::int64_t to) {
    if (from.empty()) return;
    const auto& q = d.dialect();
    for (const db::ModelMeta* m : db::ModelRegistry::instance().all())
        for (const auto& link : m->many_to_many) {
            if (link.target != target.key()) continue;
            const std::string table = q.quote(link.through_table);
            const std::string owner = q.quote(link.from_column);
            const std::string other = q.quote(link.to_column);
            // Owners linked to `to` already lose their links to the others; of owners linked to
            // several of the others, the link with the lowest identifier stays.
            d.execute("DELETE FROM " + table + " WHERE " + other + " IN (" + id_list(from) +
                          ") AND " + owner + " IN (SELECT " + owner + " FROM (SELECT " + owner +
                          " FROM " + table + " WHERE " + other + " = :p1) AS already)",
                      {Value(to)});
            d.execute("DELETE FROM " + table + " WHERE " + other + " IN (" + id_list(from) +
                      ") AND " + q.quote("id") + " NOT IN (SELECT keep FROM (SELECT MIN(" +
                      q.quote("id") + ") AS keep FROM " + table + " WHERE " + other + " IN (" +
                      id_list(from) + ") GROUP BY " + owner + ") AS firsts)");
        }
    for (const auto& rel : references_to(target))
        d.execute("UPDATE " + q.quote(rel.model->table) + " SET " + q.quote(rel.field->column) +
                      " = :p1 WHERE " + q.quote(rel.field->column) + " IN (" + id_list(from) + ")",
                  {Value(to)});
}

// Rows of `meta` sharing the values of `columns` with another row: each group's identifiers in
// ascending order.
std::vector<std::vector<std::int64_t>> duplicate_groups(db::Database& d, const db::ModelMeta& meta,
                                                        const std::vector<std::string>& columns) {
    const auto& q = d.dialect();
    std::string cols;
    for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + q.quote(c);
    std::string on;
    for (const auto& c : columns)
        on += (on.empty() ? "" : " AND ") + ("t." + q.quote(c)) + " = g." + q.quote(c);
    const std::string table = q.quote(meta.table);
    const auto rows =
        d.query("SELECT t." + q.quote("id") + ", g.grp FROM " + table + " t JOIN (SELECT " + cols +
                ", MIN(" + q.quote("id") + ") AS grp FROM " + table + " GROUP BY " + cols +
                " HAVING COUNT(*) > 1) g ON " + on + " ORDER BY g.grp, t." + q.quote("id"));
    std::vector<std::vector<std::int64_t>> groups;
    std::int64_t current = 0;
    for (const auto& r : rows) {
        const auto grp = db::value_to_int(r.at(1));
        if (groups.empty() || grp != current) {
            groups.emplace_back();
            current = grp;
        }
        groups.back().push_back(db::value_to_int(r.at(0)));
    }
    return groups;
}

// Merges each group onto its first row and deletes the others for good.
long long merge_groups(db::Database& d, const db::ModelMeta& meta,
                       const std::vector<std::string>& columns) {
    long long merged = 0;
    for (const auto& group : duplicate_groups(d, meta, columns)) {
        std::vector<std::int64_t> others(group.begin() + 1, group.end());
        repoint(d, meta, others, group.front());
        d.execute("DELETE FROM " + d.dialect().quote(meta.table) + " WHERE " +
                  d.dialect().quote("id") + " IN (" + id_list(others) + ")");
        merged += static_cast<long long>(others.size());
    }
    return merged;
}

// Whether a row of a model other than the version table refers to the platform: a live one
// for a soft-deletable model (a server), any one otherwise (a camera model).
bool platform_in_use(db::Database& d, std::int64_t platform) {
    for (const auto& rel : references_to(Platform::meta())) {
        if (rel.model == &ProductVersion::meta()) continue;
        db::QueryCore rows(*rel.model, d);
        rows.add(db::Q(rel.field->name, Value(platform)));
        if (rel.model->soft_delete())
            rows.add(db::Q(rel.model->soft_delete_field + "__isnull", true));
        if (rows.exists()) return true;
    }
    return false;
}

// The versions on the platform that a live server runs.
std::set<std::int64_t> versions_live_servers_run(db::Database& d, std::int64_t platform) {
    std::set<std::int64_t> out;
    const db::ModelMeta* link = db::ModelRegistry::instance().find("server.ServerProduct");
    if (!link) return out;
    db::QueryCore rows(*link, d);
    rows.add(db::Q("productVersion__platform", Value(platform)));
    rows.add(db::Q("server__removalDate__isnull", true));
    for (const auto& r : rows.values({"productVersion"}))
        out.insert(db::value_to_int(r.front().second));
    return out;
}

}  // namespace

void clean_duplicate_platforms(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    const auto merged = db::atomic([&] { return merge_groups(d, Platform::meta(), {"name"}); }, d);
    if (merged) info(logger, "Merged " + std::to_string(merged) + " duplicate platforms");
}

void clean_unknown_platforms(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    std::set<std::string> known;
    for (const auto& [key, name] : platformToPrintNameMap()) known.insert(name);
    db::atomic(
        [&] {
            std::set<std::string> unknown;
            for (const auto& r : db::objects<ProductVersion>(d)
                                     .exclude("product", Value(CAMERA_FIRMWARE))
                                     .values({"platform__name"})) {
                const auto name = db::value_to_string(r.front().second);
                if (!known.count(name)) unknown.insert(name);
            }
            for (const auto& name : unknown)
                for (const auto platform :
                     db::objects<Platform>(d).filter("name", Value(name)).order_by({"id"}).ids()) {
                    const bool keep = platform_in_use(d, platform);
                    const auto spared = versions_live_servers_run(d, platform);
                    auto versions =
                        db::objects<ProductVersion>(d).filter("platform", Value(platform));
                    if (!spared.empty())
                        versions = versions.exclude(
                            "id__in", std::vector<Value>(spared.begin(), spared.end()));
                    // With the rules of the referring tables: links and scheduled updates go.
                    const auto removed = versions.remove(true).count;
                    if (keep || !spared.empty()) {
                        info(logger, "Kept platform " + name + " in use, removed " +
                                         std::to_string(removed) + " versions");
                        continue;
                    }
                    const auto& q = d.dialect();
                    for (const auto& rel : references_to(Platform::meta()))
                        if (rel.model != &ProductVersion::meta() && rel.field->options.null)
                            d.execute("UPDATE " + q.quote(rel.model->table) + " SET " +
                                          q.quote(rel.field->column) + " = NULL WHERE " +
                                          q.quote(rel.field->column) + " = :p1",
                                      {Value(platform)});
                    db::objects<Platform>(d).filter("id", Value(platform)).remove(true);
                    info(logger, "Removed unknown platform " + name + " with " +
                                     std::to_string(removed) + " versions");
                }
        },
        d);
}

void clean_duplicate_products(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    const auto merged = db::atomic([&] { return merge_groups(d, Product::meta(), {"name"}); }, d);
    if (merged) info(logger, "Merged " + std::to_string(merged) + " duplicate products");
}

void clean_duplicate_versions(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    const auto& meta = ProductVersion::meta();
    const auto merged = db::atomic(
        [&] {
            long long n = 0;
            const auto& q = d.dialect();
            for (const auto& group :
                 duplicate_groups(d, meta, {"name", "platform_id", "product_id"})) {
                std::vector<std::int64_t> others(group.begin() + 1, group.end());
                repoint(d, meta, others, group.front());
                d.execute("DELETE FROM " + q.quote(meta.table) + " WHERE " + q.quote("id") +
                          " IN (" + id_list(others) + ") AND " + q.quote("removalDate") +
                          " IS NOT NULL");
                d.execute("UPDATE " + q.quote(meta.table) + " SET " + q.quote("removalDate") +
                              " = :p1 WHERE " + q.quote("id") + " IN (" + id_list(others) + ")",
                          {Value(db::now())});
                n += static_cast<long long>(others.size());
            }
            return n;
        },
        d);
    if (merged) info(logger, "Merged " + std::to_string(merged) + " duplicate versions");
}

void clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    clean_duplicate_platforms(d, logger);
    clean_unknown_platforms(d, logger);
    clean_duplicate_products(d, logger);
    clean_duplicate_versions(d, logger);
}

}  // namespace kestrane::versioning
