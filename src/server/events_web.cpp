/*
 * Limits which server event rows a request may see and builds the serializers, pages and menu
 * entries that present them. The scope declared on ServerEvent carries the others: comments,
 * history and alerts are narrowed through their event, and alerts then by user as well.
 * declare_event_scopes registers the models before it attaches scopes to their metadata. The pages
 * are assembled by server_alert_pages and reach a site through install_server_event_pages.
 */
#include "server/events_web.hpp"

#include "event/pages.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "server/models.hpp"
#include "server/tables.hpp"

namespace kestrane::server {

namespace scope = framework::scope;
namespace http = framework::http;

namespace {

// Visible data already attached to the request wins; current_user is asked only when there is none
// but the request has a user. An anonymous request yields nullopt, which own_alerts must handle.
std::optional<organization::EnterpriseUser> user_of(const http::Request& request, db::Database& d) {
    if (auto vd = organization::request_visible_data(request)) return vd->user();
    if (request.user) return organization::current_user(request, d);
    return std::nullopt;
}

// Rows reached through their event: those whose event lies in the events' scope (the events of
// the user's visible recorders; none for an anonymous request).
db::QueryCore through_event(const http::Request& request, db::QueryCore rows) {
    return scope::apply_through(request, std::move(rows), "event");
}

// The user's own alerts among those.
db::QueryCore own_alerts(const http::Request& request, db::QueryCore rows) {
    rows = through_event(request, std::move(rows));
    // Without a user no condition is added. That does not widen the result, because through_event
    // has already left an anonymous request with no rows.
    if (auto user = user_of(request, rows.database())) rows.add(db::Q("user", db::Value(user->id)));
    return rows;
}

}  // namespace

void declare_event_scopes() {
    register_models();
    // Recorders by their group's place in the tree; the callers choose live or removed rows.
    scope::declare(Server::meta(), organization::visible_rows());
    scope::declare(ServerEvent::meta(), organization::visible_rows());
    // These rows have no visibility rule of their own, so a change to the ServerEvent scope above
    // also changes which comments, history and alerts are seen.
    scope::declare(ServerEventComment::meta(), through_event);
    scope::declare(ServerEventHistory::meta(), through_event);
    scope::declare(ServerAlert::meta(), own_alerts);
}

event::EventRestSerializers event_rest_serializers() {
    namespace rest = framework::rest;
    auto ev = std::make_shared<rest::ModelSerializer>(ServerEvent::meta(), "ServerEventSerializer");
    auto comment = std::make_shared<rest::ModelSerializer>(ServerEventComment::meta(),
                                                           "ServerEventCommentSerializer");
    auto history = std::make_shared<rest::ModelSerializer>(ServerEventHistory::meta(),
                                                           "ServerEventHistorySerializer");
    // The three are matched by position and share one type, so the compiler would not notice a
    // swapped pair.
    return {ev, comment, history};
}

std::shared_ptr<framework::views::ModelPages> server_alert_pages() {
    auto p =
        std::make_shared<framework::views::PagesOf<ServerAlert>>("serveralert/", "serveralert");
    p->can_add = p->can_edit = p->can_delete = p->can_view = false;
    p->bulk_delete = false;
    // This assignment replaces the whole list, so it has to come before the loop that appends the
    // list pages; the other way round those would be lost.
    p->extra_pages = event::event_action_pages<ServerEvent, ServerAlert, ServerEventHistory>(
        "server", {.acknowledged = "Successfully acknowledged event",
                   .unacknowledged = "Successfully unacknowledged event",
                   .deleted_alert = "Successfully deleted server alert"});
    for (auto& page :
         event::event_list_pages<ServerEvent, ServerAlert>({.kind = "server",
                                              .event_preferences = server_event_list_preferences(),
                                              .alert_preferences = server_alert_list_preferences(),
                                              .events_bulk_ack_path = "servereventbulkack/"}))
        p->extra_pages.push_back(std::move(page));
    return p;
}

void install_server_event_pages(framework::http::Application& app, const std::string& login_url) {
    auto pages = server_alert_pages();
    // Set before install receives the pages. Each call builds a fresh page set, so the login
    // address of one site does not leak into another.
    pages->login_url = login_url;
    framework::views::install(app, pages);
}

std::vector<framework::MenuEntry> server_event_menu() {
    return {{.section = "Events",
             .label = "Server events",
             .route = "listserverevents",
             .menu_item_id = "menu-server-events",
             .icon = "hdd-network",
             .order = 60},
            {.section = "Events",
             .label = "Server alerts",
             .route = "listserveralerts",
             .menu_item_id = "menu-server-alerts",
             .icon = "bell",
             .order = 61}};
}

}  // namespace kestrane::server
