// What the pages of every scheduled server action kind share (version update, configuration
// change and save, maintenance mode, enhanced authentication): the lookup of the recorder a
// popup schedules on, the form bases of one recorder and of many, the popup create, edit and
// bulk bases declared on the kind's scheduling pages, the time rule, the bulk outcome and the
// page a removal or an undo goes back to.
//
// Declarations are made at start-up and shared read-only by the request threads afterwards; a
// form belongs to one request and is not copyable. The two hooks are filled once at start-up by
// the modules above this one (the grouped picker, the administrative events) and read by every
// request thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"
#include "framework/templates/engine.hpp"
#include "framework/views/model_views.hpp"
#include "organization/models.hpp"
#include "scheduling/bulk.hpp"
#include "scheduling/forms.hpp"
#include "scheduling/views.hpp"
#include "server/models.hpp"

namespace kestrane::server {

namespace http = framework::http;
namespace views = framework::views;
namespace forms = framework::forms;
using json = nlohmann::json;

inline constexpr int SUCCESS_JSON_STATUS = 1;
inline constexpr const char* UPCOMING_SERVER_ACTIONS_ROUTE = "upcomingserveractionslist";
inline constexpr const char* SERVER_NOT_VISIBLE_LOG_TEXT =
    "User does not have permission to view server with id ";
inline constexpr const char* NO_SELECTED_SERVERS_TEXT = "No selected servers to schedule.";
inline constexpr const char* NO_SERVER_SELECTED_TEXT = "No server selected";
inline constexpr const char* SERVERS_TO_SCHEDULE_LABEL = "Servers to schedule";

// ---- hooks filled by the modules above ----

// What the grouped server picker of a bulk form is built from.
struct ServerPickerInput {
    const organization::EnterpriseUser* user = nullptr;
    const std::vector<Server>* visible_servers = nullptr;  // by name
    const std::map<std::int64_t, organization::GroupParent>* groups = nullptr;
    const std::vector<organization::EnterpriseGroup>* visible_groups = nullptr;
    const std::set<std::int64_t>* expanded = nullptr;  // the groups listing their servers
    const framework::templates::Engine* engine = nullptr;
};
// Builds the "server" field of a bulk form (the grouped multi-select of the rule pages). Unset:
// a plain multiple choice of every visible server's slug.
using ServerPickerBuilder = std::function<std::shared_ptr<forms::Field>(const ServerPickerInput&)>;
void set_server_picker_builder(ServerPickerBuilder builder);
// Called once with the child rows a bulk form inserted (bulk inserts send no save
// notifications), in insertion order and in the bulk run's transaction, for the kinds that
// announce their rows (version updates).
using ScheduledChildCreatedHook =
    std::function<void(const db::ModelMeta& kind, const std::vector<const void*>& rows)>;
void set_scheduled_action_created_hook(ScheduledChildCreatedHook hook);
// Calls the hook with the rows (nothing when unset or for no rows).
void scheduled_actions_created(const db::ModelMeta& kind, const std::vector<const void*>& rows);

// ---- recorders and rows ----

// The live recorders of the request's scope (the recorder's declared row scope).
db::QuerySet<Server> visible_live_servers(const http::Request& request);
// The visible live recorder whose id is `id_text`; otherwise logs SERVER_NOT_VISIBLE_LOG_TEXT
// and the id as an error and throws http::PermissionDenied (403).
Server get_scheduling_server(const http::Request& request, const std::string& id_text);
// The recorder of a create popup: "serid" of the query, else the posted "server" field; refused
// as get_scheduling_server refuses (no id at all is refused too).
Server get_popup_server(const http::Request& request);

// The live child row of Child in the request's scope whose action has `slug` and is live;
// otherwise throws http::ObjectNotFound with scheduling::NO_MATCHING_ACTION_TEXT.
std::shared_ptr<void> get_scheduled_action_from_slug(const http::Request& request,
                                                     const db::ModelMeta& child,
                                                     const std::string& slug);
template <class Child>
Child get_scheduled_action_from_slug(const http::Request& request, const std::string& slug) {
    auto row = get_scheduled_action_from_slug(request, Child::meta(), slug);
    return *static_cast<const Child*>(row.get());
}

// The name of the recorder of that id (empty when there is none).
std::string server_name_of(std::int64_t server_id);

// ---- the time rule ----

// The later of `given` and now plus `lead`; now plus `lead` without `given`.
db::DateTime adjusted_time(std::optional<db::DateTime> given, std::chrono::seconds lead,
                           db::DateTime now = db::now());

// The scheduled time in the site's local zone as messages write it ("Jan 05, 2027, 02:30 PM").
std::string message_time(db::DateTime t);

// ---- form bases ----

// The form base of one recorder's popup and edit pages: the scheduling fields, then the kind's
// fields; the requesting user and user name, the recorder and, when editing, the child row.
class ScheduledServerItemForm : public scheduling::ScheduledItemBaseForm {
  public:
    ScheduledServerItemForm(const db::ModelMeta& child, const forms::ModelFormOptions& fields,
                            const http::Request& request, Server server,
                            const void* instance = nullptr);
    virtual ~ScheduledServerItemForm() = default;

    // Stores the row (a new action and child, or the edited ones) and returns the popup's
    // confirmation reply {"status": 1, "message": ...}.
    virtual json get_valid_json_response() = 0;
    // Extra page variables of the kind (the popup, edit and full pages).
    virtual void add_context(json& vars) const { (void)vars; }

    const Server& server() const { return server_; }
    const http::Request& request() const { return *request_; }

  private:
    const http::Request* request_;
    Server server_;
};

// The recorders a bulk popup works on: those the server list shows with the filters the user
// came with (in list order), and every visible live recorder with its group (by name), read once.
struct BulkServers {
    std::optional<db::QueryCore> filtered_query;  // the list's query itself
    std::vector<std::string> filtered_slugs;
    std::vector<Server> filtered;
    std::vector<Server> visible;
    std::map<std::int64_t, organization::GroupParent> groups;
    std::vector<organization::EnterpriseGroup> visible_groups;
    // Reads them for the request: the list's query, then the visible recorders with their
    // groups, a fixed number of statements whatever the fleet.
    static BulkServers of(http::Request& request);
};

// The result of a bulk run: the recorders chosen and those scheduled, in name order.
struct BulkOutcome {
    std::vector<Server> selected;
    std::vector<Server> scheduled;
};

// The base of every bulk form: "server" (label SERVERS_TO_SCHEDULE_LABEL, not required, the
// grouped picker over the visible recorders, the filtered ones preselected; every group listed
// from MAX_DISPLAYABLE_SELECT_OPTIONS visible recorders on, so that the collapsing picker still
// offers every recorder), the scheduling fields and the kind's fields.
class ScheduledServerBulkItemBaseForm : public scheduling::ScheduledItemBaseForm {
  public:
    ScheduledServerBulkItemBaseForm(std::int64_t update_type, const db::ModelMeta& child,
                                    const forms::ModelFormOptions& fields, http::Request& request,
                                    BulkServers servers);
    virtual ~ScheduledServerBulkItemBaseForm() = default;

    // The base validation, then NO_SELECTED_SERVERS_TEXT on "server" when no visible recorder's
    // slug was chosen.
    bool is_valid();

    // After a valid bind, in one transaction: an action and a child row for every chosen
    // recorder that passes the kind's test (child_for), a fixed number of statements per chunk
    // of scheduling::BULK_CHUNK_SIZE recorders; nothing stays of a run that fails. Returns the
    // chosen and the scheduled recorders.
    BulkOutcome save();

    // The popup's reply after save(): {"form_is_valid": 1, "status", "message"} by the outcome
    // (NO_SERVER_SELECTED_TEXT; the success text; the all-failed text; the partial text whose
    // "{}" names the failed recorders, or counts them when more than four failed).
    json outcome_reply(const BulkOutcome& outcome) const;

    // The kind's texts.
    virtual std::string success_message() const = 0;
    virtual std::string all_failed_message() const = 0;
    virtual std::string partial_message() const = 0;  // with "{}"
    // Extra page variables of the kind.
    virtual void add_context(json& vars) const { (void)vars; }

    const BulkServers& servers() const { return servers_; }
    const http::Request& request() const { return *request_; }
    // The chosen recorders (visible ones whose slug was posted), by name.
    std::vector<Server> selected_servers() const;

    // Runs each chunk of the bulk run (tests use it to fail a run part way); default direct.
    scheduling::BulkCreateScheduledActions::Runner bulk_runner;

  protected:
    // The child row template of `server` (a record of the kind's model), or null when the
    // recorder does not pass the kind's test.
    virtual std::shared_ptr<void> child_for(const Server& server) = 0;
    // The template action of the run (type, time, notes, user name, recurrence).
    virtual schedule::ScheduledAction action_template() const = 0;
    // After the child rows are inserted, in the run's transaction.
    virtual void after_insert(const std::vector<std::shared_ptr<void>>& rows) { (void)rows; }

  private:
    std::int64_t type_;
    http::Request* request_;
    BulkServers servers_;
};

// ---- the popup protocol ----

// The replies of the scheduling popups.
struct SchedulingPopupResponseMixin {
    // {"status": 0, "html": the popup with the form and its errors}.
    static json form_invalid(http::Request& request, const std::string& template_name,
                             const json& vars);
    // {"form_is_valid": 0, "html": ...} of the bulk popups and of full pages that answer JSON.
    static json bulk_form_invalid(http::Request& request, const std::string& template_name,
                                  const json& vars);
};

// The variables every scheduling form page gets: "form", "is_bound", "server" (id, slug, name),
// "max_displayable_select_options".
json server_form_vars(forms::Form& form, const Server* server);

// ---- page bases ----

// The create popup of one recorder at `address` (route `route`, superusers): the recorder of
// get_popup_server (403 and the log line otherwise), the form for it, the popup protocol (the
// form's get_valid_json_response when valid), the context of server_form_vars and the form's.
template <class Child, class Form>
struct ServerSchedulingCreateViewBase {
    std::string address, route, template_name;
    std::function<std::unique_ptr<Form>(http::Request&, const Server&)> form;

    void install_on(views::PagesOf<Child>& pages) const {
        auto make = form;
        pages.template popup<Form>(
            address, route,
            {.template_name = template_name,
             .form = [make](http::Request& r,
                            const Child*) { return make(r, get_popup_server(r)); },
             .reply = [](http::Request&, Form& f,
                         const Child*) { return f.get_valid_json_response(); },
             .context =
                 [](http::Request&, Form& f, json& vars) {
                     json own = server_form_vars(f, &f.server());
                     own.erase("form");
                     for (auto& [k, v] : own.items()) vars[k] = v;
                     f.add_context(vars);
                 }});
    }
};

// The edit pages of a kind: the full page at `address` (route `route`, template
// `template_name`) and the popup at `popup_address` (route `popup_route`); both over the live
// child row in the request's scope whose action has the slug of the address (404 with
// scheduling::NO_MATCHING_ACTION_TEXT otherwise), its recorder visible. The popup answers by the
// popup protocol. The full page re-renders an invalid form and, for a valid one, leaves
// `success_text` and goes to the row's detail page (`detail_route`); with `answers_json` it
// answers like the popup instead ({"form_is_valid": 0, "html"} for an invalid form).
template <class Child, class Form>
struct ServerSchedulingUpdateViewBase {
    std::string address, route, template_name;
    std::string popup_address, popup_route, popup_template;
    std::string detail_route;
    std::string success_text;
    bool answers_json = false;
    std::function<std::unique_ptr<Form>(http::Request&, const Child&, const Server&)> form;

    static Server server_of(const http::Request& r, const Child& row) {
        auto s = visible_live_servers(r).filter("id", db::Value(row.server_id)).first();
        if (!s) throw http::ObjectNotFound(scheduling::NO_MATCHING_ACTION_TEXT);
        return *s;
    }

    void install_on(views::PagesOf<Child>& pages) const {
        auto make = form;
        if (!popup_address.empty())
            pages.template popup<Form>(
                popup_address, popup_route,
                {.template_name = popup_template,
                 .editing = true,
                 .form = [make](http::Request& r,
                                const Child* row) { return make(r, *row, server_of(r, *row)); },
                 .reply = [](http::Request&, Form& f,
                             const Child*) { return f.get_valid_json_response(); },
                 .context =
                     [](http::Request&, Form& f, json& vars) {
                         json own = server_form_vars(f, &f.server());
                         own.erase("form");
                         for (auto& [k, v] : own.items()) vars[k] = v;
                         f.add_context(vars);
                     }});
        if (address.empty()) return;
        const auto self = *this;
        pages.extra_pages.push_back(
            {.address = address,
             .route = route,
             .superuser_only = true,
             .handle = [self, make](const views::ModelPages& p, http::Request& r) {
                 auto record = get_scheduled_action_from_slug(
                     r, Child::meta(),
                     r.params.count(p.lookup_param) ? r.params.at(p.lookup_param) : std::string());
                 const Child& row = *static_cast<const Child*>(record.get());
                 std::unique_ptr<Form> f = make(r, row, server_of(r, row));
                 auto vars = [&] {
                     json v = server_form_vars(*f, &f->server());
                     v["object"] = framework::forms::record_values(Child::meta(), &row);
                     f->add_context(v);
                     return v;
                 };
                 if (r.method == "POST") {
                     f->bind(r.POST.items());
                     if (f->is_valid()) {
                         json reply = f->get_valid_json_response();
                         if (self.answers_json) return http::Response::json(reply);
                         if (!self.success_text.empty()) http::success(r, self.success_text);
                         const std::string slug = p.key ? p.key(&row) : std::string();
                         return http::Response::redirect(r.app->reverse(self.detail_route, {slug}));
                     }
                     if (self.answers_json)
                         return http::Response::json(
                             SchedulingPopupResponseMixin::bulk_form_invalid(r, self.template_name,
                                                                             vars()));
                 }
                 return r.app->render(r, self.template_name, vars());
             }});
    }
};

// The bulk popup of a kind at `address` (route `route`, superusers whom `may` lets, 403 for the
// others): GET renders the form over BulkServers::of the request; a POST binds it and answers
// {"form_is_valid": 0, "html"} for an invalid form, else saves and answers the outcome. The
// popup's variables: server_form_vars, "bulk_edit" true, "servers" (the filtered recorders),
// "visible_servers" (their number), and the form's own.
template <class Form>
struct BasePopupBulkCreateView {
    std::string address, route, template_name;
    std::function<bool(const http::Request&)> may;
    std::function<std::unique_ptr<Form>(http::Request&, BulkServers)> form;

    views::ExtraPage page() const {
        const auto self = *this;
        return {
            .address = address,
            .route = route,
            .superuser_only = true,
            .handle = [self](const views::ModelPages&, http::Request& r) {
                if (self.may && !self.may(r)) throw http::PermissionDenied("");
                std::unique_ptr<Form> f = self.form(r, BulkServers::of(r));
                auto vars = [&] {
                    json v = server_form_vars(*f, nullptr);
                    v["bulk_edit"] = true;
                    json servers = json::array();
                    for (const auto& s : f->servers().filtered)
                        servers.push_back({{"id", s.id}, {"slug", s.slug}, {"name", s.name}});
                    v["servers"] = std::move(servers);
                    v["visible_servers"] = f->servers().visible.size();
                    f->add_context(v);
                    return v;
                };
                if (r.method == "POST") {
                    f->bind(r.POST.items());
                    if (!f->is_valid())
                        return http::Response::json(SchedulingPopupResponseMixin::bulk_form_invalid(
                            r, self.template_name, vars()));
                    return http::Response::json(f->outcome_reply(f->save()));
                }
                return r.app->render(r, self.template_name, vars());
            }};
    }
};

// ---- after removal and undo ----

// How a kind goes back after a removal: R1 a relative reference only; R3 also the request's own
// host and a "next" parameter first. Every policy accepts only addresses of this site (a Referer
// of another site would make the removal an open redirect), so R2 is R1.
enum class RemovalReturn { R1, R2, R3 };

// Where a removal (route `remove_route`) or an undo of the row goes: the posted "next" of the
// confirmation, else the Referer; the upcoming actions list when that is missing, is the
// removed action's own detail page (`detail_path`), or is not an address the policy accepts.
std::string scheduled_action_return_target(const http::Request& request,
                                           const std::string& detail_path,
                                           const std::string& remove_route,
                                           RemovalReturn policy = RemovalReturn::R1);

// The `done` of scheduling::scheduling_pages for a kind whose detail route is `detail_route`.
template <class Child>
std::function<std::string(const http::Request&, const Child&)> return_after_removal(
    std::string detail_route, std::string remove_route, RemovalReturn policy = RemovalReturn::R1) {
    return [detail_route, remove_route, policy](const http::Request& r, const Child& row) {
        std::string detail;
        try {
            detail =
                r.app->reverse(detail_route, {scheduling::detail::slug_of(Child::meta(), &row)});
        } catch (const std::exception&) {
        }
        return scheduled_action_return_target(r, detail, remove_route, policy);
    };
}

// The detail, remove and undo pages of a kind (scheduling::scheduling_pages with the return
// rule above).
// The detail page gets "server_name" too, and what `extra` adds.
template <class Child>
views::PagesOf<Child> SchedulingBaseDetailView(
    const scheduling::SchedulingPageNames& names, RemovalReturn policy = RemovalReturn::R1,
    std::function<void(http::Request&, const Child&, json&)> extra = {}) {
    auto p = scheduling::scheduling_pages<Child>(
        names, return_after_removal<Child>(names.detail.route, names.remove.route, policy));
    auto base = p.context;
    p.context = [base, extra](http::Request& r, const void* x, json& vars) {
        if (base) base(r, x, vars);
        if (!x) return;
        const Child& row = *static_cast<const Child*>(x);
        vars["server_name"] = server_name_of(row.server_id);
        if (extra) extra(r, row, vars);
    };
    return p;
}

// Declares the row scope of the five kinds: a child row is seen with its recorder.
void declare_scheduled_item_scopes();

}  // namespace kestrane::server
