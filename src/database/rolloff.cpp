#include "database/rolloff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "database/database_runner.hpp"

namespace kestrane::database {

namespace fdb = framework::db;
using fdb::OnDelete;
using fdb::Q;

namespace {

// The same conditions reached through the key `field` of a referring model.
Q through(const Q& q, const std::string& field) {
    Q out = q;
    if (out.kind == Q::Kind::Leaf) {
        out.lookup = field + "__" + out.lookup;
        return out;
    }
    for (Q& child : out.children) child = through(child, field);
    return out;
}

void top_level_leaves(const Q& q, std::vector<Q>& out) {
    if (q.kind == Q::Kind::And) {
        for (const Q& c : q.children) top_level_leaves(c, out);
        return;
    }
    out.push_back(q);
}

// The date conditions with those on the lookup of a constant condition replaced by it.
Q merge_constant(const Q& dated, const Q& constant) {
    std::vector<Q> kept, fixed;
    top_level_leaves(dated, kept);
    top_level_leaves(constant, fixed);
    Q out;
    for (const Q& c : kept) {
        bool replaced =
            c.kind == Q::Kind::Leaf && std::any_of(fixed.begin(), fixed.end(), [&](const Q& f) {
                return f.kind == Q::Kind::Leaf && f.lookup == c.lookup;
            });
        if (!replaced) out = out & c;
    }
    for (const Q& f : fixed) out = out & f;
    return out;
}

// Rows that either condition selects (an empty condition selects every row).
Q either(const Q& a, const Q& b) {
    if (a.empty() || b.empty()) return Q();
    return a | b;
}

bool names_field(const Q& q, const std::string& name) {
    if (q.kind == Q::Kind::Leaf) return q.lookup.find(name) != std::string::npos;
    return std::any_of(q.children.begin(), q.children.end(),
                       [&](const Q& c) { return names_field(c, name); });
}

void expand(ModelTree& node, std::vector<const fdb::ModelMeta*>& path) {
    path.push_back(node.model);
    for (const fdb::RelatedObject& rel : fdb::get_all_related_objects_for_model(*node.model)) {
        ModelTree child;
        child.model = rel.model;
        child.relation = rel;
        child.level = node.level + 1;
        if (rel.field->on_delete == OnDelete::Cascade) {
            if (std::find(path.begin(), path.end(), rel.model) != path.end()) {
                std::string names;
                for (const fdb::ModelMeta* m : path) names += m->key() + " -> ";
                throw fdb::DatabaseError("Roll-off refused: cascade references form a cycle: " +
                                         names + rel.model->key());
            }
            expand(child, path);
        }
        node.children.push_back(std::move(child));
    }
    path.pop_back();
}

// The rows of the node's model that must stay because a protect key refers to them, directly
// or through cascade rows below them that must stay; empty when nothing can hold them.
Q held_rows(const ModelTree& node, fdb::Database& db) {
    Q held;
    bool any = false;
    const std::string pk_in = node.model->pk().name + "__in";
    for (const ModelTree& child : node.children) {
        if (!db.table_exists(child.model->table)) continue;
        const std::string& key = child.relation->field->name;
        if (child.rule() == OnDelete::Protect) {
            fdb::QueryCore holders(*child.model, db);
            held = any ? either(held, Q(pk_in, fdb::select_of(holders, key)))
                       : Q(pk_in, fdb::select_of(holders, key));
            any = true;
        } else if (child.rule() == OnDelete::Cascade) {
            Q below = held_rows(child, db);
            if (below.empty()) continue;
            fdb::QueryCore holders(*child.model, db);
            holders.add(below);
            held = any ? either(held, Q(pk_in, fdb::select_of(holders, key)))
                       : Q(pk_in, fdb::select_of(holders, key));
            any = true;
        }
    }
    return any ? held : Q();
}

void collect(const ModelTree& node, const Q& conditions, fdb::Database& db,
             const utils::Logger& logger, std::vector<std::pair<const ModelTree*, Q>>& out) {
    // A model whose table this database lacks has no rows to go and no key to hold.
    if (!db.table_exists(node.model->table)) return;
    Q own = conditions;
    if (node.rule() == OnDelete::Cascade) {
        Q held = held_rows(node, db);
        if (!held.empty()) {
            fdb::QueryCore kept(*node.model, db);
            kept.add(conditions);
            kept.add(held);
            long long n = kept.count();
            if (n > 0 && logger)
                logger->warn("keeping {} record(s) of {}: protected references hold them", n,
                             node.model->table);
            own = conditions & ~held;
        }
        // A referring row belongs to a parent that goes only when its key names one: under a
        // negated condition ("files no configuration names") a row whose optional key is empty
        // would match too and go with nothing.
        for (const ModelTree& child : node.children) {
            const fdb::FieldMeta& key = *child.relation->field;
            Q theirs = through(own, key.name);
            if (key.options.null) theirs = theirs & Q(key.name + "__isnull", fdb::Value(false));
            collect(child, theirs, db, logger, out);
        }
    }
    out.emplace_back(&node, own);
}

std::string value_text(const fdb::Value& v) {
    if (fdb::is_null(v)) return "None";
    if (std::holds_alternative<fdb::DateTime>(v))
        return fdb::format_datetime(std::get<fdb::DateTime>(v));
    return fdb::value_to_string(v);
}

std::chrono::steady_clock::time_point now_of(const RollOffOptions& options) {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
}

}  // namespace

std::string describe_conditions(const Q& q) {
    switch (q.kind) {
        case Q::Kind::Leaf: {
            if (q.sub) return q.lookup + " (sub-select)";
            if (q.values.size() == 1) return q.lookup + " " + value_text(q.values[0]);
            std::string list;
            for (const auto& v : q.values) list += (list.empty() ? "" : ", ") + value_text(v);
            return q.lookup + " [" + list + "]";
        }
        case Q::Kind::Not:
            return "NOT (" +
                   (q.children.empty() ? std::string() : describe_conditions(q.children[0])) + ")";
        case Q::Kind::And:
        case Q::Kind::Or: {
            std::string out;
            for (const Q& c : q.children) {
                if (!out.empty()) out += q.kind == Q::Kind::And ? " AND " : " OR ";
                out += c.kind == Q::Kind::Leaf || c.kind == Q::Kind::Not
                           ? describe_conditions(c)
                           : "(" + describe_conditions(c) + ")";
            }
            return out;
        }
    }
    return "";
}

std::vector<ModelTree> get_model_children(const fdb::ModelMeta& model, int level) {
    ModelTree parent;
    parent.model = &model;
    parent.level = level - 1;
    std::vector<const fdb::ModelMeta*> path;
    expand(parent, path);
    return std::move(parent.children);
}

std::vector<ModelTree> get_roll_off_forest(const std::vector<const fdb::ModelMeta*>& models,
                                           fdb::DateTime drop_off, fdb::Database& db,
                                           const utils::Logger& logger) {
    std::vector<ModelTree> forest;
    for (const fdb::ModelMeta* model : models) {
        auto hooks = fdb::roll_off_hooks(*model);
        if (!hooks || !hooks->get_roll_off_filter_args) continue;
        // A model this database has no table of yet has nothing to roll off.
        if (!db.table_exists(model->table)) continue;
        ModelTree root;
        root.model = model;
        root.level = 0;
        root.filter_args = hooks->get_roll_off_filter_args(drop_off, logger, db);
        if (hooks->get_constant_roll_off_filter_args)
            root.filter_args =
                merge_constant(root.filter_args, hooks->get_constant_roll_off_filter_args(db));
        root.children = get_model_children(*model, 1);
        forest.push_back(std::move(root));
    }
    return forest;
}

std::vector<TreeQuery> get_queries_for_tree_node(const ModelTree& node, const Q& conditions,
                                                 fdb::Database& db, const utils::Logger& logger) {
    std::vector<std::pair<const ModelTree*, Q>> found;
    collect(node, conditions, db, logger, found);
    std::vector<TreeQuery> out;
    for (auto& [tree, q] : found) {
        TreeQuery tq{tree, fdb::QueryCore(*tree->model, db)};
        tq.query.add(q);
        out.push_back(std::move(tq));
    }
    return out;
}

std::vector<TreeQuery> get_queries_for_tree(const ModelTree& tree, fdb::Database& db,
                                            const utils::Logger& logger) {
    std::vector<std::pair<const ModelTree*, Q>> found;
    collect(tree, tree.filter_args, db, logger, found);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first->level > b.first->level; });
    // One query per model and key: a second way to the same rows joins the first.
    using Key = std::pair<const fdb::ModelMeta*, const fdb::FieldMeta*>;
    std::map<Key, std::size_t> seen;
    std::vector<std::pair<const ModelTree*, Q>> kept;
    for (auto& [node, q] : found) {
        Key key{node->model, node->relation ? node->relation->field : nullptr};
        auto it = seen.find(key);
        if (it == seen.end()) {
            seen.emplace(key, kept.size());
            kept.emplace_back(node, q);
        } else {
            kept[it->second].second = either(kept[it->second].second, q);
        }
    }
    std::vector<TreeQuery> out;
    for (auto& [node, q] : kept) {
        TreeQuery tq{node, fdb::QueryCore(*node->model, db)};
        tq.query.add(q);
        out.push_back(std::move(tq));
    }
    return out;
}

long long batch_update(const fdb::QueryCore& rows, const std::string& field,
                       const utils::Logger& logger) {
    fdb::Database& db = rows.database();
    const fdb::Dialect& d = db.dialect();
    const fdb::ModelMeta& meta = rows.meta();
    const fdb::FieldMeta& f = meta.field_or_throw(field);
    fdb::QueryCore keys = rows;
    keys.set_order({});
    std::vector<fdb::Value> params;
    const std::string pk = d.quote(meta.pk().column);
    std::string sub = keys.select_sql(params, "t0." + pk);
    // MySQL refuses an UPDATE whose WHERE reads its own table unless that read is a derived
    // table, which it then materialises.
    std::string sql = "UPDATE " + d.quote(meta.table) + " SET " + d.quote(f.column) +
                      " = NULL WHERE " + pk + " IN (SELECT " + pk + " FROM (" + sub + ") b)";
    long long count = db.execute(sql, format_sql_args(params, db.engine(), logger));
    if (logger) logger->info("batch update: {}, {}, {}", count, field, meta.table);
    return count;
}

std::vector<fdb::Value> format_sql_args(const std::vector<fdb::Value>& params, fdb::Engine engine,
                                        const utils::Logger&) {
    std::vector<fdb::Value> out = params;
    if (engine == fdb::Engine::SQLServer)
        for (fdb::Value& v : out)
            if (std::holds_alternative<bool>(v))
                v = fdb::Value(std::int64_t{std::get<bool>(v) ? 1 : 0});
    return out;
}

DeleteStatement build_delete_sql(const fdb::QueryCore& rows, fdb::Database& db,
                                 const utils::Logger& logger, long long batch_size) {
    const fdb::Dialect& d = db.dialect();
    const fdb::ModelMeta& meta = rows.meta();
    const std::string table = d.quote(meta.table);
    const std::string pk = d.quote(meta.pk().column);
    fdb::QueryCore keys = rows;
    keys.set_order({});
    // SQL Server limits a sub-select only with an order; its DELETE takes the limit itself.
    if (db.engine() != fdb::Engine::SQLServer) keys.set_limit(batch_size, 0);
    std::vector<fdb::Value> params;
    std::string sub = keys.select_sql(params, "t0." + pk);
    DeleteStatement out;
    switch (db.engine()) {
        case fdb::Engine::MySQL:
            out.sql =
                "DELETE a FROM " + table + " AS a JOIN (" + sub + ") b ON a." + pk + " = b." + pk;
            break;
        case fdb::Engine::SQLServer:
            out.sql = "DELETE TOP (" + std::to_string(batch_size) + ") FROM " + table + " WHERE " +
                      pk + " IN (" + sub + ")";
            break;
        default:
            out.sql = "DELETE FROM " + table + " WHERE " + pk + " IN (" + sub + ")";
    }
    out.params = format_sql_args(params, db.engine(), logger);
    return out;
}

long long execute_sql(fdb::Database& db, const DeleteStatement& statement) {
    return db.execute(statement.sql, statement.params);
}

long long batch_delete(const fdb::QueryCore& rows, fdb::Database& db, fdb::DateTime drop_off,
                       const utils::Logger& logger, const RollOffOptions& options) {
    const fdb::ModelMeta& meta = rows.meta();
    if (logger) logger->info("removing records from {}...", meta.table);
    auto hooks = fdb::roll_off_hooks(meta);
    bool own_roll_off = hooks && hooks->roll_off_data;
    bool run_delete = true;
    if (own_roll_off) {
        Q own = hooks->get_roll_off_filter_args
                    ? hooks->get_roll_off_filter_args(drop_off, logger, db)
                    : Q("removalDate__lt", fdb::Value(drop_off));
        run_delete = names_field(own, "removalDate");
    }
    std::optional<DeleteStatement> statement;
    if (run_delete) statement = build_delete_sql(rows, db, logger);
    long long total = 0;
    long long last = 0;
    auto last_line = now_of(options);
    do {
        last = RunDatabaseQuery(
            db,
            [&](fdb::Database& x) {
                fdb::Atomic transaction(x);
                long long n = own_roll_off ? hooks->roll_off_data(drop_off, logger, x) : 0;
                if (statement) n += execute_sql(x, *statement);
                transaction.commit();
                return n;
            },
            logger, options.keep_trying, options.retries);
        total += last;
        auto t = now_of(options);
        if (t - last_line > std::chrono::seconds(SECONDS_BETWEEN_LOG_MESSAGES)) {
            last_line = t;
            if (logger) logger->info("removed {} record(s) from {}", total, meta.table);
        }
    } while (last > 0);
    if (logger) logger->info("removed {} record(s) from {}", total, meta.table);
    return total;
}

long long roll_off_tree(const ModelTree& tree, fdb::DateTime drop_off, const utils::Logger& logger,
                        fdb::Database* db, const RollOffOptions& options) {
    fdb::Database& d = db ? *db : fdb::Database::get();
    if (logger)
        logger->info("rolling off tree: {}, {}", tree.model->table,
                     describe_conditions(tree.filter_args));
    long long deleted = 0;
    for (const TreeQuery& q : get_queries_for_tree(tree, d, logger)) {
        switch (q.tree->rule()) {
            case OnDelete::DoNothing:
            case OnDelete::Protect:
                break;
            case OnDelete::SetNull:
                batch_update(q.query, q.tree->relation->field->name, logger);
                break;
            case OnDelete::Cascade:
                deleted += batch_delete(q.query, d, drop_off, logger, options);
                break;
        }
    }
    return deleted;
}

long long roll_off_forest(const std::vector<ModelTree>& forest, fdb::DateTime drop_off,
                          const utils::Logger& logger, fdb::Database* db,
                          const RollOffOptions& options) {
    long long deleted = 0;
    for (const ModelTree& tree : forest)
        deleted += roll_off_tree(tree, drop_off, logger, db, options);
    return deleted;
}

}  // namespace kestrane::database
