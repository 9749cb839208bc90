#include "sample_module.hpp"

#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "framework/views/model_views.hpp"

namespace notes {

namespace fw = kestrane::framework;
namespace http = fw::http;

const db::ModelMeta& Team::meta() {
    static auto m = db::ModelBuilder<Team>("notes", "Team")
                        .auto_id(&Team::id)
                        .char_field(&Team::name, "name", 40)
                        .build();
    return *m;
}

const db::ModelMeta& Note::meta() {
    static auto m = [] {
        db::ModelBuilder<Note> b("notes", "Note");
        b.auto_id(&Note::id)
            .char_field(&Note::title, "title", 60,
                        {.verbose_name = "title", .validators = {db::no_control_characters()}})
            .field(&Note::priority, "priority", db::FieldKind::Int32,
                   {.default_value = db::Value(3), .min_value = 1, .max_value = 5})
            .foreign_key(&Note::team_id, "team", "notes.Team", db::OnDelete::Cascade);
        db::add_removal_date_field(b);
        return b.build();
    }();
    return *m;
}

namespace {

// A user's team travels in his login's extra data; superusers see every team.
db::QueryCore own_team(const http::Request& r, db::QueryCore rows, const std::string& field) {
    if (r.user && r.user->is_superuser) return rows;
    rows.add(db::Q(field, db::Value(r.user ? r.user->extra.value("team", std::int64_t{0}) : 0)));
    return rows;
}

std::shared_ptr<fw::tables::ReportListView> note_list() {
    auto table = std::make_shared<fw::tables::Table>();
    table->path = "notes.tables.NoteTable";
    table->model = &Note::meta();
    table->columns = {fw::tables::PriorityTextFilterableColumn(1, "title"),
                      fw::tables::IntegerFilterableColumn("priority"),
                      fw::tables::PriorityTextFilterableColumn(2, "team", "team__name")};
    table->param_report = "export";
    table->link_route = "note_detail";
    fw::tables::register_table(table);
    auto list = std::make_shared<fw::tables::ReportListView>();
    list->preferences = std::make_shared<fw::tables::ListPreferences>(
        fw::tables::PrefMeta{.table_cls = table->path, .module_name = "NoteListPreferences"});
    list->success_url = "note_list";
    list->template_name = "views/model_list.html";
    return list;
}

}  // namespace

fw::App app() {
    fw::App a{.name = "notes", .verbose_name = "Notes"};
    a.models = [] { Note::meta(), Team::meta(); };
    a.scopes = [] {
        fw::scope::declare(Note::meta(), [](auto& r, auto q) { return own_team(r, q, "team"); });
        fw::scope::declare(Team::meta(), [](auto& r, auto q) { return own_team(r, q, "id"); });
    };
    a.pages = [](fw::SiteContext& site) {
        auto p = std::make_shared<fw::views::ModelPages>();
        p->meta = &Note::meta();
        p->prefix = "notes/";
        p->name = "note";
        p->verbose_name = "note";
        p->title_field = "title";
        p->list = note_list();
        p->form.exclude = {"removalDate"};
        p->form_choices = [](http::Request& r, fw::forms::ModelFormOptions& o) {
            for (auto& row : fw::scope::apply(r, db::QueryCore(Team::meta(), db::Database::get()))
                                 .values({"id", "name"}))
                o.choices["team"].push_back(
                    {std::get<std::int64_t>(row[0].second), std::get<std::string>(row[1].second)});
        };
        fw::views::install(site.app, p);
    };
    a.api = [](fw::rest::ApiRouter& router) {
        auto notes = std::make_shared<fw::rest::DynamicFieldsModelViewSet<Note>>("NoteViewSet");
        notes->set_queryset([](http::Request&) { return db::nondeleted<Note>(); });
        router.register_viewset("notes", notes);
    };
    a.menu = {{.label = "Notes", .route = "note_list", .menu_item_id = "menu-notes"}};
    return a;
}

}  // namespace notes
