/*
 * Finds and removes recorder users and reads or changes ownership through the recorder's library
 * handle. The owner name is state of the session: a write sets it first and puts the default name
 * back afterwards, through AsZqapiOwner or by explicit calls. delete_zqapi_user joins the pieces:
 * it looks the user up, writes it back with the delete role and, on a refusal, finds the user's
 * owner and writes again. Writes report library errors as codes, while lookups let most of them
 * propagate.
 */
#include "importerlibs/actions/recorder_users.hpp"

#include <algorithm>
#include <cctype>

#include "ownership/models.hpp"
#include "zqapi/enums.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::importerlibs {

namespace {

using zqapi::Record;
using zqapi::Value;
using zqapi_binding::Error;
using zqapi_binding::RcExcept;

// Item types for GetOwnershipItem; the same numbers are the outer keys of ZqapiOwnership::items.
constexpr std::int32_t kUserItem = 1, kUserGroupItem = 2, kIndicatorItem = 3;
// Written as the role of a user record, this turns an ordinary user update into a removal.
constexpr std::int32_t kRoleDelete = -1;

// The lambda takes unsigned char because std::tolower is undefined for negative char values other
// than EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A value of another kind gives an empty string instead of an error.
std::string text_of(const Value& v) {
    return v.is_text() ? v.AsText() : std::string();
}

// Writes the user record (and no group) under the owner name: 0 or the library's code.
std::int32_t write_user(ZqApi& handle, Record& user, const std::string& owner) {
    // The guard lives until the result is known, so the default name is back before the caller
    // sees the code.
    AsZqapiOwner as(&handle, owner);
    return RcExcept([&] { handle.UpdateUser2(user, nullptr); });
}

}  // namespace

bool is_default_admin(const std::string& name) {
    return lower(name) == lower(DEFAULT_ADMIN_USERNAME);
}

std::string default_owner_name() {
    return ownership::get_ktr_ownership_guid();
}

std::optional<std::int32_t> set_ownership_name(ZqApi* handle, const std::string& owner) {
    if (!handle) return std::nullopt;
    return RcExcept([&] { handle->SetOwnershipName(owner); });
}

AsZqapiOwner::AsZqapiOwner(ZqApi* handle, std::string owner)
    : handle_(handle), owner_(std::move(owner)) {
    if (!owner_.empty()) set_ownership_name(handle_, owner_);
}

AsZqapiOwner::~AsZqapiOwner() {
    // Mirrors the constructor: where no name was set, none is reset.
    if (owner_.empty()) return;
    // An exception that left a destructor would end the program, so none may pass.
    try {
        set_ownership_name(handle_, default_owner_name());
    } catch (...) {
        // The default name cannot be read (no installation identifier): the session keeps the
        // name it has, as a failed reset would leave it too.
    }
}

std::optional<Record> get_user_by_username(ZqApi* handle, const std::string& username) {
    if (!handle) return std::nullopt;
    // Each user costs one library call, and the search stops at the first match. Case matters
    // here, unlike in is_default_admin.
    const std::uint32_t count = handle->GetNumUsers();
    for (std::uint32_t i = 0; i < count; ++i) {
        Record user = handle->GetUserInfo(i);
        if (text_of(user.Get("username")) == username) return user;
    }
    return std::nullopt;
}

ZqapiOwnership get_zqapi_ownership(ZqApi* handle, const std::optional<std::string>& owner_filter) {
    ZqapiOwnership out;
    if (!handle) return out;
    const std::size_t owners = handle->NumOwners();
    const auto& features = zqapi::EnumTraits<zqapi::ZQAPI_FeatureOwnership>::Info();
    for (std::size_t index = 0; index < owners; ++index) {
        Record info = handle->GetOwnershipInfo(index);
        const std::string owner = text_of(info.Get("ownerGuid"));
        // Skipped before the items are read, which saves one library call per item of an unwanted
        // owner.
        if (owner_filter && owner != *owner_filter) continue;
        const std::int64_t bits = info.Get("featureOwnership").AsInt();
        if (bits > 0) {
            // A member made of several bits counts only when all of them are set: bits 5 contain
            // members 1, 4 and 5, but not 2 or 3. Member 0 is left out because it would match any
            // value.
            for (const auto& m : features.members())
                if (m.value != 0 && (bits & m.value) == m.value)
                    out.features[static_cast<std::int32_t>(m.value)] = owner;
        }
        const std::pair<std::int32_t, const char*> kinds[] = {
            {kUserItem, "numUsersOwned"},
            {kUserGroupItem, "numUserGroupsOwned"},
            {kIndicatorItem, "numIndicatorTypes"}};
        for (const auto& [type, count_name] : kinds) {
            // The lookup creates the inner map even for a count of 0, so once an owner has been
            // read all three kinds are present.
            auto& items = out.items[type];
            const auto count = info.Get(count_name).AsUInt();
            for (std::uint64_t i = 0; i < count; ++i) {
                // The try covers a single item, so one that cannot be read does not cost the items
                // after it.
                try {
                    Record item = handle->GetOwnershipItem(index, type, i);
                    const std::string text = text_of(item.Get("item"));
                    if (!text.empty()) {
                        items[text] = owner;
                    } else {
                        // Without text the item is identified by its number. The variant key keeps
                        // the number 7 apart from the text "7".
                        items[static_cast<std::int32_t>(item.Get("intItem").AsInt())] = owner;
                    }
                } catch (const Error&) {
                }
            }
        }
        if (owner_filter) break;
    }
    return out;
}

std::optional<std::string> get_username_owner_guid(ZqApi* handle, const std::string& username) {
    // Reads the items of all owners to answer for one name, so the cost grows with everything
    // owned on the recorder.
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
    // Stops here because the change would otherwise run under whatever owner name the session
    // holds.
    if (named != 0) return named;
    Record info = Record::Make<_ZQAPI_OwnershipInfo>({{"featureOwnership", request.feature}});
    if (request.username && !request.username->empty()) {
        if (is_default_admin(*request.username) && action == OWNERSHIP_TAKE) {
            // The owner name has been set by now, so this early return has to put the default name
            // back too.
            set_ownership_name(handle, default_owner_name());
            return 0;
        }
        info.Set("users", zqapi::Sequence{Value(*request.username)});
    }
    if (request.role_guid && !request.role_guid->empty())
        info.Set("userGroups", zqapi::Sequence{Value(*request.role_guid)});
    if (request.indicator_type)
        info.Set("indicatorTypes", zqapi::Sequence{Value(*request.indicator_type)});
    // The code is kept in rc so that the default name can be restored before it is returned,
    // whatever the update gave.
    const std::int32_t rc = RcExcept([&] { handle->UpdateOwnership(info, action); });
    set_ownership_name(handle, default_owner_name());
    return rc;
}

std::int32_t delete_zqapi_user(ZqApi* handle, const std::string& username, const std::string& owner,
                               const utils::Logger& logger) {
    auto user = get_user_by_username(handle, username);
    // Also the way out for a null handle, since the lookup then finds nothing; the dereferences
    // below are reached only with a real one.
    if (!user) return zqapi::OWNERSHIP_NOT_SUPPORTED;
    user->Set("role", kRoleDelete);
    std::int32_t rc = write_user(*handle, *user, owner);
    // Only this code is retried; any other failure goes straight to the caller.
    if (rc == zqapi::OWNERSHIP_NOT_SUPPORTED) {
        // The recorder refuses the removal under this name; the user's own owner may remove it.
        const std::string current =
            get_username_owner_guid(handle, username).value_or(default_owner_name());
        utils::info(logger,
                    "Removal of user {username} refused under owner {owner}; retrying under "
                    "its owner {current_owner}",
                    fmt::arg("username", username), fmt::arg("owner", owner),
                    fmt::arg("current_owner", current));
        // The same record is sent again with its role still set to removal, and this second code
        // is final.
        rc = write_user(*handle, *user, current);
    }
    return rc;
}

}  // namespace kestrane::importerlibs
