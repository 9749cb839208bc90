#include "server/events_web.hpp"

#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "server/models.hpp"

namespace kestrane::server {

namespace scope = framework::scope;
namespace http = framework::http;

namespace {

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
    if (auto user = user_of(request, rows.database())) rows.add(db::Q("user", db::Value(user->id)));
    return rows;
}

}  // namespace

void declare_event_scopes() {
    register_models();
    // Recorders by their group's place in the tree; the callers choose live or removed rows.
    scope::declare(Server::meta(), organization::visible_rows());
    scope::declare(ServerEvent::meta(), organization::visible_rows());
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
    return {ev, comment, history};
}

}  // namespace kestrane::server
