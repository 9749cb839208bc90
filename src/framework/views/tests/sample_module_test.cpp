// The sample notes module end to end: its declared pages and API over loopback HTTP, scoped to
// the user's team, on every configured engine.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/scope/scope.hpp"
#include "framework/views/menu_extras.hpp"
#include "framework/views/model_views.hpp"
#include "sample_module.hpp"
#include "test_database.hpp"
#include "test_support.hpp"

namespace {

namespace fw = kestrane::framework;
namespace db = fw::db;
namespace http = fw::http;
namespace dbt = fw::db::testing;
using http::testing::Client;
using notes::Note;
using notes::Team;

// A note form of the module's own, carrying what its checks found on to after the save.
class NoteForm : public fw::forms::Form {
  public:
    explicit NoteForm(fw::forms::Form base) : fw::forms::Form(std::move(base)) {}
    std::string checked;
};

// A memo posted beside a note's form as "memo-text" (or an upload "memo-file", then its size),
// which becomes the name of the note's team: "bad" is refused by its own check, "veto" only
// while it is stored.
class Memo : public fw::views::CompanionForm {
  public:
    void bind(const http::Request& r) override {
        bound_ = true;
        text_ = r.POST.get_or("memo-text", "");
        for (const auto& f : r.FILES)
            if (f.field_name == "memo-file") text_ = "file of " + std::to_string(f.data.size());
    }
    bool is_valid() const override { return bound_ && text_ != "bad"; }
    void store(const void* record) override {
        if (text_ == "veto") throw fw::policy::Refusal::invalid("Vetoed.");
        const auto& n = *static_cast<const Note*>(record);
        if (!text_.empty())
            db::objects<Team>()
                .filter("id", db::Value(n.team_id))
                .update({{"name", db::Value(text_)}});
    }
    nlohmann::json to_template() const override { return {{"text", text_}, {"valid", is_valid()}}; }

  private:
    std::string text_;
    bool bound_ = false;
};

// ann: superuser of team 1; bob: plain user of team 1; cid: plain user of team 2.
class Users : public http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string& p) override {
        if (p != "secret") return std::nullopt;
        return get_user(u == "ann" ? "1" : u == "bob" ? "2" : u == "cid" ? "3" : "");
    }
    std::optional<http::AuthUser> get_user(const std::string& id) override {
        if (id == "1") return http::AuthUser{"1", "ann", true, true, true, {{"team", 1}}};
        if (id == "2") return http::AuthUser{"2", "bob", false, false, true, {{"team", 1}}};
        if (id == "3") return http::AuthUser{"3", "cid", false, false, true, {{"team", 2}}};
        return std::nullopt;
    }
};

// Pinned notes (priority 1) need a real title and stay until unpinned: the module's pages
// and API follow these rules, stated once.
fw::policy::RecordRules<Note> note_rules() {
    namespace policy = fw::policy;
    policy::RecordRules<Note> r;
    r.validate = [](const fw::http::Request&, const Note& n, bool) -> policy::Verdict {
        if (n.priority != 1 || n.title.size() >= 3) return std::nullopt;
        return policy::Refusal::invalid("A pinned note needs a longer title.", "title");
    };
    r.may_remove = [](const fw::http::Request&, const Note& n) -> policy::Verdict {
        if (n.priority != 1) return std::nullopt;
        return policy::Refusal::conflict("Unpin the note before removing it.");
    };
    return r;
}

class SampleModule : public ::testing::TestWithParam<dbt::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = dbt::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        db::Database::set_default(tdb_->db);
        apps_.add(notes::app(note_rules()));
        db::MigrationRegistry migrations;
        db::InitialDataRegistry seeds;
        apps_.register_data(migrations, seeds);

        // The refreshed parts' own templates.
        std::filesystem::create_directories(dir_.path() / "parts" / "sample");
        std::ofstream(dir_.path() / "parts" / "sample" / "part.html")
            << "<p id=\"part\">{{ name }}|{{ notes }}</p>";
        std::ofstream(dir_.path() / "parts" / "sample" / "hooked_form.html")
            << "{% for e in form.non_field_errors %}<p class=\"nfe\">{{ e }}</p>{% endfor %}"
               "<div id=\"form\">{{ form }}</div><p id=\"memo\">{{ memo_form.text }}|"
               "{{ memo_form.valid }}</p><p id=\"extra\">{{ extra }}</p>";
        auto engine = std::make_shared<fw::templates::Engine>(
            fw::templates::EngineOptions{.dirs = {KN_TEMPLATE_DIR, dir_.path() / "parts"}});
        fw::views::add_shell_libraries(*engine);
        app_ = std::make_unique<http::Application>(http::AppOptions{},
                                                   http::testing::quiet_logger(), engine);
        store_ = std::make_shared<http::SqlSessionStore>(
            http::testing::per_thread_provider("sqlite3://db=" + (dir_.path() / "s.db").string()));
        store_->create_table();
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<Users>());
        app_->use(http::session_middleware(store_));
        app_->use(http::exception_middleware(http::testing::quiet_logger()));
        app_->use(http::csrf_middleware());
        app_->use(http::authentication_middleware(auth));
        api_.settings().authenticator = auth;
        api_.settings().default_permissions = {fw::rest::IsAuthenticated()};
        fw::SiteContext site{*app_, auth, api_, http::testing::quiet_logger(), nullptr};
        apps_.install_site(site);
        api_.install(app_->router());
        auto& r = app_->router();
        r.add(
            "", [this](http::Request& q) { return app_->render(q, "home.html"); }, "home");
        r.add(
            "static/<path:path>", [](http::Request&) { return http::Response::text(""); },
            "static");
        r.add(
            "token/",
            [](http::Request& q) { return http::Response::text(http::get_csrf_token(q)); },
            "token");
        r.add(
            "accounts/logout/", [](http::Request&) { return http::Response::text(""); }, "logout");
        r.add(
            "accounts/login/",
            [auth](http::Request& q) {
                auto u = auth->authenticate(q, q.POST.get_or("username", ""),
                                            q.POST.get_or("password", ""));
                if (!u) return http::Response::text("bad");
                http::login(q, u->first, u->second);
                return http::Response::redirect("/");
            },
            "login");

        for (const db::ModelMeta* m : {&Team::meta(), &Note::meta()})
            for (const auto& sql : tdb_->db->dialect().create_table(m->table_def()))
                tdb_->db->execute(sql);
        prefs_sql();
        std::vector<Team> teams{{0, "red"}, {0, "blue"}};
        for (auto& t : teams) db::save(t);
        for (auto [title, team] : {std::pair{"Red plan", 1}, {"Blue plan", 2}}) {
            Note n;
            n.title = title;
            n.team_id = team;
            db::save(n);
        }
        install_team_pages();
        install_hooked_pages();
        http::ServerOptions so;
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        db::Database::set_default(nullptr);
    }
    // A team's page lists its notes, with a link adding one and the form of the pages below
    // "teams/notes/" that add a note to a team fixed by the request (anyone may try).
    void install_team_pages() {
        auto team_notes = std::make_shared<fw::views::PagesOf<Note>>("teams/notes/", "team_note");
        team_notes->verbose_name = "note";
        team_notes->fixed = {"team"};
        team_notes->form.fields = {"title", "priority"};
        team_notes->can_view = team_notes->can_edit = false;
        team_notes->may_add = [](const http::Request& r) { return r.user.has_value(); };
        team_notes->done_at([](const http::Request&, const Note& n) {
            return "/teams/" + std::to_string(n.team_id) + "/";
        });
        auto installed = fw::views::install(*app_, team_notes);
        auto teams = std::make_shared<fw::views::PagesOf<Team>>("teams/", "team");
        teams->related = {{.id = "team-notes",
                           .title = "Notes",
                           .meta = &Note::meta(),
                           .foreign_key = "team",
                           .order = {"title"},
                           .text_field = "title",
                           .link_route = "note_detail",
                           .remove_route = "note_delete",
                           .add_route = "note_add",
                           .add_text = "Add a note",
                           .add_id = "add-note",
                           .form_of = installed},
                          // Not along a key: the notes of any team whose title names this one.
                          {.id = "named-notes",
                           .title = "Named after the team",
                           .meta = &Note::meta(),
                           .rows =
                               [](const http::Request&, const void* record) {
                                   db::QueryCore q(Note::meta(), db::Database::get());
                                   q.add(db::Q("title__icontains",
                                               db::Value(static_cast<const Team*>(record)->name)));
                                   return q;
                               },
                           .order = {"id"},
                           .text_field = "title",
                           .per_page = 2}};
        teams->sections = {{"About", {"name"}}};
        teams->one_clicks = team_actions();
        add_team_parts(*teams);
        fw::views::install(*app_, teams);

        // Notes are moved to another team by a page of its own; a pinned note stays where it is.
        auto moving = std::make_shared<fw::views::PagesOf<Note>>("moving/", "moving_note", "title");
        moving->can_add = moving->can_edit = moving->can_delete = false;
        moving->add_action({
            .suffix = "move/",
            .name = "note_move",
            .title = "Move",
            .fields = {"team"},
            .labels = {{"team", "New team"}},
            .narrow =
                [](const http::Request&, const Note& n, fw::forms::ModelFormOptions& options) {
                    std::erase_if(options.choices["team"],
                                  [&](const fw::forms::Choice& c) { return c.value == n.team_id; });
                },
            .may = [](const http::Request&, const Note& n) -> fw::policy::Verdict {
                if (n.priority != 1) return std::nullopt;
                return fw::policy::Refusal::forbidden("A pinned note stays in its team.");
            },
            .done_text = [](http::Request&,
                            const Note& n) { return "Now in team " + std::to_string(n.team_id); },
            .log_text =
                [](http::Request&, const Note& n) {
                    return "moved note " + std::to_string(n.id) + " to team " +
                           std::to_string(n.team_id);
                },
        });
        fw::views::install(*app_, moving);

        // Notes named by their title at addresses of their own, reporting refusals as messages,
        // with a restore of their own and an edit popup of the priority.
        auto titled = std::make_shared<fw::views::PagesOf<Note>>("", "titled_note", "title");
        titled->verbose_name = "note";
        titled->look_up_by("title", "title", "str", [](const Note& n) { return n.title; });
        titled->addresses = {{"detail", {"titled/<str:title>/", "titled_note_detail"}},
                             {"delete", {"titled/<str:title>/remove/", "titled_note_remove"}},
                             {"undo", {"titled/<str:title>/restore/", "titled_note_restore"}}};
        titled->can_add = titled->can_edit = false;
        titled->not_found_text = "No such note";
        titled->refusals_as_messages = true;
        titled->undo_refusal = "This note stays removed.";
        titled->removed_text_of([](http::Request&, const Note& n, const std::string& undo) {
            return "Gone: " + n.title + " <a href=\"" + undo + "\">back</a>";
        });
        titled->on_restore([](http::Request&, Note& n) {
            n.removalDate.reset();
            n.priority = 5;  // the module's own restore ran
            db::save(n);
        });
        titled->restored_text_of([](http::Request&, const Note&) { return std::string(); });
        titled->done_at([](const http::Request&, const Note&) { return std::string("/notes/"); });
        titled->popup<fw::forms::Form>(
            "titled/<str:title>/popup/", "titled_note_popup",
            {.template_name = "views/form_page.html",
             .editing = true,
             .form =
                 [](http::Request&, const Note* n) {
                     return std::make_unique<fw::forms::Form>(
                         fw::forms::model_form(Note::meta(), {.fields = {"priority"}}, n));
                 },
             .reply =
                 [](http::Request&, fw::forms::Form& form, const Note* n) {
                     Note changed = *n;
                     fw::forms::apply_form(Note::meta(), form, &changed);
                     db::save(changed);
                     return nlohmann::json{{"status", 1}, {"priority", changed.priority}};
                 }});
        fw::views::install(*app_, titled);
    }
    // Notes added and edited below "hooked/" with a form of the module's own, a memo beside it,
    // checks after the form's, a save of its own and what follows it; only notes below priority 5
    // are edited, superusers only, uploads allowed.
    void install_hooked_pages() {
        auto hooked = std::make_shared<fw::views::PagesOf<Note>>("hooked/", "hooked_note", "title");
        hooked->verbose_name = "note";
        hooked->can_delete = false;
        hooked->fixed = {"team"};
        hooked->forms_superuser_only = true;
        hooked->form_body = http::BodyKind::Files;
        hooked->form_template = "sample/hooked_form.html";
        hooked->edit_scope = [](const http::Request& r, db::QueryCore rows) {
            rows.add(db::Q("priority__lt", db::Value(5)));
            return fw::scope::apply(r, std::move(rows));
        };
        hooked->form_by([](http::Request&, const Note* n) -> std::unique_ptr<fw::forms::Form> {
            return std::make_unique<NoteForm>(
                fw::forms::model_form(Note::meta(), {.fields = {"title", "priority"}}, n));
        });
        hooked->add_companion("memo_form", [](http::Request&, fw::forms::Form&, const Note*) {
            return std::make_unique<Memo>();
        });
        hooked->on_clean([](http::Request&, fw::forms::Form& form, Note&) {
            const std::string title = form.cleaned_data().value("title", "");
            if (title == "Held") {
                form.add_error("title", "Held for review.");
                return;
            }
            static_cast<NoteForm&>(form).checked = "checked " + title;
        });
        hooked->on_save_form([](http::Request&, fw::forms::Form& form, Note& n, bool) {
            fw::forms::apply_form(Note::meta(), form, &n);
            db::save(n);
        });
        hooked->after_saving(
            [](http::Request& r, fw::forms::Form& form, const Note&, bool created) {
                http::warning(r, static_cast<NoteForm&>(form).checked +
                                     (created ? " and added" : " and changed"));
            });
        hooked->on_form_page(
            [](http::Request&, fw::forms::Form&, const Note* n, nlohmann::json& vars) {
                vars["extra"] = n ? "editing " + n->title : std::string("adding");
            });
        fw::views::install(*app_, hooked);
    }
    // Parts of a team's page refreshed in place: by the address's key with the detail page's
    // context, by a query parameter with one of their own, a note by its title, and one for
    // superusers only.
    static void add_team_parts(fw::views::PagesOf<Team>& teams) {
        teams.on_record([](http::Request&, const Team& t, nlohmann::json& vars) {
            vars["name"] = t.name;
            vars["notes"] = "detail";
        });
        const std::string part = "sample/part.html";
        teams.add_part(
            {.address = "teams/<int:pk>/part/", .route = "team_part", .template_name = part});
        teams.add_part(
            {.address = "teampart/",
             .route = "team_part_by_query",
             .template_name = part,
             .key_param = "team",
             .context = [](http::Request&, const Team& t) {
                 return nlohmann::json{
                     {"name", t.name},
                     {"notes", db::objects<Note>().filter("team", db::Value(t.id)).count()}};
             }});
        teams.add_part<Note>(
            {.address = "teamnote/<str:title>/",
             .route = "team_note_part",
             .template_name = part,
             .context =
                 [](http::Request&, const Note& n) {
                     return nlohmann::json{{"name", n.title}, {"notes", n.team_id}};
                 },
             .lookup = "title",
             .lookup_param = "title"});
        teams.add_part(
            {.address = "teams/<int:pk>/secret/",
             .route = "team_secret_part",
             .template_name = part,
             .may = [](const http::Request& r) { return r.user && r.user->is_superuser; }});
    }
    // One-click actions on a team (its key in the address), going back to the note list when
    // no page referred to them.
    static std::vector<fw::views::OneClickAction> team_actions() {
        using fw::views::ActionOutcome;
        auto team = [](const http::Request& r) { return std::stoll(r.params.at("pk")); };
        return {
            // Anyone: resets the priorities of the team's notes he sees; with none, says so and
            // goes to the note list.
            {.address = "teams/<int:pk>/reset/",
             .route = "team_reset",
             .question = "Reset the priorities of this team's notes?",
             .button = "Reset",
             .superuser_only = false,
             .fallback_route = "note_list",
             .act =
                 [team](http::Request& r) {
                     db::QueryCore q(Note::meta(), db::Database::get());
                     q.add(db::Q("team", db::Value(team(r))));
                     q = fw::scope::apply(r, std::move(q));
                     if (!q.exists())
                         return ActionOutcome::refused("Nothing to reset").then("/notes/");
                     q.update({{"priority", db::Value(4)}});
                     return ActionOutcome::success("Priorities reset");
                 }},
            // Superusers: goes on to the note list whatever referred to it.
            {.address = "teams/<int:pk>/archive/",
             .route = "team_archive",
             .question = "Archive this team?",
             .button = "Archive",
             .fallback_route = "note_list",
             .go_back = false,
             .act = [](http::Request&) { return ActionOutcome::success("Archived"); }},
            // Fails: team 1 with a fault of its own, any other as not found.
            {.address = "teams/<int:pk>/check/",
             .route = "team_check",
             .question = "Check this team?",
             .button = "Check",
             .fallback_route = "note_list",
             .failure_text = "The team could not be checked.",
             .act = [team](http::Request& r) -> ActionOutcome {
                 if (team(r) != 1) throw http::ObjectNotFound("No such team");
                 throw std::runtime_error("disk\nfull\r\n[error] forged line");
             }},
            // Answers by script, to whom its own rule lets (superusers).
            {.address = "teams/<int:pk>/ping/",
             .route = "team_ping",
             .question = "Ping this team?",
             .button = "Ping",
             .superuser_only = false,
             .may = [](const http::Request& r) { return r.user && r.user->is_superuser; },
             .json_reply = true,
             .act =
                 [team](http::Request& r) {
                     return team(r) == 1 ? ActionOutcome::success("pong")
                                         : ActionOutcome::refused("no pong");
                 }},
        };
    }
    void prefs_sql() {
        const db::ModelMeta* prefs =
            db::ModelRegistry::instance().find("notes.NoteListPreferences");
        ASSERT_NE(prefs, nullptr);
        for (const auto& sql : tdb_->db->dialect().create_table(prefs->table_def()))
            tdb_->db->execute(sql);
    }

    struct Session {
        Client client;
        std::string token;
        http::testing::ClientResponse get(const std::string& p) { return client.get(p); }
        http::testing::ClientResponse post(const std::string& p, const std::string& body = "",
                                           const std::map<std::string, std::string>& headers = {}) {
            return client.post(p, body + (body.empty() ? "" : "&") + "csrfmiddlewaretoken=" + token,
                               "application/x-www-form-urlencoded", headers);
        }
        http::testing::ClientResponse api(const std::string& method, const std::string& p,
                                          const std::string& body = "") {
            return client.request(method, p, body, "application/json", {{"X-CSRFToken", token}});
        }
    };
    Session login(const std::string& who) {
        Session s{Client("127.0.0.1", server_->port()), ""};
        s.token = s.client.get("/token/").body;
        EXPECT_EQ(s.client
                      .post("/accounts/login/",
                            "username=" + who + "&password=secret&csrfmiddlewaretoken=" + s.token)
                      .status,
                  302);
        s.token = s.client.get("/token/").body;
        return s;
    }
    static std::vector<int> row_pks(const std::string& html) {
        std::vector<int> out;
        std::regex re("data-pk=\"(\\d+)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), re);
             it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
    std::optional<Note> note(std::int64_t id) {
        return db::objects<Note>().filter("id", db::Value(id)).first();
    }

    std::unique_ptr<dbt::TestDatabase> tdb_;
    http::testing::TempDir dir_;
    fw::AppRegistry apps_;
    fw::rest::ApiRouter api_{"api/"};
    std::unique_ptr<http::Application> app_;
    std::shared_ptr<http::SqlSessionStore> store_;
    std::unique_ptr<http::HttpServer> server_;
};

TEST_P(SampleModule, SuperuserListsAddsEditsRemovesAndUndoes) {
    auto ann = login("ann");
    auto list = ann.get("/notes/");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(row_pks(list.body), (std::vector<int>{1, 2}));
    EXPECT_NE(list.body.find("id=\"menu-notes\""), std::string::npos) << "menu from the app";
    EXPECT_NE(list.body.find("nav-item active"), std::string::npos) << "active entry";
    auto csv = ann.get("/notes/?export=notes");
    EXPECT_EQ(csv.header("content-type"), "text/csv");
    EXPECT_NE(csv.body.find("Blue plan"), std::string::npos);

    EXPECT_EQ(ann.get("/notes/add/").status, 200);
    auto added = ann.post("/notes/add/", "title=Green+plan&priority=2&team=2");
    ASSERT_EQ(added.status, 302) << added.body;
    EXPECT_EQ(added.header("location"), "/notes/3/");
    EXPECT_EQ(note(3)->team_id, 2);
    EXPECT_NE(ann.get("/notes/3/").body.find("Green plan"), std::string::npos);
    ASSERT_EQ(ann.post("/notes/3/edit/", "title=Green+plans&priority=4&team=2").status, 302);
    EXPECT_EQ(note(3)->priority, 4);

    // Removal asks first and acts on POST only; its message carries the undo link.
    EXPECT_NE(ann.get("/notes/3/delete/").body.find("Remove the note"), std::string::npos);
    EXPECT_FALSE(note(3)->removalDate);
    ASSERT_EQ(ann.post("/notes/3/delete/").status, 302);
    EXPECT_TRUE(note(3)->removalDate);
    auto after = ann.get("/notes/");
    EXPECT_NE(after.body.find("href=\"/notes/3/undo/\""), std::string::npos) << after.body;
    EXPECT_EQ(row_pks(after.body), (std::vector<int>{1, 2}));
    EXPECT_EQ(ann.get("/notes/3/").status, 404) << "a removed note has no detail page";
    EXPECT_TRUE(note(3)->removalDate) << "GET of the undo page changes nothing";
    ASSERT_EQ(ann.get("/notes/3/undo/").status, 200);
    ASSERT_EQ(ann.post("/notes/3/undo/").status, 302);
    EXPECT_FALSE(note(3)->removalDate);

    // Bulk removal of the filtered list, and its undo.
    ASSERT_EQ(ann.post("/notes/delete/?title_filter=plan").status, 302);
    EXPECT_EQ(db::nondeleted<Note>().count(), 0);
}

// Add and edit pages with a form of the module's own: its checks after the form's may refuse a
// valid post, a companion is bound, checked and stored in the record's transaction, what
// follows the save runs after its message, the edit page finds records in its own scope, and
// posts may carry uploads.
TEST_P(SampleModule, ModuleFormsWithCompanionsCheckStoreAndFollowUp) {
    auto bob = login("bob");
    auto refused = bob.get("/hooked/add/?team=1");
    EXPECT_EQ(refused.status, 302) << "superusers only, others go to the login page";
    EXPECT_EQ(refused.header("location").rfind("/accounts/login/?next=", 0), 0u);

    auto ann = login("ann");
    auto empty = ann.get("/hooked/add/?team=1");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_NE(empty.body.find("<p id=\"memo\">|False</p><p id=\"extra\">adding</p>"),
              std::string::npos)
        << empty.body;

    struct Case {
        const char* what;
        std::string body, shown;
    };
    const Case cases[] = {
        {"the module's check refuses a valid form", "title=Held&priority=2&memo-text=ok",
         "Held for review."},
        {"a refused companion keeps the record out", "title=Fine&priority=2&memo-text=bad",
         "<p id=\"memo\">bad|False</p>"},
        {"a companion refused while stored rolls the record back",
         "title=Fine&priority=2&memo-text=veto", "<p class=\"nfe\">Vetoed.</p>"},
        {"a field refused by the field description", "title=Fine&priority=9&memo-text=ok",
         "<p id=\"memo\">ok|True</p>"},
    };
    const auto before = db::objects<Note>().count();
    for (const auto& k : cases) {
        auto answer = ann.post("/hooked/add/?team=1", k.body);
        EXPECT_EQ(answer.status, 200) << k.what;
        EXPECT_NE(answer.body.find(k.shown), std::string::npos) << k.what << ": " << answer.body;
        EXPECT_EQ(db::objects<Note>().count(), before) << k.what;
        EXPECT_EQ(db::objects<Team>().filter("id", db::Value(1)).first()->name, "red") << k.what;
    }

    auto added = ann.post("/hooked/add/?team=1", "title=Fine&priority=2&memo-text=crimson");
    ASSERT_EQ(added.status, 302) << added.body;
    auto fine = db::objects<Note>().filter("title", db::Value("Fine")).first();
    ASSERT_TRUE(fine);
    EXPECT_EQ(added.header("location"), "/hooked/" + std::to_string(fine->id) + "/");
    EXPECT_EQ(fine->team_id, 1);
    EXPECT_EQ(db::objects<Team>().filter("id", db::Value(1)).first()->name, "crimson");
    const std::string page = ann.get(added.header("location")).body;
    const auto saved = page.find("The note &quot;Fine&quot; was added.");
    const auto followed = page.find("checked Fine and added");
    ASSERT_NE(saved, std::string::npos) << page;
    ASSERT_NE(followed, std::string::npos) << page;
    EXPECT_LT(saved, followed) << "what follows the save comes after its message";

    // The edit page finds only notes below priority 5, which the detail page still shows.
    const std::string edit = "/hooked/" + std::to_string(fine->id) + "/edit/";
    EXPECT_NE(ann.get(edit).body.find("<p id=\"extra\">editing Fine</p>"), std::string::npos);
    ASSERT_EQ(ann.post(edit, "title=Fine&priority=5&memo-text=").status, 302);
    EXPECT_EQ(note(fine->id)->priority, 5);
    EXPECT_EQ(db::objects<Team>().filter("id", db::Value(1)).first()->name, "crimson");
    EXPECT_EQ(ann.get(edit).status, 404);
    EXPECT_EQ(ann.get("/hooked/" + std::to_string(fine->id) + "/").status, 200);

    // An upload larger than a form post may be (which pages of form posts answer with 413).
    const std::string b = "kn-note-boundary";
    auto part = [&](const std::string& name, const std::string& value,
                    const std::string& file = "") {
        return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
               (file.empty() ? "" : "; filename=\"" + file + "\"") + "\r\n\r\n" + value + "\r\n";
    };
    const std::string upload =
        part("title", "Filed") + part("priority", "3") + part("csrfmiddlewaretoken", ann.token) +
        part("memo-file", std::string(5 * 1024 * 1024, 'x'), "memo.txt") + "--" + b + "--\r\n";
    const std::string type = "multipart/form-data; boundary=" + b;
    auto filed = ann.client.request("POST", "/hooked/add/?team=2", upload, type, {});
    EXPECT_EQ(filed.status, 302) << filed.body;
    EXPECT_EQ(db::objects<Team>().filter("id", db::Value(2)).first()->name, "file of 5242880");
}

// Pages at addresses of their own name a record by another field, find it through the scope
// like every page, and report refused removals and restores as messages; a popup answers JSON.
TEST_P(SampleModule, PagesAddressedByAFieldReportRefusalsAsMessages) {
    Note memo;
    memo.title = "Memo";
    memo.team_id = 1;
    db::save(memo);
    auto ann = login("ann");
    auto detail = ann.get("/titled/Memo/");
    ASSERT_EQ(detail.status, 200) << detail.body;
    EXPECT_NE(detail.body.find("href=\"/titled/Memo/remove/\""), std::string::npos) << detail.body;

    // Outside the scope: the detail page's own 404 text; removal asks, then refuses by message.
    auto cid = login("cid");
    auto hidden = cid.get("/titled/Memo/");
    EXPECT_EQ(hidden.status, 404);
    EXPECT_NE(hidden.body.find("No such note"), std::string::npos);
    auto bob = login("bob");
    struct Case {
        Session* who;
        std::string text;
    };
    for (const Case& c : {Case{&cid, "You may not remove this note."},
                          Case{&bob, "You may not remove this note."}}) {
        EXPECT_EQ(c.who->get("/titled/Memo/remove/").status, 200) << "asks first";
        auto refused = c.who->post("/titled/Memo/remove/");
        EXPECT_EQ(refused.status, 302);
        EXPECT_NE(c.who->get("/notes/").body.find(c.text), std::string::npos);
        EXPECT_FALSE(note(memo.id)->removalDate);
    }

    // The popup edits the addressed record and answers JSON; invalid input comes back as HTML.
    auto bad = ann.post("/titled/Memo/popup/", "priority=x");
    EXPECT_EQ(nlohmann::json::parse(bad.body)["status"], 0) << bad.body;
    auto good = ann.post("/titled/Memo/popup/", "priority=2");
    EXPECT_EQ(nlohmann::json::parse(good.body), (nlohmann::json{{"status", 1}, {"priority", 2}}));
    EXPECT_EQ(note(memo.id)->priority, 2);
    EXPECT_EQ(bob.get("/titled/Memo/popup/").status, 302) << "superusers only";
    EXPECT_EQ(ann.get("/titled/Nothing/popup/").status, 404);

    ASSERT_EQ(ann.post("/titled/Memo/remove/").status, 302);
    EXPECT_TRUE(note(memo.id)->removalDate);
    EXPECT_NE(ann.get("/notes/").body.find("Gone: Memo <a href=\"/titled/Memo/restore/\">back</a>"),
              std::string::npos);
    bob.post("/titled/Memo/restore/");
    EXPECT_NE(bob.get("/notes/").body.find("This note stays removed."), std::string::npos);
    EXPECT_TRUE(note(memo.id)->removalDate);
    ASSERT_EQ(ann.post("/titled/Memo/restore/").status, 302);
    EXPECT_FALSE(note(memo.id)->removalDate);
    EXPECT_EQ(note(memo.id)->priority, 5);
}

// Every page and endpoint of the module answers 404 for a note outside the user's scope, and a
// write cannot place a note there.
TEST_P(SampleModule, PlainUserOutsideTheScopeGetsNotFoundEverywhere) {
    auto cid = login("cid");
    EXPECT_EQ(row_pks(cid.get("/notes/").body), (std::vector<int>{2}));
    EXPECT_EQ(cid.get("/notes/?export=x").body.find("Red plan"), std::string::npos);
    for (const char* path : {"/notes/1/", "/notes/1/edit/", "/notes/1/delete/", "/notes/1/undo/"}) {
        EXPECT_EQ(cid.get(path).status, 404) << path;
        EXPECT_EQ(cid.post(path, "title=x&priority=1&team=1").status, 404) << path;
    }
    EXPECT_EQ(cid.api("GET", "/api/notes/1/").status, 404);
    EXPECT_EQ(cid.api("PUT", "/api/notes/1/", R"({"title":"x","priority":1,"team":2})").status,
              404);
    EXPECT_EQ(cid.api("DELETE", "/api/notes/1/").status, 404);
    auto listed = nlohmann::json::parse(cid.api("GET", "/api/notes/").body);
    EXPECT_EQ(listed["count"], 1);
    EXPECT_EQ(note(1)->title, "Red plan");
    EXPECT_FALSE(note(1)->removalDate);

    // Into another team's part: the team is refused as if it did not exist, nothing stored.
    auto placed = cid.api("POST", "/api/notes/", R"({"title":"Mine","priority":1,"team":1})");
    EXPECT_EQ(placed.status, 400) << placed.body;
    EXPECT_EQ(nlohmann::json::parse(placed.body),
              nlohmann::json::parse(R"({"team":["Invalid pk \"1\" - object does not exist."]})"));
    auto moved = cid.api("PATCH", "/api/notes/2/", R"({"team":1})");
    EXPECT_EQ(moved.body, placed.body);
    auto unknown = cid.api("PATCH", "/api/notes/2/", R"({"team":9})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(nlohmann::json::parse(unknown.body)["team"][0],
              "Invalid pk \"9\" - object does not exist.");
    EXPECT_EQ(note(2)->team_id, 2);
    EXPECT_EQ(db::objects<Note>().count(), 2);

    // In scope but without the right to change: refused, not hidden.
    auto bob = login("bob");
    EXPECT_EQ(bob.get("/notes/1/").status, 200);
    EXPECT_EQ(bob.get("/notes/1/edit/").status, 403);
    EXPECT_EQ(bob.post("/notes/1/delete/").status, 403);
}

// The page and the API refuse the same input with the same text, from the one field description
// and the one statement of the record rules.
TEST_P(SampleModule, PageAndApiRefuseWithTheSameText) {
    auto ann = login("ann");
    struct Case {
        const char* form;
        const char* json;
        const char* field;
        const char* text;
    };
    for (const Case& c : {
             Case{"title=A&priority=9&team=1", R"({"title":"A","priority":9,"team":1})", "priority",
                  "Ensure this value is less than or equal to 5."},
             Case{"title=A&priority=0&team=1", R"({"title":"A","priority":0,"team":1})", "priority",
                  "Ensure this value is greater than or equal to 1."},
             Case{"title=A%01B&priority=2&team=1", R"({"title":"A\u0001B","priority":2,"team":1})",
                  "title", "Control characters are not allowed."},
             // The module's unique-together fact and its record rule.
             Case{"title=Red+plan&priority=2&team=1",
                  R"({"title":"Red plan","priority":2,"team":1})", "title",
                  "A note with this title exists in this team already."},
             Case{"title=Go&priority=1&team=1", R"({"title":"Go","priority":1,"team":1})", "title",
                  "A pinned note needs a longer title."},
         }) {
        auto page = ann.post("/notes/add/", c.form);
        EXPECT_EQ(page.status, 200) << c.form;
        // Rendered by the form tag: the field's error under it, the widget marked invalid.
        EXPECT_NE(page.body.find(std::string("id=\"id_") + c.field + "_error\">" + c.text),
                  std::string::npos)
            << page.body;
        EXPECT_NE(page.body.find("is-invalid"), std::string::npos);
        auto api = ann.api("POST", "/api/notes/", c.json);
        EXPECT_EQ(api.status, 400);
        EXPECT_EQ(nlohmann::json::parse(api.body)[c.field][0], c.text) << api.body;
    }
    EXPECT_EQ(db::objects<Note>().count(), 2);
}

// A removed note gives its title free again; a pinned one is refused removal by the page and the
// API with the rule's one text.
TEST_P(SampleModule, RecordRulesHoldOnPageAndApiAlike) {
    auto ann = login("ann");
    // The same title in another team is no clash; an edit keeps its own title.
    ASSERT_EQ(ann.post("/notes/add/", "title=Red+plan&priority=2&team=2").status, 302);
    EXPECT_EQ(ann.api("PATCH", "/api/notes/1/", R"({"title":"Red plan","priority":4})").status,
              200);

    // A pinned note is not removed, by the page or the API; unpinned it is.
    ASSERT_EQ(ann.api("PATCH", "/api/notes/1/", R"({"priority":1})").status, 200);
    auto page = ann.post("/notes/1/delete/");
    EXPECT_EQ(page.status, 403);
    EXPECT_NE(page.body.find("Unpin the note before removing it."), std::string::npos);
    EXPECT_EQ(ann.get("/notes/1/").body.find("/notes/1/delete/"), std::string::npos)
        << "no remove link offered";
    auto api = ann.api("DELETE", "/api/notes/1/");
    EXPECT_EQ(api.status, 409);
    EXPECT_EQ(nlohmann::json::parse(api.body)["detail"], "Unpin the note before removing it.");
    EXPECT_FALSE(note(1)->removalDate);
    ASSERT_EQ(ann.api("PATCH", "/api/notes/1/", R"({"priority":3})").status, 200);
    ASSERT_EQ(ann.api("DELETE", "/api/notes/1/").status, 204);
    EXPECT_TRUE(note(1)->removalDate);
    // Only live notes hold a title: a removed one's is free.
    EXPECT_EQ(ann.post("/notes/add/", "title=Red+plan&priority=2&team=1").status, 302);
}

// A detail page's related rows come through the related model's scope, live rows only, in one
// statement whatever their number; the add link and the embedded form carry the shown record.
TEST_P(SampleModule, DetailPagesListRelatedRowsThroughTheirScope) {
    // Plain users do not see their team's notes of priority 5.
    fw::scope::declare(Note::meta(), [](const http::Request& r, db::QueryCore rows) {
        if (r.user && r.user->is_superuser) return rows;
        rows.add(db::Q("team", db::Value(r.user ? r.user->extra.value("team", 0) : 0)));
        rows.add(db::Q("priority__lt", db::Value(5)));
        return rows;
    });
    for (auto [title, priority] : {std::pair{"Hidden plan", 5}, {"Old plan", 1}}) {
        Note n;
        n.title = title;
        n.priority = priority;
        n.team_id = 1;
        db::save(n);
    }
    db::objects<Note>().filter("title", db::Value("Old plan")).update({{"removalDate", db::now()}});
    Team green{0, "green"};
    db::save(green);

    auto bob = login("bob");
    auto page = bob.get("/teams/1/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(
        page.body.find("<ul id=\"team-notes\"><li><a href=\"/notes/1/\">Red plan</a></li></ul>"),
        std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("Hidden plan"), std::string::npos);
    EXPECT_EQ(page.body.find("Old plan"), std::string::npos);
    // Adding and removing notes is for superusers (the note pages' default); the team-note
    // pages let anyone try.
    EXPECT_EQ(page.body.find("id=\"add-note\""), std::string::npos);
    EXPECT_EQ(page.body.find("/notes/1/delete/"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/teams/notes/add/?team=1\""), std::string::npos);
    EXPECT_EQ(bob.get("/teams/2/").status, 404);

    EXPECT_NE(page.body.find("<h3 class=\"card-title\">About</h3>\n<ul><li>Name: red</li></ul>"),
              std::string::npos)
        << "a section of the team's fields";

    auto ann = login("ann");
    page = ann.get("/teams/1/");
    EXPECT_NE(page.body.find("Hidden plan"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/notes/add/?team=1\""), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/notes/1/delete/\">remove</a>"), std::string::npos);
    EXPECT_NE(ann.get("/teams/" + std::to_string(green.id) + "/")
                  .body.find("<ul id=\"team-notes\"><li>None</li></ul>"),
              std::string::npos);

    // More rows, the same statements.
    auto statements = [&] {
        const auto before = db::statements_sent_total();
        EXPECT_EQ(ann.get("/teams/1/").status, 200);
        return db::statements_sent_total() - before;
    };
    const auto few = statements();
    std::vector<Note> more(40);
    for (auto& n : more) n.title = "More", n.team_id = 1;
    db::bulk_create(more);
    EXPECT_EQ(statements(), few);
}

// A record action edits only its fields, on its own page: offered and allowed to whom the
// change rules and its own rule let act, its choices narrowed while a posted value is checked
// against the full ones, stored with the edit page's checks, logged, and back to the record.
TEST_P(SampleModule, RecordActionsChangeTheirFieldsOnly) {
    std::ostringstream log;
    app_->logger()->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    Note pinned;
    pinned.title = "Pinned plan", pinned.priority = 1, pinned.team_id = 1;
    db::save(pinned);
    const std::string pinned_move = "/moving/" + std::to_string(pinned.id) + "/move/";

    // Outside the scope: 404; in it without the right to change, or pinned: 403 and no link.
    auto cid = login("cid");
    EXPECT_EQ(cid.get("/moving/1/move/").status, 404);
    EXPECT_EQ(cid.post("/moving/1/move/", "team=2").status, 404);
    auto bob = login("bob");
    EXPECT_EQ(bob.get("/moving/1/").body.find("id=\"move\""), std::string::npos);
    EXPECT_EQ(bob.post("/moving/1/move/", "team=2").status, 403);
    auto ann = login("ann");
    auto refused = ann.post(pinned_move, "team=2");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("A pinned note stays in its team."), std::string::npos);
    EXPECT_EQ(ann.get("/moving/" + std::to_string(pinned.id) + "/").body.find("id=\"move\""),
              std::string::npos);
    EXPECT_EQ(note(pinned.id)->team_id, 1);

    auto detail = ann.get("/moving/1/");
    EXPECT_NE(detail.body.find("id=\"move\" href=\"/moving/1/move/\">Move</a>"), std::string::npos)
        << detail.body;
    // The form: its one field with its own label, the note's own team not offered.
    auto page = ann.get("/moving/1/move/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Move &quot;Red plan&quot;"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("New team"), std::string::npos);
    EXPECT_NE(page.body.find(">blue</option>"), std::string::npos);
    EXPECT_EQ(page.body.find(">red</option>"), std::string::npos);
    EXPECT_EQ(page.body.find("name=\"title\""), std::string::npos);

    // Refused: a team that does not exist; a title the target team holds already (the
    // uniqueness of the model's field description, though the form has no title field).
    EXPECT_EQ(ann.post("/moving/1/move/", "team=99").status, 200);
    Note twin;
    twin.title = "Red plan", twin.team_id = 2;
    db::save(twin);
    auto clash = ann.post("/moving/1/move/", "team=2");
    EXPECT_EQ(clash.status, 200);
    EXPECT_NE(clash.body.find("A note with this title exists in this team already."),
              std::string::npos)
        << clash.body;
    EXPECT_EQ(note(1)->team_id, 1);
    EXPECT_EQ(log.str().find("moved note"), std::string::npos);

    // Done: only the team changes (a title posted beside it is no field of the form).
    db::remove(twin);
    auto moved = ann.post("/moving/1/move/", "team=2&title=Other");
    ASSERT_EQ(moved.status, 302) << moved.body;
    EXPECT_EQ(moved.header("location"), "/moving/1/");
    EXPECT_NE(ann.get("/moving/1/").body.find("Now in team 2"), std::string::npos);
    EXPECT_EQ(note(1)->team_id, 2);
    EXPECT_EQ(note(1)->title, "Red plan");
    EXPECT_NE(log.str().find("User ann moved note 1 to team 2"), std::string::npos) << log.str();
}

// An add page with a fixed key takes it from the request, not the form, and answers 404 for a
// key outside the key's own scope; saving leads where the pages say.
TEST_P(SampleModule, FixedKeysComeFromTheRequestWithinTheirScope) {
    auto cid = login("cid");
    for (const char* team : {"1", "99", "x", ""}) {
        auto r = cid.post(std::string("/teams/notes/add/?team=") + team, "title=Sneaky&priority=2");
        EXPECT_EQ(r.status, 404) << team;
    }
    auto r = cid.post("/teams/notes/add/?team=2", "title=Mine&priority=2&team=1");
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/teams/2/");
    auto mine = db::objects<Note>().get("title", db::Value("Mine"));
    EXPECT_EQ(mine.team_id, 2) << "the form cannot override the fixed key";
    EXPECT_EQ(db::objects<Note>().filter("title", db::Value("Sneaky")).count(), 0);
    // Refused input comes back on the add page, whose cancel link leads back too.
    r = cid.post("/teams/notes/add/?team=2", "title=&priority=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("href=\"/teams/2/\""), std::string::npos);
}

// Forms offer a model's rows labelled as its scope declaration says.
TEST_P(SampleModule, ChoicesCarryTheDeclaredLabels) {
    fw::scope::declare_choice_labels(Team::meta(), [](db::QueryCore rows) {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& row : rows.values({"id", "name"}))
            out.emplace_back(db::value_to_int(row[0].second), "Team " + db::to_text(row[1].second));
        return out;
    });
    auto form = login("ann").get("/notes/add/");
    fw::scope::declare_choice_labels(Team::meta(), nullptr);
    EXPECT_NE(form.body.find(">Team red</option>"), std::string::npos) << form.body;
    EXPECT_NE(form.body.find(">Team blue</option>"), std::string::npos);
    EXPECT_NE(login("ann").get("/notes/add/").body.find(">red</option>"), std::string::npos)
        << "by name without a declaration";
}

// Page writes that all pass the form's unique check before any of them stores race to the
// unique index: the index stops all but one, and each of those forms is shown again with the
// check's own text beside the field, as a form refused by the check itself is. A write the
// database refuses for another reason stays a failure.
TEST_P(SampleModule, PageWritesRacingTheUniqueCheckShowTheFormAgain) {
    if (GetParam().engine != db::Engine::PostgreSQL)
        GTEST_SKIP() << "SQLite takes one writer at a time";
    constexpr int writers = 4;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::int64_t> renamed;
    for (int i = 0; i < writers; ++i) {
        Team t{0, "team " + std::to_string(i)};
        db::save(t);
        renamed.push_back(t.id);
    }
    // Every write waits, past the check and inside its transaction, until all have come.
    const int gate = Team::meta().signals.pre_save.connect([&](const void*) {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived % writers == 0; });
    });
    struct Case {
        std::string what, name;
        std::function<std::string(int)> path;
    };
    const std::vector<Case> cases{
        {"add", "green", [](int) { return std::string("/teams/add/"); }},
        {"edit", "violet",
         [&](int i) { return "/teams/" + std::to_string(renamed[i]) + "/edit/"; }},
    };
    for (const auto& c : cases) {
        std::vector<http::testing::ClientResponse> answers(writers);
        std::vector<std::thread> threads;
        for (int i = 0; i < writers; ++i)
            threads.emplace_back([&, i] {
                auto ann = login("ann");
                answers[i] = ann.post(c.path(i), "name=" + c.name);
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(arrived % writers, 0) << c.what << ": every write passed the check first";
        // A later write meets the check itself: the raced ones must answer as it does.
        auto late = login("ann").post("/teams/add/", "name=" + c.name);
        EXPECT_EQ(late.status, 200) << c.what;
        const auto at = late.body.find("id=\"id_name_error\">");
        ASSERT_NE(at, std::string::npos) << c.what << " " << late.body;
        const std::string refusal = late.body.substr(at, late.body.find('<', at) - at);
        EXPECT_NE(refusal.find("already exists"), std::string::npos) << refusal;
        int stored = 0;
        for (const auto& a : answers) {
            if (a.status == 302) {
                ++stored;
                continue;
            }
            EXPECT_EQ(a.status, 200) << c.what << " " << a.body.substr(0, 300);
            EXPECT_NE(a.body.find(refusal), std::string::npos) << c.what << " " << a.body;
            EXPECT_NE(a.body.find("value=\"" + c.name + "\""), std::string::npos)
                << c.what << ": the input is shown again";
        }
        EXPECT_EQ(stored, 1) << c.what;
        EXPECT_EQ(db::objects<Team>().filter("name", db::Value(c.name)).count(), 1) << c.what;
    }
    Team::meta().signals.pre_save.disconnect(gate);

    const int broken = Team::meta().signals.pre_save.connect(
        [](const void*) { throw soci::soci_error("disk on fire"); });
    auto failed = login("ann").post("/teams/add/", "name=amber");
    Team::meta().signals.pre_save.disconnect(broken);
    EXPECT_EQ(failed.status, 500) << failed.body.substr(0, 300);
    EXPECT_EQ(db::objects<Team>().filter("name", db::Value("amber")).count(), 0);
}

std::vector<dbt::EngineParam> engines() {
    auto all = dbt::all_engines();
    return {all[0], all[1]};
}
// A one-click action asks on GET, acts only on a POST with the CSRF token, leaves its message
// and goes on; who may act is its own declaration's rule.
TEST_P(SampleModule, OneClickActionsAskOnGetAndActOnAPostWithTheToken) {
    auto priorities = [] {
        std::vector<int> out;
        for (const auto& n : db::objects<Note>().order_by({"id"}).all()) out.push_back(n.priority);
        return out;
    };
    const auto before = priorities();
    auto bob = login("bob");
    auto ask = bob.get("/teams/1/reset/");
    ASSERT_EQ(ask.status, 200) << ask.body;
    EXPECT_NE(ask.body.find("Reset the priorities of this team&#x27;s notes?"), std::string::npos)
        << ask.body;
    EXPECT_NE(ask.body.find("action=\"/teams/1/reset/\""), std::string::npos);
    EXPECT_NE(ask.body.find("id=\"confirm-button\">Reset<"), std::string::npos);
    EXPECT_EQ(bob.client.post("/teams/1/reset/", "").status, 403) << "a POST without the token";
    EXPECT_EQ(bob.client.post("/teams/1/reset/", "csrfmiddlewaretoken=forged").status, 403);
    EXPECT_EQ(priorities(), before) << "nothing changes before a confirmed POST";

    auto done = bob.post("/teams/1/reset/");
    ASSERT_EQ(done.status, 302);
    EXPECT_EQ(done.header("location"), "/notes/");
    EXPECT_NE(bob.get("/notes/").body.find("Priorities reset"), std::string::npos);
    EXPECT_EQ(note(1)->priority, 4);
    EXPECT_EQ(note(2)->priority, 3) << "a note of another team, outside bob's scope";
    // Team 2 is outside bob's scope: refused, with its message, on to the address it names.
    auto refused = bob.post("/teams/2/reset/", "", {{"Referer", "/teams/1/"}});
    EXPECT_EQ(refused.header("location"), "/notes/");
    EXPECT_NE(bob.get("/notes/").body.find("Nothing to reset"), std::string::npos);

    struct Case {
        std::string who, path;
        int get_status, post_status;
    };
    const Case cases[] = {
        {"bob", "/teams/1/archive/", 302, 302},  // superusers only: the login page
        {"ann", "/teams/1/archive/", 200, 302},
        {"bob", "/teams/1/ping/", 403, 403},  // its own rule
        {"ann", "/teams/1/ping/", 200, 200},
    };
    auto ann = login("ann");
    for (const auto& k : cases) {
        Session& s = k.who == "ann" ? ann : bob;
        auto get = s.get(k.path);
        EXPECT_EQ(get.status, k.get_status) << k.who << " " << k.path;
        auto post = s.post(k.path);
        EXPECT_EQ(post.status, k.post_status) << k.who << " " << k.path;
        if (k.get_status == 302) {
            EXPECT_NE(get.header("location").find("/accounts/login/"), std::string::npos);
            EXPECT_NE(post.header("location").find("/accounts/login/"), std::string::npos);
        }
    }
    EXPECT_EQ(nlohmann::json::parse(ann.post("/teams/1/ping/").body),
              (nlohmann::json{{"status", 1}, {"message", "pong"}}));
    EXPECT_EQ(nlohmann::json::parse(ann.post("/teams/2/ping/").body),
              (nlohmann::json{{"status", 0}, {"message", "no pong"}}));
}

// Going back follows the one rule of go_back_target: the posted "next", else the Referer, when
// it is a page of this site other than the action's own (an absolute one cut to its path), else
// the fallback; an action that does not go back always goes to its fallback.
TEST_P(SampleModule, OneClickActionsGoBackByTheOneRule) {
    const std::string self = "http://127.0.0.1:" + std::to_string(server_->port());
    struct Case {
        std::string referer, next, back;
    };
    const Case cases[] = {
        {"/teams/1/?tab=2", "", "/teams/1/?tab=2"},
        {self + "/teams/1/", "", "/teams/1/"},
        {self, "", "/"},
        {"https://elsewhere.example/teams/1/", "", "/notes/"},
        {"//elsewhere.example/teams/1/", "", "/notes/"},
        {self + ".elsewhere.example/teams/1/", "", "/notes/"},
        {"/%2F%2Felsewhere.example/", "", "/notes/"},
        {"/teams/1/\\elsewhere", "", "/notes/"},
        {"", "", "/notes/"},
        {"/teams/1/reset/?again=1", "", "/notes/"},  // the action's own address
        {"/teams/1/", "/notes/2/", "/notes/2/"},     // the confirmation page's "next" first
        {"/teams/1/", "https://elsewhere.example/", "/teams/1/"},
    };
    auto ann = login("ann");
    for (const auto& k : cases) {
        SCOPED_TRACE("referer '" + k.referer + "' next '" + k.next + "'");
        std::map<std::string, std::string> headers;
        if (!k.referer.empty()) headers["Referer"] = k.referer;
        const std::string body = k.next.empty() ? "" : "next=" + http::percent_encode(k.next);
        auto reset = ann.post("/teams/1/reset/", body, headers);
        EXPECT_EQ(reset.status, 302);
        EXPECT_EQ(reset.header("location"), k.back);
        auto archive = ann.post("/teams/1/archive/", body, headers);
        EXPECT_EQ(archive.header("location"), "/notes/");
    }
    // The confirmation page carries the referring page of this site as "next", cut to its path.
    auto ask = ann.client.get("/teams/1/reset/", {{"Referer", self + "/teams/1/?tab=2"}});
    EXPECT_NE(ask.body.find("name=\"next\" value=\"/teams/1/?tab=2\""), std::string::npos)
        << ask.body;
    ask = ann.client.get("/teams/1/reset/", {{"Referer", "https://elsewhere.example/"}});
    EXPECT_NE(ask.body.find("name=\"next\" value=\"\""), std::string::npos) << ask.body;
}

// A failing action says so with its text and logs the cause on one line; an HTTP answer it
// throws passes as it came.
TEST_P(SampleModule, FailingOneClickActionsSayItAndLogTheCauseEscaped) {
    std::ostringstream log;
    app_->logger()->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    auto ann = login("ann");
    auto failed = ann.post("/teams/1/check/", "", {{"Referer", "/teams/1/"}});
    ASSERT_EQ(failed.status, 302);
    EXPECT_EQ(failed.header("location"), "/teams/1/");
    EXPECT_NE(ann.get("/notes/").body.find("The team could not be checked."), std::string::npos);
    EXPECT_NE(log.str().find("team_check /teams/1/check/ failed: disk\\nfull\\r\\n[error] forged"),
              std::string::npos)
        << log.str();
    EXPECT_EQ(log.str().find("\n[error] forged"), std::string::npos) << "a forged log line";
    EXPECT_EQ(ann.post("/teams/2/check/").status, 404);
}

// A related list over any query pages through it: the page asked for held to the pages there
// are, its rows and positions, links to its neighbours; the rows still within the scope.
TEST_P(SampleModule, RelatedListsOverAnyQueryPageThroughIt) {
    for (const char* title : {"red a", "red b", "red c", "red d", "red e"}) {
        Note n;
        n.title = title;
        n.team_id = 2;
        db::save(n);
    }
    Team green{0, "green"};
    db::save(green);
    auto rows_of = [](const std::string& body) {
        std::vector<std::string> out;
        const auto start = body.find("<ul id=\"named-notes\">");
        if (start == std::string::npos) return out;
        const std::string list = body.substr(start, body.find("</ul>", start) - start);
        std::regex item("<li>([^<]*)</li>");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), item);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    struct Case {
        std::string who, path;
        std::vector<std::string> rows;
        std::string shown, previous, next;  // empty: no such link
    };
    const std::string page = "/teams/1/?named-notes_page=";
    const Case cases[] = {
        {"ann", "/teams/1/", {"Red plan", "red a"}, "1 to 2 of 6", "", page + "2"},
        {"ann", page + "2", {"red b", "red c"}, "3 to 4 of 6", page + "1", page + "3"},
        {"ann", page + "3", {"red d", "red e"}, "5 to 6 of 6", page + "2", ""},
        {"ann", page + "99", {"red d", "red e"}, "5 to 6 of 6", page + "2", ""},
        {"ann", page + "0", {"Red plan", "red a"}, "1 to 2 of 6", "", page + "2"},
        {"ann", page + "x", {"Red plan", "red a"}, "1 to 2 of 6", "", page + "2"},
        {"bob", page + "2", {"Red plan"}, "1 to 1 of 1", "", ""},  // his team's only
        {"ann", "/teams/" + std::to_string(green.id) + "/", {"None"}, "0 of 0", "", ""},
    };
    auto ann = login("ann"), bob = login("bob");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.who + " " + k.path);
        auto got = (k.who == "ann" ? ann : bob).get(k.path);
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(rows_of(got.body), k.rows);
        EXPECT_NE(got.body.find("id=\"named-notes-page\">" + k.shown), std::string::npos)
            << got.body;
        for (const auto& [id, link] :
             {std::pair{"named-notes-previous", k.previous}, {"named-notes-next", k.next}}) {
            const std::string anchor = std::string("id=\"") + id + "\" href=\"" + link + "\"";
            if (link.empty())
                EXPECT_EQ(got.body.find(std::string("id=\"") + id + "\""), std::string::npos);
            else
                EXPECT_NE(got.body.find(anchor), std::string::npos) << anchor;
        }
    }
    // Other parameters of the page stay in the links.
    EXPECT_NE(
        ann.get("/teams/1/?tab=2").body.find("href=\"/teams/1/?tab=2&amp;named-notes_page=2\""),
        std::string::npos);
}

// A refreshed part renders the record its address or query names, within the scope: a record
// outside it, a missing one, a value that is no key and a missing parameter answer 404; its
// own rule refuses (403) before anything is read; anonymous requests go to the login page.
TEST_P(SampleModule, RecordPartsRenderTheScopedRecordOrAnswerNotFound) {
    struct Case {
        std::string who, path;
        int status;
        std::string shown;  // the part's text on 200
    };
    const Case cases[] = {
        {"bob", "/teams/1/part/", 200, "red|detail"},
        {"bob", "/teams/2/part/", 404, ""},  // cid's team
        {"cid", "/teams/2/part/", 200, "blue|detail"},
        {"ann", "/teams/2/part/", 200, "blue|detail"},
        {"bob", "/teams/99/part/", 404, ""},
        {"bob", "/teams/0/part/", 404, ""},
        {"bob", "/teampart/?team=1", 200, "red|1"},
        {"bob", "/teampart/?team=2", 404, ""},
        {"bob", "/teampart/?team=x", 404, ""},
        {"bob", "/teampart/?team=", 404, ""},
        {"bob", "/teampart/?team=1000000000000000000000", 404, ""},
        {"bob", "/teampart/", 404, ""},
        {"ann", "/teampart/?team=2", 200, "blue|1"},
        {"bob", "/teamnote/Red%20plan/", 200, "Red plan|1"},
        {"bob", "/teamnote/Blue%20plan/", 404, ""},
        {"cid", "/teamnote/Blue%20plan/", 200, "Blue plan|2"},
        {"bob", "/teamnote/Nothing/", 404, ""},
        {"bob", "/teams/1/secret/", 403, ""},
        {"bob", "/teams/99/secret/", 403, ""},  // refused before the record is read
        {"ann", "/teams/1/secret/", 200, "red|detail"},
        {"ann", "/teams/99/secret/", 404, ""},
    };
    std::map<std::string, Session> sessions;
    for (const char* who : {"ann", "bob", "cid"}) sessions.emplace(who, login(who));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.who + " " + k.path);
        auto got = sessions.at(k.who).get(k.path);
        EXPECT_EQ(got.status, k.status) << got.body;
        if (k.status == 200) {
            EXPECT_EQ(got.body, "<p id=\"part\">" + k.shown + "</p>");
        }
    }
    for (const char* path : {"/teams/1/part/", "/teampart/?team=1", "/teamnote/Red%20plan/"}) {
        Client anonymous("127.0.0.1", server_->port());
        auto got = anonymous.get(path);
        EXPECT_EQ(got.status, 302) << path;
        EXPECT_NE(got.header("location").find("/accounts/login/"), std::string::npos) << path;
    }
}

// Query rows as template objects: each field under its key, the records its path leads to read
// in the same statement, a null value as the field says; a page of them is two statements and
// held to the pages there are.
TEST_P(SampleModule, QueryRowsBecomeTemplateObjectsPageByPage) {
    Note old;
    old.title = "Old plan";
    old.team_id = 2;
    old.priority = 5;
    old.removalDate = db::parse_datetime("2026-03-04 05:06:07");
    db::save(old);
    const std::vector<fw::views::RowField> fields = {{"title"},
                                                     {"team", "team__name"},
                                                     {"team_id", "team"},
                                                     {"rank", "priority"},
                                                     {"removed", "removalDate", "live"},
                                                     {"gone", "removalDate"},
                                                     // a key, which engines may read as text
                                                     {"team_key", "team__id"}};
    db::QueryCore rows(Note::meta(), db::Database::get());
    rows.set_order({"id"});
    const fw::views::json all = {
        {{"title", "Red plan"},
         {"team", "red"},
         {"team_id", 1},
         {"rank", 3},
         {"removed", "live"},
         {"gone", nullptr},
         {"team_key", 1}},
        {{"title", "Blue plan"},
         {"team", "blue"},
         {"team_id", 2},
         {"rank", 3},
         {"removed", "live"},
         {"gone", nullptr},
         {"team_key", 2}},
        {{"title", "Old plan"},
         {"team", "blue"},
         {"team_id", 2},
         {"rank", 5},
         {"removed", "2026-03-04 05:06:07"},
         {"gone", "2026-03-04 05:06:07"},
         {"team_key", 2}},
    };
    // The same rows named through a sub-select of their keys.
    db::QueryCore nested(Note::meta(), db::Database::get());
    nested.add(db::Q("id__in", db::select_of(rows, "id")));
    nested.set_order({"id"});
    for (const auto& q : {rows, nested}) {
        db::StatementCounter statements;
        EXPECT_EQ(fw::views::json(fw::views::rows_json(q, fields)), all);
        EXPECT_EQ(statements.count(), 1u);
    }
    struct Case {
        std::string asked;  // the page parameter; empty: none
        std::vector<std::size_t> shown;
        long long number;
    };
    const Case cases[] = {{"", {0, 1}, 1}, {"2", {2}, 2}, {"7", {2}, 2}, {"x", {0, 1}, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE("page " + k.asked);
        http::Request r;
        if (!k.asked.empty()) r.GET.add("rows", k.asked);
        db::StatementCounter statements;
        auto page = fw::views::json_page_of(r, rows, fields, {.per_page = 2, .param = "rows"});
        EXPECT_EQ(statements.count(), 2u);
        std::vector<fw::views::json> expected;
        for (auto i : k.shown) expected.push_back(all[i]);
        EXPECT_EQ(page.rows, expected);
        EXPECT_EQ(page.span.number, k.number);
        EXPECT_EQ(page.span.count, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SampleModule, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return dbt::param_name(info.param); });

// A model served without a declared scope is refused when the site is put together.
TEST(ScopeDeclarations, ServingAnUndeclaredModelFailsAtStartUp) {
    struct Loose {
        std::int64_t id = 0;
        static const db::ModelMeta& meta() {
            static auto m = db::ModelBuilder<Loose>("loose", "Loose").auto_id(&Loose::id).build();
            return *m;
        }
    };
    auto engine = std::make_shared<fw::templates::Engine>();
    http::Application app(http::AppOptions{}, http::testing::quiet_logger(), engine);
    auto pages = std::make_shared<fw::views::ModelPages>();
    pages->meta = &Loose::meta();
    pages->prefix = "loose/";
    pages->name = "loose";
    try {
        fw::views::install(app, pages);
        FAIL() << "installed";
    } catch (const fw::scope::MissingScope& e) {
        EXPECT_STREQ(e.what(),
                     "No row scope is declared for loose.Loose, served by the pages loose/: "
                     "declare one, or declare the model unscoped");
    }
    fw::rest::ApiRouter api("api/");
    api.register_viewset(
        "loose", std::make_shared<fw::rest::DynamicFieldsModelViewSet<Loose>>("LooseViewSet"));
    EXPECT_THROW(api.install(app.router()), fw::scope::MissingScope);
    fw::scope::declare_unscoped(Loose::meta(), "a shared scratch table");
    EXPECT_NO_THROW(api.install(app.router()));
}

// A list is built once per table, so the model's registration and its pages may both ask for
// it; a second declaration of the same table with other columns is a mistake and refused.
TEST(ListDeclarations, AListIsBuiltOncePerTable) {
    namespace tables = fw::tables;
    auto declared = [](std::vector<tables::Column> columns) {
        return fw::views::table_list({.meta = &Team::meta(),
                                      .name = "team",
                                      .columns = std::move(columns),
                                      .ordering = {"name"},
                                      .preferences = {.module_name = "TeamListPref"}});
    };
    auto first = declared({tables::TextFilterableColumn("name")});
    EXPECT_EQ(declared({tables::TextFilterableColumn("name")}), first);
    EXPECT_EQ(first->ordering, std::vector<std::string>{"name"});
    EXPECT_EQ(first->success_url, "team_list");
    EXPECT_EQ(first->table().link_route, "team_detail");
    EXPECT_EQ(first->table().path, "notes.tables.TeamTable");
    EXPECT_EQ(first->preferences->meta().key(), "notes.TeamListPref");
    EXPECT_EQ(tables::find_table("notes.tables.TeamTable").get(), &first->table());
    EXPECT_THROW(
        declared({tables::TextFilterableColumn("name"), tables::IntegerFilterableColumn("id")}),
        std::logic_error);
}

// One page arithmetic for every paged list: the page asked for held to the pages there are, a
// list without rows one empty page, the positions of the page's first and last rows.
TEST(PageArithmetic, HoldsTheAskedPageToThePagesThereAre) {
    struct Case {
        long long count, per_page, asked;
        long long number, pages, offset, first, last;
        bool previous, next;
    };
    const Case cases[] = {
        {0, 10, 1, 1, 1, 0, 0, 0, false, false},    {0, 10, 7, 1, 1, 0, 0, 0, false, false},
        {1, 10, 1, 1, 1, 0, 1, 1, false, false},    {10, 10, 1, 1, 1, 0, 1, 10, false, false},
        {11, 10, 1, 1, 2, 0, 1, 10, false, true},   {11, 10, 2, 2, 2, 10, 11, 11, true, false},
        {11, 10, 3, 2, 2, 10, 11, 11, true, false}, {25, 10, 0, 1, 3, 0, 1, 10, false, true},
        {25, 10, -4, 1, 3, 0, 1, 10, false, true},  {25, 10, 2, 2, 3, 10, 11, 20, true, true},
        {25, 0, 3, 3, 25, 2, 3, 3, true, true},     {30, 10, 3, 3, 3, 20, 21, 30, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.count) + " rows, " + std::to_string(k.per_page) +
                     " a page, page " + std::to_string(k.asked));
        const auto span = fw::tables::page_span(k.count, k.per_page, k.asked);
        EXPECT_EQ(span.number, k.number);
        EXPECT_EQ(span.pages, k.pages);
        EXPECT_EQ(span.offset(), k.offset);
        EXPECT_EQ(span.first(), k.first);
        EXPECT_EQ(span.last(), k.last);
        EXPECT_EQ(span.has_previous(), k.previous);
        EXPECT_EQ(span.has_next(), k.next);
    }
}

}  // namespace
