/*
 * Builds a small bookshop API for tests: model metadata, tables, and routes that exercise filters,
 * nesting, bulk deletion, extra actions, removed rows and failing queries. Each model's metadata
 * is built once and then shared by table creation, serializers and querysets. Registration makes
 * the serializers first, then the viewsets that hold them, and hands these to the router directly
 * or through a section. The lambdas given to the viewsets run later, once per request, so they
 * hold what they need by value. Two process-wide hooks, empty until somebody sets them, are called
 * from the series writes. The tables must exist before a request queries them.
 */
#include "sample_api.hpp"

#include "framework/scope/scope.hpp"

namespace sample_api {

// The static is built on the first call, under the language's thread-safe initialization, and
// lives until the program ends. Serializers and viewsets can therefore keep references to the
// metadata. The other models follow the same pattern.
const db::ModelMeta& Author::meta() {
    static auto m = db::ModelBuilder<Author>("shop", "Author")
                        .auto_id(&Author::id)
                        .char_field(&Author::name, "name", 100, {.verbose_name = "name"})
                        .char_field(&Author::country, "country", 50, {.null = true, .blank = true})
                        .build();
    return *m;
}

const db::ModelMeta& Tag::meta() {
    static auto m = db::ModelBuilder<Tag>("shop", "Tag")
                        .auto_id(&Tag::id)
                        .char_field(&Tag::label, "label", 30)
                        .build();
    return *m;
}

namespace {

// A title neither begins nor ends with a blank.
db::FieldValidator trimmed_title() {
    // Returns the refusal text, or nothing when the value passes. A value that holds no string
    // passes, as does an empty one, which also keeps front() and back() from being called on an
    // empty string. " Dune" and "Dune " are refused, "Dune" passes; a tab at either end is not
    // looked for.
    return [](const db::Value& v) -> std::optional<std::string> {
        const std::string* s = std::get_if<std::string>(&v);
        if (s && !s->empty() && (s->front() == ' ' || s->back() == ' '))
            return std::string(kUntrimmedTitle);
        return std::nullopt;
    };
}

}  // namespace

const db::ModelMeta& Book::meta() {
    // A lambda wraps the building because it takes several statements: the two calls ahead of the
    // builder, and a helper that needs the builder as a named variable. It still runs only once,
    // as the static's initializer.
    static auto m = [] {
        Author::meta();  // the targets of the relations are registered first
        Tag::meta();
        db::ModelBuilder<Book> b("shop", "Book");
        b.auto_id(&Book::id)
            .char_field(&Book::title, "title", 40,
                        {.verbose_name = "title", .validators = {trimmed_title()}})
            .field(&Book::pages, "pages", db::FieldKind::Int32)
            .field(&Book::rating, "rating", db::FieldKind::Double,
                   {.default_value = db::Value(0.0)})
            .field(&Book::in_print, "in_print", db::FieldKind::Bool)
            .field(&Book::published, "published", db::FieldKind::DateTime,
                   {.null = true, .blank = true})
            .foreign_key(&Book::author_id, "author", "shop.Author", db::OnDelete::Cascade)
            .char_field(
                &Book::genre, "genre", 20,
                {.choices = {{db::Value("novel"), "Novel"}, {db::Value("poetry"), "Poetry"}},
                 .default_value = db::Value("novel")});
        db::add_removal_date_field(b);
        // Book has no member for its tags. The links live in the join table that create_tables()
        // makes by hand.
        b.many_to_many("tags", "shop.Tag");
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Series::meta() {
    static auto m =
        db::ModelBuilder<Series>("shop", "Series")
            .auto_id(&Series::id)
            .char_field(&Series::name, "name", 60,
                        {.unique = true, .unique_error = "A series with this name exists."})
            .build();
    return *m;
}

// Returns a reference to the one shared function, so an assignment through it changes what the
// viewset calls. Set it before the writes begin, since nothing here synchronizes access.
std::function<void()>& series_write_gate() {
    static std::function<void()> gate;
    return gate;
}

// Shared in the same way as the write gate. Calling an empty std::function throws, so each caller
// tests it before the call.
std::function<void(const std::string& step)>& series_edit_steps() {
    static std::function<void(const std::string&)> steps;
    return steps;
}

void create_tables(db::Database& database) {
    // The order matters to the foreign keys: authors come before the books that refer to them. A
    // new model belongs after the ones it references.
    for (const db::ModelMeta* m : {&Author::meta(), &Tag::meta(), &Book::meta(), &Series::meta()})
        for (const auto& sql : database.dialect().create_table(m->table_def()))
            database.execute(sql);
    // The join table for Book's "tags" has no model of its own, so its definition is written out
    // here. It comes last because it references both shop_book and shop_tag, and its names must
    // stay in step with the relation declared in Book::meta().
    db::TableDef through;
    through.name = "shop_book_tags";
    through.columns = {{.name = "id", .kind = db::ColumnKind::AutoId, .primary_key = true},
                       {.name = "book_id", .index = true, .references = "shop_book"},
                       {.name = "tag_id", .index = true, .references = "shop_tag"}};
    for (const auto& sql : database.dialect().create_table(through)) database.execute(sql);
}

void register_sample_api(rest::ApiRouter& router) {
    auto author_ser = std::make_shared<rest::ModelSerializer>(Author::meta());
    // One book serializer serves several viewsets and the "books_of" action. A field, check or
    // computed value added to it shows up in all of them.
    auto book_ser = std::make_shared<rest::ModelSerializer>(Book::meta());
    book_ser
        ->fields({"id", "title", "pages", "rating", "in_print", "published", "author", "genre",
                  "removalDate"})
        .nested("author", author_ser, "author_detail")
        .many_to_many("tags")
        .computed("label",
                  [](const void* p, const rest::SerializerContext&) {
                      // The serializer hands over an untyped pointer. The cast holds because this
                      // serializer was built from Book's metadata. A book "Dune" of 412 pages gets
                      // the label "Dune (412)".
                      const auto& b = *static_cast<const Book*>(p);
                      return rest::json(b.title + " (" + std::to_string(b.pages) + ")");
                  })
        .validator([](void* p, rest::ErrorMap& errors, const rest::SerializerContext&) {
            // Zero pages pass, -1 is refused. The message is filed under "pages" so that the
            // client can tie it to that input.
            if (static_cast<Book*>(p)->pages < 0)
                errors["pages"].push_back("Pages cannot be negative.");
        });

    // The sample shop has no owners: every reader sees the whole catalogue.
    kestrane::framework::scope::declare_unscoped(Book::meta(), "a public catalogue");
    kestrane::framework::scope::declare_unscoped(Author::meta(), "a public catalogue");

    auto books = std::make_shared<rest::DynamicFieldsModelViewSet<Book>>("BookViewSet");
    books->serializer = book_ser;
    // A function and not a stored query: ViewSet::filtered() calls it for each request and adds
    // its own conditions to the fresh query it gets back.
    books->set_queryset([](kestrane::framework::http::Request&) { return db::nondeleted<Book>(); });
    // Plain entries use the field's own name. The pair gives the client the parameter
    // "author_name" for the path "author__name", which crosses the relation to the author.
    books->filter_options = rest::make_filter_options(
        Book::meta(), {"title", "pages", "rating", "in_print", "published", "author",
                       std::pair<std::string, std::string>{"author_name", "author__name"}});
    books->search_fields = {"title", "author__name"};
    // Setting this list replaces the default, under which any model field of the serializer could
    // be ordered by. Rating is shown and filterable, yet cannot be ordered by here.
    books->ordering_fields = {"id", "title", "pages", "published"};
    books->permissions = {rest::IsAdminRequiredForWrite()};
    router.register_viewset("books", books);

    auto authors =
        std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<Author>>("AuthorViewSet");
    authors->serializer = author_ser;
    authors->permissions = {rest::IsAuthenticated()};
    authors->search_fields = {"name", "country"};
    // Actions beside the standard ones: the books of one author (GET narrowed by "fields", POST
    // echoing the parsed body), and the authors' countries, open to anyone.
    rest::ViewSetAction books_of;
    books_of.path = "books_of";
    // The serializer is captured by value, so the shared pointer keeps it alive for as long as the
    // action exists. The key arrives as text and must be numeric: "7" selects the books whose
    // author is 7. An author without books gives an empty list.
    books_of.methods["GET"] = [book_ser](kestrane::framework::http::Request& r,
                                         const std::string& key) {
        auto rows = db::nondeleted<Book>()
                        .filter("author", db::Value(std::stoll(key)))
                        .order_by({"id"})
                        .all();
        return kestrane::framework::http::Response::json(rest::fields_of(r, book_ser).data(rows));
    };
    // Stores nothing. It answers with the key and the body as request_data() parsed it, so JSON
    // and form input can be compared; form values come back as strings.
    books_of.methods["POST"] = [](kestrane::framework::http::Request& r, const std::string& key) {
        return kestrane::framework::http::Response::json(
            {{"key", key}, {"body", rest::request_data(r)}}, 201);
    };
    rest::ViewSetAction countries;
    countries.path = "countries";
    countries.detail = false;
    // The action brings its own permission list, which is why it can be open while the viewset
    // around it asks for a login.
    countries.permissions = {rest::AllowAny()};
    countries.methods["GET"] = [](kestrane::framework::http::Request&, const std::string& key) {
        rest::json out = rest::json::array();
        // Each row holds the single pair for "country", hence front().second. A missing country
        // becomes a JSON null, not an empty string, and a country shared by two authors is listed
        // twice.
        for (const auto& row : db::objects<Author>().order_by({"id"}).values({"country"}))
            out.push_back(db::is_null(row.front().second)
                              ? rest::json()
                              : rest::json(db::to_text(row.front().second)));
        return kestrane::framework::http::Response::json({{"key", key}, {"countries", out}});
    };
    // An action may name its documented operation; the others get one from their route.
    countries.docs["GET"] = {.summary = "The authors' countries",
                             .operation_id = "authors_countries_list"};
    authors->add_actions({books_of, countries});
    router.register_viewset("authors", authors);

    auto nested =
        std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<Book>>("AuthorBookViewSet");
    nested->serializer = book_ser;
    nested->set_queryset([](kestrane::framework::http::Request& r) {
        // The name given to at() must match the <int:author_pk> placeholder in the route
        // registered below; at() throws when the parameter is absent.
        return db::nondeleted<Book>().filter("author",
                                             db::Value(std::stoll(r.params.at("author_pk"))));
    });
    nested->permissions = {rest::IsAuthenticated()};
    router.register_viewset("authors/<int:author_pk>/books", nested, "author-books");

    auto pub = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<Book>>("PublicBookViewSet");
    pub->serializer = book_ser;
    pub->set_queryset([](kestrane::framework::http::Request&) {
        // The condition sits in the queryset, so it covers single lookups as well: a book out of
        // print is missing from the list and answers 404 by its id.
        return db::nondeleted<Book>().filter("in_print", db::Value(true));
    });
    pub->permissions = {rest::AllowAny()};
    router.register_viewset("public/books", pub);

    auto bulk = std::make_shared<rest::DynamicFieldsModelViewSet<Book>>("BulkBookViewSet");
    bulk->serializer = book_ser;
    bulk->set_queryset([](kestrane::framework::http::Request&) { return db::nondeleted<Book>(); });
    // Taken from the "books" viewset, so this line has to stay below the one that fills those
    // options.
    bulk->filter_options = books->filter_options;
    bulk->permissions = {rest::IsAdminRequiredForWrite()};
    // The rows arrive already narrowed by scope, filters and search. The returned object becomes
    // the answer's body; a null here would make dispatch() answer 204 without one.
    bulk->bulk_delete = [](db::QueryCore& rows, kestrane::framework::http::Request&) {
        return rest::json{{"deleted", rows.remove(false).count}};
    };
    rest::register_bulk_viewset(router, "bulk/books", bulk);

    // The shelf states its permissions once for its viewsets. Its books show removed ones on
    // request to administrators; the restricted ones to whom their rules let add (the root
    // administrator); the live ones never, to anyone (their own permission).
    rest::ApiSection shelf(router, "shelf/", {rest::IsAdminRequiredForWrite()});
    // No queryset limited to undeleted books is set on the shelf's viewsets. ViewSet::filtered()
    // adds that condition itself, which lets "removed=1" turn it round.
    auto shelved = shelf.add<rest::DynamicFieldsModelViewSet<Book>>("books", "ShelfBookViewSet");
    // The page count is taken by writes and never shown.
    shelved->serialize("ShelfBookSerializer")
        .fields({"id", "title", "pages"})
        .write_only({"pages"});
    // This form gets a typed Book, so no cast is needed. "Dune" with 412 pages becomes "Dune (412
    // pages)".
    shelved->computed("label", [](const Book& b) {
        return b.title + " (" + std::to_string(b.pages) + " pages)";
    });
    // A plain request lists live books only. With "removed=1" an administrator gets the removed
    // ones instead of the live ones, not both together.
    shelved->removed_rows = rest::RemovedRows::OnRequest;
    auto restricted = shelf.add<rest::DynamicFieldsReadOnlyModelViewSet<Book>>(
        "restricted", "RestrictedBookViewSet");
    kestrane::framework::policy::RecordRules<Book> root_adds;
    // The viewset is read-only, so this rule never guards a create here. ViewSet::filtered() asks
    // it whether the caller may see removed rows.
    root_adds.may_add =
        [](const kestrane::framework::http::Request& r) -> kestrane::framework::policy::Verdict {
        // An empty verdict means allowed. When filtered() gets the refusal it does not raise it:
        // the caller simply sees the live rows.
        if (r.user && r.user->is_root_admin) return std::nullopt;
        return kestrane::framework::policy::Refusal::forbidden("Only the root administrator.");
    };
    restricted->follow(root_adds);
    restricted->removed_rows = rest::RemovedRows::OnRequest;
    auto live = shelf.add<rest::DynamicFieldsReadOnlyModelViewSet<Book>>("live", "LiveBookViewSet");
    // With this setting the "removed" parameter is not even looked at, whoever asks.
    live->removed_rows = rest::RemovedRows::Live;
    live->permissions = {rest::AllowAny()};

    // Actions declared once the section has added their viewset are routed all the same: a
    // retitle reading its value as the serializers do; a report and a page-like viewset that
    // answer their failures as the site's error pages.
    rest::ViewSetAction retitle;
    retitle.path = "retitle";
    retitle.methods["POST"] = [](kestrane::framework::http::Request& r, const std::string& key) {
        const rest::json body = rest::request_data(r);
        db::Value title;
        // A body without "title" is read as null and judged by the field's own rules. A refusal is
        // thrown as a ValidationError, which becomes a 400 answer with the text under "title".
        if (auto refused = rest::read_field_value(Book::meta().field_or_throw("title"),
                                                  body.value("title", rest::json()), title,
                                                  db::Database::get()))
            throw rest::ValidationError({{"title", {*refused}}});
        // Writes the one column and leaves the rest of the row as stored.
        db::objects<Book>().filter("id", db::Value(std::stoll(key))).update({{"title", title}});
        return kestrane::framework::http::Response::json(
            {{"id", std::stoll(key)}, {"title", db::to_text(title)}});
    };
    rest::ViewSetAction report;
    report.path = "report";
    report.detail = false;
    report.errors = rest::ErrorAnswer::Page;
    report.methods["GET"] = [](kestrane::framework::http::Request& r, const std::string&) {
        // Three failures for comparison. "refusal" stays a JSON answer even in page mode, because
        // api_logging() turns an ApiError into JSON before the mode matters; "missing" and "crash"
        // are passed on to the site's error pages. "missing" counts on there being no book 999.
        const std::string what = r.GET.get_or("fail", "");
        if (what == "refusal") throw rest::ApiError::detail(400, "No report for that.");
        if (what == "missing") db::objects<Book>().get("id", db::Value(999));
        if (what == "crash") throw std::runtime_error("printer on fire");
        return kestrane::framework::http::Response::text("report");
    };
    shelved->add_actions({retitle, report});
    auto broken_page =
        shelf.add<rest::DynamicFieldsReadOnlyModelViewSet<Book>>("broken", "BrokenPageViewSet");
    broken_page->errors = rest::ErrorAnswer::Page;
    // The throw happens when a request asks for the query, not at registration. Permissions are
    // checked first, so a caller they refuse gets that refusal and not this failure.
    broken_page->set_queryset([](kestrane::framework::http::Request&) -> db::QuerySet<Book> {
        throw std::runtime_error("disk on fire");
    });

    kestrane::framework::scope::declare_unscoped(Series::meta(), "a public catalogue");
    auto series = std::make_shared<rest::DynamicFieldsModelViewSet<Series>>("SeriesViewSet");
    series->serializer = std::make_shared<rest::ModelSerializer>(Series::meta());
    series->permissions = {rest::IsAdminRequiredForWrite()};
    series->on_create([](Series& s, kestrane::framework::http::Request&) {
        // The first call fetches the shared function to test whether it is set; the second fetches
        // it again and runs it.
        if (series_write_gate()) series_write_gate()();
        // The hook takes the place of the default save, so without this line nothing would be
        // stored.
        db::save(s);
    });
    // Runs before the record is loaded and before the write's transaction is opened, unlike the
    // update hook below, which runs inside it.
    series->before_update = [](kestrane::framework::http::Request&) {
        if (series_edit_steps()) series_edit_steps()("before update");
    };
    series->on_update([](Series& s, kestrane::framework::http::Request&) {
        if (series_edit_steps()) series_edit_steps()("update");
        db::save(s);
    });
    router.register_viewset("series", series);

    // A view whose query fails, for the unexpected-error answer.
    auto broken = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<Book>>("BrokenViewSet");
    broken->set_queryset([](kestrane::framework::http::Request&) -> db::QuerySet<Book> {
        // This text stays on the server: the JSON answer for an unexpected error carries only a
        // reference.
        throw std::runtime_error("disk on fire: sector <7>");
    });
    router.register_viewset("broken", broken);

    auto ping = std::make_shared<rest::ApiView>();
    ping->name = "PingView";
    ping->permissions = {rest::IsAuthenticated()};
    ping->methods["GET"] = [](kestrane::framework::http::Request& r) {
        // The user is dereferenced without a test, relying on IsAuthenticated above to have turned
        // away requests that have none.
        return kestrane::framework::http::Response::json({{"user", r.user->username}});
    };
    ping->docs["GET"] = {.summary = "Who am I", .response_schema = "ScheduleTypeSwagger"};
    router.register_view("ping", ping, "ping");

    // The name must equal the response_schema given in the ping view's docs, which refers to it by
    // that text.
    router.add_schema("ScheduleTypeSwagger", rest::object_schema({{"id", {{"type", "integer"}}},
                                                                  {"name", {{"type", "string"}}}}));
}

}  // namespace sample_api
