/*
 * Keeps one process-wide registry, keyed by model key, of scope functions, choice labels and
 * functions told of found records, and narrows queries with those scopes. Declarations write under
 * the exclusive lock, while look-ups copy what they need under the shared lock and release it
 * before a declared function runs. apply is the gate: apply_through and choices go through it, so
 * a model without a declaration ends in MissingScope instead of unnarrowed rows. require makes the
 * same test without a query, so a view can fail when it is set up.
 */
#include "framework/scope/scope.hpp"
#include "framework/scope/records.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace kestrane::framework::scope {

namespace {

struct Entry {
    ScopeFn fn;  // empty: unscoped
    std::string reason;
};

// Declared at start-up and read by every request: readers share the lock.
struct Registry {
    std::shared_mutex m;
    std::map<std::string, Entry> entries;
    std::map<std::string, ChoiceLabelsFn> labels;
    // Held by shared pointer so that note_found can take a function out under the lock without
    // copying it, and can still run it if another declaration replaces it meanwhile.
    std::map<std::string, std::shared_ptr<const FoundFn>> found;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Returns a copy, so the scope function runs after the lock is released. A scope function that
// itself calls apply or apply_through for another model therefore does not lock again while a lock
// is held.
std::optional<Entry> find(const db::ModelMeta& meta) {
    auto& r = registry();
    std::shared_lock lk(r.m);
    auto it = r.entries.find(meta.key());
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

// `q` with every lookup read from the model behind `relation` ("group__in" -> "user__group__in").
db::Q through(db::Q q, const std::string& relation) {
    // The lookup is rewritten on leaves alone; for other kinds the children are visited and the
    // way they are combined stays as it was.
    if (q.kind == db::Q::Kind::Leaf) q.lookup = relation + "__" + q.lookup;
    for (auto& c : q.children) c = through(std::move(c), relation);
    return q;
}

}  // namespace

void declare(const db::ModelMeta& meta, ScopeFn fn) {
    if (!fn) throw std::invalid_argument("a scope needs a function; use declare_unscoped");
    auto& r = registry();
    std::lock_guard lk(r.m);
    r.entries[meta.key()] = Entry{std::move(fn), ""};
}

void declare_unscoped(const db::ModelMeta& meta, std::string reason) {
    if (reason.empty()) throw std::invalid_argument("an unscoped model needs its reason");
    auto& r = registry();
    std::lock_guard lk(r.m);
    // The null function is what apply reads as unscoped; the entry itself is what makes declared
    // answer true.
    r.entries[meta.key()] = Entry{nullptr, std::move(reason)};
}

bool declared(const db::ModelMeta& meta) {
    return find(meta).has_value();
}

void require(const db::ModelMeta& meta, const std::string& served_by) {
    if (!declared(meta))
        throw MissingScope("No row scope is declared for " + meta.key() + ", served by " +
                           served_by + ": declare one, or declare the model unscoped");
}

db::QueryCore apply(const http::Request& request, db::QueryCore rows) {
    auto e = find(rows.meta());
    if (!e)
        throw MissingScope("No row scope is declared for " + rows.meta().key() +
                           ": refusing to serve its rows");
    if (!e->fn) return rows;
    return e->fn(request, std::move(rows));
}

db::QueryCore apply_through(const http::Request& request, db::QueryCore rows,
                            const std::string& relation) {
    const db::FieldMeta& f = rows.meta().field_or_throw(relation);
    if (!f.is_relation())
        throw std::invalid_argument(rows.meta().key() + "." + relation + " is no relation");
    // The target's scope only adds conditions to a query without any of its own.
    db::QueryCore target = apply(request, db::QueryCore(f.target_meta(), rows.database()));
    // A target query without conditions, as an unscoped model gives, leaves the rows as they are.
    if (!target.where().empty()) rows.add(through(target.where(), relation));
    return rows;
}

void declare_found(const db::ModelMeta& meta, FoundFn fn) {
    auto& r = registry();
    std::lock_guard lk(r.m);
    if (fn)
        r.found[meta.key()] = std::make_shared<const FoundFn>(std::move(fn));
    else
        r.found.erase(meta.key());
}

void note_found(const http::Request& request, const db::ModelMeta& meta, std::int64_t key) {
    std::shared_ptr<const FoundFn> fn;
    {
        auto& r = registry();
        std::shared_lock lk(r.m);
        if (r.found.empty()) return;
        if (auto it = r.found.find(meta.key()); it != r.found.end()) fn = it->second;
    }
    // Called outside the lock, so the function may look up scopes or records of its own.
    if (fn) (*fn)(request, key);
}

void declare_choice_labels(const db::ModelMeta& meta, ChoiceLabelsFn fn) {
    auto& r = registry();
    std::lock_guard lk(r.m);
    if (fn)
        r.labels[meta.key()] = std::move(fn);
    else
        r.labels.erase(meta.key());
}

std::vector<std::pair<std::int64_t, std::string>> choices(const http::Request& request,
                                                          const db::ModelMeta& meta) {
    ChoiceLabelsFn labels;
    {
        auto& r = registry();
        std::shared_lock lk(r.m);
        if (auto it = r.labels.find(meta.key()); it != r.labels.end()) labels = it->second;
    }
    db::QueryCore rows = apply(request, db::QueryCore(meta, db::Database::get()));
    if (labels) return labels(std::move(rows));
    const db::FieldMeta* name = meta.field("name");
    std::vector<std::string> columns{meta.pk().name};
    if (name) columns.push_back(name->name);
    std::vector<std::pair<std::int64_t, std::string>> out;
    // With a name field the row holds key and name, and row[1] is the label; without one it holds
    // the key alone, and row[0] serves as both.
    for (const auto& row : rows.values(columns))
        out.emplace_back(db::value_to_int(row[0].second), db::to_text(row[name ? 1 : 0].second));
    return out;
}

void reset_for_tests() {
    auto& r = registry();
    std::lock_guard lk(r.m);
    r.entries.clear();
    r.labels.clear();
    r.found.clear();
}

}  // namespace kestrane::framework::scope
