#include "organization/web.hpp"

#include "framework/views/password_pages.hpp"
#include "organization/middleware.hpp"
#include "organization/views.hpp"

namespace kestrane::organization {

void declare_web(framework::App& a, OrgWebOptions options) {
    a.login_backends = [](framework::SiteContext& site) {
        site.auth->add_backend(std::make_shared<LocalAuthBackend>());
    };
    auto lockout = std::make_shared<LoginLockout>(options.lockout);
    a.password_lockout = lockout;
    a.housekeeping = [lockout] { lockout->purge_expired(); };
    a.pages = [options](framework::SiteContext& site) {
        framework::views::install_password_pages(
            site, password_pages(options.password, options.login_url, site.sessions));
        add_pages(site.app, options.password, options.login_url, site.sessions);
    };
    a.middleware = {visible_data_middleware()};
    a.api = register_api;
}

}  // namespace kestrane::organization
