/*
 * Serves the web pages of recorders and of their saved configurations: list, detail page, title
 * bar, downloads, and removals with their undo links. install_server_pages is the entry point; it
 * fills page declarations with rows, templates and callbacks, and the model-page layer calls those
 * back for each request. Actions look their record up among the rows the request may see, change
 * it through the removal or restore functions, and answer with a message and an address to go to.
 * Two things outlive a request: the one list object built by server_list, which the list, its
 * refresh copy, the bulk actions and filtered_servers start from, and the hooks that add keys to a
 * recorder's page.
 */
#include "server/views.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <date/tz.h>

#include "event/chart.hpp"
#include "failover/models.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "organization/middleware.hpp"
#include "schedule/models.hpp"
#include "server/bulk_add.hpp"
#include "server/bulk_edit.hpp"
#include "server/config_archive.hpp"
#include "server/forms.hpp"
#include "server/pictures.hpp"
#include "server/removals.hpp"
#include "server/scheduling.hpp"
#include "server/server_add_edit.hpp"
#include "server/serverlist_file.hpp"
#include "server/static_data.hpp"
#include "server/tables.hpp"
#include "settings/secrets.hpp"
#include "utils/blob_cipher.hpp"
#include "versioning/installers.hpp"
#include "versioning/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::server {

namespace fs = std::filesystem;
namespace views = framework::views;
namespace scope = framework::scope;
namespace tables = framework::tables;
using db::Value;
using http::Request;
using http::Response;
using json = nlohmann::json;

// Written out by hand so that it needs no request or application; it has to stay equal to the
// "serverdetail" address declared in server_detail_pages.
std::string server_page_path(const std::string& slug) {
    return "/server/" + slug + "/";
}

namespace {

// Built on first use, so a hook can be added while other static objects are still being
// initialised. No lock guards the vector and server_vars iterates over it, so hooks have to be
// added before requests are served.
std::vector<ServerPageKeys>& page_key_hooks() {
    static std::vector<ServerPageKeys> hooks;
    return hooks;
}

std::string escape(const std::string& text) {
    return framework::templates::escape_html(text);
}

// The referring page when the Referer is a relative address on this site, else `fallback` (a
// path). A browser's whole address, even one of this site, leads to `fallback`.
std::string back_or(const Request& r, const std::string& fallback) {
    return http::safe_redirect_target(r.header("referer"), fallback);
}

// The rows of `rows` (over `meta`) that the request may see, as a typed query.
template <class T>
db::QuerySet<T> in_scope(const Request& r, db::QuerySet<T> rows) {
    // scope::apply works on the untyped query, so its result goes back into a typed one as an id
    // subselect. An order set on `rows` does not carry over to the outer query; callers that need
    // one set it on the result.
    return db::QuerySet<T>().filter("id__in", db::select_of(scope::apply(r, rows.core())));
}

std::optional<ServerConfig> visible_config(const Request& r, const std::string& slug,
                                           bool removed) {
    // `removed` picks exactly one side: false finds live configurations, true finds removed ones,
    // never both. The recorder has to be live either way, so the configuration of a removed
    // recorder is not found until the recorder is restored.
    auto rows = db::objects<ServerConfig>()
                    .filter("slug", Value(slug))
                    .filter("removalDate__isnull", !removed)
                    .filter("server__removalDate__isnull", true);
    return in_scope(r, rows).first();
}

std::optional<Server> visible_server(const Request& r, db::QuerySet<Server> rows) {
    return in_scope(r, std::move(rows)).first();
}

// Removed recorders are found too, since only the id is asked for. The result is empty when no row
// has that id.
std::string slug_of_server(std::int64_t id) {
    auto s = db::objects<Server>().filter("id", Value(id)).first();
    return s ? s->slug : std::string();
}

// A key given without a value counts as absent: "?graphics=" is false, while "?graphics=1" and
// also "?graphics=0" are true.
bool has_value(const Request& r, const std::string& name) {
    return !r.GET.get_or(name, "").empty();
}

// The declared rows of configurations on live recorders; the detail page leaves the current
// one out (it has no page of its own).
scope::ScopeFn config_rows(bool saved_only) {
    // The declared scope is applied first and the other conditions are added to it, so they can
    // only narrow what the user sees. The detail page passes true; the edit page passes false and
    // so reaches the current configuration as well.
    return [saved_only](const Request& r, db::QueryCore rows) {
        rows = scope::apply(r, std::move(rows));
        rows.add(db::Q("server__removalDate__isnull", Value(true)));
        if (saved_only) rows.add(db::Q("isCurrent", Value(false)));
        return rows;
    };
}

// Used by both the detail and the edit page, so a key renamed here changes for both templates. A
// missing date or missing additional data becomes empty text rather than null, and "permanent" is
// the reverse of recurringSave.
void config_vars(const ServerConfig& c, json& vars) {
    auto server = db::objects<Server>().filter("id", Value(c.server_id)).first();
    vars["server_config"] = {{"slug", c.slug},
                             {"name", c.name},
                             {"date", c.date ? db::to_text(Value(*c.date)) : ""},
                             {"additionalData", c.additionalData.value_or("")},
                             {"isCurrent", c.isCurrent},
                             {"permanent", !c.recurringSave},
                             {"secure", c.secureMedia_id.has_value()}};
    // The "server" key is left out altogether when the recorder's row is not found, so a template
    // has to test for it before reading its name or address.
    if (server)
        vars["server"] = {{"name", server->name},
                          {"slug", server->slug},
                          {"url", server_page_path(server->slug)}};
}

// Kept apart from config_pages because one declaration has one row scope, and reading and editing
// admit different rows. The links put on the record lead to routes that config_pages declares, so
// both sets have to be installed for reverse to find them.
std::shared_ptr<views::PagesOf<ServerConfig>> config_detail_pages(const std::string& login_url) {
    auto p = std::make_shared<views::PagesOf<ServerConfig>>("serverconfig/", "serverconfig");
    p->login_url = login_url;
    p->verbose_name = "server configuration";
    p->look_up_by("slug", "slug", "slug", [](const ServerConfig& c) { return c.slug; });
    p->addresses["detail"] = {"serverconfig/<slug:slug>/", "serverconfigdetail"};
    p->row_scope = config_rows(true);
    p->can_add = p->can_edit = p->can_delete = false;
    p->detail_fields = {"name", "date", "additionalData"};
    p->detail_template = "server/serverconfig_detail.html";
    p->on_record([](Request& r, const ServerConfig& c, json& vars) {
        config_vars(c, vars);
        // The flag is only a value for the template, and the addresses below are set whatever it
        // says. What limits the download is superuser_only on its own route.
        vars["may_manage"] = r.user && r.user->is_superuser;
        vars["edit_url"] = r.app->reverse("serverconfigedit", {c.slug});
        vars["download_url"] = r.app->reverse("downloadserverconfig", {c.slug});
        vars["remove_url"] = r.app->reverse("removeconfig", {c.slug});
    });
    return p;
}

Response download_server_config(Request& r) {
    auto config = visible_config(r, r.params.at("slug"), false);
    // Holds the message for both failures: it stays as it is when no configuration is visible and
    // is replaced by the archive's own error when building fails. Both then share the redirect at
    // the end; only a finished archive returns early.
    std::string error = CONFIG_NOT_FOUND_TEXT;
    if (config) {
        auto zip = ServerConfigZip::build(*config, has_value(r, "graphics"), views::page_logger(r));
        if (zip.error.empty()) {
            auto server = db::objects<Server>().get("id", Value(config->server_id));
            Response answer;
            answer.content_type = "application/zip";
            answer.body = std::move(zip.data);
            answer.set_header("Content-Disposition",
                              attachment_disposition(config_download_name(server.name, config->name,
                                                                          has_value(r, "config"))));
            return answer;
        }
        error = zip.error;
    }
    http::error(r, error, "alert");
    return Response::redirect(back_or(r, SERVER_LIST_PATH));
}

// Besides editing, this set carries the download and the one-click actions. install_server_pages
// appends the recorder's own actions to the same one_clicks, so the object is returned without
// being installed here.
std::shared_ptr<views::PagesOf<ServerConfig>> config_pages(const std::string& login_url) {
    auto p =
        std::make_shared<views::PagesOf<ServerConfig>>("serverconfigedit/", "serverconfig_form");
    p->login_url = login_url;
    p->verbose_name = "server configuration";
    p->look_up_by("slug", "slug", "slug", [](const ServerConfig& c) { return c.slug; });
    p->addresses["edit"] = {"serverconfigedit/<slug:slug>", "serverconfigedit"};
    p->row_scope = config_rows(false);
    p->can_add = p->can_view = p->can_delete = false;
    p->form_template = "server/serverconfig_form.html";
    ServerConfigForm(*p);
    p->on_record([](Request&, const ServerConfig& c, json& vars) { config_vars(c, vars); });
    p->saved_text_of([](Request&, const ServerConfig&, bool) {
        return std::string("Server configuration successfully updated");
    });
    p->done_at([](const Request& r, const ServerConfig& c) {
        return r.app->reverse("serverconfigdetail", {c.slug});
    });

    p->extra_pages.push_back(
        {.address = "downloadserverconfig/<slug:slug>",
         .route = "downloadserverconfig",
         .superuser_only = true,
         .handle = [](const views::ModelPages&, Request& r) { return download_server_config(r); }});

    p->one_clicks.push_back(
        {.address = "removeconfig/<slug:slug>/",
         .route = "removeconfig",
         .question = "Remove this server configuration and the scheduled changes that push it?",
         .button = "Remove",
         .title = "Remove server configuration",
         .act = [](Request& r) {
             // Only a live configuration is found, so a second click on the same removal ends in
             // the refusal and changes nothing.
             auto config = visible_config(r, r.params.at("slug"), false);
             if (!config) {
                 http::warning(r, CONFIG_REMOVAL_REFUSAL);
                 return views::ActionOutcome::refused("").then(back_or(r, SERVER_LIST_PATH));
             }
             std::vector<std::string> slugs;
             try {
                 // The slugs returned belong to the scheduled changes that went with the
                 // configuration. They travel in the undo link, which is how the undo learns which
                 // changes to bring back.
                 slugs = remove_server_config(*config);
             } catch (const db::DatabaseError& e) {
                 // The database's text goes to the log with redaction, and the user gets a fixed
                 // message. The configuration read earlier still names its recorder, so the
                 // redirect can lead back to that page.
                 views::page_logger(r)->warn("Removing a configuration failed: {}",
                                             http::redact_error(e.what()));
                 http::warning(r, CONFIG_REMOVAL_FAILURE);
                 return views::ActionOutcome::refused("").then(
                     server_page_path(slug_of_server(config->server_id)));
             }
             std::string undo = r.app->reverse("undodeleteconfig", {config->slug});
             // The first slug opens the query and the others join it: for "a" and "b" the address
             // ends in "?schedconf=a&schedconf=b", and with no slugs it stays without a query.
             for (std::size_t i = 0; i < slugs.size(); ++i)
                 undo +=
                     (i ? "&" : "?") + std::string("schedconf=") + http::percent_encode(slugs[i]);
             // The message carries a link as markup, so the name and the address have to be
             // escaped here. The "&" between two slugs becomes "&amp;" in the link, which the
             // browser turns back when it follows it.
             return views::ActionOutcome::success("Successfully deleted server configuation " +
                                                      escape(config->name) + " (<a href=\"" +
                                                      escape(undo) + "\">undo</a>)",
                                                  "safe")
                 .then(server_page_path(slug_of_server(config->server_id)));
         }});
    p->one_clicks.push_back(
        {.address = "undodeleteconfig/<slug:slug>/",
         .route = "undodeleteconfig",
         .question = "Restore this server configuration and its scheduled changes?",
         .button = "Restore",
         .title = "Restore server configuration",
         .act = [](Request& r) {
             // Looks among removed configurations only, so following an undo link twice ends in
             // the failure message the second time. The same happens while the recorder itself is
             // removed.
             auto config = visible_config(r, r.params.at("slug"), true);
             if (!config) {
                 http::warning(r, CONFIG_UNDO_FAILURE);
                 return views::ActionOutcome::refused("").then(SERVER_LIST_PATH);
             }
             std::vector<std::string> slugs;
             // The undo link repeats the key once for each change, so the matching pairs are
             // collected instead of reading a single value.
             for (const auto& [k, v] : r.GET.items())
                 if (k == "schedconf") slugs.push_back(v);
             // Only the changes the user may see: those on the user's visible recorders.
             auto visible =
                 scope::apply_through(r, db::objects<ScheduledConfigChange>().core(), "server");
             try {
                 restore_server_config(*config, visible, slugs);
             } catch (const db::DatabaseError& e) {
                 views::page_logger(r)->warn("Restoring a configuration failed: {}",
                                             http::redact_error(e.what()));
                 http::warning(r, CONFIG_UNDO_FAILURE);
                 return views::ActionOutcome::refused("").then(SERVER_LIST_PATH);
             }
             return views::ActionOutcome::success().then(
                 server_page_path(slug_of_server(config->server_id)));
         }});
    return p;
}

// The removal of one recorder and its undo, as actions beside the configuration pages.
std::vector<views::OneClickAction> server_actions() {
    // These actions need no page set of their own; install_server_pages moves them into the
    // configuration pages' list before that set is installed.
    std::vector<views::OneClickAction> out;
    out.push_back(
        {.address = "remove-server/<slug:slug>/",
         .route = "removeserverpost",
         .question = "Remove this server?",
         .button = "Remove",
         .title = "Remove server",
         .act = [](Request& r) {
             // Starts from recorders that are not removed, so a repeated removal finds none. The
             // acting user is needed as well, because remove_server is called with that user;
             // either one missing gives the same message.
             auto server = visible_server(
                 r, db::nondeleted<Server>().filter("slug", Value(r.params.at("slug"))));
             auto user = organization::current_user(r);
             if (!server || !user) {
                 http::warning(r, SERVER_REMOVAL_FAILURE, "alert");
                 return views::ActionOutcome::refused("").then(back_or(r, SERVER_LIST_PATH));
             }
             const std::string name = removal_safe_name(server->name);
             // Only database errors are turned into a message and a redirect. Another exception,
             // such as the refusal named below, passes this handler and is answered further up.
             try {
                 // A failover member refuses with the forbidden page.
                 remove_server(*server, *user);
             } catch (const db::DatabaseError& e) {
                 views::page_logger(r)->warn("Removing a server failed: {}",
                                             http::redact_error(e.what()));
                 http::warning(r, SERVER_REMOVAL_FAILURE, "alert");
                 return views::ActionOutcome::refused("").then(back_or(r, SERVER_LIST_PATH));
             }
             // The undo goes by id, while the removal went by slug; the route takes an integer,
             // hence the conversion.
             const std::string undo =
                 r.app->reverse("undodeleteserver", {std::to_string(server->id)});
             return views::ActionOutcome::success("Successfully deleted server " + escape(name) +
                                                      " (<a href=\"" + escape(undo) +
                                                      "\">undo</a>)",
                                                  "safe")
                 .then(SERVER_LIST_PATH);
         }});
    out.push_back({.address = "undodeleteserver/<int:pk>",
                   .route = "undodeleteserver",
                   .question = "Restore this server?",
                   .button = "Restore",
                   .title = "Restore server",
                   .act = [](Request& r) {
                       // Has to start from all rows, since the recorder wanted here is normally a
                       // removed one. A live recorder is found as well, so restore_server can be
                       // called for one that was already restored.
                       auto server = visible_server(
                           r, db::objects<Server>().filter("id", Value(views::path_pk(r))));
                       // An unknown or unseen recorder gives a not-found answer here, unlike the
                       // removal above, which warns and redirects.
                       if (!server) throw http::ObjectNotFound("Request failed: server not found.");
                       restore_server(*server);
                       return views::ActionOutcome::success().then(server_page_path(server->slug));
                   }});
    return out;
}

// ---- the recorder list ----

bool superuser(const Request& r) {
    // An anonymous request has no user, so the pointer is tested first and the answer is false.
    return r.user && r.user->is_superuser;
}

// The request's own filters as query text (the polled partial and the CSV link carry them; the
// partial reads the stored ones itself when there are none).
std::string url_params(const Request& r) {
    // Gives "name=x&serial=7" for the request "?name=x&page=2&servers=csv&serial=7". There is no
    // leading "?", so a caller that builds an address adds it, and only when the text is not
    // empty.
    std::string params;
    for (const auto& [k, v] : r.GET.items()) {
        // The page number belongs to one view of the list and not to its filters. Keeping
        // "servers" would make an address built from these parameters ask for the CSV file
        // whenever the current request did.
        if (k == "page" || k == "servers" || k == "_") continue;
        params +=
            (params.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    }
    return params;
}

// One object for the whole process, built on the first call; the language makes that
// initialisation happen once even when threads race for it. Requests share it afterwards, so
// nothing that belongs to one request may be stored in it.
const std::shared_ptr<tables::ReportListView>& server_list() {
    static const auto list = [] {
        // The newest saved configuration is read through the artifact view's rows.
        ServerArtifact::meta();
        auto l = std::make_shared<tables::ReportListView>();
        l->preferences = server_list_preferences();
        l->form_class = ServerListPreferencesForm();
        l->context_object_name = "servers";
        l->success_url = SERVER_LIST_ROUTE;
        l->template_name = "server/server_list.html";
        l->ordering = {"name"};
        l->link_field = "slug";
        l->get_queryset = [](Request&) {
            db::QueryCore rows(Server::meta(), db::Database::get());
            rows.add(db::Q("removalDate__isnull", Value(true)));
            return rows;
        };
        // The values read per page are filtered through the rows they come from.
        l->filter_kwargs["productVersions_name"] = [](const std::string&, const std::string& v) {
            // Matches through a subselect over the link table and not through a join, so a
            // recorder with two matching links still appears once in the list.
            db::QueryCore links(ServerProduct::meta(), db::Database::get());
            links.add(db::Q("productVersion__product", Value(versioning::ZQ_SERVER)));
            // Both conditions sit on the same link row. A recorder does not match because it has
            // the server product on one link and the searched text in the version name of another
            // product.
            links.add(db::Q("productVersion__name__icontains", Value(v)));
            return db::Q("id__in", db::select_of(links, "server"));
        };
        l->filter_kwargs["failovergroupName"] = [](const std::string&, const std::string& v) {
            db::QueryCore members(failover::FailoverGroupServer::meta(), db::Database::get());
            members.add(db::Q("failoverGroup__name__icontains", Value(v)));
            // A recorder belongs to a group either as its spare or as a member, and these are
            // stored in different places. Either one is enough, so searching a group's name lists
            // its spares and the recorders it protects together.
            return db::Q("spare__failoverGroup__name__icontains", Value(v)) |
                   db::Q("id__in", db::select_of(members, "server"));
        };
        l->filter_kwargs["webservice_productVersions_name"] = [](const std::string&,
                                                                 const std::string& v) {
            // No product is asked for, so a match on any product version of the web service
            // counts, not just on the version the recorder's page shows.
            db::QueryCore links(webservice::WebserviceProduct::meta(), db::Database::get());
            links.add(db::Q("productVersion__name__icontains", Value(v)));
            return db::Q("webservice__in", db::select_of(links, "webservice"));
        };
        // "servers=csv" asks for the file without the status icons.
        l->get_exclusion_list = [](const http::QueryDict& q) {
            return q.get_or("servers", "") == "csv" ? std::vector<std::string>{"serverStatus"}
                                                    : std::vector<std::string>{};
        };
        l->get_context_data = [](Request& r, json& vars) {
            vars["url_params"] = url_params(r);
            vars["may_add_server"] = superuser(r);
            if (superuser(r)) {
                // The removal page works on the list's filtered rows, so the link has to carry the
                // filters in force here. Without them the page would not start from the rows the
                // user is looking at. Users who are not superusers get no such key at all.
                const std::string query = url_params(r);
                vars["bulk_remove_url"] =
                    r.app->reverse(SERVER_BULK_REMOVE_ROUTE) + (query.empty() ? "" : "?" + query);
            }
        };
        return l;
    }();
    return list;
}

// A bulk removal's page: the list's filtered rows through the recorder's bulk delete (failover
// members stay), with the undo link.
Response bulk_remove_servers(const std::shared_ptr<const tables::ReportListView>& list,
                             Request& r) {
    // The view lives for this one request. Its callback holds a reference to the request, which is
    // sound because handle runs it before this function returns; the view must not be kept longer.
    tables::BulkDeleteView view;
    view.list = list;
    view.undelete_url = SERVER_BULK_UNDO_ROUTE;
    view.template_name = "views/confirm.html";
    view.bulk_delete = [&r](const http::AuthUser&, db::QueryCore& rows) {
        // The bulk delete wants a typed query, so the chosen rows are wrapped by their ids. The
        // login user handed to the callback is not used; the organization's own user record is
        // read from the request instead.
        db::QuerySet<Server> chosen = db::objects<Server>().filter("id__in", db::select_of(rows));
        return Server::bulk_delete(organization::current_user(r), chosen);
    };
    return view.handle(r);
}

// The undo of a bulk removal: the user's visible recorders removed then, and every removed web
// service a live recorder uses again.
Response undo_bulk_remove_servers(const std::shared_ptr<const tables::ReportListView>& list,
                                  Request& r) {
    tables::UndoBulkDeleteView view;
    view.list = list;
    view.template_name = "views/confirm.html";
    // Replaces the list's query, which holds live recorders only; with that one the undo would
    // find nothing to restore.
    view.get_queryset = [](Request&) {
        db::QueryCore rows(Server::meta(), db::Database::get());
        rows.add(db::Q("removalDate__isnull", Value(false)));
        return rows;
    };
    // Only a POST changes data. Other methods are answered by the view alone, with no transaction
    // opened and no web service touched.
    if (r.method != "POST") return view.handle(r);
    // Recorders and web services come back together or not at all: an exception before commit
    // leaves the block with nothing kept. The answer is already built by then but is returned only
    // after the commit.
    db::Atomic atomic(db::Database::get());
    Response answer = view.handle(r);
    // Has to follow the view's work, because a web service qualifies through a live recorder that
    // uses it, and those recorders are live again only after the step above.
    restore_used_webservices();
    atomic.commit();
    return answer;
}

void add_list_pages(views::PagesOf<Server>& p) {
    p.list = server_list();
    p.addresses["list"] = {.address = "servers/", .route = SERVER_LIST_ROUTE};
    // Turns off the generic bulk delete of the page layer; the routes added below do that job with
    // the recorder's own rules and undo.
    p.bulk_delete = false;
    p.verbose_name_plural = "servers";
    // A copy, not the shared object: setting the refresh template on the shared one would change
    // the full list as well. Filters, order and columns start out equal, but a change made to the
    // shared list after this point does not reach the copy.
    auto refresh = std::make_shared<tables::ReportListView>(*server_list());
    refresh->template_name = "server/server_refresh.html";
    auto list = server_list();
    p.extra_pages.push_back({.address = "serversrefresh/",
                             .route = SERVER_LIST_REFRESH_ROUTE,
                             .handle = [refresh](const views::ModelPages&, Request& r) {
                                 if (r.method != "GET") throw http::HttpError(405, "");
                                 return refresh->handle(r);
                             }});
    p.extra_pages.push_back({.address = "bulkremoveservers/",
                             .route = SERVER_BULK_REMOVE_ROUTE,
                             .superuser_only = true,
                             .handle = [list](const views::ModelPages&, Request& r) {
                                 return bulk_remove_servers(list, r);
                             }});
    p.extra_pages.push_back({.address = "undobulkremoveservers/",
                             .route = SERVER_BULK_UNDO_ROUTE,
                             .superuser_only = true,
                             .handle = [list](const views::ModelPages&, Request& r) {
                                 return undo_bulk_remove_servers(list, r);
                             }});
}

// ---- the recorder's page ----

// A recorder's page is open to those who see it, and any failover group's spare to every
// logged-in user (the failover pages send everyone to it).
db::QueryCore server_rows(const Request& r, db::QueryCore rows) {
    // The scope is applied to a copy, and `rows` itself stays as wide as it came. The condition
    // below needs that, since it adds spares that the scope would already have cut away.
    db::QueryCore visible = scope::apply(r, rows);
    visible.add(db::Q("removalDate__isnull", Value(true)));
    db::QueryCore spares(failover::FailoverGroupSpare::meta(), rows.database());
    rows.add(db::Q("id__in", db::select_of(visible)) |
             db::Q("id__in", db::select_of(spares, "server")));
    return rows;
}

// Works on any link table that has a productVersion, which is how the recorder's and the web
// service's products share it. The query is taken by value, so the caller's stays unchanged, and
// the result is empty when the product has no link.
std::optional<std::string> newest_version(db::QueryCore links, std::int64_t product) {
    links.add(db::Q("productVersion__product", Value(product)));
    // The newest version is the one with the highest id, not the highest text. With "9.2" under id
    // 4 and "10.0" under id 7 the answer is "10.0", where an order by name would give "9.2".
    links.set_order({"-productVersion__id"});
    auto rows = links.values({"productVersion__name"});
    if (rows.empty()) return std::nullopt;
    return db::to_text(rows.front().front().second);
}

json page_keys(const tables::PageSpan& span, const char* total, const char* start,
               const char* end) {
    return {{total, span.count}, {start, span.first()}, {end, span.last()}};
}

// The first live scheduled row of each kind for the recorder whose action waits to run, by
// scheduled time: one statement a kind, whatever the rows behind it.
void next_scheduled(const Server& s, json& vars) {
    // Each key is paired with the table it is read from. A new kind needs only a line here,
    // provided its table has the server, removalDate and scheduledAction fields that the loop
    // filters on.
    const std::pair<const char*, const db::ModelMeta*> kinds[] = {
        {"next_config_change", &ScheduledConfigChange::meta()},
        {"next_version_update", &ServerScheduledUpdate::meta()},
        {"next_maintenance_change", &ScheduledMaintenance::meta()},
        {"next_enhanced_auth", &ScheduledEnhancedAuth::meta()},
        {"next_config_save", &ScheduledConfigSave::meta()}};
    bool any = false;
    for (const auto& [key, meta] : kinds) {
        db::QueryCore rows(*meta, db::Database::get());
        rows.add(db::Q("server", Value(s.id)));
        rows.add(db::Q("removalDate__isnull", Value(true)));
        rows.add(db::Q("scheduledAction__status", Value(schedule::ActionStatuses::Scheduled)));
        // The id decides between two rows set for the same time, so repeated refreshes keep
        // showing the same one.
        rows.set_order({"scheduledAction__scheduledTime", "id"});
        rows.set_limit(1, 0);
        auto found = views::rows_json(rows, {{"id"},
                                             {"slug", "scheduledAction__slug"},
                                             {"scheduledTime", "scheduledAction__scheduledTime"}});
        // A kind with nothing waiting gets null, so all five keys exist on the page and a template
        // can test them directly.
        vars[key] = found.empty() ? json(nullptr) : found.front();
        any = any || !found.empty();
    }
    vars["scheduled_action_exists"] = any;
}

// The site's zone (the page engine's), UTC when it names none this host knows.
const date::time_zone& site_zone(const Request& r) {
    // locate_zone throws for a name it does not know. The exception is swallowed on purpose, so
    // that a wrong setting or a request without an application falls through to UTC instead of
    // failing the page.
    try {
        if (r.app) return *date::locate_zone(r.app->engine().options().time_zone);
    } catch (const std::exception&) {
    }
    return *date::locate_zone("UTC");
}

// ---- the title bar ----

bool error_status(std::int64_t id) {
    // A status that is not in the table counts as no error.
    for (const auto& s : SERVER_STATUS_TABLE)
        if (s.id == id) return s.isError;
    return false;
}

std::int64_t failover_status_named(const std::string& name) {
    for (const auto& s : failover::FAILOVER_STATUSES().values())
        if (s.name == name) return s.id;
    // Stands for "no such status". Callers compare it with a stored id or filter by it, so an
    // unknown name matches nothing as long as no status has the id -1.
    return -1;
}

// The visible live spares of the group protecting `s` that stand by.
json standby_spares(const Request& r, const Server& s) {
    // Stays an empty array when no group protects the recorder, so callers can test it with
    // empty() and need no null case.
    json out = json::array();
    auto group = s.protectedByFailoverGroup();
    if (!group) return out;
    db::QueryCore spares(failover::FailoverGroupSpare::meta(), db::Database::get());
    spares.add(db::Q("failoverGroup", Value(group->id)));
    db::QueryCore servers(Server::meta(), db::Database::get());
    servers.add(db::Q("id__in", db::select_of(spares, "server")));
    servers.add(db::Q("removalDate__isnull", Value(true)));
    // The status is found by its name. Were that name to change, the id would be -1, this list
    // would stay empty, and the recorder's page would stop offering a failover.
    servers.add(db::Q("failoverStatus", Value(failover_status_named("Spare Standby"))));
    servers.set_order({"name", "id"});
    // The columns come back in the order they are asked for, so row[0] is the slug and row[1] the
    // name; the two have to be changed together. The scope drops spares that the user may not see.
    for (const auto& row : scope::apply(r, servers).values({"slug", "name"}))
        out.push_back({{"slug", db::to_text(row[0].second)}, {"name", db::to_text(row[1].second)}});
    return out;
}

// The failover role of a recorder as its page and title bar offer actions on it.
struct FailoverFlags {
    // Read once per request by failover_flags, so the page and the title bar decide from the same
    // facts. The methods below only combine these values and run no statement.
    bool superuser = false, is_protected = false, manual = false, pending = false,
         automatic = false, not_supported = false, error = false;
    json spares = json::array();  // standing by for a protected recorder
    bool maintenance_hidden() const { return automatic || pending || not_supported; }
    bool may_fail_over() const {
        // An error status does not prevent a failover, as a failed recorder is a likely reason for
        // one. Whether a spare stands by is not asked here: the page adds that test itself, and
        // the title bar sends it as a separate key.
        return !maintenance_hidden() && !manual && !pending && !automatic && is_protected &&
               superuser;
    }
    // The page's failback: a protected recorder failed over by hand.
    bool may_fail_back() const {
        // Unlike the failover, the way back is refused while the recorder's status is an error. It
        // also needs the manual flag, so a failover that happened automatically is not offered
        // here.
        return !maintenance_hidden() && !pending && !error && !not_supported && manual &&
               is_protected;
    }
};

FailoverFlags failover_flags(const Request& r, const Server& s) {
    FailoverFlags f;
    f.superuser = superuser(r);
    f.is_protected = s.failoverServer().has_value();
    f.manual = s.manually_failedover();
    f.pending = s.pending_failback();
    f.automatic = s.automatic_failover();
    // A recorder without any failover status is not treated as unsupported; the null test also has
    // to come before the value is read.
    f.not_supported =
        s.failoverStatus_id && *s.failoverStatus_id == failover_status_named("Not Supported");
    f.error = error_status(s.serverStatus_id);
    // Only a protected recorder has spares to offer, so the extra statements are saved for the
    // others. That counts because the title bar is polled.
    if (f.is_protected) f.spares = standby_spares(r, s);
    return f;
}

// Two ways of saying "nothing" are in use. Memory, processors, host address, oldest content,
// spares and the removal address are left out of the page's values, while desiredOldestContent and
// serverVersion are set to null. A template has to test each in its own way.
void server_vars(Request& r, const Server& s, json& vars) {
    const bool superuser = r.user && r.user->is_superuser;
    vars["serverid"] = s.id;
    vars["servername"] = s.str();
    if (s.memoryTotal != 0) vars["memoryTotal"] = memory_total_text(s.memoryTotal);
    if (const std::string p = processors_text(s.processors); !p.empty()) vars["processors"] = p;
    // The host name lies in another model, sites.Site, which need not be registered. The registry
    // is asked first because the field path in the query below runs through that model.
    if (s.hostname_id && db::ModelRegistry::instance().find("sites.Site")) {
        auto rows =
            db::objects<Server>().filter("id", Value(s.id)).core().values({"hostname__domain"});
        if (!rows.empty() && !db::is_null(rows.front().front().second))
            vars["hostname_url"] = hostname_url(db::to_text(rows.front().front().second));
    }
    if (auto oldest = s.oldest_content_display_string()) vars["oldestContent"] = *oldest;
    // Turns seconds into days: 604800 becomes 7. An unset value becomes null, which keeps it apart
    // from a setting of 0.
    vars["desiredOldestContent"] =
        s.desiredOldestContent ? json(*s.desiredOldestContent / 86400) : json(nullptr);
    vars["oldestContentHealth"] = s.oldestContentHealth();
    vars["show_calendar_icon"] = superuser;
    vars["show_config"] = superuser && s.configurationActionsAllowed();
    // A value with three states: unset means not supported, and only a set value is read as
    // enabled or disabled. The unset case has to be tested first, because the second test reads
    // through the value.
    vars["enhanced_auth_status"] = {{"value", !s.enhancedAuth   ? "Not Supported"
                                              : *s.enhancedAuth ? "Enabled"
                                                                : "Disabled"},
                                    {"label", "Password Strengthening"}};
    db::QueryCore products(ServerProduct::meta(), db::Database::get());
    products.add(db::Q("server", Value(s.id)));
    auto server_version = newest_version(products, versioning::ZQ_SERVER);
    vars["serverVersion"] = server_version ? json(*server_version) : json(nullptr);
    // The key is absent for a recorder without a web service, and null when the web service has no
    // version of this product.
    if (s.webservice_id) {
        db::QueryCore links(webservice::WebserviceProduct::meta(), db::Database::get());
        links.add(db::Q("webservice", Value(*s.webservice_id)));
        auto version = newest_version(links, versioning::ZQ_WEB);
        vars["webserviceVersion"] = version ? json(*version) : json(nullptr);
    }

    // The saved configurations, newest first, five a page.
    db::QueryCore configs(ServerConfig::meta(), db::Database::get());
    // These conditions agree with config_rows(true), which the linked detail page uses. If they
    // drifted apart, a row here could link to a page that answers not found.
    configs.add(db::Q("server", Value(s.id)));
    configs.add(db::Q("removalDate__isnull", Value(true)));
    configs.add(db::Q("isCurrent", Value(false)));
    configs.set_order({"-date", "-id"});
    // The pager has its own parameter name, so turning these pages does not clash with another
    // "page" in the same address.
    const views::Pager pager{.per_page = 5, .param = "configs_page"};
    auto shown = views::json_page_of(r, configs, {{"slug"}, {"name"}, {"date"}}, pager);
    // The addresses are added after paging, so they are built for at most five rows and not for
    // each configuration of the recorder.
    for (auto& c : shown.rows) c["url"] = r.app->reverse("serverconfigdetail", {c["slug"]});
    vars["configs"] = shown.rows;
    vars.update(page_keys(shown.span, "totalconfigs", "configsstart", "configsend"));
    vars["configs_page"] = views::page_values(r, shown.span, pager);

    // The events without an end, with their type.
    db::QueryCore open(ServerEvent::meta(), db::Database::get());
    open.add(db::Q("server", Value(s.id)));
    open.add(db::Q("endTime__isnull", Value(true)));
    open.set_order({"-startTime", "-id"});
    vars["openevents"] = views::rows_json(open, {{"type", "serverEventType__name"}, {"startTime"}});

    // The recorder's pictures as data addresses the page shows as they are.
    vars["serverimages"] = json::array();
    // The pictures travel inside the page, and base64 makes them about a third larger than their
    // files. One whose data cannot be given still gets an entry, so its id and path stay on the
    // page.
    for (const auto& image :
         db::objects<ServerImage>().filter("server", Value(s.id)).order_by({"id"}).all()) {
        vars["serverimages"].push_back(
            {{"id", image.id},
             {"imagePath", image.imagePath},
             {"imageData", "data:image;base64," + image.base64_image().value_or("")}});
    }

    // The failover role: the spares standing by for a protected recorder, and the actions.
    const FailoverFlags flags = failover_flags(r, s);
    if (flags.is_protected) vars["spares"] = flags.spares;
    // The button appears only when a spare is ready to take over. may_fail_over leaves that out,
    // so the test has to be made here.
    vars["show_failover"] = flags.may_fail_over() && !flags.spares.empty();
    vars["show_failback"] = flags.may_fail_back();

    if (superuser) {
        vars["remove_url"] = r.app->reverse("removeserverpost", {s.slug});
    }
    next_scheduled(s, vars);
    // The recorder's events by the local hour of their start, daylight saving included.
    db::QueryCore events(ServerEvent::meta(), db::Database::get());
    events.add(db::Q("server", Value(s.id)));
    vars["serverchartdata"] =
        event::chart_data(event::count_events_by_local_hour(events, site_zone(r)));
    auto user = organization::current_user(r);
    // The user is tested before being passed on: a request without an organization user gets false
    // for both keys.
    vars["has_auth_privilages"] = user && user_is_full_server_admin(*user, s);
    vars["show_auth_update"] = user && is_auth_update_allowed(*user, s);
    // A spare shows its page only while it stands in for a protected recorder.
    vars["display_server_detail"] = !(s.spare() && s.failoverStatus_id != std::int64_t{5});
    vars["refresh_url"] = r.app->reverse("serverdetailrefresh", {s.slug});
    vars["title_url"] = r.app->reverse("servercontenttitlerefresh", {s.slug});
    // The hooks run last, so they see the values set above and can replace them. Where two hooks
    // write the same key, the one added later wins.
    for (const auto& keys : page_key_hooks()) keys(r, s, vars);
}

// The recorder's title bar as the page polls it: its name and the actions it offers.
json title_bar(const Request& r, const Server& s) {
    // Uses the same flags as the full page but fewer statements, as it is fetched over and over. A
    // failover is shown here even with no spare ready, and "spares_available" tells the two cases
    // apart.
    const FailoverFlags f = failover_flags(r, s);
    auto user = organization::current_user(r);
    return {{"servername", s.str()},
            {"serverid", s.id},
            {"show_failover", f.may_fail_over()},
            // The title bar's failback is the spare's, which stands in by hand.
            {"show_failback", !f.is_protected && !f.maintenance_hidden() && !f.pending &&
                                  !f.error && !f.not_supported && f.manual && f.superuser},
            {"active_failover", s.active_failover()},
            {"spares_available", f.is_protected && !f.spares.empty()},
            {"show_config", f.superuser && s.configurationActionsAllowed()},
            {"show_auth_update", user && is_auth_update_allowed(*user, s)}};
}

Response server_title_refresh(const views::ModelPages& pages, Request& r) {
    auto record = views::addressed_record(pages, r);
    if (!record) throw http::ObjectNotFound("Request failed: server not found.");
    // The cast holds only because this handler is installed on the recorder's pages, whose records
    // are Server. On pages of another model it would read the wrong type.
    return Response::json(title_bar(r, *static_cast<const Server*>(record.get())));
}

std::shared_ptr<views::PagesOf<Server>> server_detail_pages(const std::string& login_url) {
    auto p = std::make_shared<views::PagesOf<Server>>("server/", "server");
    p->login_url = login_url;
    p->verbose_name = "server";
    p->look_up_by("slug", "slug", "slug", [](const Server& s) { return s.slug; });
    p->addresses["detail"] = {"server/<slug:slug>/", "serverdetail"};
    p->row_scope = server_rows;
    p->can_add = p->can_edit = p->can_delete = false;
    p->detail_fields = {"name", "address", "port",         "serial",
                        "mac",  "group",   "serverStatus", "operatingSystem"};
    p->detail_template = "server/server_detail.html";
    p->on_record(server_vars);
    // The page's body reloaded in place, and its title bar.
    p->add_part({.address = "serverdetailrefresh/<slug:slug>/",
                 .route = "serverdetailrefresh",
                 .template_name = "server/server_detail_refresh.html"});
    p->extra_pages.push_back({.address = "servercontenttitlerefresh/<slug:slug>/",
                              .route = "servercontenttitlerefresh",
                              .handle = server_title_refresh});
    // These steps add to the finished declaration and can change it, so they come after the
    // defaults above; run earlier, whatever they set could be overwritten.
    add_list_pages(*p);
    add_server_add_edit_pages(*p);
    add_bulk_edit_page(*p);
    add_bulk_add_pages(*p);
    return p;
}

// Accepts "setup-1.2.exe" and refuses an empty name or "a/b", so a name that passes cannot point
// into another directory. "." and ".." consist of allowed characters and do pass, which is why
// server_installer tests them itself. The cast is needed because isalnum is undefined for negative
// char values.
bool installer_name_ok(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    });
}

}  // namespace

void add_server_page_keys(ServerPageKeys keys) {
    // An empty function is dropped here, because server_vars calls each hook without testing it
    // and the call would throw on each recorder page.
    if (keys) page_key_hooks().push_back(std::move(keys));
}

std::shared_ptr<tables::ReportListView> ServerListView() {
    // Hands out the shared object itself, so a change made by the caller also affects the main
    // list, the bulk removal and filtered_servers.
    return server_list();
}

db::QueryCore filtered_servers(Request& request) {
    // Goes through the same list object as the page, so the filters in the request's address mean
    // here what they mean there.
    return server_list()->get_table_data(request);
}

Response server_installer(const std::string& name) {
    // One answer for each failure: a name that is not allowed, a missing file, a link or a file
    // that cannot be opened all read the same to the client.
    const Response missing = Response::text("File " + name + " not found");
    if (!installer_name_ok(name) || name == "." || name == "..") return missing;
    const fs::path path = versioning::INSTALLERS_PATH() / name;
    // With an error code given, symlink_status does not throw. A path that does not exist or
    // cannot be examined reports a type that is not a regular file, and so ends in the same
    // answer.
    std::error_code ec;
    // The file itself, not a link to somewhere else.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return missing;
    std::ifstream in(path, std::ios::binary);
    if (!in) return missing;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    Response answer;
    answer.content_type = http::content_type_for(path);
    answer.body = bytes.str();
    return answer;
}

Response server_ini(Request& r, const std::string& group_key) {
    auto user = organization::current_user(r);
    if (!user) throw http::PermissionDenied("");
    // Groups carry no identifier of their own beyond their key, which the address names.
    std::int64_t group_id = 0;
    // The limit of 18 digits keeps stoll within range: the largest such key, 999999999999999999,
    // fits in 64 bits, while a key of nineteen nines would make it throw. An empty key is tested
    // separately, since all_of is true for no characters.
    const bool whole = !group_key.empty() && group_key.size() <= 18 &&
                       std::all_of(group_key.begin(), group_key.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
    if (whole) group_id = std::stoll(group_key);
    // A key that is not a number skips the query. That case, an unknown group and one the user may
    // not see all end in the same not-found answer.
    auto group = whole
                     ? organization::get_visible_groups(*user).filter("id", Value(group_id)).first()
                     : std::nullopt;
    if (!group) throw http::NotFound("Request failed: group not found.");
    auto groups = group->get_descendants(true);
    db::QuerySet<Server> servers;
    // Being able to see the group is not enough for a recorder to be listed: each one also has to
    // be in the request's own scope and not removed. The fixed order keeps the generated text the
    // same for the same data.
    servers = servers
                  .filter("id__in", db::select_of(scope::apply(
                                        r, db::QueryCore(Server::meta(), db::Database::get()))))
                  .filter("removalDate__isnull", true)
                  .filter("group__in", db::select_of(groups.core()))
                  .order_by({"name", "id"});
    const std::string text = generate_server_qlf_for_group(servers, groups);
    // The packed result can be read only with the same client file key. The group's name becomes
    // the name of the downloaded file.
    return http::QlfResponse(
        utils::compress_encrypt(text, settings::secret(settings::secret_names::client_file_key)),
        group->name + ".ini");
}

// Route names used by reverse are spread over these sets: the recorder's page links to
// configuration pages, and the removal address comes from an action installed with them. All of
// them therefore have to be installed in the same application.
void install_server_pages(http::Application& app, const std::string& login_url) {
    views::install(app, server_detail_pages(login_url));
    views::install(app, config_detail_pages(login_url));
    auto pages = config_pages(login_url);
    // The recorder's actions have to be in the list before the set is installed on the next line,
    // as install takes the declaration as it then stands.
    for (auto& action : server_actions()) pages->one_clicks.push_back(std::move(action));
    views::install(app, pages);
    // The updater of the desktop client fetches without logging in, with or without the slash.
    http::Handler installer = [](Request& r) { return server_installer(r.params.at("name")); };
    // The same handler is added under two addresses, each with its own route name. Neither is
    // wrapped in login_required, so the name checks in server_installer are what limits the files
    // that can be fetched.
    app.router().add("servers/installers/<str:name>/", installer, "serverinstallers");
    app.router().add("servers/installers/<str:name>", installer, "serverinstallerfile");
    // The address parameter is called uuid but holds the group's numeric key. login_required sends
    // anonymous visitors to the login page; the user check in server_ini then covers a login
    // without an organization user.
    app.router().add("serverini/<str:uuid>/",
                     http::login_required(
                         [](Request& r) { return server_ini(r, r.params.at("uuid")); }, login_url),
                     "serverini");
}

}  // namespace kestrane::server
