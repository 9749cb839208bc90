// scheduled_server_actions_bench [--sizes 1000,10000] [--iterations 20] [--pause-ms 0]
//                                [--bulk-runs 2]
//
// Run (after a build, with the test database of scripts/start-test-db):
//   eval "$(scripts/start-test-db)"; build/bin/scheduled_server_actions_bench
//
// For each size, the database kn_scheduled_actions_bench is made anew on PostgreSQL (KN_BENCH_PG
// or KN_TEST_PG): the site's schema and seeds and the fleet generator's fleet (a configuration
// save scheduled per recorder), plus a saved configuration per recorder. The web service runs in
// this process; a root administrator and the first region's administrator log in through the
// login page. For each user: the statements a request sends through the data layer, with the
// median and p95 of `--iterations` requests handled in process, of the upcoming actions list at
// 10 and 100 rows, a configuration save's detail page, the three create popups and the three
// bulk popups. Statements must be the same at every size (and for both list sizes): "same" or
// "DIFFERS"; a count that varied between the requests of one size shows as "fewest-most", with
// the statements that came and went printed above the table. Then, with every recorder connected
// with a recorder version on its platform, both administrators Full Admin of every site and a
// rule that alerts and e-mails both for every scheduled version update, the
// bulk run (the POST) of each of the five bulk popups over the first 10 and the first 100
// recorders of the first region and over every recorder the user sees: the fewest statements of
// `--bulk-runs` runs (each run's rows are removed again before the next), its median time and
// the reply's status. A chosen set of 10 or 100 must send the same statements at every size
// ("same"); every visible recorder, as many as the set of 10 and three more (the chunk's actions,
// their identifiers, their child rows) for each further chunk of 1000 recorders, 18 for a
// version update (which also raises the chunk's events with their alerts and e-mails) ("per
// chunk"). A
// choice the service does not read (a form of more than 1000 fields) shows status 400. Times are
// printed, never checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "organization/models.hpp"
#include "organization/static_data.hpp"
#include "rules/models.hpp"
#include "schedule/models.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
#include "server/static_data.hpp"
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
namespace bench = kestrane::bench;
namespace server = kestrane::server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::smoke_run() ? 2 : 20;
    // A pause before each measured request: statements that a cache sends once it has run out
    // show up at any fleet size then.
    int pause_ms = 0;
    // Runs of each bulk POST.
    int bulk_runs = bench::smoke_run() ? 1 : 2;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (bench::read_page_option(argc, argv, i, o.sizes, o.iterations)) continue;
        const std::string a = argv[i];
        if (a == "--pause-ms" && i + 1 < argc) {
            o.pause_ms = std::max(0, std::stoi(argv[++i]));
        } else if (a == "--bulk-runs" && i + 1 < argc) {
            o.bulk_runs = std::max(1, std::stoi(argv[++i]));
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

// The statements and times of `iterations` requests of `target` after three to warm up. Every
// request's statements are logged: when one sends more or other statements than the first, the
// difference is printed (with the request's time), so that a statement that comes and goes with
// time (a cache running out) is told apart from one that grows with the fleet.
json time_request(bench::Caller& c, const std::string& target, int iterations, int pause_ms) {
    for (int i = 0; i < 3; ++i) c.get(target);
    std::vector<double> ms;
    std::vector<std::vector<std::string>> sent;
    for (int i = 0; i < iterations; ++i) {
        if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        db::StatementLog log;
        const auto t0 = Clock::now();
        auto r = c.get(target);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(r.status));
        std::vector<std::string> sql;
        for (const auto& st : log.statements()) sql.push_back(st.sql.substr(0, 160));
        sent.push_back(std::move(sql));
    }
    std::size_t fewest = sent.front().size(), most = fewest;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        fewest = std::min(fewest, sent[i].size());
        most = std::max(most, sent[i].size());
        if (sent[i] == sent.front()) continue;
        std::vector<std::string> a = sent.front(), b = sent[i], extra, missing;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
        std::fprintf(stderr, "%s, request %zu (%.0f ms) against the first:\n", target.c_str(),
                     i + 1, ms[i]);
        for (const auto& q : extra) std::fprintf(stderr, "  + %s\n", q.c_str());
        for (const auto& q : missing) std::fprintf(stderr, "  - %s\n", q.c_str());
    }
    return {fewest, bench::percentile(ms, 0.5), bench::percentile(ms, 0.95), most};
}

// A bulk popup: its address, the child table its runs fill and the fields posted besides the
// recorders and the token.
struct BulkPopup {
    std::string what, address, child_table;
    std::vector<std::pair<std::string, std::string>> fields;
};

// The largest identifier of `table` (0 when empty).
std::int64_t top_id(db::Database& d, const std::string& table) {
    const auto rows = d.query("SELECT COALESCE(MAX(id), 0) FROM " + table);
    return db::value_to_int(rows.at(0).at(0));
}

// `runs` bulk runs of `popup` over `slugs`: each opens the popup for its token, then posts the
// form; only the POST is counted and timed. The rows a run stored are removed after it, so that
// every run meets the same tables. [fewest statements, median ms, p95 ms, the reply's status
// (400 for a form the service refused to read), the recorders chosen].
json time_bulk_run(bench::Caller& c, const BulkPopup& popup, const std::vector<std::string>& slugs,
                   int runs) {
    namespace http = kestrane::framework::http;
    namespace ht = kestrane::framework::http::testing;
    auto& d = db::Database::get();
    std::vector<double> ms;
    std::uint64_t fewest = 0;
    long status = 0;
    for (int i = 0; i < runs; ++i) {
        const auto page = c.get(popup.address);
        if (page.status != 200)
            throw std::runtime_error(popup.address + " answered " + std::to_string(page.status));
        std::string body = "csrfmiddlewaretoken=" + http::percent_encode(ht::csrf_field(page.body));
        for (const auto& slug : slugs) body += "&server=" + http::percent_encode(slug);
        for (const auto& [k, v] : popup.fields)
            body += "&" + http::percent_encode(k) + "=" + http::percent_encode(v);
        const auto child_top = top_id(d, popup.child_table);
        const auto action_top = top_id(d, "schedule_scheduledaction");
        db::StatementCounter counter;
        const auto t0 = Clock::now();
        auto r = c.post(popup.address, body);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        const auto sent = counter.count();
        fewest = i == 0 ? sent : std::min<std::uint64_t>(fewest, sent);
        // The service reads a form of at most 1000 fields: a larger choice never reaches the
        // popup. Shown as refused (status 400) rather than ending the benchmark.
        if (r.status == 400 && r.body.find("too many fields") != std::string::npos) {
            status = 400;
            continue;
        }
        const auto reply = json::parse(r.body, nullptr, false);
        if (r.status != 200 || !reply.is_object() || reply.value("form_is_valid", 0) != 1)
            throw std::runtime_error(popup.address + " refused the run (" +
                                     std::to_string(r.status) + "): " + r.body.substr(0, 400));
        status = reply.value("status", 0L);
        d.execute("DELETE FROM " + popup.child_table + " WHERE id > " + std::to_string(child_top));
        d.execute("DELETE FROM schedule_scheduledaction WHERE id > " + std::to_string(action_top));
    }
    return {fewest, bench::percentile(ms, 0.5), bench::percentile(ms, 0.95), status, slugs.size()};
}

// Every recorder connected with a recorder version on its platform, and both administrators Full
// Admin of every site, so that every bulk kind schedules each chosen recorder; a rule sends an
// alert and an e-mail to both for every scheduled version update.
void prepare_bulk_runs(db::Database& d, const bench::Fleet& fleet) {
    namespace vs = kestrane::versioning;
    namespace org = kestrane::organization;
    vs::Platform windows;
    windows.name = "windows";
    db::save(windows, {}, d);
    vs::ProductVersion v;
    v.name = "24.1.2";
    v.product_id = vs::ZQ_SERVER;
    v.platform_id = windows.id;
    v.downloadLink = "https://downloads.example/recorder-24.1.2.exe";
    db::save(v, {}, d);
    d.execute("UPDATE server_server SET \"serverPlatform_id\" = " + std::to_string(windows.id) +
              ", \"serverStatus_id\" = " + std::to_string(server::ServerStatusIds::Connected));
    for (const auto& site : db::objects<org::EnterpriseGroup>(d).filter("level", 2).all())
        for (auto user : {fleet.root_admin_id, fleet.group_admin_id}) {
            org::Membership m;
            m.user_id = user;
            m.group_id = site.id;
            m.userRole_id = org::UserRoles::FullAdmin;
            db::save(m, {}, d);
        }
    // A rule that listens for scheduled version updates, with an alert and an e-mail to both
    // administrators: a version update's bulk run stores its events and their fan-out.
    namespace rules = kestrane::rules;
    rules::Rule rule;
    rule.owner_id = fleet.root_admin_id;
    db::save(rule, {}, d);
    rules::EventCondition condition;
    condition.rule_id = rule.id;
    condition.eventType_id = "60052";  // SERVER_UPDATE_SCHEDULED
    db::save(condition, {}, d);
    for (auto type : {rules::ALERT_ACTION_TYPE_ID, rules::SEND_EMAIL_ACTION_TYPE_ID}) {
        rules::Action action;
        action.rule_id = rule.id;
        action.actionType_id = type;
        db::save(action, {}, d);
        for (auto user : {fleet.root_admin_id, fleet.group_admin_id}) {
            rules::ActionUserSlug link;
            link.action_id = action.id;
            link.user_slug_id = user;
            db::save(link, {}, d);
        }
    }
    d.execute("ANALYZE");
}

json measure_size(const Options& o, const std::string& server_cs, const std::string& name, int size,
                  const std::shared_ptr<spdlog::logger>& logger) {
    json out;
    bench::recreate_database(server_cs, name);
    const std::string connection = bench::with_dbname(server_cs, name);
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(database);
    bench::FleetSize fs_size;
    fs_size.recorders = size;
    fs_size.users_in_one_group = 10;
    fs_size.events_per_recorder = 0;
    fs_size.cameras_per_recorder = 1;
    const auto fleet = bench::build_fleet(*database, fs_size, logger);
    bench::add_saved_configurations(*database);
    std::fprintf(stderr, "%d recorders laid out in %.1f s\n", size, fleet.seconds);

    auto shown = db::objects<server::Server>(*database)
                     .filter("group__parent", db::Value(fleet.first_region_id))
                     .order_by({"id"})
                     .first();
    if (!shown) throw std::runtime_error("no recorder in the first region");
    auto save = db::objects<server::ScheduledConfigSave>(*database)
                    .filter("server", db::Value(shown->id))
                    .first();
    if (!save) throw std::runtime_error("no scheduled configuration save");
    const auto action = db::objects<kestrane::schedule::ScheduledAction>(*database).get(
        "id", db::Value(*save->scheduledAction_id));
    const std::string serid = "?serid=" + std::to_string(shown->id);
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"upcoming, 10 rows", "/upcomingserveractionslist/?p=10"},
        {"upcoming, 100 rows", "/upcomingserveractionslist/?p=100"},
        {"save detail", "/scheduledconfigsave/" + action.slug},
        {"version popup", "/addscheduledversionupdatepopup/" + serid},
        {"change popup", "/addscheduledconfigchangepopup/" + serid},
        {"save popup", "/addscheduledconfigsavepopup/" + serid},
        {"bulk version popup", "/bulkscheduledversionupdate/"},
        {"bulk change popup", "/bulkscheduledconfigchange/"},
        {"bulk save popup", "/scheduledconfigsavebulk/"},
    };

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    const std::uint16_t port = *web.http_port();
    std::vector<std::pair<std::string, std::unique_ptr<bench::Caller>>> callers;
    for (const auto& [who, user] : {std::pair{std::string("root admin"), fleet.root_admin},
                                    std::pair{std::string("region admin"), fleet.group_admin}}) {
        callers.emplace_back(who, std::make_unique<bench::Caller>(
                                      web.app(), bench::log_in(port, user, fleet.password)));
        for (const auto& [what, target] : targets)
            out["requests"][who][what] =
                time_request(*callers.back().second, target, o.iterations, o.pause_ms);
    }

    prepare_bulk_runs(*database, fleet);
    const std::vector<BulkPopup> popups = {
        {"version update",
         "/bulkscheduledversionupdate/",
         "server_serverscheduledupdate",
         {{"version", "24.1.2"}}},
        {"config change", "/bulkscheduledconfigchange/", "server_scheduledconfigchange", {}},
        {"config save",
         "/scheduledconfigsavebulk/",
         "server_scheduledconfigsave",
         {{"name", "bench"}}},
        {"maintenance",
         "/bulkscheduledmaintenance/",
         "server_scheduledmaintenance",
         {{"maintenance", "1"}}},
        {"enhanced auth",
         "/bulkscheduledenhancedauth/",
         "server_scheduledenhancedauth",
         {{"admin_password", fleet.password}}},
    };
    auto slugs_of = [&](db::QuerySet<server::Server> rows) {
        std::vector<std::string> out;
        for (const auto& s : rows.all()) out.push_back(s.slug);
        return out;
    };
    const auto region = db::objects<server::Server>(*database)
                            .filter("group__parent", db::Value(fleet.first_region_id))
                            .filter("removalDate__isnull", true)
                            .order_by({"id"});
    const std::map<std::string, std::vector<std::string>> sets = {
        {"10", slugs_of(region.slice(0, 10))},
        {"100", slugs_of(region.slice(0, 100))},
        {"root admin all", slugs_of(db::objects<server::Server>(*database)
                                        .filter("removalDate__isnull", true)
                                        .order_by({"id"}))},
        {"region admin all", slugs_of(region)}};
    for (auto& [who, caller] : callers)
        for (const auto& popup : popups)
            for (const std::string set : {"10", "100", "all"}) {
                const auto& slugs = sets.at(set == "all" ? who + " all" : set);
                out["bulk"][who][popup.what + ", " + set] =
                    time_bulk_run(*caller, popup, slugs, o.bulk_runs);
            }
    web.stop();
    db::Database::set_default(nullptr);
    return out;
}

// The bulk runs' table: each popup and chosen set for both users at every size, then "same" when
// a set of 10 or 100 sent as many statements at every size as at the first and, for every visible
// recorder, "per chunk" when it sent what the set of 10 sent and three more (18 for a version
// update) for each further chunk of 1000 recorders; else "DIFFERS" (also for a run the service
// refused, status 400).
void print_bulk_table(std::map<int, json>& results, const std::vector<int>& sizes) {
    const int first = sizes.front();
    std::printf("\nbulk runs (POST) on PostgreSQL; fewest statements, median / p95 of the runs\n");
    std::printf("%-22s %-13s", "bulk run", "user");
    for (int size : sizes) std::printf(" %40s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    const auto chunks = [](long chosen) { return (chosen + 999) / 1000; };
    // A further chunk stores its actions, reads their identifiers and stores the child rows; a
    // version update's chunk also raises its events in 15 more: it reads the chunk's actions and
    // the listening rules, stores the events, reads the actor, the event type and the receivers,
    // draws the alerts' identifiers, stores the alerts, checks the e-mail template, reads the
    // actions as stored, the type and the actor again, the receivers, stores the e-mails and
    // marks the events processed.
    const auto per_chunk = [](const std::string& what) {
        return what.rfind("version update", 0) == 0 ? 18L : 3L;
    };
    for (const auto& [what, row] : results[first]["bulk"]["root admin"].items())
        for (const std::string who : {"root admin", "region admin"}) {
            std::printf("%-22s %-13s", what.c_str(), who.c_str());
            const bool all = what.size() > 5 && what.substr(what.size() - 5) == ", all";
            const std::string ten = all ? what.substr(0, what.size() - 3) + "10" : what;
            bool same = true;
            for (int size : sizes) {
                const auto& t = results[size]["bulk"][who][what];
                // A set of 10 or 100 sends what it sends at the first size; every visible
                // recorder what the set of 10 sends at this size, and three more a further chunk.
                const long expected = all ? results[size]["bulk"][who][ten][0].get<long>() +
                                                per_chunk(what) * (chunks(t[4].get<long>()) - 1)
                                          : results[first]["bulk"][who][what][0].get<long>();
                same = same && t[0].get<long>() == expected && t[3].get<long>() != 400;
                char cell[96];
                std::snprintf(cell, sizeof cell, "%ld chosen: %ld st, %.1f / %.1f ms, status %ld",
                              t[4].get<long>(), t[0].get<long>(), t[1].get<double>(),
                              t[2].get<double>(), t[3].get<long>());
                std::printf(" %40s", cell);
            }
            std::printf("  %s\n", !same ? "DIFFERS" : all ? "per chunk" : "same");
        }
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    // The service's own log lines (one per event, alert and e-mail of a bulk run) are not timed.
    spdlog::set_default_logger(logger);
    const auto site = bench::BenchSite::open("kn_scheduled_actions_bench", KN_TEMPLATE_DIR);
    if (!site) return 2;

    // Each size in a process of its own: the fleet's tables and caches start fresh.
    auto results = bench::measure_each_size_apart(
        o.sizes, [&](int size) { return measure_size(o, site->server, site->name, size, logger); });

    const int first = o.sizes.front();
    std::printf("scheduled server action pages on PostgreSQL; medians and p95 of %d requests\n",
                o.iterations);
    std::printf("%-20s %-13s", "request", "user");
    for (int size : o.sizes) std::printf(" %28s", (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const auto& [what, row] : results[first]["requests"]["root admin"].items())
        for (const std::string who : {"root admin", "region admin"}) {
            std::printf("%-20s %-13s", what.c_str(), who.c_str());
            bool same = true;
            for (int size : o.sizes) {
                const auto& t = results[size]["requests"][who][what];
                same = same && t[0] == results[first]["requests"][who][what][0] && t[0] == t[3];
                if (what == "upcoming, 100 rows")
                    same = same && t[0] == results[size]["requests"][who]["upcoming, 10 rows"][0];
                char cell[64];
                const std::string count = t[0] == t[3] ? std::to_string(t[0].get<long>())
                                                       : std::to_string(t[0].get<long>()) + "-" +
                                                             std::to_string(t[3].get<long>());
                std::snprintf(cell, sizeof cell, "%s st, %.1f / %.1f ms", count.c_str(),
                              t[1].get<double>(), t[2].get<double>());
                std::printf(" %28s", cell);
            }
            std::printf("  %s\n", same ? "same" : "DIFFERS");
        }
    print_bulk_table(results, o.sizes);
    site->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "scheduled_server_actions_bench: " << e.what() << "\n";
        return 1;
    }
}
