#include "organization/web.hpp"

#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/views.hpp"

namespace kestrane::organization {

OrganizationWeb::OrganizationWeb(OrgWebOptions options, std::shared_ptr<spdlog::logger> logger)
    : options_(std::move(options)), logger_(std::move(logger)), lockout_(options_.lockout) {}

void OrganizationWeb::install(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                              rest::ApiRouter* shared_api) {
    install_pages(app, auth);
    if (shared_api) {
        register_api(*shared_api);
        return;
    }
    auto& settings = api_.settings();
    settings.authenticator = std::move(auth);
    settings.logger = logger_;
    register_api(api_);
    api_.install(app.router());
}

void OrganizationWeb::install_pages(http::Application& app,
                                    std::shared_ptr<http::Authenticator> auth) {
    declare_scopes();
    auth->add_backend(std::make_shared<LocalAuthBackend>());
    app.use(lockout_middleware(lockout_, options_.login_url, logger_));
    app.use(password_change_middleware(options_.password));
    app.use(visible_data_middleware());
    app.add_context_processor([](http::Request& r) -> nlohmann::json {
        if (!r.user) return nlohmann::json::object();
        return {{"org_menu", true}, {"is_org_admin", r.user->is_superuser}};
    });
    add_pages(app, options_.password, options_.login_url);
}

}  // namespace kestrane::organization
