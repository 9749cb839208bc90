/*
 * Serves two password forms and holds users who must change their password. Both forms pass the
 * new password through one storing step, which turns refusals into form errors; they differ in
 * what must hold first: the old password, or a valid link token. The hold has two halves, a
 * middleware that redirects pages and a hook that refuses API requests, and both ask the same
 * predicate. Installation puts the module's declaration in shared ownership, because the route
 * handlers use it long after the installing call has returned.
 */
#include "framework/views/password_pages.hpp"

#include <stdexcept>

#include "framework/http/middleware.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::framework::views {

namespace {

// Stores the form's new password; a refused one goes back to the form with the rules' texts.
bool store_new_password(forms::Form& f, const StorePassword& store) {
    // True means stored. An empty list from `store` is the only way to get it; each text in a
    // non-empty list becomes an error on the field, so two broken rules show as two messages.
    try {
        auto refused = store(f.cleaned_data().value("new_password1", ""));
        for (const auto& m : refused) f.add_error("new_password1", m);
        return refused.empty();
    } catch (const std::invalid_argument& e) {
        // An empty field name ties the text to the form as a whole. Exceptions of other types pass
        // through to the caller.
        f.add_error("", e.what());
    }
    return false;
}

// "Change password" with the old password (counted by `auth`'s lockout when given); leads to
// the site root.
http::Response password_change_page(http::Request& req, const PasswordAccount& account,
                                    bool must_change, const http::Authenticator* auth,
                                    http::SessionStore* sessions) {
    FormPageOptions page{.title = "Change password", .button = "Change password"};
    if (must_change) page.intro = "You must change your password before you go on.";
    // The callback holds references to this function's arguments, so it must run before
    // `form_page` returns. It gives back a redirect on success and an empty optional when it has
    // left errors on the form.
    return form_page(req, forms::set_password_form(true), page, [&](forms::Form& f) {
        std::optional<http::Response> done;
        // The old password is a password guess like any other: counted by the lockout.
        auto old_ok = [&] {
            auto check = [&] { return account.check(f.cleaned_data().value("old_password", "")); };
            // Without an authenticator the account's own check decides alone, so the result is
            // then Accepted or Refused and never LockedOut.
            return auth ? auth->check_password(req, account.username, check)
                        : (check() ? http::PasswordCheck::Accepted : http::PasswordCheck::Refused);
        };
        // Kept outside the chain because two branches read it. The order below matters: a
        // non-local account is turned away before any guess is made or counted, and the new
        // password reaches `store` only after the old one was accepted.
        http::PasswordCheck old_check = http::PasswordCheck::Refused;
        if (!account.local)
            f.add_error("", "Only local users can change their password here.");
        else if ((old_check = old_ok()) == http::PasswordCheck::LockedOut)
            f.add_error("old_password", http::kLockedOutMessage);
        else if (old_check != http::PasswordCheck::Accepted)
            f.add_error("old_password",
                        "Your old password was entered incorrectly. Please enter it again.");
        else if (store_new_password(f, account.store)) {
            // Whoever else held a session of this user knew the old password: end those
            // sessions. This one goes on under a new key.
            if (account.end_sessions && sessions) {
                // End the sessions first, then change the key: the new key does not exist yet
                // while the old sessions are being ended, so it can't be among them.
                account.end_sessions(*sessions);
                if (req.session) req.session->cycle_key();
            }
            http::success(req, "Your password was changed.");
            done = http::Response::redirect("/");
        }
        return done;
    });
}

// "Change password" from an e-mailed link whose token the caller checked; leads to `login_url`.
http::Response password_set_page(http::Request& req, const StorePassword& store,
                                 const std::string& login_url) {
    return form_page(req, forms::set_password_form(),
                     {.title = "Change password", .button = "Change password"},
                     [&](forms::Form& f) -> std::optional<http::Response> {
                         if (!store_new_password(f, store)) return std::nullopt;
                         http::success(req, "Your password was changed. You can log in now.");
                         // Unlike the other page this one leads to the login, since nothing here
                         // signs the user in.
                         return http::Response::redirect(login_url);
                     });
}

}  // namespace

http::Middleware forced_password_change(MustChangePassword must_change, std::string change_url) {
    return [must_change = std::move(must_change), change_url = std::move(change_url)](
               http::Request& r, const http::Next& next) {
        // The predicate comes last, so it is asked only for a signed-in user on a path that would
        // be held. Exempting `change_url` prevents an endless redirect to itself, and as a prefix
        // it also covers the token pages below it. The slash at the end of "/static/" counts:
        // "/static/a.css" passes, "/staticfiles/" is held.
        if (!r.user || r.path.starts_with("/static/") || r.path == "/accounts/logout/" ||
            r.path.starts_with(change_url) || r.path.starts_with("/api/") || !must_change(r))
            return next(r);
        return http::Response::redirect(change_url);
    };
}

std::function<void(http::Request&)> forced_password_change_refusal(MustChangePassword must_change,
                                                                   std::string change_url) {
    return [must_change = std::move(must_change),
            change_url = std::move(change_url)](http::Request& r) {
        // There is no path test here, so this belongs where only API requests arrive. Requests
        // without a user pass.
        if (r.user && must_change(r))
            throw rest::ApiError::detail(
                403, "Your password must be changed before the API can be used. Change it at " +
                         change_url + ".");
    };
}

void install_password_pages(SiteContext& site, PasswordPages pages) {
    auto decl = std::make_shared<const PasswordPages>(std::move(pages));
    if (decl->must_change) {
        site.app.use(forced_password_change(decl->must_change));
        // The middleware lets "/api/" through, so the API needs this hook of its own. The
        // reference matters: assigning to a copy would leave the settings unchanged.
        auto& hook = site.api.settings().after_authentication;
        // The hook set before is moved into the new one and runs first, so installing this keeps
        // it working. If it throws, the refusal is not reached.
        hook = [earlier = std::move(hook),
                refusal = forced_password_change_refusal(decl->must_change)](http::Request& r) {
            if (earlier) earlier(r);
            refusal(r);
        };
    }
    auto& r = site.app.router();
    r.add("accounts/password_change/",
          http::login_required(
              [decl, auth = site.auth, sessions = site.sessions](http::Request& q) {
                  auto account = decl->account(q);
                  // A login alone is not enough: the module may find no account for the request,
                  // and the optional is dereferenced just below.
                  if (!account) throw http::PermissionDenied("You must log in.");
                  return password_change_page(q, *account,
                                              decl->must_change && decl->must_change(q), auth.get(),
                                              sessions.get());
              },
              decl->login_url),
          "password_change");
    r.add(
        "accounts/password_change/<str:token>/",
        [decl](http::Request& q) {
            // No login is required here; the token stands in for it. It is checked on every
            // request that reaches this handler, before the form is built, and handed over again
            // when the password is stored.
            const std::string token = q.params["token"];
            if (!decl->token_valid(token))
                throw http::HttpError(404, "This password change link is invalid or has expired.");
            return password_set_page(
                q, [&](const std::string& pw) { return decl->use_token(token, pw); },
                decl->login_url);
        },
        "password_change_token");
}

}  // namespace kestrane::framework::views
