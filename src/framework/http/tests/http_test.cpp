#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/http/session.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

using namespace kestrane::framework;
using namespace kestrane::framework::http;
using namespace kestrane::framework::http::testing;

// ---------------------------------------------------------------------------------------------
// Routing without a server

TEST(Router, ResolveAndReverse) {
    // Routes are written without the leading slash that resolve expects and reverse puts back, so
    // the empty pattern is "/".
    Router r;
    auto h = [](Request&) { return Response::text("x"); };
    r.add("", h, "dashboard");
    r.add("server/<slug:slug>/", h, "serverdetail");
    r.add("cameraevent/<int:pk>", h, "cameraeventdetail");
    r.add("user/<uuid:id>/", h, "userdetail");
    // The path converter may take slashes, and the literal ".txt" after it is cut off the value:
    // "/files/a/b/c.txt" yields "a/b/c".
    r.add("files/<path:rest>.txt", h, "files");
    // With no converter named, a parameter takes one segment, spaces included but no slash. This
    // is why "/tag/a/b/" finds nothing below and reversing with "a/b" throws.
    r.add("tag/<name>/", h, "tag");
    Router sub;
    sub.add("status/", h, "status");
    // The prefix goes before the included paths, and the third argument goes before their names
    // with a colon: "status" is reached as "webservice:status".
    r.include("webservice/", sub, "webservice");

    struct Case {
        const char* path;
        const char* route;  // nullptr: no match
        const char* param;
        const char* value;
    } cases[] = {
        {"/", "dashboard", nullptr, nullptr},
        {"/server/abc-1_2/", "serverdetail", "slug", "abc-1_2"},
        {"/server/a.b/", nullptr, nullptr, nullptr},
        {"/server/abc", nullptr, nullptr, nullptr},
        {"/cameraevent/42", "cameraeventdetail", "pk", "42"},
        {"/cameraevent/4x", nullptr, nullptr, nullptr},
        {"/user/123e4567-e89b-12d3-a456-426614174000/", "userdetail", "id",
         "123e4567-e89b-12d3-a456-426614174000"},
        {"/user/123e4567/", nullptr, nullptr, nullptr},
        {"/files/a/b/c.txt", "files", "rest", "a/b/c"},
        {"/tag/hello world/", "tag", "name", "hello world"},
        {"/tag/a/b/", nullptr, nullptr, nullptr},
        {"/webservice/status/", "webservice:status", nullptr, nullptr},
        {"/nothing/", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto m = r.resolve(c.path);
        if (!c.route) {
            EXPECT_FALSE(m) << c.path;
            // The match is empty here, so the checks below, which read through it, must be
            // skipped.
            continue;
        }
        // ASSERT rather than EXPECT: going on without a match would dereference an empty result.
        ASSERT_TRUE(m) << c.path;
        EXPECT_EQ(m->route->name, c.route) << c.path;
        if (c.param) {
            EXPECT_EQ(m->params.at(c.param), c.value) << c.path;
        }
    }

    // Reversing fills the pattern from positional values or, in the third argument, from named
    // ones. In "a b?&" the space and the question mark are escaped, as the latter would start the
    // query, while "&" may stand in a path as it is.
    EXPECT_EQ(r.reverse("dashboard"), "/");
    EXPECT_EQ(r.reverse("serverdetail", {"rec-1"}), "/server/rec-1/");
    EXPECT_EQ(r.reverse("serverdetail", {}, {{"slug", "rec-2"}}), "/server/rec-2/");
    EXPECT_EQ(r.reverse("tag", {"a b?&"}), "/tag/a%20b%3F&/");
    EXPECT_EQ(r.reverse("files", {"x/y"}), "/files/x/y.txt");
    EXPECT_EQ(r.reverse("webservice:status"), "/webservice/status/");
    // Wrong name, wrong count, or a value the converter refuses: no match.
    EXPECT_THROW(r.reverse("nosuch"), NoReverseMatch);
    // The pattern needs a slug and gets no value.
    EXPECT_THROW(r.reverse("serverdetail"), NoReverseMatch);
    EXPECT_THROW(r.reverse("cameraeventdetail", {"abc"}), NoReverseMatch);
    EXPECT_THROW(r.reverse("tag", {"a/b"}), NoReverseMatch);
    // Bad patterns are refused when they are added, not at the first request. "float" is no known
    // converter, and a path parameter may not be followed by another parameter, although a literal
    // such as ".txt" may follow it.
    EXPECT_THROW(r.add("bad/<float:x>/", h), std::invalid_argument);
    EXPECT_THROW(r.add("bad/<path:a>/<b>", h), std::invalid_argument);
}

TEST(Helpers, LogTextKeepsOutsideTextOnOneLine) {
    struct Case {
        const char* what;
        // A std::string, not a char pointer, so that the NUL case can carry its length of 3; a C
        // string would end after the "a".
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "alice", "alice"},
        {"line feed and carriage return", "a\r\n[audit] forged", "a\\r\\n[audit] forged"},
        {"tab and backslash", "a\tb\\c", "a\\tb\\\\c"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"other C0 controls and DEL", "\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {"next line (U+0085)", "a\u0085[audit] forged", "a\\u0085[audit] forged"},
        {"line separator (U+2028)", "a\u2028b", "a\\u2028b"},
        {"paragraph separator (U+2029)", "a\u2029b", "a\\u2029b"},
        {"other C1 controls", "\u0080\u009b", "\\u0080\\u009b"},
        {"letters and signs outside ASCII stay", "J\u00f6rg \u20ac \u2027 \U0001f600",
         "J\u00f6rg \u20ac \u2027 \U0001f600"},
        {"a stray NEL byte (Latin-1)", "a\x85z", "a\\x85z"},
        {"a lone continuation byte", "\x80", "\\x80"},
        {"a sequence cut short at the end", "ab\xe2\x80", "ab\\xe2\\x80"},
        {"an overlong form of a line feed", "\xc0\x8a", "\\xc0\\x8a"},
        {"an encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past the last code point", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(log_text(c.in), c.out);
    }
    // What the escaping makes is taken as it is: escaping twice only doubles the backslashes.
    EXPECT_EQ(log_text(log_text("a\u2028b")), "a\\\\u2028b");
    // A database error that quotes an outside value is one line too.
    EXPECT_EQ(redact_error("disk\u2028full").find("\u2028"), std::string::npos);
}

// Both helpers judge text sent by the client. A redirect target must be a path on this site,
// otherwise the fallback "/" is returned; a Host value must match the allowed list once its port
// is taken off.
TEST(Helpers, SafeRedirectAndAllowedHosts) {
    // "//evil.example/" has no scheme but still names another host, and browsers read a backslash
    // as a slash, so "/\" amounts to the same. The relative "servers/" is refused as well.
    struct R {
        const char* in;
        const char* out;
    } redirects[] = {{"/servers/?page=2", "/servers/?page=2"},
                     {"https://evil.example/", "/"},
                     {"//evil.example/", "/"},
                     {"/\\evil.example", "/"},
                     {"javascript:alert(1)", "/"},
                     {"", "/"},
                     {"servers/", "/"}};
    for (const auto& c : redirects) EXPECT_EQ(safe_redirect_target(c.in, "/"), c.out) << c.in;

    // A leading dot admits the domain itself and its subdomains. "evilcorp.example" ends in the
    // same letters but not at a dot, so it must fail. The IPv6 entry keeps its brackets, which
    // separate the address from a port.
    const std::vector<std::string> allowed = {"localhost", "127.0.0.1", "[::1]", ".corp.example"};
    struct H {
        const char* host;
        bool ok;
    } hosts[] = {{"localhost", true},
                 {"localhost:8080", true},
                 {"LOCALHOST", true},
                 {"127.0.0.1:1", true},
                 {"[::1]:443", true},
                 {"corp.example", true},
                 {"a.corp.example", true},
                 {"evilcorp.example", false},
                 {"evil.example", false},
                 {"localhost:80x", false},
                 {"", false},
                 {"local host", false},
                 {"localhost@evil", false},
                 {"[::1]x", false}};
    for (const auto& c : hosts) EXPECT_EQ(host_allowed(c.host, allowed), c.ok) << c.host;
}

// ---------------------------------------------------------------------------------------------
// Over loopback HTTP

namespace {

// Knows two users who share one password: "admin", who passes the superuser guard, and "bob", who
// does not.
class TestBackend : public AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<AuthUser> authenticate(Request&, const std::string& u,
                                         const std::string& p) override {
        if (p != "secret") return std::nullopt;
        // An unknown name with the right password fails too, since get_user then returns nothing.
        return get_user(u);
    }
    std::optional<AuthUser> get_user(const std::string& id) override {
        if (id == "admin") return AuthUser{"admin", "admin", true, true, true, {}, {}};
        if (id == "bob") return AuthUser{"bob", "bob", false, false, true, {}, {}};
        return std::nullopt;
    }
};

// A small complete site behind a real server. The handlers capture this, so the fixture must
// outlive the serving of requests; TearDown stops the server before any member is destroyed.
class WebApp : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("templates/error.html", "<h1>{{ title }}</h1><p>{{ message }}</p>");
        // Prints the pending messages and the user name. The template marks nothing as safe
        // itself, so escaping in the output depends on the engine and on the message's own tags.
        dir_.write(
            "templates/home.html",
            "{% for m in messages %}<li class=\"{{ m.tags }}\">{{ m.message }}</li>{% endfor %}"
            "user={{ user.username }}");
        dir_.write("templates/form.html",
                   "<form method=\"post\">{% csrf_token %}<input name=\"name\"></form>");
        dir_.write("static/app.css", "body{}");
        dir_.write("static/.hidden", "no");
        // Lies beside the static folder, not in it. StaticFilesStayInsideTheirFolder searches the
        // answers for its content, "secret".
        dir_.write("outside.txt", "secret");

        auto engine = std::make_shared<templates::Engine>(
            templates::EngineOptions{.dirs = {dir_.path() / "templates"}});
        app_ = std::make_unique<Application>(AppOptions{}, quiet_logger(), engine);
        store_ = std::make_shared<SqlSessionStore>(
            per_thread_provider("sqlite3://db=" + (dir_.path() / "s.db").string()));
        // The table must exist before the first request, because the session middleware works on
        // this store.
        store_->create_table();
        auto auth = std::make_shared<Authenticator>();
        auth->add_backend(std::make_shared<TestBackend>());
        auth_ = auth;

        // The tests lean on each of these: RoutingOverHttp on the security headers, the counter on
        // sessions, ErrorPages on the exception handler, CsrfRefusesAndAccepts on the token check,
        // and the guarded pages on authentication.
        app_->use(security_headers_middleware());
        app_->use(session_middleware(store_));
        app_->use(exception_middleware(quiet_logger()));
        app_->use(csrf_middleware());
        app_->use(authentication_middleware(auth_));

        Router& r = app_->router();
        r.add(
            "", [this](Request& req) { return app_->render(req, "home.html"); }, "home");
        r.add(
            "form/",
            [this](Request& req) {
                // Both outcomes of a POST end in a redirect to the home page, so the messages set
                // here have to last until the next request. The three on success cover plain text,
                // markup to be escaped, and markup let through by the "safe" tag.
                if (req.method == "POST") {
                    std::string name = req.POST.get_or("name", "");
                    if (name.empty()) {
                        error(req, "Name is required");
                    } else {
                        success(req, "Saved " + name);
                        warning(req, "<b>careful</b>");
                        success(req, "<a href=\"/x/\">undo</a>", "safe");
                    }
                    return Response::redirect(app_->reverse("home"));
                }
                return app_->render(req, "form.html");
            },
            "form");
        r.add(
            "api/ping/",
            [](Request&) {
                // The exemption lets a POST through without a token, which the end of
                // CsrfRefusesAndAccepts checks.
                return Response::json({{"ok", true}});
            },
            "ping", RouteOptions{.csrf_exempt = true});
        r.add(
            "counter/",
            [](Request& req) {
                // The number returned shows which session was used: "1" means a fresh one, and a
                // higher number means the earlier data was found.
                int n = req.session->get("n", 0).get<int>() + 1;
                req.session->set("n", n);
                return Response::text(std::to_string(n));
            },
            "counter");
        r.add(
            "server/<slug:slug>/",
            [this](Request& req) {
                // Feeds the slug taken from the URL back into reverse, so the body must equal the
                // requested path.
                return Response::text(app_->reverse("server", {req.params["slug"]}));
            },
            "server");
        r.add("admin/", super_required([](Request&) { return Response::text("admin area"); }),
              "admin");
        r.add("mine/", login_required([](Request& req) {
                  return Response::text("hello " + req.user->username);
              }),
              "mine");
        r.add(
            "accounts/login/",
            [this](Request& req) {
                if (req.method != "POST") return Response::text("login page");
                auto u = auth_->authenticate(req, req.POST.get_or("username", ""),
                                             req.POST.get_or("password", ""));
                // A failed login answers 200, so a 302 from this route means that the login
                // worked.
                if (!u) return Response::text("bad credentials", 200);
                login(req, u->first, u->second);
                return Response::redirect(safe_redirect_target(req.GET.get_or("next", ""), "/"));
            },
            "login");
        r.add(
            "accounts/logout/",
            [](Request& req) {
                logout(req);
                return Response::redirect("/");
            },
            "logout");
        // MessageText "kaputt" stands for internal detail; ErrorPages checks that it stays out of
        // the 500 page.
        r.add(
            "boom/", [](Request&) -> Response { throw std::runtime_error("kaputt"); }, "boom");
        // In contrast to "boom/", this exception gives a 404 and its text is shown to the user.
        r.add(
            "row/",
            [](Request&) -> Response {
                throw ObjectNotFound("No Server matches the given query.");
            },
            "row");
        r.add(
            "upload/",
            [](Request& req) {
                // Lists the files first and then the fields, whatever their order in the body: a
                // form with note=hi followed by a 3-byte a.txt gives "file:a.txt:3;note=hi;". The
                // route is exempt from the token check, so a bad body is answered for what is
                // wrong with it and not with 403.
                std::string out;
                for (const auto& f : req.FILES)
                    out += f.field_name + ":" + f.file_name + ":" + std::to_string(f.data.size()) +
                           ";";
                for (const auto& [k, v] : req.POST.items()) out += k + "=" + v + ";";
                return Response::text(out);
            },
            "upload", RouteOptions{.csrf_exempt = true});
        r.add("static/<path:path>", static_files(dir_.path() / "static"), "static");

        // No port is set here; client() and the raw requests ask the server for it after the
        // start.
        ServerOptions so;
        so.address = "127.0.0.1";
        server_ = std::make_unique<HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    void TearDown() override { server_->stop(); }

    // Each call returns a client without cookies, in effect a new browser.
    Client client() { return Client("127.0.0.1", server_->port()); }

    // Logs `who` in through the form and returns the client.
    Client logged_in(const std::string& who) {
        Client c = client();
        c.get("/form/");  // picks up the CSRF cookie
        // The token must come from a page fetched with the same client, as it is checked against
        // that client's cookie.
        std::string token = csrf_field(c.get("/form/").body);
        auto r = c.post("/accounts/login/",
                        "username=" + who + "&password=secret&csrfmiddlewaretoken=" + token);
        // Wrong credentials would answer 200, so this also confirms that the client is logged in.
        EXPECT_EQ(r.status, 302);
        return c;
    }

    // Members are destroyed in reverse order. The folder comes first here so that it goes last,
    // after the server, the store and the application that use files in it.
    TempDir dir_;
    std::unique_ptr<Application> app_;
    std::shared_ptr<SqlSessionStore> store_;
    std::shared_ptr<const Authenticator> auth_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace

TEST_F(WebApp, RoutingOverHttp) {
    Client c = client();
    EXPECT_EQ(c.get("/server/rec-7/").body, "/server/rec-7/");
    auto nf = c.get("/no/such/page/");
    EXPECT_EQ(nf.status, 404);
    EXPECT_NE(nf.body.find("The page you were looking for was not found."), std::string::npos);
    // The route is "counter/". A path lacking only the final slash is redirected to the full one,
    // and the query must survive the redirect.
    auto slash = c.get("/counter?x=1");
    EXPECT_EQ(slash.status, 301);
    EXPECT_EQ(slash.header("location"), "/counter/?x=1");
    auto headers = c.get("/");
    EXPECT_EQ(headers.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(headers.header("x-frame-options"), "DENY");
    EXPECT_EQ(headers.header("referrer-policy"), "same-origin");
}

// The counter is the probe: it goes 1, 2, 3 while the cookie is honoured and starts again at 1
// when it is not.
TEST_F(WebApp, SessionsPersistAndBadCookiesStartAfresh) {
    Client c = client();
    EXPECT_EQ(c.get("/counter/").body, "1");
    EXPECT_EQ(c.get("/counter/").body, "2");
    const std::string key = c.cookies().at("sessionid");
    EXPECT_TRUE(store_->exists(key));
    EXPECT_EQ(c.get("/counter/").body, "3");

    // Unknown, malformed or hostile cookie values never fail the request: the session is new.
    for (const char* bad : {"nosuchsessionkeyatall0000000000", "\"quoted\"", "../../etc/passwd",
                            "x", "AAAA%00", "'; DROP TABLE kn_session;--"}) {
        // The first value has the form of a key but no row; the others already fail
        // valid_session_key through a quote, a dot, a capital or their length. Both kinds must end
        // in the same way.
        Client other = client();
        other.cookies()["sessionid"] = bad;
        auto r = other.get("/counter/");
        EXPECT_EQ(r.status, 200) << bad;
        EXPECT_EQ(r.body, "1") << bad;
        // The new session gets a key of the server's making. Taking over the client's value would
        // let someone plant a key known in advance.
        EXPECT_NE(other.cookies().at("sessionid"), bad);
    }
    // A garbled Cookie header is skipped, not refused.
    std::string raw = raw_request(server_->port(),
                                  "GET /counter/ HTTP/1.1\r\nHost: localhost\r\nCookie: ;;==; "
                                  "sessionid; a=\"b\r\nConnection: close\r\n\r\n");
    // Sent raw because the broken header has to arrive exactly as written, with stray separators,
    // a bare name and an unclosed quote.
    EXPECT_EQ(status_of(raw), 200);
    EXPECT_NE(raw.find("HttpOnly"), std::string::npos);
    // The first client's session has lived through all the bad requests: 4 follows 3.
    EXPECT_EQ(c.get("/counter/").body, "4");
}

TEST_F(WebApp, CsrfRefusesAndAccepts) {
    Client c = client();
    std::string token = csrf_field(c.get("/form/").body);
    // An empty token would turn the refusals below into passes for the wrong reason, so the test
    // stops here.
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(c.cookies().count("csrftoken"));
    // Masked tokens differ per page but all carry the same secret.
    std::string token2 = csrf_field(c.get("/form/").body);
    EXPECT_NE(token, token2);

    // A request needs both the cookie and a token that fits it. The rows take one away or spoil it
    // at a time, then pass with a form token, with a second token from the same cookie, and with
    // the token in a header.
    struct Case {
        const char* what;
        std::string body;
        std::map<std::string, std::string> headers;
        bool with_cookie;
        int status;
    } cases[] = {
        {"no token", "name=a", {}, true, 403},
        {"wrong token", "name=a&csrfmiddlewaretoken=" + std::string(64, 'a'), {}, true, 403},
        {"garbage token", "name=a&csrfmiddlewaretoken=%3Cscript%3E", {}, true, 403},
        {"no cookie", "name=a&csrfmiddlewaretoken=" + token, {}, false, 403},
        {"foreign origin",
         "name=a&csrfmiddlewaretoken=" + token,
         {{"Origin", "http://evil.example"}},
         true,
         403},
        {"form token", "name=a&csrfmiddlewaretoken=" + token, {}, true, 302},
        {"second token",
         "name=a&csrfmiddlewaretoken=" + token2,
         {{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}},
         true,
         302},
        {"header token", "name=a", {{"X-CSRFToken", token}}, true, 302},
    };
    for (const auto& k : cases) {
        Client p = client();
        // Only the CSRF cookie is copied, so the token is shown to depend on it and not on the
        // session cookie, which stays behind.
        if (k.with_cookie) p.cookies()["csrftoken"] = c.cookies().at("csrftoken");
        auto r = p.post("/form/", k.body, "application/x-www-form-urlencoded", k.headers);
        // 302 is the form handler's own redirect and proves that the request got past the check.
        EXPECT_EQ(r.status, k.status) << k.what;
        if (k.status == 403) {
            // The text ties the refusal to this check, so a 403 for some other reason would not
            // pass.
            EXPECT_NE(r.body.find("CSRF verification failed"), std::string::npos) << k.what;
        }
    }
    // Exempt routes (other authentication) and safe methods pass without a token.
    EXPECT_EQ(client().post("/api/ping/", "").status, 200);
}

// The tokens' random text is drawn ahead for each thread: a forked process must not hand out
// the bytes its parent hands out next.
TEST(CsrfTokens, AForkedProcessDrawsItsOwnRandomText) {
    // Each call uses a new Request, so nothing carries over from one token to the next through the
    // request itself.
    auto token = [] {
        Request r;
        return get_csrf_token(r);
    };
    // The parent must draw before the fork. Only then is there text drawn ahead for the child to
    // inherit, and a repeat to detect.
    const std::string first = token();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_NE(token(), first);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports only through the pipe and its exit code. A failing ASSERT here would
    // return into the test runner and carry on with the remaining tests in a second process.
    if (child == 0) {
        const std::string t = token();
        const auto n = write(fds[1], t.data(), t.size());
        // _exit skips the exit handlers and the flushing of output buffers copied from the parent,
        // which would otherwise be written twice.
        _exit(n == static_cast<ssize_t>(t.size()) ? 0 : 1);
    }
    // With the parent's write end still open, read would not see the end of the data if the child
    // died early, and the loop below would wait forever.
    close(fds[1]);
    const std::string mine = token();
    std::string theirs(64, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for. The loop ends at 64 bytes, at the end of the
    // data or on an error, and the check of got tells these apart.
    while (got < theirs.size()) {
        const auto n = read(fds[0], theirs.data() + got, theirs.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    // Collects the child, so no zombie is left, and shows whether its write was complete.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, theirs.size());
    EXPECT_NE(theirs, mine);
    // Neither half (the salt, the masked secret) repeats.
    EXPECT_NE(theirs.substr(0, 32), mine.substr(0, 32));
    // Comparing the whole tokens is not enough: they would differ even if just one of the
    // 32-character halves did.
    EXPECT_NE(theirs.substr(32), mine.substr(32));
}

TEST_F(WebApp, MessagesSurviveOneRedirect) {
    Client c = client();
    std::string token = csrf_field(c.get("/form/").body);
    // The name decodes to "<i>Ann", so the message contains user markup that has to come out
    // escaped.
    auto r = c.post("/form/", "name=%3Ci%3EAnn&csrfmiddlewaretoken=" + token);
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/");
    auto page = c.get("/");
    // The three messages keep their order of creation in the session but are looked up one by one
    // here. The name and the "<b>" text are escaped; the third shows its link as markup and has
    // "safe" before its level in the class.
    EXPECT_NE(page.body.find("<li class=\"success\">Saved &lt;i&gt;Ann</li>"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("<li class=\"warning\">&lt;b&gt;careful&lt;/b&gt;</li>"),
              std::string::npos);
    EXPECT_NE(page.body.find("<li class=\"safe success\"><a href=\"/x/\">undo</a></li>"),
              std::string::npos);
    // Shown once only.
    EXPECT_EQ(c.get("/").body.find("Saved"), std::string::npos);
    // Errors too.
    c.post("/form/", "name=&csrfmiddlewaretoken=" + token);
    // The empty name takes the other branch of the handler. The token fetched at the start is
    // still accepted for this second post.
    EXPECT_NE(c.get("/").body.find("<li class=\"error\">Name is required</li>"), std::string::npos);
}

TEST_F(WebApp, LoginGuardsAndSessionKeyRotation) {
    Client anon = client();
    auto r = anon.get("/admin/?tab=1");
    EXPECT_EQ(r.status, 302);
    // The whole target, query included, becomes one parameter value, so its "?" and "=" are
    // escaped as %3F and %3D. Left bare, they could be read as part of the login page's own query.
    EXPECT_EQ(r.header("location"), "/accounts/login/?next=/admin/%3Ftab%3D1");
    EXPECT_EQ(anon.get("/mine/").status, 302);

    Client pre = client();
    // Starts a stored session before the login, so there is an old key to replace and a counter of
    // 1 to carry over.
    pre.get("/counter/");
    const std::string before = pre.cookies().at("sessionid");
    std::string token = csrf_field(pre.get("/form/").body);
    auto li = pre.post("/accounts/login/?next=/mine/",
                       "username=bob&password=secret&csrfmiddlewaretoken=" + token);
    EXPECT_EQ(li.header("location"), "/mine/");
    EXPECT_NE(pre.cookies().at("sessionid"), before) << "login must not keep a key known before it";
    // A new cookie alone would not do: the old row must be gone too, or the earlier key would
    // still open a session.
    EXPECT_FALSE(store_->exists(before));
    EXPECT_EQ(pre.get("/mine/").body, "hello bob");
    EXPECT_EQ(pre.get("/admin/").status, 302) << "a plain user is no superuser";
    // The pre-login session data carries over to the new key.
    EXPECT_EQ(pre.get("/counter/").body, "2");
    // An off-site next address is not followed.
    Client off = client();
    // A new client again, so this login does not build on the session of "bob".
    std::string t2 = csrf_field(off.get("/form/").body);
    EXPECT_EQ(off.post("/accounts/login/?next=//evil.example/",
                       "username=bob&password=secret&csrfmiddlewaretoken=" + t2)
                  .header("location"),
              "/");

    Client admin = logged_in("admin");
    EXPECT_EQ(admin.get("/admin/").body, "admin area");
    EXPECT_NE(admin.get("/").body.find("user=admin"), std::string::npos);
    // Logout is a POST to a route without exemption, so it needs a token as well.
    std::string t3 = csrf_field(admin.get("/form/").body);
    admin.post("/accounts/logout/", "csrfmiddlewaretoken=" + t3);
    // The client keeps its cookies, so the redirect shows that the login ended on the server.
    EXPECT_EQ(admin.get("/admin/").status, 302);
}

TEST_F(WebApp, ErrorPages) {
    Client c = client();
    auto boom = c.get("/boom/");
    EXPECT_EQ(boom.status, 500);
    EXPECT_NE(boom.body.find("Please try again, or contact the System Administrator."),
              std::string::npos);
    EXPECT_EQ(boom.body.find("kaputt"), std::string::npos)
        << "internal error text must not reach the page";
    auto row = c.get("/row/");
    EXPECT_EQ(row.status, 404);
    // For a missing object the page names the method and the path and adds the exception's text,
    // unlike the 500 page above.
    EXPECT_NE(row.body.find("Request failed: GET /row/ No Server matches the given query."),
              std::string::npos);
    // The same client is still served after a handler has thrown.
    EXPECT_EQ(c.get("/").status, 200);
}

TEST_F(WebApp, StaticFilesStayInsideTheirFolder) {
    Client c = client();
    auto css = c.get("/static/app.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    // Sending the file's own Last-Modified back must yield 304, as the file has not changed in
    // between.
    EXPECT_EQ(c.get("/static/app.css", {{"If-Modified-Since", css.header("last-modified")}}).status,
              304);
    // The link leads from inside the static folder to its parent, so "link/outside.txt" is an
    // existing file with a harmless-looking path. Looking for ".." does not catch it; the resolved
    // location has to be checked.
    std::filesystem::create_directory_symlink(dir_.path(), dir_.path() / "static" / "link");
    for (const char* p :
         {"/static/../outside.txt", "/static/%2e%2e/outside.txt", "/static/%2E%2E%2Foutside.txt",
          "/static/.hidden", "/static/link/outside.txt", "/static/..%5coutside.txt",
          "/static//etc/passwd", "/static/nothere.css"}) {
        // Written out raw, so that dots, escapes and double slashes reach the server untouched by
        // client code.
        std::string raw = raw_request(
            server_->port(),
            std::string("GET ") + p + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        int st = status_of(raw);
        // Either answer will do: some of these paths may be rejected as malformed, others just not
        // found.
        EXPECT_TRUE(st == 404 || st == 400) << p << " -> " << st;
        // Catches the content of outside.txt under any status. The hidden file holds "no" instead,
        // so for that one the status check alone decides.
        EXPECT_EQ(raw.find("secret"), std::string::npos) << p;
    }
}

// Each row sends one broken request on its own connection and expects a status and a piece of the
// explanation. The last row is a correct upload, which shows that the refusals come from the
// defects and not from the route.
TEST_F(WebApp, BadRequestsGetClearAnswersAndServerKeepsServing) {
    const std::uint16_t port = server_->port();
    // 11 MiB, or 11534336 bytes, which are really sent. The row before it only declares a length
    // and sends "abc", so its answer has to come without waiting for the rest.
    const std::string big(11 * 1024 * 1024, 'a');
    const std::string mp_ok =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nabc\r\n--XyZ--\r\n";
    // Content-Length is taken from the body, so a truncated multipart body is complete as far as
    // HTTP is concerned and fails only in the form parser.
    auto post = [](const std::string& path, const std::string& ctype, const std::string& body) {
        return "POST " + path +
               " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: " + ctype +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* what;
        std::string raw;
        int status;
        // An empty text is found in any answer, so the row for the garbage request line checks the
        // status alone.
        const char* text;
    } cases[] = {
        {"declared oversized body",
         "POST /upload/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: "
         "999999999\r\n\r\nabc",
         413, "larger than"},
        {"sent oversized body", post("/upload/", "text/plain", big), 413, "larger than"},
        {"chunked oversized body",
         "POST /upload/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Type: "
         "text/plain\r\n\r\n" +
             [&] {
                 std::string s;
                 // Chunk sizes are in hex: 100000 is 1048576 bytes, so twelve chunks make 12 MiB
                 // without a total being declared anywhere.
                 for (int i = 0; i < 12; ++i)
                     s += "100000\r\n" + std::string(0x100000, 'b') + "\r\n";
                 return s + "0\r\n\r\n";
             }(),
         413, "larger than"},
        {"bad form escape", post("/upload/", "application/x-www-form-urlencoded", "a=%zz&b=1"), 400,
         "Malformed form body"},
        {"truncated form escape", post("/upload/", "application/x-www-form-urlencoded", "a=%4"),
         400, "Malformed form body"},
        {"multipart without boundary", post("/upload/", "multipart/form-data", mp_ok), 400,
         "no boundary"},
        {"multipart garbage",
         post("/upload/", "multipart/form-data; boundary=XyZ", "this is not multipart"), 400,
         "Malformed multipart"},
        {"multipart part without name",
         post("/upload/", "multipart/form-data; boundary=XyZ",
              "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--\r\n"),
         400, "Malformed"},
        {"multipart unterminated",
         post("/upload/", "multipart/form-data; boundary=XyZ",
              "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever ends"),
         400, "Malformed"},
        {"too many fields",
         post("/upload/", "application/x-www-form-urlencoded",
              [] {
                  std::string s;
                  // 1200 fields of 4 bytes come to just 4800 bytes, so it is the number of fields
                  // that is refused and not the size.
                  for (int i = 0; i < 1200; ++i) s += "f=1&";
                  return s;
              }()),
         400, "too many fields"},
        {"bad path escape",
         "GET /server/%G1/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 400,
         "does not decode"},
        {"NUL in path",
         "GET /static/a%00.css HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 400,
         "NUL"},
        {"foreign Host header", "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
         400, "Invalid Host header"},
        {"no Host header", "GET / HTTP/1.0\r\n\r\n", 400, "Invalid Host header"},
        {"garbage request line", "HELLO\r\n\r\n", 400, ""},
        {"good multipart", post("/upload/", "multipart/form-data; boundary=XyZ", mp_ok), 200,
         "file:a.txt:3;note=hi;"},
    };
    for (const auto& c : cases) {
        std::string raw = raw_request(port, c.raw);
        EXPECT_EQ(status_of(raw), c.status) << c.what << "\n" << raw.substr(0, 300);
        EXPECT_NE(raw.find(c.text), std::string::npos) << c.what;
        // Still serving.
        EXPECT_EQ(client().get("/counter/").status, 200) << "after " << c.what;
    }
}

// Each body is bounded by what its route takes and its type: at the bound it is served, one
// byte over it is refused with 413 before the handler runs, whether its length is declared
// (then before any of it is read, and without "100 Continue") or it comes in chunks.
TEST(BodyLimitsByKind, AtTheBoundServedOneOverRefusedUnhandled) {
    auto engine = std::make_shared<templates::Engine>();
    AppOptions options;
    // Four different values, so that the number in a refusal shows which limit was applied.
    options.body_limits = {.json = 2000, .form = 1000, .upload = 4000, .package = 8000};
    Application app(options, quiet_logger(), engine);
    app.use(exception_middleware(quiet_logger()));
    // Atomic because the handler may count on a server thread while the test reads from its own.
    std::atomic<int> handled{0};
    // Answers with the size of the whole body and the total size of the files, for example "2000
    // 0" for a JSON body.
    auto echo = [&handled](Request& req) {
        ++handled;
        std::size_t files = 0;
        for (const auto& f : req.FILES) files += f.data.size();
        return Response::text(std::to_string(req.body.size()) + " " + std::to_string(files));
    };
    // This route names no body kind, which makes it a route of data: a multipart body gets the
    // form limit of 1000 there.
    app.router().add("data/", echo, "data", RouteOptions{.csrf_exempt = true});
    app.router().add("files/", echo, "files",
                     RouteOptions{.csrf_exempt = true, .body = BodyKind::Files});
    app.router().add("packages/<int:id>/", echo, "packages",
                     RouteOptions{.csrf_exempt = true, .body = BodyKind::Packages});
    ServerOptions so;
    so.address = "127.0.0.1";
    HttpServer server(app.handler_factory(false), so);
    server.start();

    const std::string mp = "multipart/form-data; boundary=XyZ";
    // A body of exactly `size` bytes of that type.
    auto body_of = [](std::string type, std::size_t size) {
        // One row spells its type in capitals; the comparisons below need lower case to build the
        // right kind of body.
        for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The filler makes up what head and tail leave open: for JSON of 2000 bytes these take 6
        // and 2, so 1992 are filled. The size must be at least that of head and tail together, or
        // the unsigned subtraction wraps around; the smallest bound used is 1000.
        if (type.rfind("multipart/", 0) != 0) {
            const std::string head = type == "application/json" ? "{\"a\":\"" : "a=";
            const std::string tail = type == "application/json" ? "\"}" : "";
            return head + std::string(size - head.size() - tail.size(), 'x') + tail;
        }
        const std::string head =
            "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
        const std::string tail = "\r\n--XyZ--\r\n";
        return head + std::string(size - head.size() - tail.size(), 'b') + tail;
    };
    struct Case {
        const char* what;
        std::string path;
        std::string type;
        std::size_t bound;
        // The upload to no route sets 404. Its body passes the limit, but there is no handler to
        // run.
        int served = 200;  // the answer at the bound
    };
    const std::vector<Case> cases = {
        {"JSON to a route of data", "/data/", "application/json", 2000},
        {"JSON to a route of files", "/files/", "application/json", 2000},
        {"text to a route of packages", "/packages/7/", "text/plain", 2000},
        {"form to a route of data", "/data/", "application/x-www-form-urlencoded", 1000},
        {"form to a route of packages", "/packages/7/", "application/x-www-form-urlencoded", 1000},
        {"multipart to a route of data", "/data/", mp, 1000},
        {"upload to a route of files", "/files/", mp, 4000},
        {"upload to a route of files, query and type in capitals", "/files/?x=1",
         "Multipart/Form-Data; boundary=XyZ", 4000},
        {"upload to a route of packages", "/packages/7/", mp, 8000},
        {"upload to no route", "/nothing/", mp, 1000, 404},
    };
    // Builds a request with the declared length of the body given.
    auto post = [&](const Case& k, const std::string& body, const std::string& extra = "") {
        return "POST " + k.path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
               "Content-Type: " + k.type + "\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    for (const auto& k : cases) {
        // One size on each side of the bound, so a comparison that is off by one fails in one of
        // the two.
        const std::string at = body_of(k.type, k.bound), over = body_of(k.type, k.bound + 1);
        // The counter runs on through all the rows, so each row compares against its own starting
        // value.
        const int before = handled;
        std::string raw = raw_request(server.port(), post(k, at));
        EXPECT_EQ(status_of(raw), k.served) << k.what << "\n" << raw.substr(0, 200);
        const int served = k.served == 200 ? 1 : 0;
        EXPECT_EQ(handled, before + served) << k.what;
        if (served) {
            // Skips the blank line that ends the headers; the first number of the body is the size
            // the handler saw.
            const std::string answer = raw.substr(raw.find("\r\n\r\n") + 4);
            EXPECT_EQ(answer.substr(0, answer.find(' ')), std::to_string(k.bound))
                << k.what << ": the whole body reaches the handler";
        }

        raw = raw_request(server.port(), post(k, over));
        EXPECT_EQ(status_of(raw), 413) << k.what << "\n" << raw.substr(0, 200);
        EXPECT_NE(raw.find("larger than " + std::to_string(k.bound) + " bytes"), std::string::npos)
            << k.what << "\n"
            << raw;
        // Declared with Expect: refused before the client sends any of it.
        const std::string declared =
            "POST " + k.path +
            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            "Content-Type: " +
            k.type + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(k.bound + 1) +
            "\r\n\r\n";
        // Only the headers are sent, with a length one over the bound, so the 413 can rest on
        // nothing but the declaration.
        raw = raw_request(server.port(), declared);
        EXPECT_EQ(status_of(raw), 413) << k.what << "\n" << raw.substr(0, 200);
        // An interim "100 Continue" would invite the client to send a body that is refused anyway.
        EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << k.what;
        // In chunks of no declared length: refused once past the bound.
        std::string chunked =
            "POST " + k.path +
            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: " + k.type +
            "\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Pieces of 100 bytes, written as hex 64: a body of 1001 bytes becomes ten of these and
        // one of a single byte, which is the one that crosses the bound.
        for (std::size_t sent = 0; sent < over.size(); sent += 100) {
            const std::string piece = over.substr(sent, 100);
            chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        }
        raw = raw_request(server.port(), chunked + "0\r\n\r\n");
        EXPECT_EQ(status_of(raw), 413) << k.what << " chunked\n" << raw.substr(0, 200);
        // Still the count from the request at the bound: none of the three oversized ones has
        // added to it.
        EXPECT_EQ(handled, before + served) << k.what << ": a refused body reached its handler";
    }
    // The bound the application gives each head, as the server asks it.
    EXPECT_EQ(app.body_limit("/files/", mp), 4000u);
    // %6c is "l", so the path is decoded before the route is looked up; otherwise an upload to
    // this spelling would get the smaller limit.
    EXPECT_EQ(app.body_limit("/fi%6ces/", mp), 4000u);
    EXPECT_EQ(app.body_limit("/packages/x/", mp), 1000u) << "no route: a body of data";
    // A path that does not decode is treated like one without a route.
    EXPECT_EQ(app.body_limit("/%zz/", mp), 1000u);
    // With no content type the body falls under the limit used for JSON and plain text, even on a
    // route of files.
    EXPECT_EQ(app.body_limit("/files/", ""), 2000u);
    server.stop();
}

// The requests are built by hand and given to the application directly, so no server is needed.
TEST(SessionCookieHandling, QueryParameterJoinsAnExistingSessionOnly) {
    TempDir dir;
    auto store = std::make_shared<SqlSessionStore>(
        per_thread_provider("sqlite3://db=" + (dir.path() / "s.db").string()));
    store->create_table();
    const std::string key = new_session_key();
    // Stored ahead with an hour to run, so that "ann" can only come from this row.
    store->save(key, {{"who", "ann"}}, Clock::now() + std::chrono::hours(1));
    auto engine = std::make_shared<templates::Engine>();
    Application app(AppOptions{}, quiet_logger(), engine);
    // Reading the key from the query is switched on explicitly here; the WebApp fixture uses the
    // default options.
    app.use(session_middleware(store, SessionOptions{.key_from_query = true}));
    app.router().add("who/", [](Request& r) {
        return Response::text(r.session->get("who", "nobody").get<std::string>());
    });
    auto call = [&](const std::string& query, const std::string& cookie) {
        Request r;
        r.method = "GET";
        r.path = "/who/";
        r.host = "localhost";
        r.GET = parse_urlencoded(query);
        // Without a cookie argument the entry is left out altogether, which is not the same as an
        // empty cookie.
        if (!cookie.empty()) r.cookies["sessionid"] = cookie;
        return app.handle(r).body;
    };
    EXPECT_EQ(call("sessionid=" + key, ""), "ann");
    EXPECT_EQ(call("sessionid=" + new_session_key(), ""), "nobody")
        << "an unknown key starts no session of that key";
    // The cookie matches no stored session, yet the valid key in the query is still not used in
    // its place.
    EXPECT_EQ(call("sessionid=" + key, "othercookievalue000000000000000"), "nobody")
        << "a cookie wins over the query";
}

// After an object is removed, the user goes back to the page they came from, unless that is the
// removed object's own page or lies on another site; then the list is used.
TEST(PageHelpers, RedirectAfterRemoveAndDownloads) {
    auto engine = std::make_shared<templates::Engine>();
    Application app(AppOptions{}, quiet_logger(), engine);
    auto h = [](Request&) { return Response::text(""); };
    app.router().add("servers/", h, "serverlist");
    app.router().add("server/<slug:slug>/", h, "serverdetail");
    Request r;
    r.app = &app;
    r.host = "portal.example:8443";
    r.secure = true;
    // The detail page of rec-1 would now be a 404, so it leads to the list. A page of the list
    // keeps its query, and a referer that is just a local path is accepted.
    struct Case {
        const char* referer;
        const char* want;
    } cases[] = {
        {"", "/servers/"},
        {"https://portal.example:8443/server/rec-1/", "/servers/"},
        {"https://portal.example:8443/servers/?page=3", "/servers/?page=3"},
        {"/events/", "/events/"},
        {"https://evil.example/phish", "/servers/"},
        {"//evil.example/", "/servers/"},
    };
    for (const auto& c : cases) {
        r.headers["referer"] = c.referer;
        EXPECT_EQ(get_redirect_url_after_remove(r, "serverlist", "serverdetail", {"rec-1"}), c.want)
            << c.referer;
    }
    // The quotes are taken out of the file name, as they would end the quoted value in the header
    // early.
    Response d = QlfResponse("[client]\n", "site \"a\".qlf");
    EXPECT_EQ(d.content_type, "text/ini");
    EXPECT_EQ(d.header("Content-Disposition"), "attachment; filename=\"site a.qlf\"");
}
