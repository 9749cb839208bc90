#include "failover/app.hpp"

#include "failover/models.hpp"

namespace kestrane::failover {

framework::App app() {
    framework::App a;
    a.name = "failover";
    a.depends_on = {"organization"};
    a.verbose_name = "Failover";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    return a;
}

}  // namespace kestrane::failover
