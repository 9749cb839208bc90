#include "framework/db/helpers.hpp"

#include <set>

#include <cctype>

namespace kestrane::framework::db {

void SetSequence(const ModelMeta& meta, Database& db) {
    if (db.engine() != Engine::PostgreSQL) return;
    for (auto& sql : db.dialect().set_sequence(meta.table, meta.pk().column)) db.query(sql);
}

bool TestTableExistence(const ModelMeta& meta, Database& db) {
    try {
        return db.table_exists(meta.table);
    } catch (const std::exception&) {
        std::string name = db.config().connection_string;
        for (const char* key : {"dbname=", "db="}) {
            auto p = name.find(key);
            if (p != std::string::npos) {
                auto start = p + std::string(key).size();
                name = name.substr(start, name.find(' ', start) - start);
                break;
            }
        }
        throw DatabaseError("Could not open database, please check that database exists: " + name);
    }
}

Duration get_duration(DateTime start, std::optional<DateTime> end) {
    using namespace std::chrono;
    auto total = duration_cast<seconds>((end ? *end : now()) - start).count();
    Duration d;
    d.days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
    d.seconds = total - d.days * 86400;
    return d;
}

namespace {
// Reads a comma-separated list of quoted strings or bare words between brackets.
bool parse_items(const std::string& body, std::set<std::string>& out) {
    std::size_t i = 0;
    auto skip = [&] {
        while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
    };
    for (;;) {
        skip();
        if (i >= body.size()) return true;
        std::string item;
        if (body[i] == '\'' || body[i] == '"') {
            char q = body[i++];
            while (i < body.size() && body[i] != q) {
                if (body[i] == '\\' && i + 1 < body.size()) ++i;
                item += body[i++];
            }
            if (i >= body.size()) return false;
            ++i;
        } else {
            while (i < body.size() && body[i] != ',' &&
                   !std::isspace(static_cast<unsigned char>(body[i])))
                item += body[i++];
            if (item.empty()) return false;
            for (char c : item)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                      c == '+'))
                    return false;
        }
        out.insert(item);
        skip();
        if (i >= body.size()) return true;
        if (body[i] != ',') return false;
        ++i;
    }
}
}  // namespace

std::set<std::string> parse_literal_set(const std::string& text,
                                        const std::shared_ptr<spdlog::logger>& logger) {
    std::string t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    std::size_t s = 0;
    while (s < t.size() && std::isspace(static_cast<unsigned char>(t[s]))) ++s;
    t = t.substr(s);
    std::set<std::string> out;
    if (t.size() >= 2) {
        char open = t.front(), close = t.back();
        if ((open == '[' && close == ']') || (open == '(' && close == ')') ||
            (open == '{' && close == '}')) {
            if (parse_items(t.substr(1, t.size() - 2), out)) return out;
            out.clear();
        }
    }
    if (logger) logger->info("{}", text);
    for (char c : text) out.insert(std::string(1, c));
    return out;
}

void create_model_tables(const std::vector<const ModelMeta*>& models, Database& db) {
    std::set<std::string> created;
    for (const ModelMeta* m : models) {
        TableDef t = m->table_def();
        for (const auto& sql : db.dialect().create_table(t)) db.execute(sql);
        created.insert(t.name);
    }
    // Tables made earlier (by a history) that refer to the new ones are tied to them now, as
    // a history does when it creates a referenced table.
    for (const ModelMeta* m : ModelRegistry::instance().all()) {
        if (created.count(m->table) || !db.table_exists(m->table)) continue;
        for (const auto& c : m->table_def().columns)
            if (created.count(c.references))
                for (const auto& sql : db.dialect().add_foreign_key(m->table, c)) db.execute(sql);
    }
}

std::vector<RelatedObject> get_all_related_objects_for_model(const ModelMeta& meta) {
    std::vector<RelatedObject> out;
    for (const ModelMeta* other : ModelRegistry::instance().all())
        for (const auto& f : other->fields)
            if (f.is_relation() && f.target == meta.key()) out.push_back({other, &f});
    return out;
}

std::vector<std::string> get_models_meta_fieldnames(const ModelMeta& meta) {
    std::vector<std::string> out;
    for (const auto& f : meta.fields) out.push_back(f.name);
    for (const auto& m : meta.many_to_many) out.push_back(m.name);
    for (const ModelMeta* other : ModelRegistry::instance().all())
        for (const auto& f : other->fields) {
            if (!f.is_relation() || f.target != meta.key()) continue;
            std::string name = f.options.related_name;
            if (name.empty())
                for (char c : other->model_name)
                    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.push_back(name);
        }
    return out;
}

long long safe_delete_if_large_query_set(const QueryCore& rows,
                                         const std::shared_ptr<spdlog::logger>& logger) {
    long long count = rows.count();
    if (count == 0) return 0;
    try {
        rows.remove(true);
    } catch (const std::exception& e) {
        if (logger)
            logger->warn("Deleting {} rows of {} at once failed, deleting them one by one: {}",
                         count, rows.meta().key(), e.what());
        for (auto id : rows.ids()) delete_records(rows.meta(), {id}, rows.database());
    }
    return count;
}

}  // namespace kestrane::framework::db
