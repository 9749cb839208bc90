/*
 * Builds the metadata of soft triggers and of their permissions from the shared serverdevice field
 * helpers. Each meta() builds on its first call and keeps the result in a static, so later calls
 * return the same object.
 */
#include "softtrigger/models.hpp"

#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::softtrigger {

const db::ModelMeta& SoftTrigger::meta() {
    static const auto m = [] {
        db::ModelBuilder<SoftTrigger> b("softtrigger", "SoftTrigger");
        serverdevice::add_device_base_fields(b);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& SoftTriggerPermission::meta() {
    static const auto m = [] {
        db::ModelBuilder<SoftTriggerPermission> b("softtrigger", "SoftTriggerPermission");
        serverdevice::add_device_permission_fields(b, "softtrigger.SoftTrigger");
        return b.build();
    }();
    return *m;
}

std::string SoftTriggerPermission::str(db::Database& d) const {
    return serverdevice::permission_text(SoftTrigger::meta(), device_id, d);
}

std::vector<const db::ModelMeta*> softtrigger_models() {
    return {&SoftTrigger::meta(), &SoftTriggerPermission::meta()};
}

void register_models() {
    server::register_models();
    // The returned list is dropped; the call is there to have both meta() functions build their
    // metadata.
    softtrigger_models();
}

}  // namespace kestrane::softtrigger
