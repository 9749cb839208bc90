#include "serialport/app.hpp"

#include "serialport/models.hpp"
#include "serverdevice/api.hpp"

namespace kestrane::serialport {

std::shared_ptr<framework::rest::ViewSet> SerialPortViewSet() {
    return serverdevice::device_kind_viewset<SerialPort>();
}

framework::App app() {
    return serverdevice::device_app<SerialPort>(
        {.app = "serialport",
         .verbose_name = "Serial ports",
         .description = "The serial ports of the recorders and their grants to user roles.",
         .endpoint = "serialports",
         .register_models = register_models,
         .server_devices = "serialPorts"});
}

}  // namespace kestrane::serialport
