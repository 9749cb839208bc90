#include "oauth/setup.hpp"

#include "oauth/models.hpp"

namespace kestrane::oauth {

framework::App app() {
    framework::App a;
    a.name = "oauth";
    a.depends_on = {"organization", "server", "domain"};
    a.verbose_name = "OpenID Connect";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    return a;
}

}  // namespace kestrane::oauth
