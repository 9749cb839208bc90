#include "framework/http/auth.hpp"

#include "framework/http/middleware.hpp"
#include "framework/http/session.hpp"

namespace kestrane::framework::http {

std::string normalise_login_name(std::string_view username) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!username.empty() && blank(username.front())) username.remove_prefix(1);
    while (!username.empty() && blank(username.back())) username.remove_suffix(1);
    std::string out(username);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

PasswordCheck Authenticator::check_password(Request& request, const std::string& username,
                                            const std::function<bool()>& check) const {
    if (!lockout_) return check() ? PasswordCheck::Accepted : PasswordCheck::Refused;
    auto attempt = lockout_->admit(username, request.remote_addr);
    if (!attempt) return PasswordCheck::LockedOut;
    bool ok = false;
    try {
        ok = check();
    } catch (...) {
        lockout_->failed(*attempt, username);
        throw;
    }
    if (!ok) {
        lockout_->failed(*attempt, username);
        return PasswordCheck::Refused;
    }
    lockout_->succeeded(*attempt, username);
    return PasswordCheck::Accepted;
}

Authenticator::LoginAttempt Authenticator::try_login(Request& request, const std::string& username,
                                                     const std::string& password) const {
    LoginAttempt a;
    a.outcome = check_password(request, username, [&] {
        for (const auto& b : backends_) {
            auto u = b->authenticate(request, username, password);
            if (u && u->is_active) {
                a.user = std::make_pair(*u, b->name());
                return true;
            }
        }
        return false;
    });
    if (a.outcome != PasswordCheck::Accepted) a.user.reset();
    return a;
}

std::optional<std::pair<AuthUser, std::string>> Authenticator::authenticate(
    Request& request, const std::string& username, const std::string& password) const {
    return try_login(request, username, password).user;
}

std::optional<AuthUser> Authenticator::get_user(const std::string& backend,
                                                const std::string& id) const {
    for (const auto& b : backends_) {
        if (b->name() != backend) continue;
        auto u = b->get_user(id);
        if (u && u->is_active) return u;
        return std::nullopt;
    }
    return std::nullopt;
}

void login(Request& request, const AuthUser& user, const std::string& backend) {
    if (!request.session) throw std::logic_error("login needs the session middleware");
    // Keep what the anonymous session held (messages, for example) but never its key.
    request.session->cycle_key();
    request.session->set(kSessionUserId, user.id);
    request.session->set(kSessionUserBackend, backend);
    rotate_csrf_token(request);
    request.user = user;
}

void logout(Request& request) {
    if (request.session) request.session->flush();
    request.user.reset();
}

Middleware authentication_middleware(std::shared_ptr<const Authenticator> auth) {
    return [auth](Request& req, const Next& next) -> Response {
        if (req.session) {
            auto id = req.session->get(kSessionUserId);
            auto backend = req.session->get(kSessionUserBackend);
            if (id.is_string() && backend.is_string()) {
                req.user = auth->get_user(backend.get<std::string>(), id.get<std::string>());
                if (!req.user) {
                    // The user is gone or disabled: the session no longer logs anybody in.
                    req.session->erase(kSessionUserId);
                    req.session->erase(kSessionUserBackend);
                }
            }
        }
        return next(req);
    };
}

std::string redirect_to_login_url(const Request& request, const std::string& login_url) {
    return login_url + "?next=" + percent_encode(request.full_path(), "/");
}

Handler login_required(Handler h, std::string login_url) {
    return [h = std::move(h), login_url](Request& req) {
        if (!req.user) return Response::redirect(redirect_to_login_url(req, login_url));
        return h(req);
    };
}

Handler super_required(Handler h, std::string login_url) {
    return [h = std::move(h), login_url](Request& req) {
        if (!req.user || !req.user->is_superuser)
            return Response::redirect(redirect_to_login_url(req, login_url));
        return h(req);
    };
}

Handler root_required(Handler h, std::string login_url) {
    return [h = std::move(h), login_url](Request& req) {
        if (!req.user || !req.user->is_superuser || !req.user->is_root_admin)
            return Response::redirect(redirect_to_login_url(req, login_url));
        return h(req);
    };
}

}  // namespace kestrane::framework::http
