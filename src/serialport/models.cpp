#include "serialport/models.hpp"

#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::serialport {

const db::ModelMeta& SerialPort::meta() {
    static const auto m = [] {
        db::ModelBuilder<SerialPort> b("serialport", "SerialPort");
        serverdevice::add_device_base_fields(b);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& SerialPortPermission::meta() {
    static const auto m = [] {
        db::ModelBuilder<SerialPortPermission> b("serialport", "SerialPortPermission");
        serverdevice::add_device_permission_fields(b, "serialport.SerialPort");
        return b.build();
    }();
    return *m;
}

std::string SerialPortPermission::str(db::Database& d) const {
    return serverdevice::permission_text(SerialPort::meta(), device_id, d);
}

std::vector<const db::ModelMeta*> serialport_models() {
    return {&SerialPort::meta(), &SerialPortPermission::meta()};
}

void register_models() {
    server::register_models();
    serialport_models();
}

}  // namespace kestrane::serialport
