/*
 * Backs the pages that schedule actions on one server or on many: it finds the servers and rows a
 * request may see, builds and validates the forms, stores a bulk run and words its reply, and
 * picks the page shown after a removal or undo. A bulk request reads a BulkServers snapshot, hands
 * it to the form, then goes through bind, is_valid, save and outcome_reply in that order. Choices
 * are resolved against the snapshot, not by new queries. The two hooks are process-wide state
 * behind one mutex. Forms keep a pointer to their request and must not outlive it.
 */
#include "server/scheduling_bases.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "framework/http/middleware.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"
#include "server/scheduling.hpp"
#include "server/views.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"

namespace kestrane::server {

namespace scope = framework::scope;
using db::Q;
using db::Value;
using http::Request;

namespace {

// One mutex guards both hook slots below. Being a function-local static, it is built on first use,
// so a setter called during another file's static initialization still finds it ready.
std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to the shared slot without locking; callers hold hooks_mutex() while they
// read or assign through it. The same goes for created_hook().
ServerPickerBuilder& picker_builder() {
    static ServerPickerBuilder b;
    return b;
}
ScheduledChildCreatedHook& created_hook() {
    static ScheduledChildCreatedHook h;
    return h;
}

std::optional<std::int64_t> id_of(const std::string& text) {
    // Eighteen digits fit in a 64-bit integer, so std::stoll cannot throw below. Signs, blanks and
    // a 19-digit text give no id, while "007" gives 7.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

std::string upcoming_list(const Request& r) {
    if (!r.app) return "/";
    try {
        return r.app->reverse(UPCOMING_SERVER_ACTIONS_ROUTE, {});
    } catch (const std::exception&) {
        // A route that cannot be reversed must not turn the redirect into an error, so the site
        // root stands in.
        return "/";
    }
}

// The path part of an address (no query or fragment).
std::string path_part(const std::string& address) {
    // Without "?" or "#" the search gives npos and the whole text is kept; "/a/b?x=1#top" gives
    // "/a/b".
    return address.substr(0, address.find_first_of("?#"));
}

// Whether `candidate` names this site's own host with an http(s) scheme.
std::optional<std::string> own_host_path(const Request& r, const std::string& candidate) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::string prefix = std::string(scheme) + r.host;
        if (r.host.empty() || candidate.rfind(prefix, 0) != 0) continue;
        std::string rest = candidate.substr(prefix.size());
        if (rest.empty()) return std::string("/");
        if (rest.front() == '/') return rest;
    }
    return std::nullopt;
}

}  // namespace

void set_server_picker_builder(ServerPickerBuilder builder) {
    std::lock_guard<std::mutex> lk(hooks_mutex());
    picker_builder() = std::move(builder);
}

void set_scheduled_action_created_hook(ScheduledChildCreatedHook hook) {
    std::lock_guard<std::mutex> lk(hooks_mutex());
    created_hook() = std::move(hook);
}

void scheduled_actions_created(const db::ModelMeta& kind, const std::vector<const void*>& rows) {
    if (rows.empty()) return;
    // The hook is copied under the lock and called after its release. The mutex is not recursive,
    // so a hook that calls a setter would otherwise deadlock, and a slow hook would hold up other
    // threads.
    ScheduledChildCreatedHook hook;
    {
        std::lock_guard<std::mutex> lk(hooks_mutex());
        hook = created_hook();
    }
    if (hook) hook(kind, rows);
}

// ---- recorders and rows ----

db::QuerySet<Server> visible_live_servers(const Request& request) {
    return scope::scoped(request, db::QuerySet<Server>().filter("removalDate__isnull", true));
}

Server get_scheduling_server(const Request& request, const std::string& id_text) {
    std::optional<Server> found;
    // A text that is no id skips the query and ends in the same log line and refusal as an id
    // outside the scope.
    if (auto id = id_of(id_text))
        found = visible_live_servers(request).filter("id", Value(*id)).first();
    if (!found) {
        views::page_logger(request)->error("{}{}", SERVER_NOT_VISIBLE_LOG_TEXT, id_text);
        throw http::PermissionDenied("");
    }
    return *found;
}

Server get_popup_server(const Request& request) {
    // A "serid" found in the query decides alone: if it is refused, the posted field is not tried.
    // With neither present the empty text reaches id_of, which yields no id.
    if (auto serid = request.GET.get("serid")) return get_scheduling_server(request, *serid);
    return get_scheduling_server(request, request.POST.get_or("server", ""));
}

std::shared_ptr<void> get_scheduled_action_from_slug(const Request& request,
                                                     const db::ModelMeta& child,
                                                     const std::string& slug) {
    std::shared_ptr<void> row;
    if (!slug.empty()) {
        db::QueryCore q(child, db::Database::get());
        // Both the child row and its action must be unremoved; either one being soft-deleted hides
        // the pair. An empty slug skips the query and is reported as not found.
        q.add(Q(child.soft_delete_field + "__isnull", Value(true)));
        q.add(Q("scheduledAction__removalDate__isnull", Value(true)));
        row = scope::scoped_one(request, std::move(q), "scheduledAction__slug", Value(slug));
    }
    if (!row) throw http::ObjectNotFound(scheduling::NO_MATCHING_ACTION_TEXT);
    return row;
}

std::string server_name_of(std::int64_t server_id) {
    // No request is involved, so the user's row scope does not narrow this lookup. Callers should
    // pass the id from a row they have already fetched within the scope.
    auto rows = db::objects<Server>().filter("id", Value(server_id)).core().values({"name"});
    return rows.empty() ? std::string() : db::to_text(rows.front().front().second);
}

// ---- the time rule ----

db::DateTime adjusted_time(std::optional<db::DateTime> given, std::chrono::seconds lead,
                           db::DateTime now) {
    // The helper takes time points in the system clock's own tick, so both inputs are cast to it
    // and the result is cast back to microseconds.
    std::optional<std::chrono::system_clock::time_point> g;
    if (given) g = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*given);
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        utils::get_adjusted_scheduled_date(
            g, lead, std::chrono::time_point_cast<std::chrono::system_clock::duration>(now)));
}

std::string message_time(db::DateTime t) {
    return scheduling::format_in_zone(t, settings::local_time_zone_name(), "%b %d, %Y, %I:%M %p");
}

// ---- form bases ----

ScheduledServerItemForm::ScheduledServerItemForm(const db::ModelMeta& child,
                                                 const forms::ModelFormOptions& fields,
                                                 const Request& request, Server server,
                                                 const void* instance)
    : ScheduledItemBaseForm(
          child, fields, organization::current_user(request),
          request.user ? std::optional<std::string>(request.user->username) : std::nullopt,
          instance, scheduling::site_time_zone(request)),
      request_(&request),
      server_(std::move(server)) {
    // The this-> is needed because the constructor parameter "fields" hides the method of that
    // name. The loop reaches only the fields present now; text fields a derived constructor adds
    // later do not get the attribute.
    for (const auto& [name, f] : this->fields())
        if (f->widget == forms::Widget::Text || f->widget == forms::Widget::Password)
            f->attrs["autocomplete"] = "off";
}

BulkServers BulkServers::of(Request& request) {
    BulkServers out;
    out.filtered_query = filtered_servers(request);
    // Cells are read by position, so the order of the names here must match the row[0] to row[2]
    // reads below. These Server objects carry only id, slug and name; other members keep their
    // defaults.
    for (const auto& row : out.filtered_query->values({"id", "slug", "name"})) {
        Server s;
        s.id = db::value_to_int(row[0].second);
        s.slug = db::to_text(row[1].second);
        s.name = db::to_text(row[2].second);
        // The slug is copied before the next line moves the server away.
        out.filtered_slugs.push_back(s.slug);
        out.filtered.push_back(std::move(s));
    }
    auto visible = visible_live_servers(request);
    out.visible = visible.order_by({"name", "id"}).all();
    db::QueryCore groups(organization::EnterpriseGroup::meta(), db::Database::get());
    // The visible servers' group ids go in as a subquery, so no id list is sent. Only groups that
    // directly hold a visible server are loaded, so a parent_id may name a group absent from the
    // map.
    groups.add(Q("id__in", db::select_of(visible.core(), "group")));
    for (const auto& row : groups.values({"id", "name", "parent"})) {
        organization::GroupParent g;
        g.name = db::to_text(row[1].second);
        if (!db::is_null(row[2].second)) g.parent_id = db::value_to_int(row[2].second);
        out.groups.emplace(db::value_to_int(row[0].second), std::move(g));
    }
    // Without a current user the list stays empty, and the bulk form then has no groups to expand.
    if (auto user = organization::current_user(request))
        out.visible_groups = organization::get_visible_groups(*user).all();
    return out;
}

ScheduledServerBulkItemBaseForm::ScheduledServerBulkItemBaseForm(
    std::int64_t update_type, const db::ModelMeta& child, const forms::ModelFormOptions& fields,
    Request& request, BulkServers servers)
    : ScheduledItemBaseForm(
          child, fields, organization::current_user(request),
          request.user ? std::optional<std::string>(request.user->username) : std::nullopt, nullptr,
          scheduling::site_time_zone(request)),
      type_(update_type),
      request_(&request),
      servers_(std::move(servers)) {
    // The kind's own "server" field makes way for the multiple picker added under the same name
    // further down.
    remove("server");
    std::set<std::int64_t> expanded;
    // The picker collapses groups from MAX_DISPLAYABLE_SELECT_OPTIONS recorders on; those
    // recorders stay choosable only when their groups are listed, so every group is.
    if (servers_.visible.size() >= static_cast<std::size_t>(utils::MAX_DISPLAYABLE_SELECT_OPTIONS))
        for (const auto& g : servers_.visible_groups) expanded.insert(g.id);
    // Copied under the lock and run outside it, as in scheduled_actions_created.
    ServerPickerBuilder builder;
    {
        std::lock_guard<std::mutex> lk(hooks_mutex());
        builder = picker_builder();
    }
    std::shared_ptr<forms::Field> picker;
    // The builder receives pointers to this local, to "expanded" and to members of the form. The
    // locals die with the constructor, so a builder must copy what its field needs later.
    auto user = this->user();
    if (builder && user && request.app)
        picker = builder({.user = &*user,
                          .visible_servers = &servers_.visible,
                          .groups = &servers_.groups,
                          .visible_groups = &servers_.visible_groups,
                          .expanded = &expanded,
                          .engine = &request.app->engine()});
    // Covers an unset builder, a request without user or app, and a builder that returned null.
    if (!picker) {
        auto flat = std::make_shared<forms::MultipleChoiceField>();
        for (const auto& s : servers_.visible) flat->choice_list.push_back({s.slug, s.name});
        picker = flat;
    }
    picker->label = SERVERS_TO_SCHEDULE_LABEL;
    // An empty choice is left to is_valid(), which reports it with its own text.
    picker->required = false;
    picker->attrs["data-itemcount"] = std::to_string(servers_.visible.size());
    json chosen = json::array();
    for (const auto& slug : servers_.filtered_slugs) chosen.push_back(slug);
    picker->initial = chosen;
    add("server", picker);
    initial["server"] = chosen;
    for (const auto& [name, f] : this->fields())
        if (f->widget == forms::Widget::Text || f->widget == forms::Widget::Password)
            f->attrs["autocomplete"] = "off";
}

std::vector<Server> ScheduledServerBulkItemBaseForm::selected_servers() const {
    const auto posted = raw("server");
    std::unordered_set<std::string> chosen(posted.begin(), posted.end());
    std::vector<Server> out;
    // Walking the visible servers instead of the posted slugs keeps name order, drops unknown
    // slugs and collapses repeats: posted b, x, b against visible a, b, c gives just b.
    for (const auto& s : servers_.visible)
        if (chosen.count(s.slug)) out.push_back(s);
    return out;
}

bool ScheduledServerBulkItemBaseForm::is_valid() {
    bool ok = ScheduledItemBaseForm::is_valid();
    // An unbound form has no choice to judge, so it gets no error. An error already on "server" is
    // kept alone, yet the form still fails.
    if (is_bound() && selected_servers().empty()) {
        if (!errors().count("server")) add_error("server", NO_SELECTED_SERVERS_TEXT);
        ok = false;
    }
    return ok;
}

BulkOutcome ScheduledServerBulkItemBaseForm::save() {
    BulkOutcome out;
    out.selected = selected_servers();
    db::atomic([&] {
        // Built once and copied into each item, so all actions of the run start from the same
        // values.
        const schedule::ScheduledAction action = action_template();
        std::vector<scheduling::BulkItem> items;
        std::vector<Server> scheduled;
        for (const auto& s : out.selected) {
            auto child = child_for(s);
            // A server that fails the kind's test is skipped without an error; it shows up later
            // as selected but not scheduled.
            if (!child) continue;
            items.push_back({s.id, std::move(child), action});
            // Kept beside items because that vector is moved into the bulk run.
            scheduled.push_back(s);
        }
        std::vector<std::shared_ptr<void>> rows;
        if (!items.empty())
            rows =
                scheduling::BulkCreateScheduledActions(type_, std::move(items), bulk_runner).run();
        // Runs even when no server passed, so an override must accept an empty list. An exception
        // here leaves the transaction block before out.scheduled is set.
        after_insert(rows);
        out.scheduled = std::move(scheduled);
    });
    return out;
}

json ScheduledServerBulkItemBaseForm::outcome_reply(const BulkOutcome& outcome) const {
    json reply = {{"form_is_valid", 1}};
    std::unordered_set<std::int64_t> done;
    for (const auto& s : outcome.scheduled) done.insert(s.id);
    std::vector<const Server*> failed;
    for (const auto& s : outcome.selected)
        if (!done.count(s.id)) failed.push_back(&s);
    // Must be tested first: with nothing selected the failed list is empty too, and the next
    // branch would report success.
    if (outcome.selected.empty()) {
        reply["status"] = -1;
        reply["message"] = NO_SERVER_SELECTED_TEXT;
    } else if (failed.empty()) {
        reply["status"] = 1;
        reply["message"] = success_message();
    } else if (failed.size() == outcome.selected.size()) {
        reply["status"] = -1;
        reply["message"] = all_failed_message();
    } else {
        std::string names;
        // Three failures of six read "A, B, C"; five of six read "5 out of 6 servers".
        if (failed.size() > 4) {
            names = std::to_string(failed.size()) + " out of " +
                    std::to_string(outcome.selected.size()) + " servers";
        } else {
            for (const auto* s : failed) names += (names.empty() ? "" : ", ") + s->name;
        }
        std::string text = partial_message();
        // Only the first "{}" is replaced, and a text without one is sent unchanged.
        const auto at = text.find("{}");
        if (at != std::string::npos) text.replace(at, 2, names);
        reply["status"] = 0;
        reply["message"] = text;
    }
    return reply;
}

// ---- the popup protocol ----

json SchedulingPopupResponseMixin::form_invalid(Request& request, const std::string& template_name,
                                                const json& vars) {
    return {{"status", 0}, {"html", request.app->render_to_string(request, template_name, vars)}};
}

json SchedulingPopupResponseMixin::bulk_form_invalid(Request& request,
                                                     const std::string& template_name,
                                                     const json& vars) {
    return {{"form_is_valid", 0},
            {"html", request.app->render_to_string(request, template_name, vars)}};
}

json server_form_vars(forms::Form& form, const Server* server) {
    // The "server" key is present even without a server, as null, which is what the bulk popup
    // passes.
    json vars = {{"form", form.to_template()},
                 {"is_bound", form.is_bound()},
                 {"max_displayable_select_options", utils::MAX_DISPLAYABLE_SELECT_OPTIONS},
                 {"server", nullptr}};
    if (server)
        vars["server"] = {{"id", server->id}, {"slug", server->slug}, {"name", server->name}};
    return vars;
}

// ---- after removal and undo ----

std::string scheduled_action_return_target(const Request& request, const std::string& detail_path,
                                           const std::string& remove_route, RemovalReturn policy) {
    const std::string fallback = upcoming_list(request);
    // Undo goes through the same function, but only a removal must avoid the detail page, since
    // the removed row can no longer be shown there.
    const bool removal = request.route_name == remove_route;
    auto accepted = [&](const std::string& candidate) -> std::optional<std::string> {
        if (candidate.empty()) return std::nullopt;
        std::string address = candidate;
        if (policy == RemovalReturn::R3)
            if (auto own = own_host_path(request, candidate)) address = *own;
        // An empty result marks a refused address, which is why the fallback passed in is empty.
        const std::string safe = http::safe_redirect_target(address, "");
        if (safe.empty()) return std::nullopt;
        // The query is ignored in this comparison: with detail path "/u/a", a return to
        // "/u/a?tab=2" is refused as well.
        if (removal && !detail_path.empty() && path_part(safe) == detail_path) return std::nullopt;
        return safe;
    };
    // A refused "next" from the query falls through to the posted one.
    if (policy == RemovalReturn::R3 && removal)
        if (auto next = request.GET.get("next"))
            if (auto ok = accepted(*next)) return *ok;
    std::string candidate = request.POST.get_or("next", "");
    // The Referer is read only when no "next" was posted. A posted one that is refused later leads
    // to the upcoming list, not to the Referer.
    if (candidate.empty()) {
        auto referer = request.headers.find("referer");
        if (referer != request.headers.end()) candidate = referer->second;
    }
    // The confirmation page itself is no page to go back to.
    if (!candidate.empty() && path_part(candidate) == request.path) candidate.clear();
    if (auto ok = accepted(candidate)) return *ok;
    return fallback;
}

void declare_scheduled_item_scopes() {
    // Scoped lookups of child rows, such as get_scheduled_action_from_slug, rely on these
    // declarations, so they belong before the first request.
    for (const auto* m : get_all_scheduling_models())
        scope::declare(*m, organization::visible_rows());
}

}  // namespace kestrane::server
