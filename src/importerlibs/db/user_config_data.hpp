// The configuration snapshot of one recorder, as the recorder data reader reads it and the
// configuration writer stores it. Plain values; copyable; no thread affinity.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::importerlibs {

// Metadata keys and values, in order: the thirteen camera metadata keys first.
using MetadataMap = std::vector<std::pair<std::string, std::string>>;

// One camera of the recorder's multistream list, read through its own id (name, enabled,
// streams) and its parent's device (the rest).
struct CameraConfigData {
    std::int64_t camera_id = 0;  // the signed server camera id
    bool enabled = false;
    std::uint32_t parent_camera_id = 0;
    std::uint32_t device_id = 0;
    std::string ip_address;
    std::string device_serial;
    std::string type_name;  // "Analog" when the recorder gives none
    std::string device_model;
    std::string camera_name;
    std::string firmware;
    std::int32_t streams = 0;      // IsPrimary as the recorder gives it
    std::int32_t port = 0;         // negative ports read as 0
    std::string recording_format;  // the format's member name, "H264" for example
    std::int32_t frame_rate = 0;
    std::string resolution;  // "<width>x<height>"
    // The week schedule: one mode per hour from Sunday 0:00, and its 675-character text
    // (b'\x..\x..' with the 168 bytes as lower-case hex escapes).
    std::string recording_schedule;
    std::vector<std::uint8_t> schedule_bytes;
    MetadataMap metadata;
    bool operator==(const CameraConfigData&) const = default;
};

// An audio input, serial port or soft trigger: its recorder id, its name and the server row id.
struct ServerDeviceEntry {
    std::uint32_t id = 0;
    std::string name;
    std::int64_t server_id = 0;
    bool operator==(const ServerDeviceEntry&) const = default;
};

struct USER_CONFIG_DATA {
    std::string modelname;
    std::string servername;
    std::string platform;
    std::string serverserial;  // surrounding white space stripped
    std::string versionnumber;
    std::int64_t desiredOldestContent = 0;
    std::vector<CameraConfigData> cameralist;
    std::optional<bool> secure_password_enabled;  // unknown unless the recorder says 1 or 0
    bool has_second_reviewer = false;
    // Parent camera id -> the ids of its child cameras (streams without an address of their own).
    std::map<std::int64_t, std::vector<std::int64_t>> server_camera_id_to_child_id_list;
    std::vector<ServerDeviceEntry> audiolist;
    std::vector<ServerDeviceEntry> seriallist;
    std::vector<ServerDeviceEntry> softtriggerlist;
    MetadataMap server_mdata_type_sys;
    bool operator==(const USER_CONFIG_DATA&) const = default;
};

}  // namespace kestrane::importerlibs
