#include "rules/app.hpp"

#include "rules/api.hpp"
#include "rules/change_stamp.hpp"
#include "rules/demo_rule.hpp"
#include "rules/forms.hpp"
#include "rules/models.hpp"
#include "rules/services.hpp"
#include "rules/views.hpp"
#include "server/scheduling_bases.hpp"

namespace kestrane::rules {

framework::App app() {
    framework::App a;
    a.name = "rules";
    // No app dependencies: the rules seed before the organization in the installation's fixed
    // order. Their history names the organization, camera and server steps it follows itself.
    a.depends_on = {};
    a.verbose_name = "Rules";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seeded_models = {&ActionType::meta()};
    a.ready = [] { connect_rule_change_stamp(); };
    a.scopes = declare_scopes;
    a.api = [](framework::rest::ApiRouter& router) {
        register_picker_api(router);
        register_api(router);
    };
    a.pages = [](framework::SiteContext& site) {
        install_pages(site.app);
        // The bulk scheduling popups of the recorder pages draw their picker as the rule pages do.
        server::set_server_picker_builder(
            [](const server::ServerPickerInput& in) -> std::shared_ptr<framework::forms::Field> {
                auto picker = std::make_shared<NestedMultiSelect>(*in.engine);
                picker->set_option_groups(servers_with_groups(
                    *in.user, *in.visible_servers, *in.groups, *in.visible_groups, *in.expanded));
                return picker;
            });
    };
    a.installer_commands = [](const framework::CommandEnvironment& env) {
        register_demo_alert_rule_command(env.open_database);
    };
    a.menu = {{.label = "Rules",
               .route = RULES_ROUTE,
               .menu_item_id = "menu-rules",
               .icon = "bell",
               .order = 40}};
    return a;
}

}  // namespace kestrane::rules
