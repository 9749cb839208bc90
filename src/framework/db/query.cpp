/*
 * Condition trees over models become parameterised SQL here, and the rows that come back become
 * records with their related rows. Each statement grows in one Compiled: render writes the WHERE
 * text, distinct_rows folds away joins that repeat rows, and order_sql, join_related or resolve
 * then add what they need. The order of these steps matters, because they share its joins, aliases
 * and bound values, and placeholders are numbered as values are bound. Sub-selects borrow the
 * value list of the statement around them and hand it back. After the main rows are read, prefetch
 * loads the remaining relations into RelatedRows, by path.
 */
#include "framework/db/query.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace kestrane::framework::db {

namespace {
// The text form of a number or date-time expression, for LIKE over it.
std::string text_of(const Dialect& d, const std::string& expr) {
    switch (d.engine()) {
        // MySQL's CAST takes CHAR as its text type and does not accept TEXT.
        case Engine::MySQL:
            return "CAST(" + expr + " AS CHAR)";
        case Engine::SQLServer:
            // Style 121: "yyyy-mm-dd hh:mi:ss.mmm" for date-times; numbers ignore it.
            return "CONVERT(NVARCHAR(64), " + expr + ", 121)";
        default:
            return "CAST(" + expr + " AS TEXT)";
    }
}
}  // namespace

// A single value is stored as a list of one, which is the shape that the one() helper in render
// insists on for lookups such as exact or gt.
Q::Q(std::string l, Value v) : kind(Kind::Leaf), lookup(std::move(l)), values{std::move(v)} {}
Q::Q(std::string l, std::vector<Value> list)
    : kind(Kind::Leaf), lookup(std::move(l)), values(std::move(list)) {}
Q::Q(std::string l, SubSelect s)
    : kind(Kind::Leaf),
      lookup(std::move(l)),
      sub(std::move(s.rows)),
      sub_field(std::move(s.field)),
      sub_correlate(std::move(s.correlate)) {
    // The member is tested, not s.rows, which has been moved from by now; s.plus was left in place
    // and can still be read. A version_order over a plain field carries no rows and is refused
    // here too.
    if (!sub) throw DatabaseError("a sub-select needs its query");
    if (!s.plus.empty()) throw DatabaseError("a condition cannot compare with a sum");
}

// The query is copied into a shared, constant object: later changes to `rows` do not reach the
// sub-select, and copies of a condition share that one copy. An empty field selects the key of the
// rows.
SubSelect select_of(const QueryCore& rows, std::string field) {
    return SubSelect{std::make_shared<const QueryCore>(rows), std::move(field)};
}

// `key` names the foreign key of `rows` that must equal the key of the outer row; subselect adds
// that comparison to the WHERE text, so the inner query is answered per outer row.
SubSelect correlated_select(const QueryCore& rows, std::string key, std::string field) {
    return SubSelect{std::make_shared<const QueryCore>(rows), std::move(field), std::move(key)};
}

// The last flag makes subselect write COUNT(*) as the column and ignore any limit or offset of
// `rows`.
SubSelect correlated_count(const QueryCore& rows, std::string key) {
    return SubSelect{std::make_shared<const QueryCore>(rows), "", std::move(key), true};
}

// Flattens the terms into one list: the first term leads and all others end up in its `plus`.
// Given {a + b, c + d}, the result is a with plus = {b, c, d}.
SubSelect sum_of(std::vector<SubSelect> terms) {
    if (terms.empty()) throw DatabaseError("a sum needs at least one sub-select");
    SubSelect out = std::move(terms.front());
    for (std::size_t i = 1; i < terms.size(); ++i) {
        // order_sql adds up a single level of `plus`, so the addends of a nested sum have to be
        // lifted to the top or they would drop out of the result.
        std::vector<SubSelect> nested = std::move(terms[i].plus);
        terms[i].plus.clear();
        out.plus.push_back(std::move(terms[i]));
        for (auto& n : nested) out.plus.push_back(std::move(n));
    }
    return out;
}

// Only sets the mark. order_sql reacts to it by writing five sort terms in place of one, each made
// by version_part_sql.
SubSelect version_order(SubSelect text) {
    text.version = true;
    return text;
}

// Without rows, the field is later resolved on the query being ordered itself, joins included, not
// in a sub-select.
SubSelect version_order(std::string field) {
    SubSelect out;
    out.field = std::move(field);
    out.version = true;
    return out;
}

namespace {

// The `part`-th (1 to 4) "."-separated part of the text `expr` read as a whole number: its
// leading digits, 0 when it has none, when it is missing or when the text is null. 5: the text
// itself, empty when null.
std::string version_part_sql(const Dialect& d, const std::string& expr, int part) {
    // Part 5 breaks ties among texts whose numbers agree: "1.2rc1" and "1.2rc2" both give 1, 2, 0,
    // 0, and the text then decides.
    if (part == 5) return "COALESCE(" + expr + ", '')";
    const std::string k = std::to_string(part);
    switch (d.engine()) {
        // At most 18 digits are taken because BIGINT ends at 19 digits, so a long run of digits
        // cannot overflow the cast. A part without leading digits gives null from substring, which
        // COALESCE turns into 0.
        case Engine::PostgreSQL:
            return "COALESCE(CAST(substring(split_part(" + expr + ", '.', " + k +
                   ") from '^[0-9]{1,18}') AS BIGINT), 0)";
        // The added dots guarantee that four separators exist. Part 3 of "1.2" is cut from
        // "1.2...." as "1.2.", whose last piece is empty and reads as 0; without the padding the
        // last piece would be "2" again.
        case Engine::MySQL:
            return "COALESCE(CAST(SUBSTRING_INDEX(SUBSTRING_INDEX(CONCAT(" + expr +
                   ", '....'), '.', " + k + "), '.', -1) AS SIGNED), 0)";
        default: {
            // A text cast to a number reads its leading digits; each step drops one part.
            std::string rest = "(" + expr + " || '.')";
            // For part 3 of "1.2" the text goes from "1.2." to "2." to an empty text, which casts
            // to 0. Each step writes the previous expression twice, so part 4 holds `expr` eight
            // times; it should stay a plain column and must not contain placeholders.
            for (int i = 1; i < part; ++i)
                rest = "substr(" + rest + ", instr(" + rest + ", '.') + 1)";
            return "COALESCE(CAST(" + rest + " AS INTEGER), 0)";
        }
    }
}

}  // namespace

// An empty side is dropped, which makes an empty condition the neutral start for adding conditions
// one by one, as QueryCore::add does.
Q operator&(Q a, Q b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    Q q;
    q.kind = Q::Kind::And;
    // Moved in one by one: a braced list would copy both trees.
    q.children.reserve(2);
    q.children.push_back(std::move(a));
    q.children.push_back(std::move(b));
    return q;
}
// Unlike with `&`, an empty side stays as a child. render skips children that produce no text, so
// "nothing or x" comes out as x alone.
Q operator|(Q a, Q b) {
    Q q;
    q.kind = Q::Kind::Or;
    q.children.reserve(2);
    q.children.push_back(std::move(a));
    q.children.push_back(std::move(b));
    return q;
}
// The negated condition is the only child; render reads it as children.at(0).
Q operator~(Q a) {
    Q q;
    q.kind = Q::Kind::Not;
    q.children.push_back(std::move(a));
    return q;
}

namespace {
// Reads of the query layer run as statements kept prepared by the session: pages send the
// same few texts over and over.
std::vector<std::vector<Value>> kept_query(Database& db, const std::string& sql,
                                           const std::vector<Value>& params) {
    Database::Lease lease(db);
    return lease.query_prepared(sql, params);
}
}  // namespace

namespace {

// resolve accepts these names as the last part of a path. A name added here also needs a branch at
// the end of render, or the leaf ends in the "unsupported lookup" error.
const std::set<std::string>& lookup_names() {
    static const std::set<std::string> names{"exact",    "iexact",    "in",         "isnull",
                                             "gt",       "gte",       "lt",         "lte",
                                             "contains", "icontains", "startswith", "istartswith",
                                             "endswith", "iendswith", "range"};
    return names;
}

// Splits at each double underscore: "server__group__in" gives "server", "group", "in", and single
// underscores stay inside a part. At least one part is returned, even for an empty text, so
// callers may use the last part without a check.
std::vector<std::string> split_path(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find("__", start);
        if (p == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 2;
    }
}

// Brings a value to the kind its column stores before it is bound, so the database compares like
// with like. Null passes through unchanged, since the conversions are meant for real values.
Value coerce(const FieldMeta& f, const Value& v) {
    if (is_null(v)) return v;
    switch (f.column_kind) {
        case ColumnKind::AutoId:
        case ColumnKind::BigAutoId:
        case ColumnKind::Int32:
        case ColumnKind::Int64:
            return value_to_int(v);
        case ColumnKind::Bool:
            return value_to_bool(v);
        case ColumnKind::Double:
            return value_to_double(v);
        case ColumnKind::DateTime:
            return value_to_datetime(v);
        case ColumnKind::Char:
        case ColumnKind::Text:
        case ColumnKind::Json:
            return value_to_string(v);
        case ColumnKind::Binary:
            return value_to_blob(v);
    }
    return v;
}

}  // namespace

// The working state of one statement, or of one sub-select inside it. The pieces of SQL are
// written separately but refer to each other through the aliases kept here, so they all have to
// come from the same instance.
struct QueryCore::Compiled {
    const Dialect* d = nullptr;
    std::string base_alias;
    std::string joins;
    // The key tells how the path was followed: forward steps are joined by "__", a step backwards
    // is marked "<" and a many-to-many step "*". The marks keep a forward path from sharing an
    // alias with another kind of relation.
    std::map<std::string, std::string> aliases;  // relation path -> alias
    std::vector<Value> params;
    // Starts at 1 because the base table of a select is t0.
    int next_alias = 1;
    std::string prefix;    // of this query's aliases: sub-selects name theirs apart
    int next_sub = 1;      // numbers the sub-selects written into this query
    bool has_sub = false;  // the condition reads other rows through a sub-select
    bool reverse = false;  // a relation is followed backwards (rows may repeat)
    // The forward relations whose records the statement joins to read them (select_related):
    // a condition "<relation>__in" over the target's keys is then read from that join.
    const std::vector<std::string>* joined_relations = nullptr;
    bool conjunctive = true;  // the condition being written holds for every row kept
    // Gives t1, t2 and so on; within the first sub-select of a statement the same calls give
    // s1_t1, s1_t2.
    std::string alias() { return prefix + "t" + std::to_string(next_alias++); }
    std::string bind(const FieldMeta& f, const Value& v) {
        // The value is pushed first so that the size of the list is its 1-based number: the third
        // value bound gets placeholder 3. The value list and the SQL text must therefore be built
        // in the same order.
        params.push_back(d->bind_value(f.column_kind, coerce(f, v)));
        return d->bind_expr(f.column_kind, d->placeholder(static_cast<int>(params.size())));
    }
    // For LIKE patterns: the pattern is text even when the column is a number or a date-time, so
    // it must not go through coerce.
    std::string bind_text(const std::string& s) {
        params.push_back(s);
        return d->placeholder(static_cast<int>(params.size()));
    }
};

// What a path leads to: the field that decides how values are converted and bound, the SQL for its
// column, and the lookup, which is exact when the path names none.
struct QueryCore::Resolved {
    const FieldMeta* field = nullptr;
    std::string expr;
    std::string op = "exact";
};

namespace {
// The relation of another model that points at `m` under this name: its related name, or the
// other model's lower-case name when it has none.
std::pair<const ModelMeta*, const FieldMeta*> reverse_relation(const ModelMeta& m,
                                                               const std::string& name) {
    return ModelRegistry::instance().reverse_relation(m, name);
}
}  // namespace

// Walks the path one part at a time, with `cur` and `alias` naming the model and table reached so
// far. For "server__group__name__in", "server" only notes its foreign key column, "group" joins
// the server and notes its key, "name" joins the group, and "in" becomes the lookup. A join is
// thus made only when a later part needs a column from the far table.
QueryCore::Resolved QueryCore::resolve(const std::string& path, bool allow_op, Compiled& c) const {
    auto parts = split_path(path);
    const std::size_t n = parts.size();
    const ModelMeta* cur = meta_;
    std::string alias = c.base_alias;
    std::string rel_path;
    Resolved r;
    // An empty alias gives the bare quoted column, with no dot before it.
    auto col = [&](const std::string& a, const FieldMeta& f) {
        return (a.empty() ? "" : a + ".") + c.d->quote(f.column);
    };
    // Only the last part can be a lookup, and only for conditions: ordering and value columns pass
    // allow_op as false, so there "name__in" is an error.
    auto is_op = [&](std::size_t i) {
        return allow_op && i == n - 1 && lookup_names().count(parts[i]) > 0;
    };
    auto join = [&](const std::string& key, const ModelMeta& m, const std::string& on_left,
                    const std::string& on_right_col) {
        // A path already joined is reused, so two conditions through the same relation speak of
        // the same related row and the table is read once.
        auto it = c.aliases.find(key);
        if (it != c.aliases.end()) return it->second;
        std::string a = c.alias();
        c.aliases[key] = a;
        // LEFT JOIN keeps rows that have no related record, which conditions such as isnull, or
        // the other side of an OR, may still want.
        c.joins += " LEFT JOIN " + c.d->quote(m.table) + " " + a + " ON " + a + "." +
                   c.d->quote(on_right_col) + " = " + on_left;
        return a;
    };
    bool pending_relation = false;  // r.field is a forward relation not yet stepped into
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& part = parts[i];
        // The first part is not taken as a lookup, so a field that happens to be called "range"
        // can still be named.
        if ((r.field || i > 0) && is_op(i)) {
            r.op = part;
            break;
        }
        if (pending_relation) {
            const ModelMeta& target = r.field->target_meta();
            const FieldMeta* next = target.field(part);
            // For "server__id__in" the column stays the foreign key of the current table, while
            // r.field becomes the target's key, so values are bound as that key's kind.
            if (next && next->primary_key && (i == n - 1 || is_op(i + 1))) {
                // The referenced identifier is the foreign key column itself: no join needed.
                r.field = next;
                pending_relation = false;
                continue;
            }
            // The relation's own name is the part before this one; it enters the alias key only
            // now that the relation is really stepped into.
            rel_path += (rel_path.empty() ? "" : "__") + parts[i - 1];
            alias = join(rel_path, target, r.expr, target.pk().column);
            cur = &target;
        } else if (r.field) {
            // Reached when something follows a plain field that is neither a relation nor a known
            // lookup, for example a misspelt one as in "name__contain".
            throw DatabaseError("Could not find field name " + part + " on model " +
                                cur->model_name);
        }
        const FieldMeta* f = cur->field(part);
        if (!f) {
            if (const ManyToManyMeta* mm = cur->m2m(part)) {
                // Through the link table to the target; rows may repeat, so the subquery form.
                const ModelMeta* target = ModelRegistry::instance().find(mm->target);
                if (!target) throw DatabaseError("model " + mm->target + " is not registered");
                rel_path += (rel_path.empty() ? "*" : "__*") + part;
                auto q = [&](const std::string& x) { return c.d->quote(x); };
                auto it = c.aliases.find(rel_path);
                if (it == c.aliases.end()) {
                    // Only the target's alias is remembered under the path; the link table's alias
                    // is needed by nothing but these two joins.
                    std::string link = c.alias();
                    std::string far = c.alias();
                    c.joins += " LEFT JOIN " + q(mm->through_table) + " " + link + " ON " + link +
                               "." + q(mm->from_column) + " = " + col(alias, cur->pk());
                    c.joins += " LEFT JOIN " + q(target->table) + " " + far + " ON " + far + "." +
                               q(target->pk().column) + " = " + link + "." + q(mm->to_column);
                    it = c.aliases.emplace(rel_path, far).first;
                }
                alias = it->second;
                c.reverse = true;
                cur = target;
                pending_relation = false;
                // A path that ends at the relation, or goes straight on to a lookup, compares the
                // target's key.
                if (i == n - 1 || is_op(i + 1)) {
                    r.field = &target->pk();
                    r.expr = col(alias, target->pk());
                } else {
                    // Cleared so that the next part is looked up on the target model; a field left
                    // here would make the next round report an unknown name.
                    r.field = nullptr;
                }
                continue;
            }
            auto [other, fk] = reverse_relation(*cur, part);
            if (!other)
                throw DatabaseError("Could not find field name " + part + " on model " +
                                    cur->model_name);
            // A relation followed backwards: matching rows are found through a subquery so that
            // the result has no duplicates.
            rel_path += (rel_path.empty() ? "<" : "__<") + part;
            // The join runs the other way round from a forward one: the other table's foreign key
            // is matched with the key of the current table.
            alias = join(rel_path, *other, col(alias, cur->pk()), fk->column);
            c.reverse = true;
            cur = other;
            pending_relation = false;
            if (i == n - 1 || is_op(i + 1)) {
                r.field = &other->pk();
                r.expr = col(alias, other->pk());
            } else {
                r.field = nullptr;
            }
            continue;
        }
        r.field = f;
        r.expr = col(alias, *f);
        // The join is put off until the next part shows whether another column of the target is
        // wanted.
        pending_relation = f->is_relation();
    }
    if (!r.field)
        throw DatabaseError("Could not find field name " + path + " on model " + meta_->model_name);
    return r;
}

// Returns the SQL of a condition, or an empty text when it sets no restriction. Values are bound
// while the text is written, from left to right. `leaf` hands the resolved column back to a
// surrounding NOT, which needs it to deal with nulls.
std::string QueryCore::render(const Q& q, Compiled& c, Resolved* leaf) const {
    switch (q.kind) {
        case Q::Kind::And:
        case Q::Kind::Or: {
            std::string out;
            const bool conjunctive = c.conjunctive;
            // An OR with a single child is as strict as the child itself, so it does not end the
            // conjunctive state. The old state is put back after the loop for the siblings of this
            // node.
            if (q.kind == Q::Kind::Or && q.children.size() > 1) c.conjunctive = false;
            for (auto& ch : q.children) {
                std::string s = render(ch, c);
                if (s.empty()) continue;
                out += (out.empty() ? "" : (q.kind == Q::Kind::And ? " AND " : " OR ")) + s;
            }
            c.conjunctive = conjunctive;
            // No conditions joined by AND let all rows through, while an OR without any
            // alternative matches none.
            if (out.empty()) return q.kind == Q::Kind::And ? "" : "1 = 0";
            return "(" + out + ")";
        }
        case Q::Kind::Not: {
            const Q& child = q.children.at(0);
            Resolved r;
            const bool conjunctive = c.conjunctive;
            c.conjunctive = false;
            // Only a leaf has one column to report. For a compound child r.expr stays empty, and
            // the plain NOT form is used below.
            std::string s = render(child, c, child.kind == Q::Kind::Leaf ? &r : nullptr);
            c.conjunctive = conjunctive;
            // The child sets no restriction and so matches all rows; its negation must match none.
            if (s.empty()) return "1 = 0";
            // A comparison with an empty column is unknown, not false: excluding a value keeps
            // the rows that have no value at all.
            bool null_test =
                r.op == "isnull" || std::any_of(child.values.begin(), child.values.end(),
                                                [](const Value& v) { return is_null(v); });
            // Excluding "x" from a name gives (NOT name = ? OR name IS NULL). Excluding null gives
            // only NOT name IS NULL, because adding the null test there would let all rows back
            // in.
            if (child.kind == Q::Kind::Leaf && !null_test && !r.expr.empty())
                return "(NOT " + s + " OR " + r.expr + " IS NULL)";
            return "NOT " + s;
        }
        case Q::Kind::Leaf:
            break;
    }
    Resolved r = resolve(q.lookup, true, c);
    // Copied out before any of the returns below, so a surrounding NOT sees the column whichever
    // form the leaf takes.
    if (leaf) *leaf = r;
    if (q.sub) {
        // "<relation>__in" over the keys of the target's rows that meet some conditions, where
        // the statement joins the relation's record anyway: the record is the one the join
        // reads (the relation points at the target's key), so the conditions are written on
        // that join and the database reads the record once, free to start from either side.
        // Only where the condition must hold for every row kept (not under OR or NOT), and only
        // when the target's conditions follow no relation backwards (rows would repeat).
        const QueryCore& sub = *q.sub;
        auto joined_by_statement = [&] {
            // Only load() sets joined_relations; counting, identifiers, updates and nested queries
            // leave it null and use the sub-select form.
            if (!c.joined_relations || !c.conjunctive || r.op != "in") return false;
            // A correlated or sliced query cannot be spread over a join: a limit picks its rows
            // before they are matched, and as a plain condition that choice would be lost.
            if (!q.sub_correlate.empty() || sub.limit_ || sub.offset_) return false;
            if (!q.sub_field.empty() && q.sub_field != sub.meta_->pk().name) return false;
            // The relation must belong to this query's own model. With "server__id__in" the
            // resolved field is the target's key, which is no relation of this model, so that form
            // stays a sub-select.
            if (!r.field->is_relation() || meta_->field(r.field->name) != r.field) return false;
            if (&r.field->target_meta() != sub.meta_) return false;
            if (r.expr != c.base_alias + "." + c.d->quote(r.field->column)) return false;
            const std::string& name = r.field->name;
            // A longer selected path such as "server__group" joins "server" on its way, so it
            // counts as well.
            return std::any_of(
                c.joined_relations->begin(), c.joined_relations->end(),
                [&](const std::string& p) { return p == name || p.rfind(name + "__", 0) == 0; });
        };
        // When the sub-select belongs to another database this is skipped on purpose: subselect()
        // below then raises the error for it.
        if (joined_by_statement() && (!sub.db_ || c.d == &sub.db_->dialect())) {
            const std::string& name = r.field->name;
            // These sizes allow the attempt to be undone if the target's conditions turn out to
            // follow a relation backwards, which is known only after they have been rendered.
            const std::size_t joins_before = c.joins.size();
            const std::size_t params_before = c.params.size();
            const int aliases_before = c.next_alias;
            std::string alias;
            bool made = false;
            if (auto it = c.aliases.find(name); it != c.aliases.end()) {
                alias = it->second;
            } else {
                alias = c.alias();
                // Stored under the same key that join_related looks up, so the record's columns
                // are later read from this very join.
                c.aliases[name] = alias;
                made = true;
                c.joins += " LEFT JOIN " + c.d->quote(sub.meta_->table) + " " + alias + " ON " +
                           alias + "." + c.d->quote(sub.meta_->pk().column) + " = " + r.expr;
            }
            // Renders the target's conditions as if the joined table were their base table. Alias
            // and sub-select numbers continue from the outer statement so that names do not clash,
            // and the bound values move across so that placeholders keep counting.
            Compiled t;
            t.d = c.d;
            t.base_alias = alias;
            t.prefix = c.prefix;
            t.next_alias = c.next_alias;
            t.next_sub = c.next_sub;
            t.params = std::move(c.params);
            std::string where = sub.render(sub.where_, t);
            c.params = std::move(t.params);
            if (!t.reverse) {
                // These joins refer to the record's alias, so they must come after the join that
                // introduces it.
                c.joins += t.joins;
                c.next_alias = t.next_alias;
                c.next_sub = t.next_sub;
                c.has_sub = c.has_sub || t.has_sub;
                // The join keeps rows without a record; the condition keeps only those with one.
                return "(" + alias + "." + c.d->quote(sub.meta_->pk().column) + " IS NOT NULL" +
                       (where.empty() ? "" : " AND " + where) + ")";
            }
            // Values bound during the attempt go first of all; left in the list, they would shift
            // the placeholders of the sub-select that is written instead. The join and its alias
            // go too, unless an earlier condition had made them.
            c.params.resize(params_before);
            c.joins.resize(joins_before);
            c.next_alias = aliases_before;
            if (made) c.aliases.erase(name);
        }
        // The lookups that can stand before a sub-select. Text lookups, isnull and range are
        // refused.
        static const std::map<std::string, std::string> compare{{"in", " IN "}, {"exact", " = "},
                                                                {"gt", " > "},  {"gte", " >= "},
                                                                {"lt", " < "},  {"lte", " <= "}};
        auto op = compare.find(r.op);
        if (op == compare.end())
            throw DatabaseError("lookup " + q.lookup + " cannot compare with a sub-select");
        // A correlated sub-select is tied to the key of this query's own row, named through the
        // base alias, which stays visible inside the sub-select.
        const std::string outer_key =
            q.sub_correlate.empty() ? "" : c.base_alias + "." + c.d->quote(meta_->pk().column);
        return r.expr + op->second + "(" +
               q.sub->subselect(c, q.sub_field, r.op == "in", q.sub_correlate, outer_key) + ")";
    }
    const FieldMeta& f = *r.field;
    const Dialect& d = *c.d;
    const std::string& e = r.expr;
    // Checked only when a lookup asks for its value, so "in" and "range" can hold other numbers of
    // values.
    auto one = [&]() -> const Value& {
        if (q.values.size() != 1)
            throw DatabaseError("lookup " + q.lookup + " takes exactly one value");
        return q.values[0];
    };
    auto text_op = [&](const std::string& prefix, const std::string& suffix, bool ci) {
        // Numbers and date-times compare by their text form (free-text search over keys and
        // times); other kinds have no text a user would search.
        const bool as_text = f.kind == FieldKind::AutoId || f.kind == FieldKind::BigAutoId ||
                             f.kind == FieldKind::Int32 || f.kind == FieldKind::Int64 ||
                             f.kind == FieldKind::DateTime || f.is_relation();
        if (!f.is_text() && !as_text)
            throw DatabaseError("lookup " + q.lookup + " needs a text field, " + f.name +
                                " on model " + meta_->model_name + " is not one");
        // The value is escaped on its own and the wildcards are put around it afterwards; escaped
        // together, they would lose their meaning. "endswith" with "abc" binds "%abc".
        std::string v = value_to_string(one());
        return d.like(f.is_text() ? e : text_of(d, e),
                      c.bind_text(prefix + Dialect::escape_like(v) + suffix), ci);
    };
    const std::string& op = r.op;
    if (op == "exact") {
        // In SQL, "= NULL" is not true for any row, so a null value has to become a null test.
        if (is_null(one())) return e + " IS NULL";
        return e + " = " + c.bind(f, one());
    }
    if (op == "iexact") {
        if (is_null(one())) return e + " IS NULL";
        // Both sides are lowered by the database, so one set of case rules applies to the column
        // and the value.
        return "LOWER(" + e + ") = LOWER(" + c.bind(f, one()) + ")";
    }
    // The value is a yes or no that picks the text; nothing is bound.
    if (op == "isnull") return e + (value_to_bool(one()) ? " IS NULL" : " IS NOT NULL");
    if (op == "gt") return e + " > " + c.bind(f, one());
    if (op == "gte") return e + " >= " + c.bind(f, one());
    if (op == "lt") return e + " < " + c.bind(f, one());
    if (op == "lte") return e + " <= " + c.bind(f, one());
    if (op == "in") {
        // An empty list matches nothing. It needs its own text because "IN ()" is not valid SQL on
        // common databases.
        if (q.values.empty()) return "1 = 0";
        std::string list;
        for (auto& v : q.values) list += (list.empty() ? "" : ", ") + c.bind(f, v);
        return e + " IN (" + list + ")";
    }
    if (op == "range") {
        if (q.values.size() != 2) throw DatabaseError("lookup " + q.lookup + " takes two values");
        // The lower bound is bound in a statement of its own: C++ does not fix the order in which
        // the operands of + are evaluated, and two calls in one expression could swap the bounds.
        // BETWEEN includes both ends.
        std::string lo = c.bind(f, q.values[0]);
        return e + " BETWEEN " + lo + " AND " + c.bind(f, q.values[1]);
    }
    if (op == "contains") return text_op("%", "%", false);
    if (op == "icontains") return text_op("%", "%", true);
    if (op == "startswith") return text_op("", "%", false);
    if (op == "istartswith") return text_op("", "%", true);
    if (op == "endswith") return text_op("%", "", false);
    if (op == "iendswith") return text_op("%", "", true);
    throw DatabaseError("unsupported lookup " + op);
}

// Writes the ORDER BY text, or nothing. A path that needs a join adds it to `c`, so this has to
// run before the FROM part is put together, and after distinct_rows, which clears the joins.
std::string QueryCore::order_sql(Compiled& c) const {
    // With ordered_ set, an empty order_ means no ordering at all, as count_sql uses it; without
    // it the model's own ordering applies.
    std::vector<std::string> order = ordered_ ? order_ : meta_->ordering;
    // A slice without an order could return other rows on each call, so it falls back to the key.
    if (order.empty() && (limit_ || offset_)) order = {meta_->pk().name};
    std::string out;
    for (auto& o : order) {
        bool desc = !o.empty() && o[0] == '-';
        const std::string name = desc ? o.substr(1) : o;
        std::string expr;
        // A name registered in order_values_ wins over a field of the same name. A version is
        // sorted by five terms in turn, so "9.1" comes before "10.2", which plain text order would
        // reverse.
        if (auto v = order_values_.find(name); v != order_values_.end() && v->second.version) {
            const SubSelect& s = v->second;
            for (int part = 1; part <= 5; ++part) {
                std::string term;
                if (!s.rows) {
                    // The field belongs to this query, so it is resolved once per part; the alias
                    // map makes the later rounds reuse the first join.
                    term = version_part_sql(*c.d, resolve(s.field, false, c).expr, part);
                } else {
                    const std::string outer_key =
                        s.correlate.empty() ? ""
                                            : c.base_alias + "." + c.d->quote(meta_->pk().column);
                    // The COALESCE inside version_part_sql covers a null text in a row that was
                    // found. This outer one covers a sub-select that finds no row, which is null
                    // as a whole.
                    term =
                        "COALESCE((" +
                        s.rows->subselect(c, s.field, false, s.correlate, outer_key, false, part) +
                        "), " + (part == 5 ? "''" : "0") + ")";
                }
                // The direction is repeated on each of the five terms, since DESC applies only to
                // the term it follows.
                out += (out.empty() ? " ORDER BY " : ", ") + term + (desc ? " DESC" : " ASC");
            }
            continue;
        } else if (v != order_values_.end()) {
            auto term = [&](const SubSelect& s) {
                const std::string outer_key =
                    s.correlate.empty() ? "" : c.base_alias + "." + c.d->quote(meta_->pk().column);
                return "(" + s.rows->subselect(c, s.field, false, s.correlate, outer_key, s.count) +
                       ")";
            };
            expr = term(v->second);
            if (!v->second.plus.empty()) {
                // Each addend is a sub-select with its own aliases and bound values. One that
                // finds no row is null and makes the sum null, whereas a count without rows is 0.
                for (const SubSelect& s : v->second.plus) expr += " + " + term(s);
                expr = "(" + expr + ")";
            }
        } else {
            expr = resolve(name, false, c).expr;
        }
        out += (out.empty() ? " ORDER BY " : ", ") + expr + (desc ? " DESC" : " ASC");
    }
    return out;
}

// Writes this query as a sub-select of the statement in `outer`, without the parentheses. `in`
// says that the text stands behind IN, `outer_key` is the SQL of the outer row's key, and
// `version_part` other than 0 turns the column into that part of a version.
std::string QueryCore::subselect(Compiled& outer, const std::string& field, bool in,
                                 const std::string& correlate, const std::string& outer_key,
                                 bool count, int version_part) const {
    // Dialects are compared by address, which tells one database from another here. A query
    // without a database of its own adopts the outer one.
    if (db_ != nullptr && outer.d != &db_->dialect())
        throw DatabaseError("a sub-select over " + meta_->model_name +
                            " must query the database of the statement it is part of");
    Compiled c;
    c.d = outer.d;
    // Sibling sub-selects get s1_, s2_ and nested ones s1_s1_, so an inner alias cannot hide an
    // outer one that a correlation refers to.
    c.prefix = outer.prefix + "s" + std::to_string(outer.next_sub++) + "_";
    c.base_alias = c.prefix + "t0";
    // One list of bound values for the whole statement: the placeholders go on numbering.
    c.params = std::move(outer.params);
    std::string where = render(where_, c);
    if (!correlate.empty()) {
        // The correlation is part of `where` before distinct_rows runs, so it also limits the
        // inner select that removes repeated rows.
        Resolved key = resolve(correlate, false, c);
        if (!key.field->is_relation() || key.expr.find('.') == std::string::npos)
            throw DatabaseError("a correlated sub-select needs a foreign key of " +
                                meta_->model_name + ", " + correlate + " is not one");
        where = (where.empty() ? "" : where + " AND ") + key.expr + " = " + outer_key;
    }
    // Has to come before the column is resolved: it clears the joins made for the conditions, and
    // resolve then adds the ones the column needs to the outer level.
    distinct_rows(c, where);
    Resolved col;
    if (count) {
        col.field = &meta_->pk();
        col.expr = "COUNT(*)";
    } else if (field.empty()) {
        col.field = &meta_->pk();
        col.expr = c.base_alias + "." + c.d->quote(meta_->pk().column);
    } else {
        col = resolve(field, false, c);
    }
    if (version_part) col.expr = version_part_sql(*c.d, col.expr, version_part);
    if (in) {
        // NOT IN over a list holding an empty value would keep no row at all.
        where = (where.empty() ? "" : where + " AND ") + col.expr + " IS NOT NULL";
    }
    // Order matters only when a limit or offset picks rows by it. A count gives one row, so its
    // slice is left out.
    const bool sliced = !count && (limit_ || offset_);
    std::string order = sliced ? order_sql(c) : "";
    // MariaDB and MySQL take no LIMIT in an IN sub-select, but do in a derived table read by it.
    const bool derived = sliced && in && c.d->engine() == Engine::MySQL;
    std::string sql = "SELECT " + col.expr + (derived ? " AS v" : "") + " FROM " +
                      c.d->quote(meta_->table) + " " + c.base_alias + c.joins +
                      (where.empty() ? "" : " WHERE " + where) + order;
    if (sliced) sql += c.d->limit_offset(limit_, offset_);
    // The column gets the name v inside so that the wrapping select can refer to it, as in SELECT
    // s1_w.v FROM (SELECT ... LIMIT ...) s1_w.
    if (derived) sql = "SELECT " + c.prefix + "w.v FROM (" + sql + ") " + c.prefix + "w";
    // The list now holds the outer values followed by this sub-select's, and the outer statement
    // goes on binding from there. If an exception leaves earlier, the outer statement has lost its
    // values and must be dropped.
    outer.params = std::move(c.params);
    // update() reads this mark to decide whether MySQL would accept the statement.
    outer.has_sub = true;
    return sql;
}

// Moves the conditions and all joins made so far into an inner select over keys, so each row of
// the table appears once however many related rows match. The inner select may reuse the base
// alias because its scope hides the outer one.
void QueryCore::distinct_rows(Compiled& c, std::string& where) const {
    if (!c.reverse) return;
    const Dialect& d = *c.d;
    std::string pk = c.base_alias + "." + d.quote(meta_->pk().column);
    where = pk + " IN (SELECT " + pk + " FROM " + d.quote(meta_->table) + " " + c.base_alias +
            c.joins + (where.empty() ? "" : " WHERE " + where) + ")";
    c.joins.clear();
    // The old aliases now exist only inside the inner select. Forgetting them makes later steps
    // join again on the outer level; the alias counter goes on, so the new names differ.
    c.aliases.clear();
    c.reverse = false;
}

// ---- related rows ----

bool RelatedRows::loaded(const std::string& path) const {
    // A path counts as loaded even when nothing was found for it, which tells "no rows" from "not
    // asked for".
    return loaded_.count(path) > 0;
}
const void* RelatedRows::one(const std::string& path, std::int64_t id) const {
    auto it = one_.find(path);
    if (it == one_.end()) return nullptr;
    auto r = it->second.find(id);
    return r == it->second.end() ? nullptr : r->second.get();
}
// Returns null when the path was not loaded and an empty list when it was loaded but the owner has
// no rows, so a caller can tell when it still has to query.
const std::vector<std::shared_ptr<void>>* RelatedRows::many(const std::string& path,
                                                            std::int64_t owner) const {
    static const std::vector<std::shared_ptr<void>> none;
    if (!loaded(path)) return nullptr;
    auto it = many_.find(path);
    if (it == many_.end()) return &none;
    auto r = it->second.find(owner);
    return r == it->second.end() ? &none : &r->second;
}
std::vector<std::int64_t> RelatedRows::ids(const std::string& path) const {
    std::vector<std::int64_t> out;
    auto it = one_.find(path);
    if (it == one_.end()) return out;
    for (const auto& [id, record] : it->second) out.push_back(id);
    // Sorted, so that the statements built from these identifiers do not depend on how the map
    // keeps its keys.
    std::sort(out.begin(), out.end());
    return out;
}
// Called before rows arrive, so a path without a single row is still known as loaded.
void RelatedRows::mark(const std::string& path) {
    loaded_.insert(path);
}
void RelatedRows::put_one(const std::string& path, std::int64_t id, std::shared_ptr<void> record) {
    loaded_.insert(path);
    // The first record stored for an identifier stays; a later one with the same identifier is
    // dropped.
    one_[path].emplace(id, std::move(record));
}
void RelatedRows::put_many(const std::string& path, std::int64_t owner,
                           std::shared_ptr<void> record) {
    loaded_.insert(path);
    many_[path][owner].push_back(std::move(record));
}

void QueryCore::add_select_related(const std::vector<std::string>& paths) {
    for (auto& p : paths) {
        if (std::find(select_related_.begin(), select_related_.end(), p) == select_related_.end())
            select_related_.push_back(p);
        related_fields_.erase(p);  // asked whole: read whole
    }
}
// A path that is in select_related_ but has no entry in related_fields_ is read whole. Asking for
// {a} and later for {b} gives {a, b}, and a request for the whole record ends the restriction for
// good.
void QueryCore::add_select_related_fields(const std::string& path,
                                          const std::vector<std::string>& fields) {
    if (std::find(select_related_.begin(), select_related_.end(), path) != select_related_.end()) {
        auto it = related_fields_.find(path);
        if (it == related_fields_.end()) return;  // read whole already
        for (auto& f : fields)
            if (std::find(it->second.begin(), it->second.end(), f) == it->second.end())
                it->second.push_back(f);
        return;
    }
    select_related_.push_back(path);
    related_fields_[path] = fields;
}
// The first mention keeps its place. The order counts, because prefetch() works through the names
// in turn and a nested name needs the relation before it to be loaded already.
void QueryCore::add_prefetch_related(const std::vector<std::string>& names) {
    for (auto& p : names)
        if (std::find(prefetch_related_.begin(), prefetch_related_.end(), p) ==
            prefetch_related_.end())
            prefetch_related_.push_back(p);
}

// One model whose columns are read along with the main record. The entries' order is the order of
// their column groups in each row, so the code that writes the columns and the code that reads
// them must walk the same list.
struct QueryCore::Joined {
    std::string path;
    const ModelMeta* meta;
    std::string alias;
    // The fields read, in the model's order, the key first; empty: every field.
    std::vector<const FieldMeta*> fields;
};

// Joins every model on the select-related paths (and their prefixes) once, sharing the joins
// that filters and ordering made for the same path.
std::vector<QueryCore::Joined> QueryCore::join_related(Compiled& c) const {
    std::vector<Joined> out;
    for (const auto& path : select_related_) {
        auto parts = split_path(path);
        const ModelMeta* cur = meta_;
        std::string alias = c.base_alias;
        std::string rel_path;
        // Each step on the way becomes an entry of its own: "server__group" yields "server" and
        // then "server__group".
        for (const auto& part : parts) {
            const FieldMeta* f = cur->field(part);
            if (!f || !f->is_relation())
                throw DatabaseError("Invalid field name given in select_related: " + path + " (" +
                                    part + " is no forward relation of model " + cur->model_name +
                                    ")");
            const ModelMeta& target = f->target_meta();
            rel_path += (rel_path.empty() ? "" : "__") + part;
            // Finds the alias that a condition or an ordering has already given this path, if it
            // outlived distinct_rows.
            auto it = c.aliases.find(rel_path);
            if (it == c.aliases.end()) {
                std::string a = c.alias();
                it = c.aliases.emplace(rel_path, a).first;
                c.joins += " LEFT JOIN " + c.d->quote(target.table) + " " + a + " ON " + a + "." +
                           c.d->quote(target.pk().column) + " = " +
                           (alias.empty() ? "" : alias + ".") + c.d->quote(f->column);
            }
            alias = it->second;
            cur = &target;
            bool seen = std::any_of(out.begin(), out.end(),
                                    [&](const Joined& j) { return j.path == rel_path; });
            if (!seen) out.push_back({rel_path, cur, alias, {}});
        }
    }
    // A path read in part, unless a longer path passes through it (its records are read whole,
    // as select_related reads the records on the way).
    for (auto& j : out) {
        auto asked = related_fields_.find(j.path);
        if (asked == related_fields_.end()) continue;
        const std::string through = j.path + "__";
        // A restriction to some fields is dropped when, for example, "server" is asked in part but
        // "server__group" is selected too.
        if (std::any_of(select_related_.begin(), select_related_.end(),
                        [&](const std::string& p) { return p.rfind(through, 0) == 0; }))
            continue;
        // Marks fields by their position in the model, which also folds names asked for twice.
        // Positions come from subtracting pointers, so pk() and field_or_throw() must hand out
        // elements of meta->fields itself, not copies.
        std::vector<bool> wanted(j.meta->fields.size(), false);
        const FieldMeta* pk = &j.meta->pk();
        wanted[static_cast<std::size_t>(pk - j.meta->fields.data())] = true;
        for (const auto& name : asked->second) {
            const FieldMeta* f = &j.meta->field_or_throw(name);
            wanted[static_cast<std::size_t>(f - j.meta->fields.data())] = true;
        }
        // The row reader in load() takes the first column of a partial group as the key, to see
        // whether there is a record at all.
        j.fields.push_back(pk);
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (wanted[i] && &j.meta->fields[i] != pk) j.fields.push_back(&j.meta->fields[i]);
    }
    return out;
}

LoadedRecords QueryCore::load() const {
    return load(nullptr);
}

// Also stores how many rows match without the limit and offset, as a page needs for its total.
LoadedRecords QueryCore::load_counted(long long& count_all) const {
    return load(&count_all);
}

// Reads the records, the relations joined to them and, where it pays, the total and some reverse
// relations in one batch. Conditions come first, then distinct_rows, ordering and the joined
// relations, because each step may use or clear the joins left by the one before.
LoadedRecords QueryCore::load(long long* count_all) const {
    LoadedRecords out;
    Compiled c = compile("t0");
    // Lets render write "<relation>__in" conditions on the joins that join_related needs anyway,
    // so it has to be set before rendering.
    c.joined_relations = &select_related_;
    std::string where = render(where_, c);
    distinct_rows(c, where);
    std::string order = order_sql(c);
    std::vector<Joined> joined = join_related(c);
    const Dialect& d = *c.d;
    // The main record's columns come first, followed by one group per joined model; the reader
    // below counts its way through the row in this same order.
    std::string cols = meta_->cached_select_list(d, "t0");
    for (auto& j : joined) {
        if (j.fields.empty()) {
            cols += ", ";
            cols += j.meta->cached_select_list(d, j.alias);
            continue;
        }
        for (const FieldMeta* f : j.fields) {
            cols += ", ";
            cols += d.select_expr(f->column_kind, j.alias + "." + d.quote(f->column));
        }
    }
    std::string sql = "SELECT " + cols + " FROM " + d.quote(meta_->table) + " t0" + c.joins +
                      (where.empty() ? "" : " WHERE " + where) + order;
    if (limit_ || offset_) sql += d.limit_offset(limit_, offset_);
    for (auto& j : joined) out.related.mark(j.path);
    // A query sliced to a few records (a lookup of one, which reads two to tell it is one)
    // sends the statements of its plain reverse relations with its own: each finds its owners
    // through a sub-select of this query's conditions, which costs the database less than the
    // wait for the records before them would. Larger slices and whole tables keep the usual
    // order, records first, their relations by identifier.
    constexpr long long kFewRecords = 20;
    FetchedRows fetched;
    std::vector<std::string> together_sql;
    std::vector<std::vector<Value>> together_params;
    std::vector<std::vector<std::vector<Value>>*> together_rows;
    const bool postgresql = db_->engine() == Engine::PostgreSQL;
    std::string counting;
    std::vector<Value> counting_params;
    if (count_all) {
        // Works on a copy, so the slice of this query stays as it is for the records.
        QueryCore whole = *this;
        whole.limit_.reset();
        whole.offset_ = 0;
        // On PostgreSQL the count is only prepared here and sent with the batch; on other engines
        // it runs at once as its own statement.
        if (postgresql)
            counting = whole.count_sql(counting_params);
        else
            *count_all = whole.count();
    }
    if (postgresql && limit_ && *limit_ <= kFewRecords) {
        auto plain = lone_reverse_relations();
        if (!plain.empty()) {
            // The whole query, with its conditions, order and slice, serves as the list of owners,
            // so no identifiers have to be known before the relations are asked for.
            const SubSelect owners = select_of(*this);
            // Sized before the loop: the batch below keeps pointers to these texts and value
            // lists, and a growing vector would move them.
            together_sql.resize(plain.size());
            together_params.resize(plain.size());
            for (std::size_t i = 0; i < plain.size(); ++i) {
                const auto [other, fk] = plain[i].second;
                QueryCore rel(*other, *db_);
                rel.add(Q(fk->name + "__in", owners));
                together_sql[i] = rel.select_sql(together_params[i]);
                // The batch writes rows through these pointers, so the entries of `fetched` must
                // stay where they are until it has run.
                together_rows.push_back(&fetched[plain[i].first]);
            }
        }
    }
    {
        // The lease lasts only for this block; prefetch below runs statements under leases of its
        // own.
        Database::Lease lease(*db_);
        std::vector<Value> part;
        // Takes one row apart: the main record from the first columns, then one group per joined
        // model. `at` marks where the next group starts and has to advance even when a group is
        // skipped.
        auto take = [&](const std::vector<Value>& row) {
            auto obj = meta_->make();
            fill_record(*meta_, obj.get(), row);
            out.records.push_back(std::move(obj));
            std::size_t at = meta_->fields.size();
            for (auto& j : joined) {
                if (!j.fields.empty()) {  // read in part: the key first
                    const Value& key = row[at];
                    const std::size_t from = at;
                    at += j.fields.size();
                    // A null key means that the LEFT JOIN found no record for this relation.
                    if (is_null(key)) continue;
                    std::int64_t id = value_to_int(key);
                    // Many rows may point to the same record. It is built once and shared by its
                    // identifier.
                    if (out.related.one(j.path, id)) continue;
                    auto rel = j.meta->make();
                    for (std::size_t k = 0; k < j.fields.size(); ++k)
                        fill_field(*j.fields[k], rel.get(), row[from + k]);
                    out.related.put_one(j.path, id, std::move(rel));
                    continue;
                }
                const std::size_t n = j.meta->fields.size();
                // fill_record expects exactly the columns of one model, so the group is cut out;
                // the buffer is reused from row to row.
                part.assign(row.begin() + static_cast<std::ptrdiff_t>(at),
                            row.begin() + static_cast<std::ptrdiff_t>(at + n));
                at += n;
                const FieldMeta* pk = &j.meta->pk();
                std::size_t pk_at = static_cast<std::size_t>(pk - j.meta->fields.data());
                if (is_null(part[pk_at])) continue;
                std::int64_t id = value_to_int(part[pk_at]);
                if (out.related.one(j.path, id)) continue;
                auto rel = j.meta->make();
                fill_record(*j.meta, rel.get(), part);
                out.related.put_one(j.path, id, std::move(rel));
            }
        };
        if (together_sql.empty() && counting.empty()) {
            lease.for_each_prepared(sql, c.params, take);
        } else {
            // Each entry holds pointers to its SQL text and values along with a function for its
            // rows. All of these live in this method and outlast the call that runs the batch.
            std::vector<Database::Lease::Batched> batch;
            if (!counting.empty())
                batch.push_back({&counting, &counting_params, [count_all](const auto& row) {
                                     *count_all = value_to_int(row.at(0));
                                 }});
            batch.push_back({&sql, &c.params, take});
            for (std::size_t i = 0; i < together_sql.size(); ++i) {
                auto& rows = *together_rows[i];
                batch.push_back({&together_sql[i], &together_params[i],
                                 [&rows](const std::vector<Value>& row) { rows.push_back(row); }});
            }
            lease.for_each_prepared_batch(batch);
        }
    }
    // `fetched` holds the raw rows of the relations read in the batch, and is empty when none
    // were; prefetch then reads them itself.
    prefetch(out, std::move(fetched));
    return out;
}

namespace {

// The records of the many-to-many `mm` of each of `ids`, stored under `path` by owner: one
// statement per max_bound_values() owners.
void prefetch_m2m(const ManyToManyMeta& mm, const std::vector<std::int64_t>& ids,
                  const std::string& path, RelatedRows& related, Database& db) {
    const ModelMeta* target = ModelRegistry::instance().find(mm.target);
    if (!target) throw DatabaseError("model " + mm.target + " is not registered");
    const Dialect& d = db.dialect();
    auto q = [&](const std::string& x) { return d.quote(x); };
    // Each owner takes one bound value, so this is the largest number of owners one statement can
    // carry. With a limit of 1000, 2500 owners need three statements, of 1000, 1000 and 500.
    const std::size_t chunk = static_cast<std::size_t>(d.max_bound_values());
    for (std::size_t i = 0; i < ids.size(); i += chunk) {
        std::vector<Value> params;
        std::string in;
        for (std::size_t k = i; k < std::min(ids.size(), i + chunk); ++k) {
            params.emplace_back(ids[k]);
            in += (in.empty() ? "" : ", ") + d.placeholder(static_cast<int>(params.size()));
        }
        // The owner's identifier is selected first and the target's columns follow, which is the
        // layout the loop below takes apart.
        std::string sql =
            "SELECT l." + q(mm.from_column) + ", " + target->cached_select_list(d, "t1") +
            " FROM " + q(mm.through_table) + " l JOIN " + q(target->table) + " t1 ON t1." +
            q(target->pk().column) + " = l." + q(mm.to_column) + " WHERE l." + q(mm.from_column) +
            " IN (" + in + ") ORDER BY l." + q(mm.from_column) + ", t1." + q(target->pk().column);
        for (auto& row : kept_query(db, sql, params)) {
            // A target linked to several owners comes back once per owner, and each of them gets
            // an object of its own.
            auto rec = target->make();
            fill_record(*target, rec.get(), std::vector<Value>(row.begin() + 1, row.end()));
            related.put_many(path, value_to_int(row[0]), std::move(rec));
        }
    }
}

// The model a chain of forward keys ("server__group") leads to from `m`; nullptr when a part
// is no forward key.
const ModelMeta* forward_target(const ModelMeta& m, const std::string& path) {
    // Only steps through the meta data; no statement is run.
    const ModelMeta* cur = &m;
    for (const auto& part : split_path(path)) {
        const FieldMeta* f = cur->field(part);
        if (!f || !f->is_relation()) return nullptr;
        cur = &f->target_meta();
    }
    return cur;
}

// The rows of `other` whose key `fk` names one of `owners`.
QueryCore rows_of_owners(const ModelMeta& other, const FieldMeta& fk,
                         const std::vector<Value>& owners, Database& db) {
    QueryCore rel(other, db);
    rel.add(Q(fk.name + "__in", owners));
    return rel;
}

}  // namespace

// Loads the relations named in prefetch_related_ into out.related, in their order. Plain reverse
// and many-to-many relations are found by the main records' identifiers, nested names by records
// that an earlier name or a selected path loaded. Targets of forward keys are only collected on
// the way and read at the end.
void QueryCore::prefetch(LoadedRecords& out, FetchedRows fetched) const {
    if (prefetch_related_.empty()) return;
    // Rows read with the records' statement found their owners by its conditions, at another
    // moment: rows of records the records' statement did not give are left out.
    const bool read_before = !fetched.empty();
    std::vector<Value> owners;
    std::set<std::int64_t> owner_ids;
    for (auto& r : out.records) {
        owners.emplace_back(record_id(*meta_, r.get()));
        if (read_before) owner_ids.insert(value_to_int(owners.back()));
    }
    // The identifiers of the records each reverse relation loaded, for the many-to-many
    // relations of those records named after it.
    std::map<std::string, std::vector<std::int64_t>> loaded_many;
    std::map<std::string, std::vector<const void*>> loaded_records;
    // The model of the records each reverse relation loaded, for the relations of those
    // records named after it.
    std::map<std::string, const ModelMeta*> loaded_meta;
    // Rows of reverse relations loaded together, at the first of them.
    bool batched = read_before;
    // The targets of forward keys, gathered by model and read once all relations are known: a
    // model that several paths reach (the recorder of each kind of child) costs one statement.
    // No relation named later reads these records, so they can wait until the end.
    std::vector<
        std::pair<const ModelMeta*, std::vector<std::pair<std::string, std::set<std::int64_t>>>>>
        targets;
    // Adds a path with its identifiers to the entry of the target model, creating the entry on
    // first use. Models are told apart by address.
    const auto load_later = [&targets](const std::string& path, const ModelMeta& target,
                                       std::set<std::int64_t> ids) {
        auto at = std::find_if(targets.begin(), targets.end(),
                               [&](const auto& t) { return t.first == &target; });
        if (at == targets.end()) at = targets.insert(targets.end(), {&target, {}});
        at->second.emplace_back(path, std::move(ids));
    };
    for (const auto& name : prefetch_related_) {
        out.related.mark(name);
        // Cuts at the last separator: for "a__b__c" the records of "a__b" are the owners and "c"
        // is the relation loaded for them.
        if (auto cut = name.rfind("__"); cut != std::string::npos) {
            const std::string via = name.substr(0, cut), relation = name.substr(cut + 2);
            // A reverse key or a forward key of the records a reverse relation prefetched
            // before it (at any depth): loaded for all of them at once, by their identifiers.
            if (auto known = loaded_meta.find(via); known != loaded_meta.end()) {
                const ModelMeta& owner_meta = *known->second;
                // A field of that name takes precedence, and a reverse relation is looked for only
                // when there is none.
                const FieldMeta* key = owner_meta.field(relation);
                auto [other, fk] = key ? std::pair<const ModelMeta*, const FieldMeta*>{}
                                       : reverse_relation(owner_meta, relation);
                if (key && key->is_relation()) {
                    std::set<std::int64_t> ids;
                    for (const void* rec : loaded_records[via]) {
                        Value v = key->get(rec);
                        // Identifier 0 counts as no reference, just like null. The set keeps one
                        // entry for a target that many records share.
                        if (!is_null(v) && value_to_int(v) != 0) ids.insert(value_to_int(v));
                    }
                    if (!ids.empty()) load_later(name, key->target_meta(), std::move(ids));
                    continue;
                }
                if (other) {
                    // Set before any row is read, so that names nested below this one still find
                    // their model when no rows come.
                    loaded_meta[name] = other;
                    std::vector<Value> parents;
                    for (const void* rec : loaded_records[via])
                        parents.emplace_back(record_id(owner_meta, rec));
                    const auto chunk = static_cast<std::size_t>(db_->dialect().max_bound_values());
                    // Parents are bound in portions that one statement can carry. A child has one
                    // parent through this key, so no child is read twice.
                    for (std::size_t i = 0; i < parents.size(); i += chunk) {
                        QueryCore rel(*other, *db_);
                        rel.add(Q(fk->name + "__in",
                                  std::vector<Value>(
                                      parents.begin() + i,
                                      parents.begin() + std::min(parents.size(), i + chunk))));
                        rel.for_each_row([&](const std::vector<Value>& row) {
                            auto rec = other->make();
                            fill_record(*other, rec.get(), row);
                            Value owner = fk->get(rec.get());
                            if (is_null(owner)) return;
                            // The plain pointer is taken before the record moves into out.related,
                            // which owns it from then on and keeps it alive for the names handled
                            // later.
                            loaded_records[name].push_back(rec.get());
                            out.related.put_many(name, value_to_int(owner), std::move(rec));
                        });
                    }
                    continue;
                }
            }
            // A many-to-many of the records a reverse relation prefetched before it: loaded for
            // all of them at once, so nested lists cost no statement per record.
            if (via.find("__") == std::string::npos && !meta_->field(via)) {
                auto [other, fk] = reverse_relation(*meta_, via);
                const ManyToManyMeta* mm = other ? other->m2m(relation) : nullptr;
                const FieldMeta* key = other ? other->field(relation) : nullptr;
                auto earlier = std::find(prefetch_related_.begin(), prefetch_related_.end(), via);
                const bool before =
                    earlier != prefetch_related_.end() &&
                    earlier < std::find(prefetch_related_.begin(), prefetch_related_.end(), name);
                if (key && key->is_relation() && before) {
                    // A forward key of the records a reverse relation prefetched before it: its
                    // targets for all of them in one statement, by identifier.
                    std::set<std::int64_t> ids;
                    for (const void* rec : loaded_records[via]) {
                        Value v = key->get(rec);
                        if (!is_null(v) && value_to_int(v) != 0) ids.insert(value_to_int(v));
                    }
                    if (!ids.empty()) load_later(name, key->target_meta(), std::move(ids));
                    continue;
                }
                // The relation the name builds on must stand earlier in the list, because its
                // records supply the identifiers used here.
                if (!mm || earlier == prefetch_related_.end() ||
                    earlier > std::find(prefetch_related_.begin(), prefetch_related_.end(), name))
                    throw DatabaseError("Invalid field name given in prefetch_related: " + name +
                                        " is no many-to-many of a relation prefetched before it" +
                                        " on model " + meta_->model_name);
                const auto& ids = loaded_many[via];
                if (!ids.empty()) prefetch_m2m(*mm, ids, name, out.related, *db_);
                continue;
            }
            // A many-to-many of the records a select_related path joined.
            const ModelMeta* owner = forward_target(*meta_, via);
            const ManyToManyMeta* mm = owner ? owner->m2m(relation) : nullptr;
            // The path before the last part has to be selected by name; being passed through by a
            // longer selected path is not enough.
            if (!mm || std::find(select_related_.begin(), select_related_.end(), via) ==
                           select_related_.end())
                throw DatabaseError("Invalid field name given in prefetch_related: " + name +
                                    " is no many-to-many of a selected relation of model " +
                                    meta_->model_name);
            // Uses the distinct identifiers of the joined records, not the main ones, so the
            // result is looked up by the joined record's identifier.
            prefetch_m2m(*mm, out.related.ids(via), name, out.related, *db_);
            continue;
        }
        const FieldMeta* fwd = meta_->field(name);
        const bool known =
            fwd ? fwd->is_relation() : meta_->m2m(name) || reverse_relation(*meta_, name).first;
        // Checked before the test for empty results, so a wrong name fails whether or not the
        // query found records.
        if (!known)
            throw DatabaseError("Invalid field name given in prefetch_related: " + name +
                                " is no relation of model " + meta_->model_name);
        if (owners.empty()) {
            // Relations named after it still know their model, and load nothing either.
            if (!fwd && !meta_->m2m(name)) loaded_meta[name] = reverse_relation(*meta_, name).first;
            continue;
        }
        if (const FieldMeta* f = fwd) {
            if (!f->is_relation())
                throw DatabaseError("Invalid field name given in prefetch_related: " + name);
            std::set<std::int64_t> ids;
            for (auto& r : out.records) {
                Value v = f->get(r.get());
                if (!is_null(v) && value_to_int(v) != 0) ids.insert(value_to_int(v));
            }
            if (!ids.empty()) load_later(name, f->target_meta(), std::move(ids));
            continue;
        }
        if (const ManyToManyMeta* mm = meta_->m2m(name)) {
            std::vector<std::int64_t> ids;
            // These are the main records' own identifiers, since the link table points at them.
            for (auto& v : owners) ids.push_back(value_to_int(v));
            prefetch_m2m(*mm, ids, name, out.related, *db_);
            continue;
        }
        auto [other, fk] = reverse_relation(*meta_, name);
        if (!other)
            throw DatabaseError("Invalid field name given in prefetch_related: " + name +
                                " is no relation of model " + meta_->model_name);
        // The first reverse relation that needs rows has all the plain ones fetched at once; later
        // names find theirs in `fetched`. It is skipped when load() has already read them.
        if (!batched) {
            batched = true;
            fetch_reverse_together(owners, fetched);
        }
        auto take = [&](const std::vector<Value>& row) {
            auto rec = other->make();
            fill_record(*other, rec.get(), row);
            Value owner = fk->get(rec.get());
            if (is_null(owner)) return;
            if (read_before && !owner_ids.count(value_to_int(owner))) return;
            // Both lists feed names nested below this one: the identifiers serve its many-to-many
            // relations, the records its keys.
            loaded_many[name].push_back(record_id(*other, rec.get()));
            loaded_records[name].push_back(rec.get());
            out.related.put_many(name, value_to_int(owner), std::move(rec));
        };
        if (auto got = fetched.find(name); got != fetched.end()) {
            // Moved out and erased, so the raw rows are freed as soon as they have become records.
            auto rows = std::move(got->second);
            fetched.erase(got);
            for (const auto& row : rows) take(row);
        } else {
            // Taken when nothing was fetched ahead, for instance on an engine without batches or
            // when this is the only plain reverse relation.
            rows_of_owners(*other, *fk, owners, *db_).for_each_row(take);
        }
        loaded_meta[name] = other;
    }
    // One read per model over the union of the identifiers. If one path wants {1, 2} and another
    // {2, 3}, records 1, 2 and 3 are read, and both paths share the object for 2.
    for (const auto& [target, paths] : targets) {
        std::set<std::int64_t> all;
        for (const auto& [path, ids] : paths) all.insert(ids.begin(), ids.end());
        for (auto& rec : load_records(*target, {all.begin(), all.end()}, *db_)) {
            const std::int64_t id = record_id(*target, rec.get());
            for (const auto& [path, ids] : paths)
                if (ids.count(id)) out.related.put_one(path, id, rec);
        }
    }
}

// Picks the names that are a single reverse relation of this model, each once. A name that fits
// nothing is passed over here; prefetch() is the one that raises the error for it.
std::vector<std::pair<std::string, std::pair<const ModelMeta*, const FieldMeta*>>>
QueryCore::lone_reverse_relations() const {
    std::vector<std::pair<std::string, std::pair<const ModelMeta*, const FieldMeta*>>> out;
    for (const auto& name : prefetch_related_) {
        if (name.find("__") != std::string::npos || meta_->field(name) || meta_->m2m(name) ||
            std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.first == name; }))
            continue;
        auto relation = reverse_relation(*meta_, name);
        if (relation.first) out.emplace_back(name, relation);
    }
    return out;
}

void QueryCore::fetch_reverse_together(const std::vector<Value>& owners,
                                       FetchedRows& fetched) const {
    // Only PostgreSQL sends a batch at once; elsewhere each relation keeps its own statement
    // where it stands in the list.
    if (db_->engine() != Engine::PostgreSQL) return;
    // The reverse relations named by themselves need nothing loaded before them but the
    // records: their statements go to the database together.
    const auto relations = lone_reverse_relations();
    // A batch of one would gain nothing; prefetch then runs the statement on its own.
    if (relations.size() < 2) return;
    // Given their full size at once, since the batch keeps pointers to the elements.
    std::vector<std::string> sqls(relations.size());
    std::vector<std::vector<Value>> params(relations.size());
    std::vector<Database::Lease::Batched> batch;
    for (std::size_t i = 0; i < relations.size(); ++i) {
        const auto [other, fk] = relations[i].second;
        sqls[i] = rows_of_owners(*other, *fk, owners, *db_).select_sql(params[i]);
        // Creates the entry even if no row arrives, so prefetch finds an empty list and does not
        // ask the database again.
        auto& rows = fetched[relations[i].first];
        batch.push_back({&sqls[i], &params[i],
                         [&rows](const std::vector<Value>& row) { rows.push_back(row); }});
    }
    Database::Lease lease(*db_);
    lease.for_each_prepared_batch(batch);
}

// Adds a further condition by AND; the first one replaces the empty condition.
void QueryCore::add(Q q) {
    where_ = where_ & std::move(q);
}

// Starts a fresh statement with no joins and no bound values. The alias is t0 for a select, the
// quoted table name for an update, and empty where columns stand bare.
QueryCore::Compiled QueryCore::compile(const std::string& base_alias) const {
    Compiled c;
    c.d = &db_->dialect();
    c.base_alias = base_alias;
    return c;
}

// Builds the same select as load() but without joined relations. `params` is replaced, not added
// to, and its values belong to exactly this text.
std::string QueryCore::select_sql(std::vector<Value>& params, const std::string& columns) const {
    Compiled c = compile("t0");
    std::string where = render(where_, c);
    distinct_rows(c, where);
    std::string order = order_sql(c);
    const Dialect& d = *c.d;
    std::string sql = "SELECT " + (columns.empty() ? meta_->cached_select_list(d, "t0") : columns) +
                      " FROM " + d.quote(meta_->table) + " t0" + c.joins +
                      (where.empty() ? "" : " WHERE " + where) + order;
    if (limit_ || offset_) sql += d.limit_offset(limit_, offset_);
    params = std::move(c.params);
    return sql;
}

// Hands on the rows one by one without collecting them; `fn` runs while the lease is still held.
void QueryCore::for_each_row(const std::function<void(const std::vector<Value>&)>& fn) const {
    std::vector<Value> params;
    std::string sql = select_sql(params);
    Database::Lease lease(*db_);
    lease.for_each_prepared(sql, params, fn);
}

std::string QueryCore::count_sql(std::vector<Value>& params) const {
    // COUNT(*) beside a LIMIT would count all matching rows, since the limit applies to the result
    // row. Counting a sliced inner select gives the wanted number: a limit of 10 over 250 rows
    // gives 10.
    if (limit_ || offset_) {
        std::string inner = select_sql(params, "t0." + db_->dialect().quote(meta_->pk().column));
        return "SELECT COUNT(*) FROM (" + inner + ") sub";
    }
    QueryCore plain = *this;
    // Marked as ordered with an empty list, which also switches off the model's default ordering.
    // PostgreSQL refuses an ORDER BY on a plain column beside COUNT(*), and the order has no
    // bearing on a count.
    plain.ordered_ = true;
    plain.order_.clear();
    return plain.select_sql(params, "COUNT(*)");
}

long long QueryCore::count() const {
    std::vector<Value> params;
    const std::string sql = count_sql(params);
    return value_to_int(kept_query(*db_, sql, params).at(0).at(0));
}

// Asks for the key of one row, keeping the offset. Ordering by the key replaces the query's own
// ordering, which might need joins or sub-selects that cannot change the answer.
bool QueryCore::exists() const {
    QueryCore one = *this;
    one.set_limit(1, offset_);
    one.ordered_ = true;
    one.order_ = {meta_->pk().name};
    std::vector<Value> params;
    std::string sql = one.select_sql(params, "t0." + db_->dialect().quote(meta_->pk().column));
    return !kept_query(*db_, sql, params).empty();
}

QueryCore::ValuesStatement QueryCore::values_statement(
    const std::vector<std::string>& fields) const {
    ValuesStatement st;
    st.names = fields;
    // No names means all fields of the model, in its order.
    if (st.names.empty())
        for (auto& f : meta_->fields) st.names.push_back(f.name);
    // Resolve the columns first so that their joins are part of the statement.
    Compiled c = compile("t0");
    std::string where = render(where_, c);
    distinct_rows(c, where);
    std::string cols;
    for (auto& n : st.names) {
        // Names may be paths through relations; each adds its join to the statement. Lookups are
        // not accepted here.
        Resolved r = resolve(n, false, c);
        cols += (cols.empty() ? "" : ", ") + c.d->select_expr(r.field->column_kind, r.expr);
        // Kept in step with the names, so row() can convert each value by its position.
        st.kinds.push_back(r.field);
    }
    std::string order = order_sql(c);
    const Dialect& d = *c.d;
    st.sql = "SELECT " + cols + " FROM " + d.quote(meta_->table) + " t0" + c.joins +
             (where.empty() ? "" : " WHERE " + where) + order;
    if (limit_ || offset_) st.sql += d.limit_offset(limit_, offset_);
    st.params = std::move(c.params);
    return st;
}

// Turns one answer into named values, converting the kinds that need it; nulls and other kinds
// pass through as they came. The answer must not be wider than the statement's list of names.
Row QueryCore::ValuesStatement::row(const std::vector<Value>& answer) const {
    Row r;
    r.reserve(answer.size());
    for (std::size_t i = 0; i < answer.size(); ++i) {
        Value v = answer[i];
        const FieldMeta& f = *kinds[i];
        if (!is_null(v)) {
            if (f.column_kind == ColumnKind::DateTime)
                v = value_to_datetime(v);
            else if (f.column_kind == ColumnKind::Bool)
                v = value_to_bool(v);
            else if (f.column_kind == ColumnKind::Binary) {
                // Binary columns are read here as hexadecimal text, two digits per byte: "0aff"
                // becomes the bytes 10 and 255.
                const std::string& hex = std::get<std::string>(v);
                Blob b;
                for (std::size_t j = 0; j + 1 < hex.size(); j += 2)
                    b.push_back(
                        static_cast<std::uint8_t>(std::stoi(hex.substr(j, 2), nullptr, 16)));
                v = b;
            }
        }
        r.emplace_back(names[i], std::move(v));
    }
    return r;
}

std::vector<Row> QueryCore::values(const std::vector<std::string>& fields) const {
    const ValuesStatement st = values_statement(fields);
    std::vector<Row> out;
    for (auto& row : kept_query(*db_, st.sql, st.params)) out.push_back(st.row(row));
    return out;
}

// Follows the conditions, order and slice of the query, so the identifiers come in the order the
// records would.
std::vector<std::int64_t> QueryCore::ids() const {
    std::vector<Value> params;
    std::string sql = select_sql(
        params, db_->dialect().select_expr(meta_->pk().column_kind,
                                           "t0." + db_->dialect().quote(meta_->pk().column)));
    std::vector<std::int64_t> out;
    for (auto& r : kept_query(*db_, sql, params)) out.push_back(value_to_int(r[0]));
    return out;
}

// Changes the matching rows and returns how many the database reports. One UPDATE does it where
// the conditions stay within the table; otherwise the rows are found first and changed by
// identifier.
long long QueryCore::update(const std::vector<std::pair<std::string, Value>>& assignments) const {
    if (assignments.empty()) return 0;
    const Dialect& d = db_->dialect();
    std::vector<std::pair<const FieldMeta*, Value>> sets;
    for (auto& [name, v] : assignments) {
        const FieldMeta& f = meta_->field_or_throw(name);
        if (f.primary_key) throw DatabaseError("update cannot change the identifier");
        // The field prepares the value before it is bound, the same for both ways of updating
        // below.
        sets.emplace_back(&f, f.prepare(v));
    }
    // The touch field gets the current time unless the caller assigns it; naming it twice in SET
    // would be an error.
    if (touch_last_save_) {
        if (const FieldMeta* f =
                meta_->touch_field.empty() ? nullptr : meta_->field(meta_->touch_field)) {
            bool named =
                std::any_of(sets.begin(), sets.end(), [&](auto& s) { return s.first == f; });
            if (!named) sets.emplace_back(f, Value(now()));
        }
    }
    // The statement has no table alias, so columns in the conditions are qualified by the table's
    // own name.
    Compiled c = compile(d.quote(meta_->table));
    std::string set_sql;
    // SET stands before WHERE in the text, so its values must be bound before the conditions are
    // rendered.
    for (auto& [f, v] : sets)
        set_sql += (set_sql.empty() ? "" : ", ") + d.quote(f->column) + " = " + c.bind(*f, v);
    std::string where = render(where_, c);
    // MySQL refuses an UPDATE whose sub-select reads the table it changes: there such
    // conditions take the path by identifiers too.
    const bool sub_refused = c.has_sub && db_->engine() == Engine::MySQL;
    if (c.joins.empty() && !sub_refused && !limit_ && !offset_) {
        return db_->execute("UPDATE " + d.quote(meta_->table) + " SET " + set_sql +
                                (where.empty() ? "" : " WHERE " + where),
                            c.params);
    }
    // Conditions through relations or a slice: find the rows first, then change them by id.
    auto ids = this->ids();
    long long n = 0;
    // The SET values share the limit with the identifiers: with a limit of 1000 and 3 assignments,
    // 997 identifiers fit into one statement.
    std::size_t chunk = std::max<std::size_t>(1, d.max_bound_values() - sets.size());
    // The identifiers were all read before the first change, so an assignment that makes rows stop
    // matching the conditions does not affect the later portions.
    for (std::size_t i = 0; i < ids.size(); i += chunk) {
        // Each portion is a statement of its own, so numbering starts again and the SET values are
        // bound anew.
        Compiled u = compile("");
        std::string s;
        for (auto& [f, v] : sets)
            s += (s.empty() ? "" : ", ") + d.quote(f->column) + " = " + u.bind(*f, v);
        std::string in;
        for (std::size_t k = i; k < std::min(ids.size(), i + chunk); ++k)
            in += (in.empty() ? "" : ", ") + u.bind(meta_->pk(), Value(ids[k]));
        n += db_->execute("UPDATE " + d.quote(meta_->table) + " SET " + s + " WHERE " +
                              d.quote(meta_->pk().column) + " IN (" + in + ")",
                          u.params);
    }
    return n;
}

// With soft deletion, rows still live are marked with the removal time, while rows already marked
// are deleted for good; otherwise, or when asked for permanent removal, all matching rows are
// deleted. The count covers both groups.
DeleteResult QueryCore::remove(bool permanentDelete) const {
    DeleteResult res;
    res.removal_time = now();
    // Opened before the rows are looked up, so finding them and changing them belong to one unit
    // that ends with the commit.
    Atomic a(*db_);
    if (meta_->soft_delete() && !permanentDelete) {
        QueryCore removed = *this;
        const std::string removal = meta_->soft_delete_field;
        removed.add(Q(removal + "__isnull", false));
        auto gone = removed.ids();
        QueryCore live = *this;
        live.add(Q(removal + "__isnull", true));
        // Both lists are read before anything changes. Marking the live rows first would make them
        // match the query for removed ones, and they would be deleted at once.
        auto live_ids = live.ids();
        res.count += delete_records(*meta_, gone, *db_);
        if (!live_ids.empty()) {
            // A new query over the identifiers alone, so the conditions and slice of this one are
            // not applied a second time.
            QueryCore by_id(*meta_, *db_);
            std::vector<Value> idv(live_ids.begin(), live_ids.end());
            by_id.add(Q(meta_->pk().name + "__in", idv));
            // Goes through update(), so the splitting into portions applies here too.
            res.count += by_id.update({{removal, Value(res.removal_time)}});
        }
    } else {
        res.count = delete_records(*meta_, ids(), *db_);
    }
    a.commit();
    return res;
}

// The bound is strict: a row removed exactly at drop_off does not match. Rows without a removal
// date do not match either, since a comparison with null is not true.
Q get_roll_off_filter_args(DateTime drop_off, const std::shared_ptr<spdlog::logger>& logger) {
    if (logger) logger->debug("roll-off bound: removalDate before {}", format_datetime(drop_off));
    return Q("removalDate__lt", Value(drop_off));
}

// Fixes an upper bound on the identifier at the moment of the call, so rows added later with
// higher identifiers stay out.
Q no_roll_off_filter_args(const ModelMeta& meta, Database& db) {
    const Dialect& d = db.dialect();
    auto rows =
        db.query("SELECT MAX(" + d.quote(meta.pk().column) + ") FROM " + d.quote(meta.table));
    // MAX over an empty table gives one row holding null, which becomes 0 here, so the condition
    // then matches no positive identifier.
    std::int64_t top = rows.empty() || is_null(rows[0][0]) ? 0 : value_to_int(rows[0][0]);
    return Q(meta.pk().name + "__lte", Value(top));
}

}  // namespace kestrane::framework::db

namespace kestrane::framework::db {

namespace {

// "enterprise user" for "EnterpriseUser".
std::string spaced_lower(const std::string& model_name) {
    std::string out;
    for (char c : model_name) {
        // The test for empty output keeps a space from leading the text. Each capital starts a
        // word, so "APIKey" becomes "a p i key". The cast is needed because isupper and tolower
        // are undefined for negative char values.
        if (std::isupper(static_cast<unsigned char>(c)) && !out.empty()) out += ' ';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Whether a row other than `record` matches `where`.
bool taken_elsewhere(const ModelMeta& meta, const void* record, Database& db, Q where) {
    QueryCore q(meta, db);
    q.add(std::move(where));
    const std::int64_t own = record_id(meta, record);
    // Identifier 0 marks a record that is not stored yet, so there is no row of its own to leave
    // out. A stored record would otherwise clash with itself on each save.
    if (own != 0) q.add(~Q(meta.pk().name, Value(own)));
    return q.exists();
}

}  // namespace

// Looks for other rows that already hold the record's unique values, first field by field and then
// for sets of fields, and collects all clashes. `written` tells which fields the coming save
// changes; the others are not queried on their own account.
std::vector<UniqueClash> unique_clashes(const ModelMeta& meta, const void* record, Database& db,
                                        const std::function<bool(const FieldMeta&)>& written) {
    std::vector<UniqueClash> out;
    for (const auto& f : meta.fields) {
        if (!f.options.unique || f.primary_key || !written(f)) continue;
        const Value v = f.get(record);
        // Null values do not clash with each other in a unique field, so they cost no query.
        if (is_null(v) || !taken_elsewhere(meta, record, db, Q(f.name, v))) continue;
        std::string text = f.options.unique_error;
        // The field's own message wins; otherwise one is built, such as "enterprise user with this
        // name already exists."
        if (text.empty())
            text = spaced_lower(meta.model_name) + " with this " +
                   (f.verbose_name().empty() ? f.name : f.verbose_name()) + " already exists.";
        out.push_back({f.name, std::move(text)});
    }
    for (const auto& set : meta.unique_together) {
        // One written field is enough to have the set checked, but the comparison takes the values
        // of all its fields, because the unchanged ones are part of the combination.
        bool touched = false;
        Q where;
        for (const auto& name : set.fields) {
            // A null here becomes an IS NULL test, so within a set two nulls count as equal,
            // unlike in the check of single fields above.
            const FieldMeta& f = meta.field_or_throw(name);
            touched = touched || written(f);
            where = where & Q(f.name, f.get(record));
        }
        if (set.live_only && meta.soft_delete())
            where = where & Q(meta.soft_delete_field + "__isnull", Value(true));
        // The clash is reported under the first field of the set, so a set must name at least one
        // field.
        if (touched && taken_elsewhere(meta, record, db, std::move(where)))
            out.push_back({set.fields.front(), set.text});
    }
    return out;
}

}  // namespace kestrane::framework::db
