// The serial ports of the recorders and the grants of them to user roles.
//
// Model metadata is built once and read-only afterwards (safe across threads). Record structs
// are plain values used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "serverdevice/models.hpp"

namespace kestrane::serialport {

namespace db = kestrane::framework::db;

struct SerialPort : serverdevice::DeviceBaseModel {
    static const db::ModelMeta& meta();
};

struct SerialPortPermission : serverdevice::DevicePermissionBase {
    static const db::ModelMeta& meta();
    // "<device name> permission".
    std::string str(db::Database& d = db::Database::get()) const;
    // The rows' default manager: a bulk insert that announces every row as saved.
    static std::vector<SerialPortPermission>& bulk_create(std::vector<SerialPortPermission>& rows,
                                                          db::Database& d = db::Database::get()) {
        return serverdevice::bulk_create_permissions(rows, 500, d);
    }
};

// Registers the models of this application.
void register_models();
// Its models, referenced tables first.
std::vector<const db::ModelMeta*> serialport_models();

}  // namespace kestrane::serialport
