#include "framework/scope/scope.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace kestrane::framework::scope {

namespace {

struct Entry {
    ScopeFn fn;  // empty: unscoped
    std::string reason;
};

struct Registry {
    std::mutex m;
    std::map<std::string, Entry> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::optional<Entry> find(const db::ModelMeta& meta) {
    auto& r = registry();
    std::lock_guard lk(r.m);
    auto it = r.entries.find(meta.key());
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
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

void reset_for_tests() {
    auto& r = registry();
    std::lock_guard lk(r.m);
    r.entries.clear();
}

}  // namespace kestrane::framework::scope
