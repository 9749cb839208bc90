#include "zqapi/conversions.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "utils/metadata.hpp"
#include "zqapi/text.hpp"

namespace kestrane::zqapi {

namespace {

std::int64_t Int(const Record& r, std::string_view name) {
    return r.Get(name).AsInt();
}
std::uint32_t U32(const Record& r, std::string_view name) {
    return static_cast<std::uint32_t>(r.Get(name).AsUInt());
}
std::string TextOr(const Record& r, std::string_view name) {
    Value v = r.Get(name);
    return v.absent() ? std::string() : v.AsText();
}

template <class E>
std::int64_t V(E e) {
    return static_cast<std::int64_t>(e);
}

}  // namespace

// ---------------------------------------------------------------- roles and user groups

std::vector<std::string_view> PrivilegeNames() {
    std::vector<std::string_view> out;
    for (const auto& m : EnumTraits<ZQAPI_UserPermissions>::Info().members())
        if (m.value != 0) out.emplace_back(m.name);
    for (const auto& m : EnumTraits<ZQAPI_AdminAccess>::Info().members()) out.emplace_back(m.name);
    return out;
}

PrivilegeBits PrivilegeBitsFromFlags(const std::map<std::string, bool>& flags) {
    const EnumInfo& perm = EnumTraits<ZQAPI_UserPermissions>::Info();
    const EnumInfo& admin = EnumTraits<ZQAPI_AdminAccess>::Info();
    PrivilegeBits bits;
    for (const auto& [name, on] : flags) {
        const EnumMember* p = perm.FindName(name);
        const EnumMember* a = admin.FindName(name);
        if ((!p || p->value == 0) && !a)
            throw EnumValueError("'" + name + "' is no privilege flag");
        if (!on) continue;
        if (p && p->value != 0)
            bits.grfperm |= static_cast<std::uint32_t>(p->value);
        else
            bits.grfadmin |= static_cast<std::uint32_t>(a->value);
    }
    return bits;
}

std::map<std::string, bool> PrivilegeFlagsFromBits(PrivilegeBits bits) {
    std::map<std::string, bool> out;
    for (const auto& m : EnumTraits<ZQAPI_UserPermissions>::Info().members())
        if (m.value != 0) out[m.name] = (bits.grfperm & static_cast<std::uint32_t>(m.value)) != 0;
    for (const auto& m : EnumTraits<ZQAPI_AdminAccess>::Info().members())
        out[m.name] = (bits.grfadmin & static_cast<std::uint32_t>(m.value)) != 0;
    return out;
}

std::span<const ZQAPI_UserGroupPermission> DeviceKinds() {
    static const ZQAPI_UserGroupPermission kinds[] = {
        ZQAPI_UserGroupPermission::Video, ZQAPI_UserGroupPermission::Audio,
        ZQAPI_UserGroupPermission::Serial, ZQAPI_UserGroupPermission::SoftTrigger};
    return kinds;
}

GroupPermissions ReadGroup(const Record& group2) {
    group2.As<_ZQAPI_CustomUserGroup2>();
    GroupPermissions out;
    Value basic_v = group2.Get("basicGroup");
    std::uint32_t group_perm = 0;
    if (!basic_v.absent()) {
        const Record& basic = basic_v.AsRecord();
        out.flags = PrivilegeFlagsFromBits({U32(basic, "grfperm"), U32(basic, "grfadmin")});
        group_perm = U32(basic, "grfgroupPerm");
    } else {
        out.flags = PrivilegeFlagsFromBits({});
    }
    ArrayView inputs = group2.Get("inputs").AsArray();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Record in = inputs.At(static_cast<std::ptrdiff_t>(i)).AsRecord();
        DevicePermission p{U32(in, "id"), static_cast<std::int32_t>(Int(in, "inputType")),
                           U32(in, "privilege")};
        if (p.privilege == 1 || p.privilege == 2) out.split_live_search = true;
        out.devices.push_back(p);
    }
    for (auto kind : DeviceKinds()) {
        if (group_perm & static_cast<std::uint32_t>(kind)) {
            out.switches[kind] = true;
        } else {
            bool any = std::any_of(out.devices.begin(), out.devices.end(),
                                   [&](const DevicePermission& d) { return d.kind == V(kind); });
            out.switches[kind] = any ? KindSwitch{} : KindSwitch{false};
        }
    }
    ArrayView priorities = group2.Get("priorities").AsArray();
    for (std::size_t i = 0; i < priorities.size(); ++i) {
        Record p = priorities.At(static_cast<std::ptrdiff_t>(i)).AsRecord();
        if (Int(p, "type") == V(ZQAPI_PriorityType::Ptz)) {
            out.ptz_priority = U32(p, "value");
            break;
        }
    }
    return out;
}

void WriteRoleToGroup(Record& group2, const RoleGroupSettings& role) {
    group2.As<_ZQAPI_CustomUserGroup2>();
    Record basic = group2.Get("basicGroup").AsRecord();
    PrivilegeBits bits = PrivilegeBitsFromFlags(role.flags);
    std::uint32_t kinds = 0;
    for (const auto& [kind, sw] : role.switches)
        if (sw.has_value() && *sw) kinds |= static_cast<std::uint32_t>(kind);
    basic.Set("grfperm", bits.grfperm);
    basic.Set("grfadmin", bits.grfadmin);
    basic.Set("grfgroupPerm", kinds);
    Sequence inputs;
    for (const auto& d : role.devices)
        inputs.emplace_back(
            Mapping{{"id", d.id}, {"inputType", d.kind}, {"privilege", d.privilege}});
    group2.Set("inputs", inputs);
    group2.Set("priorities",
               Sequence{Mapping{{"type", V(ZQAPI_PriorityType::Ptz)}, {"value", role.ptz_priority}},
                        Mapping{{"type", V(ZQAPI_PriorityType::TwowayAudio)},
                                {"value", role.two_way_audio_priority}},
                        Mapping{{"type", V(ZQAPI_PriorityType::RemoteClient)},
                                {"value", role.remote_client_priority}}});
}

Record NewCustomGroup(std::string_view role_name) {
    Record basic = Record::Make<_ZQAPI_BasicUserGroup>(
        {{"name", role_name}, {"grfgroupPerm", 15}, {"grfperm", 0}, {"grfadmin", 0}});
    return Record::Make<_ZQAPI_CustomUserGroup2>(
        {{"basicGroup", basic}, {"inputs", Sequence{}}, {"priorities", Sequence{}}});
}

// ---------------------------------------------------------------- users and secure passwords

const std::map<std::string, ZQAPI_UserRole>& DefaultRoles() {
    static const std::map<std::string, ZQAPI_UserRole> roles = {
        {"Full Admin", ZQAPI_UserRole::FullAdmin},     {"Power User", ZQAPI_UserRole::PowerUser},
        {"Live Only", ZQAPI_UserRole::LiveOnly},       {"Search Only", ZQAPI_UserRole::SearchOnly},
        {"Live + Search", ZQAPI_UserRole::LiveSearch},
    };
    return roles;
}

ZQAPI_UserRole RoleForName(std::string_view role_name) {
    auto it = DefaultRoles().find(std::string(role_name));
    return it == DefaultRoles().end() ? ZQAPI_UserRole::Nothing : it->second;
}

RecorderUser ReadRecorderUser(const Record& user_info) {
    user_info.As<_ZQAPI_UserInfo>();
    RecorderUser u;
    u.username = TextOr(user_info, "username");
    Record basic = user_info.Get("basicGroup").AsRecord();
    u.role_name = TextOr(basic, "name");
    u.credential = TextOr(user_info, "password");
    if (u.credential.empty()) u.credential = TextOr(user_info, "securePasswordHash");
    u.directory = Int(user_info, "loginMethod") == V(ZQAPI_LoginMethod::Ldap);
    u.settings = static_cast<std::int32_t>(Int(user_info, "settings"));
    u.custom_role = Int(user_info, "role") == V(ZQAPI_UserRole::Nothing);
    if (u.custom_role) {
        u.custom_bits = {U32(basic, "grfperm"), U32(basic, "grfadmin")};
        std::string guid = user_info.Get("groupGuid").AsText();
        if (guid != kNullGuid) u.group_guid = guid;
    }
    return u;
}

bool UserSettingsCorrect(std::int32_t settings, bool must_change_password, bool directory) {
    const std::int32_t want =
        must_change_password && !directory
            ? static_cast<std::int32_t>(ZQAPI_UserSettings::MustChangePassword)
            : static_cast<std::int32_t>(ZQAPI_UserSettings::Nothing);
    return settings == want;
}

Record NewUserInfo() {
    return Record::Make<_ZQAPI_UserInfo>({{"basicGroup", Mapping{{"grfgroupPerm", 15}}}});
}

void WriteUser(Record& user_info, const UserWrite& user) {
    user_info.As<_ZQAPI_UserInfo>();
    user_info.Set("username", user.username);
    if (user.clear_password) user_info.Set("password", *user.clear_password);
    user_info.Set("role", V(RoleForName(user.role_name)));
    user_info.Set("loginMethod",
                  V(user.directory ? ZQAPI_LoginMethod::Ldap : ZQAPI_LoginMethod::LocalAccount));
    user_info.Set("settings", V(user.must_change_password ? ZQAPI_UserSettings::MustChangePassword
                                                          : ZQAPI_UserSettings::Nothing));
}

void MarkUserForDeletion(Record& user_info) {
    user_info.As<_ZQAPI_UserInfo>();
    user_info.Set("role", V(ZQAPI_UserRole::Delete));
}

std::string LowerHex(std::span<const std::uint8_t> bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string VerifierHash(const SecureCredential& c) {
    if (c.verifier.size() < 32) throw ValueError("verifier shorter than 32 bytes");
    std::vector<std::uint8_t> input(c.verifier.begin(), c.verifier.begin() + 32);
    input.insert(input.end(), c.salt.begin(), c.salt.end());
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(input.data(), input.size(), digest.data());
    return LowerHex(digest);
}

Record SecureUserPasswordFor(std::string_view username, const SecureCredential& c) {
    if (c.verifier.size() != 64 || c.salt.size() != 32)
        throw ValueError("a secure password needs a 64-byte verifier and a 32-byte salt");
    return Record::Make<_ZQAPI_SecureUserPassword>(
        {{"username", username}, {"hash", LowerHex(c.verifier)}, {"salt", LowerHex(c.salt)}});
}

bool VerifierHashMatches(std::string_view recorder_hash, const SecureCredential& c) {
    std::string lower;
    for (char ch : recorder_hash)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower == VerifierHash(c);
}

MigrationOutcome MigrationOutcomeOf(std::intptr_t value) {
    if (value == 1) return MigrationOutcome::Done;
    if (value == 0) return MigrationOutcome::NothingToReport;
    return MigrationOutcome::Failed;
}

// ---------------------------------------------------------------- login callback value

LoginValue DecodeLoginValue(std::intptr_t value) {
    return {static_cast<int>(value & ZQAPI_LOGIN_STATUS_MASK), (value & ZQAPI_LOGIN_KERBEROS) != 0,
            (value & ZQAPI_LOGIN_OAUTH) != 0};
}

// ---------------------------------------------------------------- identity provider

Record OAuthServiceInfoFor(const IdentityProviderSettings& idp) {
    return Record::Make<_ZQAPI_OAuthServiceInfo>({{"name", kIdentityProviderName},
                                                  {"issuerUrl", idp.issuer_url},
                                                  {"clientIdAg", idp.client_id_ag},
                                                  {"clientIdCc", idp.client_id_cc},
                                                  {"roleAryPathAg", idp.role_claim},
                                                  {"scopeAg", idp.scope},
                                                  {"enabled", 1}});
}

bool OAuthEntryMatches(const Record& info, const IdentityProviderSettings& idp) {
    info.As<_ZQAPI_OAuthServiceInfo>();
    return TextOr(info, "issuerUrl") == idp.issuer_url &&
           TextOr(info, "clientIdAg") == idp.client_id_ag &&
           TextOr(info, "clientIdCc") == idp.client_id_cc && TextOr(info, "scopeAg") == idp.scope &&
           TextOr(info, "roleAryPathAg") == idp.role_claim && Int(info, "enabled") == 1;
}

IdpEntryAction PlanIdpEntry(const std::optional<Record>& first_entry,
                            const IdentityProviderSettings& idp) {
    if (!first_entry) return IdpEntryAction::Add;
    if (TextOr(*first_entry, "name") != kIdentityProviderName) return IdpEntryAction::DeleteAndAdd;
    return OAuthEntryMatches(*first_entry, idp) ? IdpEntryAction::Keep : IdpEntryAction::Replace;
}

Record OAuthJwksInfoFor(std::string_view discovery_json, std::string_view jwks_json) {
    if (discovery_json.empty() || jwks_json.empty())
        throw ValueError("the key set needs the discovery document and the key set");
    return Record::Make<_ZQAPI_OAuthJwksInfo>(
        {{"idpName", kIdentityProviderName}, {"metadata", discovery_json}, {"jwks", jwks_json}});
}

Record OAuthRoleFor(std::string_view idp_group, std::string_view role_name) {
    return Record::Make<_ZQAPI_OAuthRole>({{"idpGroup", idp_group}, {"zqRole", role_name}});
}

std::string OAuthResultText(std::int32_t code) {
    if (const auto* m = EnumTraits<ZQAPI_OAuthERR>::Info().FindValue(code))
        return std::to_string(code) + " (" + m->name + ")";
    return std::to_string(code);
}

// ---------------------------------------------------------------- failover and failback

namespace {

constexpr FailoverStatusEntry kFailoverStatuses[] = {
    {ZQAPI_FailoverState::NotSupported, 1, "Not Supported"},
    {ZQAPI_FailoverState::Available, 2, "Available"},
    {ZQAPI_FailoverState::SpareStandby, 3, "Spare Standby"},
    {ZQAPI_FailoverState::ProtectedStandby, 4, "Protected Standby"},
    {ZQAPI_FailoverState::SpareLive, 5, "Spare In Use"},
    {ZQAPI_FailoverState::SparePinned, 6, "Pinned Spare"},
};

}  // namespace

std::span<const FailoverStatusEntry> FailoverStatuses() {
    return kFailoverStatuses;
}

std::optional<int> FailoverStatusIdFor(std::int32_t state) {
    for (const auto& row : kFailoverStatuses)
        if (V(row.state) == state) return row.id;
    return std::nullopt;
}

std::optional<std::int32_t> FailoverStateForStatusId(int status_id) {
    for (const auto& row : kFailoverStatuses)
        if (row.id == status_id) return static_cast<std::int32_t>(row.state);
    return std::nullopt;
}

std::string_view FailoverStatusName(int status_id) {
    for (const auto& row : kFailoverStatuses)
        if (row.id == status_id) return row.name;
    return {};
}

std::optional<ZQAPI_FailoverState> StateForFailoverConfig(std::int32_t current) {
    if (current == V(ZQAPI_FailoverState::SpareStandby)) return ZQAPI_FailoverState::SpareLive;
    if (current == V(ZQAPI_FailoverState::ProtectedStandby)) return ZQAPI_FailoverState::Available;
    return std::nullopt;
}

std::optional<ZQAPI_FailoverState> StateForFactoryRestore(std::int32_t current) {
    if (current == V(ZQAPI_FailoverState::SpareLive)) return ZQAPI_FailoverState::SpareStandby;
    if (current == V(ZQAPI_FailoverState::Available)) return ZQAPI_FailoverState::ProtectedStandby;
    return std::nullopt;
}

bool FailbackSupported(std::int32_t state) {
    return state != V(ZQAPI_FailbackState::NotSupported);
}

const std::map<std::int64_t, int>& CompatibilityIssueTypeTable() {
    using W = ZQAPI_FailoverCompatibilityWarnings;
    static const std::map<std::int64_t, int> table = {
        {V(W::NotSupported), 1},     {V(W::Version), 2},       {V(W::Memory), 3},
        {V(W::Plugins), 4},          {V(W::CaptureCard), 5},   {V(W::SoundpiConfig), 6},
        {V(W::UsbdioConfig), 7},     {V(W::StorageConfig), 9}, {V(W::Ldap), 10},
        {V(W::HasSerial), 11},       {V(W::NoWatchdog), 12},   {V(W::PoeBoard), 13},
        {V(W::SecurePasswords), 14}, {V(W::UserSettings), 15}, {V(W::FailbackNotSupported), 16},
    };
    return table;
}

void CheckCompatibilityIssueTypes() {
    const auto& table = CompatibilityIssueTypeTable();
    for (const auto& m : EnumTraits<ZQAPI_FailoverCompatibilityWarnings>::Info().members())
        if (m.value != 0 && !table.contains(m.value))
            throw std::logic_error("Failover enum needs to be updated to match new API value: " +
                                   std::to_string(m.value));
}

std::vector<int> CompatibilityIssueTypes(std::int32_t result) {
    std::vector<int> out;
    if (result < 0) return out;
    const auto& table = CompatibilityIssueTypeTable();
    for (const auto& m : EnumTraits<ZQAPI_FailoverCompatibilityWarnings>::Info().members()) {
        if (m.value == 0 || (static_cast<std::int64_t>(result) & m.value) == 0) continue;
        auto it = table.find(m.value);
        if (it != table.end()) out.push_back(it->second);
    }
    return out;
}

FailbackProgress CopyFailbackPayload(const Record& payload) {
    const auto& p = payload.As<_ZQAPI_FailbackPayload>();
    return {p.agentPort, p.progress, p.time, p.ms, p.failCount};
}

// ---------------------------------------------------------------- feature ownership

std::optional<int> FeatureTypeForBit(std::uint32_t bit) {
    if (bit == static_cast<std::uint32_t>(ZQAPI_FeatureOwnership::UserManagement)) return 1;
    if (bit == static_cast<std::uint32_t>(ZQAPI_FeatureOwnership::Failover)) return 2;
    return std::nullopt;
}

std::map<std::uint32_t, std::string> FeatureOwners(const std::vector<OwnerEntry>& owners) {
    std::map<std::uint32_t, std::string> out;
    const EnumInfo& features = EnumTraits<ZQAPI_FeatureOwnership>::Info();
    for (const auto& o : owners)
        for (const auto& m : features.members())
            if (m.value != 0 && (o.features & static_cast<std::uint32_t>(m.value)))
                out[static_cast<std::uint32_t>(m.value)] = o.owner;
    return out;
}

bool IsProtectedAdminUser(std::string_view username) {
    if (username.size() != 5) return false;
    std::string lower;
    for (char c : username) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "admin";
}

Record OwnershipChange(std::uint32_t feature, const std::optional<std::string>& user,
                       const std::optional<std::string>& user_group_guid,
                       const std::optional<std::int32_t>& indicator_type) {
    Sequence users, groups, indicators;
    if (user) users.emplace_back(*user);
    if (user_group_guid) groups.emplace_back(*user_group_guid);
    if (indicator_type) indicators.emplace_back(*indicator_type);
    return Record::Make<_ZQAPI_OwnershipInfo>({{"featureOwnership", feature},
                                               {"users", users},
                                               {"userGroups", groups},
                                               {"indicatorTypes", indicators}});
}

std::string OwnershipItemKey(const Record& item) {
    item.As<_ZQAPI_OwnershipItem>();
    std::string text = TextOr(item, "item");
    return text.empty() ? std::to_string(Int(item, "intItem")) : text;
}

std::span<const ZQAPI_IndicatorType> OwnedIndicatorTypes() {
    using T = ZQAPI_IndicatorType;
    static const T owned[] = {
        T::DeviceFailure, T::DeviceTemperature, T::DeviceFan,         T::Drive,
        T::ContentAge,    T::Throttling,        T::SystemVoltage,     T::SystemTemperature,
        T::SystemFan,     T::ArchiveConnection, T::ArchiveTask,       T::ArchiveContentAge,
        T::PowerSupply,   T::VideoLoss,         T::IpCameraConnection};
    return owned;
}

bool IndicatorWorkAllowed(std::int32_t failover_state) {
    return failover_state != V(ZQAPI_FailoverState::SpareStandby) &&
           failover_state != V(ZQAPI_FailoverState::ProtectedStandby);
}

// ---------------------------------------------------------------- payload and status readings

std::int32_t SignedId(std::uint32_t id) {
    return static_cast<std::int32_t>(id);
}

std::optional<std::string_view> SensorAlarmEventType(std::uint32_t sensor_type) {
    switch (sensor_type) {
        case 1:
            return "SensorVoltageAlarm";
        case 2:
            return "SensorTemperatureAlarm";
        case 3:
            return "SensorFanspeedAlarm";
        default:
            return std::nullopt;
    }
}

std::string_view RecordingModeAt(std::span<const std::uint8_t> schedule, int day, int hour) {
    if (schedule.size() < 168) throw std::out_of_range("a weekly schedule has 168 bytes");
    if (day < 0 || day > 6 || hour < 0 || hour > 23)
        throw std::out_of_range("no such hour of the week");
    return EnumTraits<ZQAPI_ScheduleMode>::Info().NameOf(
        schedule[static_cast<std::size_t>(day * 24 + hour)]);
}

std::optional<std::string_view> ExportStateText(std::int32_t state) {
    static constexpr std::string_view names[] = {"Idle",
                                                 "Checking Media",
                                                 "Fetching Profile",
                                                 "Search Pending",
                                                 "Searching Video",
                                                 "Collecting Video",
                                                 "Creating Executable",
                                                 "Creating Iso",
                                                 "Writing Media",
                                                 "Process Failed",
                                                 "Process Succeeded"};
    if (state < 0 || state > 10) return std::nullopt;
    return names[state];
}

std::string ExportStatusDetails(const std::optional<ExportStatusReading>& status,
                                const std::optional<std::string>& profile_name) {
    if (!status) return "Auto Export: Status unavailable";
    std::string out = status->profile_id == -1
                          ? std::string("Manual Auto Export")
                          : "Profile: " + (profile_name ? *profile_name : std::string("None"));
    out += ". Status: ";
    if (auto t = ExportStateText(status->state))
        out += *t;
    else
        out += "Unknown (" + std::to_string(status->state) + ")";
    return out;
}

std::string SerialPortDetails(std::uint8_t port_type, std::uint32_t port_id, std::string_view name,
                              std::string_view address, std::int32_t ip_port) {
    std::string label = name.empty() ? std::to_string(port_id) : std::string(name);
    if (port_type == 0) return label;
    if (port_type != 1) return "Unknown serial event type";
    std::string out =
        label + " at " + (address.empty() ? std::string("unknown") : std::string(address));
    if (ip_port != 0) out += ":" + std::to_string(ip_port);
    return out;
}

std::span<const std::string_view> MetadataFields() {
    static constexpr auto fields = [] {
        std::array<std::string_view, utils::METADATA_FIELDS.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = utils::METADATA_FIELDS[i].name;
        return out;
    }();
    return fields;
}

std::optional<std::string> MetadataFieldFor(std::string_view property_name) {
    if (property_name.empty()) return std::nullopt;
    std::string field(property_name);
    field[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(field[0])));
    for (auto f : MetadataFields())
        if (f == field) return field;
    return std::nullopt;
}

std::string AccessControlHealthDetails(std::string_view device_name, std::string_view message,
                                       std::string_view code) {
    return std::string(device_name) + ": " + std::string(message) + " (Code - " +
           std::string(code) + ")";
}

std::string AuditStatusText(std::int32_t audit_type, std::int32_t status, std::int64_t start) {
    using A = ZQAPI_AuditType;
    if (audit_type == V(A::Login)) return status != 0 ? "Failed" : "";
    if (audit_type == V(A::SoftTrigger)) return status == 1 ? "Enabled" : "Disabled";
    if (audit_type == V(A::SaveImage) || audit_type == V(A::CopyToClipboard) ||
        audit_type == V(A::PrintImage))
        return std::to_string(start);
    return "";
}

namespace {
std::string Where(std::string_view address, std::string_view mount_point) {
    return std::string(address) + " at " + std::string(mount_point);
}
}  // namespace

std::optional<std::string> ArchiveAlarmDetails(std::int32_t target_status, std::string_view address,
                                               std::string_view mount_point) {
    using S = ZQAPI_TargetStatus;
    const char* lead = target_status == V(S::NotMine)        ? "Already in use for "
                       : target_status == V(S::MissingPath)  ? "Path not found for "
                       : target_status == V(S::Disconnected) ? "Disconnected for "
                                                             : nullptr;
    if (!lead) return std::nullopt;
    return lead + Where(address, mount_point);
}

std::optional<std::string> ArchiveTaskAlarmDetails(std::int32_t task, bool behind,
                                                   std::string_view address,
                                                   std::string_view mount_point) {
    using T = ZQAPI_ArchiveTask;
    static const std::map<std::int64_t, const char*> leads = {
        {V(T::FullScanFailed), "Failed Full Local Scan on "},
        {V(T::TargetScanFailed), "Failed Full Target Scan on "},
        {V(T::DeltaScanFailed), "Failed Hourly Local Scan on "},
        {V(T::CompareFailed), "Failed Directory Compare on "},
        {V(T::PurgeFailed), "Failed Target File Deletion on "},
        {V(T::WriteFailed), "Failed Target File Write on "},
        {V(T::WriteHang), "Failed Target File Write Hang on "},
        {V(T::NotCaughtUp), "Archiving Task Behind on "},
    };
    if (task == V(T::Ok) && behind)
        return "Archiving Task Behind on " + Where(address, mount_point);
    auto it = leads.find(task);
    if (it == leads.end()) return std::nullopt;
    return it->second + Where(address, mount_point);
}

AlarmAction AccessControlAlarmAction(std::int32_t status) {
    using S = ZQAPI_AccessControlDeviceStatus;
    if (status < V(S::Ok)) return AlarmAction::Open;
    if (status == V(S::Ok) || status == V(S::NotConnected) || status == V(S::ConnectionSuccessful))
        return AlarmAction::Close;
    return AlarmAction::Keep;
}

AlarmAction ArchiveAlarmAction(std::int32_t target_status) {
    using S = ZQAPI_TargetStatus;
    if (target_status < V(S::Connected)) return AlarmAction::Open;
    if (target_status == V(S::Connected) || target_status == V(S::Unknown))
        return AlarmAction::Close;
    return AlarmAction::Keep;
}

AlarmAction ArchiveTaskAlarmAction(std::int32_t task, bool behind) {
    using T = ZQAPI_ArchiveTask;
    if (task < 0) return AlarmAction::Open;
    if (task == V(T::Ok)) return behind ? AlarmAction::Open : AlarmAction::Close;
    if (task == V(T::Unknown)) return AlarmAction::Close;
    return AlarmAction::Keep;
}

}  // namespace kestrane::zqapi
