// Fixed-row tables: their entries, the named collections of entries and the upsert that
// seeds them.
#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/query.hpp"

namespace kestrane::framework::db {

// An entry of a fixed choice table.
struct StaticType {
    std::int64_t id = 0;
    std::string name;
    Row fields() const { return {{"id", id}, {"name", name}}; }
};

// A StaticType with a display priority.
struct PriorityType {
    std::int64_t id = 0;
    std::string name;
    std::int64_t priority = 0;
    Row fields() const { return {{"id", id}, {"name", name}, {"priority", priority}}; }
};

// An entry of a fixed status table.
struct Status {
    std::string name;
    std::int64_t id = 0;
    bool isError = false;
    bool isWarning = false;
    bool isDetached = false;
    Row fields() const {
        return {{"name", name},
                {"id", id},
                {"isError", isError},
                {"isWarning", isWarning},
                {"isDetached", isDetached}};
    }
};

// BunchMixin: the named entries of one fixed table, in declaration order.
template <class E>
class BunchMixin {
  public:
    BunchMixin(std::initializer_list<std::pair<std::string, E>> items) : items_(items) {}
    // The entries of a table declared elsewhere (another module's list), in its order.
    explicit BunchMixin(std::vector<std::pair<std::string, E>> items) : items_(std::move(items)) {}

    // The entry of that member name; throws std::out_of_range for an unknown name.
    const E& operator[](const std::string& name) const {
        for (auto& [n, e] : items_)
            if (n == name) return e;
        throw std::out_of_range("no entry named " + name);
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (auto& [n, e] : items_) out.push_back(n);
        return out;
    }
    std::vector<E> values() const {
        std::vector<E> out;
        for (auto& [n, e] : items_) out.push_back(e);
        return out;
    }
    const std::vector<std::pair<std::string, E>>& items() const { return items_; }
    // Iteration yields member names.
    auto begin() const { return KeyIterator{items_.begin()}; }
    auto end() const { return KeyIterator{items_.end()}; }
    std::size_t size() const { return items_.size(); }

  private:
    using Items = std::vector<std::pair<std::string, E>>;
    struct KeyIterator {
        typename Items::const_iterator it;
        const std::string& operator*() const { return it->first; }
        KeyIterator& operator++() {
            ++it;
            return *this;
        }
        bool operator!=(const KeyIterator& o) const { return it != o.it; }
    };
    Items items_;
};

// id -> name of a collection of entries.
template <class E>
std::map<std::int64_t, std::string> build_id_to_name_map(const BunchMixin<E>& bunch) {
    std::map<std::int64_t, std::string> out;
    for (auto& e : bunch.values()) out[e.id] = e.name;
    return out;
}

// Gets or creates the row of each entry (in declaration order) by its id; an existing row gets
// only its differing declared fields written. Rows that are not entries are left alone.
// Database errors propagate.
template <class M, class E>
void fill_static_data(const BunchMixin<E>& bunch,
                      const std::shared_ptr<spdlog::logger>& logger = {},
                      Database& db = Database::get()) {
    const ModelMeta& meta = M::meta();
    std::string model;
    for (char c : meta.model_name) model += static_cast<char>(std::tolower(c));
    for (auto& entry : bunch.values()) {
        Row fields = entry.fields();
        Value id;
        for (auto& [k, v] : fields)
            if (k == "id") id = v;
        auto existing = QuerySet<M>(db).filter("id", id).first();
        if (!existing) {
            M obj{};
            for (auto& [k, v] : fields) meta.field_or_throw(k).set(&obj, v);
            save(obj, {.force_insert = true}, db);
            if (logger)
                logger->info("created item: {} in {} db table",
                             to_text(meta.field_or_throw("name").get(&obj)), model);
            continue;
        }
        std::vector<std::pair<std::string, Value>> changed;
        std::string written;
        for (auto& [k, v] : fields) {
            if (k == "id") continue;
            const FieldMeta& f = meta.field_or_throw(k);
            if (same_value(f.get(&*existing), v)) continue;
            changed.emplace_back(f.name, v);
            written += (written.empty() ? "" : " ") + to_text(v);
        }
        if (changed.empty()) continue;
        // By id rather than by a save: a save takes an entry with id 0 for a new row.
        QuerySet<M>(db).filter("id", id).update(changed);
        if (logger)
            logger->info("updated item id: {} with {} in {} db table", to_text(id), written, model);
    }
}

}  // namespace kestrane::framework::db
