#include "report/app.hpp"

#include "report/models.hpp"

namespace kestrane::report {

framework::App app() {
    framework::App a;
    a.name = "report";
    a.depends_on = {"organization"};
    a.verbose_name = "Reports";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    return a;
}

}  // namespace kestrane::report
