// Users and ownership records of one recorder through its library handle: lookups of users by
// name, the owner-name scope, user removal and the ownership reads and writes the importer's
// server actions use.
//
// Stateless functions. Each takes the recorder's library handle (null while the recorder is not
// connected: no library call is made then and the stated value is returned). They run on the
// importer's polling thread, which owns the handle; the owner name is session state and is
// given back to the installation's default name by every function that changes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "utils/logging.hpp"
#include "zqapi.hpp"

namespace kestrane::importerlibs {

using zqapi_binding::ZqApi;

inline constexpr const char* DEFAULT_ADMIN_USERNAME = "Admin";
// Take 0, Relinquish 1: the `release` argument of UpdateOwnership.
inline constexpr std::int32_t OWNERSHIP_TAKE = 0;
inline constexpr std::int32_t OWNERSHIP_RELINQUISH = 1;

// Whether `name` is DEFAULT_ADMIN_USERNAME in any case.
bool is_default_admin(const std::string& name);

// The installation's default owner name; the default name given back after acting as another.
std::string default_owner_name();

// SetOwnershipName: 0 or the library's code; nothing when the handle is null.
std::optional<std::int32_t> set_ownership_name(ZqApi* handle, const std::string& owner);

// Acts under an owner name for its lifetime: a non-empty name is set on entry and the default
// name is set back on exit, also when an exception leaves the scope. Library codes of both
// calls are ignored. An empty name leaves the session's name as it is.
class AsZqapiOwner {
  public:
    AsZqapiOwner(ZqApi* handle, std::string owner);
    ~AsZqapiOwner();
    AsZqapiOwner(const AsZqapiOwner&) = delete;
    AsZqapiOwner& operator=(const AsZqapiOwner&) = delete;

  private:
    ZqApi* handle_;
    std::string owner_;
};

// The first user (indices 0 to GetNumUsers - 1) of that exact name; nothing when none or no
// handle. A library error of an index read propagates.
std::optional<zqapi::Record> get_user_by_username(ZqApi* handle, const std::string& username);

// Ownership as the recorder reports it: feature bit -> owner name, and item type -> (item ->
// owner name). An item is a user name, a group guid or an indicator type number.
using OwnershipItem = std::variant<std::string, std::int32_t>;
struct ZqapiOwnership {
    std::map<std::int32_t, std::string> features;
    std::map<std::int32_t, std::map<OwnershipItem, std::string>> items;
};
// Reads every owner (or only the first whose name equals `owner_filter`); a later owner wins
// for the same feature or item. Empty without a handle. An error reading an owner propagates;
// an item that cannot be read is skipped.
ZqapiOwnership get_zqapi_ownership(ZqApi* handle,
                                   const std::optional<std::string>& owner_filter = std::nullopt);
// The owner name of that user item, or nothing.
std::optional<std::string> get_username_owner_guid(ZqApi* handle, const std::string& username);

// Takes or relinquishes one feature or one item under the owner name: 0 or the library's code;
// -1 without a handle. Take of the default admin user gives 0 without a library call.
struct OwnershipRequest {
    std::int32_t feature = 0;
    std::optional<std::string> username;
    std::optional<std::string> role_guid;
    std::optional<std::int32_t> indicator_type;
};
std::int32_t update_zqapi_ownership(ZqApi* handle, const std::string& owner, std::int32_t action,
                                    const OwnershipRequest& request = {});

// Deletes the user as `owner`: 0 or the library's code; -2 when the user is not on the
// recorder. A refusal (-2) is retried once under the user's current owner (or the default name
// for an unowned user), logged at info with both names.
std::int32_t delete_zqapi_user(ZqApi* handle, const std::string& username, const std::string& owner,
                               const utils::Logger& logger = nullptr);

}  // namespace kestrane::importerlibs
