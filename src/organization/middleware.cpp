/*
 * Resolves the live user behind a request and derives from it whether the password must change and
 * what the user may see. The two-argument current_user is the common root: it prefers the row that
 * to_auth_user left in request.user->record and queries only when that row does not fit.
 * visible_data_middleware has to run once authentication has set request.user; it keeps a
 * VisibilityMemo alive around the rest of the chain and leaves the VisibleData that
 * request_visible_data hands out.
 */
#include "organization/middleware.hpp"

#include "framework/http/middleware.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::organization {

using db::Value;
using nlohmann::json;

framework::views::MustChangePassword must_change_password(PasswordPolicy policy) {
    // The policy is copied into the closure, which outlives this call. A request without a live
    // user yields false.
    return [policy](const http::Request& r) {
        auto u = current_user(r);
        return u && (u->force_password_change || is_password_expired(*u, policy));
    };
}

http::Middleware visible_data_middleware() {
    return [](http::Request& r, const http::Next& next) {
        if (auto u = current_user(r)) {
            // Nothing more is read here: the scopes of the request narrow by the user's group as
            // the authentication read it, inside the statements that need it (VisibilityMemo).
            std::optional<bool> root;
            std::optional<EnterpriseGroup> group;
            if (r.user->record.has_value()) {
                root = r.user->is_root_admin;
                auto b = r.user->extra.find("group_bounds");
                // The order is the one to_auth_user writes: [7, 1, 2, 5] is group 7 in tree 1 with
                // lft 2 and rght 5. The group's other fields keep their defaults.
                if (b != r.user->extra.end() && b->is_array() && b->size() == 4) {
                    group.emplace();
                    group->id = (*b)[0].get<std::int64_t>();
                    group->tree_id = (*b)[1].get<std::int32_t>();
                    group->lft = (*b)[2].get<std::int32_t>();
                    group->rght = (*b)[3].get<std::int32_t>();
                }
            }
            // A named local, so that it lasts until next(r) returns, and built before *u is moved
            // from.
            VisibilityMemo memo(*u, db::Database::get(), root, std::move(group));
            auto vd = std::make_shared<const VisibleData>(std::move(*u));
            r.attributes["org_visible_data"] = vd;
            r.attributes["visible_data"] = json{{"user_id", vd->user().id}};
            return next(r);
        }
        return next(r);
    };
}

std::shared_ptr<const VisibleData> request_visible_data(const http::Request& request) {
    auto it = request.attributes.find("org_visible_data");
    if (it == request.attributes.end()) return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<const VisibleData>>(&it->second)) return *p;
    return nullptr;
}

std::optional<EnterpriseUser> current_user(const http::Request& request) {
    if (!request.user) return std::nullopt;
    return current_user(request, db::Database::get());
}

EnterpriseUser acting_user(const http::Request& request) {
    auto user = current_user(request);
    if (!user) throw framework::rest::not_authenticated();
    return *user;
}

std::optional<EnterpriseUser> current_user(const http::Request& request, db::Database& d) {
    if (!request.user) return std::nullopt;
    auto id = framework::views::parse_pk(request.user->id);
    if (!id) return std::nullopt;
    // The row the authentication read for this very request.
    if (auto* rec = std::any_cast<std::shared_ptr<const EnterpriseUser>>(&request.user->record))
        if (*rec && (*rec)->id == *id && !(*rec)->removalDate) return **rec;
    // Reached when the request holds no record, or one with another id or a removal date.
    return db::nondeleted<EnterpriseUser>(d).filter("id", Value(*id)).first();
}

}  // namespace kestrane::organization
