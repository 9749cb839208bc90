// org_bench [seconds] [connections] [users]: the organization's REST API as a logged-in group
// administrator sees it, over a table of 100 000 users: the retrieve of one user and a 100-row
// list page with its count, each measured with wrk on loopback beside a bare handler on the same
// database that sends the statements the request needs with raw SOCI (the user with its group,
// the visible groups, the record or the count and the page) and writes the rows as JSON. Also
// prints the statements per request counted by the data layer's statement counter.
//
// Needs KN_BENCH_PG or KN_TEST_PG (a SOCI PostgreSQL connection string such as
// "host=... dbname=... user=...").
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <regex>

#include "framework/http/application.hpp"
#include "framework/http/server.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/setup.hpp"
#include "organization/tree.hpp"
#include "support/postgresql.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace ht = kestrane::framework::http::testing;
namespace org = kestrane::organization;
using json = nlohmann::json;

namespace {

std::string g_connect;

soci::session& raw_session() {
    thread_local std::unique_ptr<soci::session> s;
    if (!s) s = std::make_unique<soci::session>("postgresql", g_connect);
    return *s;
}

json row_json(const soci::row& r) {
    json o = json::object();
    for (std::size_t i = 0; i < r.size(); ++i) {
        const auto& p = r.get_properties(i);
        if (r.get_indicator(i) == soci::i_null) {
            o[p.get_name()] = nullptr;
            continue;
        }
        switch (p.get_data_type()) {
            case soci::dt_integer:
                o[p.get_name()] = r.get<int>(i);
                break;
            case soci::dt_long_long:
                o[p.get_name()] = r.get<long long>(i);
                break;
            case soci::dt_double:
                o[p.get_name()] = r.get<double>(i);
                break;
            case soci::dt_date: {
                std::tm t = r.get<std::tm>(i);
                char buf[32];
                std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
                o[p.get_name()] = buf;
                break;
            }
            default:
                o[p.get_name()] = r.get<std::string>(i);
        }
    }
    return o;
}

// The statements a logged-in request of the group administrator needs, by hand.
std::string visible_in(soci::session& s, long long user_id) {
    soci::row u;
    s << "SELECT u.*, g.lft AS g_lft, g.parent_id AS g_parent FROM organization_enterpriseuser u "
         "LEFT JOIN organization_enterprisegroup g ON g.id = u.group_id WHERE u.id = :id AND "
         "u.\"removalDate\" IS NULL",
        soci::use(user_id), soci::into(u);
    long long group = u.get<int>("group_id");
    soci::rowset<int> ids =
        (s.prepare << "SELECT DISTINCT g.id FROM organization_enterprisegroup g JOIN "
                      "organization_enterprisegroup t ON g.tree_id = t.tree_id AND g.lft >= "
                      "t.lft AND g.rght <= t.rght WHERE t.id = :t",
         soci::use(group));
    std::string in;
    for (int id : ids) in += (in.empty() ? "" : ",") + std::to_string(id);
    return in.empty() ? "NULL" : in;
}

http::Response raw_retrieve(long long admin_id, long long id) {
    soci::session& s = raw_session();
    std::string in = visible_in(s, admin_id);
    soci::row r;
    s << "SELECT * FROM organization_enterpriseuser WHERE group_id IN (" + in +
             ") AND \"removalDate\" IS NULL AND id = :id",
        soci::use(id), soci::into(r);
    return http::Response::json(row_json(r));
}

http::Response raw_list(long long admin_id) {
    soci::session& s = raw_session();
    std::string in = visible_in(s, admin_id);
    long long count = 0;
    s << "SELECT COUNT(*) FROM organization_enterpriseuser WHERE group_id IN (" + in +
             ") AND \"removalDate\" IS NULL",
        soci::into(count);
    soci::rowset<soci::row> rows =
        s.prepare << "SELECT * FROM organization_enterpriseuser WHERE group_id IN (" + in +
                         ") AND \"removalDate\" IS NULL ORDER BY id LIMIT 100";
    json results = json::array();
    for (auto& r : rows) results.push_back(row_json(r));
    return http::Response::json({{"count", count}, {"results", std::move(results)}});
}

double wrk_rate(std::uint16_t port, const std::string& path, int seconds, int connections,
                const std::string& cookie) {
    std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                      "s " + (cookie.empty() ? "" : "-H 'Cookie: " + cookie + "' ") +
                      "'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run wrk");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        throw std::runtime_error("wrk said: " + out);
    if (out.find("Non-2xx") != std::string::npos)
        throw std::runtime_error("errors during the run: " + out);
    return std::stod(m[1]);
}

long resident_mb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb < 0 ? -1 : kb / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 8;
    const int users = argc > 3 ? std::atoi(argv[3]) : 100000;
    const auto pg = kestrane::bench::postgresql_connection();
    if (!pg) return 2;
    g_connect = *pg;
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    const std::string conn = "postgresql://" + *pg;
    auto database = org::open_organization_database(conn, logger);

    // The fleet: one group administrator and `users` users in his group.
    org::EnterpriseGroup north;
    if (auto g = db::objects<org::EnterpriseGroup>().filter("name", "bench-north").first()) {
        north = *g;
    } else {
        north.name = "bench-north";
        org::insert_group(north, org::ROOT_GROUP_ID);
    }
    org::EnterpriseUser admin;
    if (auto a = db::objects<org::EnterpriseUser>().filter("username", "benchadmin").first()) {
        admin = *a;
    } else {
        admin.username = "benchadmin";
        admin.group_id = north.id;
        admin.is_superuser = true;
        org::set_password(admin, "Bench#Pass1");
        db::save(admin);
    }
    long long have =
        db::objects<org::EnterpriseUser>().filter("group", db::Value(north.id)).count();
    for (long long i = have; i < users;) {
        std::vector<org::EnterpriseUser> batch;
        for (int k = 0; k < 5000 && i < users; ++k, ++i) {
            org::EnterpriseUser u;
            u.username = "bench" + std::to_string(i);
            u.first_name = "First" + std::to_string(i);
            u.last_name = "Last";
            u.email = "bench" + std::to_string(i) + "@example.org";
            u.group_id = north.id;
            batch.push_back(std::move(u));
        }
        db::bulk_create(batch, 1000);
    }

    kestrane::webserver::WebServerOptions o;
    o.bind_address = "127.0.0.1";
    o.http_port = 0;
    o.database = conn;
    o.template_dirs = {KN_TEMPLATE_DIR};
    o.static_dir = KN_STATIC_DIR;
    auto server = std::make_unique<kestrane::webserver::WebServer>(o, logger);
    kestrane::framework::AppSite web(org::app(), logger);
    std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &server->authenticator());
    web.install(server->app(), auth);
    server->start();
    const std::uint16_t port = *server->http_port();

    // The bare handlers on a plain server: no middleware, no framework, the same database.
    auto engine = std::make_shared<kestrane::framework::templates::Engine>(
        kestrane::framework::templates::EngineOptions{});
    http::Application raw_app(http::AppOptions{}, logger, engine);
    const long long admin_id = admin.id, target = admin.id + 1;
    raw_app.router().add("raw/one/",
                         [&](http::Request&) { return raw_retrieve(admin_id, target); });
    raw_app.router().add("raw/list/", [&](http::Request&) { return raw_list(admin_id); });
    http::ServerOptions so;
    so.address = "127.0.0.1";
    http::HttpServer raw(raw_app.handler_factory(false), so);
    raw.start();

    ht::Client c("127.0.0.1", port);
    auto page = c.get("/accounts/login/");
    auto login = c.post("/accounts/login/",
                        "username=benchadmin&password=Bench%23Pass1&csrfmiddlewaretoken=" +
                            http::percent_encode(ht::csrf_field(page.body)));
    if (login.status != 302) {
        std::cerr << "login refused: " << login.status << "\n";
        return 1;
    }
    std::string cookie;
    for (auto& [k, v] : c.cookies()) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    const std::string one = "/api/organization/users/" + std::to_string(target) + "/";
    const std::string list = "/api/organization/users/?limit=100&ordering=id";
    if (auto r = c.get(one); r.status != 200 || c.get(list).status != 200) {
        std::cerr << "the API did not answer the logged-in administrator: " << r.status << " "
                  << r.body.substr(0, 300) << "\n";
        return 1;
    }
    // The bare list reads the page ordered by id: the REST list must too, or the two would not
    // be running the same query. Its statements are read on this thread, through the same
    // handler the server calls.
    {
        http::RawRequest raw_list_request;
        raw_list_request.method = "GET";
        raw_list_request.target = list;
        raw_list_request.headers = {{"Host", "127.0.0.1"}, {"Cookie", cookie}};
        raw_list_request.remote_addr = "127.0.0.1";
        db::StatementLog log;
        if (server->app().handler_factory(false).handle(raw_list_request).status != 200) {
            std::cerr << "the REST list did not answer in process\n";
            return 1;
        }
        const std::regex page("FROM \"organization_enterpriseuser\".*LIMIT 100");
        bool same = false;
        for (const auto& st : log.statements())
            if (std::regex_search(st.sql, page))
                same = st.sql.find("ORDER BY t0.\"id\" ASC LIMIT 100") != std::string::npos;
        if (!same) {
            std::cerr << "the REST list does not read its page ordered by id as the bare list "
                         "does; its statements:\n";
            for (const auto& st : log.statements()) std::cerr << "  " << st.sql << "\n";
            return 1;
        }
    }

    std::cout << "users: " << db::objects<org::EnterpriseUser>().count() << ", " << connections
              << " connections, " << seconds << " s each\n";
    struct Case {
        const char* name;
        std::string ours, raw;
    };
    for (const Case& k : {Case{"retrieve", one, "/raw/one/"}, Case{"list", list, "/raw/list/"}}) {
        const auto before = db::statements_sent_total();
        const double ours = wrk_rate(port, k.ours, seconds, connections, cookie);
        const double per =
            static_cast<double>(db::statements_sent_total() - before) / (ours * seconds);
        const double bare = wrk_rate(raw.port(), k.raw, seconds, connections, "");
        std::printf(
            "%-9s ours %8.0f req/s (%.2f statements/request)  bare SOCI %8.0f req/s  "
            "ratio %.2f\n",
            k.name, ours, per, bare, ours / bare);
    }
    // The users page: one page of rows, however many users there are; the process keeps
    // little after 8 concurrent clients.
    auto users_page = c.get("/organization/users/");
    const double pages = wrk_rate(port, "/organization/users/", seconds, 8, cookie);
    std::printf(
        "users page %zu bytes, %8.0f req/s with 8 connections, resident memory after: %ld "
        "MB\n",
        users_page.body.size(), pages, resident_mb());
    raw.stop();
    server->stop();
    return 0;
}
