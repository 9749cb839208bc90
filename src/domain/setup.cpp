#include "domain/setup.hpp"

#include "domain/api.hpp"
#include "domain/backends.hpp"
#include "domain/models.hpp"
#include "domain/sync.hpp"
#include "domain/views.hpp"

namespace kestrane::domain {

void register_app(framework::db::MigrationRegistry& migrations) {
    register_models();
    if (migrations.find("domain", "0001_initial")) return;
    add_migrations(migrations);
}

framework::App app() {
    framework::App a;
    a.name = "domain";
    a.depends_on = {"organization"};
    a.verbose_name = "Directory";
    a.models = [] {
        register_models();
        register_search_indexes();
    };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    a.scopes = declare_scopes;
    a.api = [](framework::rest::ApiRouter& router) { register_api(router); };
    declare_web(a);
    // It covers local passwords as well, so it decides before the organization's own backend.
    a.login_backends = [](framework::SiteContext& site) {
        install_login_backend(*site.auth, site.logger);
    };
    return a;
}

void install_login_backend(framework::http::Authenticator& auth, utils::Logger logger) {
    auth.add_backend(std::make_shared<EnterpriseLDAPAuthBackend>(std::move(logger)));
}

}  // namespace kestrane::domain
