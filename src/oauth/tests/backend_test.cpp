// The login backend and the token middleware against the test provider: which enterprise user
// a token gives (created, taken over from the directory, refused), which association decides
// group, flags and membership, the user-info fallback, refresh failures, and what the
// middleware does with each kind of request.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "domain/models.hpp"
#include "framework/http/session.hpp"
#include "oauth/backends.hpp"
#include "oauth_fixture.hpp"
#include "organization/auth.hpp"
#include "organization/tree.hpp"
#include "utils/logging.hpp"

namespace kestrane::oauth::testing {
namespace {

using json = nlohmann::json;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using organization::Membership;
using organization::UserRole;
namespace AUTH_TYPES = organization::AUTH_TYPES;
namespace http = kestrane::framework::http;

// Calls the backend and the middleware directly, without a web server. Tokens come from the test
// provider, and the outcome is read back from the user, membership and token tables.
class BackendTest : public OAuthDbTest {
  protected:
    void SetUp() override {
        OAuthDbTest::SetUp();
        if (IsSkipped()) return;
        make_provider();
        // Region lies directly under the root group and Site under Region, so the two differ in
        // depth, which the choice between associations depends on. Each has a role of its own.
        level1_ = group("Region", organization::ROOT_GROUP_ID);
        level2_ = group("Site", level1_.id);
        role1_ = role("Viewer", level1_.id);
        role2_ = role("Operator", level2_.id);
        // The backend wants a shared pointer, but handler_ already owns the object. The empty
        // deleter keeps it from being deleted twice, so the backend must not be used once handler_
        // has let go of it.
        backend_ = std::make_shared<OAuthAuthBackend>(
            std::shared_ptr<const OAuthTokenHandler>(handler_.get(), [](auto*) {}));
    }

    EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    UserRole role(const std::string& name, std::int64_t group_id) {
        UserRole r;
        r.name = name;
        r.group_id = group_id;
        fdb::save(r);
        return r;
    }
    // Writes the association straight to the database, without the REST API and its checks, so a
    // test can also store combinations such as an inactive admin association.
    OAuthGroupAssociation assoc(const std::string& name, std::int64_t group_id, bool admin,
                                std::optional<std::int64_t> role_id, bool active = true) {
        OAuthGroupAssociation a;
        a.oauth_group = name;
        a.group_id = group_id;
        a.isAdmin = admin;
        a.userRole_id = role_id;
        a.is_active = active;
        fdb::save(a);
        return a;
    }
    // A token of the provider for a user with these claims (subject, name, groups, ...).
    std::string token(json user) {
        // These are the claims of a token that is accepted as it stands: the audience is the
        // confidential client and the expiry lies an hour ahead. A test passes just what should
        // differ.
        json c = {{"sub", "subject-1"},
                  {"preferred_username", "alice"},
                  {"email", "alice@example.test"},
                  {"given_name", "Alice"},
                  {"family_name", "Liddell"},
                  {"groups", {"viewers"}},
                  {"aud", TestOidcProvider::kClient},
                  {"exp", now_seconds() + 3600}};
        // A member given by the test replaces the default of the same name. token({}) passes a
        // JSON null, not an object, so the defaults stay untouched.
        if (user.is_object()) c.update(user);
        // A claim set to null is taken out altogether: {"groups", nullptr} gives a token without
        // groups, not one with an empty value. erase() already returns the next position, so the
        // loop moves on by itself only where nothing was removed.
        for (auto it = c.begin(); it != c.end();) it = it->is_null() ? c.erase(it) : std::next(it);
        return provider_->mint(c);
    }
    // The first sign-in: the token is stored for its subject (as the callback does), then
    // checked.
    std::optional<EnterpriseUser> sign_in(const std::string& t) {
        // The stored row comes first because the check looks up the subject's tokens. Later
        // requests of the same subject can call authenticate_token directly, since the row is
        // there by then.
        EXPECT_TRUE(backend_->create_oauth_user(
            {{"access_token", t}, {"expires_at", now_seconds() + 3600}}));
        return backend_->authenticate_token(t);
    }
    std::vector<Membership> memberships(std::int64_t user_id) {
        return fdb::objects<Membership>().filter("user", fdb::Value(user_id)).all();
    }

    EnterpriseGroup level1_, level2_;
    UserRole role1_, role2_;
    std::shared_ptr<OAuthAuthBackend> backend_;
};

// Each case stores its associations and names their groups in the token in the same order, signs
// the same subject in, and compares the stored user and membership with the expected association.
TEST_P(BackendTest, BestAssociationDecidesGroupFlagsAndMembership) {
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, int, bool>> associations;  // name, level, admin
        const char* expected;
    };
    // The cases fit a walk in order where a later association replaces the pick if its group is
    // shallower, or if it is admin and the pick is not. Order therefore matters: Site as admin
    // followed by plain Region gives Region, while plain Region followed by Site as admin gives
    // Site.
    const std::vector<Case> cases = {
        {"shallower group beats an admin met earlier", {{"a", 2, true}, {"b", 1, false}}, "b"},
        {"an admin met later replaces a shallower pick", {{"a", 1, false}, {"b", 2, true}}, "b"},
        {"a shallower admin met first stays", {{"a", 1, true}, {"b", 2, true}}, "a"},
        {"admin beats non-admin at the same level", {{"a", 2, false}, {"b", 2, true}}, "b"},
        {"the first of equals", {{"a", 2, false}, {"b", 2, false}}, "a"},
    };
    for (const auto& c : cases) {
        // The associations of the previous case go, but the user and the membership stay, so each
        // case also tests the change from one result to the next.
        fdb::objects<OAuthGroupAssociation>().remove(true);
        std::map<std::string, OAuthGroupAssociation> by_name;
        json names = json::array();
        for (const auto& [name, level, admin] : c.associations) {
            const auto& g = level == 1 ? level1_ : level2_;
            const auto& r = level == 1 ? role1_ : role2_;
            by_name[name] = assoc(std::string("grp-") + name, g.id, admin, r.id);
            names.push_back(std::string("grp-") + name);
        }
        // A group that no association knows has to be passed over, not to spoil the sign-in.
        names.push_back("unmapped");
        auto user = sign_in(token({{"groups", names}}));
        ASSERT_TRUE(user) << c.what;
        const auto& want = by_name[c.expected];
        // The record is read back from the database, so the checks cover what was saved and not
        // just the object returned.
        auto stored = fdb::objects<EnterpriseUser>().get("id", fdb::Value(user->id));
        EXPECT_EQ(stored.group_id, want.group_id) << c.what;
        EXPECT_EQ(stored.is_superuser, want.isAdmin) << c.what;
        EXPECT_EQ(stored.authType, AUTH_TYPES::OAuth);
        auto ms = memberships(user->id);
        // A single membership after every case means that the one from the case before was
        // replaced, not added to.
        ASSERT_EQ(ms.size(), 1u) << c.what;
        EXPECT_EQ(ms[0].group_id, want.group_id);
        EXPECT_EQ(ms[0].userRole_id, *want.userRole_id);
    }
    // One user throughout, created at the first sign-in with the claims' names.
    auto users = fdb::objects<EnterpriseUser>().filter("username", fdb::Value("alice")).all();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].email, "alice@example.test");
    EXPECT_EQ(users[0].first_name, "Alice");
    EXPECT_EQ(users[0].last_name, "Liddell");
    // The password stays empty, so the record holds none for a local login.
    EXPECT_TRUE(users[0].password.empty());
}

// If the membership the association asks for exists, the user's memberships are left alone; if it
// does not, they are replaced as a whole.
TEST_P(BackendTest, MembershipsFollowTheAssociationWithoutHalfChanges) {
    assoc("viewers", level1_.id, false, role1_.id);
    auto user = sign_in(token({}));
    ASSERT_TRUE(user);
    // A membership the user holds besides the matching one stays.
    Membership extra;
    // The pair of Site and the Viewer role matches no association, so this stands for a membership
    // given by other means.
    extra.user_id = user->id;
    extra.group_id = level2_.id;
    extra.userRole_id = role1_.id;
    fdb::save(extra);
    ASSERT_TRUE(backend_->authenticate_token(token({})));
    EXPECT_EQ(memberships(user->id).size(), 2u);
    // The association moves: all old memberships go, the new one comes.
    auto a = fdb::objects<OAuthGroupAssociation>().get("oauth_group", fdb::Value("viewers"));
    a.group_id = level2_.id;
    a.userRole_id = role2_.id;
    fdb::save(a);
    ASSERT_TRUE(backend_->authenticate_token(token({})));
    auto ms = memberships(user->id);
    // Two memberships went in and one is left: the extra one goes as well once the matching one is
    // missing.
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].userRole_id, role2_.id);
    // No role: group and flags follow, and no membership is left.
    a.userRole_id.reset();
    fdb::save(a);
    auto again = backend_->authenticate_token(token({}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->group_id, level2_.id);
    EXPECT_TRUE(memberships(user->id).empty());
}

// One name meets in turn a local user, a directory user, a removed OAuth user and an OAuth user
// tied to another subject; the first and the last are refused.
TEST_P(BackendTest, WhichUserRecordATokenReaches) {
    assoc("viewers", level1_.id, false, role1_.id);

    // A local user whose name differs only in case is never taken over.
    EnterpriseUser local;
    // The type is left at its default, a local user. The token's name is "alice", so the two
    // differ in case alone.
    local.username = "Alice";
    fdb::save(local);
    EXPECT_FALSE(sign_in(token({})));

    // A directory user is: same row, now an OAuth user without directory associations.
    local.authType = AUTH_TYPES::Domain;
    // Removed and inactive as well, so that the takeover has to undo both and not just change the
    // type.
    local.removalDate = fdb::now();
    local.is_active = false;
    fdb::save(local);
    domain::DomainGroupEnterpriseGroup dga;
    {
        domain::Domain d;
        d.hostname = "dc.example.test";
        d.username = "svc";
        d.set_clearpassword("pw");
        fdb::save(d);
        domain::DomainGroup dg;
        dg.domain_id = d.id;
        dg.distinguishedName = "CN=x";
        fdb::save(dg);
        dga.domaingroup_id = dg.id;
        dga.group_id = level1_.id;
        fdb::save(dga);
        // The user gets a directory association first, so the later check that none is left has
        // something to show.
        domain::set_user_domain_associations(local.id, {dga.id});
    }
    auto migrated = sign_in(token({}));
    ASSERT_TRUE(migrated);
    // The same id means that the existing row was converted; a new user beside it would have
    // another.
    EXPECT_EQ(migrated->id, local.id);
    auto stored = fdb::objects<EnterpriseUser>().get("id", fdb::Value(local.id));
    EXPECT_EQ(stored.authType, AUTH_TYPES::OAuth);
    EXPECT_FALSE(stored.removalDate);
    EXPECT_TRUE(stored.is_active);
    EXPECT_TRUE(domain::user_domain_associations(local.id).empty());
    EXPECT_EQ(fdb::objects<OAuthUser>().get("oauth_subject", fdb::Value("subject-1")).user_id,
              local.id);

    // Removed again: the subject's next request restores the same user.
    stored.removalDate = fdb::now();
    // The date is set on an OAuth user this time, one already linked to the subject.
    fdb::save(stored);
    auto restored = backend_->authenticate_token(token({}));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->id, local.id);
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().get("id", fdb::Value(local.id)).removalDate);

    // Another subject with the user name of an OAuth user is refused.
    EXPECT_FALSE(sign_in(token({{"sub", "subject-2"}, {"preferred_username", "Alice"}})));
    // The refusal added no second row with this name.
    EXPECT_EQ(fdb::objects<EnterpriseUser>().filter("username", fdb::Value("Alice")).count(), 1);
}

// The user-info counts add up over the whole test: 0, then 1, then 2.
TEST_P(BackendTest, ClaimsAndTheUserInfoFallback) {
    assoc("viewers", level1_.id, false, role1_.id);
    // No preferred name: the e-mail address is the user name; nothing asked of the provider.
    auto by_mail = sign_in(token({{"preferred_username", ""}, {"sub", "subject-m"}}));
    ASSERT_TRUE(by_mail);
    EXPECT_EQ(by_mail->username, "alice@example.test");
    // An empty preferred name is treated as a missing one, but as the token has an address and
    // groups, the provider need not be asked.
    EXPECT_EQ(count("userinfo"), 0);

    // No groups in the token: one user-info call supplies them.
    provider_->control(
        "script",
        {{"user",
          {{"sub", "subject-g"}, {"preferred_username", "gina"}, {"groups", {"viewers"}}}}});
    auto by_info =
        sign_in(token({{"sub", "subject-g"}, {"preferred_username", "gina"}, {"groups", nullptr}}));
    // The null takes the groups claim out of the token, so the group that leads to the association
    // can only have come from the user-info answer.
    ASSERT_TRUE(by_info);
    EXPECT_EQ(by_info->username, "gina");
    EXPECT_EQ(count("userinfo"), 1);

    // Groups neither in the token nor in the answer: refused after that one call.
    provider_->control("script", {{"user", {{"sub", "subject-n"}, {"preferred_username", "nat"}}}});
    EXPECT_FALSE(
        sign_in(token({{"sub", "subject-n"}, {"preferred_username", "nat"}, {"groups", nullptr}})));
    EXPECT_EQ(count("userinfo"), 2);
    // Groups without any association: refused.
    EXPECT_FALSE(sign_in(token(
        {{"sub", "subject-x"}, {"preferred_username", "xavier"}, {"groups", {"strangers"}}})));
}

// A claim that breaks a rule ends the sign-in with an exception naming the claim, and no user is
// created. Values the record does take are stored exactly as received, and the log must stay one
// line per entry in either case.
TEST_P(BackendTest, ClaimsTheUserRecordDoesNotTakeRefuseTheSignInAndStoreNothing) {
    assoc("viewers", level1_.id, false, role1_.id);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    auto logger = utils::LOGGER_FACTORY().get_logger("oauth");
    // The sink goes onto a logger shared beyond this test, so it is removed again before the
    // captured lines are examined.
    logger->sinks().push_back(sink);
    struct Case {
        const char* what;
        json claims;
        const char* refused_claim;  // nullptr: accepted and stored as received
    };
    const std::string long_name(300, 'n');
    // The address with the NUL needs its length of 18, sixteen characters plus the NUL and one
    // more, or the string would end before the NUL. The accepted last name has 148 characters but
    // 151 bytes in UTF-8, so the limit of 150 counts characters.
    const Case cases[] = {
        {"a user name with a line break",
         {{"preferred_username", "eve\n[2026-01-01 00:00:00] info [audit] forged"}},
         "preferred_username"},
        {"a user name past the field's 255 characters",
         {{"preferred_username", long_name}},
         "preferred_username"},
        {"an e-mail address standing in for the user name, with a NUL",
         {{"preferred_username", ""}, {"email", std::string("eve@example.test\0x", 18)}},
         "preferred_username"},
        {"a first name with a carriage return",
         {{"given_name", "Eve\r\n[webservice] forged"}},
         "given_name"},
        {"a first name past 150 characters", {{"given_name", std::string(151, 'g')}}, "given_name"},
        {"a last name with a tab", {{"family_name", "Lid\tdell"}}, "family_name"},
        {"an e-mail address that is none", {{"email", "not an address"}}, "email"},
        {"a last name of 150 characters with a line separator is the REST API's to take",
         {{"family_name", std::string(145, 'f') + "\u2028x\u0085"}},
         nullptr},
        {"a user name of 255 characters", {{"preferred_username", std::string(255, 'u')}}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json claims = c.claims;
        // Every case gets a subject of its own, so it starts without a linked user. The line break
        // in it puts the subject itself to the test when it is logged.
        claims["sub"] = "subject-" + std::to_string(++n) + "\n[audit] forged subject";
        const auto users_before = fdb::objects<EnterpriseUser>().count();
        const std::string t = token(claims);
        // The token is stored even when a claim is bad; the refusal comes in the check that
        // follows.
        ASSERT_TRUE(backend_->create_oauth_user(
            {{"access_token", t}, {"expires_at", now_seconds() + 3600}}));
        if (c.refused_claim) {
            // These refusals throw, whereas other ones return an empty result. ADD_FAILURE marks
            // the test failed without leaving it, so the remaining cases still run.
            try {
                backend_->authenticate_token(t);
                ADD_FAILURE() << "signed in";
            } catch (const OAuthClaimRefused& e) {
                // For the address standing in for a user name the claim named is
                // preferred_username, the field it was meant to fill.
                EXPECT_THAT(e.what(), ::testing::HasSubstr(c.refused_claim));
                // The page shows the rule, never the value.
                EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("forged")));
            }
            EXPECT_EQ(fdb::objects<EnterpriseUser>().count(), users_before);
        } else {
            auto user = backend_->authenticate_token(t);
            ASSERT_TRUE(user);
            const json& all = claims;
            if (all.contains("family_name")) {
                EXPECT_EQ(user->last_name, all["family_name"].get<std::string>());
            }
            if (all.contains("preferred_username")) {
                EXPECT_EQ(user->username, all["preferred_username"].get<std::string>());
            }
            // The two accepted cases use different user names, alice and the one of 255 letters,
            // so each adds exactly one user.
            EXPECT_EQ(fdb::objects<EnterpriseUser>().count(), users_before + 1);
        }
    }
    // No value from the provider made a line of its own.
    const auto lines = sink->last_formatted();
    std::erase(logger->sinks(), sink);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        std::string body = line;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        // The line end added by the formatter was stripped above, so any break found now came from
        // a value. The explicit length of 3 keeps the NUL among the characters searched for.
        EXPECT_EQ(body.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << body;
        // The line separator was accepted in a last name, but it must not reach the log as it is.
        EXPECT_EQ(body.find("\u2028"), std::string::npos) << body;
    }
    bool refusal_logged = false;
    for (const auto& line : lines)
        refusal_logged =
            refusal_logged || line.find("refused for subject subject-1\\n[audit] forged subject") !=
                                  std::string::npos;
    // The positive side of the check: the subject does appear in the refusal, with its line break
    // written as a backslash and an n.
    EXPECT_TRUE(refusal_logged);
}

TEST_P(BackendTest, RefusalsOfInactiveAssociationsExpiredTokensAndBadTokens) {
    // The association would give admin rights and a role but is inactive, so it must not let
    // anyone in.
    assoc("viewers", level1_.id, true, role1_.id, false);
    EXPECT_FALSE(sign_in(token({})));
    auto u = fdb::objects<EnterpriseUser>().get("username", fdb::Value("alice"));
    // The refused sign-in still leaves a user record, but an inactive one.
    EXPECT_FALSE(u.is_active);

    fdb::objects<OAuthGroupAssociation>().update({{"is_active", fdb::Value(true)}});
    const std::string t = token({});
    ASSERT_TRUE(backend_->authenticate_token(t));
    // The stored token expires in 30 s and its refresh token is not the provider's: refused.
    auto row = fdb::objects<OAuthUser>().get("oauth_subject", fdb::Value("subject-1"));
    // The token itself is good for an hour, so the refusal can only come from the stored expiry
    // and the failed refresh.
    row.update_token_data({{"refresh_token", "unknown"}, {"expires_at", now_seconds() + 30}});
    EXPECT_FALSE(backend_->authenticate_token(t));
    // A refresh token the provider knows renews the stored token, and the login goes on.
    row.update_token_data(
        {{"refresh_token", provider_->control("refresh_token")["refresh_token"]}});
    // Just the refresh token was replaced, so the stored expiry is still near and this call has to
    // renew it. Afterwards the stored token no longer counts as due within 60 seconds.
    EXPECT_TRUE(backend_->authenticate_token(t));
    EXPECT_FALSE(fdb::objects<OAuthUser>()
                     .get("oauth_subject", fdb::Value("subject-1"))
                     .should_refresh_token(60, clock_));

    EXPECT_FALSE(backend_->authenticate_token(""));
    EXPECT_FALSE(backend_->authenticate_token("not.a.token"));
    // The provider minted this token with otherwise good claims, so the foreign audience alone
    // gets it refused.
    EXPECT_FALSE(backend_->authenticate_token(token({{"aud", "other"}})));
}

// First every kind of requester passes while the token is good; then the stored token is made to
// fail, and the answer depends on whether a script or a page is asking.
TEST_P(BackendTest, MiddlewareRechecksOnlyOAuthUsers) {
    assoc("viewers", level1_.id, false, role1_.id);
    auto oauth_user = sign_in(token({}));
    ASSERT_TRUE(oauth_user);
    EnterpriseUser local;
    local.username = "local";
    fdb::save(local);

    auto mw = OAuthTokenMiddleware(backend_);
    int passed = 0;
    // Stands for the rest of the application. The counter tells whether a request got past the
    // middleware.
    http::Next next = [&](http::Request&) {
        ++passed;
        return http::Response::text("ok");
    };
    auto request = [](std::optional<EnterpriseUser> u, std::map<std::string, std::string> h) {
        http::Request r;
        r.method = "GET";
        r.path = "/servers/";
        r.headers = std::move(h);
        // The session starts with one entry, so empty() later tells whether the middleware cleared
        // it.
        r.session = std::make_shared<http::Session>("k", json{{"_auth_user_id", "1"}});
        if (u) r.user = organization::to_auth_user(*u);
        return r;
    };
    // Two ways to recognise a script's request: the header that script libraries set, and the
    // fetch metadata that browsers send themselves.
    const std::map<std::string, std::string> xhr = {{"x-requested-with", "XMLHttpRequest"}};
    const std::map<std::string, std::string> fetch = {{"sec-fetch-dest", "empty"},
                                                      {"sec-fetch-mode", "same-origin"}};

    for (auto u :
         {std::optional<EnterpriseUser>(), std::optional<EnterpriseUser>(local), oauth_user}) {
        auto r = request(u, xhr);
        EXPECT_EQ(mw(r, next).status, 200);
        EXPECT_FALSE(r.session->empty());
    }
    EXPECT_EQ(passed, 3);

    // The stored token no longer checks (the provider's keys are gone from the stored set).
    auto p = stored_provider();
    provider_->control("script", {{"discovery_omit", {"jwks_uri"}}});
    // Without a refresh time the discovery document is read again at the next use, now without the
    // address of the keys. With the time left in place, the stored documents could go on serving
    // the check.
    p.openid_config_last_refreshed.reset();
    p.save({"openid_config_last_refreshed"});
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
    };
    // The last case shows that an empty destination does not suffice: in navigate mode the request
    // still counts as a page and is redirected.
    for (const auto& c :
         std::vector<Case>{{xhr, 401},
                           {fetch, 401},
                           {{}, 302},
                           {{{"sec-fetch-dest", "empty"}, {"sec-fetch-mode", "navigate"}}, 302}}) {
        auto r = request(oauth_user, c.headers);
        auto resp = mw(r, next);
        EXPECT_EQ(resp.status, c.status);
        // A script would follow a redirect unnoticed and receive the login page as its data, so it
        // gets a 401 with the address in the body and can send the browser there itself.
        if (c.status == 401)
            EXPECT_EQ(json::parse(resp.body), json({{"redirect", "/accounts/login/"}}));
        else
            EXPECT_EQ(resp.header("Location"), "/accounts/login/");
        // The failed check signs the user out: the request carries no user any more, and the
        // session has lost its entry.
        EXPECT_FALSE(r.user);
        EXPECT_TRUE(r.session->empty());
    }
    // Still 3 from the first loop, so none of the four refused requests reached the application.
    EXPECT_EQ(passed, 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, BackendTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::oauth::testing
