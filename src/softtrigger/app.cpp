#include "softtrigger/app.hpp"

#include "serverdevice/api.hpp"
#include "softtrigger/models.hpp"

namespace kestrane::softtrigger {

namespace rest = framework::rest;

// The endpoint's filter and serializer: the device bases over this kind.
rest::FilterOptions SoftTriggerFilter() {
    return serverdevice::ServerDeviceFilter(SoftTrigger::meta());
}
std::shared_ptr<rest::ModelSerializer> SoftTriggerSerializer() {
    return serverdevice::DeviceBaseSerializer(SoftTrigger::meta(), "SoftTriggerSerializer");
}

std::shared_ptr<rest::ViewSet> SoftTriggerViewSet() {
    auto vs = serverdevice::device_viewset<SoftTrigger>(
        "SoftTriggerViewSet", SoftTriggerSerializer(), SoftTriggerFilter());
    return vs;
}

framework::App app() {
    framework::App a;
    a.name = "softtrigger";
    a.depends_on = {"server"};
    a.verbose_name = "Soft triggers";
    a.description = "The soft triggers of the recorders and their grants to user roles.";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) {
        serverdevice::add_device_migrations(r, "softtrigger", "softtrigger");
    };
    a.scopes = [] {
        register_models();
        framework::scope::declare(SoftTrigger::meta(), serverdevice::visible_devices());
    };
    a.api = [](framework::rest::ApiRouter& router) {
        router.register_viewset("softtriggers", SoftTriggerViewSet(), "softtriggers");
    };
    return a;
}

}  // namespace kestrane::softtrigger
