// system_pages_bench [--sizes 1000,10000] [--iterations 30]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/system_pages_bench
//
// For each size, the database kn_system_pages_bench is made anew on PostgreSQL (KN_BENCH_PG or
// KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (10 regions of 10
// sites, the recorders spread over the sites, their statuses varied), an installer of this
// system in the catalogue with one live and one removed scheduled update of it, a handful of
// banners, a diagnostics bundle file and a stand-in of the diagnostics service (a request
// listener in this process, registered under the service's site name, answering every message
// at once). The web service runs in this process; a root administrator and the first region's
// administrator log in through the login page.
//
// For each user and request: the statements it sends through the data layer and the median and
// p95 of `--iterations` requests handled in process. The requests: the banner, priority and
// type lists, this system's scheduled updates and their types, the update popup, the detail,
// unschedule, undo and banner-clearing pages (their questions: a GET changes nothing), the
// version list with its banner, the settings store and its export, the status endpoints (the
// site's configuration file names the benchmark's database) with the log bundle, the
// diagnostics list, the support pages, and a diagnostics request over every recorder the user
// sees (the include-all slug, POSTed). Statements must be the same at every size ("same" or
// "DIFFERS"); a request a user may not make shows its status instead. Times are printed, never
// checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/support.hpp"
#include "fleethost/names.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"
#include "options/banners.hpp"
#include "options/scheduling.hpp"
#include "options/self_update.hpp"
#include "schedule/models.hpp"
#include "server/models.hpp"
#include "settings/config.hpp"
#include "settings/secrets.hpp"
#include "support/fleet.hpp"
#include "support/page_bench.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/stats.hpp"
#include "support/web_options.hpp"
#include "versioning/models.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace bench = kestrane::bench;
namespace options = kestrane::options;
namespace diagnostics = kestrane::diagnostics;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr const char* kBundle = "bundle_2027-01-01.zip";

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::smoke_run() ? 3 : 30;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!bench::read_page_option(argc, argv, i, o.sizes, o.iterations))
            throw std::invalid_argument(std::string("unknown argument ") + argv[i]);
    }
    return o;
}

// One request handled in process as the server would, with the session cookie of a user (and
// for a POST a JSON body with the user's basic credentials: the REST layer takes them).
struct Request {
    std::string method = "GET";
    std::string target;
    std::string body;
};

http::Response send(const http::Application& app, const std::string& cookie,
                    const std::string& basic, const Request& q) {
    static thread_local std::map<const http::Application*, http::ServerHandler> handlers;
    auto it = handlers.find(&app);
    if (it == handlers.end()) it = handlers.emplace(&app, app.handler_factory(false)).first;
    http::RawRequest raw;
    raw.method = q.method;
    raw.target = q.target;
    raw.headers = {{"Host", "127.0.0.1"}};
    if (q.method == "GET") {
        raw.headers.emplace_back("Cookie", cookie);
    } else {
        raw.headers.emplace_back("Authorization", "Basic " + basic);
        raw.headers.emplace_back("Content-Type", "application/json");
        raw.body = q.body;
    }
    raw.remote_addr = "127.0.0.1";
    return it->second.handle(raw);
}

// [statements, median ms, p95 ms, status]: the status of the first answer; a request answered
// other than 2xx or 302 is not timed.
json time_request(const http::Application& app, const std::string& cookie, const std::string& basic,
                  const Request& q, int iterations) {
    for (int i = 0; i < 2; ++i) send(app, cookie, basic, q);
    db::StatementCounter counter;
    const auto first = send(app, cookie, basic, q);
    const double statements = static_cast<double>(counter.count());
    if (!(first.status / 100 == 2 || first.status == 302)) return {statements, 0, 0, first.status};
    std::vector<double> ms;
    for (int i = 0; i < iterations; ++i) {
        const auto t0 = Clock::now();
        const auto r = send(app, cookie, basic, q);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != first.status)
            throw std::runtime_error(q.target + " answered " + std::to_string(r.status) +
                                     " after " + std::to_string(first.status));
    }
    return {statements, bench::percentile(ms, 0.5), bench::percentile(ms, 0.95), first.status};
}

std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = -6;
    for (unsigned char c : in) {
        v = (v << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(t[(v >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(t[((v << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

// The recorders' statuses over all the seeded ones, so that the include-all request leaves some
// out.
void vary_statuses(db::Database& d) {
    const auto& q = d.dialect();
    const auto& sm = kestrane::server::Server::meta();
    const auto statuses = db::objects<kestrane::server::ServerStatus>(d).order_by({"id"}).ids();
    for (std::size_t k = 0; k < statuses.size(); ++k)
        d.execute("UPDATE " + q.quote(sm.table) + " SET " +
                  q.quote(sm.field_or_throw("serverStatus").column) + " = " +
                  std::to_string(statuses[k]) + " WHERE " + q.quote(sm.pk().column) + " % " +
                  std::to_string(statuses.size()) + " = " + std::to_string(k));
    d.execute("ANALYZE");
}

struct SystemRows {
    std::string live_update, removed_update, banner;
};

// An installer of this system on this host's platform, a live and a removed scheduled update of
// it (the live one with its System Update banner), and three other banners.
SystemRows add_system_rows(db::Database& d) {
    SystemRows out;
    kestrane::versioning::Platform platform;
    platform.name = options::get_platform_name();
    db::save(platform, {}, d);
    kestrane::versioning::ProductVersion v;
    v.name = "99.1.0.0";
    v.platform_id = platform.id;
    v.product_id = kestrane::versioning::KTR;
    v.downloadLink = "https://dl.example/kestrane-99.1.0.0.deb";
    v.md5Hash = "0123456789abcdef0123456789abcdef";
    v.recommended = 1;
    db::save(v, {}, d);
    for (bool removed : {false, true}) {
        kestrane::schedule::ScheduledAction a;
        a.scheduledTime = db::now() + std::chrono::hours(24);
        a.updateType_id = kestrane::schedule::UpdateTypes::KTRVersionUpdate;
        a.username = "root";
        a.additionalData = "nightly";
        if (removed) a.removalDate = db::now();
        db::save(a, {}, d);
        options::ScheduledSelfUpdate u;
        u.scheduledAction_id = a.id;
        u.version_id = v.id;
        if (removed) u.removalDate = a.removalDate;
        db::save(u, {}, d);
        (removed ? out.removed_update : out.live_update) = a.slug;
    }
    for (const auto& [text, priority, type] :
         {std::tuple{"System Update (99.1.0.0) tomorrow.", options::BannerPriorities::High,
                     options::BannerTypes::SystemUpdate},
          std::tuple{"Failed to save backup nightly.zip: disk full",
                     options::BannerPriorities::High, options::BannerTypes::System},
          std::tuple{"Maintenance on Sunday.", options::BannerPriorities::Low,
                     options::BannerTypes::Generic},
          std::tuple{"Check the recorder's address.", options::BannerPriorities::Medium,
                     options::BannerTypes::ServerAddForm}}) {
        options::BannerNotification b;
        b.data = text;
        b.priority_id = priority;
        b.type_id = type;
        db::save(b, {}, d);
        if (out.banner.empty()) out.banner = b.slug;
    }
    return out;
}

// The site's configuration file naming the benchmark's database, as the installer writes it:
// the status endpoints read the default database and the site folder from it.
void write_site_configuration(const fs::path& dir, const std::string& connection) {
    std::map<std::string, std::string> keys;
    std::istringstream words(connection);
    for (std::string word; words >> word;)
        if (const auto eq = word.find('='); eq != std::string::npos)
            keys[word.substr(0, eq)] = word.substr(eq + 1);
    const std::string ini = "[Kestrane]\nDefaultEngine=postgresql\nDefaultName=" + keys["dbname"] +
                            "\nDefaultUser=" + keys["user"] + "\nDefaultPass=" + keys["password"] +
                            "\nDefaultHost=" + keys["host"] + "\nDefaultPort=" + keys["port"] +
                            "\n";
    kestrane::settings::WriteConfig(
        dir / kestrane::settings::CONFIG_FILE_NAME, ini,
        kestrane::settings::secret(kestrane::settings::secret_names::client_file_key));
}

json measure_size(const Options& o, const std::string& server_cs, const std::string& name, int size,
                  const fs::path& dir, const std::shared_ptr<spdlog::logger>& logger) {
    json out;
    bench::recreate_database(server_cs, name);
    const std::string connection = bench::with_dbname(server_cs, name);
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(database);
    bench::FleetSize fs_size;
    fs_size.recorders = size;
    fs_size.cameras_per_recorder = 0;
    fs_size.audio_inputs_per_recorder = 0;
    fs_size.serial_ports_per_recorder = 0;
    fs_size.soft_triggers_per_recorder = 0;
    fs_size.schedules_per_recorder = 0;
    fs_size.events_per_recorder = 0;
    fs_size.users_in_one_group = 10;
    const auto fleet = bench::build_fleet(*database, fs_size, logger);
    vary_statuses(*database);
    const SystemRows rows = add_system_rows(*database);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    // The diagnostics service's stand-in and a closed bundle in the bundle folder.
    const std::string secret = "system-pages-bench";
    kestrane::messaging::IPCMessagingListener service(
        secret, [](const json&) { return json("accepted"); }, logger);
    service.serve();
    {
        db::Database::Lease lease(*database);
        kestrane::messaging::register_site(
            kestrane::fleethost::DIAGNOSTICS_SERVICE_DOMAIN(), service.address(),
            [&lease]() -> soci::session& { return lease.session(); });
    }
    diagnostics::set_diagnostics_channel({.secret = [secret] { return secret; }});
    const fs::path bundles = dir / "Diagnostics";
    fs::create_directories(bundles);
    std::ofstream(bundles / kBundle) << "a closed bundle";
    diagnostics::set_support_options({.upload_url = "https://127.0.0.1:9/upload",
                                      .bundle_folder = [bundles] { return bundles; }});

    write_site_configuration(dir, connection);
    auto wo = bench::web_options("postgresql://" + connection, database);
    wo.basic_auth_over_http = true;
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();

    const json include_all = {{"servers",
                               {{{"slug", diagnostics::INCLUDE_ALL_SLUG},
                                 {"include", {0, 1}},
                                 {"range",
                                  {{"startTime", "2026-12-31T00:00:00.000000Z"},
                                   {"endTime", "2027-01-01T00:00:00.000000Z"}}}}}},
                              {"enterprise", {0}}};
    const std::vector<std::pair<std::string, Request>> targets = {
        {"banners", {.target = "/api/bannernotifications/"}},
        {"banner priorities", {.target = "/api/bannernotifications/priorities/"}},
        {"banner types", {.target = "/api/bannernotifications/types/"}},
        {"system/schedules", {.target = "/api/system/schedules/?completed=true"}},
        {"system/schedules/types", {.target = "/api/system/schedules/types/"}},
        {"update popup", {.target = "/scheduledselfupdatepopup/"}},
        {"update detail", {.target = "/scheduledselfupdate/" + rows.live_update + "/"}},
        {"unschedule (asks)", {.target = "/unscheduleselfupdate/" + rows.live_update + "/"}},
        {"undo (asks)", {.target = "/undodeleteselfupdate/" + rows.removed_update + "/"}},
        {"clear banner (asks)", {.target = "/deletebackupfailurenotif/" + rows.banner + "/"}},
        {"version list", {.target = "/availableupdateslist/"}},
        {"settings", {.target = "/api/settings/"}},
        {"settings export", {.target = "/api/settings/export_yaml/"}},
        {"system/health", {.target = "/api/system/health/"}},
        {"system", {.target = "/api/system/"}},
        {"system/database", {.target = "/api/system/database/"}},
        {"system/version", {.target = "/api/system/version/"}},
        {"system/capacity", {.target = "/api/system/capacity/"}},
        {"system/logs/link", {.target = "/api/system/logs/link/"}},
        {"system/logs/bundle", {.target = "/api/system/logs/bundle/"}},
        {"diagnostics list", {.target = "/api/system/diagnostics/"}},
        {"diagnostics, every recorder",
         {.method = "POST", .target = "/api/system/diagnostics/", .body = include_all.dump()}},
        {"support bundles", {.target = "/supportbundles/"}},
        {"bundle download", {.target = std::string("/supportdiagnostics/") + kBundle + "/"}},
    };
    for (const auto& [who, user] : {std::pair{std::string("root admin"), fleet.root_admin},
                                    std::pair{std::string("region admin"), fleet.group_admin}}) {
        const std::string cookie = bench::log_in(port, user, fleet.password);
        const std::string basic = base64(user + ":" + fleet.password);
        for (const auto& [what, q] : targets)
            out["requests"][who][what] = time_request(web.app(), cookie, basic, q, o.iterations);
    }
    web.stop();
    service.stop();
    diagnostics::set_diagnostics_channel({});
    db::Database::set_default(nullptr);
    return out;
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    const auto site = bench::BenchSite::open("kn_system_pages_bench", KN_TEMPLATE_DIR);
    if (!site) return 2;

    // Each size in a process of its own: the site's process-wide state belongs to one database.
    auto results = bench::measure_each_size_apart(o.sizes, [&](int size) {
        return measure_size(o, site->server, site->name, size, site->dir, logger);
    });

    const int first = o.sizes.front();
    std::printf(
        "system pages and endpoints on PostgreSQL; medians and p95 of %d requests in "
        "process\n",
        o.iterations);
    std::printf("%-28s %-13s", "request", "user");
    for (int size : o.sizes) std::printf(" %26s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const auto& [what, row] : results[first]["requests"]["root admin"].items())
        for (const std::string who : {"root admin", "region admin"}) {
            std::printf("%-28s %-13s", what.c_str(), who.c_str());
            bool same = true;
            for (int size : o.sizes) {
                const auto& t = results[size]["requests"][who][what];
                same = same && t[0] == results[first]["requests"][who][what][0] &&
                       t[3] == results[first]["requests"][who][what][3];
                char cell[64];
                const int status = t[3].get<int>();
                if (status / 100 == 2)
                    std::snprintf(cell, sizeof cell, "%.0f st, %.1f / %.1f ms", t[0].get<double>(),
                                  t[1].get<double>(), t[2].get<double>());
                else if (status == 302)
                    std::snprintf(cell, sizeof cell, "%.0f st, answers 302", t[0].get<double>());
                else
                    std::snprintf(cell, sizeof cell, "%.0f st, answers %d", t[0].get<double>(),
                                  status);
                std::printf(" %26s", cell);
            }
            std::printf("  %s\n", same ? "same" : "DIFFERS");
        }
    site->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "system_pages_bench: " << e.what() << "\n";
        return 1;
    }
}
