#include "serverdevice/api.hpp"

#include "organization/app.hpp"
#include "server/models.hpp"

namespace kestrane::serverdevice {

rest::FilterOptions ServerDeviceFilter(const db::ModelMeta& device_meta) {
    return rest::make_filter_options(device_meta,
                                     {std::string("name"), std::string("serverDeviceGuid"),
                                      std::pair<std::string, std::string>("server_id", "server")});
}

std::shared_ptr<rest::ModelSerializer> DeviceBaseSerializer(const db::ModelMeta& device_meta,
                                                            const std::string& name) {
    auto s = std::make_shared<rest::ModelSerializer>(device_meta, name);
    s->fields({"name", "serverDeviceGuid", "slug"});
    s->read_only({"slug"});
    const db::FieldMeta* server_field = &device_meta.field_or_throw("server");
    s->computed("server", [server_field](const void* p, const rest::SerializerContext& ctx) {
        const std::int64_t server_id = db::value_to_int(server_field->get(p));
        if (ctx.related && ctx.related->loaded("server")) {
            if (auto* srv =
                    static_cast<const server::Server*>(ctx.related->one("server", server_id)))
                return rest::json(srv->slug);
            return rest::json(nullptr);
        }
        auto srv = db::objects<server::Server>().filter("id", db::Value(server_id)).first();
        return srv ? rest::json(srv->slug) : rest::json(nullptr);
    });
    return s;
}

scope::ScopeFn visible_devices() {
    return organization::visible_rows();
}

}  // namespace kestrane::serverdevice
