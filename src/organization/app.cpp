/*
 * Describes the organization as an App value, made mostly of callbacks that the framework runs
 * later, and declares which rows a request may see. For each scoped query, part_owner finds the
 * user whose view applies and visible_part adds that user's visibility condition to the query. A
 * request without such a user sees no rows.
 */
#include "organization/app.hpp"

#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "organization/admin.hpp"
#include "organization/middleware.hpp"
#include "organization/static_data.hpp"
#include "organization/visibility.hpp"
#include "organization/visibility_memo.hpp"
#include "organization/web.hpp"

namespace kestrane::organization {

namespace scope = framework::scope;

namespace {

// Whose part of the organization a request sees.
std::optional<EnterpriseUser> part_owner(const http::Request& request, db::Database& d) {
    // Visible data already attached to the request takes precedence over the signed-in user and
    // saves reading him again.
    if (auto vd = request_visible_data(request)) return vd->user();
    if (request.user) return current_user(request, d);
    return std::nullopt;
}

db::QueryCore visible_part(const http::Request& request, db::QueryCore rows) {
    const auto user = part_owner(request, rows.database());
    if (!user) {
        // An empty list matches no primary key, so the query stays valid but returns nothing;
        // leaving out the condition would return every row.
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
    // A group found through its scope is visible: the request's later checks of it need not
    // read it again.
    scope::declare_found(EnterpriseGroup::meta(), [](const http::Request& r, std::int64_t id) {
        auto& d = db::Database::get();
        // Without a user there is nobody to note the group for, and later checks read it as usual.
        if (auto user = part_owner(r, d)) note_group_visible(*user, id, d);
    });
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
    // The database opener decides what is registered: with an empty one only create_admin is
    // added, otherwise the two change commands as well.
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
