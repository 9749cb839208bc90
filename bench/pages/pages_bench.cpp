// pages_bench [sqlite3|postgresql] [seconds] [rounds] [connections] [users] [threads]: the site's
// real pages through the whole web service (middleware, sessions, the shell, context processors)
// beside a bare handler on the same HTTP core that answers a fixed body of the same size:
//   - the login page, anonymous, with an identity provider configured (its link shown);
//   - the organization's groups list, users list and a group's page, logged in as the group's
//     administrator, with `users` users in the group;
//   - the floor under any logged-in list page: the same middleware and session and one wait on
//     the database for the groups list's rows, answering a fixed body of that list's size, and
//     the same read on the bare core without the middleware.
// Each page and its bare handler are measured with wrk (`threads` client threads, 4 unless given;
// never more than the connections) in alternating rounds; the medians, their ratio and the
// statements per request (the data layer's counter, every thread) are printed. With few client
// threads the client, not the bare handler, sets the handler's rate.
// postgresql needs KN_TEST_PG (each run makes a database of its own there).
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "domain/models.hpp"
#include "framework/app/app.hpp"
#include "framework/http/application.hpp"
#include "framework/http/server.hpp"
#include "oauth/models.hpp"
#include "oauth/setup.hpp"
#include "organization/app.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "test_database.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace bench = kestrane::bench;
namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace ht = kestrane::framework::http::testing;
namespace oauth = kestrane::oauth;
namespace org = kestrane::organization;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string engine = argc > 1 ? argv[1] : "sqlite3";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const int connections = argc > 4 ? std::atoi(argv[4]) : 8;
    const int users = argc > 5 ? std::atoi(argv[5]) : 10000;
    const int threads = std::max(1, argc > 6 ? std::atoi(argv[6]) : 4);

    std::optional<db::testing::EngineParam> param;
    for (const auto& e : db::testing::all_engines())
        if (e.backend == engine) param = e;
    if (!param) {
        std::cerr << "unknown engine " << engine << " (sqlite3 or postgresql)\n";
        return 2;
    }
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "pages-bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    std::string skip;
    auto tdb = db::testing::TestDatabase::create(*param, skip);
    if (!tdb) {
        std::cout << skip << " (set KN_BENCH_PG or KN_TEST_PG)\n";
        return 0;
    }
    db::Database::set_default(tdb->db);
    oauth::register_models();
    db::MigrationRegistry registry;
    org::add_migrations(registry);
    kestrane::domain::add_migrations(registry);
    oauth::add_migrations(registry);
    db::MigrationExecutor(*tdb->db, registry, nullptr).migrate_all();
    org::run_initial_data(nullptr);

    // A configured provider: the login page shows its link.
    oauth::OAuthProvider provider;
    provider.private_client_id = "bench-client";
    provider.private_client_secret = "bench-secret";
    provider.public_client_id = "bench-public";
    provider.issuer_url = "https://idp.invalid/realms/bench";
    provider.save();

    org::EnterpriseGroup north;
    north.name = "bench-north";
    org::insert_group(north, org::ROOT_GROUP_ID);
    for (int i = 0; i < 5; ++i) {
        org::EnterpriseGroup sub;
        sub.name = "bench-sub" + std::to_string(i);
        org::insert_group(sub, north.id);
    }
    // Its place in the tree now that it holds its subgroups.
    north = db::QuerySet<org::EnterpriseGroup>().get("id", north.id);
    org::EnterpriseUser admin;
    admin.username = "benchadmin";
    admin.group_id = north.id;
    admin.is_superuser = true;
    org::set_password(admin, "Bench#Pass1");
    db::save(admin);
    for (int i = 0; i < users;) {
        std::vector<org::EnterpriseUser> batch;
        for (int k = 0; k < 5000 && i < users; ++k, ++i) {
            org::EnterpriseUser u;
            u.username = "bench" + std::to_string(i);
            u.first_name = "First" + std::to_string(i);
            u.last_name = "Last";
            u.group_id = north.id;
            batch.push_back(std::move(u));
        }
        db::bulk_create(batch, 1000);
    }
    // The statistics a site's tables have once the engine's background analysis has seen the new
    // rows: without them the first rounds may plan for empty tables.
    if (tdb->db->engine() == db::Engine::PostgreSQL) tdb->db->execute("ANALYZE");

    ht::TempDir dir;
    auto logger = ht::quiet_logger("pages-bench");
    kestrane::webserver::WebServerOptions o;
    o.bind_address = "127.0.0.1";
    o.http_port = 0;
    o.template_dirs = {KN_TEMPLATE_DIR};
    o.static_dir = KN_STATIC_DIR;
    // Sessions where the site keeps them: in the system database.
    o.database = std::string(param->backend) + "://" + tdb->config.connection_string;
    kestrane::webserver::WebServer server(o, logger);
    // The organization's pages, and the provider's login beside them.
    kestrane::framework::AppSite organization(org::app(), logger);
    organization.install(server.app(), server.shared_authenticator());
    kestrane::framework::AppSite site(oauth::app(), logger);
    site.install(server.app(), server.shared_authenticator());
    server.authenticator().add_backend(std::make_shared<org::LocalAuthBackend>());
    // The floor of a logged-in list page on this machine: the same middlewares and session, one
    // wait on the database for the list's rows (sent with the session user's read), and a fixed
    // body of the groups list's size; no page logic and no template.
    auto floor_body = std::make_shared<std::string>();
    auto read_rows = [north] {
        db::QueryCore rows(org::EnterpriseGroup::meta(), db::Database::get());
        rows.add(db::Q("tree_id", north.tree_id) & db::Q("lft__gte", north.lft) &
                 db::Q("rght__lte", north.rght));
        rows.set_order({"tree_id", "lft", "id"});
        rows.set_limit(11, 0);
        return rows.values({"id", "name", "description", "level"}).size() == 6;
    };
    server.app().router().add("bench-floor/", [floor_body, read_rows](http::Request& r) {
        if (!r.user) return http::Response::text("Forbidden", 403);
        if (!read_rows()) return http::Response::text("Wrong rows", 500);
        return http::Response::html(*floor_body);
    });
    server.start();
    const auto port = *server.http_port();

    ht::Client c("127.0.0.1", port);
    const auto login_page = c.get("/accounts/login/");
    if (login_page.status != 200 ||
        login_page.body.find("href=\"/oauthlogin/\"") == std::string::npos) {
        std::cerr << "the login page does not offer the provider: " << login_page.status << "\n";
        return 1;
    }
    auto login = c.post("/accounts/login/",
                        "username=benchadmin&password=Bench%23Pass1&csrfmiddlewaretoken=" +
                            http::percent_encode(ht::csrf_field(login_page.body)));
    if (login.status != 302) {
        std::cerr << "login refused: " << login.status << "\n";
        return 1;
    }
    std::string cookie;
    for (auto& [k, v] : c.cookies()) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;

    struct Case {
        std::string name, path;
        bool logged_in;
        std::string body;      // the page as it answered, whose size the bare handler answers
        bool on_bare = false;  // served by the bare core, without the site's middleware
    };
    std::vector<Case> cases = {
        {"login page (anonymous)", "/accounts/login/", false, {}},
        {"groups list", "/organization/groups/", true, {}},
        {"users list", "/organization/users/", true, {}},
        {"group page", "/organization/groups/" + std::to_string(north.id) + "/", true, {}},
        {"floor (one read, no page)", "/bench-floor/", true, {}},
        // The same read on the bare core: what the middleware and the session add to the floor.
        {"one read, no middleware", "/bare-read/", false, {}, true},
    };
    ht::Client anonymous("127.0.0.1", port);
    for (auto& k : cases) {
        if (k.on_bare) {
            k.body = *floor_body;
            continue;
        }
        auto r = k.logged_in ? c.get(k.path) : anonymous.get(k.path);
        if (r.status != 200) {
            std::cerr << k.path << " answered " << r.status << "\n";
            return 1;
        }
        k.body = r.body;
        if (k.path == "/organization/groups/") *floor_body = std::string(r.body.size(), 'x');
    }

    // The bare handlers: the same core, no middleware, a fixed body of each page's size.
    auto engine_t = std::make_shared<kestrane::framework::templates::Engine>(
        kestrane::framework::templates::EngineOptions{});
    http::Application bare_app(http::AppOptions{}, logger, engine_t);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto body = std::make_shared<std::string>(cases[i].body.size(), 'x');
        bare_app.router().add("bare/" + std::to_string(i) + "/",
                              [body](http::Request&) { return http::Response::html(*body); });
    }
    bare_app.router().add("bare-read/", [floor_body, read_rows](http::Request&) {
        if (!read_rows()) return http::Response::text("Wrong rows", 500);
        return http::Response::html(*floor_body);
    });
    http::ServerOptions so;
    so.address = "127.0.0.1";
    http::HttpServer bare(bare_app.handler_factory(false), so);
    bare.start();
    {
        ht::Client plain_client("127.0.0.1", bare.port());
        if (auto r = plain_client.get("/bare-read/"); r.status != 200) {
            std::cerr << "/bare-read/ answered " << r.status << "\n";
            return 1;
        }
    }

    std::printf(
        "%s, %d users in the group, %d connections from %d client threads, %d s a round, %d "
        "rounds\n",
        param->backend, users, connections, std::min(threads, connections), seconds, rounds);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        const std::string cookie_of = k.logged_in ? cookie : "";
        std::vector<double> ours, plain;
        std::uint64_t statements = 0;
        double requests = 0;
        for (int round = 0; round < rounds; ++round) {
            plain.push_back(bench::wrk_rate(bare.port(), "/bare/" + std::to_string(i) + "/",
                                            seconds, connections, "", threads));
            const auto before = db::statements_sent_total();
            const double rate = bench::wrk_rate(k.on_bare ? bare.port() : port, k.path, seconds,
                                                connections, cookie_of, threads);
            statements += db::statements_sent_total() - before;
            requests += rate * seconds;
            ours.push_back(rate);
        }
        const double page = median(ours), handler = median(plain);
        std::printf(
            "%-24s %6zu bytes  page %8.0f req/s  bare handler %8.0f req/s  ratio %.3f  "
            "%.2f statements/request\n",
            k.name.c_str(), k.body.size(), page, handler, page / handler,
            requests > 0 ? static_cast<double>(statements) / requests : 0.0);
    }
    bare.stop();
    server.stop();
    db::Database::set_default(nullptr);
    return 0;
}
