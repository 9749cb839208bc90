// The configuration snapshot reads of the recorder data reader, its forwarders to the session,
// and the address its live frames go to.
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "importerlibs/cache.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "messaging/site_registry.hpp"
#include "zqapi/enum_info.hpp"
#include "zqapi_binding/error.hpp"

namespace kestrane::importerlibs {

namespace ev = zqapi::events;

std::string schedule_text(const std::vector<std::uint8_t>& bytes) {
    std::string out = "b'";
    for (std::uint8_t b : bytes) out += fmt::format("\\x{:02x}", b);
    out += "'";
    return out;
}

namespace {

std::string stripped(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// A device text that the snapshot takes as empty when the recorder cannot give it.
template <class F>
std::string or_empty(F&& read) {
    try {
        return read();
    } catch (const zqapi_binding::Error&) {
        return {};
    }
}

}  // namespace

std::optional<USER_CONFIG_DATA> ZqapiEventFunctions::get_config_data() {
    const utils::Logger& log = connection_.logger();
    utils::debug(log, "Get config data");
    serial_read_.reset();
    auto session = connection_.zqapiConnection();
    zqapi::ZqApi* handle = session ? session->zqapi_handle() : nullptr;
    if (!session || !handle) {
        utils::debug(log, "Zqapi connection has not been setup config data cannot be retrieved.");
        return std::nullopt;
    }
    // The first check on a connection asks for the version: that answer is the snapshot's.
    std::string version_read;
    if (!session->is_full_config_loaded(&version_read)) {
        utils::debug(log,
                     "Zqapi connection full config has not been loaded config data cannot be "
                     "retrieved.");
        return std::nullopt;
    }
    USER_CONFIG_DATA data;
    const RecorderMetadataItems metadata = check_camera_and_server_mdata_types();
    utils::debug(log, "Metadata items: {cameras} camera items, server item: {server}",
                 fmt::arg("cameras", metadata.cameras.size()),
                 fmt::arg("server", metadata.server.has_value()));
    data.versionnumber = version_read.empty() ? handle->GetServerVersion() : version_read;
    utils::debug(log, "Version: {v}", fmt::arg("v", data.versionnumber));
    data.modelname = handle->GetServerModel();
    utils::debug(log, "Model: {v}", fmt::arg("v", data.modelname));
    data.servername = handle->GetServerDescription();
    utils::debug(log, "Description: {v}", fmt::arg("v", data.servername));
    data.platform = handle->GetServerPackageType();
    utils::debug(log, "Package type: {v}", fmt::arg("v", data.platform));
    data.serverserial = stripped(handle->GetServerSerial());
    utils::debug(log, "Serial: {v}", fmt::arg("v", data.serverserial));
    const std::int32_t secure = handle->SecurePasswordsEnabled();
    if (secure == 1) data.secure_password_enabled = true;
    if (secure == 0) data.secure_password_enabled = false;
    utils::debug(log, "Secure passwords enabled: {v}", fmt::arg("v", secure));
    if (auto reviewer = session->get_second_reviewer()) {
        data.has_second_reviewer =
            reviewer->Get("supported").AsInt() != 0 && reviewer->Get("enabled").AsInt() != 0;
        // The record's text shows each password as VALUE_HIDDEN.
        utils::debug(log, "Second reviewer: {v}", fmt::arg("v", reviewer->Text()));
    } else {
        utils::debug(log, "Second reviewer: none");
    }
    data.desiredOldestContent = handle->GetArchivingInfo().Get("dtmContentAge").AsInt();
    utils::debug(log, "Desired oldest content: {v}", fmt::arg("v", data.desiredOldestContent));
    std::tie(data.cameralist, data.server_camera_id_to_child_id_list) = get_camera_list(metadata);
    utils::debug(log, "Cameras: {v}", fmt::arg("v", data.cameralist.size()));
    data.audiolist = get_audio_list();
    utils::debug(log, "Audio inputs: {v}", fmt::arg("v", data.audiolist.size()));
    data.seriallist = get_serial_list();
    utils::debug(log, "Serial ports: {v}", fmt::arg("v", data.seriallist.size()));
    data.softtriggerlist = get_soft_trigger_list();
    utils::debug(log, "Soft triggers: {v}", fmt::arg("v", data.softtriggerlist.size()));
    data.server_mdata_type_sys =
        get_server_mdata_type_system(*handle, data.servername, metadata.server, log);
    utils::debug(log, "Server metadata: {v} keys",
                 fmt::arg("v", data.server_mdata_type_sys.size()));
    return data;
}

std::pair<std::vector<CameraConfigData>, std::map<std::int64_t, std::vector<std::int64_t>>>
ZqapiEventFunctions::get_camera_list(const RecorderMetadataItems& metadata) {
    zqapi::ZqApi* handle = recorder();
    if (!handle) throw std::runtime_error("no session to read the cameras through");
    const auto* formats = zqapi::FindEnum("ZQAPI_VideoRecordingFormat");
    if (!formats) throw std::logic_error("the recording formats are not known");
    std::vector<CameraConfigData> cameras;
    std::map<std::int64_t, std::vector<std::int64_t>> children;
    const std::size_t n = handle->NumMultistreamCameras();
    for (std::size_t i = 0; i < n; ++i) {
        CameraConfigData c;
        const std::uint32_t raw = handle->GetMultistreamCameraId(i);
        c.camera_id = ev::server_device_guid_from_payload_id(raw);
        c.enabled = handle->IsCameraEnabled(raw) != 0;
        c.parent_camera_id = handle->GetParentCameraId(raw);
        c.device_id = handle->GetCamerasDeviceId(c.parent_camera_id);
        const std::uint32_t device = c.device_id;
        c.ip_address = or_empty([&] { return handle->GetDeviceIP(device); });
        c.device_serial = or_empty([&] { return handle->GetDeviceSerialCanonical(device); });
        c.type_name = handle->GetType(device);
        if (c.type_name.empty()) c.type_name = "Analog";
        c.device_model = handle->GetDeviceModel(device);
        c.camera_name = handle->GetCameraName(raw);
        c.firmware = or_empty([&] { return handle->GetDeviceFirmware(device); });
        c.streams = handle->IsPrimary(raw);
        c.port = std::max(0, handle->GetDevicePort(device));
        const std::int32_t format = handle->GetCameraFormat(device);
        const auto* member = formats->FindValue(format);
        if (!member)
            throw std::runtime_error(
                fmt::format("camera {} has no known recording format ({})", raw, format));
        c.recording_format = std::string(member->name);
        c.frame_rate = handle->GetCameraFramerate(device);
        const auto [width, height] = handle->GetCameraResolution(device);
        c.resolution = fmt::format("{}x{}", width, height);
        std::vector<char> schedule(168, 0);
        handle->GetRecordArchiveSchedule(device, 0, schedule.data());
        c.schedule_bytes.assign(schedule.begin(), schedule.end());
        c.recording_schedule = schedule_text(c.schedule_bytes);
        auto item = metadata.cameras.find(c.camera_id);
        c.metadata = get_camera_metadata(item == metadata.cameras.end()
                                             ? std::optional<zqapi::Record>()
                                             : std::optional<zqapi::Record>(item->second));
        if (c.ip_address.empty() && c.streams == 0)
            children[ev::server_device_guid_from_payload_id(c.parent_camera_id)].push_back(
                c.camera_id);
        cameras.push_back(std::move(c));
    }
    return {std::move(cameras), std::move(children)};
}

std::vector<ServerDeviceEntry> ZqapiEventFunctions::get_audio_list() {
    zqapi::ZqApi* handle = recorder();
    if (!handle) throw std::runtime_error("no session to read the audio inputs through");
    std::vector<ServerDeviceEntry> out;
    const std::size_t devices = handle->NumDevices();
    for (std::size_t d = 0; d < devices; ++d) {
        const auto device = static_cast<std::int32_t>(handle->GetDeviceId(d));
        const std::size_t audios = handle->NumAudios(device);
        for (std::size_t a = 0; a < audios; ++a) {
            const std::uint32_t audio = handle->GetAudioId(device, a);
            if (audio == 0) continue;
            try {
                out.push_back(ServerDeviceEntry{
                    audio, handle->GetAudioInfo(audio).Get("name").AsText(), server_id_});
            } catch (const zqapi_binding::Error& e) {
                utils::warning(connection_.logger(),
                               "Failed to get audio info, server={serverid}, "
                               "device_id={deviceid}, audio_id={audioid}, error={e}",
                               fmt::arg("serverid", server_id_), fmt::arg("deviceid", device),
                               fmt::arg("audioid", audio), fmt::arg("e", e.what()));
            }
        }
    }
    return out;
}

std::vector<ServerDeviceEntry> ZqapiEventFunctions::get_serial_list() {
    zqapi::ZqApi* handle = recorder();
    if (!handle) throw std::runtime_error("no session to read the serial ports through");
    std::vector<ServerDeviceEntry> out;
    SerialPortsRead read;
    const zqapi::Record overview = handle->GetSerialOverview();
    auto add = [&](std::uint32_t id, SerialPortKind kind, const zqapi::Record& info) {
        // ZQAPI_SerialPortUse: 0 unused.
        const std::int64_t use = info.Get("use").AsInt();
        read.ports.push_back({id, kind, use != 0});
        if (use > 0) out.push_back(ServerDeviceEntry{id, info.Get("name").AsText(), server_id_});
    };
    const auto uarts = static_cast<std::size_t>(overview.Get("numUartPorts").AsInt());
    for (std::size_t i = 0; i < uarts; ++i) {
        const std::uint32_t id = handle->GetUartPortId(i);
        try {
            add(id, SerialPortKind::uart, handle->GetUartPortInfo(id));
        } catch (const zqapi_binding::Error& e) {
            read.complete = false;
            utils::info(connection_.logger(), "Failed to retrieve serial uart info: {e}",
                        fmt::arg("e", e.what()));
        }
    }
    const auto ips = static_cast<std::size_t>(overview.Get("numIpSerialPorts").AsInt());
    for (std::size_t i = 0; i < ips; ++i) {
        const std::uint32_t id = handle->GetIPPortId(i);
        try {
            add(id, SerialPortKind::ip, handle->GetIPPortInfo(id));
        } catch (const zqapi_binding::Error& e) {
            read.complete = false;
            utils::info(connection_.logger(), "Failed to retrieve serial ip port info: {e}",
                        fmt::arg("e", e.what()));
        }
    }
    serial_read_ = std::move(read);
    return out;
}

std::vector<ServerDeviceEntry> ZqapiEventFunctions::get_soft_trigger_list() {
    zqapi::ZqApi* handle = recorder();
    if (!handle) throw std::runtime_error("no session to read the soft triggers through");
    std::vector<ServerDeviceEntry> out;
    const std::size_t n = handle->NumSoftTriggers();
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = static_cast<std::uint32_t>(handle->GetSoftTriggerId(i));
        out.push_back(ServerDeviceEntry{id, handle->GetSoftTriggerName(id), server_id_});
    }
    return out;
}

namespace {

// The session when it exists and its configuration is fully loaded.
std::shared_ptr<zqapi::Quorlen> loaded(const std::shared_ptr<zqapi::Quorlen>& session) {
    return session && session->is_full_config_loaded() ? session : nullptr;
}

}  // namespace

std::optional<std::int32_t> ZqapiEventFunctions::get_failover_state() {
    auto session = loaded(connection_.zqapiConnection());
    return session ? session->get_failover_state() : std::nullopt;
}

std::optional<std::int32_t> ZqapiEventFunctions::get_failback_state() {
    auto session = loaded(connection_.zqapiConnection());
    return session ? session->get_failback_state() : std::nullopt;
}

std::string ZqapiEventFunctions::get_full_server_config() {
    auto session = loaded(connection_.zqapiConnection());
    if (!session) return {};
    try {
        return session->get_full_server_config();
    } catch (const zqapi_binding::Error& e) {
        utils::warning(connection_.logger(),
                       "Failed to get full server config, server={serverId}, error={e}",
                       fmt::arg("serverId", server_id_), fmt::arg("e", e.what()));
        return {};
    }
}

void ZqapiEventFunctions::cache_config_binary() {
    config_binary_ = get_full_server_config();
}

void ZqapiEventFunctions::request_maps(const std::set<std::string>& known_map_uuids) {
    if (auto session = loaded(connection_.zqapiConnection()))
        session->request_maps(known_map_uuids);
}

std::vector<std::string> ZqapiEventFunctions::get_map_uuids() {
    auto session = loaded(connection_.zqapiConnection());
    return session ? session->get_map_guids() : std::vector<std::string>();
}

std::optional<std::string> ZqapiEventFunctions::update_get_map_data(const std::string& guid,
                                                                    const std::string& data) {
    auto session = connection_.zqapiConnection();
    return session ? session->update_get_map_data(guid, data) : std::nullopt;
}

void ZqapiEventFunctions::update_push_map_data(const std::string&) {
    if (auto session = connection_.zqapiConnection()) --session->num_maps_being_pushed;
}

std::string ZqapiEventFunctions::get_secure_user_config() {
    auto session = connection_.zqapiConnection();
    return session ? session->get_secure_user_config() : std::string();
}

void ZqapiEventFunctions::request_secure_userconfig() {
    if (auto session = connection_.zqapiConnection()) session->request_secure_userconfig();
}

std::optional<zqapi::Record> ZqapiEventFunctions::get_second_reviewer() {
    auto session = connection_.zqapiConnection();
    return session ? session->get_second_reviewer() : std::nullopt;
}

bool ZqapiEventFunctions::migrate_system_to_secure_passwords(const std::string& first_reviewer,
                                                             const std::string& second_reviewer) {
    auto session = connection_.zqapiConnection();
    if (!session) return false;
    auto row = connection_.cache().servers().GetServer(server_id_);
    return session->migrate_system_to_secure_passwords(
        row ? std::optional<std::int64_t>(row->group_id) : std::nullopt, first_reviewer,
        second_reviewer);
}

std::optional<std::vector<std::string>> ZqapiEventFunctions::update_get_log_data(
    const std::optional<zqapi::Record>& entry) {
    auto session = connection_.zqapiConnection();
    if (!session) return std::nullopt;
    const ServerConfigCache& configs = connection_.cache().server_config();
    const auto path = configs.get_server_log_path(server_id_);
    const std::string suffix = "Audit Logs";
    const auto auto_audit = configs.get_server_auto_audit_log(server_id_);
    const bool audit = (auto_audit && !auto_audit->empty()) ||
                       (path && path->size() >= suffix.size() &&
                        path->compare(path->size() - suffix.size(), suffix.size(), suffix) == 0);
    return session->update_get_log_data(server_id_, entry, audit ? "audit" : "verbose");
}

std::pair<std::optional<std::string>, std::optional<int>>
ZqapiEventFunctions::get_remote_address() {
    auto session = connection_.zqapiConnection();
    if (!session) return {};
    return session->get_remote_address();
}

std::optional<std::string> ZqapiEventFunctions::streaming_site() {
    if (streaming_site_stale_->exchange(false)) streaming_site_.reset();
    if (streaming_site_) return streaming_site_;
    Cache& cache = connection_.cache();
    std::optional<std::string> address;
    try {
        cache.runDbQuery()([&] {
            db::Database::Lease lease(cache.database());
            messaging::SessionProvider sessions = [&lease]() -> soci::session& {
                return lease.session();
            };
            address = messaging::get_site_address(STREAMING_SERVICE_DOMAIN(), sessions);
        });
    } catch (const std::exception& e) {
        // Live frames are dropped until the table answers; the callback that asked goes on.
        utils::warning(connection_.logger(), "Unable to read the streaming service address: {e}",
                       fmt::arg("e", e.what()));
        return std::nullopt;
    }
    streaming_site_ = address;
    return address;
}

}  // namespace kestrane::importerlibs
