/*
 * Ties the audit log into the application framework. app() fills a descriptor with callbacks that
 * the framework runs later, while the hooks pass password events and recorder audit lines from
 * other modules to this module's writers.
 */
#include "auditlogger/app.hpp"

#include "auditlogger/api.hpp"
#include "auditlogger/auditor.hpp"
#include "auditlogger/manager.hpp"
#include "auditlogger/middleware.hpp"
#include "auditlogger/models.hpp"
#include "organization/models.hpp"
#include "organization/services.hpp"

namespace kestrane::auditlogger {

// The organization module calls the hook without depending on the audit log. Setting it again puts
// an equivalent function in place.
void install_audit_hooks() {
    organization::set_password_audit_hook(
        [](const organization::EnterpriseUser& user, const std::string& detail,
           const std::optional<std::string>& acting_user, bool success) {
            audit_password(organization::EnterpriseUser::meta(), &user, user.id, detail,
                           acting_user, success);
        });
}

void save_recorder_audit_lines(const std::vector<std::string>& lines, std::int64_t server_id) {
    save_vms_audit_log(lines, server_id);
}

framework::App app() {
    framework::App a;
    a.name = APP_LABEL;
    a.depends_on = {};
    a.verbose_name = "Audit Log";
    a.models = [] { register_models(); };
    // Connects the audited models first and then fills the password hook.
    a.ready = [] {
        auditor().set_up();
        install_audit_hooks();
    };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seeded_models = {&AuditLogOperationType::meta()};
    // Seeding writes the operation types, so their table must have been created by the schema
    // history before it runs.
    a.seed_needs_history = true;
    a.scopes = [] { declare_scopes(); };
    a.middleware = {AuditLoggerMiddleware()};
    a.api = [](framework::rest::ApiRouter& router) { register_api(router); };
    return a;
}

}  // namespace kestrane::auditlogger
