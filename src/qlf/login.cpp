#include "qlf/login.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "framework/forms/forms.hpp"
#include "framework/http/middleware.hpp"
#include "organization/auth.hpp"
#include "organization/static_data.hpp"
#include "organization/visibility.hpp"
#include "settings/secrets.hpp"
#include "utils/blob_cipher.hpp"
#include "utils/helpers.hpp"
#include "versioning/installers.hpp"

namespace kestrane::qlf {

namespace db = kestrane::framework::db;
namespace forms = kestrane::framework::forms;
using db::Q;
using db::Value;

namespace {

std::mutex g_mutex;
std::shared_ptr<const QlfLogins> g_logins;

utils::Logger logger_of(const QlfLogins* logins) {
    return logins && logins->logger ? logins->logger : spdlog::default_logger();
}

http::Response empty(int status) {
    http::Response r = http::Response::text("", status);
    return r;
}

std::string form_value(const http::Request& request, const std::string& name) {
    return request.POST.get_or(name, "");
}

// The lockout answer: the login page with the lockout message, refused.
http::Response locked_out(http::Request& request) {
    forms::Form form;
    auto user = std::make_shared<forms::CharField>();
    user->label = "Username";
    auto pass = std::make_shared<forms::CharField>();
    pass->widget = forms::Widget::Password;
    pass->label = "Password";
    form.add("username", user);
    form.add("password", pass);
    form.bind(request.POST.items());
    form.is_valid();
    form.add_error("", http::kLockedOutMessage);
    http::Response r = request.app->render(request, "registration/login.html",
                                           {{"form", form.to_template()}, {"next", "/"}});
    r.status = 403;
    return r;
}

bool is_directory_user(const EnterpriseUser& user) {
    return user.authType == organization::AUTH_TYPES::Domain ||
           user.authType == organization::AUTH_TYPES::DomainGroup;
}

std::string installers_link(const http::Request& request) {
    std::error_code ec;
    if (!std::filesystem::exists(versioning::INSTALLERS_PATH() / CLIENT_MANIFEST_FILE_NAME, ec))
        return "";
    return request.absolute_uri(std::string(INSTALLERS_URL_PATH) + CLIENT_MANIFEST_FILE_NAME);
}

}  // namespace

void install_qlf_logins(std::shared_ptr<const QlfLogins> logins) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_logins = std::move(logins);
}

std::shared_ptr<const QlfLogins> qlf_logins() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_logins;
}

http::Response qlf_login(http::Request& request) {
    auto logins = qlf_logins();
    auto log = logger_of(logins.get());
    const bool https_available = request.attributes.count("https_available") > 0 ||
                                 (logins && logins->https_configured && logins->https_configured());
    if (!request.secure && https_available) {
        log->warn("Desktop-client login over plain HTTP refused from {}", request.remote_addr);
        return empty(403);
    }
    if (!form_value(request, "token").empty()) {
        log->info("performing token login");
        return qlf_login_token(request);
    }
    if (!form_value(request, "access_token").empty()) {
        log->info("performing oauth access token login");
        return qlf_login_oauth_access_token(request);
    }
    log->info("performing username/password login");
    return qlf_login_username_password(request);
}

http::Response qlf_login_username_password(http::Request& request) {
    auto logins = qlf_logins();
    const std::string username = form_value(request, "username");
    const std::string password = form_value(request, "password");
    if (!logins || !logins->ldap) return empty(403);
    std::optional<domain::AuthResult> found;
    auto check = [&] {
        found = logins->ldap->authenticate(username, password, true);
        return found.has_value();
    };
    if (username.empty() || password.empty()) {
        // Nothing to check, so nothing is counted; a locked-out client still gets the lockout.
        const auto* lockout =
            logins->auth
                ? dynamic_cast<const organization::LoginLockout*>(logins->auth->lockout().get())
                : nullptr;
        if (lockout && lockout->is_locked(username, request.remote_addr))
            return locked_out(request);
        return empty(400);
    }
    const http::PasswordCheck outcome =
        logins->auth ? logins->auth->check_password(request, username, check)
                     : (check() ? http::PasswordCheck::Accepted : http::PasswordCheck::Refused);
    if (outcome == http::PasswordCheck::LockedOut) return locked_out(request);
    if (outcome != http::PasswordCheck::Accepted || !found) return empty(403);
    const EnterpriseUser& user = found->user;
    if (user.force_password_change || organization::is_password_expired(user, logins->policy)) {
        nlohmann::ordered_json body;
        body["error"] = "password_change_required";
        body["slug"] = user.slug;
        return http::Response::json(body, 403);
    }
    return generate_qlf_response(request, user, password, found->ldap_user_service);
}

http::Response qlf_login_token(http::Request& request) {
    auto logins = qlf_logins();
    std::string ticket;
    try {
        ticket = utils::base64_decode(form_value(request, "token"));
    } catch (const std::invalid_argument&) {
        return empty(400);
    }
    if (!logins || !logins->ldap) return empty(403);
    auto found = logins->ldap->authenticate_token(ticket, true);
    if (!found) return empty(403);
    return generate_qlf_response(request, found->user, "", found->ldap_user_service);
}

http::Response qlf_login_oauth_access_token(http::Request& request) {
    auto logins = qlf_logins();
    if (!logins || !logins->oauth) return empty(403);
    const std::string token = form_value(request, "access_token");
    std::optional<EnterpriseUser> user;
    try {
        // The client got its token from the provider itself: like the browser sign-in's
        // callback, keep it for its subject first, so that a first login is not taken for an
        // expired one. A token that does not verify is refused before anything is stored.
        const auto claims = logins->oauth->handler().decode_token(token);
        if (claims.contains("error") || !claims.contains("sub") || !claims["sub"].is_string() ||
            claims["sub"].get<std::string>().empty())
            return empty(403);
        nlohmann::json result = {{"access_token", token}};
        if (claims.contains("exp") && claims["exp"].is_number())
            result["expires_at"] = claims["exp"];
        if (!logins->oauth->create_oauth_user(result)) return empty(403);
        user = logins->oauth->authenticate_token(token);
    } catch (const oauth::OAuthClaimRefused&) {
        return empty(403);
    }
    if (!user) return empty(403);
    return generate_qlf_response(request, *user);
}

std::string qlf_reply_text(http::Request& request, const EnterpriseUser& user,
                           const std::string& password,
                           std::shared_ptr<domain::LdapUserService> directory) {
    organization::VisibleData visible(user);
    if (directory) {
        organization::VisibleData::DirectoryAssociations found;
        for (const auto& a : directory->associations(true)) {
            found.groups.push_back(a.group_id);
            if (a.userRole_id) found.role_groups.push_back(a.group_id);
        }
        visible.set_directory_associations(std::move(found));
    }
    db::QueryCore missing(organization::CorruptManagedServerUser::meta(), db::Database::get());
    missing.add(Q("managed_by", Value(user.id)) & Q("missing", Value(true)));
    const auto managed = visible.qlf_managed_on_servers<server::Server>().exclude(
        Q("id__in", db::select_of(missing, "server")));
    std::set<std::int64_t> with_user;
    for (auto id : managed.ids()) with_user.insert(id);
    const bool domain_user = is_directory_user(user);
    QlfUserAuthInfo auth(user.username, password, domain_user, std::move(with_user));
    // In the order the recorders were added, so that a user's file reads the same each time.
    const std::string list = server::generate_server_qlf_for_group(
        visible.qlf_servers<server::Server>().order_by({"id"}), visible.qlf_groups(), auth);
    return organization::set_desktop_client_settings(installers_link(request), list);
}

http::Response generate_qlf_response(http::Request& request, const EnterpriseUser& user,
                                     const std::string& password,
                                     std::shared_ptr<domain::LdapUserService> directory) {
    const std::string text = qlf_reply_text(request, user, password, std::move(directory));
    const auto group = user.group();
    return http::QlfResponse(
        utils::compress_encrypt(text, settings::secret(settings::secret_names::client_file_key)),
        (group ? group->name : std::string()) + ".ini");
}

}  // namespace kestrane::qlf
