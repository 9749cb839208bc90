// Small helpers shared by the modules' records and services.
#pragma once

#include <spdlog/logger.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/db/model.hpp"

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

}  // namespace kestrane::framework::db
