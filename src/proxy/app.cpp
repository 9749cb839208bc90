#include "proxy/app.hpp"

#include "proxy/api.hpp"
#include "proxy/models.hpp"

namespace kestrane::proxy {

framework::App app() {
    framework::App a;
    a.name = APP_LABEL;
    a.verbose_name = "Proxy";
    a.models = [] { register_models(); };
    a.scopes = [] {
        register_models();
        framework::scope::declare(ZqProxySite::meta(), zqproxy_site_scope());
    };
    a.api = [](framework::rest::ApiRouter& router) { register_api(router); };
    return a;
}

}  // namespace kestrane::proxy
