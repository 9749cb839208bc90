#include "framework/http/auth.hpp"

#include <stdexcept>

#include "framework/db/deferred_read.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/session.hpp"
#include "utils/kept_copies.hpp"

namespace kestrane::framework::http {

namespace {

// A session's user as this process read it last: what the backend gave, and the one query that
// gave it with its answer. A backend whose read is anything else is never kept.
struct KnownUser {
    AuthUser user;
    db::RecordedRead read;
};

using KnownUsers = utils::KeptCopies<std::shared_ptr<const KnownUser>>;

// The user's read answered otherwise than when the request's user was kept.
class UserChanged : public std::runtime_error {
  public:
    UserChanged() : std::runtime_error("the session's user changed since it was last read") {}
};

// How the check of a request's user ended.
struct UserCheck {
    bool passed = false;
    bool changed = false;
    bool settled() const { return passed || changed; }
};

// Sends the pending read of the user when it is still pending; its check says the rest.
void settle(const UserCheck& check) {
    if (check.settled() || !db::read_pending()) return;
    try {
        db::send_pending_read();
    } catch (const UserChanged&) {
    }
}

// Runs the request on the kept user, its read sent with the request's first statements. Only a
// GET or HEAD request comes here, so that until the read is checked only reads run: whatever
// writes or opens a transaction sends the read first and waits for its check. The answer is
// returned only once the check passed; nullopt when the user changed (or the check never came
// back), with the request as it came in.
std::optional<Response> run_on_kept_user(Request& req, const Next& next, const KnownUser& known) {
    UserCheck check;
    // What the request's run may change that a second run must see as the first did.
    const Session session = *req.session;
    const auto attributes = req.attributes;
    req.user = known.user;
    struct Pending {
        ~Pending() { db::drop_pending_read(); }
    } pending;
    db::defer_read(known.read, [&check, &rows = known.read.rows](const auto& answer) {
        if (answer == rows) {
            check.passed = true;
            return;
        }
        check.changed = true;
        throw UserChanged();
    });
    std::optional<Response> response;
    try {
        response = next(req);
    } catch (...) {
        settle(check);
        // The request's own failure stands once its user is known to be right, and so does a
        // failure to read the user.
        if (!check.changed) throw;
    }
    // A page that sent nothing: its user is read before its answer leaves.
    settle(check);
    if (check.passed) return response;
    *req.session = session;
    req.attributes = attributes;
    req.user.reset();
    return std::nullopt;
}

}  // namespace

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
    auto known = std::make_shared<KnownUsers>();
    return [auth, known](Request& req, const Next& next) -> Response {
        if (!req.session) return next(req);
        const auto id = req.session->get(kSessionUserId);
        const auto backend = req.session->get(kSessionUserBackend);
        if (!id.is_string() || !backend.is_string()) return next(req);
        const auto& backend_name = backend.get_ref<const std::string&>();
        const auto& user_id = id.get_ref<const std::string&>();
        const std::string key = std::to_string(backend_name.size()) + ':' + backend_name + user_id;
        if (req.method == "GET" || req.method == "HEAD") {
            auto kept = known->find(key);
            if (kept && db::database_alive((*kept)->read)) {
                if (auto response = run_on_kept_user(req, next, **kept))
                    return std::move(*response);
            }
        }
        {
            db::ReadRecorder recorder;
            req.user = auth->get_user(backend_name, user_id);
            auto read = recorder.read();
            if (req.user && read)
                known->put(key, std::make_shared<const KnownUser>(KnownUser{*req.user, *read}));
            else
                known->forget(key);
        }
        if (!req.user) {
            // The user is gone or disabled: the session no longer logs anybody in.
            req.session->erase(kSessionUserId);
            req.session->erase(kSessionUserBackend);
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
