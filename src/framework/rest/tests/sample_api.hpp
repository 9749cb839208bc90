// A small sample module for the REST framework's own tests: authors and their books (soft
// deleted), with serializers, filter options and viewsets declared the way modules declare them.
#pragma once

#include "framework/rest/router.hpp"

#include <functional>

namespace sample_api {

namespace db = kestrane::framework::db;
namespace rest = kestrane::framework::rest;

struct Author {
    std::int32_t id = 0;
    std::string name;
    std::optional<std::string> country;
    static const db::ModelMeta& meta();
};

struct Tag {
    std::int32_t id = 0;
    std::string label;
    static const db::ModelMeta& meta();
};

// The refusal of a book title that begins or ends with a blank (the title's validator).
inline constexpr const char* kUntrimmedTitle = "A title neither begins nor ends with a blank.";

struct Book : db::UndoDeleteEnabledModel {
    std::int32_t id = 0;
    std::string title;
    std::int32_t pages = 0;
    double rating = 0;
    bool in_print = true;
    std::optional<db::DateTime> published;
    std::int64_t author_id = 0;
    std::string genre = "novel";
    static const db::ModelMeta& meta();
};

// A book series: its name is unique.
struct Series {
    std::int32_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
};

// Called by the "series" viewset inside the write's transaction, just before it stores a new
// series (empty: nothing). Tests use it to hold several writes between their checks and their
// stores.
std::function<void()>& series_write_gate();

// Called by the "series" viewset with "before update" from its step ahead of an edit and with
// "update" from its update hook, just before it stores the change (empty: nothing). Tests use
// it to see when and in which transaction state the two run.
std::function<void(const std::string& step)>& series_edit_steps();

// Creates the tables of the sample module.
void create_tables(db::Database& database);

// Registers the sample resources: "books" (every action, admin for writes, filters, search,
// ordering), "authors" (read-only, login), "authors/<int:author_pk>/books" (nested, read-only),
// "public/books" (anyone, books in print only), "series" (admin for writes), "shelf/books",
// "shelf/restricted" and "shelf/live" (removed books on request or never), the shelf books'
// actions "retitle" (POST on a book) and "report" (GET, failures as the error pages),
// "shelf/broken" (failing, as the error pages), "ping" (a plain API view), and the
// ScheduleTypeSwagger documentation schema.
void register_sample_api(rest::ApiRouter& router);

}  // namespace sample_api
