/*
 * Stores the provider, its group mappings and each subject's tokens, and keeps the provider's two
 * remote documents cached in its own row. get_jwks first asks get_openid_config for the key set's
 * address; both download through fetch_document and write back through OAuthProvider::save, naming
 * just their own columns. That save compares the record with the stored row, which decides whether
 * the caches are emptied and the secret is enciphered. Tokens are enciphered in update_token_data
 * and deciphered by the getters, and refresh_access_token joins the two around a call to the token
 * handler.
 */
#include "oauth/models.hpp"

#include <atomic>
#include <cmath>

#include "oauth/token_handler.hpp"
#include "organization/models.hpp"
#include "utils/helpers.hpp"
#include "utils/logging.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::oauth {

using db::FieldKind;
using db::OnDelete;
using db::Value;
using nlohmann::json;

namespace {

// A stored document counts only when it is a non-empty object.
bool usable(const std::optional<json>& doc) {
    // A stored `{}` counts as no document, so the callers fetch again instead of serving it until
    // the period ends.
    return doc && doc->is_object() && !doc->empty();
}

// The bound is strict: a document 11 h 59 min old is fresh, one exactly 12 h old is not. No stamp
// means not fresh.
bool fresh(const std::optional<db::DateTime>& stamp, db::DateTime now) {
    return stamp && now - *stamp < REFRESH_INTERVAL;
}

// GET of a JSON document with the discovery time limit; nothing on any failure, with its cause
// in `problem` (logged at debug level: the callers log the failure itself; a certificate
// failure is logged by the client).
std::optional<json> fetch_document(const std::string& url, const OAuthProvider& p,
                                   const ClientSettings& settings, std::string& problem) {
    HttpRequest r;
    r.url = url;
    // Certificate checking follows the provider record, so its own setting governs these
    // downloads.
    r.verify = provider_verification(p);
    r.timeout = std::chrono::seconds(utils::DEFAULT_TIMEOUT_SECONDS);
    try {
        HttpReply reply = send(r, settings);
        if (reply.status >= 400) {
            problem = "it answered with status " + std::to_string(reply.status);
        } else {
            json doc = json::parse(reply.body);
            // Valid JSON is not enough: `[]` or `"x"` parses but is refused, since the callers
            // look up members by name.
            if (doc.is_object()) return doc;
            problem = "its answer is not a JSON object";
        }
    } catch (const TransportError& e) {
        problem = e.what();
    } catch (const json::exception&) {
        problem = "its answer is not JSON";
    }
    // Reached on failure alone; a good document has already been returned inside the try block.
    oauth_logger()->debug("GET {} failed: {}", url, problem);
    return std::nullopt;
}

// For callers that fall back to a cached document and have no use for the cause.
std::optional<json> fetch_document(const std::string& url, const OAuthProvider& p,
                                   const ClientSettings& settings) {
    std::string problem;
    return fetch_document(url, p, settings, problem);
}

// Trailing slashes are dropped first, so "host/realm//" and "host/realm" both give
// "host/realm/.well-known/openid-configuration".
std::string discovery_url(const std::string& issuer_url) {
    std::string base = issuer_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/.well-known/openid-configuration";
}

}  // namespace

std::string to_vault_form(const std::string& clear) {
    vault::CredentialsVault v(vault::vault_keys(),
                              utils::LOGGER_FACTORY().get_logger("webservice"));
    v.store_vault_formatted(std::nullopt);
    v.set_clear_password(clear);
    return v.construct_vault();
}

std::string from_vault_form(const std::string& stored) {
    // Answered before a vault is built, so a secret that was never set is not logged as one that
    // fails to decipher.
    if (stored.empty()) return "";
    vault::CredentialsVault v(vault::vault_keys(),
                              utils::LOGGER_FACTORY().get_logger("webservice"));
    v.store_vault_formatted(stored);
    return v.clear_password();
}

// ---- OAuthProvider ----

const db::ModelMeta& OAuthProvider::meta() {
    // The lambda runs on the first call and the language makes that initialisation thread-safe;
    // later calls return the same object. The other meta() functions work the same way.
    static auto m = [] {
        db::ModelBuilder<OAuthProvider> b("oauth", "OAuthProvider");
        b.table("oauth_provider");
        b.field(&OAuthProvider::id, "id", FieldKind::AutoId);
        // Lengths, nullability and defaults repeat what the migration steps create. The steps do
        // not read this metadata, so a change here needs a new step as well.
        b.char_field(&OAuthProvider::private_client_id, "private_client_id", 255);
        // Not a framework secret: the API takes it in clear (write-only, never shown).
        b.field(&OAuthProvider::private_client_secret, "private_client_secret", FieldKind::Text);
        b.char_field(&OAuthProvider::public_client_id, "public_client_id", 255);
        b.char_field(&OAuthProvider::issuer_url, "issuer_url", 200,
                     {.validators = {db::web_address()}});
        b.field(&OAuthProvider::openid_config, "openid_config", FieldKind::Json,
                {.null = true, .blank = true});
        b.field(&OAuthProvider::openid_config_last_refreshed, "openid_config_last_refreshed",
                FieldKind::DateTime, {.null = true, .blank = true});
        b.field(&OAuthProvider::jwks, "jwks", FieldKind::Json, {.null = true, .blank = true});
        b.field(&OAuthProvider::jwks_last_refreshed, "jwks_last_refreshed", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.field(&OAuthProvider::ssl_verification, "ssl_verification", FieldKind::Bool,
                {.default_value = Value(true)});
        b.char_field(&OAuthProvider::authorization_code_scope, "authorization_code_scope", 500,
                     {.default_value = Value("openid profile email")});
        b.char_field(&OAuthProvider::client_credentials_scope, "client_credentials_scope", 500,
                     {.null = true, .blank = true});
        b.char_field(&OAuthProvider::groups_claim_name, "groups_claim_name", 100,
                     {.default_value = Value("groups")});
        b.ordering({"id"});
        return b.build();
    }();
    return *m;
}

std::string OAuthProvider::clear_private_client_secret() const {
    return from_vault_form(private_client_secret);
}

void OAuthProvider::set_clear_private_client_secret(const std::string& clear) {
    private_client_secret = to_vault_form(clear);
}

void OAuthProvider::save(const std::vector<std::string>& update_fields, db::Database& d) {
    std::optional<OAuthProvider> stored;
    // An id of 0 marks a record not yet stored. A non-zero id without a row leaves `stored` empty
    // too and is treated as new.
    if (id != 0) stored = db::objects<OAuthProvider>(d).filter("id", Value(id)).first();
    if (stored) {
        if (stored->issuer_url != issuer_url) {
            utils::LOGGER_FACTORY()
                .get_logger("webservice")
                ->info(
                    "OAuth issuer URL changed from {} to {}. Clearing cached OpenID config and "
                    "JWKS.",
                    stored->issuer_url, issuer_url);
            // Both documents belong to the old issuer; kept, they would be served for up to 12
            // hours and tokens checked against the wrong keys. With a non-empty `update_fields`,
            // the reset reaches the row just for the cache columns it names.
            openid_config.reset();
            openid_config_last_refreshed.reset();
            jwks.reset();
            jwks_last_refreshed.reset();
        }
        // Compared as text: a secret loaded from the row and left alone is equal and stays as it
        // is, while any other value is enciphered. Callers therefore assign clear text and leave
        // the enciphering to this method.
        if (stored->private_client_secret != private_client_secret)
            set_clear_private_client_secret(private_client_secret);
    } else {
        set_clear_private_client_secret(private_client_secret);
    }
    db::save(*this, {.update_fields = update_fields}, d);
}

json OAuthProvider::get_openid_config(const ClientSettings& settings, db::Database& d) {
    const db::DateTime now = settings.now();
    // Both tests are needed: a recent stamp does not help when the document is missing or empty.
    if (fresh(openid_config_last_refreshed, now) && usable(openid_config)) return *openid_config;
    if (auto doc = fetch_document(discovery_url(issuer_url), *this, settings)) {
        openid_config = *doc;
        openid_config_last_refreshed = now;
        // Naming the two columns keeps this possibly older copy of the record from overwriting
        // settings changed elsewhere in the meantime.
        save({"openid_config", "openid_config_last_refreshed"}, d);
        // Returns the local copy because save may have emptied the member: if the row's issuer was
        // changed during the download, save resets openid_config and its stamp.
        return *doc;
    }
    oauth_logger()->error("Failed to fetch OpenID config. Falling back to previous config.");
    // The old stamp was not renewed, so the next call tries the download again. The fallback has
    // no age limit.
    return usable(openid_config) ? *openid_config : json::object();
}

std::optional<std::string> OAuthProvider::discovery_problem(const ClientSettings& settings) const {
    const std::string url = discovery_url(issuer_url);
    std::string problem;
    // Goes past the cache, so a wrong issuer shows up even while an earlier document is still
    // fresh.
    if (fetch_document(url, *this, settings, problem)) return std::nullopt;
    return "The provider's discovery document " + url + " could not be read: " + problem + ".";
}

json OAuthProvider::get_jwks(const ClientSettings& settings, db::Database& d) {
    const json config = get_openid_config(settings, d);
    auto uri = config.find("jwks_uri");
    // is_string must come before get, which throws for a value of another type.
    if (uri == config.end() || !uri->is_string() || uri->get<std::string>().empty()) {
        oauth_logger()->error("jwks_uri not found in OpenID config");
        return json::object();
    }
    // The clock is read again, since the discovery download above may have taken several seconds.
    const db::DateTime now = settings.now();
    if (fresh(jwks_last_refreshed, now) && usable(jwks)) return *jwks;
    if (auto set = fetch_document(uri->get<std::string>(), *this, settings)) {
        jwks = *set;
        jwks_last_refreshed = now;
        save({"jwks", "jwks_last_refreshed"}, d);
        return *set;
    }
    oauth_logger()->error("Failed to fetch JWKS. Falling back to previous JWKS.");
    return usable(jwks) ? *jwks : json::object();
}

std::optional<OAuthProvider> get_provider(db::Database& d) {
    return db::objects<OAuthProvider>(d).order_by({"id"}).first();
}

// ---- OAuthGroupAssociation ----

const db::ModelMeta& OAuthGroupAssociation::meta() {
    static auto m = [] {
        db::ModelBuilder<OAuthGroupAssociation> b("oauth", "OAuthGroupAssociation");
        b.table("oauth_groupassociation");
        b.field(&OAuthGroupAssociation::id, "id", FieldKind::AutoId);
        b.char_field(&OAuthGroupAssociation::oauth_group, "oauth_group", 100,
                     {.unique = true, .verbose_name = "OAuth group"});
        // The "group" field named in the unique pair below is not declared here; it comes from
        // this shared helper.
        organization::add_group_association_fields(b, "oauth");
        b.unique_together({"oauth_group", "group"},
                          "OAuth group association with this OAuth group and group already "
                          "exists.");
        b.ordering({"id"});
        return b.build();
    }();
    return *m;
}

// ---- OAuthUser ----

const db::ModelMeta& OAuthUser::meta() {
    static auto m = [] {
        db::ModelBuilder<OAuthUser> b("oauth", "OAuthUser");
        b.table("oauth_user");
        b.field(&OAuthUser::id, "id", FieldKind::AutoId);
        // Deleting the enterprise user deletes this row and its tokens. The link may be null, so a
        // subject can be stored without a user.
        b.one_to_one(&OAuthUser::user_id, "user", "organization.EnterpriseUser", OnDelete::Cascade,
                     {.null = true, .blank = true, .related_name = "oauth_user"});
        b.char_field(&OAuthUser::oauth_subject, "oauth_subject", 255, {.unique = true});
        b.field(&OAuthUser::access_token, "access_token", FieldKind::Text,
                {.null = true, .blank = true, .secret = true});
        b.field(&OAuthUser::refresh_token, "refresh_token", FieldKind::Text,
                {.null = true, .blank = true, .secret = true});
        b.field(&OAuthUser::access_token_expiration_time, "access_token_expiration_time",
                FieldKind::DateTime, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

bool OAuthUser::should_refresh_token(std::int64_t seconds, db::DateTime now) const {
    if (!access_token_expiration_time) return true;
    // The bound is inclusive: with `seconds` 60, a token that ends in 60 s is due and one that
    // ends in 61 s is not. An expired token gives a negative difference and is due as well.
    return *access_token_expiration_time - now <= std::chrono::seconds(seconds);
}

void OAuthUser::update_token_data(const json& token_data, db::Database& d) {
    // A missing key, a null and a value that is no string all read as absent, and the stored token
    // then stays.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = token_data.find(key);
        if (it == token_data.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto at = text("access_token")) access_token = to_vault_form(*at);
    // A refresh answer may leave out a new refresh token (RFC 6749); the one in the row then
    // remains in use.
    if (auto rt = text("refresh_token")) refresh_token = to_vault_form(*rt);
    if (auto it = token_data.find("expires_at"); it != token_data.end() && it->is_number()) {
        const double s = it->get<double>();
        // Keeps fractions of a second: 1700000000.5 becomes 1700000000500000 microseconds. Without
        // a numeric "expires_at" the former expiry stays.
        access_token_expiration_time = db::DateTime(
            std::chrono::microseconds(static_cast<std::int64_t>(std::llround(s * 1e6))));
    }
    db::save(*this, {}, d);
}

// A NULL and an empty column both give nothing, but a text that does not decipher gives an empty
// string, so a value being present does not prove a usable token.
std::optional<std::string> OAuthUser::get_access_token() const {
    if (!access_token || access_token->empty()) return std::nullopt;
    return from_vault_form(*access_token);
}

std::optional<std::string> OAuthUser::get_refresh_token() const {
    if (!refresh_token || refresh_token->empty()) return std::nullopt;
    return from_vault_form(*refresh_token);
}

bool OAuthUser::refresh_access_token(const OAuthTokenHandler& handler, db::Database& d) {
    auto rt = get_refresh_token();
    if (!rt) return false;
    json result = handler.refresh_token(*rt);
    // An "error" member wins even beside an "access_token". Nothing has been assigned by then, so
    // a refused refresh leaves the stored tokens and expiry alone.
    if (result.contains("error") || !result.contains("access_token")) return false;
    update_token_data(result, d);
    return true;
}

void register_models() {
    // The models below refer to the organization's records by name, so those are registered first.
    // Each meta() call is made for its side effect of building the metadata.
    organization::register_models();
    OAuthProvider::meta();
    OAuthGroupAssociation::meta();
    OAuthUser::meta();
}

}  // namespace kestrane::oauth
