/*
 * Builds, filters, removes and restores the table of scheduled actions on servers, and puts its
 * four pages on the router. One query yields the rows; the computed columns are looked up in
 * batches by action id, because server names and details sit in child tables that point back
 * through scheduledAction. The list view is built once and shared: the partial page copies it, the
 * bulk removal holds it, and the undo runs its filters again so that it restores only rows the
 * list would keep.
 */
#include "server/upcoming.hpp"

#include <algorithm>
#include <set>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/value.hpp"
#include "organization/middleware.hpp"
#include "organization/static_data.hpp"
#include "schedule/models.hpp"
#include "server/forms.hpp"
#include "server/scheduling.hpp"
#include "server/scheduling_bases.hpp"
#include "server/tables.hpp"

namespace kestrane::server {

namespace tables = framework::tables;
namespace scope = framework::scope;
using db::Q;
using db::Value;
using http::Request;
using schedule::ScheduledAction;

namespace {

// Wraps the plain type ids as database values for the __in filters. The list and the undo both
// call it, so they agree on which kinds belong here.
std::vector<Value> kind_ids() {
    std::vector<Value> out;
    for (auto id : schedule::SERVER_UPDATE_TYPE_IDS) out.emplace_back(id);
    return out;
}

// Takes the name of the removal column from the model's own metadata, so one helper serves every
// kind in tie_breakers. A null in that column marks a live row.
db::QueryCore live_children(const db::ModelMeta& meta) {
    db::QueryCore q(meta, db::Database::get());
    q.add(Q(meta.soft_delete_field + "__isnull", Value(true)));
    return q;
}

// The kinds whose recorder names break ties of status and time, in their order.
const std::vector<std::pair<std::string, const db::ModelMeta*>>& tie_breakers() {
    // Each name is used twice and must match: upcoming_server_actions attaches a sort value under
    // it, and the list view's ordering sorts by it. Reading both from this table keeps them in
    // step.
    static const std::vector<std::pair<std::string, const db::ModelMeta*>> k = {
        {"update_server_name", &ServerScheduledUpdate::meta()},
        {"change_server_name", &ScheduledConfigChange::meta()},
        {"maintenance_server_name", &ScheduledMaintenance::meta()},
        {"auth_server_name", &ScheduledEnhancedAuth::meta()}};
    return k;
}

// The actions (of `rows`'s kinds) that have a child of any kind matching `condition`.
Q any_child(const std::function<void(const db::ModelMeta&, db::QueryCore&)>& condition,
            const std::vector<const db::ModelMeta*>& kinds) {
    // The condition runs inside this call, once per kind, so callers may pass lambdas that capture
    // their locals by reference.
    Q out;
    bool first = true;
    for (const auto* meta : kinds) {
        db::QueryCore c(*meta, db::Database::get());
        condition(*meta, c);
        Q one("id__in", db::select_of(c, "scheduledAction"));
        // The first kind replaces the default Q instead of being joined to it, so the result does
        // not depend on how an empty Q behaves in an OR. For kinds A and B the outcome is "id
        // among A's actions, or id among B's".
        out = first ? one : (out | one);
        first = false;
    }
    return out;
}

// Route names for one kind of action, each reversed with the action's slug. They point at string
// literals, so the pointers stay valid for the whole run.
struct LinkRoutes {
    const char* edit;
    const char* remove;
};
const std::map<std::int64_t, LinkRoutes>& link_routes() {
    // A type without an entry gets no links at all, because upcoming_action_links returns empty
    // text when its lookup fails. The order inside each pair is edit first, then remove.
    static const std::map<std::int64_t, LinkRoutes> m = {
        {schedule::UpdateTypes::ServerVersionUpdate,
         {"editscheduledversionupdate", "unscheduleupdate"}},
        {schedule::UpdateTypes::ServerConfigChange,
         {"editscheduledconfigchange", "removescheduledconfigchange"}},
        {schedule::UpdateTypes::ServerConfigSave,
         {"editscheduledconfigsave", "removescheduledconfigsave"}},
        {schedule::UpdateTypes::ServerMaintenance,
         {"editscheduledmaintenancechange", "removescheduledmaintenancechange"}},
        {schedule::UpdateTypes::ServerEnhancedAuth,
         {"editscheduledenhancedauth", "removescheduledenhancedauth"}}};
    return m;
}

// Needs r.app to be set, which upcoming_action_links checks first. Only the address is escaped;
// icon and title go in as given, so pass literals as the callers here do.
std::string link(const Request& r, const char* route, const std::string& slug, const char* icon,
                 const char* title) {
    // A route that cannot be reversed costs one icon and not the whole page: the exception stops
    // here and the link is left out.
    try {
        return "<a href=\"" + framework::templates::escape_html(r.app->reverse(route, {slug})) +
               "\" title=\"" + title + "\"><i class=\"bi bi-" + icon + " action-icon\"></i></a>";
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

// Starts from live actions of the server kinds, then lets scope::apply narrow them for the
// request. The filters chosen by the user are not applied at this point; the list view adds those
// itself.
db::QueryCore upcoming_server_actions(Request& request) {
    db::QueryCore rows(ScheduledAction::meta(), db::Database::get());
    rows.add(Q("removalDate__isnull", Value(true)));
    rows.add(Q("updateType__in", kind_ids()));
    rows = scope::apply(request, std::move(rows));
    // Each tie-breaker is a correlated subquery on a child table, so sorting by server name does
    // not join the children to the outer query and cannot multiply its rows. Only live children
    // supply a name.
    for (const auto& [name, meta] : tie_breakers())
        rows.add_order_value(
            name, db::correlated_select(live_children(*meta), "scheduledAction", "server__name"));
    return rows;
}

// Runs one query per kind, however many keys there are. An action with no child in these tables
// gets no entry, so a reader of the map must allow for a missing key.
std::map<std::int64_t, Value> upcoming_server_names(const std::vector<std::int64_t>& keys) {
    std::map<std::int64_t, Value> out;
    std::vector<Value> ids(keys.begin(), keys.end());
    for (const auto* meta : get_all_scheduling_models()) {
        db::QueryCore c(*meta, db::Database::get());
        c.add(Q("scheduledAction__in", ids));
        // Values come back in the order asked for: row[0] is the action id and row[1] the name. If
        // an action turns up more than once, emplace keeps the first name found.
        for (const auto& row : c.values({"scheduledAction", "server__name"}))
            out.emplace(db::value_to_int(row[0].second), row[1].second);
    }
    return out;
}

std::map<std::int64_t, Value> upcoming_details(const std::vector<std::int64_t>& keys) {
    std::map<std::int64_t, Value> out;
    std::vector<Value> ids(keys.begin(), keys.end());
    // Pairs each kind with the column that describes it. Maintenance and enhanced authentication
    // are not listed, so an action with only such a child has no entry in the result.
    const std::vector<std::pair<const db::ModelMeta*, std::string>> sources = {
        {&ServerScheduledUpdate::meta(), "serverVersion__name"},
        {&ScheduledConfigChange::meta(), "config__name"},
        {&ScheduledConfigSave::meta(), "name"}};
    for (const auto& [meta, path] : sources) {
        db::QueryCore c(*meta, db::Database::get());
        c.add(Q("scheduledAction__in", ids));
        for (const auto& row : c.values({"scheduledAction", path}))
            out.emplace(db::value_to_int(row[0].second), row[1].second);
    }
    return out;
}

// Starts from "allowed" and records only refusals, so a superuser gets 1 for each key unless an
// enhanced-authentication child says otherwise. Without a user, or for one who is not a superuser,
// the map is empty and holds no zeros.
std::map<std::int64_t, Value> upcoming_link_rights(const std::vector<std::int64_t>& keys,
                                                   const Request& r) {
    std::map<std::int64_t, Value> out;
    auto user = organization::current_user(r);
    if (!user || !user->is_superuser) return out;
    // The enhanced-authentication kind needs the Full Admin role as the user's first membership
    // in the recorder's own group (user_is_full_server_admin): the memberships are read once.
    std::map<std::int64_t, std::int64_t> first_roles;
    // Reading in id order makes emplace keep the oldest id per group. If memberships 3 and 9 both
    // belong to group 7, the role of 3 decides, even when 9 holds FullAdmin. Without the ordering,
    // the deciding role would depend on the order the database happened to use.
    for (const auto& m : db::objects<organization::Membership>()
                             .filter("user", Value(user->id))
                             .order_by({"id"})
                             .all())
        first_roles.emplace(m.group_id, m.userRole_id);
    std::vector<Value> ids(keys.begin(), keys.end());
    std::set<std::int64_t> refused;
    db::QueryCore auth(ScheduledEnhancedAuth::meta(), db::Database::get());
    auth.add(Q("scheduledAction__in", ids));
    // Having no membership in the server's own group counts as a refusal, just like holding a
    // different role there.
    for (const auto& row : auth.values({"scheduledAction", "server__group"})) {
        const auto role = first_roles.find(db::value_to_int(row[1].second));
        if (role == first_roles.end() || role->second != organization::UserRoles::FullAdmin)
            refused.insert(db::value_to_int(row[0].second));
    }
    for (auto k : keys) out[k] = Value(static_cast<std::int64_t>(refused.count(k) ? 0 : 1));
    return out;
}

// Expects the row to carry the computed action_link value beside slug, updateType and status.
// Anything but 1 there ends the work early, so the user's right is settled before kind and status
// are looked at.
std::string upcoming_action_links(const db::Row& row, const Request& r) {
    if (!r.app || !r.user || !r.user->is_superuser) return "";
    if (db::value_to_int(tables::row_value(row, "action_link")) != 1) return "";
    const std::string slug = db::to_text(tables::row_value(row, "slug"));
    const auto type = db::value_to_int(tables::row_value(row, "updateType"));
    const auto status = db::value_to_int(tables::row_value(row, "status"));
    auto routes = link_routes().find(type);
    if (routes == link_routes().end()) return "";
    const auto among = [status](const std::vector<std::int64_t>& statuses) {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    };
    // Deletable is the outer condition: a status that is editable but not deletable gets neither
    // icon. A status in both lists gets Remove first, then Edit.
    if (!among(schedule::DELETABLE_ACTION_STATUSES)) return "";
    std::string out = link(r, routes->second.remove, slug, "trash", "Remove");
    if (among(schedule::EDITABLE_ACTION_STATUSES))
        out += "&nbsp;" + link(r, routes->second.edit, slug, "pencil", "Edit");
    return out;
}

tables::PreferenceFormSpec UpcomingServerActionsForm() {
    return tables::BaseListPreferencesForm();
}

std::shared_ptr<tables::ReportListView> UpcomingServerActionsListview() {
    // The lambda fills the view on the first call and the static keeps it; the language makes
    // concurrent first callers wait until it is ready. Later calls share the same object, so
    // handlers must not alter it.
    static const auto list = [] {
        auto l = std::make_shared<tables::ReportListView>();
        l->preferences = upcoming_server_actions_list_preferences();
        l->form_class = UpcomingServerActionsForm();
        l->context_object_name = "upcoming_server_actions";
        l->success_url = UPCOMING_SERVER_ACTIONS_ROUTE;
        l->template_name = "server/upcomingserveractions_list.html";
        l->include_user = true;
        l->ordering = {"status", "scheduledTime"};
        for (const auto& [name, meta] : tie_breakers()) l->ordering.push_back(name);
        l->get_queryset = [](Request& r) { return upcoming_server_actions(r); };
        l->get_context_data = [](Request& r, json& vars) {
            vars["may_remove"] = r.user && r.user->is_superuser;
        };
        const auto kinds = get_all_scheduling_models();
        // The outer closure copies kinds because it outlives this setup block; a reference would
        // dangle once the view is returned.
        l->filter_kwargs["server_name"] = [kinds](const std::string&, const std::string& v) {
            return any_child(
                [&](const db::ModelMeta&, db::QueryCore& c) {
                    c.add(Q("server__name__icontains", Value(v)));
                },
                kinds);
        };
        l->filter_kwargs["details"] = [](const std::string&, const std::string& v) {
            // Each kind keeps its detail in a different column, and the kinds are told apart by
            // the address of their metadata, which relies on meta() returning one object per
            // model. The final else stands for ScheduledConfigSave, the one remaining kind in the
            // list passed below.
            return any_child(
                [&](const db::ModelMeta& meta, db::QueryCore& c) {
                    if (&meta == &ServerScheduledUpdate::meta())
                        c.add(Q("serverVersion__name__icontains", Value(v)));
                    else if (&meta == &ScheduledConfigChange::meta())
                        c.add(Q("config__name__icontains", Value(v)));
                    else
                        c.add(Q("name__icontains", Value(v)));
                },
                {&ServerScheduledUpdate::meta(), &ScheduledConfigChange::meta(),
                 &ScheduledConfigSave::meta()});
        };
        return l;
    }();
    return list;
}

namespace {

// Restores, among what the request sees, the actions of the per-recorder kinds removed within
// the second named by "removalDate" (and their children removed then); nothing for a missing or
// malformed time. Returns the number of actions restored.
long long undo_bulk_removal(Request& r) {
    // A time in the address wins over one in the posted form.
    const std::string text = r.GET.get_or("removalDate", r.POST.get_or("removalDate", ""));
    if (text.empty()) return 0;
    db::DateTime from;
    try {
        from = db::parse_datetime(text);
    } catch (const std::exception&) {
        return 0;
    }
    // Both ends of the window are included: 10:00:05 covers removals from 10:00:05.000 up to and
    // including 10:00:06.000.
    const db::DateTime to = from + std::chrono::seconds(1);
    auto user = organization::current_user(r);
    if (!user) return 0;
    long long restored = 0;
    // Actions and children come back in one transaction, so a failure part way cannot restore one
    // without the other. An early return from the block leaves the count at 0.
    db::atomic([&] {
        db::QueryCore actions(ScheduledAction::meta(), db::Database::get());
        actions.add(Q("updateType__in", kind_ids()));
        actions.add(Q("removalDate__gte", Value(from)));
        actions.add(Q("removalDate__lte", Value(to)));
        // Their children of a visible live recorder, removed in that same window.
        actions.add(any_child(
            [&](const db::ModelMeta&, db::QueryCore& c) {
                c.add(Q("removalDate__gte", Value(from)));
                c.add(Q("removalDate__lte", Value(to)));
                c.add(Q("server__in", db::select_of(visible_live_servers(r).core())));
            },
            get_all_scheduling_models()));
        // Only those the list's filters (the address's, else the stored ones) keep.
        const auto& list = UpcomingServerActionsListview();
        actions = list->filterdata(r.GET, std::move(actions), list->user_list_preferences(r));
        std::vector<Value> ids;
        // The ids must be read before anything is updated. The query finds actions through the
        // removal time of their children, so once those times are cleared it would no longer
        // match.
        for (const auto& row : actions.values({"id"})) ids.push_back(row[0].second);
        if (ids.empty()) return;
        for (const auto* meta : get_all_scheduling_models()) {
            // The window is tested again on the children, so a child removed at some other time
            // stays removed even though its action comes back.
            db::QueryCore c(*meta, db::Database::get());
            c.add(Q("scheduledAction__in", ids));
            c.add(Q("removalDate__gte", Value(from)));
            c.add(Q("removalDate__lte", Value(to)));
            c.update({{"removalDate", Value()}});
        }
        db::QueryCore back(ScheduledAction::meta(), db::Database::get());
        back.add(Q("id__in", ids));
        restored = back.update({{"removalDate", Value()}});
    });
    return restored;
}

}  // namespace

std::shared_ptr<tables::ReportListView> UpcomingServerActionsRefresh() {
    static const auto refresh = [] {
        // Copies the finished view and swaps only the template, so query, filters and ordering
        // match the full page while the list keeps its own template.
        auto r = std::make_shared<tables::ReportListView>(*UpcomingServerActionsListview());
        r->template_name = "server/upcomingserveractions_refresh.html";
        return r;
    }();
    return refresh;
}

std::shared_ptr<tables::BulkDeleteView> ServerScheduledActionsBulkDeleteView() {
    static const auto remove = [] {
        auto v = std::make_shared<tables::BulkDeleteView>();
        v->list = UpcomingServerActionsListview();
        v->undelete_url = UPCOMING_BULK_UNDO_ROUTE;
        v->bulk_delete = [](const http::AuthUser& who, db::QueryCore& rows) {
            // Bulk deletion takes the database record of the user, so the signed-in name is looked
            // up first. The rows are passed on as a subquery on id and are not loaded here.
            auto user =
                db::objects<organization::EnterpriseUser>().get("username", Value(who.username));
            auto chosen = db::QuerySet<ScheduledAction>().filter(Q("id__in", db::select_of(rows)));
            return schedule::bulk_delete(user, chosen);
        };
        return v;
    }();
    return remove;
}

views::OneClickAction ServerScheduledActionsUndoBulkDeleteView() {
    return {.address = "undobulkremoveserverupcomingactions/",
            .route = UPCOMING_BULK_UNDO_ROUTE,
            .question = "Restore the scheduled actions removed at this time?",
            .button = "Restore",
            .title = "Undo removal",
            .superuser_only = true,
            .fallback_route = UPCOMING_SERVER_ACTIONS_ROUTE,
            .go_back = false,
            .act = [](Request& r) {
                // Restoring nothing still counts as success, with an empty message; a count of 3
                // gives "Successfully restored 3 item(s)".
                const long long n = undo_bulk_removal(r);
                return views::ActionOutcome::success(
                    n ? "Successfully restored " + std::to_string(n) + " item(s)" : "");
            }};
}

void install_upcoming_actions_pages(http::Application& app) {
    auto list = UpcomingServerActionsListview();
    auto refresh = UpcomingServerActionsRefresh();
    auto remove = ServerScheduledActionsBulkDeleteView();
    auto& router = app.router();
    // The handlers hold their shared pointers by value, so each view lives at least as long as its
    // route.
    router.add("upcomingserveractionslist/",
               http::login_required([list](Request& r) { return list->handle(r); }),
               UPCOMING_SERVER_ACTIONS_ROUTE);
    router.add("upcomingserveractionsrefresh/", http::login_required([refresh](Request& r) {
                   // Other methods are turned away with 405 before the copied list view sees the
                   // request.
                   if (r.method != "GET") throw http::HttpError(405, "");
                   return refresh->handle(r);
               }),
               UPCOMING_SERVER_ACTIONS_REFRESH_ROUTE);
    router.add("bulkremoveserveraupcomingactions/",
               http::super_required([remove](Request& r) { return remove->handle(r); }),
               UPCOMING_BULK_REMOVE_ROUTE);
    const auto undo = ServerScheduledActionsUndoBulkDeleteView();
    // The handler keeps its own copy of the description, since the local one ends with this
    // function.
    router.add(
        undo.address, [undo](Request& r) { return views::one_click(r, undo); }, undo.route);
}

}  // namespace kestrane::server
