/*
 * Lets a superuser mark a feature ownership conflict for resolution and registers the route for
 * it. The handler finds the conflict through the user's scope, then shows a confirmation page or
 * stores the mark and redirects. The redirect helpers fall back step by step, so a route that
 * cannot be reversed leads to another page instead of a failed request.
 */
#include "ownership/views.hpp"

#include <chrono>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "framework/views/model_views.hpp"
#include "ownership/models.hpp"

namespace kestrane::ownership {

namespace scope = kestrane::framework::scope;
namespace views = kestrane::framework::views;
using db::Value;

namespace {

// The failover group list, or, when that page cannot be reached, the dashboard.
std::string failover_groups(http::Request& r) {
    try {
        return r.app->reverse("listfailovergroups");
    } catch (const std::exception&) {
        http::error(r, REDIRECT_FAILED_MESSAGE);
        try {
            return r.app->reverse("dashboard");
        } catch (const std::exception&) {
            return "/";
        }
    }
}

// The referring page the confirmation passed on, else the failover group list.
std::string back_from_action(http::Request& r) {
    // The mark is already saved when this runs, so an exception here must not turn a completed
    // action into an error page.
    try {
        return views::go_back_target(r, "listfailovergroups");
    } catch (const std::exception&) {
        return failover_groups(r);  // says why, and finds a page that can be reached
    }
}

}  // namespace

http::Response sync_feature_ownership(http::Request& request) {
    auto found = scope::scoped_by_key(request, db::QuerySet<CorruptFeatureOwnership>(),
                                      request.params.at("id"));
    if (!found) {
        http::error(request, INVALID_CONFLICT_MESSAGE);
        return http::Response::redirect(failover_groups(request));
    }
    CorruptFeatureOwnership& conflict = *found;
    if (request.method != "POST")
        return views::confirm_page(request, "Resolve feature ownership conflict",
                                   "Mark the conflict \"" + conflict.str() + "\" for resolution?",
                                   "Resolve");
    // A POST at 12:00:00 stores 12:00:30, and a repeated POST replaces that with a newer time.
    conflict.syncWithServer = db::now() + std::chrono::seconds(30);
    // Only this column is written, so the save does not put back older values of the other
    // columns.
    db::save(conflict, {.update_fields = {"syncWithServer"}});
    http::success(request, SYNC_SUCCESS_MESSAGE);
    return http::Response::redirect(back_from_action(request));
}

void install_pages(http::Application& app, const std::string& login_url) {
    scope::require(CorruptFeatureOwnership::meta(), "sync_feature_ownership");
    app.router().add("ownership/syncfeature/<int:id>",
                     http::super_required(sync_feature_ownership, login_url),
                     "sync_feature_ownership");
}

}  // namespace kestrane::ownership
