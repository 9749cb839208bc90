#include "serialport/app.hpp"

#include "serialport/models.hpp"
#include "serverdevice/api.hpp"

namespace kestrane::serialport {

namespace rest = framework::rest;

// The endpoint's filter and serializer: the device bases over this kind.
rest::FilterOptions SerialPortFilters() {
    return serverdevice::ServerDeviceFilter(SerialPort::meta());
}
std::shared_ptr<rest::ModelSerializer> SerialPortSerializer() {
    return serverdevice::DeviceBaseSerializer(SerialPort::meta(), "SerialPortSerializer");
}

std::shared_ptr<rest::ViewSet> SerialPortViewSet() {
    auto vs = serverdevice::device_viewset<SerialPort>("SerialPortViewSet", SerialPortSerializer(),
                                                       SerialPortFilters());
    return vs;
}

framework::App app() {
    framework::App a;
    a.name = "serialport";
    a.depends_on = {"server"};
    a.verbose_name = "Serial ports";
    a.description = "The serial ports of the recorders and their grants to user roles.";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) {
        serverdevice::add_device_migrations(r, "serialport", "serialport");
    };
    a.scopes = [] {
        register_models();
        framework::scope::declare(SerialPort::meta(), serverdevice::visible_devices());
    };
    a.api = [](framework::rest::ApiRouter& router) {
        router.register_viewset("serialports", SerialPortViewSet(), "serialports");
    };
    return a;
}

}  // namespace kestrane::serialport
