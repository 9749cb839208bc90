#include "framework/db/history.hpp"

#include <algorithm>
#include <functional>
#include <set>

namespace kestrane::framework::db::history {

ColumnDef id() {
    return {.name = "id", .kind = ColumnKind::AutoId, .primary_key = true};
}
ColumnDef big_id() {
    return {.name = "id", .kind = ColumnKind::BigAutoId, .primary_key = true};
}
ColumnDef chr(std::string n, int len, bool null, bool index, bool unique) {
    return {.name = std::move(n),
            .kind = ColumnKind::Char,
            .max_length = len,
            .null = null,
            .unique = unique,
            .index = index};
}
ColumnDef col(std::string n, ColumnKind k, bool null, bool index) {
    return {.name = std::move(n), .kind = k, .null = null, .index = index};
}
ColumnDef boolean(std::string n, bool dflt) {
    return {.name = std::move(n), .kind = ColumnKind::Bool, .default_value = Value(dflt)};
}
ColumnDef nbool(std::string n) {
    return {.name = std::move(n), .kind = ColumnKind::Bool, .null = true};
}
ColumnDef integer(std::string n, std::int64_t dflt) {
    return {.name = std::move(n), .kind = ColumnKind::Int32, .default_value = Value(dflt)};
}
ColumnDef fk(std::string n, std::string table, bool null, bool unique, bool big) {
    return {.name = std::move(n),
            .kind = big ? ColumnKind::Int64 : ColumnKind::Int32,
            .null = null,
            .unique = unique,
            .index = !unique,
            .references = std::move(table)};
}
ColumnDef plain_key(std::string n, bool null, bool big) {
    return {.name = std::move(n),
            .kind = big ? ColumnKind::Int64 : ColumnKind::Int32,
            .null = null,
            .index = true};
}
std::vector<ColumnDef> join(std::vector<ColumnDef> a, const std::vector<ColumnDef>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ProjectState end_state(const MigrationRegistry& registry) {
    ProjectState state;
    std::set<MigrationKey> done;
    std::function<void(const Migration&)> visit = [&](const Migration& m) {
        if (!done.insert({m.app, m.name}).second) return;
        for (const auto& dep : registry.dependencies(m))
            if (const Migration* d = registry.find(dep.first, dep.second)) visit(*d);
        for (const auto& op : m.operations) op->state_forwards(state);
    };
    for (const auto& app : registry.apps())
        for (const Migration* m : registry.of(app)) visit(*m);
    return state;
}

std::vector<const ModelMeta*> models_of(const ProjectState& state) {
    std::vector<const ModelMeta*> out;
    for (const ModelMeta* m : ModelRegistry::instance().all())
        if (state.tables.count(m->table)) out.push_back(m);
    return out;
}

namespace {

const char* kind_name(ColumnKind k) {
    switch (k) {
        case ColumnKind::AutoId:
            return "AutoId";
        case ColumnKind::BigAutoId:
            return "BigAutoId";
        case ColumnKind::Char:
            return "Char";
        case ColumnKind::Text:
            return "Text";
        case ColumnKind::Int32:
            return "Int32";
        case ColumnKind::Int64:
            return "Int64";
        case ColumnKind::Bool:
            return "Bool";
        case ColumnKind::DateTime:
            return "DateTime";
        case ColumnKind::Double:
            return "Double";
        case ColumnKind::Json:
            return "Json";
        case ColumnKind::Binary:
            return "Binary";
    }
    return "?";
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Trailing arguments of a helper call: up to the last one that differs from its default.
std::string args(const std::vector<std::pair<bool, bool>>& flags) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i].first != flags[i].second) last = i + 1;
    std::string out;
    for (std::size_t i = 0; i < last; ++i) out += flags[i].first ? ", true" : ", false";
    return out;
}

std::string column_text(const ColumnDef& c) {
    if (c.primary_key && c.name == "id")
        return c.kind == ColumnKind::BigAutoId ? "big_id()" : "id()";
    if (!c.references.empty())
        return "fk(" + quoted(c.name) + ", " + quoted(c.references) +
               args({{c.null, false}, {c.unique, false}, {c.kind == ColumnKind::Int64, false}}) +
               ")";
    if (c.kind == ColumnKind::Char)
        return "chr(" + quoted(c.name) + ", " + std::to_string(c.max_length) +
               args({{c.null, false}, {c.index, false}, {c.unique, false}}) + ")";
    return "col(" + quoted(c.name) + ", ColumnKind::" + kind_name(c.kind) +
           args({{c.null, false}, {c.index || c.unique, false}}) + ")";
}

}  // namespace

std::vector<std::string> drift(const ProjectState& state,
                               const std::vector<std::string>& app_labels) {
    std::vector<std::string> out;
    for (const ModelMeta* m : models_of(state)) {
        const TableDef model = m->table_def();
        const TableDef& hist = state.table(m->table);
        for (const auto& c : model.columns) {
            const ColumnDef* h = hist.column(c.name);
            const std::string where = m->table + "." + c.name;
            if (!h) {
                out.push_back(where + ": in the model, not in the history");
                continue;
            }
            auto differ = [&](const std::string& what, const std::string& in_history,
                              const std::string& in_model) {
                if (in_history != in_model)
                    out.push_back(where + ": " + what + " " + in_history + " in the history, " +
                                  in_model + " in the model");
            };
            differ("kind", kind_name(h->kind), kind_name(c.kind));
            differ("null", h->null ? "yes" : "no", c.null ? "yes" : "no");
            differ("max length", std::to_string(h->max_length), std::to_string(c.max_length));
            differ("indexed", h->index || h->unique ? "yes" : "no",
                   c.index || c.unique ? "yes" : "no");
            differ("unique", h->unique ? "yes" : "no", c.unique ? "yes" : "no");
            // A model whose target is not registered here cannot say which table it names.
            if (!(c.references.empty() && !h->references.empty() && m->field(c.name) &&
                  m->field(c.name)->is_relation() &&
                  !ModelRegistry::instance().find(m->field(c.name)->target)))
                differ("references", "'" + h->references + "'", "'" + c.references + "'");
        }
        for (const auto& h : hist.columns)
            if (!model.column(h.name))
                out.push_back(m->table + "." + h.name + ": in the history, not in the model");
    }
    for (const ModelMeta* m : ModelRegistry::instance().all())
        if (std::find(app_labels.begin(), app_labels.end(), m->app_label) != app_labels.end() &&
            !state.tables.count(m->table))
            out.push_back(m->key() + ": no history creates its table " + m->table);
    return out;
}

std::string create_model_text(const ModelMeta& meta) {
    const TableDef t = meta.table_def();
    std::string out = "db::CreateModel(\n    {.name = " + quoted(t.name) + ",\n     .columns = {";
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        out += (i ? ",\n                 " : "") + column_text(t.columns[i]);
    out += "}})";
    for (const auto& m : meta.many_to_many) {
        const ModelMeta* target = ModelRegistry::instance().find(m.target);
        const bool big_self = meta.pk().kind == FieldKind::BigAutoId;
        const bool big_other = target && target->pk().kind == FieldKind::BigAutoId;
        out += ",\ndb::CreateModel(\n    {.name = " + quoted(m.through_table) +
               ",\n     .columns = {id(),\n                 " +
               column_text(fk(m.from_column, meta.table, false, false, big_self)) +
               ",\n                 " +
               column_text(
                   fk(m.to_column, target ? target->table : m.target, false, false, big_other)) +
               "}})";
    }
    return out + "\n";
}

}  // namespace kestrane::framework::db::history
