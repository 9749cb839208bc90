#include "importerlibs/connection/recorder_users.hpp"

#include <algorithm>
#include <cctype>

#include "ownership/models.hpp"
#include "utils/helpers.hpp"
#include "zqapi/conversions.hpp"
#include "zqapi/enums.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::importerlibs {

namespace {

using zqapi::Record;
using zqapi::Value;
using zqapi_binding::Error;
using zqapi_binding::RcExcept;

constexpr std::int32_t kUserItem = 1, kUserGroupItem = 2, kIndicatorItem = 3;
constexpr std::int32_t kRoleDelete = -1;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string text_of(const Value& v) {
    return v.is_text() ? v.AsText() : std::string();
}

// Writes the user record (and no group) under the owner name: 0 or the library's code.
std::int32_t write_user(ZqApi& handle, Record& user, const std::string& owner) {
    AsZqapiOwner as(&handle, owner);
    return RcExcept([&] { handle.UpdateUser2(user, nullptr); });
}

}  // namespace

bool is_default_admin(const std::string& name) {
    return lower(name) == lower(DEFAULT_ADMIN_USERNAME);
}

namespace {
std::optional<std::string>& fixed_default_owner() {
    static std::optional<std::string> name;
    return name;
}
}  // namespace

std::string default_owner_name() {
    if (fixed_default_owner()) return *fixed_default_owner();
    return ownership::get_ktr_ownership_guid();
}

void set_default_owner_name_for_tests(std::optional<std::string> name) {
    fixed_default_owner() = std::move(name);
}

std::optional<std::int32_t> set_ownership_name(ZqApi* handle, const std::string& owner) {
    if (!handle) return std::nullopt;
    return handle->SetOwnershipNameIfChanged(owner);
}

AsZqapiOwner::AsZqapiOwner(ZqApi* handle, std::string owner)
    : handle_(handle), owner_(std::move(owner)) {
    if (!owner_.empty()) set_ownership_name(handle_, owner_);
}

AsZqapiOwner::~AsZqapiOwner() {
    if (owner_.empty()) return;
    try {
        set_ownership_name(handle_, default_owner_name());
    } catch (...) {
        // The default name cannot be read (no installation identifier): the session keeps the
        // name it has, as a failed reset would leave it too.
    }
}

std::optional<Record> get_user_by_username(ZqApi* handle, const std::string& username) {
    if (!handle) return std::nullopt;
    const std::uint32_t count = handle->GetNumUsers();
    for (std::uint32_t i = 0; i < count; ++i) {
        Record user = handle->GetUserInfo(i);
        if (text_of(user.Get("username")) == username) return user;
    }
    return std::nullopt;
}

std::map<OwnershipItem, std::string> get_zqapi_ownership_items(ZqApi* handle,
                                                               std::int32_t item_type,
                                                               std::uint64_t count,
                                                               std::size_t owner_index,
                                                               const std::string& owner) {
    std::map<OwnershipItem, std::string> items;
    if (!handle) return items;
    for (std::uint64_t i = 0; i < count; ++i) {
        try {
            Record item = handle->GetOwnershipItem(owner_index, item_type, i);
            const std::string text = text_of(item.Get("item"));
            if (!text.empty()) {
                items[text] = owner;
            } else {
                items[static_cast<std::int32_t>(item.Get("intItem").AsInt())] = owner;
            }
        } catch (const Error&) {
        }
    }
    return items;
}

namespace {

// The indicator types a filled owner record lists itself (the library sizes that array, unlike
// the owned users and user groups); nothing when the record does not hold `count` of them.
std::optional<std::vector<std::int32_t>> listed_indicator_types(const Record& info,
                                                                std::uint64_t count) {
    try {
        const Value listed = info.Get("indicatorTypes");
        if (!listed.is_array() || listed.AsArray().size() != count) return std::nullopt;
        std::vector<std::int32_t> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(static_cast<std::int32_t>(
                listed.AsArray().At(static_cast<std::ptrdiff_t>(i)).AsInt()));
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ZqapiOwnership get_zqapi_ownership(ZqApi* handle, const std::optional<std::string>& owner_filter) {
    ZqapiOwnership out;
    if (!handle) return out;
    const std::size_t owners = handle->NumOwners();
    const auto& features = zqapi::EnumTraits<zqapi::ZQAPI_FeatureOwnership>::Info();
    for (std::size_t index = 0; index < owners; ++index) {
        Record info = handle->GetOwnershipInfo(index);
        const std::string owner = text_of(info.Get("ownerGuid"));
        if (owner_filter && owner != *owner_filter) continue;
        const std::int64_t bits = info.Get("featureOwnership").AsInt();
        if (bits > 0) {
            for (const auto& m : features.members())
                if (m.value != 0 && (bits & m.value) == m.value)
                    out.features[static_cast<std::int32_t>(m.value)] = owner;
        }
        const std::pair<std::int32_t, const char*> kinds[] = {
            {kUserItem, "numUsersOwned"},
            {kUserGroupItem, "numUserGroupsOwned"},
            {kIndicatorItem, "numIndicatorTypes"}};
        for (const auto& [type, count_name] : kinds) {
            auto& items = out.items[type];
            const std::uint64_t count = info.Get(count_name).AsUInt();
            // The owner's indicator types came with its record: they are not asked again one by
            // one (users and user groups are, the record carries only their counts).
            if (type == kIndicatorItem) {
                if (auto listed = listed_indicator_types(info, count)) {
                    for (std::int32_t t : *listed) items[t] = owner;
                    continue;
                }
            }
            for (auto& [item, item_owner] :
                 get_zqapi_ownership_items(handle, type, count, index, owner))
                items[item] = item_owner;
        }
        if (owner_filter) break;
    }
    return out;
}

std::optional<std::string> get_username_owner_guid(ZqApi* handle, const std::string& username) {
    auto owned = get_zqapi_ownership(handle);
    auto users = owned.items.find(kUserItem);
    if (users == owned.items.end()) return std::nullopt;
    auto it = users->second.find(username);
    if (it == users->second.end()) return std::nullopt;
    return it->second;
}

std::int32_t update_zqapi_ownership(ZqApi* handle, const std::string& owner, std::int32_t action,
                                    const OwnershipRequest& request) {
    if (!handle) return -1;
    const std::int32_t named = set_ownership_name(handle, owner).value_or(-1);
    if (named != 0) return named;
    Record info = Record::Make<_ZQAPI_OwnershipInfo>({{"featureOwnership", request.feature}});
    if (request.username && !request.username->empty()) {
        if (is_default_admin(*request.username) && action == OWNERSHIP_TAKE) {
            set_ownership_name(handle, default_owner_name());
            return 0;
        }
        info.Set("users", zqapi::Sequence{Value(*request.username)});
    }
    if (request.role_guid && !request.role_guid->empty())
        info.Set("userGroups", zqapi::Sequence{Value(*request.role_guid)});
    if (request.indicator_type)
        info.Set("indicatorTypes", zqapi::Sequence{Value(*request.indicator_type)});
    const std::int32_t rc = RcExcept([&] { handle->UpdateOwnership(info, action); });
    set_ownership_name(handle, default_owner_name());
    return rc;
}

std::int32_t delete_zqapi_user(ZqApi* handle, const std::string& username, const std::string& owner,
                               const utils::Logger& logger) {
    auto user = get_user_by_username(handle, username);
    if (!user) return zqapi::OWNERSHIP_NOT_SUPPORTED;
    user->Set("role", kRoleDelete);
    std::int32_t rc = write_user(*handle, *user, owner);
    if (rc == zqapi::OWNERSHIP_NOT_SUPPORTED) {
        // The recorder refuses the removal under this name; the user's own owner may remove it.
        const std::string current =
            get_username_owner_guid(handle, username).value_or(default_owner_name());
        utils::info(logger,
                    "Removal of user {username} refused under owner {owner}; retrying under "
                    "its owner {current_owner}",
                    fmt::arg("username", username), fmt::arg("owner", owner),
                    fmt::arg("current_owner", current));
        rc = write_user(*handle, *user, current);
    }
    return rc;
}

namespace {

NameToBit bits_of(const zqapi::EnumInfo& info) {
    NameToBit out;
    for (const auto& m : info.members())
        if (m.value != 0) out[m.name] = static_cast<std::uint32_t>(m.value);
    return out;
}

constexpr std::int32_t kRoleNothing = 3;
constexpr std::int32_t kLocalAccount = 0, kLdap = 1;
constexpr std::int32_t kSettingsNothing = 0, kMustChangePassword = 2;

bool valid_user_arguments(const UserWriteRequest& r) {
    if (r.username.empty() || is_default_admin(r.username)) return false;
    const auto* clear = std::get_if<std::string>(&r.password);
    return r.is_ldap || !clear || !clear->empty();
}

// Writes the password, role, login method, settings and (for a custom role) the group into
// the user record and sends it under the owner name.
bool populate_and_write(ZqApi* handle, Record& user, const UserWriteRequest& r,
                        const utils::Logger& logger) {
    if (!handle) return false;
    if (const auto* pair = std::get_if<std::pair<std::string, std::string>>(&r.password)) {
        Record secure = Record::Make<_ZQAPI_SecureUserPassword>(
            {{"username", r.username}, {"hash", pair->first}, {"salt", pair->second}});
        AsZqapiOwner as(handle, r.owner);
        try {
            handle->SetSecureUserPassword(secure);
        } catch (const Error&) {
            utils::LogException("Failed to set secure user password", logger);
            return false;
        }
    } else {
        user.Set("password", std::get<std::string>(r.password));
    }
    auto role = DEFAULT_ROLES().find(r.group_name);
    const std::int32_t role_value = role == DEFAULT_ROLES().end() ? kRoleNothing : role->second;
    user.Set("role", role_value);
    user.Set("loginMethod", r.is_ldap ? kLdap : kLocalAccount);
    user.Set("settings", r.must_change_password ? kMustChangePassword : kSettingsNothing);
    std::optional<Record> group;
    if (role_value == kRoleNothing) {
        if (r.group_guid && !r.group_guid->empty())
            group = get_zqapi_custom_group_by_guid(handle, r.group_guid);
        if (!group) group = get_custom_group_by_name(handle, r.group_name);
        if (!group) group = zqapi::NewCustomGroup(r.group_name);
    }
    AsZqapiOwner as(handle, r.owner);
    const std::int32_t rc = RcExcept([&] { handle->UpdateUser2(user, group ? &*group : nullptr); });
    return rc == 0;
}

}  // namespace

const NameToBit& PRIVILEGE_USER_PERMISSION_NAME_TO_INT_MAP() {
    static const NameToBit m = bits_of(zqapi::EnumTraits<zqapi::ZQAPI_UserPermissions>::Info());
    return m;
}
const NameToBit& PRIVILEGE_ADMIN_ACCESS_NAME_TO_INT_MAP() {
    static const NameToBit m = bits_of(zqapi::EnumTraits<zqapi::ZQAPI_AdminAccess>::Info());
    return m;
}
const NameToBit& DEVICE_PERMISSION_ACCESS_NAME_TO_INT_MAP() {
    static const NameToBit m = bits_of(zqapi::EnumTraits<zqapi::ZQAPI_UserGroupPermission>::Info());
    return m;
}

std::uint32_t get_permission_integer(const std::map<std::string, bool>& values,
                                     const NameToBit& bits) {
    std::uint32_t out = 0;
    for (const auto& [name, bit] : bits) {
        auto it = values.find(name);
        if (it != values.end() && it->second) out |= bit;
    }
    return out;
}

const std::map<std::string, std::int32_t>& DEFAULT_ROLES() {
    static const std::map<std::string, std::int32_t> roles = [] {
        std::map<std::string, std::int32_t> out;
        for (const auto& [name, role] : zqapi::DefaultRoles())
            out[name] = static_cast<std::int32_t>(role);
        return out;
    }();
    return roles;
}

BasicServerGroup parse_custom_user_role_response(const Record& group2) {
    using K = zqapi::ZQAPI_UserGroupPermission;
    const zqapi::GroupPermissions read = zqapi::ReadGroup(group2);
    BasicServerGroup out;
    auto switch_of = [&](K kind) {
        auto it = read.switches.find(kind);
        return it == read.switches.end() ? std::optional<bool>(false) : it->second;
    };
    out.camera = switch_of(K::Video);
    out.audioinput = switch_of(K::Audio);
    out.serialport = switch_of(K::Serial);
    out.softtrigger = switch_of(K::SoftTrigger);
    for (const auto& d : read.devices)
        out.devices.insert(
            {static_cast<std::int32_t>(d.id), d.kind, static_cast<std::int32_t>(d.privilege)});
    out.live_search_split = read.split_live_search;
    return out;
}

std::optional<Record> get_custom_group_by_name(ZqApi* handle,
                                               const std::optional<std::string>& name) {
    if (!handle || !name) return std::nullopt;
    const std::size_t count = handle->GetNumUserGroups();
    for (std::size_t i = 0; i < count; ++i) {
        Record group = handle->GetUserGroup2(static_cast<std::uint32_t>(i));
        const Value basic = group.Get("basicGroup");
        if (basic.is_record() && text_of(basic.AsRecord().Get("name")) == *name) return group;
    }
    return std::nullopt;
}

std::optional<Record> get_zqapi_custom_group_by_guid(ZqApi* handle,
                                                     const std::optional<std::string>& guid) {
    if (!handle || !guid) return std::nullopt;
    try {
        return handle->GetUserGroupForGuid2(*guid);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<std::string> get_group_guid_by_name(ZqApi* handle, const std::string& name) {
    auto group = get_custom_group_by_name(handle, name);
    if (!group) return std::nullopt;
    return text_of(group->Get("guid"));
}

Record get_new_basic_group() {
    return Record::Make<_ZQAPI_BasicUserGroup>({{"grfgroupPerm", 15}});
}

Record get_blank_custom_userrole() {
    return Record::Make<_ZQAPI_CustomUserGroup2>({{"basicGroup", get_new_basic_group()},
                                                  {"inputs", zqapi::Sequence{}},
                                                  {"priorities", zqapi::Sequence{}}});
}

Record create_blank_zqapi_user() {
    return zqapi::NewUserInfo();
}

bool create_zqapi_user(ZqApi* handle, const UserWriteRequest& request,
                       const utils::Logger& logger) {
    UserWriteRequest r = request;
    if (auto* clear = std::get_if<std::string>(&r.password); clear && clear->empty())
        *clear = utils::create_random_strong_password();
    if (!valid_user_arguments(r)) return false;
    Record user = create_blank_zqapi_user();
    user.Set("username", r.username);
    return populate_and_write(handle, user, r, logger);
}

bool update_zqapi_user(ZqApi* handle, const UserWriteRequest& request,
                       const utils::Logger& logger) {
    if (!valid_user_arguments(request)) return false;
    auto user = get_user_by_username(handle, request.username);
    if (!user) return create_zqapi_user(handle, request, logger);
    return populate_and_write(handle, *user, request, logger);
}

std::optional<bool> update_zqapi_group(ZqApi* handle, const std::string& username,
                                       const std::string& group_name, CustomServerGroup& role,
                                       const std::string& owner, std::int64_t server_id) {
    auto user = get_user_by_username(handle, username);
    auto group = get_custom_group_by_name(handle, group_name);
    if (!user || !group) return std::nullopt;
    using K = zqapi::ZQAPI_UserGroupPermission;
    const BasicServerGroup& basic = role.permission(server_id);
    zqapi::RoleGroupSettings settings;
    for (const auto& p : organization::privilege_table())
        settings.flags[p.name] = role.userrole.*(p.member);
    settings.switches = {{K::Video, basic.camera.value_or(false)},
                         {K::Audio, basic.audioinput.value_or(false)},
                         {K::Serial, basic.serialport.value_or(false)},
                         {K::SoftTrigger, basic.softtrigger.value_or(false)}};
    for (const auto& d : basic.devices)
        settings.devices.push_back({static_cast<std::uint32_t>(d.device_id), d.device_type,
                                    static_cast<std::uint32_t>(d.permission)});
    settings.ptz_priority = static_cast<std::uint32_t>(role.userrole.ptzPriority);
    settings.two_way_audio_priority = static_cast<std::uint32_t>(role.userrole.twoWayAudioPriority);
    settings.remote_client_priority =
        static_cast<std::uint32_t>(role.userrole.remoteClientPriority);
    zqapi::WriteRoleToGroup(*group, settings);
    AsZqapiOwner as(handle, owner);
    return RcExcept([&] { handle->UpdateUser2(*user, &*group); }) == 0;
}

std::map<std::int32_t, std::string> get_zqapi_feature_ownership(const std::string& owner,
                                                                std::int64_t bits) {
    std::map<std::int32_t, std::string> out;
    if (bits <= 0) return out;
    for (const auto& m : zqapi::EnumTraits<zqapi::ZQAPI_FeatureOwnership>::Info().members())
        if (m.value != 0 && (bits & m.value) == m.value)
            out[static_cast<std::int32_t>(m.value)] = owner;
    return out;
}

void relinquish_all_ownership_for_owner(ZqApi* handle, const std::string& owner,
                                        std::int64_t server_id, const utils::Logger& logger) {
    const ZqapiOwnership owned = get_zqapi_ownership(handle, owner);
    for (const auto& [type, items] : owned.items) {
        for (const auto& [item, item_owner] : items) {
            OwnershipRequest request;
            const auto* text = std::get_if<std::string>(&item);
            const auto* number = std::get_if<std::int32_t>(&item);
            if (type == kUserItem && text) request.username = *text;
            if (type == kUserGroupItem && text) request.role_guid = *text;
            if (type == kIndicatorItem && number) request.indicator_type = *number;
            if (!request.username && !request.role_guid && !request.indicator_type) continue;
            update_zqapi_ownership(handle, owner, OWNERSHIP_RELINQUISH, request);
        }
    }
    for (const auto& [feature, feature_owner] : owned.features) {
        OwnershipRequest request;
        request.feature = feature;
        update_zqapi_ownership(handle, owner, OWNERSHIP_RELINQUISH, request);
    }
    utils::info(logger,
                "Relinquished all ownership for owner guid: {owner} on server id: {server_id} ",
                fmt::arg("owner", owner), fmt::arg("server_id", server_id));
}

}  // namespace kestrane::importerlibs
