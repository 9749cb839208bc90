/*
 * Configures the generic model pages for catalogue versions: what the list and detail pages show,
 * who may remove a version, and where a removal or its undo leads. install_pages hands that
 * configuration to the framework, while root_administrators_only is a separate middleware that
 * guards the same addresses by path prefix. A version's page gets its extra variables from
 * detail_context, which ends by calling the installed hook. The hook is state shared between
 * threads, so a mutex covers both setting and copying it.
 */
#include "versioning/views.hpp"

#include <chrono>
#include <mutex>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "versioning/api.hpp"
#include "versioning/models.hpp"
#include "versioning/tables.hpp"
#include "versioning/usage.hpp"

namespace kestrane::versioning {

namespace http = framework::http;
namespace views = framework::views;
namespace tables = framework::tables;
using framework::templates::escape_html;
using http::Request;
using http::Response;
using nlohmann::json;

namespace {

std::mutex g_hook_mutex;
VersionListsHook g_version_lists;

// Returns a copy, so the lock is released before the hook runs: a slow hook does not hold up other
// requests, and a hook that calls set_version_lists_hook does not deadlock.
VersionListsHook version_lists() {
    std::lock_guard<std::mutex> lk(g_hook_mutex);
    return g_version_lists;
}

// These must match the addresses set in version_pages, with a leading slash. A page added there
// without an entry here is passed on by root_administrators_only unchecked. The closing slash
// keeps "/availableupdateslist/" from also matching "/availableupdateslistrefresh/", so both are
// listed.
constexpr const char* kPagePrefixes[] = {"/availableupdateslist/", "/availableupdateslistrefresh/",
                                         "/availableupdate/",      "/removeversion/",
                                         "/undoremoveversion/",    "/updatemanifest/"};

// Needs a signed-in user with both flags; being a superuser alone is not enough.
bool root_admin(const Request& r) {
    return r.user && r.user->is_superuser && r.user->is_root_admin;
}

std::string name_of(const db::ModelMeta& meta, std::int64_t id) {
    db::QueryCore q(meta, db::Database::get());
    q.add(db::Q("id", db::Value(id)));
    auto rows = q.values({"name"});
    return rows.empty() ? "unknown" : db::to_text(rows.front().front().second);
}

// The live recorder servers that run the version (the recorder records live above this module
// and are found by name).
long long live_servers_running(std::int64_t version) {
    const db::ModelMeta* links = db::ModelRegistry::instance().find("server.ServerProduct");
    // Without the recorder model in the registry there is nothing to count, so the page shows 0
    // instead of failing.
    if (!links) return 0;
    db::QueryCore q(*links, db::Database::get());
    q.add(db::Q("productVersion", db::Value(version)));
    q.add(db::Q("server__removalDate__isnull", db::Value(true)));
    return q.count();
}

// Whether a version of `product` is recommended while a live record (of the link model
// `links`, whose key `owner` names it) runs a version of that product that is not: the list
// then tells the administrator that an update is due. Only root administrators see the list,
// and they see every record.
bool alert_recommended(std::int64_t product, const char* links, const char* owner) {
    // Two existence checks must both hold. With version 1 recommended and version 2 not, a live
    // record on version 2 gives true; if every live record runs version 1, or no version of the
    // product is recommended, the result is false.
    db::QueryCore recommended(ProductVersion::meta(), db::Database::get());
    recommended.add(db::Q("product", db::Value(product)));
    recommended.add(db::Q("recommended", db::Value(std::int64_t{1})));
    const db::ModelMeta* link = db::ModelRegistry::instance().find(links);
    if (!link || !recommended.exists()) return false;
    db::QueryCore behind(*link, db::Database::get());
    // The owner key becomes the start of the lookup path: "server" gives
    // "server__removalDate__isnull", which leaves out records whose owner has been removed.
    behind.add(db::Q(std::string(owner) + "__removalDate__isnull", db::Value(true)));
    behind.add(db::Q("productVersion__product", db::Value(product)));
    behind.add(db::Q("productVersion__recommended", db::Value(std::int64_t{0})));
    return behind.exists();
}

// The detail page's variables beside the generic ones.
void detail_context(Request& r, const ProductVersion& v, json& vars) {
    vars["available_update"] = {
        {"id", v.id},
        {"name", v.name},
        {"recommended", v.recommended != 0},
        {"buildDate", v.buildDate ? db::to_text(db::Value(*v.buildDate)) : std::string()},
        {"rbkDate", v.rbkDate.value_or("")}};
    vars["product"] = name_of(Product::meta(), v.product_id);
    vars["platform"] = name_of(Platform::meta(), v.platform_id);
    vars["serverProduct"] = ProductTypesDisplayNames().at(ZQ_SERVER);
    vars["webserviceProduct"] = ProductTypesDisplayNames().at(ZQ_WEB);
    vars["use_count"] = product_use_count(db::Database::get(), v.id);
    vars["is_server_version"] = v.product_id == ZQ_SERVER;
    vars["is_webservice_version"] = v.product_id == ZQ_WEB;
    if (v.product_id == ZQ_SERVER) vars["server_count"] = live_servers_running(v.id);
    // The hook runs last, so it finds the variables set above and may add to or replace them. An
    // empty hook is skipped.
    if (auto hook = version_lists()) hook(r, v.product_id, v.id, vars);
}

Response update_manifest(Request& r) {
    if (r.method != "POST")
        return r.app->render(r, "versioning/updatemanifest.html",
                             {{"list_url", r.app->reverse(AVAILABLE_UPDATES_LIST_ROUTE)}});
    // The handler returns an error text or nothing. Either way the outcome becomes a message and
    // the answer is a redirect, so reloading the list does not send the upload again.
    if (auto error = manifest_request()(r))
        http::error(r, *error, "alert");
    else
        http::success(r, "New installers are available", "success");
    return Response::redirect(r.app->reverse(AVAILABLE_UPDATES_LIST_ROUTE));
}

std::shared_ptr<views::ModelPages> version_pages(const std::string& login_url) {
    auto p = std::make_shared<views::PagesOf<ProductVersion>>("availableupdate/", "productversion",
                                                              "name");
    p->login_url = login_url;
    p->verbose_name = "version";
    p->verbose_name_plural = "available updates";
    p->can_add = p->can_edit = false;
    p->bulk_delete = false;
    p->addresses = {{"list", {"availableupdateslist/", AVAILABLE_UPDATES_LIST_ROUTE}},
                    {"detail", {"availableupdate/<int:pk>/", AVAILABLE_UPDATE_ROUTE}},
                    {"delete", {"removeversion/<int:pk>/", REMOVE_VERSION_ROUTE}},
                    {"undo", {"undoremoveversion/<int:pk>/", UNDO_REMOVE_VERSION_ROUTE}}};
    p->not_found_text = "No matching version found";
    p->detail_fields = {"name",         "buildDate", "rbkDate",
                        "downloadLink", "md5Hash",   "fileSizeInBytes"};
    p->detail_template = "versioning/availableupdate_detail.html";
    // The template and context function are set on a copy. The refresh page below makes its own
    // copy from available_updates_list(), so it does not get the url_params and alert variables
    // added here.
    p->list = std::make_shared<tables::ReportListView>(*available_updates_list());
    p->list->template_name = "versioning/availableupdates_list.html";
    p->list->get_context_data = [](Request& r, json& vars) {
        std::string params;
        for (const auto& [k, v] : r.GET.items()) {
            // The page number and "availableupdates" are dropped so that links built from
            // url_params can set their own. A query of page=3&name=x&sort=id leaves
            // name=x&sort=id.
            if (k == "page" || k == "availableupdates") continue;
            params += (params.empty() ? "" : "&") + http::percent_encode(k) + "=" +
                      http::percent_encode(v);
        }
        vars["url_params"] = params;
        vars["alertOnNewServerVersions"] =
            alert_recommended(ZQ_SERVER, "server.ServerProduct", "server");
        vars["alertOnNewWebserviceVersions"] =
            alert_recommended(ZQ_WEB, "webservice.WebserviceProduct", "webservice");
    };
    p->may_change = [](const Request& r, const void*) { return root_admin(r); };
    p->remove_if(
        [](const Request& r, const ProductVersion& v) {
            // The order matters for cost: the use count needs database queries and is read only
            // once the user and the recommended flag have passed.
            return root_admin(r) && !v.recommended &&
                   product_use_count(db::Database::get(), v.id) == 0;
        },
        VERSION_IN_USE_TEXT);
    p->refusals_as_messages = true;
    p->removed_text_of([](Request&, const ProductVersion& v, const std::string& undo) {
        // The message contains a link and so is HTML. The name and the undo address are therefore
        // escaped one by one; escaping the whole text would show the tag as plain text.
        return "Successfully deleted version " + escape_html(v.name) +
               " (<a class=\"undo\" href=\"" + escape_html(undo) + "\">undo</a>)";
    });
    p->restored_text_of([](Request&, const ProductVersion&) { return std::string(); });
    // Removing goes to the list (the version's own page is gone with it); restoring goes back
    // to the page the user came from.
    p->done_at([](const Request& r, const ProductVersion&) {
        // This callback serves both removing and undoing and is not told which one happened, so it
        // tells them apart by the request path.
        if (r.path.rfind("/undoremoveversion/", 0) == 0)
            return views::go_back_target(r, AVAILABLE_UPDATES_LIST_ROUTE);
        return r.app->reverse(AVAILABLE_UPDATES_LIST_ROUTE);
    });
    p->on_record(detail_context);

    auto refresh = std::make_shared<tables::ReportListView>(*available_updates_list());
    refresh->template_name = "versioning/availableupdates_refresh.html";
    // The handler captures the shared pointer, which keeps the refresh view alive for as long as
    // the page is installed.
    p->extra_pages.push_back({.address = "availableupdateslistrefresh/",
                              .route = AVAILABLE_UPDATES_REFRESH_ROUTE,
                              .handle = [refresh](const views::ModelPages&, Request& r) {
                                  if (r.method != "GET") throw http::HttpError(405, "");
                                  return refresh->handle(r);
                              }});
    p->extra_pages.push_back(
        {.address = "updatemanifest/",
         .route = UPDATE_MANIFEST_ROUTE,
         .handle = [](const views::ModelPages&, Request& r) { return update_manifest(r); },
         .body = http::BodyKind::Packages});
    return p;
}

}  // namespace

// A later call replaces the earlier hook, and an empty one takes the lists off the page again. A
// request that has already copied the old hook finishes with it.
void set_version_lists_hook(VersionListsHook hook) {
    std::lock_guard<std::mutex> lk(g_hook_mutex);
    g_version_lists = std::move(hook);
}

void install_pages(http::Application& app, const std::string& login_url) {
    views::install(app, version_pages(login_url));
}

http::Middleware root_administrators_only(std::string login_url) {
    return [login_url](Request& r, const http::Next& next) -> Response {
        // rfind with position 0 tests for "starts with": "/removeversion/7/" matches,
        // "/api/removeversion/7/" does not. The first match wraps the rest of the chain in
        // root_required.
        for (const char* prefix : kPagePrefixes)
            if (r.path.rfind(prefix, 0) == 0) return http::root_required(next, login_url)(r);
        return next(r);
    };
}

http::Application::ContextProcessor versioning(std::string version, bool debug) {
    return [version, debug](Request&) -> json {
        if (!debug) return {{"VERSION", version}};
        // The clock is read on each call, not when the processor is made, so the value changes
        // while the program runs.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        return {{"VERSION", "dev-" + std::to_string(seconds)}};
    };
}

}  // namespace kestrane::versioning
