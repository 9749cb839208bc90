// server_add_edit_bench [--sizes 1000,10000] [--iterations 10]
//
// Run (one command, after a build; the test database of scripts/start-test-db serves):
//   eval "$(scripts/start-test-db)"; build/bin/server_add_edit_bench
//
// For each fleet size, on PostgreSQL (KN_BENCH_PG or KN_TEST_PG, a role that may create
// databases), the database kn_server_add_edit_bench is made anew with the fleet generator's
// group tree and that many recorders (nothing else per recorder), and the web service runs in
// this process. It prints, per size, the statements through the data layer and the time of
//   add page    GET /addserver/ as the root administrator (median of --iterations)
//   edit page   GET /editserver/<slug>/ of a recorder in the middle of the table
//   bulk edit   a new password and "server" gateways for every recorder, in one call
//   bulk add    as many new recorders as the fleet holds, read from an enciphered client
//               server list, saved and bound to their gateways; once named by IP address,
//               once by DNS name (each name a host-name row of its own)
// The statements of the two pages must not change with the fleet, those of the bulk steps only
// with their batches of 1000; the figures are printed, never checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "organization/models.hpp"
#include "server/bulk_add.hpp"
#include "server/bulk_edit.hpp"
#include "server/models.hpp"
#include "server/serverlist_file.hpp"
#include "settings/secrets.hpp"
#include "support/fleet.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/web_options.hpp"
#include "utils/blob_cipher.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace bench = kestrane::bench;
namespace server = kestrane::server;
namespace fs = std::filesystem;

namespace {

struct Options {
    std::vector<int> sizes =
        bench::smoke_run() ? std::vector<int>{20, 60} : std::vector<int>{1000, 10000};
    int iterations = bench::sized(10, 2);
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--sizes" && has_value) {
            o.sizes.clear();
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');) o.sizes.push_back(std::stoi(n));
        } else if (a == "--iterations" && has_value) {
            o.iterations = std::max(1, std::stoi(argv[++i]));
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

struct Step {
    double statements = 0;
    double ms = 0;
};

// One call's statements and time.
template <class F>
Step once(F&& fn) {
    db::StatementCounter counter;
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    return {static_cast<double>(counter.count()),
            std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

struct Row {
    int recorders = 0;
    bench::Measure add, edit;
    Step bulk_edit, bulk_add, bulk_add_names;
};

Row run_size(const std::string& server_cs, int recorders, const Options& o,
             const std::shared_ptr<spdlog::logger>& logger) {
    const std::string name =
        "kn_server_add_edit_bench" +
        (bench::smoke_run() ? "_" + std::to_string(::getpid()) : std::string());
    bench::recreate_database(server_cs, name);
    const std::string connection = bench::with_dbname(server_cs, name);
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, logger);
    db::Database::set_default(database);
    bench::FleetSize size;
    size.recorders = recorders;
    size.cameras_per_recorder = 0;
    size.audio_inputs_per_recorder = 0;
    size.serial_ports_per_recorder = 0;
    size.soft_triggers_per_recorder = 0;
    size.schedules_per_recorder = 0;
    size.events_per_recorder = 0;
    size.camera_events_per_recorder = 0;
    size.users_in_one_group = 0;
    size.alerts = false;
    const auto fleet = bench::build_fleet(*database, size, logger);
    database->execute("VACUUM ANALYZE");
    const auto middle = db::objects<server::Server>(*database)
                            .filter("id__gte", db::Value(std::int64_t{recorders / 2}))
                            .order_by({"id"})
                            .first();
    if (!middle) throw std::runtime_error("the fleet holds no recorders");
    const auto root_user = db::objects<kestrane::organization::EnterpriseUser>(*database)
                               .filter("id", db::Value(fleet.root_admin_id))
                               .first();
    if (!root_user) throw std::runtime_error("no root administrator");

    auto wo = bench::web_options("postgresql://" + connection, database);
    kestrane::webserver::WebServer web(wo, logger);
    kestrane::webserver::install_applications(web, logger);
    web.start();
    bench::Caller root(web.app(),
                       bench::log_in(*web.http_port(), fleet.root_admin, fleet.password));

    Row row;
    row.recorders = recorders;
    row.add = bench::measure(root, "/addserver/", o.iterations);
    row.edit = bench::measure(root, "/editserver/" + middle->slug + "/", o.iterations);

    const kestrane::framework::forms::Data edit_post = {{"password", "changed"},
                                                        {"webservice_selection", "server"},
                                                        {"dynamic_dns_selection", "nochange"},
                                                        {"live_streaming_selection", "nochange"}};
    nlohmann::json answer;
    row.bulk_edit = once([&] {
        answer = server::bulk_edit_servers(
            *root_user, db::objects<server::Server>(*database).live().core(), edit_post, *database);
    });
    if (answer.value("status", 0) != 1)
        throw std::runtime_error("the bulk edit answered " + answer.dump());

    // The same from a list naming the recorders by IP address, then by DNS name (each name
    // becomes the recorder's host-name row).
    auto bulk_add = [&](const std::string& prefix, auto address_of) {
        std::string text;
        for (int i = 0; i < recorders; ++i)
            text += "[Main/" + address_of(i) + "]\nUserName = " + prefix + "\nPassword = p\n\n";
        std::istringstream file(kestrane::utils::compress_encrypt(
            text, kestrane::settings::secret(kestrane::settings::secret_names::client_file_key)));
        const auto records = server::parse_ini_stream(file, fleet.big_group_id);
        std::size_t saved = 0;
        const Step step = once([&] {
            auto servers = server::save_file_servers(records, fleet.big_group_id, "", "",
                                                     std::nullopt, *database);
            server::save_webservices(servers, {{"webservice_selection", "server"}}, *database);
            saved = servers.size();
        });
        if (saved != static_cast<std::size_t>(recorders))
            throw std::runtime_error("the bulk add saved " + std::to_string(saved) + " recorders");
        return step;
    };
    row.bulk_add = bulk_add("u", [](int i) {
        return "172." + std::to_string(16 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    });
    row.bulk_add_names =
        bulk_add("n", [](int i) { return "nvr-" + std::to_string(i) + ".fleet.example"; });
    web.stop();
    db::Database::set_default(nullptr);
    database.reset();
    if (bench::smoke_run()) {
        soci::session admin("postgresql", server_cs);
        admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
    }
    return row;
}

int run_bench(const Options& o) {
    auto logger = std::getenv("KN_BENCH_LOG")
                      ? std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::stderr_sink_mt>())
                      : std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto server_cs = bench::postgresql_server();
    if (!server_cs) return 2;
    const fs::path dir =
        fs::temp_directory_path() / ("kn_server_add_edit_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
    // The recorders' and gateways' passwords are stored enciphered: keys of the benchmark's own
    // unless the caller gives some.
    ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 0);
    ::setenv("_KN_SECRET_ADMIN_PASSWORD_KEY", "fedcba987654321", 0);

    // Each size in a process of its own: a web service and its logins start from nothing.
    std::vector<Row> rows;
    for (int n : o.sizes) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            int status = 0;
            try {
                const Row r = run_size(*server_cs, n, o, logger);
                const double figures[] = {
                    r.add.statements,      r.add.median_ms,        r.edit.statements,
                    r.edit.median_ms,      r.bulk_edit.statements, r.bulk_edit.ms,
                    r.bulk_add.statements, r.bulk_add.ms,          r.bulk_add_names.statements,
                    r.bulk_add_names.ms};
                if (::write(fds[1], figures, sizeof figures) != sizeof figures) status = 1;
            } catch (const std::exception& e) {
                std::cerr << "server_add_edit_bench: " << n << " recorders: " << e.what() << "\n";
                status = 1;
            }
            ::close(fds[1]);
            std::_Exit(status);
        }
        ::close(fds[1]);
        double figures[10] = {};
        const auto got = ::read(fds[0], figures, sizeof figures);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (got != sizeof figures || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the run of " + std::to_string(n) + " recorders failed");
        Row r;
        r.recorders = n;
        r.add.statements = figures[0];
        r.add.median_ms = figures[1];
        r.edit.statements = figures[2];
        r.edit.median_ms = figures[3];
        r.bulk_edit = {figures[4], figures[5]};
        r.bulk_add = {figures[6], figures[7]};
        r.bulk_add_names = {figures[8], figures[9]};
        rows.push_back(r);
        std::fprintf(stderr, "%d recorders measured\n", n);
    }
    fs::remove_all(dir);

    std::printf("recorders on PostgreSQL: statements through the data layer / ms\n");
    std::printf("%-10s %20s %20s %20s %20s %20s\n", "recorders", "add page (median)",
                "edit page (median)", "bulk edit (all)", "bulk add (as many)", "bulk add by name");
    auto cell = [](double statements, double ms) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f / %.1f", statements, ms);
        return std::string(buf);
    };
    for (const auto& r : rows)
        std::printf("%-10d %20s %20s %20s %20s %20s\n", r.recorders,
                    cell(r.add.statements, r.add.median_ms).c_str(),
                    cell(r.edit.statements, r.edit.median_ms).c_str(),
                    cell(r.bulk_edit.statements, r.bulk_edit.ms).c_str(),
                    cell(r.bulk_add.statements, r.bulk_add.ms).c_str(),
                    cell(r.bulk_add_names.statements, r.bulk_add_names.ms).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "server_add_edit_bench: " << e.what() << "\n";
        return 1;
    }
}
