// The REST bases of the device endpoints: the filter and serializer every device kind shares,
// the read-only viewset that lists a user's visible devices of one kind, and the application
// descriptor of a simple device kind built from them.
//
// Built once at start-up; the results are shared read-only by every request thread.
#pragma once

#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "framework/app/app.hpp"
#include "framework/rest/filters.hpp"
#include "framework/rest/router.hpp"
#include "framework/rest/serializers.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "server/server_lookups.hpp"
#include "serverdevice/models.hpp"

namespace kestrane::serverdevice {

namespace rest = kestrane::framework::rest;
namespace scope = kestrane::framework::scope;

// ServerDeviceFilter: name with the text lookups; serverDeviceGuid and server_id with exact, in
// and isnull.
rest::FilterOptions ServerDeviceFilter(const db::ModelMeta& device_meta);

// The slug of the recorder `server_id`: from the rows loaded with the devices shown when the
// query selected their recorders, else looked up; null when there is none.
rest::json recorder_slug(const rest::SerializerContext& ctx, std::int64_t server_id);

// DeviceBaseSerializer: exactly name, serverDeviceGuid, slug and server (the recorder's slug,
// read-only, see recorder_slug), in that order, over the device kind T.
template <class T>
std::shared_ptr<rest::ModelSerializer> DeviceBaseSerializer(std::string name) {
    auto s = std::make_shared<rest::SerializerOf<T>>(std::move(name));
    s->fields({"name", "serverDeviceGuid", "slug"});
    s->read_only({"slug"});
    s->computed("server", [](const T& device, const rest::SerializerContext& ctx) {
        return recorder_slug(ctx, device.server_id);
    });
    return s;
}

// The scope of a device kind: the devices the request's user may see (a live recorder in the
// user's part of the group tree); nothing for an anonymous request.
scope::ScopeFn visible_devices();

// Declares the endpoint of one simple device kind: GET only, list and retrieve by slug, for
// authenticated users, over the user's visible rows (the scope of the model, which must be
// declared), with the device filter.
template <class T>
std::shared_ptr<rest::ViewSet> device_viewset(const std::string& viewset_name,
                                              std::shared_ptr<rest::ModelSerializer> serializer,
                                              rest::FilterOptions filter) {
    auto vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<T>>(viewset_name);
    vs->serializer = std::move(serializer);
    vs->filter_options = std::move(filter);
    vs->lookup_field = "slug";
    vs->lookup_converter = "slug";
    vs->permissions = {rest::IsAuthenticated()};
    vs->ordering = {"id"};
    vs->set_queryset([](framework::http::Request&) {
        // The recorder's slug is shown with every device: read it (and nothing else of the
        // recorder) in the same statement.
        return db::QuerySet<T>().select_related_fields("server", {"slug"});
    });
    return vs;
}

// The endpoint of the simple device kind T with the shared bases, named after its model:
// "<Model>ViewSet" with the serializer "<Model>Serializer" and the device filter.
template <class T>
std::shared_ptr<rest::ViewSet> device_kind_viewset() {
    const db::ModelMeta& meta = T::meta();
    return device_viewset<T>(meta.model_name + "ViewSet",
                             DeviceBaseSerializer<T>(meta.model_name + "Serializer"),
                             ServerDeviceFilter(meta));
}

// What sets one simple device kind apart from the others.
struct DeviceKind {
    std::string app;                        // the application's label ("audio")
    std::string verbose_name;               // its menu heading ("Audio inputs")
    std::string description;                // its line on the start page
    std::string endpoint;                   // the REST prefix and base name ("audioinputs")
    std::function<void()> register_models;  // registers T with what it builds on
    // The device list of the kind in the servers resource's "devices" rows ("audioInputs").
    std::string server_devices;
};

// The descriptor of the simple device kind T: after "server"; its models; the schema steps
// of add_device_migrations over T's table; the scope of its rows (visible_devices); and its
// read-only endpoint (device_kind_viewset), with the user's visible devices handed to the
// servers resource's device lists. Built on each call; the descriptor holds copies.
template <class T>
framework::App device_app(DeviceKind kind) {
    framework::App a;
    a.name = kind.app;
    a.depends_on = {"server"};
    a.verbose_name = kind.verbose_name;
    a.description = kind.description;
    a.models = kind.register_models;
    a.schema_history = [app = kind.app](db::MigrationRegistry& r) {
        std::string model = T::meta().model_name;
        for (auto& c : model) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        add_device_migrations(r, app, model);
    };
    a.scopes = [models = kind.register_models] {
        models();
        scope::declare(T::meta(), visible_devices());
    };
    a.api = [endpoint = kind.endpoint, key = kind.server_devices](rest::ApiRouter& router) {
        router.register_viewset(endpoint, device_kind_viewset<T>(), endpoint);
        if (!key.empty())
            server::provide_server_devices(key, [](framework::http::Request& r) {
                return scope::apply(r, db::QuerySet<T>().core());
            });
    };
    return a;
}

}  // namespace kestrane::serverdevice
