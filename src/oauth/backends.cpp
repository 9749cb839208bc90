#include "oauth/backends.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "domain/models.hpp"
#include "framework/db/connection.hpp"
#include "framework/http/request.hpp"
#include "framework/rest/serializers.hpp"
#include "organization/auth.hpp"
#include "utils/logging.hpp"

namespace kestrane::oauth {

using db::Value;
using nlohmann::json;
namespace AUTH_TYPES = organization::AUTH_TYPES;
using organization::EnterpriseGroup;
using organization::Membership;

namespace {

std::string text_claim(const json& claims, const std::string& name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::vector<std::string> list_claim(const json& claims, const std::string& name) {
    std::vector<std::string> out;
    auto it = claims.find(name);
    if (it == claims.end()) return out;
    if (it->is_array()) {
        for (const auto& g : *it)
            if (g.is_string()) out.push_back(g.get<std::string>());
    } else if (it->is_string() && !it->get<std::string>().empty()) {
        out.push_back(it->get<std::string>());
    }
    return out;
}

std::vector<std::string> missing_items(const OAuthUserInfo& info, const std::string& groups_claim) {
    std::vector<std::string> missing;
    if (info.sub.empty()) missing.push_back("subject");
    if (info.username.empty()) missing.push_back("username");
    if (info.groups.empty()) missing.push_back(groups_claim);
    return missing;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

std::optional<std::int64_t> parse_id(const std::string& id) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
    return n;
}

}  // namespace

void check_claims_fit_user(const OAuthUserInfo& info, db::Database& database) {
    struct Claim {
        const char* field;
        const char* claim;
        const std::string& value;
    };
    const Claim claims[] = {{"username", "preferred_username", info.username},
                            {"first_name", "given_name", info.first_name},
                            {"last_name", "family_name", info.last_name},
                            {"email", "email", info.email}};
    for (const auto& c : claims) {
        const db::FieldMeta* field = EnterpriseUser::meta().field(c.field);
        if (!field) continue;
        db::Value stored;
        if (auto refusal =
                framework::rest::read_field_value(*field, json(c.value), stored, database))
            throw OAuthClaimRefused("Sign-in refused: the identity provider's " +
                                    std::string(c.claim) + " cannot be used for an account here. " +
                                    *refusal +
                                    " Ask the identity provider's administrator to correct it.");
    }
}

bool is_programmatic_request(const http::Request& request) {
    if (request.header("x-requested-with") == "XMLHttpRequest") return true;
    const std::string mode = request.header("sec-fetch-mode");
    return request.header("sec-fetch-dest") == "empty" && (mode == "cors" || mode == "same-origin");
}

OAuthGroupAssociation pick_best_association(const std::vector<OAuthGroupAssociation>& list,
                                            db::Database& d) {
    std::vector<Value> ids;
    for (const auto& a : list) ids.emplace_back(a.group_id);
    std::map<std::int64_t, std::int32_t> level;
    for (const auto& g : db::objects<EnterpriseGroup>(d).filter("id__in", ids).all())
        level[g.id] = g.level;
    auto level_of = [&](const OAuthGroupAssociation& a) {
        auto it = level.find(a.group_id);
        return it == level.end() ? std::numeric_limits<std::int32_t>::max() : it->second;
    };
    OAuthGroupAssociation best = list.front();
    for (const auto& a : list) {
        if ((a.isAdmin && !best.isAdmin) || level_of(a) < level_of(best)) best = a;
    }
    return best;
}

OAuthAuthBackend::OAuthAuthBackend(std::shared_ptr<const OAuthTokenHandler> handler)
    : handler_(std::move(handler)) {}

std::optional<http::AuthUser> OAuthAuthBackend::get_user(const std::string& id) {
    auto n = parse_id(id);
    if (!n || !db::Database::default_database()) return std::nullopt;
    auto found =
        db::objects<EnterpriseUser>().filter("id", Value(*n)).select_related({"group"}).fetch();
    if (found.rows.empty()) return std::nullopt;
    EnterpriseUser& user = found.rows[0];
    if (user.authType != AUTH_TYPE_ID) return std::nullopt;
    const EnterpriseGroup* group = found.one<EnterpriseGroup>("group", user.group_id);
    return organization::to_auth_user(std::move(user), group);
}

std::optional<EnterpriseUser> OAuthAuthBackend::authenticate_token(
    const std::string& access_token) {
    if (access_token.empty()) return std::nullopt;
    auto log = oauth_logger();
    json claims = handler_->decode_token(access_token);
    if (claims.contains("error")) {
        log->error("Unable to verify and decode access token.");
        return std::nullopt;
    }
    const std::string sub = text_claim(claims, "sub");
    if (sub.empty()) return std::nullopt;
    auto [oauth_user, created] =
        db::safe_get_or_create<OAuthUser>({{"oauth_subject", Value(sub)}}, handler_->database());
    (void)created;
    if (oauth_user.should_refresh_token(60, handler_->settings().now())) {
        if (!oauth_user.refresh_access_token(*handler_, handler_->database())) {
            log->error("Access token has expired and is unable to be refreshed.");
            return std::nullopt;
        }
        json again = handler_->decode_token(oauth_user.get_access_token().value_or(""));
        claims = again.contains("error") ? json::object() : again;
    }
    auto user = get_or_create_enterprise_user(claims, oauth_user, access_token);
    if (!user) return std::nullopt;
    if (!user->is_active) {
        log->warn("Authentication denied for inactive user: {}", http::log_text(user->username));
        return std::nullopt;
    }
    return user;
}

std::optional<OAuthUserInfo> OAuthAuthBackend::build_user_info(const json& claims,
                                                               const OAuthProvider& provider,
                                                               const std::string& access_token) {
    auto log = oauth_logger();
    const std::string& groups_claim = provider.groups_claim_name;
    OAuthUserInfo info;
    info.sub = text_claim(claims, "sub");
    info.username = text_claim(claims, "preferred_username");
    if (info.username.empty()) info.username = text_claim(claims, "email");
    info.email = text_claim(claims, "email");
    info.first_name = text_claim(claims, "given_name");
    info.last_name = text_claim(claims, "family_name");
    info.groups = list_claim(claims, groups_claim);
    auto missing = missing_items(info, groups_claim);
    if (missing.empty()) return info;
    log->warn("Missing required claims from token: {}. Attempting userinfo endpoint.",
              http::log_text(joined(missing)));
    if (access_token.empty()) {
        log->error("No access token available for userinfo endpoint call.");
        return std::nullopt;
    }
    const json answer = handler_->get_user_info(access_token);
    if (!answer.is_object() || answer.contains("error")) return std::nullopt;
    if (auto s = text_claim(answer, "sub"); !s.empty()) info.sub = s;
    if (auto u = text_claim(answer, "preferred_username"); !u.empty())
        info.username = u;
    else if (auto e = text_claim(answer, "email"); !e.empty())
        info.username = e;
    if (answer.contains("email")) info.email = text_claim(answer, "email");
    if (answer.contains("given_name")) info.first_name = text_claim(answer, "given_name");
    if (answer.contains("family_name")) info.last_name = text_claim(answer, "family_name");
    if (answer.contains(groups_claim)) info.groups = list_claim(answer, groups_claim);
    bool complete = true;
    if (info.sub.empty()) {
        log->error("Missing required subject (sub) claim after userinfo endpoint call.");
        complete = false;
    }
    if (info.username.empty()) {
        log->error(
            "Missing required username (preferred_username or email) claim after userinfo "
            "endpoint call.");
        complete = false;
    }
    if (info.groups.empty()) {
        log->error("Missing required {} claim after userinfo endpoint call.",
                   http::log_text(groups_claim));
        complete = false;
    }
    if (!complete) return std::nullopt;
    return info;
}

std::optional<EnterpriseUser> OAuthAuthBackend::get_or_create_enterprise_user(
    const json& claims, OAuthUser& oauth_user, const std::string& access_token) {
    auto log = oauth_logger();
    db::Database& d = handler_->database();
    auto provider = get_provider(d);
    if (!provider) {
        log->error("No OAuth provider configured");
        return std::nullopt;
    }
    auto info = build_user_info(claims, *provider, access_token);
    if (!info) return std::nullopt;
    try {
        std::vector<OAuthGroupAssociation> associations;
        if (!info->groups.empty()) {
            std::vector<Value> names(info->groups.begin(), info->groups.end());
            associations = db::objects<OAuthGroupAssociation>(d)
                               .filter("oauth_group__in", names)
                               .order_by({"id"})
                               .all();
        }
        if (associations.empty()) {
            log->warn(
                "No group associations found for OAuth user. User has {} groups but no valid "
                "associations configured.",
                info->groups.size());
            return std::nullopt;
        }
        auto user = user_record(oauth_user, *info);
        if (!user) return std::nullopt;
        apply_association(*user, pick_best_association(associations, d));
        return user;
    } catch (const OAuthClaimRefused&) {
        throw;
    } catch (const std::exception& e) {
        log->error("Error during OAuth authentication: {}", http::log_text(e.what()));
        return std::nullopt;
    }
}

std::optional<EnterpriseUser> OAuthAuthBackend::user_record(OAuthUser& oauth_user,
                                                            const OAuthUserInfo& info) {
    auto log = oauth_logger();
    db::Database& d = handler_->database();
    if (oauth_user.user_id) {
        auto linked =
            db::objects<EnterpriseUser>(d).filter("id", Value(*oauth_user.user_id)).first();
        if (linked) {
            if (linked->removalDate) {
                linked->removalDate.reset();
                db::save(*linked, {.update_fields = {"removalDate"}}, d);
            }
            return linked;
        }
    }
    auto existing = db::objects<EnterpriseUser>(d)
                        .filter("username__iexact", Value(info.username))
                        .exclude("authType", Value(std::int64_t{AUTH_TYPE_ID}))
                        .order_by({"id"})
                        .first();
    if (existing) {
        if (existing->authType != AUTH_TYPES::Domain &&
            existing->authType != AUTH_TYPES::DomainGroup) {
            log->error("User with this username already exists and has a different auth type: {}",
                       existing->authType);
            return std::nullopt;
        }
        return db::atomic(
            [&] {
                log->info("Migrating user '{}' from authType {} to OAuth.",
                          http::log_text(existing->username), existing->authType);
                existing->authType = AUTH_TYPE_ID;
                domain::clear_user_domain_associations(existing->id, d);
                if (existing->removalDate) {
                    existing->removalDate.reset();
                    existing->is_active = true;
                }
                db::save(*existing, {.update_fields = {"authType", "removalDate", "is_active"}}, d);
                oauth_user.user_id = existing->id;
                db::save(oauth_user, {.update_fields = {"user"}}, d);
                return existing;
            },
            d);
    }
    // A new user's record is made from the claims: they must fit it as a client's values must.
    try {
        check_claims_fit_user(info, d);
    } catch (const OAuthClaimRefused& e) {
        log->warn("OAuth sign-in refused for subject {}: {}", http::log_text(info.sub),
                  http::log_text(e.what()));
        throw;
    }
    return db::atomic(
        [&] {
            EnterpriseUser u;
            u.username = info.username;
            u.email = info.email;
            u.first_name = info.first_name;
            u.last_name = info.last_name;
            u.authType = AUTH_TYPE_ID;
            u.date_joined = db::now();
            db::save(u, {}, d);
            oauth_user.user_id = u.id;
            db::save(oauth_user, {.update_fields = {"user"}}, d);
            return std::optional<EnterpriseUser>(std::move(u));
        },
        d);
}

void OAuthAuthBackend::apply_association(EnterpriseUser& user, const OAuthGroupAssociation& a) {
    db::Database& d = handler_->database();
    if (user.is_active != a.is_active || user.is_superuser != a.isAdmin ||
        user.group_id != a.group_id) {
        user.is_active = a.is_active;
        user.is_superuser = a.isAdmin;
        user.group_id = a.group_id;
        db::save(user, {.update_fields = {"is_active", "is_superuser", "group"}}, d);
    }
    auto memberships = db::objects<Membership>(d).filter("user", Value(user.id));
    if (!a.userRole_id) {
        // No role to grant: the user keeps his group and flags and holds no membership, so no
        // earlier grant outlives the association that replaced it.
        memberships.remove(true);
        return;
    }
    const bool held = memberships.filter("group", Value(a.group_id))
                          .filter("userRole", Value(*a.userRole_id))
                          .exists();
    if (held) return;
    db::atomic(
        [&] {
            memberships.remove(true);
            db::get_or_create<Membership>({{"user", Value(user.id)},
                                           {"group", Value(a.group_id)},
                                           {"userRole", Value(*a.userRole_id)}},
                                          {}, d);
        },
        d);
}

std::optional<OAuthUser> OAuthAuthBackend::create_oauth_user(const json& token_result) {
    const json claims = handler_->decode_token(token_result.value("access_token", ""));
    if (claims.contains("error")) return std::nullopt;
    const std::string sub = text_claim(claims, "sub");
    if (sub.empty()) throw std::runtime_error("the access token has no \"sub\" claim");
    auto [row, created] =
        db::safe_get_or_create<OAuthUser>({{"oauth_subject", Value(sub)}}, handler_->database());
    (void)created;
    row.update_token_data(token_result, handler_->database());
    return row;
}

std::optional<http::AuthUser> OAuthAuthBackend::validate_oauth_user(http::Request& request) {
    if (!request.user) return request.user;
    std::shared_ptr<const EnterpriseUser> record;
    if (auto* p = std::any_cast<std::shared_ptr<const EnterpriseUser>>(&request.user->record))
        record = *p;
    if (!record) {
        auto n = parse_id(request.user->id);
        if (!n) return request.user;
        auto u = db::objects<EnterpriseUser>(handler_->database()).filter("id", Value(*n)).first();
        if (!u) return request.user;
        record = std::make_shared<const EnterpriseUser>(std::move(*u));
    }
    if (record->authType != AUTH_TYPE_ID) return request.user;
    auto oauth_user =
        db::objects<OAuthUser>(handler_->database()).filter("user", Value(record->id)).first();
    if (!oauth_user) return std::nullopt;
    std::optional<EnterpriseUser> user;
    try {
        user = authenticate_token(oauth_user->get_access_token().value_or(""));
    } catch (const OAuthClaimRefused&) {
        return std::nullopt;  // logged where it was refused
    }
    if (!user) return std::nullopt;
    return organization::to_auth_user(*user, handler_->database());
}

http::Middleware OAuthTokenMiddleware(std::shared_ptr<OAuthAuthBackend> backend) {
    return [backend](http::Request& request, const http::Next& next) -> http::Response {
        const bool programmatic = is_programmatic_request(request);
        if (!request.user) return next(request);
        auto checked = backend->validate_oauth_user(request);
        if (!checked) {
            http::logout(request);
            if (programmatic) return http::Response::json({{"redirect", "/accounts/login/"}}, 401);
            return http::Response::redirect("/accounts/login/");
        }
        // The association may have changed the user's rights: this request runs on the
        // re-checked ones, not on those read before the check.
        request.user = std::move(checked);
        return next(request);
    };
}

}  // namespace kestrane::oauth
