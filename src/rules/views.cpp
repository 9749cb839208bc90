#include "rules/views.hpp"

#include "camera/models.hpp"
#include "event/bases.hpp"
#include "framework/http/auth.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/value.hpp"
#include "organization/middleware.hpp"
#include "organization/models.hpp"
#include "rules/serializers.hpp"
#include "rules/services.hpp"
#include "server/models.hpp"

namespace kestrane::rules {

namespace views = framework::views;
namespace scope = framework::scope;
using json = nlohmann::json;

namespace {

// The caller's own rules, live and removed alike (the pages pick which): what the removal and
// its undo may touch, administrators included.
db::QueryCore own_rules(const http::Request& request, db::QueryCore rows) {
    auto user = organization::current_user(request, rows.database());
    rows.add(user ? db::Q("owner", db::Value(user->id))
                  : db::Q("id__in", std::vector<db::Value>{}));
    return rows;
}

bool owns(const http::Request& request, const Rule& rule) {
    auto user = organization::current_user(request);
    return user && user->id == rule.owner_id;
}

// Each row of `rows` as an object of `fields`, one statement.
json rows_of(const db::QueryCore& rows, const std::vector<std::string>& fields) {
    json out = json::array();
    for (const auto& row : rows.values(fields)) {
        json o = json::object();
        for (const auto& [name, value] : row) {
            if (db::is_null(value))
                o[name] = nullptr;
            else if (rows.meta().field_or_throw(name).is_text())
                o[name] = db::to_text(value);
            else
                o[name] = db::value_to_int(value);
        }
        out.push_back(std::move(o));
    }
    return out;
}

db::QueryCore live_in_scope(const http::Request& request, const db::ModelMeta& meta,
                            std::vector<std::string> order) {
    db::QueryCore q(meta, db::Database::get());
    if (meta.soft_delete()) q.add(db::Q(meta.soft_delete_field + "__isnull", db::Value(true)));
    q.set_order(std::move(order));
    return scope::apply(request, std::move(q));
}

}  // namespace

views::PageAddress undo_delete_rule() {
    return {.address = "undodeleterule/<int:pk>/", .route = "undodeleterule"};
}

// Inside the pages' declaration "Rule" names their rule type; the record is named in full.
RuleDeleteView::RuleDeleteView() : PagesOf<kestrane::rules::Rule>("rules/", "rule") {
    verbose_name = "rule";
    can_add = can_view = can_edit = false;
    addresses["delete"] = {.address = "removerule/<int:pk>/", .route = "removerule"};
    addresses["undo"] = undo_delete_rule();
    row_scope = own_rules;
    change_if(owns);
    remove_if(owns);
    on_remove([](http::Request&, kestrane::rules::Rule& rule) {
        rule.removalDate = db::now();
        db::save(rule, {.update_fields = {"removalDate"}});
    });
    on_restore([](http::Request&, kestrane::rules::Rule& rule) {
        rule.removalDate.reset();
        db::save(rule, {.update_fields = {"removalDate"}});
    });
    removed_text_of([](http::Request&, const kestrane::rules::Rule&, const std::string& undo) {
        return std::string(RULE_DELETED_TEXT) + "<a href=\"" +
               framework::templates::escape_html(undo) + "\" class=\"undo\">undo</a>)";
    });
    restored_text_of([](http::Request&, const kestrane::rules::Rule&) { return std::string(); });
    done_at([](const http::Request& r, const kestrane::rules::Rule&) {
        return views::go_back_target(r, RULES_ROUTE);
    });
}

http::Response rules_application(http::Request& request) {
    auto user = organization::current_user(request);
    if (!user) throw http::PermissionDenied("");
    json data = static_data_json();
    data["user"] = {{"id", user->id},
                    {"slug", user->slug},
                    {"username", user->username},
                    {"is_admin", user->is_admin()}};
    // The groups name the pickers' option groups; the recorders, cameras and users, which grow
    // with the fleet, the editor reads page by page from their REST lists.
    data["groups"] = rows_of(live_in_scope(request, organization::EnterpriseGroup::meta(), {"lft"}),
                             {"id", "name", "parent"});
    // The event types of every source, the same for everyone.
    json types = json::array();
    for (const auto& [id, name] : event::EventTypeIdToNameMap()) {
        types.push_back({{"id", id}, {"name", name}, {"admin", is_admin_event_type(id)}});
    }
    data["eventTypes"] = std::move(types);
    return request.app->render(request, "rules/rules.html", {{"rules_data", data.dump()}});
}

void install_pages(http::Application& app, const std::string& login_url) {
    for (const db::ModelMeta* m :
         {&organization::EnterpriseGroup::meta(), &server::Server::meta(), &camera::Camera::meta()})
        scope::require(*m, "the rules pages");
    auto pages = std::make_shared<RuleDeleteView>();
    pages->login_url = login_url;
    views::install(app, pages);
    auto& r = app.router();
    auto shell = http::login_required(rules_application, login_url);
    r.add("rules/", shell, RULES_ROUTE);
    r.add("editrule/<int:id>/", shell, "editrule");
    r.add("listrules/", shell, "listrules");
    r.add("groupIdServerCountMap/", http::login_required(group_id_to_server_count, login_url),
          "groupIdServerCountMap");
    r.add("serverIdCameraCountMap/", http::login_required(server_id_to_camera_count, login_url),
          "serverIdCameraCountMap");
}

}  // namespace kestrane::rules
