// Small helpers shared by the modules' records and services.
#pragma once

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/db/model.hpp"
#include "framework/db/query.hpp"

namespace kestrane::framework::db {

inline const std::string UNKNOWN_STRING = "unknown";

// SetSequence: on PostgreSQL moves the identity sequence of the model's table to its largest
// identifier, so that the next generated one follows it; does nothing on other engines.
void SetSequence(const ModelMeta& meta, Database& db = Database::get());

// TestTableExistence: whether the model's table exists. When the database cannot be asked it
// throws DatabaseError "Could not open database, please check that database exists: " + name.
bool TestTableExistence(const ModelMeta& meta, Database& db = Database::get());

// Creates the tables of these models as their metadata describes them today, in the order
// given (a referenced table first). For tests and tools of modules whose schema history does not
// cover the tables yet; installations get their tables from the schema histories only.
void create_model_tables(const std::vector<const ModelMeta*>& models,
                         Database& db = Database::get());

// DefaultEngine: the engine of the configured database (the configuration file names it;
// "mssql" selects SQL Server). Throws DatabaseError when no database is configured.
inline Engine DefaultEngine() {
    return Database::get().engine();
}

struct Duration {
    long long days = 0;
    long long seconds = 0;  // 0..86399
};
// end - start (now - start without an end), as whole days and seconds.
Duration get_duration(DateTime start, std::optional<DateTime> end = std::nullopt);

// Consecutive pieces of `size` elements; the last one may be shorter.
template <class T>
std::vector<std::vector<T>> chunk(const std::vector<T>& seq, std::size_t size) {
    std::vector<std::vector<T>> out;
    if (size == 0) return out;
    for (std::size_t i = 0; i < seq.size(); i += size)
        out.emplace_back(seq.begin() + i, seq.begin() + std::min(seq.size(), i + size));
    return out;
}

template <class T>
T identity(T v) {
    return v;
}

// The values of a list, tuple or set literal ("['a', 'b']", "(1, 2)", "{'x'}") as text. Text
// that is no such literal is logged at information level and gives the set of its characters.
std::set<std::string> parse_literal_set(const std::string& text,
                                        const std::shared_ptr<spdlog::logger>& logger);

// The names of every field and relation of the model: its fields, its many-to-many relations
// and the reverse relations of every registered model that refers to it (their related name,
// else the referring model's name in lower case).
std::vector<std::string> get_models_meta_fieldnames(const ModelMeta& meta);

// One reverse relation: a registered model's foreign or one-to-one key towards another model.
struct RelatedObject {
    const ModelMeta* model;  // the referring model
    const FieldMeta* field;  // its key field
};
// The reverse relations of `meta`: every foreign or one-to-one key that a registered model (the
// model itself included) declares towards it. Many-to-many links are not included.
std::vector<RelatedObject> get_all_related_objects_for_model(const ModelMeta& meta);

// Counts the rows and deletes them for good in one statement; when that fails the failure is
// logged and the rows are deleted one by one. Returns the count.
long long safe_delete_if_large_query_set(const QueryCore& rows,
                                         const std::shared_ptr<spdlog::logger>& logger = nullptr);

// The rows ordered by the first four "."-separated parts of a version text field read as whole
// numbers (a missing or unreadable part counts as 0), then by the whole text; all ascending or
// all descending.
template <class T>
std::vector<T> split_version_and_order_by_int(const QuerySet<T>& rows, const std::string& field,
                                              bool descending = false) {
    const FieldMeta& f = T::meta().field_or_throw(field);
    auto key = [&f](const T& row) {
        std::string text = is_null(f.get(&row)) ? std::string() : value_to_string(f.get(&row));
        std::array<long long, 4> parts{};
        std::size_t pos = 0;
        for (auto& part : parts) {
            std::size_t end = text.find('.', pos);
            std::string digits = text.substr(pos, end == std::string::npos ? end : end - pos);
            try {
                part = digits.empty() ? 0 : std::stoll(digits);
            } catch (const std::exception&) {
                part = 0;
            }
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        return std::pair{parts, text};
    };
    std::vector<T> out = rows.all();
    std::stable_sort(out.begin(), out.end(), [&](const T& a, const T& b) {
        return descending ? key(b) < key(a) : key(a) < key(b);
    });
    return out;
}

// The rows of T with these keys, by key, read in one statement (none for no keys).
template <class T>
std::map<std::int64_t, T> in_bulk(const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, T> out;
    if (ids.empty()) return out;
    for (auto& row :
         objects<T>()
             .filter(T::meta().pk().name + "__in", std::vector<Value>(ids.begin(), ids.end()))
             .all())
        out.emplace(record_id(T::meta(), &row), row);
    return out;
}

// Deferred writes for the write threads: each returns a callable without arguments that does
// the work when called (inside the caller's retry and transaction).
// Deletes the row for good when it has an identifier.
template <class T>
std::function<void()> make_safe_delete(T row) {
    return [row]() mutable {
        if (record_id(T::meta(), &row) != 0) remove(row, true);
    };
}
// Bulk-inserts each list's rows.
template <class... T>
std::function<void()> bulk_create_with_multiple_models(std::vector<T>... rows) {
    return [rows...]() mutable { (bulk_create(rows), ...); };
}
// Bulk-updates each list's rows on every field but the key.
template <class... T>
std::function<void()> bulk_update_multiple_models(std::vector<T>... rows) {
    auto fields = [](const ModelMeta& m) {
        std::vector<std::string> out;
        for (const auto& f : m.fields)
            if (!f.primary_key) out.push_back(f.name);
        return out;
    };
    return [rows..., fields]() { (bulk_update(rows, fields(T::meta())), ...); };
}
// Deletes for good, per list, the rows whose identifiers are those of the given rows that have
// one.
template <class... T>
std::function<void()> bulk_make_safe_delete(std::vector<T>... rows) {
    auto one = [](const auto& list) {
        using R = typename std::decay_t<decltype(list)>::value_type;
        std::vector<std::int64_t> ids;
        for (const auto& r : list)
            if (auto id = record_id(R::meta(), &r)) ids.push_back(id);
        if (!ids.empty()) delete_records(R::meta(), ids, Database::get());
    };
    return [rows..., one]() { (one(rows), ...); };
}

// The connections of the process as a whole.
struct DatabaseConnectionManager {
    // Rolls back and closes the idle connections of the database (Database::reset_sessions),
    // ignoring failures; returns how many it closed.
    static int reset_connections(Database& db = Database::get()) { return db.reset_sessions(); }
};

}  // namespace kestrane::framework::db
