// The schema history of the oauth application. Each step spells out the tables as they were at
// that point; none reads today's record metadata.
#include <spdlog/spdlog.h>

#include "framework/db/history.hpp"
#include "oauth/models.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::oauth {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::Value;

constexpr const char* kProvider = "oauth_provider";
constexpr const char* kAssoc = "oauth_groupassociation";
constexpr const char* kUser = "oauth_user";

using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;

// Takes the column by value and hands it back, so a default can be set inside a column list
// without a named variable.
ColumnDef with_default(ColumnDef c, Value v) {
    c.default_value = std::move(v);
    return c;
}

// Secrets stored before the vault form were kept in clear; left that way they would decipher
// to nothing and every request to the provider would fail until an administrator typed the
// secret again. Forwards enciphers them, backwards deciphers them. A value that does not
// decipher on the way back is left as it is and logged without its content.
void reencipher_secrets(db::MigrationContext& ctx, bool to_vault_form) {
    const vault::VaultKeys keys = vault::vault_keys();
    for (auto& row : ctx.rows(kProvider)) {
        // A row arrives as name and value pairs. A NULL secret is not a string, so it leaves
        // `stored` empty and is skipped like an empty one.
        std::int64_t row_id = 0;
        std::string stored;
        for (auto& [name, v] : row) {
            if (name == "id") row_id = db::value_to_int(v);
            if (name == "private_client_secret" && std::holds_alternative<std::string>(v))
                stored = std::get<std::string>(v);
        }
        if (stored.empty()) continue;
        // A new vault object for each row, so nothing deciphered for one provider can carry over
        // to the next.
        vault::CredentialsVault vault(keys, ctx.logger());
        std::string again;
        if (to_vault_form) {
            // Same calls in the same order as to_vault_form in models.cpp, so that from_vault_form
            // can read what is written here. Each non-empty text is taken as clear: running this
            // direction twice over a row would encipher the cipher text.
            vault.store_vault_formatted(std::nullopt);
            vault.set_clear_password(stored);
            again = vault.construct_vault();
        } else {
            vault.store_vault_formatted(stored);
            // The optional result tells a failed decipher apart from a secret, which a plain
            // string could not.
            auto clear = vault.try_clear_from_b64enc(vault.password_part());
            // An empty password slot counts as a failure too, so the row keeps its text instead of
            // being overwritten with an empty secret.
            if (!clear || vault.password_part().empty()) {
                if (ctx.logger())
                    ctx.logger()->error(
                        "client secret of OAuth provider {} does not decipher; left as stored",
                        row_id);
                continue;
            }
            again = *clear;
        }
        // Writes the one column by row id; the provider's other settings are not touched.
        ctx.update(kProvider, row_id, {{"private_client_secret", Value(again)}});
    }
}

}  // namespace

// Registers three steps: the tables, with the client secret in a 255 character column; the groups
// claim name; and the move of the secret to vault form. Table and column names must agree with the
// meta() functions in models.cpp, which these steps do not consult.
void add_migrations(db::MigrationRegistry& r) {
    r.add(
        {.app = "oauth",
         .name = "0001_initial",
         .dependencies = {{"organization", "0022_list_preferences"}},
         .later_dependencies = {{"server", "0049_merge_20241203_1115"}},
         .operations = {
             db::CreateModel(
                 {.name = kProvider,
                  .columns = {id(), chr("private_client_id", 255),
                              chr("private_client_secret", 255), chr("public_client_id", 255),
                              chr("issuer_url", 200), col("openid_config", ColumnKind::Json, true),
                              col("openid_config_last_refreshed", ColumnKind::DateTime, true),
                              col("jwks", ColumnKind::Json, true),
                              col("jwks_last_refreshed", ColumnKind::DateTime, true),
                              boolean("ssl_verification", true),
                              with_default(chr("authorization_code_scope", 500),
                                           Value("openid profile email")),
                              chr("client_credentials_scope", 500, true)}}),
             db::CreateModel(
                 {.name = kAssoc,
                  .columns = {id(), chr("oauth_group", 100, false, false, true),
                              fk("group_id", "organization_enterprisegroup"),
                              boolean("isAdmin", false), fk("userRole_id", "server_userrole", true),
                              boolean("is_active", true)},
                  .indexes = {{.name = "oauth_groupassociation_oauth_group_group_uniq",
                               .columns = {"oauth_group", "group_id"},
                               .unique = true}}}),
             db::CreateModel(
                 {.name = kUser,
                  .columns = {id(), fk("user_id", "organization_enterpriseuser", true, true),
                              chr("oauth_subject", 255, false, false, true),
                              col("access_token", ColumnKind::Text, true),
                              col("refresh_token", ColumnKind::Text, true),
                              col("access_token_expiration_time", ColumnKind::DateTime, true)}}),
         }});

    // Provider rows that exist already need a value for the new column; "groups" is also the
    // initial value in the OAuthProvider struct, so old and new rows behave alike.
    r.add({.app = "oauth",
           .name = "0002_add_groups_claim_name",
           .operations = {db::AddField(
               kProvider, with_default(chr("groups_claim_name", 100), Value("groups")))}});

    // The column becomes Text before the secrets are enciphered, because the vault form is longer
    // than the clear text. Base64 turns 3 bytes into 4 characters, so 255 bytes already need 340,
    // plus the two "$" separators, which 255 characters cannot hold.
    r.add({.app = "oauth",
           .name = "0003_encrypt_private_client_secret",
           .operations = {
               db::AlterField(kProvider, col("private_client_secret", ColumnKind::Text)),
               db::RunCode([](db::MigrationContext& ctx) { reencipher_secrets(ctx, true); },
                           [](db::MigrationContext& ctx) { reencipher_secrets(ctx, false); })}});
}

}  // namespace kestrane::oauth
