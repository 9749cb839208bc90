#include "apps/apps.hpp"
#include "apps/image_files.hpp"
#include "apps/legacy_import.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>

#include "admin_events/app.hpp"
#include "admin_events/benchmark.hpp"
#include "audio/app.hpp"
#include "auditlogger/app.hpp"
#include "auditlogger/auditor.hpp"
#include "camera/app.hpp"
#include "camera/clean.hpp"
#include "dashboard/app.hpp"
#include "database/connection.hpp"
#include "diagnostics/app.hpp"
#include "diagnostics/status.hpp"
#include "domain/diagnostics.hpp"
#include "domain/models.hpp"
#include "domain/setup.hpp"
#include "event/app.hpp"
#include "failover/app.hpp"
#include "failover_pages/views.hpp"
#include "framework/db/history.hpp"
#include "framework/mailer/templates.hpp"
#include "image/app.hpp"
#include "inspection/app.hpp"
#include "installer/commands.hpp"
#include "installer/diagnostic.hpp"
#include "installer/maintenance.hpp"
#include "installer/settings_migrator.hpp"
#include "messaging/site_history.hpp"
#include "oauth/setup.hpp"
#include "options/app.hpp"
#include "organization/app.hpp"
#include "organization/static_data.hpp"
#include "ownership/app.hpp"
#include "proxy/app.hpp"
#include "qlf/app.hpp"
#include "report/app.hpp"
#include "rules/app.hpp"
#include "rules/legacy_email_settings.hpp"
#include "rules/noisy_events.hpp"
#include "schedule/app.hpp"
#include "schedule/models.hpp"
#include "scheduling/app.hpp"
#include "search/migrations.hpp"
#include "serialport/app.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/dynamicdns/server_api.hpp"
#include "server/passwords.hpp"
#include "server/setup.hpp"
#include "settings/environment.hpp"
#include "softtrigger/app.hpp"
#include "userroles/app.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"
#include "versioning/app.hpp"
#include "versioning/clean.hpp"
#include "webservice/app.hpp"
#include "workers/launch_process.hpp"
#include "zqKestrane/settings.hpp"
#include "zqemail/app.hpp"
#include "zqemail/diagnostics.hpp"
#include "zqemail/passwords.hpp"

namespace kestrane::apps {

namespace db = framework::db;

void register_apps() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& apps = framework::AppRegistry::instance();
        apps.add(zqKestrane::settings_app());
        // Administrative events seed right after the settings store.
        apps.add(admin_events::app());
        // The audit log seeds next; its receivers are connected once every model is registered.
        apps.add(auditlogger::app());
        // The administrative-event benchmark measures saves without the audit log's receivers
        // unless it is asked to keep them.
        admin_events::set_audit_receiver_switch(
            {.disconnect = [] { auditlogger::auditor().disconnect(); },
             .reconnect = [] { auditlogger::auditor().connect(); }});
        // The rules seed before the organization, as the installation procedure fixes; their
        // history names the organization's steps itself.
        apps.add(rules::app());
        apps.add(organization::app());
        // The site table that listeners register in and recorder host names live in; the
        // recorder history's host-name relation builds on its first step.
        {
            framework::App sites;
            sites.name = messaging::SITES_APP_LABEL;
            sites.schema_history = messaging::add_site_migrations;
            apps.add(std::move(sites));
        }
        apps.add(server::app());
        // The site rows that hold recorder host names: the recorder lists search and order by
        // them in every process, not only in those that register host names.
        server::dynamicdns::Site::meta();
        // The recorders' dynamic-DNS host names, which the servers resource reaches through
        // the hooks this app fills.
        {
            framework::App ddns;
            ddns.name = "server_dynamicdns";
            ddns.depends_on = {"server"};
            ddns.models = [] { server::dynamicdns::install_server_api_hooks(); };
            apps.add(std::move(ddns));
        }
        // Cameras seed right after the recorder tables.
        apps.add(camera::app());
        apps.add(audio::app());
        apps.add(serialport::app());
        apps.add(softtrigger::app());
        apps.add(userroles::app());
        apps.add(versioning::app());
        apps.add(options::app());
        // The e-mail queue's template store, then the e-mail module, which seeds before failover.
        apps.add(framework::mailer::app());
        apps.add(zqemail::app());
        // The failover records' app with the pages that sit above the recorder records.
        auto failover_app = failover::app();
        failover::declare_web(failover_app);
        apps.add(std::move(failover_app));
        apps.add(webservice::app());
        apps.add(proxy::app());
        apps.add(report::app());
        apps.add(event::app());
        apps.add(schedule::app());
        apps.add(scheduling::app());
        apps.add(ownership::app());
        apps.add(domain::app());
        apps.add(oauth::app());
        // The desktop client's login, on the directory and OpenID Connect backends.
        apps.add(qlf::app());
        apps.add(dashboard::app());
        // The settings store's REST resource and the system status endpoints.
        apps.add(diagnostics::app());
        diagnostics::set_schema_revision(KN_REVISION);
        // The search index's settings history.
        apps.add(search::app());
        // The inspection statuses and then the image kinds last of all.
        apps.add(inspection::app());
        apps.add(image::app());
        apps.register_data();
    });
}

std::shared_ptr<db::Database> open_default_database(const utils::Logger& logger) {
    database::DatabaseConfig c = database::default_database();
    // Secret settings are kept sealed by the credential vault of this installation.
    const auto keys = vault::vault_keys_from_environment(settings::site_root() / "keys");
    auto vault = std::make_shared<const vault::CredentialsVault>(keys, logger);
    // Every module's vault (recorder, e-mail server and directory bind passwords) takes the
    // fixed IV from here, under its own key.
    vault::set_vault_keys(keys);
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
    m.INITIAL_CURRENT_MIGRATION_FILENAME = "0001_initial";
    m.INITIAL_MIGRATION_FILENAME = "m_0001_initial";
    m.PRE_INITIAL_MIGRATION_FILENAME = "m_0000_pre_initial";
    const auto& registry = db::MigrationRegistry::instance();
    auto target = [&](const std::string& app) {
        auto apps = registry.apps();
        return std::find(apps.begin(), apps.end(), app) == apps.end() ? std::string()
                                                                      : registry.leaf(app);
    };
    // The platform components: authentication, content types, the e-mail queue, web sessions,
    // the site table and the login-failure lockout, each recorded by the older migration system.
    for (const char* app : {"auth", "contenttypes", "mailer", "sessions", "sites", "lockout"})
        m.THIRD_PARTY_APPS.push_back({app, target(app), "0001_initial"});
    // The system's applications in the order the older system knew them, with the step that
    // corresponds to their last state there (empty for applications that came later).
    static const std::pair<const char*, const char*> local[] = {
        {"admin_events", ""},
        {"report", "0001_initial"},
        {"event", "0001_initial"},
        {"options", "0002_scheduledselfupdate_version"},
        {"organization", "0002_auto_20160929_1519"},
        {"zqemail", "0003_auto_20160906_1235"},
        {"versioning", "0001_initial"},
        {"camera", "0003_auto_20160906_1235"},
        {"search", "0001_search_engine_settings"},
        {"server", "0002_auto_20160906_1235"},
        {"rules", "0002_auto_20160906_1235"},
        {"domain", "0003_auto_20160906_1235"},
        {"failover", "0002_auto_20160906_1235"},
        {"webservice", "0001_initial"},
        {"schedule", "0001_initial"},
        {"ownership", "0002_auto_20160906_1235"},
        {"image", "0001_initial"},
        {"inspection", "0001_initial"},
        {"softtrigger", ""},
        {"audio", ""},
        {"serialport", ""},
        {"auditlogger", ""},
        {"appsettings", ""},
        {"settings", ""},
    };
    for (const auto& [app, south] : local) m.LOCAL_APPS.push_back({app, target(app), south});
    // Applications of this build that the list above does not know yet.
    for (const auto& app : registry.apps())
        if (!m.target_for(app)) m.LOCAL_APPS.push_back({app, registry.leaf(app), ""});
    return m;
}

namespace {

using SchemaCommand = int (*)(const std::vector<std::string>&);

// The older version's migration tool, kept in the site folder by the installation packages.
int run_legacy_migration_command(const utils::Logger& logger,
                                 const std::vector<std::string>& args) {
    auto root = settings::site_root();
    std::vector<std::string> argv{(root / "installer-4.4").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = workers::launch_process(logger, argv, workers::current_environment(), root);
    if (pid <= 0) return 127;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::optional<int> run_schema_command(installer::InstallerUtils& u, SchemaCommand command) {
    std::vector<std::string> params(u.arguments.begin() + (u.arguments.empty() ? 0 : 1),
                                    u.arguments.end());
    try {
        db::parse_migration_options(params);
    } catch (const std::invalid_argument& e) {
        // The option parser's answer to a bad option: its usage text and status 2.
        const std::string name = u.arguments.empty() ? "" : u.arguments[0];
        *u.out << "usage: installer " << name << " [-v {0,1,2,3}] [--noinput]\n"
               << "installer " << name << ": error: " << e.what() << std::endl;
        return 2;
    }
    register_apps();
    db::MigrationCommandContext ctx;
    ctx.logger = u.logger();
    ctx.db = open_default_database(ctx.logger);
    // What the seeding saves is audited and announced as any save is: through the process's
    // database, which is the one being migrated.
    db::Database::set_default(ctx.db);
    ctx.manifest = build_manifest();
    ctx.site_root = settings::site_root();
    ctx.run_legacy_tool = [logger = ctx.logger](const std::vector<std::string>& args) {
        return run_legacy_migration_command(logger, args);
    };
    db::set_migration_command_context(std::move(ctx));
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
        // The clean-ups of the applications in their fixed order: server, camera, product
        // versions, e-mail, organization, the stray log files, schedules.
        installer::register_command(
            "clean", [](installer::InstallerUtils& u) -> std::optional<int> {
                register_apps();
                auto database = open_default_database(u.logger());
                // The receivers of the clean-ups' saves and deletes use the default database.
                db::Database::set_default(database);
                server::run_clean(*database, u.logger());
                camera::clean(u.logger(), *database);
                versioning::clean(u.logger(), *database);
                rules::clean(u.logger(), *database);
                organization::clean(u.logger(), *database);
                installer::clean_logfiles(settings::site_root(), u.logger());
                // Then the schedules.
                schedule::clean(u.logger(), *database);
                return std::nullopt;
            });
        installer::register_command(
            "remove_noisy_rules", [](installer::InstallerUtils& u) -> std::optional<int> {
                register_apps();
                auto database = open_default_database(u.logger());
                db::Database::set_default(database);
                auto removed = rules::remove_noisy_events_from_rules(*database);
                utils::info(u.logger(),
                            "Removed the noisy camera events from "
                            "{conditions} rule conditions and deleted "
                            "{rules} rules",
                            fmt::arg("conditions", removed.conditions_changed),
                            fmt::arg("rules", removed.rules_deleted));
                return 0;
            });
        installer::register_command(
            "move_image_files", [](installer::InstallerUtils& u) -> std::optional<int> {
                register_apps();
                auto log = utils::LOGGER_FACTORY().get_logger("installer", "INFO", false, true);
                auto database = open_default_database(log);
                db::Database::set_default(database);
                // Users of this schema keep their pictures in UserImage rows already.
                move_image_files(std::filesystem::path(u.parameter) / "apache" / "htdocs" / "media",
                                 log, *database);
                return 0;
            });
        // The one-time import of the older product's database.
        auto system_db = [](installer::InstallerUtils& u) {
            auto database = open_default_database(u.logger());
            db::Database::set_default(database);
            return database;
        };
        installer::register_command(
            "testmigration", [system_db](installer::InstallerUtils& u) -> std::optional<int> {
                register_apps();
                std::shared_ptr<db::Database> database;
                return TestForMigration(*u.out, u.logger(), [&]() -> db::Database& {
                    database = system_db(u);
                    return *database;
                });
            });
        installer::register_command(
            "runmigration", [system_db](installer::InstallerUtils& u) -> std::optional<int> {
                register_apps();
                std::shared_ptr<db::Database> database;
                const int checked = TestForMigration(*u.out, u.logger(), [&]() -> db::Database& {
                    database = system_db(u);
                    return *database;
                });
                if (checked < 0) return checked;
                const auto& env = settings::project_settings();
                auto legacy = database::open_session(
                    database::database_config_from(env.config, env.site_root, "legacy"));
                const int only_servers = u.parameter == "0" ? 0 : 1;
                return MigrateLegacy(only_servers, *legacy, *database, *u.out, u.logger());
            });
        // The settings of an older release's YAML files, from the installation folder.
        installer::register_command(
            "get_settings", [](installer::InstallerUtils& u) -> std::optional<int> {
                register_apps();
                auto database = open_default_database(u.logger());
                db::Database::set_default(database);
                return installer::get_settings_command(u.parameter, u.logger(), database.get());
            });
        installer::register_command(
            "diagnostic", [](installer::InstallerUtils&) -> std::optional<int> {
                register_apps();
                auto logger = installer::build_diagnostic_logger(true, true);
                // The statements of the diagnostic's own connection are logged too.
                auto database = open_default_database(logger);
                db::Database::set_default(database);
                installer::diagnose_all(
                    logger, {{"email",
                              [database](const utils::Logger& l) {
                                  zqemail::diagnose_email_server(l, database.get());
                              }},
                             {"domain",
                              [](const utils::Logger& l) { domain::diagnose_domain_server(l); }}});
                return 0;
            });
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
