/*
 * A small notes module that declares two models, limits their rows by team and offers notes both
 * as pages and through the API. The app object mostly carries callbacks, which the framework is
 * given to run later. One set of record rules goes to the pages and the API alike, so both follow
 * the same policy.
 */
#include "sample_module.hpp"

#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "framework/views/model_views.hpp"

namespace notes {

namespace fw = kestrane::framework;
namespace tables = fw::tables;

const db::ModelMeta& Team::meta() {
    // A function-local static is built once, on the first call, and the returned reference stays
    // good afterwards.
    static auto m = db::ModelBuilder<Team>("notes", "Team")
                        .auto_id(&Team::id)
                        .char_field(&Team::name, "name", 40, {.unique = true})
                        .build();
    return *m;
}

const db::ModelMeta& Note::meta() {
    static auto m = [] {
        db::ModelBuilder<Note> b("notes", "Note");
        b.auto_id(&Note::id)
            .char_field(&Note::title, "title", 60, {.validators = {db::no_control_characters()}})
            .field(&Note::priority, "priority", db::FieldKind::Int32,
                   {.default_value = db::Value(3), .min_value = 1, .max_value = 5})
            .foreign_key(&Note::team_id, "team", "notes.Team", db::OnDelete::Cascade);
        db::add_removal_date_field(b);
        // The pair is unique, not the title: "Plan" may exist in team 1 and in team 2, but not
        // twice in team 1.
        b.unique_together({"title", "team"}, "A note with this title exists in this team already.",
                          true);
        return b.build();
    }();
    return *m;
}

// A user's team travels in his login's extra data; superusers see every team.
static fw::scope::ScopeFn own_team(std::string field) {
    return [field](const fw::http::Request& r, db::QueryCore rows) {
        if (r.user && r.user->is_superuser) return rows;
        // For extra data with team 7 and field "team" the filter is team = 7. A missing user or
        // team gives 0, which matches nothing as long as no team has id 0, so the rows are never
        // left unfiltered.
        rows.add(db::Q(field, db::Value(r.user ? r.user->extra.value("team", 0) : 0)));
        return rows;
    };
}

fw::App app(fw::policy::RecordRules<Note> rules) {
    fw::App a{.name = "notes", .verbose_name = "Notes"};
    a.models = [] { Team::meta(), Note::meta(); };
    a.scopes = [] {
        // One scope serves both models under different fields: a note is matched by its team, a
        // team by its own id.
        fw::scope::declare(Note::meta(), own_team("team"));
        fw::scope::declare(Team::meta(), own_team("id"));
    };
    // `rules` is captured by value, since the parameter is gone by the time this callback runs.
    a.pages = [rules](fw::SiteContext& site) {
        auto p = std::make_shared<fw::views::PagesOf<Note>>("notes/", "note", "title");
        p->follow(rules);
        p->list = fw::views::table_list(
            {.meta = &Note::meta(),
             .name = "note",
             .columns = {tables::PriorityTextFilterableColumn(1, "title"),
                         tables::IntegerFilterableColumn("priority"),
                         tables::PriorityTextFilterableColumn(2, "team", "team__name")}});
        fw::views::install(site.app, p);
    };
    a.api = [rules](fw::rest::ApiRouter& router) {
        auto notes = std::make_shared<fw::rest::DynamicFieldsModelViewSet<Note>>("NoteViewSet");
        notes->removed_rows = fw::rest::RemovedRows::Live;
        notes->follow(rules);
        router.register_viewset("notes", notes);
    };
    a.menu = {{.label = "Notes", .route = "note_list", .menu_item_id = "menu-notes"}};
    return a;
}

}  // namespace notes
