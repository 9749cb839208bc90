#include "organization/web.hpp"

#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/views.hpp"

namespace kestrane::organization {

OrganizationWeb::OrganizationWeb(OrgWebOptions options, std::shared_ptr<spdlog::logger> logger)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      lockout_(std::make_shared<LoginLockout>(options_.lockout)) {}

void OrganizationWeb::install(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                              rest::ApiRouter* shared_api) {
    if (!shared_api) {
        auto& settings = api_.settings();
        settings.basic_over_http = options_.basic_over_http;
        settings.authenticator = auth;
        settings.logger = logger_;
    }
    rest::ApiRouter& api = shared_api ? *shared_api : api_;
    install_pages(app, std::move(auth), api);
    register_api(api);
    if (!shared_api) api_.install(app.router());
}

void OrganizationWeb::install_pages(http::Application& app,
                                    std::shared_ptr<http::Authenticator> auth,
                                    rest::ApiRouter& api) {
    declare_scopes();
    auth->add_backend(std::make_shared<LocalAuthBackend>());
    // Every password check of the site (login page, Basic authentication, the password-change
    // page) is counted by this one lockout.
    auth->set_lockout(lockout_);
    framework::SiteContext site{app, auth, api, logger_, options_.sessions};
    framework::views::install_password_pages(site,
                                             password_pages(options_.password, options_.login_url));
    app.use(visible_data_middleware());
    app.add_context_processor([](http::Request& r) -> nlohmann::json {
        if (!r.user) return nlohmann::json::object();
        return {{"org_menu", true}, {"is_org_admin", r.user->is_superuser}};
    });
    add_pages(app, options_.password, options_.login_url);
}

}  // namespace kestrane::organization
