#include "organization/app.hpp"

#include "framework/scope/scope.hpp"
#include "organization/admin.hpp"
#include "organization/middleware.hpp"
#include "organization/static_data.hpp"
#include "organization/visibility.hpp"
#include "organization/web.hpp"

namespace kestrane::organization {

namespace scope = framework::scope;

namespace {

db::QueryCore visible_part(const http::Request& request, db::QueryCore rows) {
    std::optional<EnterpriseUser> user;
    if (auto vd = request_visible_data(request))
        user = vd->user();
    else if (request.user)
        user = current_user(request, rows.database());
    if (!user) {
        rows.add(db::Q(rows.meta().pk().name + "__in", std::vector<db::Value>{}));
        return rows;
    }
    rows.add(visibility_condition(rows.meta(), *user, rows.database()));
    return rows;
}

}  // namespace

scope::ScopeFn visible_rows() {
    return visible_part;
}

void declare_scopes() {
    register_models();
    for (const db::ModelMeta* m : {&EnterpriseGroup::meta(), &EnterpriseUser::meta(),
                                   &UserRole::meta(), &Membership::meta()})
        scope::declare(*m, visible_part);
    // Forms offer groups by their path from the top of what the user sees.
    scope::declare_choice_labels(EnterpriseGroup::meta(), ancestor_paths);
}

framework::App app(OrgWebOptions options) {
    framework::App a;
    a.name = "organization";
    a.depends_on = {"settings"};
    a.verbose_name = "Organization";
    a.description = "The group tree, its users, their roles and memberships.";
    a.models = [] { register_models(); };
    a.schema_history = [](db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seeded_models = {&PermissionType::meta()};
    a.scopes = declare_scopes;
    declare_web(a, std::move(options));
    a.installer_commands = [](const framework::CommandEnvironment& env) {
        register_installer_commands(env.open_database);
    };
    a.menu = {
        {.label = "Groups",
         .route = "group_list",
         .menu_item_id = "menu-groups",
         .icon = "diagram-3",
         .order = 20},
        {.label = "Users",
         .route = "user_list",
         .menu_item_id = "menu-users",
         .icon = "people",
         .order = 21},
    };
    return a;
}

}  // namespace kestrane::organization
