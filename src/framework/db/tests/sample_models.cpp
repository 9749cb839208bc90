#include "sample_models.hpp"

namespace sample {

using db::FieldKind;
using db::OnDelete;

const db::ModelMeta& Person::meta() {
    static auto m = [] {
        db::ModelBuilder<Person> b("people", "Person");
        b.auto_id(&Person::id);
        b.char_field(&Person::name, "name", 100, {.verbose_name = "name"});
        b.field(&Person::nickname, "nickname", FieldKind::Char, {.max_length = 50, .null = true});
        db::add_slug_field(b);
        db::add_created_field(b);
        db::add_removal_date_field(b);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Shelf::meta() {
    static auto m = [] {
        db::ModelBuilder<Shelf> b("library", "Shelf");
        b.auto_id(&Shelf::id);
        b.char_field(&Shelf::name, "name", 50);
        b.field(&Shelf::lft, "lft", FieldKind::Int32);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Tag::meta() {
    static auto m = [] {
        db::ModelBuilder<Tag> b("library", "Tag");
        b.auto_id(&Tag::id);
        b.char_field(&Tag::label, "label", 30, {.unique = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Book::meta() {
    static auto m = [] {
        db::ModelBuilder<Book> b("library", "Book");
        b.auto_id(&Book::id);
        b.char_field(&Book::title, "title", 250);
        b.truncating_char_field(&Book::code, "code", 10);
        b.field(&Book::pages, "pages", FieldKind::Int32, {.index = true});
        b.field(&Book::copies_sold, "copies_sold", FieldKind::Int64);
        b.field(&Book::in_print, "in_print", FieldKind::Bool);
        b.priority_boolean_field(&Book::featured, "featured", 3);
        b.field(&Book::published, "published", FieldKind::DateTime, {.null = true});
        b.field(&Book::rating, "rating", FieldKind::Double);
        b.field(&Book::meta_info, "meta_info", FieldKind::Json);
        b.field(&Book::cover, "cover", FieldKind::Binary);
        b.foreign_key(&Book::author_id, "author", "people.Person", OnDelete::Cascade,
                      {.related_name = "books"});
        b.foreign_key(&Book::shelf_id, "shelf", "library.Shelf", OnDelete::SetNull);
        b.field(&Book::lastSaveOrUpdate, "lastSaveOrUpdate", FieldKind::DateTime, {.null = true});
        b.touch_on_update("lastSaveOrUpdate");
        db::add_removal_date_field(b);
        b.many_to_many("tags", "library.Tag");
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& BookDetail::meta() {
    static auto m = [] {
        db::ModelBuilder<BookDetail> b("library", "BookDetail");
        b.auto_id(&BookDetail::id);
        b.one_to_one(&BookDetail::book_id, "book", "library.Book", OnDelete::Cascade,
                     {.related_name = "detail"});
        b.field(&BookDetail::blurb, "blurb", FieldKind::Text);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Loan::meta() {
    static auto m = [] {
        db::ModelBuilder<Loan> b("library", "Loan");
        b.auto_id(&Loan::id);
        b.foreign_key(&Loan::book_id, "book", "library.Book", OnDelete::Protect);
        b.char_field(&Loan::borrower, "borrower", 100);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Review::meta() {
    static auto m = [] {
        db::ModelBuilder<Review> b("library", "Review");
        b.auto_id(&Review::id);
        b.foreign_key(&Review::book_id, "book", "library.Book", OnDelete::DoNothing);
        b.field(&Review::text, "text", FieldKind::Text);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& BookStatus::meta() {
    static auto m = [] {
        db::ModelBuilder<BookStatus> b("library", "BookStatus");
        b.auto_id(&BookStatus::id);
        db::add_status_fields(b);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Format::meta() {
    static auto m = [] {
        db::ModelBuilder<Format> b("library", "Format");
        b.auto_id(&Format::id);
        b.char_field(&Format::name, "name", 50);
        return b.build();
    }();
    return *m;
}

void register_models() {
    Person::meta();
    Shelf::meta();
    Tag::meta();
    Book::meta();
    BookDetail::meta();
    Loan::meta();
    Review::meta();
    BookStatus::meta();
    Format::meta();
}

namespace {
using db::ColumnDef;
using db::ColumnKind;

ColumnDef id() {
    return {.name = "id", .kind = ColumnKind::AutoId, .primary_key = true};
}
// The static tables' records keep 64-bit identifiers.
ColumnDef big_id() {
    return {.name = "id", .kind = ColumnKind::BigAutoId, .primary_key = true};
}
ColumnDef chr(std::string n, int len) {
    return {.name = std::move(n), .kind = ColumnKind::Char, .max_length = len};
}
ColumnDef col(std::string n, ColumnKind k, bool null = false) {
    return {.name = std::move(n), .kind = k, .null = null};
}
ColumnDef fk(std::string n, std::string table, bool null = false, bool unique = false) {
    return {.name = std::move(n),
            .kind = ColumnKind::Int32,
            .null = null,
            .unique = unique,
            .index = !unique,
            .references = std::move(table)};
}
}  // namespace

void add_migrations(db::MigrationRegistry& r) {
    r.add({.app = "people",
           .name = "0001_initial",
           .operations = {db::CreateModel(
               {.name = "people_person",
                .columns = {
                    id(),
                    chr("name", 100),
                    {.name = "slug", .kind = ColumnKind::Char, .max_length = 150, .index = true},
                    col("created", ColumnKind::DateTime),
                    col("removalDate", ColumnKind::DateTime, true)}})}});
    r.add({.app = "library",
           .name = "0001_initial",
           .dependencies = {{"people", "0001_initial"}},
           .operations = {
               db::CreateModel({.name = "library_shelf",
                                .columns = {id(), chr("name", 50), col("lft", ColumnKind::Int32)}}),
               db::CreateModel({.name = "library_tag",
                                .columns = {id(),
                                            {.name = "label",
                                             .kind = ColumnKind::Char,
                                             .max_length = 30,
                                             .unique = true}}}),
               db::CreateModel(
                   {.name = "library_book",
                    .columns =
                        {id(), chr("title", 200), chr("code", 10), col("pages", ColumnKind::Int32),
                         col("copies_sold", ColumnKind::Int64), col("in_print", ColumnKind::Bool),
                         col("featured", ColumnKind::Bool),
                         col("published", ColumnKind::DateTime, true),
                         col("meta_info", ColumnKind::Json), col("cover", ColumnKind::Binary),
                         fk("author_id", "people_person"), fk("shelf_id", "library_shelf", true),
                         col("lastSaveOrUpdate", ColumnKind::DateTime, true),
                         col("removalDate", ColumnKind::DateTime, true)}}),
               db::CreateModel(
                   {.name = "library_book_tags",
                    .columns = {id(), fk("book_id", "library_book"), fk("tag_id", "library_tag")}}),
               db::CreateModel({.name = "library_bookdetail",
                                .columns = {id(), fk("book_id", "library_book", false, true),
                                            col("blurb", ColumnKind::Text)}}),
               db::CreateModel(
                   {.name = "library_loan",
                    .columns = {id(), fk("book_id", "library_book"), chr("borrower", 100)}}),
               db::CreateModel(
                   {.name = "library_review",
                    .columns = {id(),
                                {.name = "book_id", .kind = ColumnKind::Int32, .index = true},
                                col("text", ColumnKind::Text)}}),
               db::CreateModel(
                   {.name = "library_bookstatus",
                    .columns = {big_id(), chr("name", 150), col("isError", ColumnKind::Int32),
                                col("isWarning", ColumnKind::Int32),
                                col("isDetached", ColumnKind::Int32)}}),
               db::CreateModel({.name = "library_format", .columns = {big_id(), chr("name", 50)}}),
           }});
    // The rating arrives later; a data step derives it from the page count of existing rows.
    r.add({.app = "library",
           .name = "0002_book_rating",
           .operations = {
               db::AddField(
                   "library_book",
                   {.name = "rating", .kind = ColumnKind::Double, .default_value = db::Value(0.0)}),
               db::RunCode(
                   [](db::MigrationContext& ctx) {
                       for (auto& row : ctx.rows("library_book")) {
                           std::int64_t id = 0, pages = 0;
                           for (auto& [k, v] : row) {
                               if (k == "id") id = db::value_to_int(v);
                               if (k == "pages") pages = db::value_to_int(v);
                           }
                           ctx.update("library_book", id, {{"rating", db::Value(pages / 100.0)}});
                       }
                   },
                   db::noop)}});
    r.add({.app = "people",
           .name = "0002_person_nickname",
           .dependencies = {{"library", "0002_book_rating"}},
           .operations = {db::AddField(
               "people_person",
               {.name = "nickname", .kind = ColumnKind::Char, .max_length = 50, .null = true})}});
    r.add({.app = "library",
           .name = "0003_longer_title",
           .operations = {
               db::AlterField("library_book", chr("title", 250)),
               db::AlterField("library_book",
                              {.name = "pages", .kind = ColumnKind::Int32, .index = true})}});
}

const db::BunchMixin<db::Status>& book_statuses() {
    static const db::BunchMixin<db::Status> b{
        {"OK", {.name = "OK", .id = 1}},
        {"DAMAGED", {.name = "Damaged", .id = 2, .isWarning = true}},
        {"LOST", {.name = "Lost", .id = 3, .isError = true, .isDetached = true}},
    };
    return b;
}

const db::BunchMixin<db::StaticType>& formats() {
    static const db::BunchMixin<db::StaticType> b{
        {"HARDCOVER", {1, "Hardcover"}},
        {"PAPERBACK", {2, "Paperback"}},
        {"EBOOK", {3, "E-book"}},
    };
    return b;
}

}  // namespace sample
