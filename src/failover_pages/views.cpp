// The failover pages, as declarations on the model-page layer: the group's list, detail, add,
// edit and delete pages are the generic ones over the group record; the pop-up, the failback,
// the refreshed parts and the dialog data are pages installed with them.
#include "failover_pages/views.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <set>

#include "failover/tables.hpp"
#include "failover_pages/data_restore.hpp"
#include "failover_pages/forms.hpp"
#include "framework/db/helpers.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/scope.hpp"
#include "framework/views/model_views.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"
#include "server/models.hpp"

namespace kestrane::failover {

namespace views = framework::views;
namespace scope = framework::scope;
namespace tables = framework::tables;
using db::Value;
using http::Request;
using http::Response;
using nlohmann::json;
using organization::EnterpriseUser;
using server::Server;

namespace {

constexpr long long kPerPage = 5;
constexpr const char* kWarned = "failover.warned";
constexpr const char* kCreated = "failover.created";
constexpr const char* kMembers = "failover.members";

struct Members {
    std::vector<std::int64_t> spares, protected_servers;
};

std::optional<EnterpriseUser> user_of(const Request& r) {
    return r.user ? organization::current_user(r) : std::nullopt;
}

bool root_admin(const Request& r) {
    auto u = user_of(r);
    return u && u->is_root_admin();
}

EnterpriseUser require_user(const Request& r) {
    auto u = user_of(r);
    if (!u) throw http::PermissionDenied("You must log in.");
    return *u;
}

std::optional<std::int64_t> int_param(const std::string& text) {
    return views::parse_pk(text);
}

// The live servers the user may see.
db::QuerySet<Server> visible_servers(const EnterpriseUser& user, db::Database& d) {
    return db::nondeleted<Server>(d).filter(organization::visible_servers_condition(user, "id", d));
}

std::vector<std::int64_t> ids_of(const json& value) {
    std::vector<std::int64_t> out;
    if (value.is_array())
        for (const auto& v : value)
            if (v.is_number_integer()) out.push_back(v.get<std::int64_t>());
    return out;
}

db::QuerySet<Server> in_status_order(db::QuerySet<Server> rows) {
    return rows.order_by(
        {"-serverStatus__isError", "-serverStatus__isWarning", "serverStatus__name", "name", "id"});
}

// Status and failover-status names by id (small fixed tables, one statement each).
std::map<std::int64_t, std::string> names_of(const db::ModelMeta& meta, db::Database& d) {
    std::map<std::int64_t, std::string> out;
    db::QueryCore q(meta, d);
    for (const auto& row : q.values({"id", "name"}))
        out[db::value_to_int(row[0].second)] = db::to_text(row[1].second);
    return out;
}

json server_json(const Server& s, const std::map<std::int64_t, std::string>& statuses,
                 const std::map<std::int64_t, std::string>& failover_statuses) {
    auto name = [](const auto& m, std::optional<std::int64_t> id) {
        if (!id) return std::string();
        auto it = m.find(*id);
        return it == m.end() ? std::string() : it->second;
    };
    return {{"id", s.id},
            {"name", s.name},
            {"slug", s.slug},
            {"address", s.address},
            {"serverStatus", name(statuses, s.serverStatus_id)},
            {"failoverStatus", name(failover_statuses, s.failoverStatus_id)},
            {"failoverStatus_id", s.failoverStatus_id ? json(*s.failoverStatus_id) : json()}};
}

const FailoverGroup& group_of(const void* record) {
    return *static_cast<const FailoverGroup*>(record);
}

std::optional<FailoverGroup> group_by_slug(const std::string& slug, db::Database& d) {
    return db::objects<FailoverGroup>(d).filter("slug", Value(slug)).order_by({"id"}).first();
}

json compatibility_issues(const EnterpriseUser& user, const FailoverGroup& g, db::Database& d) {
    auto issues = g.get_compatibility_issue_list_visible_to_user(user, d);
    std::vector<Value> ids;
    for (const auto& [spare, per_protected] : issues) {
        ids.emplace_back(spare);
        for (const auto& [p, list] : per_protected) ids.emplace_back(p);
    }
    std::map<std::int64_t, std::string> names;
    if (!ids.empty())
        for (const auto& row :
             db::objects<Server>(d).filter("id__in", std::move(ids)).values({"id", "name"}))
            names[db::value_to_int(row[0].second)] = db::to_text(row[1].second);
    json out = json::array();
    for (const auto& [spare, per_protected] : issues) {
        json servers = json::array();
        for (const auto& [p, list] : per_protected) {
            json entries = json::array();
            for (const auto& e : list) {
                if (e.issue)
                    entries.push_back({{"displayName", e.issue->displayName},
                                       {"description", e.issue->description}});
                else if (e.ownership)
                    entries.push_back(
                        {{"displayName", "Ownership"},
                         {"description", (e.ownership->server_id == p ? names[p] : names[spare]) +
                                             ": failover ownership conflict"}});
            }
            servers.push_back({{"name", names[p]}, {"issues", entries}});
        }
        out.push_back({{"spare", names[spare]}, {"servers", servers}});
    }
    return out;
}

json detail_context(Request& r, const FailoverGroup& g) {
    db::Database& d = db::Database::get();
    auto user = require_user(r);
    json vars = getfailoverservercontext(r, g.id);
    vars.update(getfailoversparecontext(r, g.id));
    vars["group"] = {{"id", g.id}, {"slug", g.slug}, {"name", g.name}};
    vars["deletable"] = g.is_deletable_by_user(user, d);
    vars["total_protected"] =
        db::objects<FailoverGroupServer>(d)
            .filter("failoverGroup", Value(g.id))
            .filter("server__in", db::select_of(db::nondeleted<Server>(d).core()))
            .count();
    vars["compatibility_issues"] = compatibility_issues(user, g, d);
    vars["is_root_admin"] = user.is_root_admin(d);
    vars["is_superuser"] = user.is_superuser;
    return vars;
}

// The group named by the address (slug), or 404.
FailoverGroup addressed_group(const Request& r) {
    auto it = r.params.find("slug");
    auto g = it == r.params.end() ? std::nullopt : group_by_slug(it->second, db::Database::get());
    if (!g) throw http::ObjectNotFound("Request failed: failover group not found.");
    return *g;
}

Response group_part(Request& r, const std::string& template_name) {
    auto g = addressed_group(r);
    return r.app->render(r, template_name, detail_context(r, g));
}

std::int64_t group_id_param(const Request& r) {
    auto id = int_param(r.GET.get_or("failovergroupid", ""));
    if (!id) throw http::NotFound("");
    return *id;
}

// ---- manual failover ----

// The pop-up's form: a spare for the protected server the request names, which it keeps.
struct FailoverForm : forms::Form {
    std::optional<Server> protected_server;
};

std::unique_ptr<FailoverForm> failover_form(Request& r, const FailoverGroup*) {
    auto user = require_user(r);
    auto form = std::make_unique<FailoverForm>();
    std::string id = r.GET.get_or("serverid", "");
    if (id.empty()) id = r.POST.get_or("server", "");
    if (auto pk = int_param(id))
        form->protected_server =
            visible_servers(user, db::Database::get()).filter("id", Value(*pk)).first();
    auto spares = std::make_shared<forms::ChoiceField>();
    spares->label = "Available spares";
    if (form->protected_server)
        spares->choice_list =
            manual_failover_spare_choices(user, form->protected_server->id, db::Database::get());
    form->add("failoverGroupSpare", spares);
    const bool known = form->protected_server.has_value();
    form->clean([known](forms::Form& f) {
        if (!known) f.add_error("", "Select a protected server.");
    });
    return form;
}

void failover_context(Request&, FailoverForm& form, json& vars) {
    const auto& s = form.protected_server;
    vars["server"] = s ? json{{"id", s->id}, {"name", s->name}, {"slug", s->slug}} : json();
}

// Schedules the failover of the form's server to its spare, or says why not.
json schedule_failover(Request&, FailoverForm& form, const FailoverGroup*) {
    db::Database& d = db::Database::get();
    const Server& protected_server = *form.protected_server;
    const std::int64_t spare_id = form.cleaned_data()["failoverGroupSpare"].get<std::int64_t>();
    auto spare = db::nondeleted<Server>(d).filter("id", Value(spare_id)).first();
    auto membership = db::objects<FailoverGroupServer>(d)
                          .filter("server", Value(protected_server.id))
                          .order_by({"id"})
                          .first();
    const std::int64_t not_supported = FAILOVER_STATUSES()["NotSupported"].id;
    auto supported = [&](const Server& s) { return s.failoverStatus_id != not_supported; };
    if (!spare || !membership || !supported(*spare) || !supported(protected_server))
        return {{"status", 0},
                {"message",
                 "The server or the spare does not support failover; nothing was scheduled"}};
    // A server or spare in a pairing already cannot take a second one.
    const bool paired = db::objects<FailedOverServer>(d)
                            .filter(db::Q("failoverGroupServer", Value(membership->id)) |
                                    db::Q("failoverGroupSpare", Value(spare_id)))
                            .exists();
    if (paired)
        return {{"status", 0}, {"message", "The server or the spare is already failed over"}};
    FailedOverServer pairing;
    pairing.failoverGroupServer_id = membership->id;
    pairing.failoverGroupSpare_id = spare_id;
    pairing.manualFailover = db::now();
    db::save(pairing);
    return {{"status", 1}, {"message", "Server failover successfully scheduled"}};
}

// ---- failback ----

views::ActionOutcome server_failback(Request& r) {
    db::Database& d = db::Database::get();
    auto user = require_user(r);
    auto s = visible_servers(user, d).filter("slug", Value(r.params["slug"])).first();
    if (!s) throw http::ObjectNotFound("Request failed: server not found.");
    auto status =
        db::objects<server::ServerStatus>(d).filter("id", Value(s->serverStatus_id)).first();
    if (status && status->isError)
        return views::ActionOutcome::refused("The server is in '" + status->name +
                                             "' status and cannot be failed back at this time");
    auto pairing = s->failed_over_server(d);
    if (!pairing)
        return views::ActionOutcome::refused(
            "The server has not failed over; nothing was scheduled");
    pairing->manualFailback = db::now();
    db::save(*pairing, {.update_fields = {"manualFailback"}});
    return views::ActionOutcome::success("Server Failback scheduled");
}

// ---- data-restore dialog ----

Response failover_log_page(Request& r) {
    if (!root_admin(r)) throw http::PermissionDenied("");
    db::QueryCore q(FailoverLog::meta(), db::Database::get());
    q.add(db::Q("slug", Value(r.params["slug"])));
    q = scope::apply(r, std::move(q));
    std::optional<FailoverLog> log;
    q.set_limit(1, 0);
    q.for_each_row([&](const std::vector<Value>& row) {
        FailoverLog l;
        db::fill_record(FailoverLog::meta(), &l, row);
        log = l;
    });
    if (!log) throw http::ObjectNotFound("Request failed: failover log not found.");
    json record = log->isActiveFailover ? add_failover_log_to_context(*log) : json::object();
    return r.app->render(r, "failover/datarestoredialogdata.html", {{"record", record}});
}

// ---- delete ----

// Deletes the group with its rows, or refuses (back to the group's page) while the user may not.
void remove_failover_group(Request& r, FailoverGroup& g) {
    auto user = require_user(r);
    if (!g.is_deletable_by_user(user)) {
        http::error(r, "Cannot delete group", "alert");
        throw views::Refusal("", r.app->reverse("failovergroup", {g.slug}));
    }
    try {
        db::delete_records(FailoverGroup::meta(), {g.id}, db::Database::get());
    } catch (const std::exception& e) {
        // A constraint the delete ran into: the refusal leaves the transaction, which rolls
        // back what the delete began.
        if (!dynamic_cast<const db::DatabaseError*>(&e) &&
            !dynamic_cast<const soci::soci_error*>(&e))
            throw;
        http::error(r, "Invalid Group", "alert");
        throw views::Refusal("", r.app->reverse("listfailovergroups"));
    }
}

// ---- the group form ----

std::shared_ptr<MultipleChoiceFieldWithValidation> server_field(
    std::string label, const std::vector<ServerChoiceGroup>& groups) {
    auto f = std::make_shared<MultipleChoiceFieldWithValidation>();
    f->label = std::move(label);
    f->required = false;
    for (const auto& g : groups)
        for (const auto& c : g.choices) f->choice_list.push_back(c);
    return f;
}

json choice_groups(const std::vector<ServerChoiceGroup>& groups) {
    json out = json::array();
    for (const auto& g : groups) {
        json choices = json::array();
        for (const auto& c : g.choices) choices.push_back({{"value", c.value}, {"label", c.label}});
        out.push_back({{"path", g.path}, {"choices", choices}});
    }
    return out;
}

std::shared_ptr<views::ModelPages> group_pages(const std::string& login_url) {
    auto p =
        std::make_shared<views::PagesOf<FailoverGroup>>("failovergroups/", "failovergroup", "name");
    p->login_url = login_url;
    p->verbose_name = "failover group";
    p->look_up_by("slug", "slug", "slug", [](const FailoverGroup& g) { return g.slug; });
    p->addresses = {{"list", {"failovergroups/", "listfailovergroups"}},
                    {"add", {"addfailovergroup/", "addfailovergroup"}},
                    {"detail", {"failovergroup/<slug:slug>/", "failovergroup"}},
                    {"edit", {"editfailovergroup/<slug:slug>/", "editfailovergroup"}},
                    {"delete", {"removefailovergroup/<slug:slug>/", "removefailovergroup"}}};
    p->not_found_text = "Request failed: failover group not found.";
    p->detail_fields = {"name", "timeoutInSeconds", "failbackOptions"};
    p->form.fields = {"name", "timeoutInSeconds"};
    p->labels = {{"timeoutInSeconds", "Timeout prior to automatic failover (in seconds)"},
                 {"failbackOptions", "Failback option"}};
    p->detail_template = "failover/failovergroup_detail.html";
    p->form_template = "failover/failovergroup_form.html";
    p->may_add = root_admin;
    p->may_change = [](const Request& r, const void*) { return root_admin(r); };
    p->bulk_delete = false;
    p->list = std::make_shared<framework::tables::ReportListView>(*failover_group_list());
    p->list->template_name = "failover/failovergroup_list.html";
    p->list->get_context_data = [](Request& r, json& vars) {
        vars["may_add_failover_group"] = root_admin(r);
    };
    p->on_form([](Request& r, forms::Form& form, const FailoverGroup* g) {
        db::Database& d = db::Database::get();
        auto spares = servers_with_groups(offered_spares(g, d), d);
        auto protected_servers = servers_with_groups(offered_protected(g, d), d);
        form.add("spare_servers", server_field("Spare Servers", spares));
        form.add("protected_servers", server_field("Protected Servers", protected_servers));
        if (g) {
            form.initial["spare_servers"] = preselected_spares(*g, d);
            form.initial["protected_servers"] = preselected_protected(*g, d);
        }
        forms::turn_autocomplete_off(form);
        r.attributes["failover.choices"] =
            json{{"spare_servers", choice_groups(spares)},
                 {"protected_servers", choice_groups(protected_servers)}};
    });
    p->context = [](Request& r, const void* record, json& vars) {
        if (!vars.contains("form")) {
            if (record) vars.update(detail_context(r, group_of(record)));
            return;
        }
        auto it = r.attributes.find("failover.choices");
        if (it == r.attributes.end()) return;
        const json choices = std::any_cast<json>(it->second);
        // The choices grouped by their group's path, marked as the bound form selects them.
        json selects = json::array();
        for (const auto& field : vars["form"].value("fields", json::array())) {
            const std::string name = field.value("name", "");
            if (!choices.contains(name)) continue;
            std::set<std::string> selected;
            for (const auto& c : field.value("choices", json::array()))
                if (c.value("selected", false)) selected.insert(c["value"].dump());
            json groups = choices[name];
            for (auto& g : groups)
                for (auto& c : g["choices"]) c["selected"] = selected.count(c["value"].dump()) > 0;
            selects.push_back(
                {{"name", name}, {"label", field.value("label", "")}, {"groups", groups}});
        }
        vars["server_selects"] = selects;
    };
    // The members are the form's own fields: checked here, kept for the save.
    p->on_clean([](Request& r, forms::Form& form, FailoverGroup&) {
        const auto& cd = form.cleaned_data();
        Members chosen{ids_of(cd.value("spare_servers", json::array())),
                       ids_of(cd.value("protected_servers", json::array()))};
        auto both = ids_in_both(chosen.spares, chosen.protected_servers);
        if (!both.empty()) form.add_error("", get_server_in_both_lists_error(both));
        r.attributes[kMembers] = std::move(chosen);
    });
    p->on_save([](Request& r, FailoverGroup& g, bool created) {
        auto chosen = std::any_cast<Members>(r.attributes.at(kMembers));
        auto result = save_failover_group(g, chosen.spares, chosen.protected_servers);
        for (const auto& w : result.warnings()) http::warning(r, w, "warning");
        r.attributes[kWarned] = !result.warnings().empty();
        r.attributes[kCreated] = created;
    });
    p->saved_text_of([](Request& r, const FailoverGroup&, bool created) -> std::string {
        if (auto it = r.attributes.find(kWarned);
            it != r.attributes.end() && std::any_cast<bool>(it->second))
            return "";
        return created ? "Failover group successfully added"
                       : "Failover group successfully updated";
    });
    // After adding, "another" leads to a new form; everything else to the list.
    p->done_url = [](const Request& r, const void*) {
        auto created = r.attributes.find(kCreated);
        if (created != r.attributes.end() && std::any_cast<bool>(created->second) &&
            !r.POST.get_or("another", "").empty())
            return r.app->reverse("addfailovergroup");
        return r.app->reverse("listfailovergroups");
    };
    p->on_remove(remove_failover_group);
    p->removed_text_of([](Request&, const FailoverGroup&, const std::string&) { return ""; });

    p->one_clicks = {{.address = "serverfailback/<slug:slug>/",
                      .route = "serverfailback",
                      .question = "Schedule the failback of this server?",
                      .button = "Fail back",
                      .superuser_only = false,
                      .may = root_admin,
                      .fallback_route = "listfailovergroups",
                      .json_reply = true,
                      .failure_text = "The failback could not be scheduled",
                      .act = server_failback}};
    p->extra_pages = {
        {.address = "failovercompatibilityissue_refresh/<slug:slug>/",
         .route = "failovercompatibilityissue_refresh",
         .handle =
             [](const views::ModelPages&, Request& r) {
                 return group_part(r, "failover/failovercompatibilityissue_refresh.html");
             }},
        {.address = "failoversparestatus_refresh/<slug:slug>/",
         .route = "failoversparestatus_refresh",
         .handle = [](const views::ModelPages&,
                      Request& r) { return group_part(r, "failover/sparestatus_refresh.html"); }},
        {.address = "refreshfailoverlog/<slug:slug>/",
         .route = "refreshfailoverlog",
         .handle = [](const views::ModelPages&, Request& r) { return failover_log_page(r); }},
        {.address = "failoverserverrefresh/",
         .route = "failoverserverrefresh",
         .handle =
             [](const views::ModelPages&, Request& r) {
                 return r.app->render(r, "failover/protectedtable.html",
                                      getfailoverservercontext(r, group_id_param(r)));
             }},
        {.address = "failoversparerefresh/",
         .route = "failoversparerefresh",
         .handle =
             [](const views::ModelPages&, Request& r) {
                 return r.app->render(r, "failover/sparetable.html",
                                      getfailoversparecontext(r, group_id_param(r)));
             }},
    };
    // The pop-up joins the pages above (it adds to their list, so it comes after it).
    p->popup<FailoverForm>("manualfailovercreate/", "manualfailover",
                           {.template_name = "server/serverfailover_form.html",
                            .form = failover_form,
                            .reply = schedule_failover,
                            .context = failover_context});
    return p;
}

}  // namespace

namespace {

// One side of a group (M: its protected or its spare member rows): the servers of it the viewer
// may see, in status order, and the request's page of them in their table form.
struct MemberPage {
    db::QuerySet<Server> rows;
    tables::PageSpan page;
    json list = json::array();
    std::map<std::int64_t, std::string> failover_statuses;
};

template <class M>
MemberPage member_page(Request& r, const EnterpriseUser& user, std::int64_t group_id,
                       db::Database& d) {
    MemberPage out{
        in_status_order(visible_servers(user, d).filter(
            "id__in",
            db::select_of(db::objects<M>(d).filter("failoverGroup", Value(group_id)).core(),
                          "server"))),
        {}};
    auto page = views::page_of(r, out.rows, {.per_page = kPerPage});
    out.page = page.span;
    const auto statuses = names_of(server::ServerStatus::meta(), d);
    out.failover_statuses = names_of(FailoverStatus::meta(), d);
    for (const auto& s : page.rows)
        out.list.push_back(server_json(s, statuses, out.failover_statuses));
    return out;
}

}  // namespace

json getfailoverservercontext(Request& r, std::int64_t group_id) {
    db::Database& d = db::Database::get();
    auto user = require_user(r);
    auto [rows, page, list, failover_statuses] =
        member_page<FailoverGroupServer>(r, user, group_id, d);
    return {{"is_superuser", user.is_superuser}, {"is_root_admin", user.is_root_admin(d)},
            {"protectedservers", list},          {"totalprotected", page.count},
            {"protectedstart", page.first()},    {"protectedend", page.last()},
            {"failovergroupid", group_id}};
}

json getfailoversparecontext(Request& r, std::int64_t group_id) {
    db::Database& d = db::Database::get();
    auto user = require_user(r);
    // Only the spares the viewer may see, as with the protected servers.
    auto [rows, page, list, failover_statuses] =
        member_page<FailoverGroupSpare>(r, user, group_id, d);
    // The first active log of each spare, read for all of them at once; only spares in a
    // failover have one.
    std::map<std::int64_t, json> restores;
    for (const auto& log : db::objects<FailoverLog>(d)
                               .filter("spareServer__in", db::select_of(rows.core()))
                               .filter("isActiveFailover", true)
                               .order_by({"id"})
                               .all())
        if (!restores.count(log.spareServer_id))
            restores[log.spareServer_id] = add_failover_log_to_context(log, d);
    json details = json::array();
    bool menu = false;
    for (const auto& s : rows.all()) {
        auto found = restores.find(s.id);
        json restore = found == restores.end() ? json::object() : found->second;
        menu = menu || restore.value("display_data_restore_menu", false);
        auto status = s.failoverStatus_id ? failover_statuses.find(*s.failoverStatus_id)
                                          : failover_statuses.end();
        details.push_back({{"name", s.name},
                           {"slug", s.slug},
                           {"status", status == failover_statuses.end() ? "" : status->second},
                           {"data_restore", restore}});
    }
    return {{"spares", list},
            {"totalspares", page.count},
            {"sparesstart", page.first()},
            {"sparesend", page.last()},
            {"failovergroupid", group_id},
            {"spare_details", details},
            {"display_data_restore_menu", menu}};
}

void declare_page_scopes() {
    register_models();
    scope::declare_unscoped(FailoverGroup::meta(),
                            "failover groups are site-wide settings; the recorders they list are "
                            "narrowed to the viewer's");
    organization::register_visibility(
        "failover.FailoverLog", [](const EnterpriseUser& user, db::Database& d) {
            return organization::visible_servers_condition(user, "protectedServer", d) &
                   organization::visible_servers_condition(user, "spareServer", d);
        });
    scope::declare(FailoverLog::meta(), organization::visible_rows());
}

void install_pages(http::Application& app, const std::string& login_url) {
    views::install(app, group_pages(login_url));
}

void declare_web(framework::App& a) {
    a.scopes = declare_page_scopes;
    a.pages = [](framework::SiteContext& site) { install_pages(site.app); };
    a.menu = {{.label = "Failover groups",
               .route = "listfailovergroups",
               .menu_item_id = "menu-failover-groups",
               .icon = "shield-check"}};
}

}  // namespace kestrane::failover
