#include "serverdevice/api.hpp"

#include "organization/app.hpp"
#include "server/models.hpp"

namespace kestrane::serverdevice {

rest::FilterOptions ServerDeviceFilter(const db::ModelMeta& device_meta) {
    return rest::make_filter_options(device_meta,
                                     {std::string("name"), std::string("serverDeviceGuid"),
                                      std::pair<std::string, std::string>("server_id", "server")});
}

rest::json recorder_slug(const rest::SerializerContext& ctx, std::int64_t server_id) {
    if (ctx.related && ctx.related->loaded("server")) {  // read in place, not copied
        const auto* srv = static_cast<const server::Server*>(ctx.related->one("server", server_id));
        return srv ? rest::json(srv->slug) : rest::json(nullptr);
    }
    auto srv = rest::related_one<server::Server>(ctx, "server", server_id);
    return srv ? rest::json(srv->slug) : rest::json(nullptr);
}

scope::ScopeFn visible_devices() {
    return organization::visible_rows();
}

}  // namespace kestrane::serverdevice
