#include "audio/app.hpp"

#include "audio/models.hpp"
#include "serverdevice/api.hpp"

namespace kestrane::audio {

namespace rest = framework::rest;

// The endpoint's filter and serializer: the device bases over this kind.
rest::FilterOptions AudioInputFilter() {
    return serverdevice::ServerDeviceFilter(AudioInput::meta());
}
std::shared_ptr<rest::ModelSerializer> AudioInputSerializer() {
    return serverdevice::DeviceBaseSerializer(AudioInput::meta(), "AudioInputSerializer");
}

std::shared_ptr<rest::ViewSet> AudioInputViewSet() {
    auto vs = serverdevice::device_viewset<AudioInput>("AudioInputViewSet", AudioInputSerializer(),
                                                       AudioInputFilter());
    return vs;
}

framework::App app() {
    framework::App a;
    a.name = "audio";
    a.depends_on = {"server"};
    a.verbose_name = "Audio inputs";
    a.description = "The audio inputs of the recorders and their grants to user roles.";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) {
        serverdevice::add_device_migrations(r, "audio", "audioinput");
    };
    a.scopes = [] {
        register_models();
        framework::scope::declare(AudioInput::meta(), serverdevice::visible_devices());
    };
    a.api = [](framework::rest::ApiRouter& router) {
        router.register_viewset("audioinputs", AudioInputViewSet(), "audioinputs");
    };
    return a;
}

}  // namespace kestrane::audio
