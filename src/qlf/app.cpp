#include "qlf/app.hpp"

#include "oauth/token_handler.hpp"
#include "qlf/launch.hpp"
#include "qlf/login.hpp"

namespace kestrane::qlf {

framework::App app(QlfAppOptions options) {
    framework::App a;
    a.name = "qlf";
    a.depends_on = {"organization", "server", "domain", "oauth"};
    a.verbose_name = "Desktop client";
    a.login_backends = [options](framework::SiteContext& site) {
        auto logins = std::make_shared<QlfLogins>();
        logins->auth = site.auth;
        logins->ldap = std::make_shared<domain::EnterpriseLDAPAuthBackend>(site.logger);
        logins->oauth = std::make_shared<oauth::OAuthAuthBackend>(
            std::make_shared<oauth::OAuthTokenHandler>(options.oauth_settings));
        logins->policy = options.policy;
        logins->https_configured = options.https_configured;
        logins->logger = site.logger;
        install_qlf_logins(std::move(logins));
    };
    a.pages = [](framework::SiteContext& site) {
        install_launch_pages(site.app);
        add_recorder_page_launch();
    };
    return a;
}

}  // namespace kestrane::qlf
