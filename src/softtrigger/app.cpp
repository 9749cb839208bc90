/*
 * Binds the SoftTrigger model to the shared device templates: one function instantiates the
 * viewset, the other fills in the application descriptor, passing register_models as a callback
 * that is not called here.
 */
#include "softtrigger/app.hpp"

#include "serverdevice/api.hpp"
#include "softtrigger/models.hpp"

namespace kestrane::softtrigger {

std::shared_ptr<framework::rest::ViewSet> SoftTriggerViewSet() {
    return serverdevice::device_kind_viewset<SoftTrigger>();
}

framework::App app() {
    return serverdevice::device_app<SoftTrigger>(
        {.app = "softtrigger",
         .verbose_name = "Soft triggers",
         .description = "The soft triggers of the recorders and their grants to user roles.",
         .endpoint = "softtriggers",
         .register_models = register_models,
         .server_devices = "softTriggers"});
}

}  // namespace kestrane::softtrigger
