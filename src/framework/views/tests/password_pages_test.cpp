// The forced password change: which requests it holds on the change page, and the API's refusal.
#include "framework/views/password_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/rest/viewsets.hpp"

namespace kestrane::framework::views {
namespace {

// Without a user name `r.user` stays unset, which makes the request anonymous. The id is the same
// for everyone, as the predicate below looks at the name alone.
http::Request request(const std::string& path, std::optional<std::string> user) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    if (user) r.user = http::AuthUser{.id = "1", .username = *user};
    return r;
}

// Only "held" must change the password.
bool must_change(const http::Request& r) {
    return r.user && r.user->username == "held";
}

TEST(ForcedPasswordChange, HoldsPagesButNotTheWayOut) {
    auto mw = forced_password_change(must_change);
    // The body "page" proves that the middleware passed the request on instead of answering it.
    const http::Next page = [](http::Request&) { return http::Response::text("page"); };
    struct Case {
        std::string path;
        std::optional<std::string> user;
        bool held;
    } cases[] = {
        {"/organization/groups/", "held", true},
        {"/", "held", true},
        {"/accounts/login/", "held", true},
        {"/staticfiles/", "held", true},
        {"/accounts/password_change/", "held", false},
        {"/accounts/password_change/abc/", "held", false},
        {"/accounts/logout/", "held", false},
        {"/static/vendor/htmx.min.js", "held", false},
        {"/api/organization/users/", "held", false},
        {"/organization/groups/", "free", false},
        {"/organization/groups/", std::nullopt, false},
    };
    // The table pairs near misses: "/static/vendor/htmx.min.js" passes while "/staticfiles/" is
    // redirected, and the login page is held although logout is not. The last two rows repeat a
    // held path with a user who is free and with none.
    for (const auto& c : cases) {
        auto r = request(c.path, c.user);
        auto out = mw(r, page);
        if (c.held) {
            EXPECT_EQ(out.status, 302) << c.path;
            EXPECT_EQ(out.header("location"), "/accounts/password_change/") << c.path;
        } else {
            EXPECT_EQ(out.body, "page") << c.path << " " << c.user.value_or("anonymous");
        }
    }
    // Another change page: held there, and its own address is the way out.
    auto elsewhere = forced_password_change(must_change, "/me/password/");
    // With another `change_url`, the redirect target and the exempt path must move together;
    // otherwise the user would be sent to a page that redirects again.
    auto r = request("/organization/groups/", "held");
    EXPECT_EQ(elsewhere(r, page).header("location"), "/me/password/");
    r = request("/me/password/", "held");
    EXPECT_EQ(elsewhere(r, page).body, "page");
}

TEST(ForcedPasswordChange, ApiRefusesWithTheChangePage) {
    auto refuse = forced_password_change_refusal(must_change);
    auto held = request("/api/organization/users/", "held");
    // Caught by hand rather than with a throw macro, because the status and the text are both
    // checked. The failure line is reached only if nothing was thrown.
    try {
        refuse(held);
        ADD_FAILURE() << "not refused";
    } catch (const rest::ApiError& e) {
        EXPECT_EQ(e.status(), 403);
        // The expected text ends in "/." because the sentence's full stop follows the address
        // directly.
        EXPECT_EQ(e.body().value("detail", ""),
                  "Your password must be changed before the API can be used. Change it at "
                  "/accounts/password_change/.");
    }
    // The same path with a free user and with no user shows that the refusal depends on the
    // predicate, not on the address.
    for (auto user : {std::optional<std::string>("free"), std::optional<std::string>()}) {
        auto r = request("/api/organization/users/", user);
        EXPECT_NO_THROW(refuse(r)) << user.value_or("anonymous");
    }
}

}  // namespace
}  // namespace kestrane::framework::views
