// A recorder's users, custom roles and feature owners as the importer reads them from the
// recorder: the input of the privilege synchronisation, carried on the importer's user-updates
// queue from the recorder's reader to the polling thread's synchronisation.
//
// Plain values; copyable; no thread affinity.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "importerlibs/role_containers.hpp"
#include "ownership/models.hpp"

namespace kestrane::importerlibs {

// The credential of a user on a recorder that keeps verifier-based passwords: the password
// value the user read gave (hash), and the salt and verifier of the recorder's secure-password
// entry for that user.
struct CredentialInfo {
    std::string hash;
    std::string salt;
    std::string verifier;
    bool operator==(const CredentialInfo&) const = default;
};

// One user as the recorder reports it.
struct RecorderUser {
    std::string userRoleName;  // the name of the user's basic group
    // The password value, or its secure password hash when that is empty; a CredentialInfo
    // once the recorder's verifiers were added.
    std::variant<std::string, CredentialInfo> password;
    bool isLdap = false;    // login method 1
    std::string role_guid;  // the custom role's guid; empty for a built-in role
    std::int32_t settings = 0;
    std::optional<std::string> owner;  // the user's owner guid when the recorder names one
    bool operator==(const RecorderUser&) const = default;
};

// The users-and-groups read of one recorder: server id, user name -> user, custom role name ->
// role container, and feature -> owner guid.
struct ZqapiUsersAndGroups {
    std::int64_t server_id = 0;
    std::map<std::string, RecorderUser> users;
    std::map<std::string, CustomServerGroup> groups;
    std::map<ownership::ZQAPI_FeatureOwnership, std::string> feature_owners;
    // When the read began (unset: not known). The read travels behind the recorder's other
    // events, so the synchronisation tells by it whether the read saw its last operations.
    std::chrono::steady_clock::time_point read_at{};

    // The read as one JSON object {"server_id", "users", "groups", "feature_owners"} for log
    // lines: every user's "password" reads "VALUE_HIDDEN", whatever its form; roles show their
    // name, owner, PTZ priority and the guids of their per-server groups.
    nlohmann::json report() const;
};

}  // namespace kestrane::importerlibs
