#include "zqemail/app.hpp"

#include "api/api.hpp"
#include "framework/http/auth.hpp"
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
    // The system settings screen of the single-page application, over the e-mail server and
    // retention resources (the plain form page, EmailServerUpdateView, is not mounted).
    a.pages = [](framework::SiteContext& site) {
        site.app.router().add("systemsettings/<int:pk>/",
                              framework::http::root_required(api::single_page_application),
                              "systemsettings");
    };
    return a;
}

}  // namespace kestrane::zqemail
