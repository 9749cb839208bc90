/*
 * Describes the audio inputs as one kind of recorder device: the endpoint and the application
 * descriptor both come from the serverdevice templates over AudioInput, and only the names, texts
 * and model registration are supplied here.
 */
#include "audio/app.hpp"

#include "audio/models.hpp"
#include "serverdevice/api.hpp"

namespace kestrane::audio {

std::shared_ptr<framework::rest::ViewSet> AudioInputViewSet() {
    return serverdevice::device_kind_viewset<AudioInput>();
}

framework::App app() {
    return serverdevice::device_app<AudioInput>(
        {.app = "audio",
         .verbose_name = "Audio inputs",
         .description = "The audio inputs of the recorders and their grants to user roles.",
         .endpoint = "audioinputs",
         .register_models = register_models,
         .server_devices = "audioInputs"});
}

}  // namespace kestrane::audio
