// The push of the installation's identity provider to the recorders this importer serves: the
// entry "idp01" with the provider's settings, its discovery document and key set, and the
// mapping of provider groups to recorder roles for the associations whose group's subtree holds
// the recorder's group.
//
// sync_oauth_to_server is a server action (the listener's row "sync_oauth_to_server") and
// sync_oauth_to_all_servers the host's periodic repair; both run on the polling thread, which
// owns every recorder session, and read the database through the runner they are given (the
// discovery document and key set may be fetched from the issuer there when their cache has run
// out). Nothing here keeps state between runs except the placeholder steps installed at
// start-up (set_oauth_placeholder_steps, safe from any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "importerlibs/runner.hpp"
#include "importerlibs/server_actions.hpp"
#include "oauth/models.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "utils/logging.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::importerlibs {

struct ImporterHooks;

// One association as the push reads it: the row, its role and the role's name (nothing
// without one).
struct OAuthAssociationData {
    oauth::OAuthGroupAssociation row;
    std::optional<organization::UserRole> role;
    std::optional<std::string> role_name;
};

// What one push action reads once for all the recorders it writes to.
struct OAuthSyncData {
    oauth::OAuthProvider provider;
    std::vector<OAuthAssociationData> associations;  // in the order read
    nlohmann::json openid_config = nlohmann::json::object();
    nlohmann::json jwks = nlohmann::json::object();
    // Association group id -> the ids of that group's subtree, itself included.
    std::map<std::int64_t, std::set<std::int64_t>> subtrees;

    // Whether `server_group` lies in the subtree of the association's group.
    bool maps_to(const OAuthAssociationData& association, std::int64_t server_group) const;
};

// The provider, its associations with their roles, the documents and the subtree map, read
// through the runner; nothing when no provider exists (logged at debug). Raises what the
// database raises.
std::optional<OAuthSyncData> read_oauth_sync_data(const RunDbQuery& run_db_query,
                                                  const utils::Logger& logger);

// The placeholder users that carry custom roles to the recorders, as the push runs them: by
// default the enterprise model's (oauth::PlaceholderUsers over the push's runner and logger).
// A member left empty in steps that were set does nothing (an ensure then counts as done).
struct OAuthPlaceholderSteps {
    std::function<void(const std::vector<OAuthAssociationData>&, const RunDbQuery&,
                       const utils::Logger&)>
        self_heal;
    std::function<void(const RunDbQuery&, const utils::Logger&)> cleanup_orphans;
    // False when the association's placeholder could not be made: the push then leaves out
    // that association's role mapping.
    std::function<bool(const OAuthAssociationData&, const RunDbQuery&, const utils::Logger&)>
        ensure;
};
// Replaces the steps (tests); reset_oauth_placeholder_steps() brings the default back.
void set_oauth_placeholder_steps(OAuthPlaceholderSteps steps);
void reset_oauth_placeholder_steps();

// Reads the recorder's first identity-provider entry (index 0 only): nothing when it has none
// or when its name or record cannot be read (logged as warnings with the texts given, which
// name no server when `server_name` is empty). An unexpected failure is logged and gives
// nothing.
struct IdpReadTexts {
    const char* no_name = "Unable to get IDP name from server {server_name}";
    const char* no_record = "Unable to get current IDP configuration for server {server_name}";
    const char* failed = "Error getting current IDP configuration from server {server_name}";
};
std::optional<zqapi::Record> read_first_idp(zqapi_binding::ZqApi& api,
                                            const std::string& server_name,
                                            const utils::Logger& logger,
                                            const IdpReadTexts& texts = {});

// The recorder entry the push writes for the provider.
zqapi::Record idp_record_for(const oauth::OAuthProvider& provider);
// Whether the recorder's entry carries the provider's values (a failure of the comparison is
// logged and counts as a difference).
bool idp_entry_matches(const zqapi::Record& entry, const oauth::OAuthProvider& provider,
                       const utils::Logger& logger);

// The push to one recorder: readiness, entry, key set, role mappings. True when every step
// succeeded; a failure is logged and ends the push (what was written stays).
bool push_oauth_to_server(ZqapiServerConnection& connection, const server::Server& row,
                          const OAuthSyncData& data, const RunDbQuery& run_db_query,
                          const utils::Logger& logger);

// The server action: true when the push succeeded or no provider exists; false otherwise,
// calling `on_failure` with the server id for a failure of the push or of the action (not for
// an unknown server or one not served here).
bool sync_oauth_to_server(ConnectionMap& connections, std::int64_t server_id,
                          const RunDbQuery& run_db_query, const utils::Logger& logger,
                          const std::function<void(std::int64_t)>& on_failure = {});

// The push to every recorder of the map (a copy of it taken at the start), reading the pass
// data once. Never throws.
void sync_oauth_to_all_servers(ConnectionMap& connections, const RunDbQuery& run_db_query,
                               const utils::Logger& logger);

// Installs sync_oauth_to_server as the function of the listener's row of that name.
void install_oauth_server_action();

// Fills the host's periodic OAuth repair with sync_oauth_to_all_servers over the runner.
void add_oauth_repair(ImporterHooks& hooks, RunDbQuery run_db_query, utils::Logger logger);

}  // namespace kestrane::importerlibs
