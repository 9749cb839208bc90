// oauth_bench [requests]: one logged-in page request through the web service, made by an OAuth
// user (re-checked by the token middleware: the stored token decoded against the provider
// row's key set, the association and membership queries) beside the same request made by a
// local user, each sent one after the other over loopback; prints both rates.
//
// Runs on a SQLite database of its own with the OpenID Connect test provider (tests/oidc).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "domain/models.hpp"
#include "framework/app/app.hpp"
#include "framework/http/auth.hpp"
#include "oauth/backends.hpp"
#include "oauth/setup.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "support/smoke.hpp"
#include "test_database.hpp"
#include "test_provider.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace ht = kestrane::framework::http::testing;
namespace oauth = kestrane::oauth;
namespace org = kestrane::organization;

namespace {

// The provider's answer to the browser at the authorization address: where it sends it back.
std::string provider_redirect(const std::string& url, const oauth::ClientSettings& s) {
    oauth::HttpRequest r;
    r.url = url;
    return oauth::send(r, s).headers["location"];
}

double rate(ht::Client& client, int n, const char* what) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        auto r = client.get("/bench/");
        if (r.status != 200) {
            std::fprintf(stderr, "%s: request %d answered %d\n", what, i, r.status);
            std::exit(1);
        }
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return n / s;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : (kestrane::bench::smoke_run() ? 20 : 2000);
    kestrane::testing::TestOidcProvider provider;
    oauth::ClientSettings settings;
    settings.ca_file = provider.ca_file();

    std::string skip;
    auto tdb = db::testing::TestDatabase::create(db::testing::all_engines().front(), skip);
    db::Database::set_default(tdb->db);
    oauth::register_models();
    db::MigrationRegistry registry;
    org::add_migrations(registry);
    kestrane::domain::add_migrations(registry);
    oauth::add_migrations(registry);
    db::MigrationExecutor(*tdb->db, registry, nullptr).migrate_all();
    org::run_initial_data(nullptr);

    oauth::OAuthProvider p;
    p.private_client_id = provider.kClient;
    p.private_client_secret = provider.kSecret;
    p.public_client_id = provider.kPublicClient;
    p.issuer_url = provider.issuer();
    p.save();
    oauth::OAuthGroupAssociation a;
    a.oauth_group = "viewers";
    a.group_id = org::ROOT_GROUP_ID;
    db::save(a);
    org::EnterpriseUser local;
    local.username = "local";
    local.group_id = org::ROOT_GROUP_ID;
    org::set_password(local, "Bench#Pass-1");
    db::save(local);

    ht::TempDir dir;
    auto logger = ht::quiet_logger("oauth-bench");
    kestrane::webserver::WebServerOptions o;
    o.bind_address = "127.0.0.1";
    o.http_port = 0;
    o.template_dirs = {KN_TEMPLATE_DIR};
    o.static_dir = KN_STATIC_DIR;
    o.database = "sqlite3://db=" + (dir.path() / "web.sqlite3").string();
    kestrane::webserver::WebServer server(o, logger);
    kestrane::framework::AppSite site(oauth::app(settings), logger);
    site.install(server.app(), server.shared_authenticator());
    server.authenticator().add_backend(std::make_shared<org::LocalAuthBackend>());
    server.app().router().add("bench/", http::login_required([](http::Request& r) {
                                  return http::Response::text("hello " + r.user->username);
                              }),
                              "bench");
    server.start();
    const auto port = *server.http_port();

    ht::Client oauth_client("127.0.0.1", port);
    const std::string start = oauth_client.get("/oauthlogin/").header("location");
    const std::string back = provider_redirect(start, settings);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    if (oauth_client.get(back.substr(origin.size())).header("location") != "/") {
        std::fprintf(stderr, "the OAuth login failed\n");
        return 1;
    }
    ht::Client local_client("127.0.0.1", port);
    const std::string page = local_client.get("/accounts/login/").body;
    local_client.post(
        "/accounts/login/",
        "username=local&password=Bench%23Pass-1&csrfmiddlewaretoken=" + ht::csrf_field(page));

    rate(oauth_client, n / 10 + 1, "warm-up");
    const double oauth_rate = rate(oauth_client, n, "OAuth user");
    const double local_rate = rate(local_client, n, "local user");
    std::printf("page request, OAuth user through the token middleware: %.0f requests/s\n",
                oauth_rate);
    std::printf("page request, local user:                              %.0f requests/s\n",
                local_rate);
    std::printf("(%d sequential requests each, SQLite, one client on loopback)\n", n);
    server.stop();
    db::Database::set_default(nullptr);
    return 0;
}
