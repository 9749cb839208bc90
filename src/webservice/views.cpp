#include "webservice/views.hpp"

#include <spdlog/spdlog.h>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/scope.hpp"
#include "framework/tables/tables.hpp"
#include "webservice/tables.hpp"

namespace kestrane::webservice {

namespace views = framework::views;
namespace scope = framework::scope;
namespace tables = framework::tables;
using json = nlohmann::json;
using db::Value;
using http::Request;
using http::Response;

namespace {

constexpr int kServersPerPage = 10;

bool superuser(const Request& r) {
    return r.user && r.user->is_superuser;
}

bool has_text(const std::optional<std::string>& v) {
    return v && !v->empty();
}

std::string text_of(const json& cleaned, const std::string& name) {
    auto it = cleaned.find(name);
    return it != cleaned.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ticked(const json& cleaned, const std::string& name) {
    auto it = cleaned.find(name);
    return it != cleaned.end() && it->is_boolean() && it->get<bool>();
}

// The recorder records live above this module; they are found by name once every model is
// registered (nothing when the site runs without them).
const db::ModelMeta* server_model() {
    return db::ModelRegistry::instance().find("server.Server");
}

std::shared_ptr<spdlog::logger> webservice_logger() {
    auto logger = spdlog::get("webservice");
    return logger ? logger : spdlog::default_logger();
}

}  // namespace

std::shared_ptr<tables::ReportListView> WebserviceListView() {
    auto list = std::make_shared<tables::ReportListView>();
    list->preferences = webservice_list_preferences();
    list->context_object_name = "webservices";
    list->success_url = WEBSERVICES_LIST_ROUTE;
    list->template_name = "webservice/webservice_list.html";
    list->include_user = true;
    list->ordering = {"address"};
    list->link_field = "slug";
    // The version and the platform are those of any linked version: a sub-select of the links,
    // so that a gateway with two links stays one row.
    const std::map<std::string, std::string> through_links = {
        {"productVersions_name", "productVersion__name"},
        {"platform", "productVersion__platform__name"}};
    for (const auto& c : list->table().columns) {
        if (c.filter != tables::FilterKind::Text) continue;
        auto link = through_links.find(c.name);
        const std::string via = link == through_links.end() ? "" : link->second;
        list->filter_kwargs[c.name] = [name = c.name, via](const std::string& path,
                                                           const std::string& value) {
            webservice_logger()->debug("Filtering web services on {} ({})", name,
                                       via.empty() ? path : via);
            if (via.empty()) return db::Q(path + "__icontains", Value(value));
            db::QueryCore links(WebserviceProduct::meta(), db::Database::get());
            links.add(db::Q(via + "__icontains", Value(value)));
            return db::Q("id__in", db::select_of(links, "webservice"));
        };
    }
    list->get_context_data = [](Request& r, json& vars) {
        vars["show_schedule"] = superuser(r);
        // What the polled partial asks for: the filters of the address when it carries any,
        // else the stored ones (the partial then reads the same stored ones itself).
        std::string params;
        for (const auto& [k, v] : r.GET.items()) {
            if (k == "page" || k == "webservices") continue;
            params += (params.empty() ? "" : "&") + http::percent_encode(k) + "=" +
                      http::percent_encode(v);
        }
        vars["url_params"] = params;
    };
    return list;
}

std::shared_ptr<tables::ReportListView> WebserviceRefresh(const tables::ReportListView& list) {
    auto refresh = std::make_shared<tables::ReportListView>(list);
    refresh->template_name = "webservice/webservice_refresh.html";
    refresh->get_context_data = nullptr;
    return refresh;
}

namespace {

// What the detail page and its partial show of a gateway: its status and version, and one page
// of the visible live servers that use it.
json detail_vars(Request& r, const Webservice& w) {
    json vars;
    json gateway = {{"id", w.id},
                    {"slug", w.slug},
                    {"address", w.address},
                    {"username", w.username.value_or("")},
                    {"adminUsername", w.adminUsername.value_or("")},
                    {"additionalData", w.additionalData},
                    {"webserviceStatus", w.webserviceStatus_id}};
    auto status = db::objects<WebserviceStatus>().filter("id", Value(w.webserviceStatus_id));
    auto names = status.core().values({"name"});
    gateway["status"] = names.empty() ? "" : db::to_text(names.front().front().second);
    vars["webservice"] = gateway;
    vars["version"] = w.webservice_version().value_or("unknown");
    vars["platform"] = w.platform().value_or("");
    vars["show_schedule"] = show_webservice_schedule_icon(r, w);
    vars["show_edit"] = superuser(r);
    vars["edit_url"] = r.app->reverse(WEBSERVICE_EDIT_ROUTE, {w.slug});
    vars["refresh_url"] = r.app->reverse(WEBSERVICE_DETAIL_REFRESH_ROUTE, {w.slug});
    vars["list_url"] = r.app->reverse(WEBSERVICES_LIST_ROUTE);

    json servers = json::array();
    tables::PageSpan page;
    if (const db::ModelMeta* meta = server_model()) {
        db::QueryCore q(*meta, db::Database::get());
        q.add(db::Q("webservice", Value(w.id)));
        q.add(db::Q("removalDate__isnull", Value(true)));
        q = scope::apply(r, std::move(q));
        q.set_order({"name", "id"});
        auto shown =
            views::page_of(r, std::move(q), {"name", "address"}, {.per_page = kServersPerPage});
        page = shown.span;
        for (const auto& row : shown.rows)
            servers.push_back(
                {{"name", db::to_text(row[0].second)}, {"address", db::to_text(row[1].second)}});
    }
    vars["servers"] = servers;
    vars["totalservers"] = page.count;
    vars["serverstart"] = page.first();
    vars["serverend"] = page.last();
    vars["previous_page"] = page.has_previous() ? json(page.number - 1) : json(nullptr);
    vars["next_page"] = page.has_next() ? json(page.number + 1) : json(nullptr);
    return vars;
}

std::shared_ptr<Webservice> addressed_gateway(const views::ModelPages& pages, const Request& r) {
    return std::static_pointer_cast<Webservice>(views::addressed_record(pages, r));
}

// The edit form: the model fields and the page's own password and administration fields, in the
// order the page shows them.
void prepare_edit_form(Request&, forms::Form& form, const Webservice* w) {
    auto username = form.field("username");
    auto admin_username = form.field("adminUsername");
    auto notes = form.field("additionalData");
    for (auto name : {"username", "adminUsername", "additionalData"}) form.remove(name);
    const bool has_admin = w && has_text(w->adminUsername);

    form.add("username", username);
    auto password = forms::PasswordField("Server Password", "new-password");
    password->required = false;
    if (w) password->attrs["placeholder"] = "Leave blank to keep current server password";
    form.add("new_password", password);
    auto check = std::make_shared<forms::BooleanField>();
    check->label = "Administration";
    form.add("checkAdministration", check);
    form.initial["checkAdministration"] = has_admin;
    admin_username->attrs["placeholder"] = "Quorlen Web Administrator username";
    form.add("adminUsername", admin_username);
    auto admin_password = forms::PasswordField("Administrator password", "new-password");
    admin_password->required = false;
    admin_password->attrs["placeholder"] =
        has_admin ? "Leave blank to keep current administrator password"
                  : "Quorlen Web administrator password";
    form.add("new_adminPassword", admin_password);
    form.add("additionalData", notes);
    forms::turn_autocomplete_off(form);
}

// Runs on a valid form whose model fields are already in `w`: the administration rule, the
// superuser check, then the stored values the page derives from the input.
void clean_edit_form(Request& r, forms::Form& form, Webservice& w) {
    const Webservice stored = db::objects<Webservice>().get("id", Value(w.id));
    if (!validate_check_administration(form, stored)) return;
    if (!superuser(r)) {
        form.add_error("", "You may not change this web service.");
        return;
    }
    // The deployment may bound the hosts a branch administrator names.
    if (auto error =
            gateway_address_error(get_valid_url(w.address), r.user && !r.user->is_root_admin)) {
        form.add_error("address", *error);
        return;
    }
    const json& cleaned = form.cleaned_data();
    const bool administration = ticked(cleaned, "checkAdministration");
    const std::string new_password = text_of(cleaned, "new_password");
    const std::string new_admin_password =
        administration ? text_of(cleaned, "new_adminPassword") : "";

    // The address is compared normalised, so that a trailing "/" is no change; a new host is
    // located again and never gets the old host's administrator password.
    const std::string address = get_valid_url(w.address);
    w.address = stored.address;
    w.adminPassword = stored.adminPassword;
    apply_address_change(w, address, !new_admin_password.empty());

    if (!new_password.empty()) w.set_clearpassword(new_password);
    if (!administration) {
        if (has_text(w.adminUsername) && has_text(w.adminPassword)) {
            w.adminUsername = std::nullopt;
            w.adminPassword = std::nullopt;
        }
    } else if (!new_admin_password.empty()) {
        w.set_clearadminpassword(new_admin_password);
    }
}

}  // namespace

bool show_webservice_schedule_icon(const http::Request& request, const Webservice& gateway) {
    return superuser(request) && gateway.webserviceStatus_id == HEALTHY_WEBSERVICE_STATUS;
}

bool validate_check_administration(forms::Form& form, const Webservice& stored) {
    const json cleaned = form.cleaned_data();
    if (!ticked(cleaned, "checkAdministration")) return true;
    const bool user_given = !text_of(cleaned, "adminUsername").empty();
    if (!has_text(stored.adminUsername)) {
        if (user_given && !text_of(cleaned, "new_adminPassword").empty()) return true;
        form.add_error("adminUsername", BOTH_ADMIN_CREDENTIALS_TEXT);
        form.add_error("new_adminPassword", BOTH_ADMIN_CREDENTIALS_TEXT);
        return false;
    }
    if (user_given) return true;
    form.add_error("adminUsername", BOTH_ADMIN_CREDENTIALS_TEXT);
    return false;
}

http::Response webservice_contenttitle_refresh(const views::ModelPages& pages, http::Request& r) {
    json out = {{"show_schedule", false}, {"show_edit", false}};
    if (!superuser(r)) return Response::json(out);
    auto w = addressed_gateway(pages, r);
    if (!w) return Response::json(out);
    out["show_edit"] = true;
    out["show_schedule"] = show_webservice_schedule_icon(r, *w);
    return Response::json(out);
}

void WebserviceDetailView(Request& r, const Webservice& w, json& vars) {
    // A refused form holds the input; the page still names the gateway as stored.
    if (r.method == "POST") {
        vars.update(detail_vars(r, db::objects<Webservice>().get("id", Value(w.id))));
    } else {
        vars.update(detail_vars(r, w));
    }
    vars["obj_name"] = "webservice";
}

http::Response WebserviceDetailRefresh(const views::ModelPages& pages, Request& r) {
    auto w = addressed_gateway(pages, r);
    if (!w) throw http::ObjectNotFound("Request failed: web service not found.");
    return r.app->render(r, "webservice/webservice_detail_refresh.html", detail_vars(r, *w));
}

void WebserviceUpdateView(views::PagesOf<Webservice>& p) {
    p.form_template = "webservice/webservice_edit.html";
    p.form.fields = {"address", "username", "adminUsername", "additionalData"};
    p.labels = {{"username", "Server Username"}, {"adminUsername", "Administrator username"}};
    // Every logged-in user may open the edit page; saving is refused in the form's check, so
    // that the form is shown again with nothing changed.
    p.change_if([](const Request& r, const Webservice&) { return r.user.has_value(); });
    p.on_form(prepare_edit_form);
    p.on_clean(clean_edit_form);
    p.saved_text_of([](Request&, const Webservice& w, bool) {
        return "Webservice " + w.address + " successfully updated";
    });
}

std::shared_ptr<views::ModelPages> webservice_pages() {
    auto p =
        std::make_shared<views::PagesOf<Webservice>>("webservice/list/", "webservice", "address");
    p->verbose_name = "web service";
    p->verbose_name_plural = "web services";
    p->can_add = p->can_delete = false;
    p->bulk_delete = false;
    p->look_up_by("slug", "slug", "str", [](const Webservice& w) { return w.slug; });
    p->addresses["list"] = {.address = "", .route = WEBSERVICES_LIST_ROUTE};
    p->addresses["detail"] = {.address = "webservice/detail/<str:slug>/",
                              .route = WEBSERVICE_DETAIL_ROUTE};
    p->addresses["edit"] = {.address = "webservice/edit/<str:slug>/",
                            .route = WEBSERVICE_EDIT_ROUTE};
    p->list = WebserviceListView();
    p->detail_template = "webservice/webservice_detail.html";
    WebserviceUpdateView(*p);
    p->on_record(WebserviceDetailView);

    auto refresh = WebserviceRefresh(*p->list);
    p->extra_pages.push_back({.address = "webservice/listrefresh/",
                              .route = WEBSERVICES_LIST_REFRESH_ROUTE,
                              .handle = [refresh](const views::ModelPages&, Request& r) {
                                  if (r.method != "GET") throw http::HttpError(405, "");
                                  return refresh->handle(r);
                              }});
    p->extra_pages.push_back({.address = "webservice/webservicedetailrefresh/<str:slug>/",
                              .route = WEBSERVICE_DETAIL_REFRESH_ROUTE,
                              .handle = WebserviceDetailRefresh});
    p->extra_pages.push_back({.address = "webservice/webservicecontenttitlerefresh/<str:slug>/",
                              .route = WEBSERVICE_TITLE_REFRESH_ROUTE,
                              .handle = webservice_contenttitle_refresh});
    return p;
}

void install_pages(http::Application& app, const std::string& login_url) {
    auto pages = webservice_pages();
    pages->login_url = login_url;
    views::install(app, pages);
}

}  // namespace kestrane::webservice
