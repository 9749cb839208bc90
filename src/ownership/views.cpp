#include "ownership/views.hpp"

#include <chrono>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/scope.hpp"
#include "ownership/models.hpp"

namespace kestrane::ownership {

namespace scope = kestrane::framework::scope;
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

// The referring page named by the request (the confirmation page passes it on as "next").
std::string referrer(const http::Request& r) {
    if (auto next = r.GET.get("next")) return *next;
    return r.header("referer");
}

}  // namespace

http::Response sync_feature_ownership(http::Request& request) {
    std::int64_t id = 0;
    try {
        id = std::stoll(request.params.at("id"));
    } catch (const std::exception&) {
        id = 0;
    }
    db::QuerySet<CorruptFeatureOwnership> rows;
    auto scoped = scope::apply(request, rows.filter("id", Value(id)).core());
    auto loaded = scoped.load();
    if (loaded.records.empty()) {
        http::error(request, INVALID_CONFLICT_MESSAGE);
        return http::Response::redirect(failover_groups(request));
    }
    auto& conflict = *static_cast<CorruptFeatureOwnership*>(loaded.records.front().get());
    if (request.method != "POST") {
        const std::string back = http::safe_redirect_target(referrer(request), "");
        std::string action = request.path;
        if (!back.empty()) {
            http::QueryDict q;
            q.add("next", back);
            action += "?" + q.urlencode();
        }
        return request.app->render(
            request, "views/confirm.html",
            {{"title", "Resolve feature ownership conflict"},
             {"question", "Mark the conflict \"" + conflict.str() + "\" for resolution?"},
             {"button", "Resolve"},
             {"action", action}});
    }
    conflict.syncWithServer = db::now() + std::chrono::seconds(30);
    db::save(conflict, {.update_fields = {"syncWithServer"}});
    http::success(request, SYNC_SUCCESS_MESSAGE);
    const std::string fallback = failover_groups(request);
    return http::Response::redirect(http::safe_redirect_target(referrer(request), fallback));
}

void install_pages(http::Application& app, const std::string& login_url) {
    scope::require(CorruptFeatureOwnership::meta(), "sync_feature_ownership");
    app.router().add("ownership/syncfeature/<int:id>",
                     http::super_required(sync_feature_ownership, login_url),
                     "sync_feature_ownership");
}

}  // namespace kestrane::ownership
