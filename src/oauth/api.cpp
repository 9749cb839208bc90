#include "oauth/api.hpp"

#include "framework/scope/scope.hpp"
#include "organization/api_bases.hpp"

namespace kestrane::oauth {

using nlohmann::json;

namespace {

bool root_admin(const http::Request& r) {
    return r.user && r.user->is_active && r.user->is_root_admin;
}

bool is_http_url(const std::string& s) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::string p = scheme;
        if (s.rfind(p, 0) == 0 && s.size() > p.size() &&
            s.find_first_of(" \t\r\n") == std::string::npos && s[p.size()] != '/')
            return true;
    }
    return false;
}

}  // namespace

rest::PermissionPtr OAuthProviderPermission() {
    static const rest::PermissionPtr p =
        rest::make_permission([](const rest::PermissionContext& c) {
            return c.request.method == "GET" || root_admin(c.request);
        });
    return p;
}

std::shared_ptr<const rest::ModelSerializer> OAuthProviderPublicSerializer() {
    static const auto s = [] {
        auto m = std::make_shared<rest::ModelSerializer>(OAuthProvider::meta(),
                                                         "OAuthProviderPublicSerializer");
        const std::vector<std::string> fields = {"id",         "public_client_id",
                                                 "issuer_url", "openid_config",
                                                 "jwks",       "authorization_code_scope"};
        m->fields(fields).read_only(fields);
        return std::shared_ptr<const rest::ModelSerializer>(m);
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> OAuthProviderSerializer() {
    static const auto s = [] {
        auto m = std::make_shared<rest::SerializerOf<OAuthProvider>>("OAuthProviderSerializer");
        m->write_only({"private_client_secret"})
            .read_only(
                {"openid_config", "openid_config_last_refreshed", "jwks", "jwks_last_refreshed"})
            // Leaving it out keeps the stored one; a new row needs one (checked below).
            .required("private_client_secret", false);
        m->validator([](OAuthProvider& p, rest::ErrorMap& errors, const rest::SerializerContext&) {
            if (p.id == 0 && p.private_client_secret.empty())
                errors["private_client_secret"].push_back("This field is required.");
        });
        return std::shared_ptr<const rest::ModelSerializer>(m);
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> OAuthGroupAssociationSerializer() {
    static const auto s = [] {
        auto m = std::make_shared<rest::ModelSerializer>(OAuthGroupAssociation::meta(),
                                                         "OAuthGroupAssociationSerializer");
        m->order({"id", "oauth_group", "group", "userRole", "isAdmin", "is_active"});
        return std::shared_ptr<const rest::ModelSerializer>(m);
    }();
    return s;
}

rest::ErrorMap OAuthTokenRequestSerializer(const json& body) {
    rest::ErrorMap errors;
    auto text = [&](const char* name) -> std::optional<std::string> {
        if (!body.is_object() || !body.contains(name) || body[name].is_null()) {
            errors[name].push_back("This field is required.");
            return std::nullopt;
        }
        if (!body[name].is_string()) {
            errors[name].push_back("Not a valid string.");
            return std::nullopt;
        }
        const std::string v = body[name].get<std::string>();
        if (v.empty()) errors[name].push_back("This field may not be blank.");
        return v;
    };
    text("code");
    if (auto uri = text("redirect_uri"); uri && !uri->empty() && !is_http_url(*uri))
        errors["redirect_uri"].push_back("Enter a valid URL.");
    return errors;
}

void declare_scopes() {
    namespace scope = framework::scope;
    scope::declare_unscoped(OAuthProvider::meta(),
                            "the installation's one identity provider: its public settings are "
                            "for everyone, the rest for root administrators (permission)");
    scope::declare_unscoped(OAuthGroupAssociation::meta(),
                            "installation-wide provider-group mappings, read by every logged-in "
                            "user and written by root administrators (permission)");
}

void register_api(rest::ApiRouter& router, std::shared_ptr<OAuthAuthBackend> backend) {
    auto providers =
        std::make_shared<rest::DynamicFieldsModelViewSet<OAuthProvider>>("OAuthProviderViewSet");
    providers->serializer = OAuthProviderSerializer();
    providers->serializer_for = [](const http::Request& r) {
        return root_admin(r) ? OAuthProviderSerializer() : OAuthProviderPublicSerializer();
    };
    providers->permissions = {OAuthProviderPermission()};
    providers->ordering = {"id"};
    // A new provider, or a changed address or certificate setting, is stored only once the
    // provider's discovery document answers; the reason it does not is the issuer field's error.
    auto store = [backend](OAuthProvider& p, http::Request&) {
        std::optional<OAuthProvider> stored;
        if (p.id != 0) stored = db::objects<OAuthProvider>().filter("id", db::Value(p.id)).first();
        if (!stored || stored->issuer_url != p.issuer_url ||
            stored->ssl_verification != p.ssl_verification) {
            if (auto problem = p.discovery_problem(backend->handler().settings()))
                throw rest::ApiError(400, {{"issuer_url", json::array({*problem})}});
        }
        p.save();
    };
    providers->on_create(store).on_update(store);
    router.register_viewset("oauth/providers", providers, "oauthProvider");

    auto associations =
        std::make_shared<organization::GroupAssociationViewSet<OAuthGroupAssociation>>(
            "OAuthGroupAssociationViewSet", oauth_logger());
    associations->serializer = OAuthGroupAssociationSerializer();
    associations->permissions = {rest::RootAdminRequiredForWrite()};
    associations->search_fields = {"oauth_group", "group__name"};
    associations->ordering_fields = {"oauth_group", "group__name"};
    router.register_viewset("oauth/associations", associations, "oauthGroupAssociation");

    rest::ViewSetAction token;
    token.path = "token";
    token.detail = false;
    token.permissions = {rest::AllowAny()};
    token.docs["POST"] = {.summary = "Exchange an authorization code for tokens",
                          .request_schema = "OAuthTokenRequest"};
    token.methods["POST"] = [backend](http::Request& request, const std::string&) {
        const json body = rest::request_data(request);
        if (auto errors = OAuthTokenRequestSerializer(body); !errors.empty())
            return http::Response::json(json(errors), 400);
        const json tokens = backend->handler().exchange_code_for_tokens(
            body["code"].get<std::string>(), body["redirect_uri"].get<std::string>());
        if (tokens.contains("error")) return http::Response::json(tokens["error"], 400);
        const json claims = backend->handler().decode_token(tokens.value("access_token", ""));
        if (claims.contains("error")) return http::Response::json(claims["error"], 400);
        const std::string sub = claims.contains("sub") && claims["sub"].is_string()
                                    ? claims["sub"].get<std::string>()
                                    : "";
        if (sub.empty()) return http::Response::json(ERROR_DECODE_TOKEN_FAILED, 400);
        auto [row, created] = db::safe_get_or_create<OAuthUser>({{"oauth_subject", db::Value(sub)}},
                                                                backend->handler().database());
        (void)created;
        row.update_token_data(tokens, backend->handler().database());
        return http::Response::json(tokens);
    };
    router.add_schema(
        "OAuthTokenRequest",
        rest::object_schema({{"code", {{"type", "string"}}, true},
                             {"redirect_uri", {{"type", "string"}, {"format", "uri"}}, true}}));
    router.register_actions("oauth", "oauthAccessToken", {token});
}

}  // namespace kestrane::oauth
