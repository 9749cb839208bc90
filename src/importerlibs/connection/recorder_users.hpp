// Users and ownership records of one recorder through its library handle: lookups of users by
// name, the owner-name scope, user removal and the ownership reads and writes that the
// importer's server actions and the recorder's reader use.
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

#include "importerlibs/role_containers.hpp"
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
// Test seam: a fixed default owner name instead of the installation's; empty restores it.
void set_default_owner_name_for_tests(std::optional<std::string> name);

// SetOwnershipName: 0 or the library's code; nothing when the handle is null. A name the
// connection already acts under is not sent again (ZqApi::SetOwnershipNameIfChanged), so a
// scope under the default name, or one after another under the same owner, costs no call.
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
// an item that cannot be read is skipped. Owned users and user groups are read one by one; the
// indicator types are taken from the owner's record, which lists them.
ZqapiOwnership get_zqapi_ownership(ZqApi* handle,
                                   const std::optional<std::string>& owner_filter = std::nullopt);
// The items of one type that owner index holds (`count` of them), each mapped to the owner;
// an item that cannot be read is skipped.
std::map<OwnershipItem, std::string> get_zqapi_ownership_items(ZqApi* handle,
                                                               std::int32_t item_type,
                                                               std::uint64_t count,
                                                               std::size_t owner_index,
                                                               const std::string& owner);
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

// ---- privilege bits and roles ----

// Privilege name -> bit, for every member of the library's enumeration but Nothing.
using NameToBit = std::map<std::string, std::uint32_t>;
const NameToBit& PRIVILEGE_USER_PERMISSION_NAME_TO_INT_MAP();  // grfperm
const NameToBit& PRIVILEGE_ADMIN_ACCESS_NAME_TO_INT_MAP();     // grfadmin
const NameToBit& DEVICE_PERMISSION_ACCESS_NAME_TO_INT_MAP();   // grfgroupPerm
// The OR of the bits of the names whose value is true; names not in `values` count as false.
std::uint32_t get_permission_integer(const std::map<std::string, bool>& values,
                                     const NameToBit& bits);
// Role name -> built-in role ("Full Admin" 5, "Power User" 4, "Live Only" 10, "Search Only" 11,
// "Live + Search" 12); any other name is written as role Nothing (3) with a group of its name.
const std::map<std::string, std::int32_t>& DEFAULT_ROLES();

// A role's device permissions as a recorder group holds them: a switch is true when the
// group's bit is set, else nothing when inputs of that kind are listed, else false. The id and
// guid are left empty for the caller.
BasicServerGroup parse_custom_user_role_response(const zqapi::Record& group2);

// The first group (GetUserGroup2 over 0 to GetNumUserGroups - 1) of that name; nothing for no
// name, no match or no handle. An index read error propagates.
std::optional<zqapi::Record> get_custom_group_by_name(ZqApi* handle,
                                                      const std::optional<std::string>& name);
// The group of that guid; nothing for no guid, no handle or a library error.
std::optional<zqapi::Record> get_zqapi_custom_group_by_guid(ZqApi* handle,
                                                            const std::optional<std::string>& guid);
std::optional<std::string> get_group_guid_by_name(ZqApi* handle, const std::string& name);

// Blank records: a basic group with every device kind (grfgroupPerm 15), a custom group over
// such a basic group, and a user with such a basic group.
zqapi::Record get_new_basic_group();
zqapi::Record get_blank_custom_userrole();
zqapi::Record create_blank_zqapi_user();

// A password as the user functions take it: clear text, or a (verifier, salt) pair of
// hexadecimal texts for a recorder that keeps verifier-based passwords.
using UserPassword = std::variant<std::string, std::pair<std::string, std::string>>;
struct UserWriteRequest {
    std::string username;
    UserPassword password;
    bool is_ldap = false;
    std::string group_name;
    std::optional<std::string> group_guid;
    std::string owner;
    bool must_change_password = false;
};
// Creates the user (an empty clear password is replaced by a generated strong one). False for
// an empty name, an empty password of a local user, the default admin, a refused write, or no
// handle.
bool create_zqapi_user(ZqApi* handle, const UserWriteRequest& request,
                       const utils::Logger& logger = nullptr);
// Writes the user found by that name, or creates it. The arguments are checked as given: an
// empty password of a local user gives false.
bool update_zqapi_user(ZqApi* handle, const UserWriteRequest& request,
                       const utils::Logger& logger = nullptr);

// Writes the role's privileges, device permissions and priorities through one of its users:
// true when the recorder took the group, false when it refused, nothing when the user or the
// group is not on the recorder (or there is no handle).
std::optional<bool> update_zqapi_group(ZqApi* handle, const std::string& username,
                                       const std::string& group_name, CustomServerGroup& role,
                                       const std::string& owner, std::int64_t server_id);

// Each feature whose bit is set, mapped to the owner; empty for bits of 0 or less.
std::map<std::int32_t, std::string> get_zqapi_feature_ownership(const std::string& owner,
                                                                std::int64_t bits);
// Relinquishes every item and then every feature held under the owner name, one call each
// (results ignored), and logs it when a logger is given.
void relinquish_all_ownership_for_owner(ZqApi* handle, const std::string& owner,
                                        std::int64_t server_id,
                                        const utils::Logger& logger = nullptr);

}  // namespace kestrane::importerlibs
