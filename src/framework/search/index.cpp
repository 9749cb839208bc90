/*
 * Holds the search index definitions in a process-wide list and turns the rows of a query into
 * search documents. documents reads the key, the group if there is one and the text fields in a
 * single statement, tells them apart by their position and renders each row with the same
 * template. The list is guarded by a mutex and its look-ups hand out copies, so a definition
 * already taken does not change when its name is registered again.
 */
#include "framework/search/index.hpp"

#include <mutex>

namespace kestrane::framework::search {

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::vector<IndexDefinition>& registry() {
    static std::vector<IndexDefinition> r;
    return r;
}

std::string variable_name(const std::string& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Pairs are taken from the left and a single underscore stays: server__name gives
        // server_name, and three underscores in a row give two.
        if (path.compare(i, 2, "__") == 0) {
            out += '_';
            ++i;
        } else {
            out += path[i];
        }
    }
    return out;
}

templates::Value template_value(const db::Value& v) {
    if (db::is_null(v)) return nullptr;
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* f = std::get_if<double>(&v)) return *f;
    return db::to_text(v);
}

}  // namespace

db::QueryCore IndexDefinition::updated_since(std::optional<db::DateTime> start,
                                             db::Database& d) const {
    db::QueryCore rows = index_queryset(d);
    // The condition is added to the query of a full rebuild, so a record which that query leaves
    // out stays out of incremental updates too.
    if (start) rows.add(db::Q(updated_field + "__gte", db::Value(*start)));
    return rows;
}

std::vector<Document> documents(const IndexDefinition& def, const db::QueryCore& rows,
                                const templates::Engine& engine) {
    const bool grouped = !def.group_path.empty();
    std::vector<std::string> fields{def.model->pk().name};
    if (grouped) fields.push_back(def.group_path);
    fields.insert(fields.end(), def.text_fields.begin(), def.text_fields.end());
    // Column 0 is the key. With a group path column 1 is the group and the text fields start at 2,
    // otherwise they start at 1.
    const std::size_t first_text = grouped ? 2 : 1;
    auto tpl = engine.get_template(def.text_template);
    std::vector<Document> out;
    for (const auto& row : rows.values(fields)) {
        Document doc;
        doc.kind = def.model->key();
        if (!grouped) doc.group_id = UNASSIGNED_GROUP_INDEX_ID;
        templates::Value vars = templates::Value::object();
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i == 0) doc.pk = db::value_to_int(row[i].second);
            if (grouped && i == 1 && !db::is_null(row[i].second))
                doc.group_id = db::value_to_int(row[i].second);
            if (i >= first_text) vars[variable_name(row[i].first)] = template_value(row[i].second);
        }
        doc.text = tpl->render(vars);
        out.push_back(std::move(doc));
    }
    return out;
}

void register_index(IndexDefinition def) {
    std::lock_guard lock(registry_mutex());
    for (auto& d : registry())
        if (d.name == def.name) {
            // Replaced in place, so the definition keeps its position in what indexes returns.
            d = std::move(def);
            return;
        }
    registry().push_back(std::move(def));
}

std::vector<IndexDefinition> indexes(const std::string& app) {
    std::lock_guard lock(registry_mutex());
    std::vector<IndexDefinition> out;
    for (const auto& d : registry())
        if (app.empty() || d.app == app) out.push_back(d);
    return out;
}

std::optional<IndexDefinition> find_index(const std::string& name) {
    std::lock_guard lock(registry_mutex());
    for (const auto& d : registry())
        if (d.name == name) return d;
    return std::nullopt;
}

}  // namespace kestrane::framework::search
