// admin_events_bench [iterations] [saves]: what change capture costs a save, on PostgreSQL.
// - The benchmark_admin_events command over every kind of record (`iterations` each, default
//   50), once with the rule cache off and once with a 60 s cache. The period is read once per
//   process, so each setting runs in a process of its own (this program, started again).
// - A save loop (`saves` updates each of a user and a recorder, default 500) timed with the
//   audit handlers connected beside the same loop without them, the administrative-event
//   handlers connected in both: milliseconds and statements per save.
// One rule listens to every administrative event type with an alert to one administrator, so
// that the handlers store and fan out what they raise. Needs KN_BENCH_PG or KN_TEST_PG.
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "admin_events/benchmark.hpp"
#include "admin_events/types.hpp"
#include "apps/apps.hpp"
#include "framework/app/app.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "server/models.hpp"
#include "support/fleet.hpp"
#include "support/postgresql.hpp"
#include "support/smoke.hpp"

extern char** environ;

namespace db = kestrane::framework::db;
namespace ae = kestrane::admin_events;
namespace org = kestrane::organization;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> quiet() {
    return std::make_shared<spdlog::logger>("admin-events-bench",
                                            std::make_shared<spdlog::sinks::null_sink_mt>());
}

std::shared_ptr<db::Database> open(const std::string& conn) {
    auto d = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", conn, db::Engine::PostgreSQL}, quiet());
    db::Database::set_default(d);
    return d;
}

// The site's schema and seeds, and one rule listening to every administrative event type.
void lay_out(const std::string& conn) {
    auto d = open(conn);
    kestrane::bench::lay_out_site(*d, quiet());
    org::EnterpriseUser admin;
    admin.username = "bench_admin";
    admin.is_superuser = true;
    admin.group_id = org::ROOT_GROUP_ID;
    db::save(admin);
    kestrane::rules::Rule rule;
    rule.owner_id = admin.id;
    db::save(rule);
    std::string types;
    for (const auto& t : ae::ADMIN_EVENT_TYPE_MAPPINGS)
        types += (types.empty() ? "" : ",") + std::to_string(t.event_type_id);
    kestrane::rules::EventCondition c;
    c.rule_id = rule.id;
    c.eventType_id = types;
    db::save(c);
    kestrane::rules::Action a;
    a.rule_id = rule.id;
    a.actionType_id = kestrane::rules::ALERT_ACTION_TYPE_ID;
    db::save(a);
    kestrane::rules::ActionUserSlug link;
    link.action_id = a.id;
    link.user_slug_id = admin.id;
    db::save(link);
    db::Database::set_default(nullptr);
}

struct LoopResult {
    double ms = 0;
    std::uint64_t statements = 0;
};

LoopResult timed(int n, const std::function<void(int)>& step) {
    db::StatementCounter counter;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) step(i);
    LoopResult r;
    r.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.statements = counter.count();
    return r;
}

// Updates of one user and one recorder, each save changing a field that is audited.
void save_loop(int saves, bool have_audit, const std::string& tag) {
    org::EnterpriseUser u;
    u.username = "_loop_user_" + tag;
    u.email = u.username + "@bench.invalid";
    db::save(u);
    kestrane::server::Server s;
    s.name = "_loop_server_" + tag;
    s.address = "192.168.200.1";
    s.serverStatus_id = 1;
    s.save();
    int round = 0;
    auto user_step = [&](int i) {
        u.first_name = "Loop_" + std::to_string(round) + "_" + std::to_string(i);
        db::save(u);
    };
    auto server_step = [&](int i) {
        s.name = "_loop_server_" + tag + "_" + std::to_string(round) + "_" + std::to_string(i);
        s.save();
    };
    struct Row {
        const char* what;
        std::function<void(int)> step;
    };
    const std::vector<Row> rows{{"EnterpriseUser update", user_step},
                                {"Server update", server_step}};
    ae::AuditReceiverSwitch audit = ae::audit_receiver_switch();
    std::printf("\nSave loop: %d saves each, administrative-event handlers connected%s\n", saves,
                have_audit ? "" : " (no audit handlers are registered: both columns alike)");
    std::printf("  %-24s  %14s  %14s  %14s  %14s  %12s\n", "", "audited ms/op", "unaudited ms/op",
                "audited st/op", "unaudited st/op", "overhead ms");
    for (const auto& row : rows) {
        // Warm the caches the first saves fill, then alternate so neither side runs first always.
        ++round;
        timed(std::min(saves, 20), row.step);
        LoopResult with, without;
        for (int half = 0; half < 2; ++half) {
            ++round;
            auto a = timed(saves / 2, row.step);
            with.ms += a.ms;
            with.statements += a.statements;
            ++round;
            if (audit.disconnect) audit.disconnect();
            LoopResult b;
            try {
                b = timed(saves / 2, row.step);
            } catch (...) {
                if (audit.reconnect) audit.reconnect();
                throw;
            }
            if (audit.reconnect) audit.reconnect();
            without.ms += b.ms;
            without.statements += b.statements;
        }
        const double n = 2 * (saves / 2);
        std::printf("  %-24s  %14.3f  %14.3f  %14.1f  %14.1f  %12.3f\n", row.what, with.ms / n,
                    without.ms / n, with.statements / n, without.statements / n,
                    (with.ms - without.ms) / n);
    }
}

int measure(const std::string& conn, int iterations, int saves) {
    // The handlers log every event they store; the figures are what this program prints.
    spdlog::set_default_logger(quiet());
    kestrane::apps::register_apps();
    kestrane::framework::AppRegistry::instance().register_data();
    auto d = open(conn);
    std::printf("\n==== rule cache: %s ====\n",
                std::getenv("_KN_ADMIN_EVENTS_RULES_CACHE_SECONDS"));
    std::fflush(stdout);
    ae::BenchmarkOptions o;
    o.iterations = iterations;
    ae::benchmark_admin_events(o, std::cout);
    std::cout.flush();
    const char* cache = std::getenv("_KN_ADMIN_EVENTS_RULES_CACHE_SECONDS");
    save_loop(saves, static_cast<bool>(ae::audit_receiver_switch().disconnect),
              std::string("cache_") + (cache ? cache : "0"));
    std::fflush(stdout);
    db::Database::set_default(nullptr);
    return 0;
}

int run_child(const std::string& conn, int iterations, int saves, const char* cache) {
    ::setenv("_KN_ADMIN_EVENTS_RULES_CACHE_SECONDS", cache, 1);
    const std::string it = std::to_string(iterations), sv = std::to_string(saves);
    std::vector<std::string> args{"admin_events_bench", "--measure", conn, it, sv};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not start the measuring process");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--measure") {
        try {
            return measure(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "admin_events_bench: %s\n", e.what());
            return 1;
        }
    }
    const int iterations = argc > 1 ? std::atoi(argv[1]) : kestrane::bench::sized(50, 1);
    const int saves = argc > 2 ? std::atoi(argv[2]) : kestrane::bench::sized(500, 4);
    auto connection = kestrane::bench::postgresql_connection();
    if (!connection) return 0;
    // A site folder of its own: the seeds read the e-mail templates from it.
    const fs::path dir =
        fs::temp_directory_path() / ("kn_admin_events_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
    int status = 0;
    try {
        std::optional<kestrane::bench::ScratchDatabase> scratch;
        std::string conn = *connection;
        if (!kestrane::bench::smoke_run()) {
            scratch.emplace(*connection);
            conn = scratch->connection();
        }
        lay_out(conn);
        for (const char* cache : {"0", "60"}) status |= run_child(conn, iterations, saves, cache);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "admin_events_bench: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
