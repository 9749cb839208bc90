// Search index definitions: per indexed record kind, what the full-text search platform reads
// to build its documents: the record model, the field that tells when a record last changed
// (incremental updates take the records whose value is at or after the update's start), the
// records of a full rebuild, the path of the owning group's identifier (`group_id`) and the text
// template that renders a record's searchable text from the listed fields.
//
// Definitions are registered at start-up and read-only afterwards; the query functions are safe
// from every thread (each runs on the calling thread's connection).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/templates/engine.hpp"

namespace kestrane::framework::search {

// The group of documents whose records belong to no group.
inline constexpr std::int64_t UNASSIGNED_GROUP_INDEX_ID = -1;

struct IndexDefinition {
    std::string name;  // "ServerIndex"
    std::string app;   // owning module ("server")
    const db::ModelMeta* model = nullptr;
    std::string updated_field;  // "lastSaveOrUpdate"
    // The records of a full rebuild.
    std::function<db::QueryCore(db::Database&)> index_queryset;
    // Field path of the owning group's identifier ("group", "server__group"); empty for records
    // that belong to no group (their documents get UNASSIGNED_GROUP_INDEX_ID).
    std::string group_path;
    // The text template (a data file) and the field paths it is rendered from; each path is a
    // template variable with "__" written as "_" ("server__name" -> server_name).
    std::string text_template;
    std::vector<std::string> text_fields;

    const db::ModelMeta& get_model() const { return *model; }
    const std::string& get_updated_field() const { return updated_field; }
    db::QueryCore full(db::Database& d = db::Database::get()) const { return index_queryset(d); }
    // The records of an incremental update from `start` (every record of a full rebuild without
    // one).
    db::QueryCore updated_since(std::optional<db::DateTime> start,
                                db::Database& d = db::Database::get()) const;
};

// One document: the record's kind and key, its rendered text and its group.
struct Document {
    std::string kind;  // "server.Server"
    std::int64_t pk = 0;
    std::string text;
    std::int64_t group_id = 0;
};

// The documents of the records of `rows` (a query of the definition's model), rendered with the
// definition's text template. One statement for all the records.
std::vector<Document> documents(const IndexDefinition& def, const db::QueryCore& rows,
                                const templates::Engine& engine);

// The registry the search platform reads. Registering a name again replaces that definition.
void register_index(IndexDefinition def);
std::vector<IndexDefinition> indexes(const std::string& app = "");
std::optional<IndexDefinition> find_index(const std::string& name);

}  // namespace kestrane::framework::search
