#include "zqemail/app.hpp"

#include "zqemail/api.hpp"

#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

framework::App app() {
    framework::App a;
    a.name = APP_LABEL;
    a.depends_on = {"rules", "organization", "server", "camera", mailer::APP_LABEL};
    a.verbose_name = "E-mail";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.scopes = [] {
        register_models();
        framework::scope::declare(EmailServer::meta(), email_server_scope());
    };
    a.api = [](framework::rest::ApiRouter& router) { register_api(router); };
    return a;
}

}  // namespace kestrane::zqemail
