// The reader's users, ownership, indicator, frame and outbound-connection reads.
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "importerlibs/cache.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/recorder_users.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_client.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"
#include "zqapi/conversions.hpp"
#include "zqapi_binding/error.hpp"

namespace kestrane::importerlibs {

namespace {

namespace ev = zqapi::events;
using zqapi::Record;
using zqapi::Value;
using Feature = ownership::ZQAPI_FeatureOwnership;

constexpr std::int32_t kCustomRole = 3;  // ZQAPI_UserRole Nothing: the user's own group
constexpr std::int32_t kLdapLogin = 1;
constexpr std::int32_t kUserItem = 1, kUserGroupItem = 2, kIndicatorItem = 3;
constexpr std::int32_t kSpareStandby = 102, kProtectedStandby = 103;
constexpr std::int32_t kJpegFormat = 0;
constexpr std::int32_t kLiveFrameQuality = 80;
constexpr std::uint8_t kMotionFlag = 128;
constexpr const char* kZeroGuid = "00000000-0000-0000-0000-000000000000";

std::string text_of(const Value& v) {
    return v.is_text() ? v.AsText() : std::string();
}

// The items of one type that the ownership read names, with their owners.
const std::map<OwnershipItem, std::string>& items_of(const ZqapiOwnership& ownership,
                                                     std::int32_t type) {
    static const std::map<OwnershipItem, std::string> none;
    auto it = ownership.items.find(type);
    return it == ownership.items.end() ? none : it->second;
}

// The site table through the cache's database, for one piece of work on the calling thread.
template <class Fn>
void with_sites(Cache& cache, Fn&& fn) {
    cache.runDbQuery()([&] {
        db::Database::Lease lease(cache.database());
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        fn(sessions);
    });
}

std::string installation_secret() {
    return messaging::installation_secret(settings::site_root());
}

}  // namespace

const std::map<std::int32_t, std::int32_t>& ZQAPI_INDICATOR_TYPES_TO_OWN_TO_ERROR_LEVEL_MAP() {
    constexpr std::int32_t kError = 2;
    static const std::map<std::int32_t, std::int32_t> m = [] {
        std::map<std::int32_t, std::int32_t> out;
        for (std::int32_t type : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
            out[type] = kError;
        return out;
    }();
    return m;
}

Record create_new_indicator_settings_for_type(std::int32_t type) {
    const auto& levels = ZQAPI_INDICATOR_TYPES_TO_OWN_TO_ERROR_LEVEL_MAP();
    auto it = levels.find(type);
    return Record::Make<::_ZQAPI_IndicatorSettings>(
        {{"type", Value(type)},
         {"level", Value(it == levels.end() ? std::int32_t{0} : it->second)},
         {"enabled", Value(std::int32_t{0})}});
}

Record disable_indicator_settings(Record settings) {
    settings.Set("enabled", Value(std::int32_t{0}));
    return settings;
}

std::optional<ZqapiUsersAndGroups> ZqapiEventFunctions::get_zqapi_users_and_groups() {
    return get_zqapi_users_and_groups_in_failover_state(std::nullopt);
}

std::optional<ZqapiUsersAndGroups>
ZqapiEventFunctions::get_zqapi_users_and_groups_in_failover_state(
    std::optional<std::int32_t> failover_state) {
    const auto read_at = std::chrono::steady_clock::now();
    auto session = connection_.zqapiConnection();
    auto* handle = recorder();
    if (!session || !handle || !session->is_full_config_loaded()) return std::nullopt;
    // The description is asked for this line only, so only when the line is written.
    if (const auto& log = connection_.logger(); log && log->should_log(spdlog::level::debug))
        utils::debug(log, "Processing zqapi users and groups for server id: {server_id}, {details}",
                     fmt::arg("server_id", server_id_),
                     fmt::arg("details", GetServerNameDetails()));

    const ZqapiOwnership ownership = get_zqapi_ownership(handle);
    ZqapiUsersAndGroups out;
    out.server_id = server_id_;
    out.read_at = read_at;
    for (const auto& [bit, owner] : ownership.features)
        out.feature_owners[static_cast<Feature>(bit)] = owner;
    const auto& user_owners = items_of(ownership, kUserItem);
    const auto& role_owners = items_of(ownership, kUserGroupItem);

    std::set<std::string> known_roles;
    const std::uint32_t count = handle->GetNumUsers();
    for (std::uint32_t i = 0; i < count; ++i) {
        const Record user = handle->GetUserInfo(i);
        const std::string name = text_of(user.Get("username"));
        const Value basic_value = user.Get("basicGroup");
        const std::optional<Record> basic =
            basic_value.is_record() ? std::optional<Record>(basic_value.AsRecord()) : std::nullopt;
        RecorderUser entry;
        entry.userRoleName = basic ? text_of(basic->Get("name")) : std::string();
        std::string password = text_of(user.Get("password"));
        if (password.empty()) password = text_of(user.Get("securePasswordHash"));
        entry.password = std::move(password);
        entry.isLdap = user.Get("loginMethod").AsInt() == kLdapLogin;
        entry.settings = static_cast<std::int32_t>(user.Get("settings").AsInt());
        if (auto it = user_owners.find(OwnershipItem(name)); it != user_owners.end())
            entry.owner = it->second;
        const bool custom = user.Get("role").AsInt() == kCustomRole;
        if (custom) entry.role_guid = text_of(user.Get("groupGuid"));
        const std::string role_guid = entry.role_guid;
        const std::string role_name = entry.userRoleName;
        out.users.insert_or_assign(name, std::move(entry));
        if (!custom || role_guid == kZeroGuid || role_guid.empty()) continue;
        // Users sharing a role share its read: one group read per role, not per user, on the
        // thread that serves every recorder of the importer.
        if (known_roles.count(role_guid) && out.groups.count(role_name)) continue;

        std::map<std::string, bool> flags;
        const std::uint64_t perm = basic ? basic->Get("grfperm").AsUInt() : 0;
        const std::uint64_t admin = basic ? basic->Get("grfadmin").AsUInt() : 0;
        for (const auto& [flag, bit] : PRIVILEGE_USER_PERMISSION_NAME_TO_INT_MAP())
            flags[flag] = (perm & bit) != 0;
        for (const auto& [flag, bit] : PRIVILEGE_ADMIN_ACCESS_NAME_TO_INT_MAP())
            flags[flag] = (admin & bit) != 0;
        known_roles.insert(role_guid);
        CustomServerGroup role(create_unsaved_db_userrole_instance_from_attrs(flags, role_name));
        try {
            const Record group = handle->GetUserGroupForGuid2(role_guid);
            BasicServerGroup permissions = parse_custom_user_role_response(group);
            permissions.guid = role_guid;
            role.permissions[server_id_] = std::move(permissions);
            if (auto it = role_owners.find(OwnershipItem(role_guid)); it != role_owners.end())
                role.owner = it->second;
            role.ptzPriority = static_cast<std::int32_t>(zqapi::ReadGroup(group).ptz_priority);
        } catch (const zqapi_binding::Error& e) {
            utils::info(connection_.logger(),
                        "Error getting custom user role ({name}), guid ({guid}), code ({code})",
                        fmt::arg("name", role_name), fmt::arg("guid", role_guid),
                        fmt::arg("code", e.what()));
        }
        out.groups.insert_or_assign(role_name, std::move(role));
    }

    std::optional<std::string> indicators_owner;
    if (auto it = out.feature_owners.find(Feature::Indicators); it != out.feature_owners.end())
        indicators_owner = it->second;
    std::map<std::int32_t, std::string> indicator_owners;
    for (const auto& [item, owner] : items_of(ownership, kIndicatorItem))
        if (const auto* type = std::get_if<std::int32_t>(&item)) indicator_owners[*type] = owner;
    process_indicator_ownership(indicators_owner, indicator_owners, failover_state);

    // Owners of roles and users the recorder no longer has hold nothing real: give them back,
    // so that the synchronisation does not meet a stale hold.
    for (const auto& [item, owner] : role_owners) {
        const auto* guid = std::get_if<std::string>(&item);
        if (!guid || known_roles.count(*guid)) continue;
        update_zqapi_ownership(handle, owner, OWNERSHIP_RELINQUISH,
                               OwnershipRequest{0, std::nullopt, *guid, std::nullopt});
    }
    for (const auto& [item, owner] : user_owners) {
        const auto* user = std::get_if<std::string>(&item);
        if (!user || out.users.count(*user)) continue;
        update_zqapi_ownership(handle, owner, OWNERSHIP_RELINQUISH,
                               OwnershipRequest{0, *user, std::nullopt, std::nullopt});
    }
    if (!out.feature_owners.count(Feature::Failover))
        update_zqapi_ownership(handle, zqapi::UNMANAGED_OWNERHSHIP_NAME(), OWNERSHIP_TAKE,
                               OwnershipRequest{static_cast<std::int32_t>(Feature::Failover)});
    utils::debug(connection_.logger(), "Users and groups of server id {server_id}: {report}",
                 fmt::arg("server_id", server_id_), fmt::arg("report", out.report().dump()));
    return out;
}

std::optional<ZqapiUsersAndGroups> ZqapiEventFunctions::add_verifier_to_users(
    std::optional<ZqapiUsersAndGroups> users) {
    auto* handle = recorder();
    if (!users || !handle) return users;
    const std::uint32_t count = handle->NumSecureUserPasswords();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::optional<Record> entry;
        try {
            entry = handle->GetSecureUserPassword(i);
        } catch (const zqapi_binding::Error&) {
            continue;
        }
        const std::string name = text_of(entry->Get("username"));
        if (name.empty()) continue;
        auto it = users->users.find(name);
        if (it == users->users.end()) continue;
        auto* previous = std::get_if<std::string>(&it->second.password);
        CredentialInfo credential{previous ? *previous : std::string(), text_of(entry->Get("salt")),
                                  text_of(entry->Get("hash"))};
        it->second.password = std::move(credential);
    }
    return users;
}

void ZqapiEventFunctions::process_indicator_ownership(
    const std::optional<std::string>& feature_owner,
    const std::map<std::int32_t, std::string>& indicator_owners,
    std::optional<std::int32_t> failover_state) {
    if (feature_owner && *feature_owner != default_owner_name()) return;
    const auto state = failover_state ? failover_state : get_failover_state();
    if (state && (*state == kSpareStandby || *state == kProtectedStandby)) return;
    const auto changes = get_indicators_to_process(indicator_owners);
    if (!changes.empty()) set_zqapi_indicators(changes);
}

std::map<std::int32_t, Record> ZqapiEventFunctions::get_zqapi_indicators() {
    std::map<std::int32_t, Record> out;
    auto* handle = recorder();
    if (!handle) return out;
    try {
        const auto list = handle->GetIndicatorSettings();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto ref = list[static_cast<std::ptrdiff_t>(i)];
            const Record& read = ref.record();
            // A copy of our own: the list's memory goes with the list.
            Record copy =
                Record::Make<::_ZQAPI_IndicatorSettings>({{"type", read.Get("type")},
                                                          {"level", read.Get("level")},
                                                          {"enabled", read.Get("enabled")}});
            out.insert_or_assign(static_cast<std::int32_t>(read.Get("type").AsInt()),
                                 std::move(copy));
        }
    } catch (const std::exception& e) {
        utils::warning(connection_.logger(),
                       "GetIndicatorSettings failed, server={serverId}, error={e}",
                       fmt::arg("serverId", server_id_), fmt::arg("e", e.what()));
        out.clear();
    }
    return out;
}

std::vector<Record> ZqapiEventFunctions::get_indicators_to_process(
    const std::map<std::int32_t, std::string>& owners) {
    std::vector<Record> out;
    auto* handle = recorder();
    if (!handle) return out;
    const auto current = get_zqapi_indicators();
    const std::string own = default_owner_name();
    for (const auto& [type, level] : ZQAPI_INDICATOR_TYPES_TO_OWN_TO_ERROR_LEVEL_MAP()) {
        auto owner = owners.find(type);
        const bool unowned = owner == owners.end();
        if (unowned) {
            const std::int32_t rc = update_zqapi_ownership(
                handle, own, OWNERSHIP_TAKE, OwnershipRequest{0, std::nullopt, std::nullopt, type});
            if (rc == zqapi::OWNERSHIP_NOT_SUPPORTED) return {};
        }
        if (!unowned && owner->second != own) continue;
        auto it = current.find(type);
        if (it == current.end()) {
            out.push_back(create_new_indicator_settings_for_type(type));
        } else if (it->second.Get("enabled").AsInt() != 0) {
            out.push_back(disable_indicator_settings(it->second));
        }
    }
    return out;
}

std::optional<std::int32_t> ZqapiEventFunctions::set_zqapi_indicators(
    const std::vector<Record>& settings) {
    auto* handle = recorder();
    if (!handle) return std::nullopt;
    return zqapi_binding::RcExcept([&] { handle->SetIndicatorSettings(settings); });
}

std::optional<std::int32_t> ZqapiEventFunctions::set_default_ownership_guid() {
    return set_ownership_name(recorder(), default_owner_name());
}

std::pair<std::string, std::size_t> ZqapiEventFunctions::get_uncompressed_frame(
    std::uint32_t camera, std::int32_t width, std::int32_t height, std::int32_t quality) {
    auto* handle = recorder();
    if (!handle) return {};
    try {
        (void)handle->GetDibEx(camera);  // the library reads the camera's current picture
        const std::vector<std::uint8_t> jpeg =
            handle->GetJpegSizedEx(camera, width, height, static_cast<std::uint8_t>(quality));
        return {utils::base64_encode(
                    std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size())),
                jpeg.size()};
    } catch (const zqapi_binding::Error& e) {
        utils::debug(connection_.logger(), "No frame of camera {camera} of server {serverId}: {e}",
                     fmt::arg("camera", camera), fmt::arg("serverId", server_id_),
                     fmt::arg("e", e.what()));
        return {};
    }
}

std::pair<std::string, std::size_t> ZqapiEventFunctions::get_compressed_frame() {
    auto* handle = recorder();
    if (!handle) return {};
    try {
        const zqapi_binding::Mem frame = handle->GetCompressedFrame();
        return {utils::base64_encode(
                    std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())),
                frame.size()};
    } catch (const zqapi_binding::Error&) {
        return {};
    }
}

std::string ZqapiEventFunctions::live_frame_timestamp(std::int64_t seconds, std::uint16_t ms) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (ms != 0) out += fmt::format(".{:06}", static_cast<unsigned>(ms) * 1000u);
    return out;
}

void ZqapiEventFunctions::get_live_stream_details(const ev::Payload& payload) {
    auto* handle = recorder();
    if (!handle || !payload.camera) return;
    const std::uint32_t camera = *payload.camera;
    const auto server_camera_id = static_cast<std::int32_t>(camera);
    const auto sizes =
        connection_.cache().camera_resolution().get_resolutions_for(server_id_, server_camera_id);
    if (sizes.empty()) return;
    const auto address = streaming_site();
    if (!address) return;  // no streaming service to take the frames
    const std::uint64_t step = zqapi::poll_step_number();
    if (auto [last, first] = frame_read_step_.try_emplace(camera, step); !first) {
        if (last->second == step) return;
        last->second = step;
    }
    const std::string timestamp =
        live_frame_timestamp(payload.time.value_or(0), payload.ms.value_or(0));
    const int motion = payload.flags.value_or(0) & kMotionFlag;
    for (const auto& [width, height] : sizes) {
        const std::int32_t format = handle->GetCameraFormat(camera);
        auto [data, size] = format == kJpegFormat
                                ? get_compressed_frame()
                                : get_uncompressed_frame(camera, width, height, kLiveFrameQuality);
        if (size == 0) continue;
        nlohmann::json message{{"type", messaging::StreamingQueueType::UpdateLiveFrame},
                               {"server_id", server_id_},
                               {"server_camera_id", server_camera_id},
                               {"width", width},
                               {"height", height},
                               {"data", std::move(data)},
                               {"size", size},
                               {"update_timestamp", timestamp},
                               {"motion", motion}};
        // Sent from the notice thread: the polling thread serves every recorder of the importer
        // and does not wait for the streaming service's reply.
        auto logger = connection_.logger();
        connection_.cache().notices().post(
            "live frame of server " + std::to_string(server_id_),
            [address, logger, stale = streaming_site_stale_, message = std::move(message)] {
                const auto reply =
                    messaging::IPCMessagingClient(address, message, installation_secret(), logger)
                        .run(messaging::kDefaultWaitMs);
                if (reply.empty()) stale->store(true);
            });
    }
}

std::vector<OutboundConnections> ZqapiEventFunctions::get_outbound_connections() {
    std::vector<OutboundConnections> out;
    auto* handle = recorder();
    if (!handle) return out;
    const std::int32_t count = handle->NumAutoConnections();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint32_t id = handle->GetAutoConnectionId(static_cast<std::size_t>(i));
        const Record info = handle->GetAutoConnectionInfo(id);
        out.push_back(OutboundConnections{
            static_cast<std::int64_t>(id), text_of(info.Get("address")),
            static_cast<std::int32_t>(info.Get("port").AsInt()), info.Get("enabled").AsInt() != 0});
    }
    return out;
}

void ZqapiEventFunctions::send_outbounds_to_ktr_proxy(
    const std::vector<OutboundConnections>& connections) {
    Cache& cache = connection_.cache();
    auto row = cache.servers().GetServer(server_id_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : connections)
        list.push_back(
            {{"id", c.id}, {"address", c.address}, {"port", c.port}, {"enabled", c.enabled}});
    const std::string serial = row ? row->serial : std::string();
    const auto importer_id = cache.importerId();
    const std::int64_t server_id = server_id_;
    auto logger = connection_.logger();
    // From the notice thread: the proxy may take up to 20 s to answer, and its reply only
    // feeds a log line.
    cache.notices().post(
        "outbound connections of server " + std::to_string(server_id),
        [&cache, importer_id, serial, server_id, logger, list = std::move(list)] {
            nlohmann::json reply;
            with_sites(cache, [&](const messaging::SessionProvider& sessions) {
                std::optional<std::string> address;
                if (importer_id) {
                    if (auto site = messaging::get_importer_site_name(std::to_string(*importer_id)))
                        address = messaging::get_site_address(*site, sessions);
                }
                nlohmann::json data{
                    {"importer_address", address ? nlohmann::json(*address) : nlohmann::json()},
                    {"serial", serial},
                    {"connections", list}};
                reply = messaging::make_request_to_proxy(
                    "post", data, "importer_outbound_list",
                    {{"importer_address", data["importer_address"]}}, sessions,
                    installation_secret(), logger);
            });
            if (reply.empty()) {
                utils::info(logger,
                            "Timeout with proxy service, unable to send outbound connections "
                            "from server: {server_id}",
                            fmt::arg("server_id", server_id));
            } else if (reply.value("status", std::string()) == messaging::ResponseStatuses::Error) {
                utils::info(logger,
                            "Failed to send outbound connections from server {server_id}: "
                            "{errors}",
                            fmt::arg("server_id", server_id),
                            fmt::arg("errors", reply.value("errors", nlohmann::json()).dump()));
            }
        });
}

}  // namespace kestrane::importerlibs
