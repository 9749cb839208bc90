// The directory pages, as declarations on the model-page layer: the record's detail, edit,
// remove and undo pages and the directory group list and detail pages are the generic ones; the
// add page (which takes over an existing row), the record actions, the refreshed parts and the
// retry of a group's conflicts are installed with them.
#include "domain/views.hpp"

#include <soci/soci.h>

#include <chrono>
#include <set>

#include "api/api.hpp"
#include "domain/forms.hpp"
#include "domain/models.hpp"
#include "domain/tables.hpp"
#include "framework/http/auth.hpp"
#include "framework/scope/records.hpp"
#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "organization/middleware.hpp"
#include "organization/user_records.hpp"
#include "organization/visibility.hpp"

namespace kestrane::domain {

namespace views = framework::views;
namespace scope = framework::scope;
namespace forms = framework::forms;
using db::Q;
using db::Value;
using http::Request;
using http::Response;
using nlohmann::json;
using organization::CorruptManagedServerDomainUser;
using organization::EnterpriseUser;

namespace {

// The feature type of user management among the recorders' feature ownerships.
constexpr std::int64_t kUserManagementFeature = 1;
constexpr std::size_t kNoticesShown = 10;

bool root_admin(const Request& r) {
    return r.user && r.user->is_active && r.user->is_root_admin;
}

// Rows of the pages' models: all of them for a root administrator, none for anyone else.
db::QueryCore root_admin_rows(const Request& r, db::QueryCore rows) {
    if (!root_admin(r)) rows.add(Q("id__isnull", Value(true)));
    return rows;
}

// The live directory records the request's user may see, as a sub-select of their keys.
db::SubSelect visible_domain_keys(const Request& r) {
    return db::select_of(get_visible_domains(organization::acting_user(r)).core());
}

std::optional<std::int64_t> visible_domain(const Request& r) {
    if (!r.user) return std::nullopt;
    auto ids = get_visible_domains(organization::acting_user(r)).order_by({"id"}).slice(0, 1).ids();
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

std::string text_or_empty(const std::optional<db::DateTime>& t) {
    return t ? db::format_datetime(*t).substr(0, 19) : "";
}

json domain_json(const Domain& d) {
    return {{"id", d.id},
            {"hostname", d.hostname},
            {"domainName", d.domainName},
            {"servicePrincipalName", d.servicePrincipalName},
            {"setServicePrincipalName", text_or_empty(d.setServicePrincipalName)},
            {"lastRefresh", text_or_empty(d.lastRefresh)},
            {"lastRefreshDuration",
             d.lastRefreshDuration ? json(*d.lastRefreshDuration / 1e6) : json(nullptr)},
            {"manualRefresh", text_or_empty(d.manualRefresh)},
            {"errorMessage", d.errorMessage},
            {"has_error",
             d.errorMessage.is_object() ? !d.errorMessage.empty() : !d.errorMessage.is_null()}};
}

// The detail page's own variables (and those of its refreshed parts).
json DomainDetailView(Request& r, const Domain& d) {
    json vars = DomainGroupAssociationTable(r);
    vars["domain"] = domain_json(d);
    vars["add_association_url"] = r.app->reverse("addgroupassociation");
    const std::string id = std::to_string(d.id);
    vars["manual_sync_url"] = r.app->reverse("manual-sync", {id});
    vars["set_spn_url"] = r.app->reverse("set-spn", {id});
    vars["cancel_set_spn_url"] = r.app->reverse("cancel-set-spn", {id});
    return vars;
}

// ---- the record's actions ----

// The record the action's address names (live ones; "not found" otherwise).
Domain addressed_domain(const Request& r) {
    auto d = scope::scoped_one(r, db::objects<Domain>().live(), "id", Value(views::path_pk(r)));
    if (!d) throw http::ObjectNotFound("not found");
    return *d;
}

views::OneClickAction record_action(std::string address, std::string route, std::string question,
                                    std::string button, std::string done,
                                    std::function<void(Domain&)> change, std::string field) {
    return {.address = std::move(address),
            .route = std::move(route),
            .question = std::move(question),
            .button = std::move(button),
            .superuser_only = true,
            .fallback_route = "domaindetail",
            .failure_text = "Failed to redirect to domain details",
            .act = [change, field, done](Request& r) {
                Domain d = addressed_domain(r);
                change(d);
                db::save(d, {.update_fields = {field}});
                return views::ActionOutcome::success(done);
            }};
}

// Stores the edit page's record. An edit starts the synchronisation over: a full pass follows.
void DomainUpdateView(Request&, Domain& d, bool) {
    d.lastRefresh.reset();
    d.errorMessage = json::object();
    d.highestCommittedUSN = 0;
    db::save(d);
}

// Restores the removed record the undo page names.
void undo_delete_domain(Request&, Domain& d) {
    d.removalDate.reset();
    db::save(d, {.update_fields = {"removalDate"}});
}

// ---- removing ----

void remove_domain(Request& r, Domain& d) {
    if (!d.is_deletable()) {
        http::error(r, "Cannot delete domain", "alert");
        throw views::Refusal("", r.app->reverse("domaindetail"));
    }
    try {
        d.removalDate = db::now();
        db::save(d, {.update_fields = {"removalDate"}});
    } catch (const std::exception& e) {
        if (!dynamic_cast<const db::DatabaseError*>(&e) &&
            !dynamic_cast<const soci::soci_error*>(&e) &&
            !dynamic_cast<const std::invalid_argument*>(&e))
            throw;
        http::error(r, "Invalid Domain", "alert");
        throw views::Refusal("", r.app->reverse("adddomain"));
    }
}

// ---- adding ----

// Stores the add form's record: over the first record's row (removed or not) when there is
// one, keeping its identifier and last refresh time and setting every other field the form does
// not hold back to its default.
Response DomainCreateView(Request& r) {
    return views::form_page(
        r, DomainCreateForm(),
        {.title = "Add domain",
         .intro = "The directory server this system reads its groups and users from.",
         .button = "Save",
         .cancel_url = "/",
         .template_name = "views/form_page.html"},
        [&r](forms::Form& form) -> std::optional<Response> {
            Domain d;
            forms::apply_form(Domain::meta(), form, &d);
            d.set_clearpassword(form.cleaned_data().value("password", std::string()));
            try {
                db::atomic([&] {
                    if (auto existing = first_domain()) {
                        d.id = existing->id;
                        d.lastRefresh = existing->lastRefresh;
                    }
                    db::save(d);
                });
            } catch (const soci::soci_error&) {
                // Another record holds the host name (records added through the API).
                if (!db::objects<Domain>()
                         .filter("hostname", Value(d.hostname))
                         .filter(~Q("id", Value(d.id)))
                         .exists())
                    throw;
                form.add_error("hostname", "Domain with this hostname or IP already exists.");
                return std::nullopt;
            }
            return Response::redirect(r.app->reverse("domaindetail"));
        });
}

// The detail page's association table and its status, refreshed in place.
views::PartOf<Domain> DomainAssociationsRefresh() {
    return {.address = "domainassociationsrefresh/",
            .route = "domainassociationsrefresh",
            .template_name = "domain/domain_associations_refresh.html",
            .may = root_admin};
}
views::PartOf<Domain> DomainStatusRefresh() {
    return {.address = "domainstatusrefresh/",
            .route = "domainstatusrefresh",
            .template_name = "domain/domain_refresh.html",
            .may = root_admin};
}

views::OneClickAction manual_sync() {
    return record_action(
        "manualsync/<int:pk>", "manual-sync", "Synchronise the directory's groups and users now?",
        "Synchronise", "A synchronisation with the directory was requested.",
        [](Domain& d) { d.manualRefresh = db::now(); }, "manualRefresh");
}
views::OneClickAction set_spn() {
    return record_action(
        "setspn/<int:pk>", "set-spn",
        "Register the service principal name of this host with the directory?", "Register",
        "The service principal name will be registered.",
        [](Domain& d) { d.setServicePrincipalName = db::now(); }, "setServicePrincipalName");
}
views::OneClickAction cancel_set_spn() {
    return record_action(
        "cancelsetspn/<int:pk>", "cancel-set-spn",
        "Cancel the registration of the service principal name?", "Cancel registration",
        "The registration of the service principal name was cancelled.",
        [](Domain& d) { d.setServicePrincipalName.reset(); }, "setServicePrincipalName");
}

std::shared_ptr<views::ModelPages> domain_pages(const std::string& login_url) {
    auto p = std::make_shared<views::PagesOf<Domain>>("domain/", "domain", "hostname");
    p->login_url = login_url;
    p->verbose_name = "domain";
    p->addresses = {{"detail", {"domain/", "domaindetail"}},
                    {"edit", {"editdomain/", "editdomain"}},
                    {"delete", {"removedomain/", "removedomain"}},
                    {"undo", {"undodeletedomain/<int:pk>", "undodeletedomain"}}};
    p->single = visible_domain;
    p->single_missing_route = "adddomain";
    p->row_scope = root_admin_rows;
    p->not_found_text = "Request failed: domain not found.";
    p->can_add = false;
    p->detail_fields = {"hostname",
                        "domainName",
                        "username",
                        "port",
                        "security",
                        "userSearchBase",
                        "userSearchFilter",
                        "usernameAttribute",
                        "groupSearchBase",
                        "groupSearchFilter",
                        "userAttributeFirstName",
                        "userAttributeLastName",
                        "userAttributeEmail",
                        "schema",
                        "minutesBetweenQueries",
                        "servicePrincipalName"};
    for (const auto& f : domain_form_fields())
        if (f != "password") p->form.fields.push_back(f);
    p->detail_template = "domain/domain_detail.html";
    p->change_if([](const Request& r, const Domain&) { return root_admin(r); });
    p->on_form([](Request&, forms::Form& form, const Domain*) { DomainUpdateForm(form); });
    p->on_clean([](Request&, forms::Form& form, Domain& d) {
        const std::string password = form.cleaned_data().value("new_password", std::string());
        if (!password.empty()) d.set_clearpassword(password);
    });
    p->on_save(DomainUpdateView);
    p->saved_text_of([](Request&, const Domain&, bool) { return std::string(); });
    p->done_at([](const Request& r, const Domain& d) {
        return r.app->reverse(d.removalDate ? "adddomain" : "domaindetail");
    });
    p->on_remove(remove_domain);
    p->on_restore(undo_delete_domain);
    p->removed_text_of([](Request&, const Domain& d, const std::string& undo) {
        return "Successfully deleted domain " + framework::templates::escape_html(d.hostname) +
               " (<a href=\"" + framework::templates::escape_html(undo) +
               "\" class=\"undo\" id=\"undo-domain\">undo</a>)";
    });
    p->restored_text_of([](Request&, const Domain&) { return std::string(); });
    p->on_record(
        [](Request& r, const Domain& d, json& vars) { vars.update(DomainDetailView(r, d)); });
    p->add_part(DomainAssociationsRefresh());
    p->add_part(DomainStatusRefresh());
    p->extra_pages.push_back({.address = "adddomain/",
                              .route = "adddomain",
                              .handle = [login_url](const views::ModelPages&, Request& r) {
                                  return http::root_required(DomainCreateView, login_url)(r);
                              }});
    p->one_clicks = {manual_sync(), set_spn(), cancel_set_spn()};
    return p;
}

// ---- directory groups ----

views::ActionOutcome sync_domain_group_with_server(Request& r) {
    db::Database& d = db::Database::get();
    const EnterpriseUser user = organization::acting_user(r);
    auto association = organization::get_visible_objects<DomainGroupEnterpriseGroup>(user)
                           .filter("id", Value(views::path_pk(r)))
                           .first();
    if (!association)
        return views::ActionOutcome::refused("Invalid Domain Group Association")
            .then(r.app->reverse("addgroupassociation"));
    const db::DateTime retry = db::now() + std::chrono::seconds(30);
    db::atomic([&] {
        const auto conflicts = get_corrupt_domain_groups_for_group(user, association->id);
        if (const db::ModelMeta* owned =
                db::ModelRegistry::instance().find("ownership.CorruptFeatureOwnership")) {
            db::QueryCore ownership(*owned, d);
            ownership.add(organization::visibility_condition(*owned, user, d));
            ownership.add(Q("featureType", Value(kUserManagementFeature)));
            ownership.add(Q("syncWithServer__isnull", Value(true)));
            ownership.add(Q("server__in", db::select_of(conflicts, "server")));
            ownership.update({{"syncWithServer", Value(retry)}});
        }
        conflicts.update({{"syncWithServer", Value(retry)}});
    });
    return views::ActionOutcome::success();
}

// The slugs of the visible recorders with an unmarked conflict over user management.
json bad_feature_ownership_slugs(const EnterpriseUser& user) {
    json out = json::array();
    const db::ModelMeta* owned =
        db::ModelRegistry::instance().find("ownership.CorruptFeatureOwnership");
    if (!owned) return out;
    db::QueryCore q(*owned, db::Database::get());
    q.add(organization::visibility_condition(*owned, user));
    q.add(Q("featureType", Value(kUserManagementFeature)));
    q.add(Q("syncWithServer__isnull", Value(true)));
    q.set_order({"server__slug"});
    for (const auto& row : q.values({"server__slug"})) out.push_back(db::to_text(row[0].second));
    return out;
}

// The group page's own variables (and those of its notice part).
json DomainGroupDetailView(Request& r, const DomainGroup& g) {
    json vars;
    vars["domain_group"] = {{"id", g.id},
                            {"name", g.name.value_or("")},
                            {"display_name", g.display_name()},
                            {"distinguishedName", g.distinguishedName},
                            {"deleted", g.deleted}};
    auto association = db::objects<DomainGroupEnterpriseGroup>()
                           .filter("domaingroup", Value(g.id))
                           .order_by({"id"})
                           .first();
    if (!association) return vars;
    const EnterpriseUser user = organization::acting_user(r);
    vars["association"] = {{"id", association->id},
                           {"group_id", association->group_id},
                           {"access", association->ktr_access_string()}};
    vars["server_slugs_with_bad_feature_ownership"] = bad_feature_ownership_slugs(user);
    vars.update(domain_notice_context(user, association->id));
    vars["sync_url"] =
        r.app->reverse("syncdomaingroupwithserver", {std::to_string(association->id)});
    return vars;
}

// The group page's notices, refreshed in place.
views::PartOf<DomainGroup> DomainGroupDetailNotificationRefreshView() {
    return {.address = "domaingroupnotifications/<int:pk>/",
            .route = "domaingroupnotifications_refresh",
            .template_name = "domain/domaingroupnotifications_refresh.html",
            .may = root_admin,
            .context = DomainGroupDetailView};
}

db::QueryCore visible_group_rows(const Request& r, db::QueryCore rows) {
    rows.add(Q("domain__in", visible_domain_keys(r)));
    return rows;
}

// The list-preference form of the directory group list.
framework::tables::PreferenceFormSpec DomainGroupListPreferencesForm() {
    return framework::tables::BaseListPreferencesForm();
}

// The list page of the directory groups of the visible live record, by name, with the stored
// per-user preferences and their form.
std::shared_ptr<framework::tables::ReportListView> DomainGroupListView() {
    auto list = views::table_list({.meta = &DomainGroup::meta(),
                                   .name = "domaingroup",
                                   .columns = domain_group_columns(),
                                   .ordering = {"name"},
                                   .preferences = {.module_name = "DomainGroupListPreferences",
                                                   .user_model = "organization.EnterpriseUser"},
                                   .empty_text = "No directory groups match search criteria",
                                   .default_off = {"distinguishedName"},
                                   .report_parameter = "domaingroups"});
    list->link_route = "domaingroupdetail";
    list->filter_kwargs["groups_name"] = associated_group_filter;
    list->get_queryset = [](Request& r) {
        db::QueryCore rows(DomainGroup::meta(), db::Database::get());
        return visible_group_rows(r, std::move(rows));
    };
    list->form_class = DomainGroupListPreferencesForm();
    return list;
}

std::shared_ptr<views::ModelPages> group_pages(const std::string& login_url) {
    auto p = std::make_shared<views::PagesOf<DomainGroup>>("domaingroups/", "domaingroup", "name");
    p->login_url = login_url;
    p->verbose_name = "directory group";
    p->addresses = {{"list", {"domaingroups/", "domaingrouplist"}},
                    {"detail", {"domaingroup/<int:pk>/", "domaingroupdetail"}}};
    p->not_found_text = "Request failed: directory group not found.";
    p->can_add = p->can_edit = p->can_delete = false;
    p->bulk_delete = false;
    p->row_scope = visible_group_rows;
    p->detail_fields = {"name", "distinguishedName", "deleted", "uuid"};
    p->labels = {{"deleted", "Removed from the directory"}, {"uuid", "Object identifier"}};
    p->detail_template = "domain/domaingroup_detail.html";
    p->list = DomainGroupListView();
    // The enterprise users holding one of the group's associations, a page at a time.
    p->related.push_back({.id = "domain-group-users",
                          .title = "Users",
                          .meta = &EnterpriseUser::meta(),
                          .rows =
                              [](const Request&, const void* record) {
                                  const auto& g = *static_cast<const DomainGroup*>(record);
                                  db::QueryCore links(DomainGroupMembership::meta(),
                                                      db::Database::get());
                                  links.add(Q("association__domaingroup", Value(g.id)));
                                  db::QueryCore users(EnterpriseUser::meta(), db::Database::get());
                                  users.add(Q("id__in", db::select_of(links, "user")));
                                  return users;
                              },
                          .order = {"last_name", "first_name", "last_login"},
                          .text = views::text_of<EnterpriseUser>([](const EnterpriseUser& u) {
                              const std::string name =
                                  u.first_name + (u.first_name.empty() ? "" : " ") + u.last_name;
                              return name.empty() ? u.username : name + " (" + u.username + ")";
                          }),
                          .link_route = "user_detail",
                          .empty = "No users",
                          .per_page = 10});
    p->on_record([](Request& r, const DomainGroup& g, json& vars) {
        vars.update(DomainGroupDetailView(r, g));
    });
    p->add_part(DomainGroupDetailNotificationRefreshView());
    p->one_clicks = {{.address = "syncdomaingroupwithserver/<int:pk>",
                      .route = "syncdomaingroupwithserver",
                      .question = "Retry the synchronisation of this group with its recorders?",
                      .button = "Retry",
                      .superuser_only = false,
                      .may = root_admin,
                      .fallback_route = "domaingrouplist",
                      .act = sync_domain_group_with_server}};
    return p;
}

}  // namespace

db::QueryCore get_corrupt_domain_groups_for_group(const EnterpriseUser& viewer,
                                                  std::optional<std::int64_t> association_id) {
    db::Database& d = db::Database::get();
    db::QueryCore rows(CorruptManagedServerDomainUser::meta(), d);
    rows.add(organization::visibility_condition(CorruptManagedServerDomainUser::meta(), viewer, d));
    rows.add(Q("syncWithServer__isnull", Value(true)));
    if (association_id) rows.add(Q("managed_by", Value(*association_id)));
    return rows;
}

std::pair<json, json> get_corrupt_domain_messages(const EnterpriseUser& viewer,
                                                  std::optional<std::int64_t> association_id) {
    static const std::vector<std::string> fields = {"server__slug",
                                                    "server__name",
                                                    "userRoleName",
                                                    "missing",
                                                    "managed_by__domaingroup__id",
                                                    "managed_by__domaingroup__name",
                                                    "badOwnership"};
    db::QueryCore rows = get_corrupt_domain_groups_for_group(viewer, association_id);
    rows.set_order({"server__name", "id"});
    json all = views::rows_json(rows, {{"server__slug", "server__slug", ""},
                                       {"server__name", "server__name", ""},
                                       {"userRoleName"},
                                       {"missing"},
                                       {"managed_by__domaingroup__id"},
                                       {"managed_by__domaingroup__name"},
                                       {"badOwnership"}});
    json missing = json::array(), bad = json::array();
    // Each directory group once: a fleet's notices name few groups, and the look-up below stays
    // one statement however many notices there are.
    std::set<std::int64_t> group_ids;
    for (auto& n : all) {
        if (n.value("missing", false)) {
            missing.push_back(std::move(n));
        } else {
            group_ids.insert(n.value("managed_by__domaingroup__id", std::int64_t{0}));
            bad.push_back(std::move(n));
        }
    }
    std::vector<Value> groups;
    for (auto g : group_ids) groups.emplace_back(g);
    // The role each bad notice's directory group should give: that of its first association.
    std::map<std::int64_t, json> expected;
    if (!groups.empty()) {
        db::QueryCore first(DomainGroupEnterpriseGroup::meta(), db::Database::get());
        first.add(Q("domaingroup__in", std::move(groups)));
        first.set_order({"id"});
        for (const auto& row : first.values({"domaingroup", "userRole__name"}))
            expected.try_emplace(
                db::value_to_int(row[0].second),
                db::is_null(row[1].second) ? json("(unknown)") : json(db::to_text(row[1].second)));
    }
    for (auto& n : bad) {
        auto it = expected.find(n.value("managed_by__domaingroup__id", std::int64_t{0}));
        n["expectedRoleName"] = it == expected.end() ? json("(unknown)") : it->second;
    }
    return {missing, bad};
}

json domain_notice_context(const EnterpriseUser& viewer, std::int64_t association_id) {
    auto [missing, bad] = get_corrupt_domain_messages(viewer, association_id);
    json missing_shown = json::array(), bad_shown = json::array();
    for (std::size_t i = 0; i < missing.size() && i < kNoticesShown; ++i)
        missing_shown.push_back(missing[i]);
    if (missing.size() < kNoticesShown)
        for (std::size_t i = 0; i < bad.size() && missing_shown.size() + i < kNoticesShown; ++i)
            bad_shown.push_back(bad[i]);
    const auto total = missing.size() + bad.size();
    const auto shown = missing_shown.size() + bad_shown.size();
    return {{"domain_missing_notices", std::move(missing)},
            {"domain_bad_notices", std::move(bad)},
            {"domain_missing_notices_to_display", std::move(missing_shown)},
            {"domain_bad_notices_to_display", std::move(bad_shown)},
            {"domain_total_notices", total},
            {"domain_notices_shown", shown}};
}

void install_pages(http::Application& app, const std::string& login_url) {
    views::install(app, domain_pages(login_url));
    views::install(app, group_pages(login_url));
    // The association screens of the single-page application, which work through the REST
    // resource "domain/association".
    const http::Handler spa = http::root_required(api::single_page_application, login_url);
    app.router().add("addgroupassociation/", spa, "addgroupassociation");
    app.router().add("editgroupassociation/<int:pk>/", spa, "editgroupassociation");
    app.router().add("removegroupassociation/<int:pk>/", spa, "removegroupassociation");
}

void declare_web(framework::App& a) {
    a.pages = [](framework::SiteContext& site) { install_pages(site.app); };
    a.menu = {{.label = "Directory",
               .route = "domaindetail",
               .menu_item_id = "menu-domain",
               .icon = "person-vcard",
               .root_admin_only = true},
              {.label = "Directory groups",
               .route = "domaingrouplist",
               .menu_item_id = "menu-domain-groups",
               .icon = "people",
               .root_admin_only = true,
               .covers = {"/domaingroup/"}}};
}

}  // namespace kestrane::domain
