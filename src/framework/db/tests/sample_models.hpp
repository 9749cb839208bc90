// A small sample module for the data framework's own tests: two applications ("people" and
// "library") whose records use every field kind, every delete rule, soft delete, a
// many-to-many relation and fixed-row tables, with schema histories that depend on each other.
#pragma once

#include <nlohmann/json.hpp>

#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"
#include "framework/db/static_data.hpp"

namespace sample {

namespace db = kestrane::framework::db;

struct Person : db::SlugifyModel, db::TimeStampedModel, db::UndoDeleteEnabledModel {
    std::int32_t id = 0;
    std::string name;
    std::optional<std::string> nickname;
    static const db::ModelMeta& meta();
};

struct Shelf {
    std::int32_t id = 0;
    std::string name;
    std::int32_t lft = 0;
    static const db::ModelMeta& meta();
};

struct Tag {
    std::int32_t id = 0;
    std::string label;
    static const db::ModelMeta& meta();
};

struct Book : db::UndoDeleteEnabledModel {
    std::int32_t id = 0;
    std::string title;
    std::string code;  // cut to 10 characters
    std::int32_t pages = 0;
    std::int64_t copies_sold = 0;
    bool in_print = true;
    bool featured = false;
    std::optional<db::DateTime> published;
    double rating = 0;
    nlohmann::json meta_info = nlohmann::json::object();
    db::Blob cover;
    std::int64_t author_id = 0;
    std::optional<std::int64_t> shelf_id;
    std::optional<db::DateTime> lastSaveOrUpdate;
    static const db::ModelMeta& meta();
};

struct BookDetail {
    std::int32_t id = 0;
    std::int64_t book_id = 0;
    std::string blurb;
    static const db::ModelMeta& meta();
};

struct Loan {  // protects its book
    std::int32_t id = 0;
    std::int64_t book_id = 0;
    std::string borrower;
    static const db::ModelMeta& meta();
};

struct Review {  // keeps pointing at a deleted book
    std::int32_t id = 0;
    std::int64_t book_id = 0;
    std::string text;
    static const db::ModelMeta& meta();
};

struct BookStatus : db::StatusBaseModel {
    static const db::ModelMeta& meta();
};

struct Format {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
};

// Makes sure every sample model is registered (delete rules look at all registered models).
void register_models();

// The schema histories of both applications, in a registry of their own.
void add_migrations(db::MigrationRegistry& registry);

// Fixed rows of the sample tables.
const db::BunchMixin<db::Status>& book_statuses();
const db::BunchMixin<db::StaticType>& formats();

}  // namespace sample
