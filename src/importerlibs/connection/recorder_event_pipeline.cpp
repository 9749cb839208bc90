#include "importerlibs/connection/recorder_event_pipeline.hpp"

#include <cctype>
#include <ctime>

#include "importerlibs/cache.hpp"
#include "server/static_data.hpp"
#include "zqapi/conversions.hpp"
#include "zqapi_binding/error.hpp"

namespace kestrane::importerlibs {

namespace ev = zqapi::events;

const ev::ZqapiEventRegistry& importer_event_registry() {
    static const ev::ZqapiEventRegistry registry = [] {
        std::vector<const ev::ZqapiEventClass*> classes = ev::registered_event_classes();
        for (const auto* c : ev::connection_event_classes()) classes.push_back(c);
        for (const auto* c : ev::catalogue_event_classes()) classes.push_back(c);
        for (const auto* c : ev::data_event_classes()) classes.push_back(c);
        for (const auto* c : config_event_classes()) classes.push_back(c);
        return ev::ZqapiEventRegistry(classes);
    }();
    return registry;
}

ZqapiEventFunctions::ZqapiEventFunctions(std::int64_t server_id,
                                         ZqapiServerConnectionImpl& connection)
    : server_id_(server_id), connection_(connection) {}

zqapi::ZqApi* ZqapiEventFunctions::recorder() const {
    auto session = connection_.zqapiConnection();
    return session && !session->closing() ? session->zqapi_handle() : nullptr;
}

std::string ZqapiEventFunctions::GetServerNameDetails() {
    if (auto* handle = recorder()) {
        try {
            std::string description = handle->GetServerDescription();
            if (!description.empty()) return description;
        } catch (const std::exception&) {
            // The recorder cannot be asked: fall back to the row's name.
        }
    }
    auto row = connection_.cache().servers().GetServer(server_id_);
    return row ? row->name : std::string();
}

std::string ZqapiEventFunctions::GetDeviceNameDetails(const ev::PayloadCopy& payload) {
    auto* handle = recorder();
    auto device = payload.camera_field();
    if (!handle || !device) return {};
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(names_mutex_);
        auto it = device_names_.find(*device);
        if (it != device_names_.end() && now - it->second.read_at < kDeviceNameLifetime)
            return it->second.name;
    }
    std::string name = handle->GetDeviceName(*device);
    std::lock_guard lock(names_mutex_);
    device_names_[*device] = KeptName{name, now};
    return name;
}

void ZqapiEventFunctions::forget_device_names() {
    std::lock_guard lock(names_mutex_);
    device_names_.clear();
}

namespace {

// What a kept text was read with.
enum KeptRead : int {
    kInputTriggerName = 1,
    kAnalyticsRuleName,
    kSoftTriggerName,
    kDeviceTypeName,
};

}  // namespace

void ZqapiEventFunctions::forget_texts() {
    std::lock_guard lock(names_mutex_);
    device_names_.clear();
    texts_.clear();
    target_names_.clear();
}

template <class Read>
std::string ZqapiEventFunctions::kept_text(const TextKey& key, Read&& read) {
    {
        std::lock_guard lock(names_mutex_);
        if (auto it = texts_.find(key); it != texts_.end()) return it->second;
    }
    std::string text = read();
    std::lock_guard lock(names_mutex_);
    texts_.emplace(key, text);
    return text;
}

std::pair<std::string, std::string> ZqapiEventFunctions::target_names(std::uint32_t target) {
    {
        std::lock_guard lock(names_mutex_);
        if (auto it = target_names_.find(target); it != target_names_.end()) return it->second;
    }
    auto* handle = recorder();
    if (!handle) return {};
    const zqapi::Record info = handle->GetTargetInfo(static_cast<std::int32_t>(target));
    std::pair<std::string, std::string> names{info.Get("address").AsText(),
                                              info.Get("mountPoint").AsText()};
    std::lock_guard lock(names_mutex_);
    target_names_.emplace(target, names);
    return names;
}

std::string ZqapiEventFunctions::GetSensorAlarmDetails(std::uint32_t sensor_id) {
    std::string label;
    std::optional<std::int32_t> value;
    if (auto* handle = recorder()) {
        const auto id = static_cast<std::int32_t>(sensor_id);
        // The label and the value are read apart: either may fail alone.
        auto read = [&](const char* call, auto&& fn) {
            try {
                fn();
            } catch (const zqapi_binding::Error& e) {
                utils::warning(connection_.logger(),
                               "{call} failed, server={serverId}, sensor_id={sensor_id}, "
                               "error={e}",
                               fmt::arg("call", call), fmt::arg("serverId", server_id_),
                               fmt::arg("sensor_id", sensor_id), fmt::arg("e", e.what()));
            }
        };
        read("GetSensorLabel", [&] { label = handle->GetSensorLabel(id); });
        read("GetSensorValue", [&] { value = handle->GetSensorValue(id); });
    }
    return ev::sensor_alarm_details(label, sensor_id, value);
}

std::string ZqapiEventFunctions::GetSoftTriggerDetails(std::uint32_t soft_trigger_id) {
    auto* handle = recorder();
    if (!handle) return {};
    try {
        return kept_text({kSoftTriggerName, soft_trigger_id, 0},
                         [&] { return handle->GetSoftTriggerName(soft_trigger_id); });
    } catch (const zqapi_binding::Error& e) {
        utils::warning(connection_.logger(),
                       "GetSoftTriggerName failed, server={serverId}, "
                       "soft_trigger_id={soft_trigger_id}, error={e}",
                       fmt::arg("serverId", server_id_),
                       fmt::arg("soft_trigger_id", soft_trigger_id), fmt::arg("e", e.what()));
        return {};
    }
}

std::string ZqapiEventFunctions::GetInputTriggerDetails(const ev::PayloadCopy& payload) {
    auto* handle = recorder();
    auto device = payload.camera_field();
    auto trigger = payload.trigger_field();
    if (!handle || !device || !trigger) return {};
    return kept_text({kInputTriggerName, *device, *trigger},
                     [&] { return handle->GetInputTriggerName(*device, *trigger); });
}

std::string ZqapiEventFunctions::get_device_failure_details(const ev::PayloadCopy& payload) {
    auto* handle = recorder();
    auto device = payload.camera_field();
    if (!handle || !device) return {};
    // The message is the device's state, read each time; its name is kept.
    return ev::device_failure_details(GetDeviceNameDetails(payload),
                                      handle->GetDeviceMessage(*device));
}

std::string ZqapiEventFunctions::GetStorageDetails(const ev::PayloadCopy& payload) {
    auto* handle = recorder();
    auto drive = payload.camera_field();
    if (!handle || !drive) return {};
    return handle->GetDriveName(*drive) + ": " + handle->GetDriveMessage(*drive);
}

std::string ZqapiEventFunctions::GetSystemManagementDetails(const ev::PayloadCopy& payload) {
    auto* handle = recorder();
    auto storage = payload.camera_field();
    if (!handle || !storage) return {};
    return handle->GetStorageMessage(*storage) + " on " + handle->GetStorageType(*storage) + " " +
           handle->GetStorageName(*storage);
}

std::string ZqapiEventFunctions::GetContentAgeAlarmDetails(const ev::PayloadCopy& payload) {
    auto target = payload.camera_field();
    if (!target) return {};
    if (*target == 0) return ev::content_age_alarm_details(0, {}, {});
    if (!recorder()) return {};
    const auto [address, mount_point] = target_names(*target);
    return ev::content_age_alarm_details(*target, address, mount_point);
}

std::string ZqapiEventFunctions::get_camera_analytics_details(const ev::PayloadCopy& payload) {
    auto* handle = recorder();
    auto device = payload.camera_field();
    auto rule = payload.trigger_field();
    if (!handle || !device || !rule) return {};
    try {
        return kept_text({kAnalyticsRuleName, *device, *rule},
                         [&] { return handle->GetAnalyticsRuleName(*device, *rule); });
    } catch (const zqapi_binding::Error&) {
        return {};
    }
}

std::optional<zqapi::Record> ZqapiEventFunctions::target_of(const ev::PayloadCopy& payload) {
    auto* handle = recorder();
    auto target = payload.camera_field();
    if (!handle || !target) return std::nullopt;
    return handle->GetTargetInfo(static_cast<std::int32_t>(*target));
}

std::string ZqapiEventFunctions::get_archive_alarm_details(std::int64_t status,
                                                           const ev::PayloadCopy& payload) {
    auto target = payload.camera_field();
    if (!recorder() || !target) return {};
    const auto [address, mount_point] = target_names(*target);
    return ev::archive_alarm_details(status, address, mount_point);
}

ev::ArchiveTaskDetails ZqapiEventFunctions::get_archive_task_details(
    std::int64_t status, const ev::PayloadCopy& payload) {
    // Only a task that is fine is told behind by its target's hours, which are read each time.
    if (status != 0) {
        auto target = payload.camera_field();
        if (!recorder() || !target) return {};
        const auto [address, mount_point] = target_names(*target);
        return ev::archive_task_details(status, address, mount_point, 0, 0);
    }
    auto target = target_of(payload);
    if (!target) return {};
    return ev::archive_task_details(
        status, target->Get("address").AsText(), target->Get("mountPoint").AsText(),
        target->Get("tmHourEnd").AsInt(), target->Get("tmHourCurrent").AsInt());
}

std::string ZqapiEventFunctions::get_integration_alarm_details(std::int64_t status,
                                                               const ev::PayloadCopy& payload) {
    auto* handle = recorder();
    auto device = payload.camera_field();
    if (!handle || !device) return {};
    const std::string type =
        kept_text({kDeviceTypeName, *device, 0}, [&] { return handle->GetType(*device); });
    return ev::integration_alarm_details(status, type, GetDeviceNameDetails(payload), *device);
}

std::optional<ev::AutoExportStatus> ZqapiEventFunctions::get_auto_export_profile_status() {
    auto* handle = recorder();
    if (!handle) return std::nullopt;
    try {
        const zqapi::Record status = handle->GetExportProfileStatus();
        return ev::AutoExportStatus{status.Get("profileId").AsInt(), status.Get("state").AsInt()};
    } catch (const zqapi_binding::Error& e) {
        auto row = connection_.cache().servers().GetServer(server_id_);
        utils::warning(connection_.logger(),
                       "Failed to get export profile status, "
                       "server={serverId},{serverAddress}:{serverPort} error={e}",
                       fmt::arg("serverId", server_id_),
                       fmt::arg("serverAddress", row ? row->address : std::string()),
                       fmt::arg("serverPort", row ? row->port : 0), fmt::arg("e", e.what()));
        return std::nullopt;
    }
}

std::string ZqapiEventFunctions::get_auto_export_details(const ev::PayloadCopy&) {
    auto status = get_auto_export_profile_status();
    std::optional<std::string> profile_name;
    if (status && status->profile_id != -1) {
        try {
            profile_name =
                recorder()
                    ->GetExportProfileInfoEx(static_cast<std::uint32_t>(status->profile_id))
                    .Get("name")
                    .AsText();
        } catch (const std::exception&) {
            profile_name.reset();  // written as "Profile: None"
        }
    }
    return ev::auto_export_details(status, profile_name);
}

void ZqapiEventFunctions::set_discover_interval_for_server() {
    auto* handle = recorder();
    auto row = connection_.cache().servers().GetServer(server_id_);
    if (handle && row) handle->SetDiscoverInterval(row->connectionHeartbeat);
}

std::string ZqapiEventFunctions::get_type_name(const ev::PayloadCopy& payload) {
    auto device = payload.camera_field();
    if (!device) return {};
    return handleOr(*this, std::string(), [&](zqapi::ZqApi& h) { return h.GetType(*device); });
}

std::string ZqapiEventFunctions::get_device_message(const ev::PayloadCopy& payload) {
    auto device = payload.camera_field();
    if (!device) return {};
    return handleOr(*this, std::string(),
                    [&](zqapi::ZqApi& h) { return h.GetDeviceMessage(*device); });
}

std::string ZqapiEventFunctions::get_uart_serial_port_details(const ev::PayloadCopy& payload) {
    auto port = payload.camera_field();
    if (!port) return {};
    std::string name;
    if (auto* handle = recorder()) name = handle->GetUartPortInfo(*port).Get("name").AsText();
    return zqapi::SerialPortDetails(0, *port, name, {}, 0);
}

std::string ZqapiEventFunctions::get_ip_serial_port_details(const ev::PayloadCopy& payload) {
    auto port = payload.camera_field();
    if (!port) return {};
    std::string name, address;
    std::int32_t ip_port = 0;
    if (auto* handle = recorder()) {
        const zqapi::Record info = handle->GetIPPortInfo(*port);
        name = info.Get("name").AsText();
        address = info.Get("address").AsText();
        ip_port = static_cast<std::int32_t>(info.Get("ipPort").AsInt());
    }
    return zqapi::SerialPortDetails(1, *port, name, address, ip_port);
}

SerialPort ZqapiEventFunctions::update_serial_info_config(std::uint32_t id,
                                                          std::optional<bool> enabled,
                                                          std::optional<SerialPortKind> kind) {
    SerialPort& port = serial_ports_[id];
    port.is_enabled = enabled;
    if (kind) port.kind = kind;
    return port;
}

SerialPort ZqapiEventFunctions::update_serial_info_status(std::uint32_t id, bool connected) {
    SerialPort& port = serial_ports_[id];
    port.is_connected = connected;
    return port;
}

std::optional<bool> ZqapiEventFunctions::is_serial_port_enabled(std::uint32_t id) {
    auto it = serial_ports_.find(id);
    return it == serial_ports_.end() ? std::nullopt : it->second.is_enabled;
}

SerialPortChanges ZqapiEventFunctions::get_serial_port_ids_to_open_or_close_events() {
    SerialPortChanges changes;
    auto session = connection_.zqapiConnection();
    auto* handle = recorder();
    if (!session || !handle || !session->is_full_config_loaded()) return changes;
    // The lists the configuration snapshot has just read serve, when it read every port.
    const std::optional<SerialPortsRead> kept = std::exchange(serial_read_, std::nullopt);
    if (kept && kept->complete) {
        for (auto& [id, port] : serial_ports_) port.is_enabled.reset();
        for (const auto& p : kept->ports) update_serial_info_config(p.id, p.used, p.kind);
    } else {
        std::optional<zqapi::Record> read;
        try {
            read = handle->GetSerialOverview();
        } catch (const std::exception&) {
            return changes;
        }
        const zqapi::Record& overview = *read;
        for (auto& [id, port] : serial_ports_) port.is_enabled.reset();
        const auto uarts = static_cast<std::size_t>(overview.Get("numUartPorts").AsInt());
        for (std::size_t i = 0; i < uarts; ++i) {
            const std::uint32_t id = handle->GetUartPortId(i);
            const bool used = handle->GetUartPortInfo(id).Get("use").AsInt() != 0;
            update_serial_info_config(id, used, SerialPortKind::uart);
        }
        const auto ips = static_cast<std::size_t>(overview.Get("numIpSerialPorts").AsInt());
        for (std::size_t i = 0; i < ips; ++i) {
            const std::uint32_t id = handle->GetIPPortId(i);
            const bool used = handle->GetIPPortInfo(id).Get("use").AsInt() != 0;
            update_serial_info_config(id, used, SerialPortKind::ip);
        }
    }
    for (auto it = serial_ports_.begin(); it != serial_ports_.end();) {
        const SerialPort& port = it->second;
        if (!port.is_enabled) {
            changes.to_close.emplace(it->first, port.kind);  // gone from the recorder
            it = serial_ports_.erase(it);
            continue;
        }
        if (!*port.is_enabled && port.is_connected) changes.to_close.emplace(it->first, port.kind);
        if (*port.is_enabled && port.is_connected == std::optional<bool>(false))
            changes.to_open.emplace(it->first, port.kind);
        ++it;
    }
    return changes;
}

zqapi::Record ZqapiEventFunctions::GetMetadataItem(std::size_t index) {
    auto* handle = recorder();
    if (!handle) throw std::runtime_error("no session to read metadata through");
    return handle->GetMetadataItem(index);
}

zqapi::Record ZqapiEventFunctions::GetMetadataItemProperty(const std::string& item_guid,
                                                           std::size_t index) {
    auto* handle = recorder();
    if (!handle) throw std::runtime_error("no session to read metadata through");
    return handle->GetMetadataItemProperty(item_guid, index);
}

RecorderMetadataItems ZqapiEventFunctions::check_camera_and_server_mdata_types() {
    RecorderMetadataItems items;
    auto* handle = recorder();
    if (!handle) return items;
    std::int32_t count = 0;
    try {
        count = handle->NumMetadataItems();
    } catch (const zqapi_binding::Error& e) {
        if (e.err == SERVER_DOES_NOT_SUPPORT_METADATA) {
            utils::debug(connection_.logger(),
                         "Server does not support metadata, server={serverId}",
                         fmt::arg("serverId", server_id_));
        } else {
            utils::warning(connection_.logger(),
                           "NumMetadataItems failed, server={serverId}, error={e}",
                           fmt::arg("serverId", server_id_), fmt::arg("e", e.what()));
        }
        count = 0;
    }
    // ZQAPI_MetadataItemType: 1 the recorder itself, 4 a camera.
    constexpr std::int64_t kSystem = 1, kCamera = 4;
    try {
        for (std::int32_t i = 0; i < count; ++i) {
            zqapi::Record item = handle->GetMetadataItem(static_cast<std::size_t>(i));
            const std::int64_t type = item.Get("type").AsInt();
            if (type == kCamera) {
                const auto camera = static_cast<std::uint32_t>(item.Get("itemDataU32").AsInt());
                items.cameras.insert_or_assign(ev::server_device_guid_from_payload_id(camera),
                                               std::move(item));
            } else if (type == kSystem) {
                items.server = std::move(item);
            }
        }
    } catch (const zqapi_binding::Error& e) {
        utils::warning(connection_.logger(), "GetMetadataItem failed, server={serverId}, error={e}",
                       fmt::arg("serverId", server_id_), fmt::arg("e", e.what()));
    }
    return items;
}

namespace {

// A property name as a metadata key: its first letter in lower case.
std::string metadata_key(std::string name) {
    if (!name.empty())
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return name;
}

void set_metadata(std::vector<std::pair<std::string, std::string>>& map, const std::string& key,
                  const std::string& value) {
    for (auto& [k, v] : map) {
        if (k == key) {
            v = value;
            return;
        }
    }
    map.emplace_back(key, value);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> empty_camera_metadata() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto field : zqapi::MetadataFields()) out.emplace_back(std::string(field), std::string());
    return out;
}

std::vector<std::pair<std::string, std::string>> ZqapiEventFunctions::get_camera_metadata(
    const std::optional<zqapi::Record>& item) {
    auto out = empty_camera_metadata();
    if (!item) return out;
    const std::string guid = item->Get("guid").AsText();
    const auto n = static_cast<std::size_t>(item->Get("numProperties").AsInt());
    for (std::size_t i = 0; i < n; ++i) {
        const zqapi::Record property = GetMetadataItemProperty(guid, i);
        set_metadata(out, metadata_key(property.Get("name").AsText()),
                     property.Get("value").AsText());
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> get_server_mdata_type_system(
    zqapi::ZqApi& handle, const std::string& server_name, const std::optional<zqapi::Record>& item,
    const utils::Logger& logger) {
    if (!item) return {};
    std::string guid;
    std::size_t count = 0;
    // Each member alone: one that cannot be read stays empty.
    for (const char* member : {"guid", "type", "itemDataU32", "itemDataString", "numProperties"}) {
        try {
            const zqapi::Value v = item->Get(member);
            if (std::string_view(member) == "guid") guid = v.AsText();
            if (std::string_view(member) == "numProperties")
                count = static_cast<std::size_t>(v.AsInt());
        } catch (const std::exception& e) {
            utils::error(logger,
                         "Failed to get '{server}' metadata attribute: {member}; error given: {e}",
                         fmt::arg("server", server_name), fmt::arg("member", member),
                         fmt::arg("e", e.what()));
        }
    }
    auto out = empty_camera_metadata();
    for (std::size_t i = 0; i < count; ++i) {
        try {
            const zqapi::Record property = handle.GetMetadataItemProperty(guid, i);
            set_metadata(out, metadata_key(property.Get("name").AsText()),
                         property.Get("value").AsText());
        } catch (const std::exception& e) {
            utils::error(logger,
                         "Failed to get '{server}' metadata property {number} of {count} error "
                         "given: {e}",
                         fmt::arg("server", server_name), fmt::arg("number", i + 1),
                         fmt::arg("count", count), fmt::arg("e", e.what()));
        }
    }
    return out;
}

std::optional<db::DateTime> ZqapiEventFunctions::GetOldestContentForServer() {
    auto* handle = recorder();
    if (!handle) return std::nullopt;
    const std::int64_t oldest = handle->GetArchivingInfo().Get("tmOldest").AsInt();
    if (oldest <= 0) return std::nullopt;
    return db::DateTime(std::chrono::seconds(oldest));
}

std::uint32_t ZqapiEventFunctions::get_number_security_health_messages() {
    return handleOr(*this, std::uint32_t{0},
                    [](zqapi::ZqApi& h) { return h.NumAccessControlHealthMessages(); });
}

std::optional<zqapi::Record> ZqapiEventFunctions::get_security_integration_health_msg(
    std::uint32_t index) {
    auto* handle = recorder();
    if (!handle) return std::nullopt;
    try {
        return handle->GetAccessControlHealthMessage(index);
    } catch (const zqapi_binding::Error&) {
        return std::nullopt;
    }
}

void ZqapiEventFunctions::report_outbound_connections() {
    send_outbounds_to_ktr_proxy(get_outbound_connections());
}

MapRequester ZqapiEventFunctions::map_requester() {
    std::shared_ptr<ServerActionQueue> actions = connection_.queues().server_actions;
    const std::int64_t server_id = server_id_;
    return [actions, server_id](const std::set<std::string>& known_map_uuids) {
        actions->put([server_id, known_map_uuids](ConnectionMap&) {
            auto session = registered_session(server_id);
            if (session && !session->closing() && session->is_full_config_loaded())
                session->request_maps(known_map_uuids);
        });
    };
}

void ZqapiEventFunctions::AddLoginFailureToQueue() {
    connection_.queues().login_failures->put(LoginFailure{server_id_, false});
}

void ZqapiEventFunctions::AddServerUnresponsive() {
    connection_.queues().login_failures->put(LoginFailure{server_id_, true});
}

ZqapiRecorderEventPipeline::ZqapiRecorderEventPipeline(std::int64_t server_id,
                                                       ZqapiServerConnectionImpl& connection,
                                                       DBWriteWrapper& pool, ImporterQueues& queues,
                                                       CallbackAnomalies& anomalies)
    : server_id_(server_id),
      connection_(connection),
      logger_(connection.logger()),
      pool_(pool),
      has_db_write_queue_(pool.make_queue_for_server(server_id)),
      reader_(std::make_shared<ZqapiEventFunctions>(server_id, connection)),
      writer_(std::make_shared<DatabaseEventFunctions>(
          server_id, connection.cache(), pool, *queues.user_updates,
          *queues.scheduled_action_status, connection.logger(),
          EventFunctionsOptions{on_open_status_from(importer_event_registry()), {}, 1000})),
      factory_(std::make_shared<ev::ZqapiEventFactory>(reader_, writer_, connection.logger(),
                                                       &importer_event_registry())),
      queue_(pool),
      batcher_(factory_, server_id, queue_),
      anomalies_(anomalies) {}

RecorderEventPipelineMaker ZqapiRecorderEventPipeline::maker(DBWriteWrapper& pool,
                                                             CallbackAnomalies& anomalies) {
    return [&pool, &anomalies](std::int64_t server_id, ZqapiServerConnectionImpl& connection) {
        return std::make_unique<ZqapiRecorderEventPipeline>(server_id, connection, pool,
                                                            connection.queues(), anomalies);
    };
}

bool ZqapiRecorderEventPipeline::handle_event_callback(
    zqapi::ZQAPI_ParamType kind, const zqapi_binding::CallbackValue& value,
    const zqapi_binding::CallbackPayload& payload, size_t size,
    const std::optional<std::string>& health_message) {
    // A changed configuration may have renamed what the kept texts name: they are read again.
    if (static_cast<std::int64_t>(kind) == kConfigKind && value.is_integer() &&
        value.AsInt() == kConfigSubtypeUpdate)
        reader_->forget_texts();
    zqapi::CallbackEvent callback{kind, value, std::nullopt, std::nullopt, size};
    if (const auto* record = std::get_if<zqapi::Record>(&payload)) callback.record = *record;
    if (const auto* bytes = std::get_if<zqapi_binding::Mem>(&payload)) callback.bytes = *bytes;
    auto event = factory_->CreateZqapiEvent(
        static_cast<std::int64_t>(kind), ev::ZqapiEventPayload::FromCallback(callback, server_id_));
    if (!event) {
        if (!importer_event_registry().for_type_id(static_cast<std::int64_t>(kind)))
            anomalies_.unknown_kind(server_id_, static_cast<std::int64_t>(kind));
        return false;
    }
    if (auto seconds = event->zqapi_payload().time_field();
        seconds && !CallbackAnomalies::sane_event_time(*seconds)) {
        anomalies_.refused_time(server_id_, static_cast<std::int64_t>(kind), *seconds);
        anomalies_.report_if_due(logger_);
        return false;
    }
    if (event->is_camera_event() && !event->cameraId()) {
        if (auto camera = event->zqapi_payload().camera_field())
            anomalies_.unknown_camera(server_id_, *camera);
    }
    if (auto config = std::dynamic_pointer_cast<ConfigEvent>(event);
        config && config->reads_deferred()) {
        // The read outlives the callback: it keeps nothing of the callback's data.
        config->forget_callback_data();
        connection_.read_off_polling_thread([config] { config->read_configuration(); },
                                            [this, config] { to_batcher(config); });
        return true;
    }
    if (health_message) {
        event->required_to_read_in_callback(*health_message);
    } else {
        event->required_to_read_in_callback(ev::ZqapiEventReaderPtr(reader_));
    }
    to_batcher(event);
    return true;
}

void ZqapiRecorderEventPipeline::to_batcher(const ev::ZqapiEventPtr& event) {
    batcher_.handle_event(event);
    if (batcher_.holds_windows()) connection_.batched_events_held();
}

void ZqapiRecorderEventPipeline::recompute_server_status() {
    if (writer_) writer_->UpdateServerStatus(db::now());
}

void ZqapiRecorderEventPipeline::raise_status_event(int kind) {
    auto event = factory_->CreateZqapiEvent(kind, ev::ZqapiEventPayload::Program(server_id_, true));
    if (event) to_batcher(event);
}

bool ZqapiRecorderEventPipeline::enqueue_batched_events() {
    anomalies_.report_if_due(logger_);
    return batcher_.try_to_enqueue_batched_events();
}

bool CallbackAnomalies::sane_event_time(std::int64_t seconds) {
    constexpr std::int64_t kYear2000 = 946684800, kYear2100 = 4102444800;
    return seconds == 0 || (seconds >= kYear2000 && seconds < kYear2100);
}

CallbackAnomalies& CallbackAnomalies::process() {
    static CallbackAnomalies anomalies;
    return anomalies;
}

void CallbackAnomalies::unknown_kind(std::int64_t server_id, std::int64_t kind) {
    std::lock_guard lock(mutex_);
    ++kinds_.counts[{server_id, kind}];
}

void CallbackAnomalies::unknown_camera(std::int64_t server_id, std::uint32_t camera) {
    std::lock_guard lock(mutex_);
    ++cameras_.counts[{server_id, camera}];
}

void CallbackAnomalies::refused_time(std::int64_t server_id, std::int64_t kind,
                                     std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    ++refused_.counts[{server_id, kind}];
    last_refused_time_ = seconds;
}

namespace {

// "server/key: callbacks, ..." for the first kListed entries, then what the rest add up to.
std::string counts_text(
    const std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t>& counts,
    std::size_t listed) {
    std::string out;
    std::size_t shown = 0;
    std::uint64_t rest = 0;
    for (const auto& [key, n] : counts) {
        if (shown++ < listed) {
            out += fmt::format("{}{}/{}: {}", out.empty() ? "" : ", ", key.first, key.second, n);
        } else {
            rest += n;
        }
    }
    if (counts.size() > listed)
        out += fmt::format(" and {} more entries with {} callbacks", counts.size() - listed, rest);
    return out;
}

}  // namespace

void CallbackAnomalies::report_if_due(const utils::Logger& logger, Clock::time_point now) {
    using Counts = std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t>;
    Counts kinds, cameras, refused;
    std::int64_t last_refused_time = 0;
    {
        std::lock_guard lock(mutex_);
        auto due = [&](Category& category, Counts& out) {
            if (category.counts.empty() ||
                (category.reported && now - *category.reported < kInterval))
                return;
            category.reported = now;
            out.swap(category.counts);
        };
        due(kinds_, kinds);
        due(cameras_, cameras);
        due(refused_, refused);
        last_refused_time = last_refused_time_;
    }
    if (!kinds.empty())
        logger->warn(
            "Callbacks of kinds without an event class dropped "
            "(server/kind: callbacks) {}",
            counts_text(kinds, kListed));
    if (!cameras.empty())
        logger->warn(
            "Callbacks for cameras the importer does not know "
            "(server/camera: callbacks) {}",
            counts_text(cameras, kListed));
    if (!refused.empty())
        logger->warn(
            "Callbacks refused for an event time outside the years 2000 to 2099 "
            "(server/kind: callbacks) {}; the last gave {}",
            counts_text(refused, kListed), last_refused_time);
}

void ZqapiRecorderEventPipeline::hand_back_to_main_importer() {
    auto writer = writer_;
    QueueAction::Action action{
        "DatabaseEventFunctions.UpdateServer", [writer](const ActionArguments&) {
            writer->servers().UpdateServer(writer->serverId(),
                                           {{"importer_id", db::Value(server::BRAIN_IMPORTER_ID)}});
        }};
    pool_.add_to_queue(server_id_, std::make_shared<QueueAction>(std::vector{std::move(action)},
                                                                 ActionArguments{}));
}

void WriteQueueForHost::restart_dead_threads() {
    pool_->restart_dead_threads();
}

}  // namespace kestrane::importerlibs
