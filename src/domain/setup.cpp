#include "domain/setup.hpp"

#include "domain/backends.hpp"
#include "domain/models.hpp"

namespace kestrane::domain {

void register_app(framework::db::MigrationRegistry& migrations) {
    register_models();
    if (migrations.find("domain", "0001_initial")) return;
    add_migrations(migrations);
}

void install_login_backend(framework::http::Authenticator& auth, utils::Logger logger) {
    auth.add_backend(std::make_shared<EnterpriseLDAPAuthBackend>(std::move(logger)));
}

}  // namespace kestrane::domain
