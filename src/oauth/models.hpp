// Records of the OpenID Connect half of the identity subsystem: the provider (the first row by
// identifier is the one in use), the mappings from provider groups to enterprise groups and
// roles, and the token store of each provider subject.
//
// Secrets (the client secret, stored tokens) are kept in the credential vault's text form under
// the vault's default key: the Base64 cipher text in the password slot, salt and verifier
// empty ("<cipher>$$"). A stored value not in that form reads as empty (the vault logs it).
//
// Model metadata is built once and read-only afterwards (safe across threads). Record structs
// are plain values used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"
#include "oauth/http_client.hpp"
#include "organization/user_records.hpp"

namespace kestrane::oauth {

namespace db = kestrane::framework::db;

// The cache period of the discovery document and of the key set.
inline constexpr std::chrono::hours REFRESH_INTERVAL{12};

// The vault text form of a clear secret, and the clear secret of a vault text (empty when it is
// not in that form; the vault logs the failure).
std::string to_vault_form(const std::string& clear);
std::string from_vault_form(const std::string& stored);

struct OAuthProvider {
    std::int64_t id = 0;
    std::string private_client_id;
    std::string private_client_secret;  // vault text form once saved
    std::string public_client_id;
    std::string issuer_url;
    std::optional<nlohmann::json> openid_config;
    std::optional<db::DateTime> openid_config_last_refreshed;
    std::optional<nlohmann::json> jwks;
    std::optional<db::DateTime> jwks_last_refreshed;
    bool ssl_verification = true;
    std::string authorization_code_scope = "openid profile email";
    std::optional<std::string> client_credentials_scope;
    std::string groups_claim_name = "groups";

    static const db::ModelMeta& meta();
    std::string str() const { return issuer_url; }

    // The decrypted client secret (empty when it does not decipher).
    std::string clear_private_client_secret() const;
    // Stores the vault form of a clear secret.
    void set_clear_private_client_secret(const std::string& clear);

    // Saves the row with the provider rules: an existing row is read first; a changed issuer
    // empties both cached documents (logged at info on the "webservice" logger); a secret that
    // differs from the stored one (or any secret of a new row) is taken as clear text and
    // stored in vault form. `update_fields` limits the columns written, as the framework's
    // save does. Throws db::DatabaseError.
    void save(const std::vector<std::string>& update_fields = {},
              db::Database& d = db::Database::get());

    // The discovery document: the stored one while younger than REFRESH_INTERVAL, else fetched
    // from the issuer (and stored with its time stamp); on a failed fetch the stored one, or an
    // empty object. Failures are logged on the "oauth" logger, never thrown (a database failure
    // is).
    nlohmann::json get_openid_config(const ClientSettings& settings = {},
                                     db::Database& d = db::Database::get());
    // Reads the discovery document below `issuer_url` as get_openid_config does, but fresh and
    // without storing it: nothing when it answers with a JSON object, else the reason in words
    // (shown beside the issuer field of the settings). Never throws.
    std::optional<std::string> discovery_problem(const ClientSettings& settings = {}) const;
    // The key set from the discovery document's "jwks_uri", cached the same way; an empty
    // object when the document has no "jwks_uri" (a stored set is then not used).
    nlohmann::json get_jwks(const ClientSettings& settings = {},
                            db::Database& d = db::Database::get());
};

// The provider in use (the first row by identifier), or nothing.
std::optional<OAuthProvider> get_provider(db::Database& d = db::Database::get());

struct OAuthGroupAssociation : organization::GroupAssociationModel {
    std::int64_t id = 0;
    std::string oauth_group;

    static const db::ModelMeta& meta();
    std::string str() const { return oauth_group; }
};

class OAuthTokenHandler;

struct OAuthUser {
    std::int64_t id = 0;
    std::optional<std::int64_t> user_id;
    std::string oauth_subject;
    std::optional<std::string> access_token;   // vault text form
    std::optional<std::string> refresh_token;  // vault text form
    std::optional<db::DateTime> access_token_expiration_time;

    static const db::ModelMeta& meta();
    std::string str() const { return oauth_subject; }

    // True when no expiry is stored or it is at most `seconds` after `now`.
    bool should_refresh_token(std::int64_t seconds, db::DateTime now = db::now()) const;
    // Stores what the token result holds ("access_token", "refresh_token" in vault form;
    // "expires_at", seconds since the epoch, as the expiry), then saves the whole row.
    void update_token_data(const nlohmann::json& token_data, db::Database& d = db::Database::get());
    // The decrypted tokens, or nothing when the column is empty.
    std::optional<std::string> get_access_token() const;
    std::optional<std::string> get_refresh_token() const;
    // Refreshes with the stored refresh token: true when new tokens were stored; false without
    // a refresh token, or when the answer is an error or has no "access_token".
    bool refresh_access_token(const OAuthTokenHandler& handler,
                              db::Database& d = db::Database::get());
};

void register_models();

// Adds the `oauth` schema history to a registry.
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::oauth
