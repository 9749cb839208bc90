// The failover pages, as declarations on the model-page layer: the group's list, detail, add,
// edit and delete pages are the generic ones over the group record; the pop-up, the failback,
// the refreshed parts and the dialog data are pages installed with them.
#include "failover_pages/views.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "failover/tables.hpp"
#include "failover_pages/data_restore.hpp"
#include "failover_pages/forms.hpp"
#include "framework/db/helpers.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/records.hpp"
#include "framework/views/model_views.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"
#include "server/failover_log_api.hpp"
#include "server/models.hpp"
#include "server/views.hpp"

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

// Rows on one page of the protected and spare tables, both on the detail page and when a table is
// refreshed. Six servers give "1 to 5 of 6" and then "6 to 6 of 6".
constexpr long long kPerPage = 5;
// Keys under which the form's hooks leave values on the request for each other: the cleaning step
// stores the members, the saving step reads them and stores the other two, and the message and
// redirect steps read those.
constexpr const char* kWarned = "failover.warned";
constexpr const char* kCreated = "failover.created";
constexpr const char* kMembers = "failover.members";

// The chosen server ids on their way from the cleaning step to the saving step. They travel in a
// std::any, so the reader has to cast to exactly this type.
struct Members {
    std::vector<std::int64_t> spares, protected_servers;
};

// The gate for adding, editing, failback and the data-restore data. A request without a logged-in
// user gives false, so it can be asked before anyone has logged in.
bool root_admin(const Request& r) {
    auto u = organization::current_user(r);
    return u && organization::is_root_admin(*u);
}

// Reads ids from cleaned form data and skips what does not fit: a value that is no array gives an
// empty list, and [3, "x", 7] gives 3 and 7. Order and duplicates are kept.
std::vector<std::int64_t> ids_of(const json& value) {
    std::vector<std::int64_t> out;
    if (value.is_array())
        for (const auto& v : value)
            if (v.is_number_integer()) out.push_back(v.get<std::int64_t>());
    return out;
}

// Servers in error come first, then those with a warning, then the rest by status name and server
// name. The id at the end settles ties, so rows with equal names keep one order and do not jump
// between pages.
db::QuerySet<Server> in_status_order(db::QuerySet<Server> rows) {
    return rows.order_by(
        {"-serverStatus__isError", "-serverStatus__isWarning", "serverStatus__name", "name", "id"});
}

// Turns the issues this user may see into nested JSON: a spare, the protected servers it has
// trouble with, and the entries for each. The ids are gathered first so that one query reads all
// names, where a lookup per server would cost a query each.
json compatibility_issues(const EnterpriseUser& user, const FailoverGroup& g, db::Database& d) {
    auto issues = g.get_compatibility_issue_list_visible_to_user(user, d);
    // An id can occur more than once, as a protected server may have issues with several spares.
    // That is harmless in an "in" filter.
    std::vector<Value> ids;
    for (const auto& [spare, per_protected] : issues) {
        ids.emplace_back(spare);
        for (const auto& [p, list] : per_protected) ids.emplace_back(p);
    }
    std::map<std::int64_t, std::string> names;
    // Without issues there is nothing to look up, and the query is left out.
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
                // An entry shows its compatibility issue if it has one and otherwise its ownership
                // conflict; an entry with neither is dropped. The ownership text names the
                // protected server when the conflict is recorded for it, and the spare in other
                // cases.
                if (e.issue)
                    entries.push_back({{"displayName", e.issue->displayName},
                                       {"description", e.issue->description}});
                else if (e.ownership)
                    entries.push_back(
                        {{"displayName", "Ownership"},
                         {"description", (e.ownership->server_id == p ? names[p] : names[spare]) +
                                             ": failover ownership conflict"}});
            }
            // A server whose name was not found appears with an empty name, because the map's
            // index operator adds a missing key.
            servers.push_back({{"name", names[p]}, {"issues", entries}});
        }
        out.push_back({{"spare", names[spare]}, {"servers", servers}});
    }
    return out;
}

// Collects what the detail page shows. The two table contexts come first and the group's own keys
// are laid over them, so a key set further down wins over one of the same name.
json detail_context(Request& r, const FailoverGroup& g) {
    db::Database& d = db::Database::get();
    auto user = organization::acting_user(r);
    json vars = getfailoverservercontext(r, g.id);
    vars.update(getfailoversparecontext(r, g.id));
    vars["group"] = {{"id", g.id}, {"slug", g.slug}, {"name", g.name}};
    vars["deletable"] = g.is_deletable_by_user(user, d);
    // Counts all live protected servers of the group, whoever is looking. The similar
    // "totalprotected" from the table's context counts those the viewer may see, so the two can
    // differ: 6 here and 0 there for a user of a subgroup.
    vars["total_protected"] =
        db::objects<FailoverGroupServer>(d)
            .filter("failoverGroup", Value(g.id))
            .filter("server__in", db::select_of(db::nondeleted<Server>(d).core()))
            .count();
    vars["compatibility_issues"] = compatibility_issues(user, g, d);
    vars["is_root_admin"] = organization::is_root_admin(user, d);
    vars["is_superuser"] = user.is_superuser;
    return vars;
}

// ---- failback ----

views::ActionOutcome server_failback(Request& r) {
    db::Database& d = db::Database::get();
    // The lookup is limited to live servers within the viewer's scope, so a removed server, a
    // foreign one and an unknown slug all end in the same "not found".
    auto s = scope::scoped_one(r, db::nondeleted<Server>(d), "slug", Value(r.params["slug"]));
    if (!s) throw http::ObjectNotFound("Request failed: server not found.");
    auto status =
        db::objects<server::ServerStatus>(d).filter("id", Value(s->serverStatus_id)).first();
    // The status is checked before the pairing, so a server in error gets this message even if it
    // never failed over. A server whose status row is missing counts as not being in error.
    if (status && status->isError)
        return views::ActionOutcome::refused("The server is in '" + status->name +
                                             "' status and cannot be failed back at this time");
    auto pairing = s->failed_over_server(d);
    if (!pairing)
        return views::ActionOutcome::refused(
            "The server has not failed over; nothing was scheduled");
    // Scheduling means recording the time on the pairing. Only this field is written, so changes
    // made to the rest of the row since it was read are not overwritten.
    pairing->manualFailback = db::now();
    db::save(*pairing, {.update_fields = {"manualFailback"}});
    return views::ActionOutcome::success("Server Failback scheduled");
}

// ---- delete ----

// Deletes the group with its rows, or refuses (back to the group's page) while the user may not.
void remove_failover_group(Request& r, FailoverGroup& g) {
    // Checked at the moment of deletion, since a live server may have joined the group after the
    // question was shown.
    if (!g.is_deletable_by_user(organization::acting_user(r))) {
        // The text goes into the request's messages and the refusal itself is left empty, so the
        // user reads it once, on the page the refusal leads to.
        http::error(r, "Cannot delete group", "alert");
        throw views::Refusal("", r.app->reverse("failovergroup", {g.slug}));
    }
    // Both the framework's own database error and one straight from SOCI count as a failed delete
    // and become a message. Anything else is thrown on unchanged.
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

std::shared_ptr<views::ModelPages> group_pages(const std::string& login_url) {
    auto p =
        std::make_shared<views::PagesOf<FailoverGroup>>("failovergroups/", "failovergroup", "name");
    p->login_url = login_url;
    p->verbose_name = "failover group";
    // Pages find a group by the slug in their address, and links are built from the same field.
    p->look_up_by("slug", "slug", "slug", [](const FailoverGroup& g) { return g.slug; });
    // Every entry pairs an address with its route name. The redirects, the menu and the failback's
    // fallback use these names, so a renamed route has to be renamed there as well.
    p->addresses = {{"list", {"failovergroups/", "listfailovergroups"}},
                    {"add", {"addfailovergroup/", "addfailovergroup"}},
                    {"detail", {"failovergroup/<slug:slug>/", "failovergroup"}},
                    {"edit", {"editfailovergroup/<slug:slug>/", "editfailovergroup"}},
                    {"delete", {"removefailovergroup/<slug:slug>/", "removefailovergroup"}}};
    p->not_found_text = "Request failed: failover group not found.";
    p->detail_fields = {"name", "timeoutInSeconds", "failbackOptions"};
    // These are the fields stored on the group itself. The two server lists are added by the form
    // hook below because they live in member tables.
    p->form.fields = {"name", "timeoutInSeconds"};
    p->labels = {{"timeoutInSeconds", "Timeout prior to automatic failover (in seconds)"},
                 {"failbackOptions", "Failback option"}};
    p->detail_template = "failover/failovergroup_detail.html";
    p->form_template = "failover/failovergroup_form.html";
    // Adding and changing follow the same rule, given once for the add page and once for existing
    // groups.
    p->may_add = root_admin;
    p->change_if([](const Request& r, const FailoverGroup&) { return root_admin(r); });
    p->bulk_delete = false;
    // Works on a copy of the shared list view, so the template and the context set here do not
    // change the view for its other users.
    p->list = std::make_shared<framework::tables::ReportListView>(*failover_group_list());
    p->list->template_name = "failover/failovergroup_list.html";
    p->list->get_context_data = [](Request& r, json& vars) {
        vars["may_add_failover_group"] = root_admin(r);
    };
    // Runs for the add form, where the group is null, and for the edit form. The offered servers
    // are read once per side and serve both the field and the grouped choices, so the two cannot
    // disagree.
    p->on_form([](Request& r, forms::Form& form, const FailoverGroup* g) {
        db::Database& d = db::Database::get();
        auto spares = servers_with_groups(offered_spares(g, d), d);
        auto protected_servers = servers_with_groups(offered_protected(g, d), d);
        form.add("spare_servers", server_field("Spare Servers", spares));
        form.add("protected_servers", server_field("Protected Servers", protected_servers));
        // Without a group there are no members to preselect.
        if (g) {
            form.initial["spare_servers"] = preselected_spares(*g, d);
            form.initial["protected_servers"] = preselected_protected(*g, d);
        }
        forms::turn_autocomplete_off(form);
        // The choices with their group headings are kept on the request, to be picked up by the
        // page hook once the form has been bound.
        r.attributes["failover.choices"] =
            json{{"spare_servers", choice_groups(spares)},
                 {"protected_servers", choice_groups(protected_servers)}};
    });
    p->on_page([](Request& r, const FailoverGroup* g, json& vars) {
        // A page without a form gets the detail context, provided there is a group. A page with a
        // form goes on to lay out the two selects.
        if (!vars.contains("form")) {
            if (g) vars.update(detail_context(r, *g));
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
            // The selection is taken from the form and not from the stored members, so a refused
            // form keeps what the user had chosen. Values are compared as JSON text, which tells
            // the number 5 from the string "5"; both sides must use the same type.
            std::set<std::string> selected;
            for (const auto& c : field.value("choices", json::array()))
                if (c.value("selected", false)) selected.insert(c["value"].dump());
            // Marks a copy, as the stored choices are shared by both fields and stay unmarked.
            json groups = choices[name];
            for (auto& g : groups)
                for (auto& c : g["choices"]) c["selected"] = selected.count(c["value"].dump()) > 0;
            selects.push_back(
                {{"name", name}, {"label", field.value("label", "")}, {"groups", groups}});
        }
        vars["server_selects"] = selects;
    });
    // The members are the form's own fields: checked here, kept for the save.
    p->on_clean([](Request& r, forms::Form& form, FailoverGroup&) {
        const auto& cd = form.cleaned_data();
        Members chosen{ids_of(cd.value("spare_servers", json::array())),
                       ids_of(cd.value("protected_servers", json::array()))};
        // A server cannot stand in for itself. The error concerns both lists, so it is added
        // without a field name and appears for the form as a whole.
        auto both = ids_in_both(chosen.spares, chosen.protected_servers);
        if (!both.empty()) form.add_error("", get_server_in_both_lists_error(both));
        r.attributes[kMembers] = std::move(chosen);
    });
    p->on_save([](Request& r, FailoverGroup& g, bool created) {
        // Relies on the cleaning step having run on the same request; without its entry at()
        // throws.
        auto chosen = std::any_cast<Members>(r.attributes.at(kMembers));
        // Servers with a conflicting address are left out and reported as warnings while the group
        // is still saved. The flag stored below then keeps the success message away.
        auto result = save_failover_group(g, chosen.spares, chosen.protected_servers);
        for (const auto& w : result.warnings()) http::warning(r, w, "warning");
        r.attributes[kWarned] = !result.warnings().empty();
        r.attributes[kCreated] = created;
    });
    p->saved_text_of([](Request& r, const FailoverGroup&, bool created) -> std::string {
        // An empty text means no success message, so the warnings stand alone.
        if (auto it = r.attributes.find(kWarned);
            it != r.attributes.end() && std::any_cast<bool>(it->second))
            return "";
        return created ? "Failover group successfully added"
                       : "Failover group successfully updated";
    });
    // After adding, "another" leads to a new form; everything else to the list.
    p->done_at([](const Request& r, const FailoverGroup&) {
        // The created flag is needed here because "another" counts after adding only; an edit that
        // posts it still leads to the list.
        auto created = r.attributes.find(kCreated);
        if (created != r.attributes.end() && std::any_cast<bool>(created->second) &&
            !r.POST.get_or("another", "").empty())
            return r.app->reverse("addfailovergroup");
        return r.app->reverse("listfailovergroups");
    });
    p->on_remove(remove_failover_group);
    // Deleting is not followed by a message of its own.
    p->removed_text_of([](Request&, const FailoverGroup&, const std::string&) { return ""; });

    // A GET asks the question and a POST runs the action, whose outcome is returned as JSON with a
    // status and a message. Access rests on root_admin, since superuser_only is off and would also
    // let in superusers of subgroups.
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
    // The detail page's parts, refreshed in place: by the group's slug with the page's context,
    // or by its key with the table's own; the data-restore dialog's data by the log's slug.
    p->add_part({.address = "failovercompatibilityissue_refresh/<slug:slug>/",
                 .route = "failovercompatibilityissue_refresh",
                 .template_name = "failover/failovercompatibilityissue_refresh.html"});
    // Has no context of its own, so it is filled from the page hook and gets the same values as
    // the full detail page.
    p->add_part({.address = "failoversparestatus_refresh/<slug:slug>/",
                 .route = "failoversparestatus_refresh",
                 .template_name = "failover/sparestatus_refresh.html"});
    // Supplies the table's own context, so turning a page does not also work out the compatibility
    // issues and the spares. The group's key comes from the query string.
    p->add_part({.address = "failoverserverrefresh/",
                 .route = "failoverserverrefresh",
                 .template_name = "failover/protectedtable.html",
                 .key_param = "failovergroupid",
                 .context = [](Request& r, const FailoverGroup& g) {
                     return getfailoverservercontext(r, g.id);
                 }});
    p->add_part({.address = "failoversparerefresh/",
                 .route = "failoversparerefresh",
                 .template_name = "failover/sparetable.html",
                 .key_param = "failovergroupid",
                 .context = [](Request& r, const FailoverGroup& g) {
                     return getfailoversparecontext(r, g.id);
                 }});
    // Looks up a failover log instead of a group and so brings its own access rule and its own
    // "not found" text. An inactive log gives an empty record and not an error, which lets an open
    // dialog notice that the restore has ended.
    p->add_part<FailoverLog>({.address = "refreshfailoverlog/<slug:slug>/",
                              .route = "refreshfailoverlog",
                              .template_name = "failover/datarestoredialogdata.html",
                              .may = root_admin,
                              .context =
                                  [](Request&, const FailoverLog& log) {
                                      return json{{"record", log.isActiveFailover
                                                                 ? add_failover_log_to_context(log)
                                                                 : json::object()}};
                                  },
                              .lookup = "slug",
                              .lookup_param = "slug",
                              .not_found_text = "Request failed: failover log not found."});
    // The pop-up joins the pages above (it adds to their list, so it comes after it).
    p->popup<ManualFailoverForm>(
        "manualfailovercreate/", "manualfailover",
        {.template_name = "server/serverfailover_form.html",
         .form = [](Request& r, const FailoverGroup*) { return manual_failover_form(r); },
         .reply = [](Request&, ManualFailoverForm& form,
                     const FailoverGroup*) { return schedule_manual_failover(form); },
         .context = [](Request&, ManualFailoverForm& form,
                       json& vars) { vars["server"] = form.server_json(); }});
    return p;
}

}  // namespace

namespace {

// One side of a group (M: its protected or its spare member rows): the servers of it the viewer
// may see, in status order.
template <class M>
db::QuerySet<Server> members(Request& r, std::int64_t group_id) {
    db::Database& d = db::Database::get();
    // Scope and removal are applied to the servers, and the membership is a subselect on the
    // member table's "server" column. The whole choice stays one statement and can itself be
    // nested in others.
    return in_status_order(
        scope::scoped(r, db::nondeleted<Server>(d))
            .filter("id__in",
                    db::select_of(db::objects<M>(d).filter("failoverGroup", Value(group_id)).core(),
                                  "server")));
}

// A member server as the tables show it, the names of its statuses read with it.
const std::vector<views::RowField> kServerFields = {{"id"},
                                                    {"name"},
                                                    {"slug"},
                                                    {"address"},
                                                    {"serverStatus", "serverStatus__name", ""},
                                                    {"failoverStatus", "failoverStatus__name", ""},
                                                    {"failoverStatus_id", "failoverStatus"}};

}  // namespace

// One page of the group's protected servers that the viewer may see, with the figures for "1 to 5
// of 6". The page number is taken from the request; totals and range cover the visible servers, so
// a viewer who may see none gets "0 of 0".
json getfailoverservercontext(Request& r, std::int64_t group_id) {
    auto user = organization::acting_user(r);
    auto page = views::json_page_of(r, members<FailoverGroupServer>(r, group_id).core(),
                                    kServerFields, {.per_page = kPerPage});
    return {
        {"is_superuser", user.is_superuser},   {"is_root_admin", organization::is_root_admin(user)},
        {"protectedservers", page.rows},       {"totalprotected", page.span.count},
        {"protectedstart", page.span.first()}, {"protectedend", page.span.last()},
        {"failovergroupid", group_id}};
}

json getfailoversparecontext(Request& r, std::int64_t group_id) {
    db::Database& d = db::Database::get();
    // Only the spares the viewer may see, as with the protected servers.
    auto rows = members<FailoverGroupSpare>(r, group_id);
    // The table shows one page of spares, whereas the details and restores below cover every spare
    // the viewer may see.
    auto page = views::json_page_of(r, rows.core(), kServerFields, {.per_page = kPerPage});
    // The first active log of each spare, read for all of them at once; only spares in a
    // failover have one.
    std::map<std::int64_t, json> restores;
    // Logs arrive in order of their id and a spare that already has an entry is passed over, so
    // the lowest id wins: with active logs 4 and 9 for one spare, log 4 is shown.
    for (const auto& log : db::objects<FailoverLog>(d)
                               .filter("spareServer__in", db::select_of(rows.core()))
                               .filter("isActiveFailover", true)
                               .order_by({"id"})
                               .all())
        if (!restores.count(log.spareServer_id))
            restores[log.spareServer_id] = add_failover_log_to_context(log, d);
    json details = views::rows_json(
        rows.core(), {{"id"}, {"name"}, {"slug"}, {"status", "failoverStatus__name", ""}});
    // Becomes true as soon as one spare has a restore that asks for the menu, and stays true for
    // the rest of the loop.
    bool menu = false;
    for (auto& spare : details) {
        auto found = restores.find(spare["id"].get<std::int64_t>());
        // A spare without an active log gets an empty object, so the test for the menu on the next
        // line finds no key and falls back to false.
        spare["data_restore"] = found == restores.end() ? json::object() : found->second;
        menu = menu || spare["data_restore"].value("display_data_restore_menu", false);
        // The id served to find the log and is not passed on; it must not be erased before that
        // lookup.
        spare.erase("id");
    }
    return {{"spares", page.rows},
            {"totalspares", page.span.count},
            {"sparesstart", page.span.first()},
            {"sparesend", page.span.last()},
            {"failovergroupid", group_id},
            {"spare_details", details},
            {"display_data_restore_menu", menu}};
}

// The models are registered before the scopes that refer to them. Groups are visible without
// narrowing, which is why the member tables have to narrow their servers themselves.
void declare_page_scopes() {
    register_models();
    scope::declare_unscoped(FailoverGroup::meta(),
                            "failover groups are site-wide settings; the recorders they list are "
                            "narrowed to the viewer's");
    server::declare_failover_log_scope();
}

// Installs the group's pages in the given application and extends the server page once for the
// whole process.
void install_pages(http::Application& app, const std::string& login_url) {
    views::install(app, group_pages(login_url));
    // A recorder's page shows the data restore of its active failover and, for a spare, the
    // protected recorders of its group.
    static std::once_flag once;
    // The extension is not tied to an application, so a second installation in the same process,
    // as happens when several servers are started in turn, would add the same keys again.
    std::call_once(once, [] {
        server::add_server_page_keys([](Request& r, const server::Server& s, json& vars) {
            // A spare gets the restore data and the protected servers of its group, narrowed to
            // the viewer by the request. A protected server gets the restore data alone, and a
            // server that is neither gets no extra keys from these two branches.
            if (auto spare = s.spare()) {
                vars["failback_details"] = failback_context_for_spare_server_id(s.id);
                vars.update(getfailoverservercontext(r, spare->failoverGroup_id));
            } else if (s.failoverServer()) {
                vars["failback_details"] = failback_context_for_protected_server_id(s.id);
            }
            // The link is added when the page's variables already ask for a failback; a missing
            // key counts as no.
            if (vars.value("show_failback", false))
                vars["failback_url"] = r.app->reverse("serverfailback", {s.slug});
        });
    });
}

// Connects the failover pages to the application: the scopes, the pages and the menu entry. The
// menu's route must be the name that the list has in group_pages().
void declare_web(framework::App& a) {
    a.scopes = declare_page_scopes;
    a.pages = [](framework::SiteContext& site) { install_pages(site.app); };
    a.menu = {{.label = "Failover groups",
               .route = "listfailovergroups",
               .menu_item_id = "menu-failover-groups",
               .icon = "shield-check"}};
}

}  // namespace kestrane::failover
