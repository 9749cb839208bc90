// List pages over a sample module through loopback HTTP: the table, stored preferences and
// their filters, CSV export, and bulk delete with its undo, on every configured engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include "framework/db/statement_log.hpp"
#include "framework/forms/form_tags.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/scope/scope.hpp"
#include "framework/tables/tables.hpp"
#include "test_database.hpp"
#include "test_support.hpp"

namespace {

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace forms = kestrane::framework::forms;
namespace tables = kestrane::framework::tables;
namespace templates = kestrane::framework::templates;
namespace dbt = kestrane::framework::db::testing;
using http::testing::Client;

// Minimal user model whose key "auth.User" is what the ticket's owner and the preference record's
// user field point at. The metadata is a function-local static, so it is built once and its
// address stays the same, which the field-path test relies on when it compares field pointers.
struct User {
    std::int32_t id = 0;
    std::string username;
    static const db::ModelMeta& meta() {
        static auto m = db::ModelBuilder<User>("auth", "User")
                            .auto_id(&User::id)
                            .char_field(&User::username, "username", 150)
                            .build();
        return *m;
    }
};

// The rows a list's display type refers to. They are seeded as 1 "compact" and 2 "full", so the
// table's default display type of 2 means "full" and the page prints 2 until a user stores
// another.
struct ViewKind {
    std::int32_t id = 0;
    std::string name;
    static const db::ModelMeta& meta() {
        static auto m = db::ModelBuilder<ViewKind>("desk", "ViewKind")
                            .auto_id(&ViewKind::id)
                            .char_field(&ViewKind::name, "name", 50)
                            .build();
        return *m;
    }
};

// The base class supplies removalDate, and a ticket counts as live while that is null. Bulk delete
// fills it in instead of dropping the row, which is what lets the undo bring tickets back.
struct Ticket : db::UndoDeleteEnabledModel {
    std::int32_t id = 0;
    std::string title;
    std::int32_t status = 0;
    std::optional<db::DateTime> opened;
    std::int64_t owner_id = 0;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            // The user metadata is built first because the foreign key below names its target only
            // by the text "auth.User".
            User::meta();
            db::ModelBuilder<Ticket> b("desk", "Ticket");
            b.auto_id(&Ticket::id)
                .char_field(&Ticket::title, "title", 80, {.verbose_name = "Title"})
                .field(&Ticket::status, "status", db::FieldKind::Int32)
                .field(&Ticket::opened, "opened", db::FieldKind::DateTime,
                       {.null = true, .verbose_name = "Opened"})
                .foreign_key(&Ticket::owner_id, "owner", "auth.User", db::OnDelete::Cascade);
            // The removal date lives in the base class, so it is added by this helper and not
            // bound through a Ticket member like the fields above. Without it the removalDate
            // conditions in the querysets would have no field to refer to.
            db::add_removal_date_field(b);
            return b.build();
        }();
        return *m;
    }
};

// Builds the main ticket table and its preferences once per process and hands the same object to
// every caller. The table has to be registered before ListPreferences is made, because PrefMeta
// refers to it only by its path.
std::shared_ptr<const tables::ListPreferences> ticket_preferences() {
    static auto prefs = [] {
        auto t = std::make_shared<tables::Table>();
        t->path = "desk.tables.TicketTable";
        t->model = &Ticket::meta();
        // The numbers are priorities for the preference form, not for the page. The form lists
        // status (no priority), title (1), owner (2), opened (3), while the page keeps the order
        // written here: title, status, opened, owner.
        t->columns = {tables::PriorityTextFilterableColumn(1, "title"),
                      tables::CommaSeparatedIntegerFilterableColumn("status"),
                      tables::PriorityDateTimeFilterableColumn(3, "opened"),
                      tables::PriorityTextFilterableColumn(2, "owner", "owner__username",
                                                           "auth.User.username")};
        // Hides the status column until a user turns it on. Its filter still works while it is
        // hidden, so status_ms_filter=1,3 narrows the default page to tickets 1, 3 and 4.
        t->default_off = {"status"};
        t->display_type = tables::DisplayType{false, "desk.ViewKind", 2};
        // Names the query parameter that turns the page into a CSV download. Its value becomes the
        // file name, so ?export=tickets yields tickets.csv.
        t->param_report = "export";
        tables::register_table(t);
        // The display type names its model by text alone, so ViewKind's metadata is built before
        // the preferences that refer to it.
        ViewKind::meta();
        return std::make_shared<tables::ListPreferences>(tables::PrefMeta{
            .table_cls = "desk.tables.TicketTable", .module_name = "TicketListPreferences"});
    }();
    return prefs;
}

// A ticket list of its own over `row_template` ("": the default), with a column rendering its
// own markup beside plain text columns.
std::shared_ptr<tables::ReportListView> ticket_rows(const std::string& name,
                                                    const std::string& row_template) {
    // Lists are kept by name for the whole process, because SetUp runs for each test and would
    // otherwise register the same table path again. A second call with a known name returns the
    // first list and ignores row_template.
    static std::map<std::string, std::shared_ptr<tables::ReportListView>> made;
    // This reference is the map's own slot, empty on the first call. Assigning to it further down
    // is what stores the finished list for later calls.
    auto& list = made[name];
    if (list) return list;
    auto t = std::make_shared<tables::Table>();
    t->path = "desk.tables." + name;
    t->model = &Ticket::meta();
    auto title = tables::TextFilterableColumn("title");
    // What a render function returns goes onto the page as markup, so it must escape the stored
    // value itself. A title of "<b>" comes out as "<i>&lt;b&gt;</i>".
    title.render = [](const db::Row& row, const http::Request&) {
        return "<i>" + templates::escape_html(db::to_text(tables::row_value(row, "title"))) +
               "</i>";
    };
    // The last column reads the same title field under its own name, so the rendered and the plain
    // form of one value stand side by side and each has its own show switch. Owner comes first, so
    // a row template finds it as row.first and the plain title as row.rest.1.
    t->columns = {tables::TextFilterableColumn("owner", "owner__username"), title,
                  tables::TextFilterableColumn("plain_title", "title")};
    t->template_name = row_template;
    tables::register_table(t);
    list = std::make_shared<tables::ReportListView>();
    list->preferences = std::make_shared<tables::ListPreferences>(
        tables::PrefMeta{.table_cls = t->path, .module_name = name + "Preferences"});
    list->success_url = name;
    list->template_name = "rows_page.html";
    return list;
}

// The tickets by title and opening time, with "(never)" for those not opened; exported as CSV.
std::shared_ptr<tables::ReportListView> opened_rows() {
    static auto list = [] {
        auto t = std::make_shared<tables::Table>();
        t->path = "desk.tables.OpenedTable";
        t->model = &Ticket::meta();
        auto owner = tables::TextFilterableColumn("owner", "owner__username");
        owner.header = "owner";
        // The tags, the entity and the trailing non-breaking space are there for the CSV check:
        // the page keeps them as markup, while the exported cell must read just "ann & co".
        owner.render = [](const db::Row& row, const http::Request&) {
            return "<b>" +
                   templates::escape_html(db::to_text(tables::row_value(row, "owner__username"))) +
                   " &amp; co</b>&nbsp;";
        };
        // The opened column is written out member by member to give it a null text. It keeps a
        // date filter, so a ticket shown as "(never)" is still matched by its stored null and
        // drops out of a start-date filter.
        t->columns = {tables::TextFilterableColumn("title"),
                      {.name = "opened",
                       .accessor = "opened",
                       .null_text = "(never)",
                       .filter = tables::FilterKind::DateTime},
                      owner};
        t->param_report = "export";
        tables::register_table(t);
        auto l = std::make_shared<tables::ReportListView>();
        l->preferences = std::make_shared<tables::ListPreferences>(
            tables::PrefMeta{.table_cls = t->path, .module_name = "OpenedPreferences"});
        l->success_url = "opened";
        l->template_name = "rows_page.html";
        return l;
    }();
    return list;
}

// Knows two users with one shared password. Their ids "1" and "2" must equal the ids seed() gives
// to ann and bob, since the querysets turn the logged-in user's id into the owner to look for.
class Users : public http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string& p) override {
        if (p != "secret") return std::nullopt;
        // An unknown name becomes the empty id, which get_user answers with no user, so a wrong
        // name and a wrong password are refused alike.
        return get_user(u == "ann" ? "1" : u == "bob" ? "2" : "");
    }
    std::optional<http::AuthUser> get_user(const std::string& id) override {
        if (id == "1") return http::AuthUser{"1", "ann", false, false, true, {}, {}};
        if (id == "2") return http::AuthUser{"2", "bob", false, false, true, {}, {}};
        return std::nullopt;
    }
};

// Takes the first two entries of the shared engine list, so that list must hold at least two.
// Every ListPages test runs once for each of them.
std::vector<dbt::EngineParam> engines() {
    auto all = dbt::all_engines();
    return {all[0], all[1]};
}

// Gives each test a new database, a full application with sessions, CSRF check and login, and a
// real HTTP server on loopback. Tests act through a client as a browser would, and look into the
// database directly where the page alone can't prove what was stored.
class ListPages : public ::testing::TestWithParam<dbt::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = dbt::TestDatabase::create(GetParam(), skip);
        // GTEST_SKIP returns from SetUp at this point, so everything made below is still null when
        // TearDown runs.
        if (!tdb_) GTEST_SKIP() << skip;
        // The querysets and live_ids() fetch their database through Database::get(), so the
        // default has to be this test's database before anything is seeded or served.
        db::Database::set_default(tdb_->db);
        auto prefs = ticket_preferences();
        kestrane::framework::scope::declare_unscoped(Ticket::meta(), "one shared ticket desk");
        // Tables are created with the referenced ones first: users and view kinds, then tickets,
        // whose owner points at a user. The preference table follows because it points at both
        // users and view kinds.
        for (const db::ModelMeta* m : {&User::meta(), &ViewKind::meta(), &Ticket::meta()})
            for (const auto& sql : tdb_->db->dialect().create_table(m->table_def()))
                tdb_->db->execute(sql);
        for (const auto& sql : prefs->create_table_sql(*tdb_->db)) tdb_->db->execute(sql);
        seed();

        dir_.write("templates/error.html", "{{ title }}: {{ message }}");
        // The ids and the end marker are anchors the tests search for: the row count, the display
        // type and the form as the tag writes it. The form appears twice on purpose, once as a
        // plain value and once through render_form, so both ways of writing it can be checked on
        // one page.
        dir_.write(
            "templates/list.html",
            "{% load form_extras %}"
            "{% for m in messages %}<li class=\"{{ m.tags }}\">{{ m.message }}</li>{% endfor %}"
            "<form method=\"post\">{% csrf_token %}{{ form }}</form>{{ tickets }}"
            "<p id=\"count\">{{ page.count }}</p><p id=\"dt\">{{ displayType }}</p>"
            "<div id=\"shell-form\">{% render_form form %}<!--end--></div>");
        // Two template directories are given: the temporary one written here and the framework's
        // own, which supplies the row templates and the other pages not written by this fixture.
        auto engine = std::make_shared<templates::Engine>(
            templates::EngineOptions{.dirs = {dir_.path() / "templates", KN_TEMPLATE_DIR}});
        // The library name must be the one list.html loads, or its render_form tag would be
        // unknown.
        engine->add_library("form_extras", forms::form_library());
        app_ = std::make_unique<http::Application>(http::AppOptions{},
                                                   http::testing::quiet_logger(), engine);
        // Sessions go to an SQLite file in the temporary directory whichever engine the test runs
        // on, so they stay apart from the tables under test.
        store_ = std::make_shared<http::SqlSessionStore>(
            http::testing::per_thread_provider("sqlite3://db=" + (dir_.path() / "s.db").string()));
        store_->create_table();
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<Users>());
        // Session support is registered ahead of authentication, which depends on the session to
        // learn who logged in on an earlier request.
        app_->use(http::session_middleware(store_));
        app_->use(http::exception_middleware(http::testing::quiet_logger()));
        app_->use(http::csrf_middleware());
        app_->use(http::authentication_middleware(auth));

        auto list = std::make_shared<tables::ReportListView>();
        list->preferences = prefs;
        // The choices have to match the seeded data. Status values are text because several are
        // stored joined as "1,2", while display types are the integer ids of the ViewKind rows.
        list->form_class = tables::PriorityListPreferenceForm(
            {{"STATUS_MS_FILTER_CHOICES", {{"1", "open"}, {"2", "closed"}, {"3", "parked"}}},
             {"DISPLAY_TYPE_CHOICES", {{1, "compact"}, {2, "full"}}}});
        list->context_object_name = "tickets";
        list->success_url = "tickets";
        list->template_name = "list.html";
        list->include_display_type = true;
        // Each user sees only the tickets he owns.
        list->get_queryset = [](http::Request& r) {
            db::QueryCore q(Ticket::meta(), db::Database::get());
            q.add(db::Q("owner", db::Value(std::stoll(r.user->id))));
            q.add(db::Q("removalDate__isnull", db::Value(true)));
            return q;
        };
        // Kept so that a test can build a form from the same form class the page uses.
        list_ = list;
        // The default row template, a copy that reads a row's value in a test, and a template
        // whose rows differ from each other.
        dir_.write("templates/rows_page.html", "{{ table }}");
        // The framework's template is read as it is, whitespace included, because the pages made
        // from it and from its copy are later compared byte for byte. The added condition reads a
        // cell but prints nothing either way.
        std::ifstream original(std::string(KN_TEMPLATE_DIR) + "/tablenolink.html");
        dir_.write("templates/tested_copy.html",
                   std::string(std::istreambuf_iterator<char>(original), {}) +
                       "{% if rows.0.first %}{% endif %}");
        // Each row here depends on its position, on the value of its first cell and on a filter,
        // so one row's text can't be reused for another.
        dir_.write(
            "templates/numbered.html",
            "{% for row in rows %}<tr{% if row.first == 'ann' %} class=\"mine\"{% endif %}>"
            "<td>{{ forloop.counter }}</td><td>{{ row.rest.1|upper }}</td></tr>{% endfor %}");
        for (auto [name, row_template] : {std::pair{"DefaultRows", ""},
                                          {"TestedRows", "tested_copy.html"},
                                          {"NumberedRows", "numbered.html"}}) {
            auto rows = ticket_rows(name, row_template);
            // The list object outlives the test but the database does not, so its preference table
            // has to be created again for each test.
            for (const auto& sql : rows->preferences->create_table_sql(*tdb_->db))
                tdb_->db->execute(sql);
            // The handler copies the shared pointer, so the list stays alive as long as the route
            // does.
            app_->router().add(
                std::string(name) + "/", [rows](http::Request& req) { return rows->handle(req); },
                name);
        }
        auto opened = opened_rows();
        for (const auto& sql : opened->preferences->create_table_sql(*tdb_->db))
            tdb_->db->execute(sql);
        app_->router().add(
            "opened/", [opened](http::Request& req) { return opened->handle(req); }, "opened");
        auto bulk = std::make_shared<tables::BulkDeleteView>();
        // Deleting works on the very list the user was looking at. Its queryset and its filters
        // decide which rows go, so the owner condition protects other users' tickets here too.
        bulk->list = list;
        bulk->undelete_url = "tickets-undo";
        auto undo = std::make_shared<tables::UndoBulkDeleteView>();
        undo->list = list;
        // Leaves out the null removalDate condition of the list's own queryset, because the rows
        // to restore are those that have a removal date. The owner condition stays, so a user can
        // bring back only his own tickets.
        undo->get_queryset = [](http::Request& r) {
            db::QueryCore q(Ticket::meta(), db::Database::get());
            q.add(db::Q("owner", db::Value(std::stoll(r.user->id))));
            return q;
        };
        // The route names must match the names given to the views above: "tickets" is the list's
        // success_url and "tickets-undo" the target of the undo link.
        auto& r = app_->router();
        r.add(
            "tickets/", [list](http::Request& req) { return list->handle(req); }, "tickets");
        r.add(
            "tickets/delete/", [bulk](http::Request& req) { return bulk->handle(req); },
            "tickets-delete");
        r.add(
            "tickets/undo/", [undo](http::Request& req) { return undo->handle(req); },
            "tickets-undo");
        // Hands out the CSRF token as bare text, so a test can post without first picking the
        // token out of a page.
        r.add(
            "token/",
            [](http::Request& req) { return http::Response::text(http::get_csrf_token(req)); },
            "token");
        r.add(
            "accounts/login/",
            [auth](http::Request& req) {
                auto u = auth->authenticate(req, req.POST.get_or("username", ""),
                                            req.POST.get_or("password", ""));
                // A refused login is answered without a redirect, which is how the login() helper
                // tells it from a successful one: that one expects 302.
                if (!u) return http::Response::text("bad");
                http::login(req, u->first, u->second);
                return http::Response::redirect("/");
            },
            "login");
        http::ServerOptions so;
        // Only the address is set here. Clients ask the running server for its port, so it has to
        // be started before login() is called.
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    void TearDown() override {
        // The server is null when SetUp skipped the engine. It is stopped before the default
        // database is cleared because its request handlers look that database up.
        if (server_) server_->stop();
        db::Database::set_default(nullptr);
    }

    // Fills the new tables in a fixed order, and the tests rely on the ids that result: users 1
    // and 2, view kinds 1 and 2, tickets 1 to 5. Inserting a row in between would shift the
    // expected numbers throughout.
    void seed() {
        std::vector<User> users{{0, "ann"}, {0, "bob"}};
        for (auto& u : users) db::save(u);
        std::vector<ViewKind> kinds{{0, "compact"}, {0, "full"}};
        for (auto& k : kinds) db::save(k);
        // The time is read once, so all opening times are exact distances from the same moment.
        const db::DateTime now = db::now();
        auto ticket = [&](std::string title, int status, std::optional<db::DateTime> opened,
                          std::int64_t owner) {
            Ticket t;
            t.title = std::move(title);
            t.status = status;
            t.opened = opened;
            t.owner_id = owner;
            db::save(t);
        };
        // The ages are spread so that each duration filter splits them: 2 hours, 40 days and 10
        // minutes, with ticket 4 never opened. Bob's ticket also starts with "Printer", so a title
        // filter that forgot the owner would show it.
        ticket("Printer jam", 1, now - std::chrono::hours(2), 1);          // 1
        ticket("Printer toner", 2, now - std::chrono::hours(24 * 40), 1);  // 2
        ticket("Network down", 1, now - std::chrono::minutes(10), 1);      // 3
        ticket("Coffee machine", 3, std::nullopt, 1);                      // 4
        ticket("Printer of Bob", 1, now - std::chrono::hours(1), 2);       // 5 (bob's)
    }

    // Returns a client that stays logged in, since it keeps its cookies between requests. The
    // token is fetched first because the login post is itself subject to the CSRF check.
    Client login(const std::string& who) {
        Client c("127.0.0.1", server_->port());
        std::string token = c.get("/token/").body;
        EXPECT_EQ(c.post("/accounts/login/",
                         "username=" + who + "&password=secret&csrfmiddlewaretoken=" + token)
                      .status,
                  302);
        return c;
    }
    // Reads the row keys in the order they stand on the page, keeping duplicates, so a comparison
    // checks sorting and repeated rows as well as membership.
    static std::vector<int> row_pks(const std::string& html) {
        std::vector<int> out;
        std::regex re("data-pk=\"(\\d+)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), re);
             it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
    // Collects the shown columns from left to right. The pattern accepts lower-case letters and
    // underscores only, so a column name with a digit would be missed.
    static std::vector<std::string> headers(const std::string& html) {
        std::vector<std::string> out;
        std::regex re("data-column=\"([a-z_]+)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), re);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }
    // Reads the tickets not removed straight from the database, for both users and in id order, so
    // a test sees the real effect of a delete and not only what one user's page shows.
    std::vector<int> live_ids() {
        db::QueryCore q(Ticket::meta(), db::Database::get());
        q.add(db::Q("removalDate__isnull", db::Value(true)));
        q.set_order({"id"});
        std::vector<int> out;
        for (auto id : q.ids()) out.push_back(static_cast<int>(id));
        return out;
    }

    std::unique_ptr<dbt::TestDatabase> tdb_;
    http::testing::TempDir dir_;
    std::unique_ptr<http::Application> app_;
    std::shared_ptr<http::SqlSessionStore> store_;
    std::shared_ptr<tables::ReportListView> list_;
    std::unique_ptr<http::HttpServer> server_;
};

// Checks the record derived from the table's columns. After the fixed fields, each column gives a
// show switch followed by its filter fields: one for text or a status list, four for a date
// (start, end, duration, period). The display type comes last. No database is needed.
TEST(ListPreferenceModel, GeneratedFields) {
    auto prefs = ticket_preferences();
    const db::ModelMeta& m = prefs->meta();
    EXPECT_EQ(m.key(), "desk.TicketListPreferences");
    std::vector<std::string> names;
    for (const auto& f : m.fields) names.push_back(f.name);
    const std::vector<std::string> expected{"id",
                                            "user",
                                            "name",
                                            "sort_field",
                                            "results_per_page",
                                            "show_title",
                                            "title_filter",
                                            "show_status",
                                            "status_ms_filter",
                                            "show_opened",
                                            "opened_start_filter",
                                            "opened_end_filter",
                                            "opened_duration_filter",
                                            "opened_duration_period_filter",
                                            "show_owner",
                                            "owner_filter",
                                            "display_type"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(m.field("user")->target, "auth.User");
    EXPECT_EQ(m.field("user")->on_delete, db::OnDelete::Cascade);
    EXPECT_EQ(m.field("name")->options.max_length, 255);
    EXPECT_EQ(m.field("sort_field")->options.max_length, 100);
    EXPECT_EQ(db::value_to_int(*m.field("results_per_page")->options.default_value), 10);
    EXPECT_TRUE(db::value_to_bool(*m.field("show_title")->options.default_value));
    EXPECT_FALSE(
        db::value_to_bool(*m.field("show_status")->options.default_value));  // off by default
    EXPECT_EQ(m.field("show_opened")->options.priority, 3);
    EXPECT_EQ(m.field("show_title")->options.verbose_name, "Title");
    EXPECT_EQ(m.field("title_filter")->options.max_length, 80);   // the field's own width
    EXPECT_EQ(m.field("owner_filter")->options.max_length, 150);  // through its field path
    EXPECT_EQ(m.field("status_ms_filter")->options.max_length, 128);
    EXPECT_EQ(m.field("opened_duration_filter")->kind, db::FieldKind::Int32);
    EXPECT_EQ(m.field("display_type")->target, "desk.ViewKind");
    EXPECT_EQ(db::value_to_int(*m.field("display_type")->options.default_value), 2);

    // The path is read as application, model, field. Comparing pointers proves that the lookup
    // returns the model's own field and not a copy.
    EXPECT_EQ(tables::get_model_field_from_path("auth.User.username"),
              User::meta().field("username"));
    // The two failures differ: an unknown model gives null, while a known model without such a
    // field throws.
    EXPECT_EQ(tables::get_model_field_from_path("nowhere.Model.field"), nullptr);
    EXPECT_THROW(tables::get_model_field_from_path("auth.User.shoe"), db::DatabaseError);

    // The priority form lists the show switches by priority and never offers user, name or sort.
    tables::PreferenceRecord rec;
    // The form is built from an empty record, since only the presence and order of its fields
    // matter here.
    auto form = tables::make_preference_form(*prefs, tables::PriorityListPreferenceForm(), rec);
    std::vector<std::string> shows;
    for (const auto& [n, f] : form.fields()) {
        EXPECT_NE(n, "user");
        EXPECT_NE(n, "sort_field");
        EXPECT_NE(n, "name");
        if (n.rfind("show_", 0) == 0) shows.push_back(n);
    }
    // Status has no priority and comes first, then title 1, owner 2 and opened 3.
    EXPECT_EQ(shows,
              (std::vector<std::string>{"show_status", "show_title", "show_owner", "show_opened"}));
}

// A preference record declared by another module, under the name the list's preferences would
// take, is where they store their rows, whether it is declared before or after the list.
TEST_P(ListPages, PreferencesUseTheRecordDeclaredUnderTheirName) {
    auto t = std::make_shared<tables::Table>();
    t->path = "desk.tables.SharedTable";
    t->model = &Ticket::meta();
    t->columns = {tables::TextFilterableColumn("title")};
    tables::register_table(t);
    const tables::PrefMeta options{.table_cls = t->path, .module_name = "SharedPreferences"};
    // Made before the record is declared, both to cover that order of events and to supply the
    // generated fields the declared record copies.
    tables::ListPreferences before(options);
    // The declaring module's own record: the same fields, its own table.
    static const auto declared = [&] {
        // The record is held by a static, so it outlives this test and the run on the next engine
        // uses the same one. Carrying the same app label and model name is what ties it to the
        // list's preferences; only the table name is its own.
        auto m = std::make_unique<db::ModelMeta>();
        m->app_label = before.meta().app_label;
        m->model_name = before.meta().model_name;
        m->table = "desk_declared_shared_preferences";
        m->fields = before.meta().fields;
        m->make = before.meta().make;
        m->finish();
        return m;
    }();
    // Only the declared record's table is created in this test, so preferences that still wrote to
    // a generated table would have nowhere to put their rows.
    for (const auto& sql : tdb_->db->dialect().create_table(declared->table_def()))
        tdb_->db->execute(sql);
    tables::declare_preference_record(*declared);
    tables::ListPreferences after(options);
    for (const tables::ListPreferences* prefs : {&before, &after}) {
        // Even the preferences made before the declaration must now answer with the declared
        // record, so meta() can't be fixed once at construction.
        EXPECT_EQ(&prefs->meta(), declared.get());
        // The second argument names the preference set. One user with the names "early" and "late"
        // therefore gets two rows, which is the count expected below.
        auto row = prefs->get_or_create("1", prefs == &before ? "early" : "late");
        row.values["title_filter"] = std::string("abc");
        prefs->save(row);
    }
    db::QueryCore stored(*declared, *tdb_->db);
    stored.add(db::Q("title_filter", db::Value("abc")));
    EXPECT_EQ(stored.count(), 2);
    // Reads through one object the row the other one wrote, which shows that both share the same
    // storage.
    EXPECT_EQ(after.get_or_create("1", "early").text("title_filter"), "abc");
}

// Follows one user through the life of her preferences: defaults, filters given in the query, the
// stored form, refused input and the export. The steps build on each other, so their order
// matters.
TEST_P(ListPages, RendersStoresAndFiltersByPreferences) {
    Client ann = login("ann");
    auto page = ann.get("/tickets/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(row_pks(page.body), (std::vector<int>{1, 2, 3, 4}));  // never Bob's ticket
    EXPECT_EQ(headers(page.body),
              (std::vector<std::string>{"title", "opened", "owner"}));  // status off by default
    EXPECT_NE(page.body.find("<td>Printer jam</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>ann</td>"), std::string::npos);  // through the relation
    EXPECT_NE(page.body.find("<p id=\"dt\">2</p>"),
              std::string::npos);  // the stored default display type

    // Query parameters filter without being stored.
    struct Case {
        std::string query;
        std::vector<int> expected;
    };
    // Durations are in seconds. 10800 is 3 hours, so "last" keeps tickets 1 (2 hours) and 3 (10
    // minutes); 86400 is a day, so "older" leaves ticket 2 (40 days). Ticket 4 has no opening time
    // and falls out of each date filter. The sort case must stay last, because it is remembered
    // and would reorder the results of the others.
    for (const auto& c : std::vector<Case>{
             {"title_filter=printer", {1, 2}},
             {"title_filter=PRINTER%20T", {2}},
             {"title_filter=%25", {}},  // a LIKE wildcard is plain text
             {"status_ms_filter=1,3", {1, 3, 4}},
             {"opened_duration_filter=10800&opened_duration_period_filter=last", {1, 3}},
             {"opened_duration_filter=86400&opened_duration_period_filter=older", {2}},
             {"opened_start_filter=2000-01-01", {1, 2, 3}},
             {"opened_end_filter=2000-01-01", {}},
             {"owner_filter=bob", {}},
             {"sort=-title", {2, 1, 3, 4}},
         }) {
        auto r = ann.get("/tickets/?" + c.query);
        EXPECT_EQ(row_pks(r.body), c.expected) << c.query;
        // The row template says so when nothing matches.
        EXPECT_EQ(r.body.find("No rows match the search criteria.") != std::string::npos,
                  c.expected.empty())
            << c.query;
    }
    // A sort parameter is remembered.
    EXPECT_EQ(row_pks(ann.get("/tickets/").body), (std::vector<int>{2, 1, 3, 4}));

    // Storing the form: filters, shown columns, rows per page, display type.
    std::string token = ann.get("/token/").body;
    // A browser doesn't send an unticked box, so leaving out show_owner turns that column off. The
    // repeated status_ms_filter is stored joined as "1,2", and 2 with the unit "days" becomes 2 *
    // 86400 = 172800.
    auto saved = ann.post(
        "/tickets/", "csrfmiddlewaretoken=" + token +
                         "&title_filter=printer&show_title=on&show_status=on&show_opened=on"
                         "&results_per_page=25&status_ms_filter=1&status_ms_filter=2&display_type=1"
                         "&opened_duration_filter=2&opened_duration_filter_unit=days"
                         "&opened_duration_period_filter=older");
    ASSERT_EQ(saved.status, 302) << saved.body;
    std::string loc = saved.header("location");
    // The redirect carries the stored values as query parameters. rfind with position 0 tests that
    // the address starts with the list's path.
    EXPECT_EQ(loc.rfind("/tickets/?", 0), 0u) << loc;
    EXPECT_NE(loc.find("title_filter=printer"), std::string::npos) << loc;
    EXPECT_NE(loc.find("results_per_page=25"), std::string::npos) << loc;
    EXPECT_NE(loc.find("status_ms_filter=1%2C2"), std::string::npos) << loc;
    EXPECT_NE(loc.find("opened_duration_filter=172800"), std::string::npos)
        << loc;  // stored in seconds

    // Reads the row through the preferences and not through the page, which proves the values were
    // stored and not merely repeated in the redirect.
    tables::PreferenceRecord stored = ticket_preferences()->get_or_create("1");
    EXPECT_EQ(stored.text("title_filter"), "printer");
    EXPECT_EQ(stored.text("status_ms_filter"), "1,2");
    EXPECT_EQ(db::value_to_int(stored.get("results_per_page")), 25);
    EXPECT_EQ(db::value_to_int(stored.get("opened_duration_filter")), 172800);
    EXPECT_EQ(db::value_to_int(stored.get("display_type")), 1);
    EXPECT_FALSE(stored.show("owner"));
    EXPECT_EQ(stored.text("sort_field"), "-title");  // the form leaves the sort alone

    // Without filter parameters the stored filters apply.
    page = ann.get("/tickets/");
    // The stored filters apply together: "printer" leaves 1 and 2, status 1 or 2 keeps both, and
    // "older than 2 days" drops ticket 1, which is 2 hours old.
    EXPECT_EQ(row_pks(page.body),
              (std::vector<int>{2}));  // printer, status 1 or 2, opened over 2 days ago
    EXPECT_EQ(headers(page.body), (std::vector<std::string>{"title", "status", "opened"}));
    EXPECT_NE(page.body.find("<p id=\"dt\">1</p>"), std::string::npos);
    // Bob's preferences are his own.
    Client bob = login("bob");
    EXPECT_EQ(row_pks(bob.get("/tickets/").body), (std::vector<int>{5}));

    // Bad form input is refused with the field's error and stores nothing.
    auto bad = ann.post(
        "/tickets/",
        "csrfmiddlewaretoken=" + token +
            "&results_per_page=7&opened_duration_filter=99999&opened_duration_filter_unit=weeks");
    // 99999 weeks is 60,479,395,200 seconds, far beyond the 32-bit field that holds the duration,
    // so the form must reject it before it is stored.
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("Duration is too large."), std::string::npos);
    // The refused post also carried results_per_page=7. Finding 25 still there shows that no part
    // of a refused form is saved.
    EXPECT_EQ(db::value_to_int(ticket_preferences()->get_or_create("1").get("results_per_page")),
              25);
    // Without the CSRF token nothing is stored.
    EXPECT_EQ(ann.post("/tickets/", "results_per_page=50").status, 403);

    // CSV export of the filtered table.
    auto csv = ann.get("/tickets/?export=tickets&title_filter=jam");
    // Ticket 1 appears in this file although the stored duration filter would exclude it: once the
    // query has a filter of its own, the stored filters are set aside. The stored choice of
    // columns still applies.
    EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"tickets.csv\"");
    EXPECT_EQ(csv.body.substr(0, csv.body.find("\r\n")),
              "Title,status,Opened");  // the stored shown columns
    EXPECT_NE(csv.body.find("Printer jam,"), std::string::npos);
    // Two line ends: the header and the one matching ticket.
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 2);
}

// The page's form is the one a form built anew for the stored preferences gives: at first,
// after the preferences changed, and for another user's.
TEST_P(ListPages, ThePagesFormIsTheStoredPreferencesForm) {
    // Builds the expected markup from the preferences as they are stored at the moment of the
    // call, so it must be called after the change it is meant to reflect.
    auto fresh = [&](const std::string& user) {
        auto rec = ticket_preferences()->get_or_create(user);
        return tables::make_preference_form(*ticket_preferences(), list_->form_class, rec)
            .to_template()["__html__"]
            .get<std::string>();
    };
    // The form's fields (the CSRF token before them differs from page to page).
    auto form_of = [](const std::string& body) {
        // Starts at the first field after the opening form tag, which skips the CSRF token, and
        // ends at that form's closing tag. Without this, two pages with the same form would
        // compare as different.
        const auto at = body.find("<div class=\"field\">", body.find("<form method=\"post\">"));
        return body.substr(at, body.find("</form>", at) - at);
    };
    // The shell's form tag writes the form as the stored values make it, whether the page's
    // form was just built or kept from an earlier page.
    auto shell_fresh = [&](const std::string& user) {
        auto rec = ticket_preferences()->get_or_create(user);
        return forms::render_form_markup(
            tables::make_preference_form(*ticket_preferences(), list_->form_class, rec)
                .to_template());
    };
    auto shell_form_of = [](const std::string& body) {
        const std::string open = "<div id=\"shell-form\">";
        // Takes what lies between the shell's opening tag and the end marker, both written by the
        // list template in SetUp.
        const auto at = body.find(open) + open.size();
        return body.substr(at, body.find("<!--end-->", at) - at);
    };
    Client ann = login("ann");
    // The same page is asked for twice because the second may be served from a form kept since the
    // first, and both must match a newly built one.
    const std::string first_page = ann.get("/tickets/").body;
    const std::string before = form_of(first_page);
    EXPECT_NE(before.find(fresh("1")), std::string::npos);
    const std::string second_page = ann.get("/tickets/").body;
    EXPECT_EQ(form_of(second_page), before) << "shown again, the same form";
    EXPECT_EQ(shell_form_of(first_page), shell_fresh("1"));
    EXPECT_EQ(shell_form_of(second_page), shell_fresh("1"));

    std::string token = ann.get("/token/").body;
    ASSERT_EQ(ann.post("/tickets/", "csrfmiddlewaretoken=" + token +
                                        "&title_filter=jam&show_title=on&results_per_page=50")
                  .status,
              302);
    const std::string after_page = ann.get("/tickets/").body;
    const std::string after = form_of(after_page);
    // Guards against a kept form that is shown again after the preferences changed.
    EXPECT_NE(after, before);
    EXPECT_NE(after.find(fresh("1")), std::string::npos);
    EXPECT_NE(after.find("jam"), std::string::npos);
    EXPECT_EQ(shell_form_of(after_page), shell_fresh("1"));
    EXPECT_NE(shell_form_of(after_page).find("jam"), std::string::npos);

    Client bob = login("bob");
    const std::string bobs_page = bob.get("/tickets/").body;
    const std::string bobs = form_of(bobs_page);
    EXPECT_NE(bobs.find(fresh("2")), std::string::npos);
    // "jam" was stored by ann a moment before, so finding it here would mean that one user's form
    // was shown to another.
    EXPECT_EQ(bobs.find("jam"), std::string::npos);
    EXPECT_EQ(shell_form_of(bobs_page), shell_fresh("2"));
}

// A null value shows the column's null text, on the page and in the CSV file alike, and the
// filter still reads the stored value. A CSV cell holds the text the page shows: plain values
// as they are (not escaped), a column's own markup as its text.
TEST_P(ListPages, NullTextsAndCsvCellsShowWhatThePageShows) {
    Ticket odd;
    // The title has an ampersand, angle brackets, a comma and quotes, so it needs escaping both as
    // HTML and as a CSV field, in different ways.
    odd.title = "R&D <plans>, \"big\"";
    odd.opened = db::now();
    odd.owner_id = 2;
    db::save(odd);  // 6
    Client ann = login("ann");
    auto page = ann.get("/opened/?sort=title");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<td>Coffee machine</td><td>(never)</td><td><b>ann &amp; co</b>"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("<td>R&amp;D &lt;plans&gt;, &quot;big&quot;</td>"), std::string::npos);
    std::size_t nulls = 0;
    // Counts every occurrence, so a null text that slipped into another row would be noticed.
    for (auto at = page.body.find("(never)"); at != std::string::npos;
         at = page.body.find("(never)", at + 1))
        ++nulls;
    EXPECT_EQ(nulls, 1u);  // ticket 4 only
    auto csv = ann.get("/opened/?export=opened&sort=title");
    std::vector<std::string> lines;
    // Splits the file at each CRLF. Every line has to end with one, or the last would be lost; the
    // header and six tickets make seven.
    for (std::size_t at = 0, end; (end = csv.body.find("\r\n", at)) != std::string::npos;
         at = end + 2)
        lines.push_back(csv.body.substr(at, end - at));
    ASSERT_EQ(lines.size(), 7u) << csv.body;
    EXPECT_EQ(lines[0], "Title,Opened,owner");
    // The owner cell is the rendered markup reduced to its text: the tags are gone, "&amp;" is a
    // plain ampersand again and the trailing space is trimmed.
    EXPECT_EQ(lines[1], "Coffee machine,(never),ann & co");
    EXPECT_EQ(lines[2].rfind("Network down,20", 0), 0u) << lines[2];
    // A field with a comma or quotes is wrapped in quotes and its inner quotes are doubled, while
    // the ampersand and angle brackets stay as they are. The "20" is the start of the year in the
    // opened column.
    EXPECT_EQ(lines[6].rfind("\"R&D <plans>, \"\"big\"\"\",20", 0), 0u) << lines[6];
    EXPECT_EQ(lines[6].substr(lines[6].size() - 9), ",bob & co") << lines[6];
    // Ticket 4 is missing although it shows "(never)", because the filter compares the stored null
    // and not the displayed text. The others follow by title, from "Network down" to "R&D".
    EXPECT_EQ(row_pks(ann.get("/opened/?opened_start_filter=2000-01-01&sort=title").body),
              (std::vector<int>{3, 1, 5, 2, 6}));
}

// Preference records refer to the site's user model unless their declaration names another.
TEST(ListPreferenceModel, UserModelIsTheSitesUnlessDeclared) {
    auto t = std::make_shared<tables::Table>();
    t->path = "desk.tables.AgentTable";
    t->model = &Ticket::meta();
    t->columns = {tables::TextFilterableColumn("title")};
    tables::register_table(t);
    // The user model is a process-wide setting, so it is remembered here and put back as soon as
    // both preferences are made. Otherwise later preferences would point at "desk.Agent".
    const std::string before = tables::preference_user_model();
    EXPECT_EQ(before, "auth.User");
    tables::set_preference_user_model("desk.Agent");
    tables::ListPreferences site({.table_cls = t->path, .module_name = "AgentPreferences"});
    tables::ListPreferences own(
        {.table_cls = t->path, .module_name = "OwnPreferences", .user_model = "auth.User"});
    tables::set_preference_user_model(before);
    // Checked after the setting was put back, which shows that the target is fixed when the
    // preferences are made and doesn't follow later changes.
    EXPECT_EQ(site.meta().field("user")->target, "desk.Agent");
    EXPECT_EQ(own.meta().field("user")->target, "auth.User");
}

// Covers the full round: the confirmation page, the delete, the message with its undo link, and
// the undo. The database is read after each request, so one that should only ask can't change rows
// unnoticed.
TEST_P(ListPages, BulkDeleteConfirmsThenUndoRestoresExactlyTheRemovedRows) {
    Client ann = login("ann");
    // GET only asks.
    auto ask = ann.get("/tickets/delete/?title_filter=printer");
    EXPECT_EQ(ask.status, 200);
    EXPECT_NE(ask.body.find("Delete the 2 displayed items?"), std::string::npos) << ask.body;
    EXPECT_EQ(live_ids(), (std::vector<int>{1, 2, 3, 4, 5}));
    // POST without the token does nothing.
    EXPECT_EQ(ann.post("/tickets/delete/?title_filter=printer", "").status, 403);
    EXPECT_EQ(live_ids(), (std::vector<int>{1, 2, 3, 4, 5}));

    std::string token = http::testing::csrf_field(ask.body);
    // The filter travels in the address and not in the form body, so the post has to use the same
    // query as the confirmation page or it would act on a different set of rows.
    auto done = ann.post("/tickets/delete/?title_filter=printer", "csrfmiddlewaretoken=" + token);
    ASSERT_EQ(done.status, 302);
    EXPECT_EQ(done.header("location"), "/tickets/");
    EXPECT_EQ(live_ids(),
              (std::vector<int>{3, 4, 5}));  // Bob's printer ticket is not Ann's to remove

    // Ticket 4 is removed by another action within the same second.
    db::DateTime removed = *db::objects<Ticket>().get("id", 1).removalDate;
    // Gives ticket 4 a removal time in the same second as the bulk delete, but never the same
    // instant. A removal at 12:00:05.123456 gives 12:00:05.000000; if the removal already fell on
    // the full second, one microsecond is added. An undo that matched whole seconds would wrongly
    // restore ticket 4.
    db::DateTime same_second = std::chrono::floor<std::chrono::seconds>(removed);
    if (same_second == removed) same_second += std::chrono::microseconds(1);
    db::QueryCore four(Ticket::meta(), db::Database::get());
    four.add(db::Q("id", db::Value(std::int64_t{4})));
    four.update({{"removalDate", db::Value(same_second)}});

    auto list = ann.get("/tickets/");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        list.body, m, std::regex("Successfully deleted 2 items <a href=\"([^\"]+)\">Undo</a>")))
        << list.body;
    // The address is escaped inside the attribute, so "&amp;" has to become "&" before the client
    // can request it; otherwise the parameters after the first would arrive under wrong names.
    std::string undo = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    EXPECT_TRUE(std::regex_search(
        undo, std::regex("removalDate=\\d{4}-\\d\\d-\\d\\d%20\\d\\d%3A\\d\\d%3A\\d\\d")))
        << undo;

    // The undo link asks first, then restores the two rows and not the one removed before.
    auto confirm = ann.get(undo);
    EXPECT_NE(confirm.body.find("Restore the 2 removed items?"), std::string::npos) << confirm.body;
    EXPECT_EQ(live_ids(), (std::vector<int>{3, 5}));
    auto restored =
        ann.post(undo, "csrfmiddlewaretoken=" + http::testing::csrf_field(confirm.body));
    EXPECT_EQ(restored.status, 302);
    // Ticket 4 stays removed, so the undo brought back the bulk delete's own rows and nothing
    // else.
    EXPECT_EQ(live_ids(), (std::vector<int>{1, 2, 3, 5}));

    // Nothing displayed: nothing removed, no message.
    token = http::testing::csrf_field(ann.get("/tickets/delete/?title_filter=nothing").body);
    // The filter matches no ticket, so the post must leave the table alone. Treating an empty
    // selection as "no restriction" would remove all of Ann's tickets.
    ann.post("/tickets/delete/?title_filter=nothing", "csrfmiddlewaretoken=" + token);
    EXPECT_EQ(live_ids(), (std::vector<int>{1, 2, 3, 5}));
    // Anonymous users are sent to the login page.
    Client anon("127.0.0.1", server_->port());
    EXPECT_EQ(anon.get("/tickets/delete/").status, 302);
}

// GoogleTest pairs tests with engines when it starts up, not where this macro stands, so the
// ListPages tests written further down run on the same engines.
INSTANTIATE_TEST_SUITE_P(Engines, ListPages, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return dbt::param_name(info.param); });

}  // namespace

// Sends the same requests to two lists that differ only in their row template and compares the
// whole pages. The list page holds nothing but the table, so no token or message gets in the way
// of the comparison.
TEST_P(ListPages, RowTemplatesWriteTheSameRowsWhetherCompiledOrNot) {
    Ticket hostile;
    hostile.title = "<b>\"Tom\" & 'Jerry'</b>";
    hostile.owner_id = 1;
    db::save(hostile);
    Client ann = login("ann");
    // The default template is written from its fixed text; its copy that tests a value goes
    // through the engine row by row. Both escape plain cells and keep the rendered markup.
    auto fixed = ann.get("/DefaultRows/"), tested = ann.get("/TestedRows/");
    ASSERT_EQ(fixed.status, 200) << fixed.body;
    EXPECT_EQ(fixed.body, tested.body);
    EXPECT_NE(fixed.body.find("<td>ann</td><td><i>&lt;b&gt;&quot;Tom&quot; &amp; "),
              std::string::npos)
        << fixed.body;
    // Raw markup from the stored title must not reach the page in any column.
    EXPECT_EQ(fixed.body.find("<b>\"Tom"), std::string::npos);
    // Bob's ticket 5 is included, because these lists are given no queryset that limits them to
    // the logged-in user.
    EXPECT_EQ(row_pks(fixed.body), (std::vector<int>{1, 2, 3, 4, 5, 6}));

    // The fixed text is kept for the process by the table's shape: other columns, another sort
    // and the shape seen again each write what the engine writes row by row.
    for (const char* query :
         {"?show_owner=on&show_plain_title=on", "?sort=-plain_title", "?show_title=on",
          "?sort=owner", "?show_owner=on&show_plain_title=on", ""}) {
        // Each list has its own preference record and a sort is remembered, so both must receive
        // the same queries in the same order to stay comparable.
        auto kept = ann.get(std::string("/DefaultRows/") + query),
             engine = ann.get(std::string("/TestedRows/") + query);
        ASSERT_EQ(kept.status, 200) << query << kept.body;
        EXPECT_EQ(kept.body, engine.body) << query;
    }
    // The query switches on owner and plain title only. The rendered title column is thus off, and
    // with it the single source of "<i>" on the page.
    EXPECT_EQ(ann.get("/DefaultRows/?show_owner=on&show_plain_title=on").body.find("<i>"),
              std::string::npos);

    // Rows that differ (numbered, marked by a value, a filtered cell) come out each as its own.
    auto numbered = ann.get("/NumberedRows/");
    // Ticket 5 belongs to Bob and gets no class. In the last row the letters are upper case but
    // the entities are not ("&lt;B&gt;"), which shows that the filter works on the plain text and
    // escaping comes after it.
    EXPECT_EQ(numbered.body,
              "<tr class=\"mine\"><td>1</td><td>PRINTER JAM</td></tr>"
              "<tr class=\"mine\"><td>2</td><td>PRINTER TONER</td></tr>"
              "<tr class=\"mine\"><td>3</td><td>NETWORK DOWN</td></tr>"
              "<tr class=\"mine\"><td>4</td><td>COFFEE MACHINE</td></tr>"
              "<tr><td>5</td><td>PRINTER OF BOB</td></tr>"
              "<tr class=\"mine\"><td>6</td><td>&lt;B&gt;&quot;TOM&quot; &amp; "
              "&#x27;JERRY&#x27;&lt;/B&gt;</td></tr>");
}

// A row's action links: those the row's rights show, in their order, each to its route with the
// row's key, its title and icon classes escaped; nothing outside an application's request.
TEST(RowActionLinks, ShowTheActionsTheRightsAllowInOrder) {
    // Stands for whatever a page knows about a user's rights to a row. The actions get it only
    // through their own conditions.
    struct Rights {
        bool edit = false, drop = false;
    };
    http::Application app(http::AppOptions{}, http::testing::quiet_logger(),
                          std::make_shared<templates::Engine>(templates::EngineOptions{}));
    app.router().add(
        "edit/<slug:slug>/", [](http::Request&) { return http::Response::text(""); }, "edit");
    app.router().add(
        "drop/<slug:slug>/", [](http::Request&) { return http::Response::text(""); }, "drop");
    // A null condition means the action is shown to everyone. The first and third go to the same
    // route, so only their titles and icons tell them apart. The first also has a quote in its
    // title and an extra icon class.
    const std::vector<tables::RowActionIf<Rights>> actions = {
        {{"edit", "Edit \"it\"", "pencil", "icon-pencil"}, [](const Rights& x) { return x.edit; }},
        {{"drop", "Drop", "trash"}, [](const Rights& x) { return x.drop; }},
        {{"edit", "Always", "eye"}, nullptr},
    };
    const std::string edit =
        "<a href=\"/edit/a-b/\" title=\"Edit &quot;it&quot;\"><i class=\"bi bi-pencil "
        "icon-pencil\"></i></a>";
    const std::string drop =
        "<a href=\"/drop/a-b/\" title=\"Drop\"><i class=\"bi bi-trash\"></i></a>";
    const std::string always =
        "<a href=\"/edit/a-b/\" title=\"Always\"><i class=\"bi bi-eye\"></i></a>";
    struct Case {
        Rights rights;
        std::string links;
    };
    // All four combinations of the two rights. The separator must stand between links only, never
    // before the first or after the last.
    const Case cases[] = {
        {{false, false}, always},
        {{true, false}, edit + "&nbsp;" + always},
        {{false, true}, drop + "&nbsp;" + always},
        {{true, true}, edit + "&nbsp;" + drop + "&nbsp;" + always},
    };
    http::Request request;
    // The links are resolved through the application's routes, so the request has to know its
    // application.
    request.app = &app;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.rights.edit) + std::to_string(k.rights.drop));
        EXPECT_EQ(tables::action_links(actions, "a-b", k.rights, request), k.links);
    }
    EXPECT_EQ(tables::action_links(std::vector<tables::RowAction>{}, "a-b", request), "");
    http::Request outside;
    // With all rights granted the result is still empty, so it is the missing application that
    // suppresses the links.
    EXPECT_EQ(tables::action_links(actions, "a-b", Rights{true, true}, outside), "");
}

// The page shows the preferences stored when it is asked for, whatever this process showed it
// with before: a change made beside the page (by another process of the site, or straight in the
// database) shows at the next request, and asking again shows the same. A request sends each of
// its statements once, the read of the stored preferences included.
TEST_P(ListPages, ThePageFollowsPreferencesChangedBesideIt) {
    Client ann = login("ann");
    const db::ModelMeta& m = ticket_preferences()->meta();
    const db::Dialect& d = tdb_->db->dialect();
    // Column names come from the metadata and are quoted by the dialect, since a column may be
    // named differently from its field and each engine has its own quoting.
    auto col = [&](const std::string& field) { return d.quote(m.field(field)->column); };
    const std::string table = d.quote(m.table);
    const std::string anns = " WHERE " + col("user") + " = 1";
    auto set = [&](const std::string& assignments) {
        return "UPDATE " + table + " SET " + assignments + anns;
    };
    const std::vector<std::string> defaults{"title", "opened", "owner"};
    struct Case {
        std::string change;
        std::vector<int> pks;
        std::vector<std::string> shown;
        std::string count, display_type;
    };
    // The changes add up, so their order matters. Two rows per page gives 1 and 2 while the count
    // stays 4; sorting by -title on top of that gives 2 and 1; the title filter then leaves ticket
    // 3 and a count of 1. Deleting the row at the end brings back the defaults.
    const Case cases[] = {
        {set(col("results_per_page") + " = 2"), {1, 2}, defaults, "4", "2"},
        {set(col("sort_field") + " = '-title'"), {2, 1}, defaults, "4", "2"},
        {set(col("show_status") + " = TRUE, " + col("show_owner") + " = FALSE"),
         {2, 1},
         {"title", "status", "opened"},
         "4",
         "2"},
        {set(col("title_filter") + " = 'network'"), {3}, {"title", "status", "opened"}, "1", "2"},
        {set(col("display_type") + " = 1"), {3}, {"title", "status", "opened"}, "1", "1"},
        {"DELETE FROM " + table + anns, {1, 2, 3, 4}, defaults, "4", "2"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.change);
        // Shown with the preferences as they were.
        ASSERT_EQ(ann.get("/tickets/").status, 200);
        // Goes to the database directly, past the preferences object, so nothing in this process
        // is told of the change. The page request just before it also sees to it that there is a
        // row for the first UPDATE to change.
        tdb_->db->execute(k.change);
        for (int ask = 0; ask < 2; ++ask) {
            // Created anew for each request, so the log holds the statements of that one page
            // alone.
            db::ProcessStatementLog log;
            auto page = ann.get("/tickets/");
            ASSERT_EQ(page.status, 200) << page.body;
            EXPECT_EQ(row_pks(page.body), k.pks) << ask;
            EXPECT_EQ(headers(page.body), k.shown) << ask;
            EXPECT_NE(page.body.find("<p id=\"count\">" + k.count + "</p>"), std::string::npos)
                << ask;
            EXPECT_NE(page.body.find("<p id=\"dt\">" + k.display_type + "</p>"), std::string::npos)
                << ask;
            // Statements are examined on the second request only, when the page is asked for again
            // with nothing changed.
            if (ask == 0) continue;
            const auto sent = log.statements();
            // A set drops duplicates, so equal sizes mean that no statement was sent twice.
            EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size())
                << ::testing::PrintToString(sent);
        }
    }
}
