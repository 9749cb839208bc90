#include "zqControls/zqControls.hpp"

#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"

namespace kestrane::zqControls {

std::string get_redirect_url_after_remove(const http::Request& request,
                                          const std::string& list_route,
                                          const std::string& detail_route,
                                          const std::vector<std::string>& args) {
    const std::string list = request.app->reverse(list_route);
    std::string referer = request.header("referer");
    if (referer.empty()) return list;
    if (referer == request.absolute_uri(request.app->reverse(detail_route, args))) return list;
    // Only an address on this site is followed: a Referer naming another site goes to the list.
    std::string self = request.absolute_uri("");
    if (referer.rfind(self + "/", 0) == 0) referer = referer.substr(self.size());
    return http::safe_redirect_target(referer, list);
}

http::Response QlfResponse(std::string data, const std::string& file_name,
                           const std::string& content_type) {
    http::Response r;
    r.body = std::move(data);
    r.content_type = content_type;
    std::string safe;
    for (char c : file_name) safe += (c == '"' || c == '\r' || c == '\n' || c == '\\') ? '_' : c;
    r.set_header("Content-Disposition", "attachment; filename=\"" + safe + "\"");
    return r;
}

}  // namespace kestrane::zqControls
