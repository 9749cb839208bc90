#include "messaging/site_names.hpp"

#include <cstdlib>

namespace kestrane::messaging {

std::string site_name_from_environment(InternalServiceSiteNames member) {
    const InternalServiceSite& site = internal_service_site(member);
    if (site.environment)
        if (const char* v = std::getenv(site.environment); v && *v) return v;
    return site.default_name;
}

const std::string& site_name(InternalServiceSiteNames member) {
    static const auto names = [] {
        std::array<std::string, INTERNAL_SERVICE_SITES.size()> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = site_name_from_environment(INTERNAL_SERVICE_SITES[i].member);
        return out;
    }();
    return names[static_cast<std::size_t>(member)];
}

std::vector<std::string> internal_service_site_names() {
    std::vector<std::string> out;
    for (const auto& site : INTERNAL_SERVICE_SITES) out.push_back(site_name(site.member));
    return out;
}

}  // namespace kestrane::messaging
