#include "apps/apps.hpp"

#include <iostream>
#include <mutex>

#include "database/connection.hpp"
#include "domain/models.hpp"
#include "domain/setup.hpp"
#include "framework/db/history.hpp"
#include "installer/commands.hpp"
#include "organization/app.hpp"
#include "settings/environment.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::apps {

namespace db = framework::db;

void register_apps() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& apps = framework::AppRegistry::instance();
        apps.add(zqKestrane::settings_app());
        apps.add(organization::app());
        apps.add(domain::app());
        apps.register_data();
    });
}

std::shared_ptr<db::Database> open_default_database(const utils::Logger& logger) {
    database::DatabaseConfig c = database::default_database();
    // Secret settings are kept sealed by the credential vault of this installation.
    const auto keys = vault::vault_keys_from_environment(settings::site_root() / "keys");
    auto vault = std::make_shared<const vault::CredentialsVault>(keys, logger);
    // Directory bind passwords share the vault's fixed IV under their own key.
    domain::set_vault_keys(keys);
    zqKestrane::set_settings_secret_codec(zqKestrane::vault_secret_codec(vault));
    db::DatabaseConfig cfg;
    cfg.backend = c.backend();
    cfg.connection_string = c.connection_string();
    cfg.engine = db::engine_from_name(std::string(database::engine_name(c.engine)));
    return std::make_shared<db::Database>(cfg, logger);
}

db::Manifest build_manifest() {
    db::Manifest m;
    m.REVISION = KN_REVISION;
    const auto& registry = db::MigrationRegistry::instance();
    for (const auto& app : registry.apps()) m.LOCAL_APPS.push_back({app, registry.leaf(app), ""});
    return m;
}

namespace {

using SchemaCommand = int (*)(const std::vector<std::string>&);

std::optional<int> run_schema_command(installer::InstallerUtils& u, SchemaCommand command) {
    register_apps();
    db::MigrationCommandContext ctx;
    ctx.logger = u.logger();
    ctx.db = open_default_database(ctx.logger);
    ctx.manifest = build_manifest();
    ctx.site_root = settings::site_root();
    db::set_migration_command_context(std::move(ctx));
    std::vector<std::string> params(u.arguments.begin() + (u.arguments.empty() ? 0 : 1),
                                    u.arguments.end());
    return command(params);
}

}  // namespace

void register_installer_commands() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::pair<const char*, SchemaCommand> commands[] = {
            {"new_migrations", &db::new_migrations_command},
            {"update_migrations", &db::update_migrations_command},
            {"downgrade_migrations", &db::downgrade_migrations_command},
            {"compare_manifests", &db::compare_manifests_command},
            {"transition_south_check", &db::transition_south_check_command},
        };
        register_apps();
        framework::AppRegistry::instance().register_installer_commands(
            {.open_database = [] { return open_default_database(nullptr); }});
        for (const auto& [name, command] : commands) {
            installer::register_command(name, [command](installer::InstallerUtils& u) {
                return run_schema_command(u, command);
            });
        }
        // A developer's aid: the CreateModel text of models' current metadata ("app.Model"
        // each), to paste into a new step of a schema history.
        installer::register_command(
            "print_create_model",
            [](installer::InstallerUtils& u) -> std::optional<int> {
                register_apps();
                std::ostream& out = u.out ? *u.out : std::cout;
                if (u.arguments.size() < 2) {
                    out << "usage: print_create_model app.Model [app.Model ...]\n";
                    return db::ABORT_MIGRATION_CODE;
                }
                int rc = 0;
                for (std::size_t i = 1; i < u.arguments.size(); ++i) {
                    const db::ModelMeta* m = db::ModelRegistry::instance().find(u.arguments[i]);
                    if (!m) {
                        out << "no model " << u.arguments[i] << " is registered\n";
                        rc = db::ABORT_MIGRATION_CODE;
                        continue;
                    }
                    out << db::history::create_model_text(*m);
                }
                return rc;
            },
            {.needs_environment = false});
    });
}

}  // namespace kestrane::apps
