/*
 * Builds the descriptions of the audio input and its permission from the field sets shared by the
 * device kinds. Each is built on the first call of meta() and kept for the life of the process, so
 * references and pointers to it stay valid.
 */
#include "audio/models.hpp"

#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::audio {

const db::ModelMeta& AudioInput::meta() {
    static const auto m = [] {
        db::ModelBuilder<AudioInput> b("audio", "AudioInput");
        serverdevice::add_device_base_fields(b);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& AudioInputPermission::meta() {
    static const auto m = [] {
        db::ModelBuilder<AudioInputPermission> b("audio", "AudioInputPermission");
        serverdevice::add_device_permission_fields(b, "audio.AudioInput");
        return b.build();
    }();
    return *m;
}

std::string AudioInputPermission::str(db::Database& d) const {
    return serverdevice::permission_text(AudioInput::meta(), device_id, d);
}

std::vector<const db::ModelMeta*> audio_models() {
    return {&AudioInput::meta(), &AudioInputPermission::meta()};
}

void register_models() {
    // The server's models go first; audio_models() is then called only so that both descriptions
    // get built, and its result is dropped.
    server::register_models();
    audio_models();
}

}  // namespace kestrane::audio
