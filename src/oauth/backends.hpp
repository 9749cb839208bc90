// Sign-in with a provider access token: the login backend that turns a verified token into an
// enterprise user of auth type OAuth (created, or taken over from a directory user of the same
// name), whose group, administrator flag, access flag and role membership follow the best
// matching provider-group association at every login and every request; and the middleware
// that re-checks such a user's stored token on every request and ends the session when the
// check fails.
//
// The backend and the middleware hold only their token handler and logger; they are safe to
// call from every request thread at once. Logs go to the "oauth" logger.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/http/auth.hpp"
#include "oauth/models.hpp"
#include "oauth/token_handler.hpp"
#include "organization/models.hpp"

namespace kestrane::oauth {

namespace http = kestrane::framework::http;
using organization::EnterpriseUser;

// The one message every failed browser login shows on the login page.
inline constexpr const char* AUTHENTICATION_FAILED_MESSAGE = "Login failed. Please try again.";

// The claims (or user-info answer) in the shape the backend works with.
struct OAuthUserInfo {
    std::string sub;
    std::string username;
    std::string email;
    std::string first_name;
    std::string last_name;
    std::vector<std::string> groups;
};

// A sign-in refused because the identity provider sent a name (or e-mail address) that the user
// record does not take under the rules the users REST API applies to the same field: nothing is
// stored. what() is the text shown on the login page; it names the claim, never its value.
class OAuthClaimRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Checks the values of a new user from the provider's claims against the user record's fields
// (username from preferred_username or email, first_name from given_name, last_name from
// family_name, email) with the users REST API's own field rules (length, characters, blank,
// the field's validators); throws OAuthClaimRefused on the first that does not fit. A name is
// refused rather than cut: the user name is the account's identity (a cut one could name
// another account), and a cut or altered display name would be a name the provider never gave.
void check_claims_fit_user(const OAuthUserInfo& info, db::Database& database);

// A request made by a script rather than a page load: "X-Requested-With: XMLHttpRequest", or
// "Sec-Fetch-Dest: empty" with "Sec-Fetch-Mode" "cors" or "same-origin".
bool is_programmatic_request(const http::Request& request);

// The best of a non-empty list, walked in order: an administrator association replaces a
// non-administrator pick, and an association whose group is nearer the root replaces any pick.
OAuthGroupAssociation pick_best_association(const std::vector<OAuthGroupAssociation>& associations,
                                            db::Database& d = db::Database::get());

class OAuthAuthBackend : public http::AuthBackend {
  public:
    static constexpr std::int32_t AUTH_TYPE_ID = organization::AUTH_TYPES::OAuth;
    static constexpr const char* NAME = "oauth";

    explicit OAuthAuthBackend(std::shared_ptr<const OAuthTokenHandler> handler);

    std::string name() const override { return NAME; }
    // Never takes a user name and password.
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string&,
                                               const std::string&) override {
        return std::nullopt;
    }
    // The user with that id, removed and inactive ones included (the middleware re-checks
    // every request of an OAuth user); nothing for an unknown id or one of another auth type.
    std::optional<http::AuthUser> get_user(const std::string& id) override;

    // The active enterprise user for a provider access token, or nothing (reasons logged).
    // Creates or updates the subject's OAuthUser, refreshes its stored token when it expires
    // within 60 s, and applies the best association to the user. Throws OAuthClaimRefused when
    // a new user's claims do not fit the user record (check_claims_fit_user), and otherwise only
    // what the database throws outside the enterprise-user step.
    std::optional<EnterpriseUser> authenticate_token(const std::string& access_token);

    // The user for the claims, or nothing; see authenticate_token.
    std::optional<EnterpriseUser> get_or_create_enterprise_user(const nlohmann::json& claims,
                                                                OAuthUser& oauth_user,
                                                                const std::string& access_token);
    // The user info from the claims, merged with the provider's user-info answer when the
    // claims lack the subject, a user name or groups; nothing when still incomplete.
    std::optional<OAuthUserInfo> build_user_info(const nlohmann::json& claims,
                                                 const OAuthProvider& provider,
                                                 const std::string& access_token);

    // The subject's OAuthUser with the token result stored, or nothing when its access token
    // does not decode. Throws std::runtime_error for a token without "sub".
    std::optional<OAuthUser> create_oauth_user(const nlohmann::json& token_result);

    // The request's user as it is (anonymous, or not an OAuth user), or the re-checked OAuth
    // user; nothing when an OAuth user fails the check.
    std::optional<http::AuthUser> validate_oauth_user(http::Request& request);

    const OAuthTokenHandler& handler() const { return *handler_; }

  private:
    std::optional<EnterpriseUser> user_record(OAuthUser& oauth_user, const OAuthUserInfo& info);
    void apply_association(EnterpriseUser& user, const OAuthGroupAssociation& association);

    std::shared_ptr<const OAuthTokenHandler> handler_;
};

// The middleware: every request of a logged-in OAuth user is re-checked with its stored
// access token. A failed check logs the session out and answers 401 {"redirect":
// "/accounts/login/"} to a programmatic request, a redirect to the login page otherwise.
// Anonymous requests and those of other users pass untouched.
http::Middleware OAuthTokenMiddleware(std::shared_ptr<OAuthAuthBackend> backend);

}  // namespace kestrane::oauth
