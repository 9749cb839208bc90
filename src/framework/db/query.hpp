// Query sets: lazily built queries over one model, taking lookups as text
// ("group__lft__gte", "name__icontains") that are checked against the model's metadata.
// Every value is a bound parameter; lookup text only ever selects fields and operators that
// the metadata names, so it cannot change the statement beyond that.
//
// A QuerySet is a value: copying is cheap and every refining call returns a new one. It runs
// on the calling thread's connection of its database.
//
// How calls fail:
// - Refining calls (filter, exclude, order_by, slice, select_related, prefetch_related) never
//   touch the database and never fail on names: an unknown field, lookup, relation path or an
//   unsuitable lookup ("icontains" on a number) raises DatabaseError ("Could not find field
//   name X on model Y", "Invalid field name given in select_related: ...") when the query runs
//   (all, fetch, first, get, count, exists, values, ids, update, remove, for_each_batch).
// - get() raises DoesNotExist or MultipleObjectsReturned; first() gives nothing instead.
// - What the engine refuses (a broken constraint, a lost connection) passes as soci::soci_error.
//
// What is atomic: every call sends its statements on this thread's session; one statement is
// atomic on every engine. remove() runs its delete rules and deletes inside one transaction (a
// savepoint inside an open one). update() with conditions through relations or a slice first
// reads the matching ids, then changes them in batches: wrap it in an Atomic block when rows may
// change in between. fetch()/load() send the record SELECT and then one SELECT per prefetched
// relation; without an enclosing transaction they need not see one snapshot.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/db/model.hpp"

namespace kestrane::framework::db {

class QueryCore;

// One field of another query's rows, as what a lookup compares with: the other query becomes a
// sub-select of the same statement, so a condition over any number of rows binds only the
// values of the other query's own conditions. Made by select_of.
struct SubSelect {
    std::shared_ptr<const QueryCore> rows;
    std::string field;  // a field or path of the other query's model; empty: its identifier
    // When set, a key of the other model: the sub-select keeps only its rows whose key is the
    // record of the outer statement being tested (a correlated sub-select).
    std::string correlate;
    // The number of the other query's rows in place of a field (with `correlate`: of those
    // referring to the outer record).
    bool count = false;
    // More sub-selects whose values are added to this one's (made by sum_of); only an order
    // value (QueryCore::add_order_value) takes a sum.
    std::vector<SubSelect> plus;
    // An order value only: sorts by the first four "."-separated parts of the text `field` read
    // as whole numbers (a missing or unreadable part counts as 0), then by the whole text, all
    // in the one direction asked (as split_version_and_order_by_int does in memory). Without
    // `rows`, `field` is a field path of the ordered query itself. Made by version_order.
    bool version = false;
};
// `rows` (a query of the same database) as a sub-select of its `field`. Its order and slice
// are kept only where they change which rows it gives (a slice).
SubSelect select_of(const QueryCore& rows, std::string field = "");
// `rows` as a sub-select of `field` evaluated for each record of the outer statement: only the
// rows whose foreign key `key` points at that record count. With an order and a slice of one
// row it reads one value of each record's newest related row ("the status of the latest
// inspection") inside the outer statement, on every engine.
SubSelect correlated_select(const QueryCore& rows, std::string key, std::string field = "");
// The number of `rows` whose foreign key `key` points at each record of the outer statement
// ("the protected servers of each group"), counted inside that statement.
SubSelect correlated_count(const QueryCore& rows, std::string key);
// The sum of the values of `terms` (correlated counts over several models: "the servers running
// each version and its pending updates") as one order value. Fails on an empty list.
SubSelect sum_of(std::vector<SubSelect> terms);
// The order value sorting by the version text `text` gives (a sub-select of one value per
// record, such as a correlated_select of the newest linked version's name), and the one sorting
// by the ordered query's own version text field `field` (a path, "product__name" too).
SubSelect version_order(SubSelect text);
SubSelect version_order(std::string field);

// A condition tree: leaves are (lookup, values) or (lookup, sub-select); inner nodes are AND,
// OR and NOT.
struct Q {
    enum class Kind { Leaf, And, Or, Not };
    Kind kind = Kind::And;
    std::string lookup;
    std::vector<Value> values;
    std::vector<Q> children;
    std::shared_ptr<const QueryCore> sub;  // a leaf comparing with another query's rows
    std::string sub_field;
    std::string sub_correlate;

    Q() = default;
    // The lookup compared with the sub-select: "x__in" keeps the rows whose x is among the
    // sub-select's values (empty values of the sub-select never match, also under NOT); "x",
    // "x__gt", "x__gte", "x__lt" and "x__lte" compare with a sub-select that gives one row (an
    // empty one matches nothing). Any other lookup fails when the query runs.
    Q(std::string lookup, SubSelect s);
    // A lookup with one value ("name__icontains", "abc"). For "in" and "range" pass a list.
    Q(std::string lookup, Value v);
    Q(std::string lookup, std::vector<Value> list);
    Q(std::string lookup, const char* v) : Q(std::move(lookup), Value(std::string(v))) {}
    Q(std::string lookup, int v) : Q(std::move(lookup), Value(std::int64_t{v})) {}

    bool empty() const { return kind == Kind::And && children.empty(); }
    friend Q operator&(Q a, Q b);
    friend Q operator|(Q a, Q b);
    friend Q operator~(Q a);
};

// Result of a query-set delete: rows affected and the removal time used for soft deletes.
struct DeleteResult {
    long long count = 0;
    DateTime removal_time{};
};

// Related records loaded together with a query's records, by relation path. A path is a chain of
// forward keys from the query's model ("group", "group__parent") or, for prefetched relations, one
// relation name of the model (a forward key, a reverse key by its related name, a many-to-many).
class RelatedRows {
  public:
    // Whether `path` was loaded (then a record that one() does not find does not exist).
    bool loaded(const std::string& path) const;
    // The record `path` leads to under this identifier; nullptr when absent or not loaded.
    const void* one(const std::string& path, std::int64_t id) const;
    // The records of the to-many relation `path` of the query's record `owner` (in the related
    // model's order); nullptr when the relation was not prefetched, empty when it has none.
    const std::vector<std::shared_ptr<void>>* many(const std::string& path,
                                                   std::int64_t owner) const;
    // The identifiers of the records loaded under the forward-key path `path`.
    std::vector<std::int64_t> ids(const std::string& path) const;

    void mark(const std::string& path);
    void put_one(const std::string& path, std::int64_t id, std::shared_ptr<void> record);
    void put_many(const std::string& path, std::int64_t owner, std::shared_ptr<void> record);

  private:
    std::map<std::string, std::unordered_map<std::int64_t, std::shared_ptr<void>>> one_;
    std::map<std::string, std::unordered_map<std::int64_t, std::vector<std::shared_ptr<void>>>>
        many_;
    std::set<std::string> loaded_;
};

// A query's records (instances made by the model's `make`, in query order) with their related
// rows.
struct LoadedRecords {
    std::vector<std::shared_ptr<void>> records;
    RelatedRows related;
};

// The untyped query: everything but materialising records.
class QueryCore {
  public:
    QueryCore(const ModelMeta& meta, Database& db) : meta_(&meta), db_(&db) {}

    const ModelMeta& meta() const { return *meta_; }
    Database& database() const { return *db_; }

    void add(Q q);
    void set_order(std::vector<std::string> o) {
        order_ = std::move(o);
        ordered_ = true;
    }
    // A value of each record computed by the database (a correlated sub-select: a count of
    // related rows, a field of the first related one) that set_order may then name as
    // `name` or "-name", like a field: a list sorts by a count in the statement that reads
    // its page.
    void add_order_value(std::string name, SubSelect value) {
        order_values_[std::move(name)] = std::move(value);
    }
    void set_limit(std::optional<long long> l, long long off) {
        limit_ = l;
        offset_ = off;
    }
    void set_touch_last_save(bool on) { touch_last_save_ = on; }
    // Forward-key paths whose records are joined into the record SELECT (see
    // QuerySet::select_related); relation names loaded by one extra SELECT each (prefetch_related).
    // Names are checked when the query runs.
    void add_select_related(const std::vector<std::string>& paths);
    // Joins `path` as add_select_related does, reading only its key and `fields` (see
    // QuerySet::select_related_fields); called again for the same path, the fields add up.
    void add_select_related_fields(const std::string& path, const std::vector<std::string>& fields);
    void add_prefetch_related(const std::vector<std::string>& names);
    const std::vector<std::string>& select_related() const { return select_related_; }
    const std::vector<std::string>& prefetch_related() const { return prefetch_related_; }
    const Q& where() const { return where_; }

    // The SELECT of the record columns (or `columns` when given) with bound values.
    std::string select_sql(std::vector<Value>& params, const std::string& columns = "") const;
    // Calls fn with the record columns of each row (joined related columns are not passed).
    void for_each_row(const std::function<void(const std::vector<Value>&)>& fn) const;
    // Every matching record with the related rows of select_related (same statement) and of
    // prefetch_related (one more statement per relation, per 30 000 owners at most, none when
    // there are no records; on PostgreSQL a slice of a few records sends the statements of its
    // reverse relations with its own, so these run also when it finds none). Throws
    // DatabaseError naming an unknown or unsuitable path.
    LoadedRecords load() const;
    // load(), and in `count_all` the count() of this query without its slice: on PostgreSQL
    // the count goes out with the records' statement, one wait on the database for both.
    LoadedRecords load_counted(long long& count_all) const;
    long long count() const;
    bool exists() const;
    std::vector<Row> values(const std::vector<std::string>& fields) const;
    // The statement values(fields) sends, and the reading of one of its answer rows as the row
    // values() gives: for sending it together with others (Lease::for_each_prepared_batch).
    // Throws what values() throws for an unknown field.
    struct ValuesStatement {
        std::string sql;
        std::vector<Value> params;
        std::vector<std::string> names;
        std::vector<const FieldMeta*> kinds;
        Row row(const std::vector<Value>& answer) const;
    };
    ValuesStatement values_statement(const std::vector<std::string>& fields) const;
    std::vector<std::int64_t> ids() const;
    // One UPDATE of the matching rows; returns rows matched.
    long long update(const std::vector<std::pair<std::string, Value>>& assignments) const;
    DeleteResult remove(bool permanentDelete) const;

  private:
    struct Compiled;
    struct Resolved;
    // This query as the sub-select of `field` inside the statement `outer` is compiling (its
    // bound values join outer's); `in` leaves out the rows without a value.
    std::string subselect(Compiled& outer, const std::string& field, bool in,
                          const std::string& correlate = "", const std::string& outer_key = "",
                          bool count = false, int version_part = 0) const;
    Resolved resolve(const std::string& path, bool allow_op, Compiled& c) const;
    std::string render(const Q& q, Compiled& c, Resolved* leaf = nullptr) const;
    std::string order_sql(Compiled& c) const;
    void distinct_rows(Compiled& c, std::string& where) const;
    LoadedRecords load(long long* count_all) const;
    // The statement counting this query's rows (its slice included when it has one).
    std::string count_sql(std::vector<Value>& params) const;
    Compiled compile(const std::string& base_alias) const;
    struct Joined;
    std::vector<Joined> join_related(Compiled& c) const;
    // Rows of reverse relations loaded before prefetch runs, by relation name.
    using FetchedRows = std::map<std::string, std::vector<std::vector<Value>>>;
    // `fetched`: rows of reverse relations read already (with the records' own statement).
    void prefetch(LoadedRecords& out, FetchedRows fetched = {}) const;
    // The reverse relations named by themselves in prefetch_related, each once, in order.
    std::vector<std::pair<std::string, std::pair<const ModelMeta*, const FieldMeta*>>>
    lone_reverse_relations() const;
    void fetch_reverse_together(const std::vector<Value>& owners, FetchedRows& fetched) const;

    const ModelMeta* meta_;
    Database* db_;
    Q where_;
    std::vector<std::string> order_;
    std::map<std::string, SubSelect> order_values_;
    bool ordered_ = false;
    std::optional<long long> limit_;
    long long offset_ = 0;
    bool touch_last_save_ = false;
    std::vector<std::string> select_related_;
    // The select_related paths read in part: the fields asked of each (its key is always read).
    std::map<std::string, std::vector<std::string>> related_fields_;
    std::vector<std::string> prefetch_related_;
};

template <class T>
class QuerySet {
  public:
    explicit QuerySet(Database& db = Database::get()) : core_(T::meta(), db) {}

    QuerySet filter(Q q) const {
        QuerySet c = *this;
        c.core_.add(std::move(q));
        return c;
    }
    template <class V>
    QuerySet filter(std::string lookup, V&& v) const {
        return filter(Q(std::move(lookup), std::forward<V>(v)));
    }
    QuerySet exclude(Q q) const { return filter(~std::move(q)); }
    template <class V>
    QuerySet exclude(std::string lookup, V&& v) const {
        return exclude(Q(std::move(lookup), std::forward<V>(v)));
    }
    // Fields, "-field" for descending; traversal with "__" allowed.
    QuerySet order_by(std::vector<std::string> fields) const {
        QuerySet c = *this;
        c.core_.set_order(std::move(fields));
        return c;
    }
    // Rows [start, stop) of the ordered result (stop empty: to the end).
    QuerySet slice(long long start, std::optional<long long> stop = std::nullopt) const {
        QuerySet c = *this;
        c.core_.set_limit(stop ? std::optional<long long>(*stop - start) : std::nullopt, start);
        return c;
    }
    // Loads the records these forward keys lead to ("group", "group__parent") in the same
    // statement (LEFT JOINs: rows without a related record stay). Read them with fetch().
    QuerySet select_related(std::vector<std::string> paths) const {
        QuerySet c = *this;
        c.core_.add_select_related(paths);
        return c;
    }
    // Joins the records the forward-key path `path` leads to like select_related, but reads only
    // their key and `fields` (fields of that model, by name): a list that shows one value of a
    // wide related record reads that value alone. The other fields of those records keep the
    // values of a new record, so whoever reads them must read only what was asked. A path also
    // asked whole (select_related), or passed through by a longer select_related path, is read
    // whole. An unknown field fails when the query runs, as an unknown path does.
    QuerySet select_related_fields(const std::string& path,
                                   const std::vector<std::string>& fields) const {
        QuerySet c = *this;
        c.core_.add_select_related_fields(path, fields);
        return c;
    }
    // Loads the records of these relations of the model (reverse keys by related name,
    // many-to-many, forward keys) with one more statement per relation. A many-to-many of a
    // record that select_related joins is named by its path ("server__productVersions") and
    // loaded for all those records together; so is a forward key or a reverse key of the
    // records a reverse relation prefetched before it ("inspections__user", "books__loan"), at
    // any depth ("books__loan__book").
    QuerySet prefetch_related(std::vector<std::string> names) const {
        QuerySet c = *this;
        c.core_.add_prefetch_related(names);
        return c;
    }
    // Soft-delete filters of the `objects` manager.
    QuerySet live() const { return filter(T::meta().soft_delete_field + "__isnull", true); }
    QuerySet deleted() const { return filter(T::meta().soft_delete_field + "__isnull", false); }
    // IndexUndoDeleteEnabledManager behaviour: update() also sets the model's touch field.
    QuerySet touching_last_save() const {
        QuerySet c = *this;
        c.core_.set_touch_last_save(true);
        return c;
    }

    std::vector<T> all() const {
        std::vector<T> out;
        const ModelMeta& m = T::meta();
        core_.for_each_row([&](const std::vector<Value>& row) {
            T& obj = out.emplace_back();
            fill_record(m, &obj, row);
        });
        return out;
    }
    // The records with their related rows (see select_related, prefetch_related).
    struct Fetched {
        std::vector<T> rows;
        RelatedRows related;
        template <class U>
        const U* one(const std::string& path, std::optional<std::int64_t> id) const {
            return id ? static_cast<const U*>(related.one(path, *id)) : nullptr;
        }
        template <class U>
        std::vector<const U*> many(const std::string& path, const T& owner) const {
            std::vector<const U*> out;
            if (auto* list = related.many(path, record_id(T::meta(), &owner)))
                for (auto& p : *list) out.push_back(static_cast<const U*>(p.get()));
            return out;
        }
    };
    Fetched fetch() const {
        LoadedRecords l = core_.load();
        Fetched f;
        f.rows.reserve(l.records.size());
        for (auto& p : l.records) f.rows.push_back(std::move(*static_cast<T*>(p.get())));
        f.related = std::move(l.related);
        return f;
    }
    // Calls fn with consecutive batches of at most `size` records, in identifier order (the
    // batch_queryset of the write threads, 1000 rows a batch there).
    void for_each_batch(std::size_t size, const std::function<void(std::vector<T>&)>& fn) const {
        std::int64_t last = 0;
        const std::string pk = T::meta().pk().name;
        for (;;) {
            auto batch = filter(pk + "__gt", Value(last))
                             .order_by({pk})
                             .slice(0, static_cast<long long>(size))
                             .all();
            if (batch.empty()) return;
            last = record_id(T::meta(), &batch.back());
            fn(batch);
            if (batch.size() < size) return;
        }
    }
    std::optional<T> first() const {
        auto r = slice(0, 1).all();
        if (r.empty()) return std::nullopt;
        return std::move(r.front());
    }
    // Exactly one row; throws DoesNotExist or MultipleObjectsReturned.
    T get() const {
        auto r = slice(0, 2).all();
        if (r.empty()) throw DoesNotExist(T::meta().model_name + " matching query does not exist.");
        if (r.size() > 1)
            throw MultipleObjectsReturned("get() returned more than one " + T::meta().model_name);
        return std::move(r.front());
    }
    template <class V>
    T get(std::string lookup, V&& v) const {
        return filter(std::move(lookup), std::forward<V>(v)).get();
    }
    long long count() const { return core_.count(); }
    bool exists() const { return core_.exists(); }
    std::vector<Row> values(const std::vector<std::string>& fields) const {
        return core_.values(fields);
    }
    std::vector<std::int64_t> ids() const { return core_.ids(); }
    long long update(const std::vector<std::pair<std::string, Value>>& assignments) const {
        return core_.update(assignments);
    }
    // The query-set delete. On soft-delete models: rows already removed are deleted for good,
    // live rows get one removal time; with permanentDelete every row is deleted for good.
    DeleteResult remove(bool permanentDelete = false) const {
        return core_.remove(permanentDelete);
    }

    const QueryCore& core() const { return core_; }

  private:
    QueryCore core_;
};

// Managers. `objects`: every row; on soft-delete models `nondeleted` (live rows) and
// `deleted` (removed rows). The index_ variants are IndexUndoDeleteEnabledManager's.
template <class T>
QuerySet<T> objects(Database& db = Database::get()) {
    return QuerySet<T>(db);
}
template <class T>
QuerySet<T> nondeleted(Database& db = Database::get()) {
    return QuerySet<T>(db).live();
}
template <class T>
QuerySet<T> deleted(Database& db = Database::get()) {
    return QuerySet<T>(db).deleted();
}
template <class T>
QuerySet<T> index_objects(Database& db = Database::get()) {
    return QuerySet<T>(db).touching_last_save();
}
template <class T>
QuerySet<T> index_nondeleted(Database& db = Database::get()) {
    return QuerySet<T>(db).live().touching_last_save();
}

// Returns (row, created) for the row matching `lookups`; creates it from `defaults` (set on a
// fresh T) plus the exact lookups when none matches.
template <class T>
std::pair<T, bool> get_or_create(const std::vector<std::pair<std::string, Value>>& lookups,
                                 const std::function<void(T&)>& defaults = {},
                                 Database& db = Database::get()) {
    QuerySet<T> qs(db);
    for (auto& [k, v] : lookups) qs = qs.filter(k, v);
    if (auto found = qs.first()) return {std::move(*found), false};
    T obj{};
    if (defaults) defaults(obj);
    for (auto& [k, v] : lookups) T::meta().field_or_throw(k).set(&obj, v);
    // A looked-up identifier is kept as given, 0 included.
    bool pk_given = record_id(T::meta(), &obj) != 0;
    for (auto& [k, v] : lookups)
        if (k == "pk" || k == T::meta().pk().name) pk_given = true;
    save(obj, {.force_insert = pk_given}, db);
    return {std::move(obj), true};
}

// safe_get_or_create: (row, created) for the row with these values; when several match, the
// one with the lowest identifier is kept and the others are deleted with a query-set delete
// (removed rows for good, live rows soft).
template <class T>
std::pair<T, bool> safe_get_or_create(const std::vector<std::pair<std::string, Value>>& lookups,
                                      Database& db = Database::get()) {
    QuerySet<T> qs(db);
    for (auto& [k, v] : lookups) qs = qs.filter(k, v);
    auto rows = qs.order_by({T::meta().pk().name}).all();
    if (rows.empty()) return get_or_create<T>(lookups, {}, db);
    if (rows.size() > 1)
        qs.filter(T::meta().pk().name + "__gt", Value(record_id(T::meta(), &rows[0]))).remove();
    return {std::move(rows.front()), false};
}

// unique_slugify: sets the record's slug from the text (lower case, runs of other characters
// turned into "-"), with "-2", "-3", ... appended until no other record of the model has it.
template <class T>
void unique_slugify(T& record, const std::string& text, Database& db = Database::get()) {
    std::string base;
    for (unsigned char c : text) {
        if (std::isalnum(c))
            base += static_cast<char>(std::tolower(c));
        else if (!base.empty() && base.back() != '-')
            base += '-';
    }
    while (!base.empty() && base.back() == '-') base.pop_back();
    const FieldMeta& slug = T::meta().field_or_throw("slug");
    int max_len = slug.options.max_length > 0 ? slug.options.max_length : 150;
    std::string candidate = base.substr(0, max_len);
    for (int n = 2;; ++n) {
        auto others = QuerySet<T>(db).filter("slug", Value(candidate));
        if (record_id(T::meta(), &record) != 0)
            others = others.exclude(T::meta().pk().name, Value(record_id(T::meta(), &record)));
        if (!others.exists()) break;
        std::string suffix = "-" + std::to_string(n);
        candidate = base.substr(0, max_len - suffix.size()) + suffix;
    }
    slug.set(&record, Value(candidate));
}

// The condition of the default roll-off: rows removed before the drop-off date.
Q get_roll_off_filter_args(DateTime drop_off, const std::shared_ptr<spdlog::logger>& logger = {});
// NoRollOffFilterMixin: rows whose identifier is at most the largest one present now (0 when
// the table is empty).
Q no_roll_off_filter_args(const ModelMeta& meta, Database& db = Database::get());

// The related row of a one-to-one relation of `Target` named `relation` (its related name, or
// the lower-case name of Target) pointing at `row`; nothing when there is none.
template <class Target, class T>
std::optional<Target> access_one_to_one_field(const T& row, const std::string& relation,
                                              Database& db = Database::get()) {
    const ModelMeta& tm = Target::meta();
    std::string lower;
    for (char c : tm.model_name) lower += static_cast<char>(std::tolower(c));
    for (auto& f : tm.fields) {
        if (f.kind != FieldKind::OneToOne || f.target != T::meta().key()) continue;
        if (f.options.related_name == relation ||
            (f.options.related_name.empty() && lower == relation))
            return QuerySet<Target>(db).filter(f.name, Value(record_id(T::meta(), &row))).first();
    }
    throw DatabaseError("Could not find field name " + relation + " on model " +
                        T::meta().model_name);
}

// A value of `record` that another row of its model holds already where the field description
// wants it unique: a unique field (any row; an empty value is not checked) or a unique-together
// set (among the live rows where the set says so; its empty values match empty values). Only the
// checks over a field that `written` accepts run (the fields the caller took from its input).
// Each clash names its field (a set: its first field) and the description's text.
struct UniqueClash {
    std::string field;
    std::string text;
};
std::vector<UniqueClash> unique_clashes(const ModelMeta& meta, const void* record, Database& db,
                                        const std::function<bool(const FieldMeta&)>& written);

}  // namespace kestrane::framework::db
