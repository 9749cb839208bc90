#include "oauth/setup.hpp"

#include "oauth/api.hpp"
#include "oauth/backends.hpp"
#include "oauth/models.hpp"
#include "oauth/signals.hpp"
#include "oauth/views.hpp"

namespace kestrane::oauth {

framework::App app(ClientSettings settings) {
    auto backend = std::make_shared<OAuthAuthBackend>(
        std::make_shared<OAuthTokenHandler>(std::move(settings)));
    framework::App a;
    a.name = "oauth";
    a.depends_on = {"organization", "domain"};
    a.verbose_name = "OpenID Connect";
    a.models = [] { register_models(); };
    // A provider or association change is pushed to the recorders it concerns.
    a.ready = [] { connect_oauth_signals(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    a.login_backends = [backend](framework::SiteContext& site) { site.auth->add_backend(backend); };
    a.pages = [backend](framework::SiteContext& site) { install_pages(site.app, backend); };
    a.middleware = {OAuthTokenMiddleware(backend)};
    a.scopes = declare_scopes;
    a.api = [backend](framework::rest::ApiRouter& router) { register_api(router, backend); };
    a.menu = {{.section = "Settings",
               .label = "Identity provider",
               .route = "idpsetup",
               .menu_item_id = "menu-idpsetup",
               .icon = "person-badge",
               .order = 200,
               .admin_only = true,
               .root_admin_only = true}};
    return a;
}

}  // namespace kestrane::oauth
