// domain_sync_bench [--users 20000] [--groups 50] [--rounds 3]
//
// Run (after a build, with the test database of scripts/start-test-db and Debian's slapd):
//   eval "$(scripts/start-test-db)"; build/bin/domain_sync_bench
//
// A throwaway slapd directory with `--users` users (each with a first and last name, an e-mail
// address and a principal name) in `--groups` groups, and a site database laid out anew on
// PostgreSQL (KN_BENCH_PG or KN_TEST_PG) with a directory record naming it. Prints the time of
// a plain paged search of the same user entries with the same filter and attributes over our
// LDAP layer (no database work: the directory's own ceiling), the first full pass (every group
// and user written), and a full pass that finds nothing changed, each the median of `--rounds`
// runs (the first pass once), and the ratios of the passes to the search. Nothing is checked.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "domain/models.hpp"
#include "domain/services.hpp"
#include "domain/sync.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "support/fleet.hpp"
#include "support/postgresql.hpp"
#include "support/smoke.hpp"
#include "support/stats.hpp"
#include "test_directory.hpp"

namespace db = kestrane::framework::db;
namespace bench = kestrane::bench;
namespace dom = kestrane::domain;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBase = dom::testing::TestDirectory::kSuffix;
const std::string kPeople = "ou=people," + kBase;
const std::string kGroups = "ou=groups," + kBase;
constexpr const char* kBindPassword = "Bench-Bind-Pass-1";

struct Options {
    int users = bench::sized(20000, 200);
    int groups = bench::sized(50, 5);
    int rounds = bench::sized(3, 1);
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--users" && value) {
            o.users = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--groups" && value) {
            o.groups = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--rounds" && value) {
            o.rounds = std::max(1, std::stoi(argv[++i]));
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    return o;
}

std::string ldif(const Options& o) {
    std::string l = "dn: " + kPeople + "\nobjectClass: organizationalUnit\nou: people\n\n";
    l += "dn: " + kGroups + "\nobjectClass: organizationalUnit\nou: groups\n\n";
    l += "dn: cn=svc," + kPeople +
         "\nobjectClass: user\ncn: svc\nsn: svc\nobjectCategory: person\n"
         "userPrincipalName: svc@example.test\nuserPassword: " +
         kBindPassword + "\n\n";
    for (int i = 0; i < o.users; ++i) {
        const std::string cn = "user" + std::to_string(i);
        l += "dn: cn=" + cn + "," + kPeople + "\nobjectClass: user\ncn: " + cn + "\nsn: Last" +
             std::to_string(i) + "\ngivenName: First" + std::to_string(i) +
             "\nobjectCategory: person\nuserPrincipalName: " + cn + "@example.test\nmail: " + cn +
             "@mail.example.test\n\n";
    }
    for (int g = 0; g < o.groups; ++g) {
        l += "dn: cn=group" + std::to_string(g) + "," + kGroups +
             "\nobjectClass: group\ncn: group" + std::to_string(g) + "\n";
        for (int i = g; i < o.users; i += o.groups)
            l += "member: cn=user" + std::to_string(i) + "," + kPeople + "\n";
        l += "\n";
    }
    return l;
}

double seconds_of(const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int run_bench(const Options& o) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto server_cs = bench::postgresql_server();
    if (!server_cs) return 2;
    const std::string name =
        "kn_domain_sync_bench" + (bench::smoke_run() ? "_" + std::to_string(::getpid()) : "");
    const fs::path dir =
        fs::temp_directory_path() / ("kn_domain_sync_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);

    double loaded = 0;
    std::unique_ptr<dom::testing::TestDirectory> directory;
    loaded =
        seconds_of([&] { directory = std::make_unique<dom::testing::TestDirectory>(ldif(o)); });
    std::fprintf(stderr, "%d users in %d groups loaded into slapd in %.1f s\n", o.users, o.groups,
                 loaded);

    bench::recreate_database(*server_cs, name);
    auto database = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", bench::with_dbname(*server_cs, name),
                           db::Engine::PostgreSQL},
        logger);
    db::Database::set_default(database);
    bench::lay_out_site(*database, logger);
    dom::Domain record;
    record.hostname = "127.0.0.1";
    record.port = directory->ldap_port();
    record.username = "cn=svc," + kPeople;
    record.set_clearpassword(kBindPassword);
    record.userSearchBase = kPeople;
    record.groupSearchBase = kGroups;
    record.groupSearchFilter = "(objectClass=group)";
    db::save(record);

    // The plain paged search: the users' filter and attributes of a pass, nothing stored.
    std::vector<double> search;
    long entries = 0;
    for (int r = 0; r < o.rounds; ++r) {
        entries = 0;
        search.push_back(seconds_of([&] {
            dom::DBConfiguredLDAPSettings settings(record);
            auto c = dom::get_poll_connection(settings, logger);
            dom::get_user_ext(*c, kPeople, record.userSearchFilter, {"*", "entryUUID"},
                              [&](const kestrane::domain::ldap::SearchResult& page) {
                                  for (const auto& e : page)
                                      if (e.dn) ++entries;
                              });
        }));
    }
    // Each pass's statements through the data layer and the time they took in the database.
    std::vector<std::pair<std::size_t, double>> sent;
    auto pass = [&] {
        const auto stored = db::objects<dom::Domain>().order_by({"id"}).first();
        db::StatementLog log;
        if (!dom::sync_domain(stored, {}, logger))
            throw std::runtime_error("a directory pass failed");
        double in_db = 0;
        for (const auto& st : log.statements()) in_db += st.seconds;
        sent.emplace_back(log.statements().size(), in_db);
        if (std::getenv("KN_BENCH_STATEMENTS")) {
            auto slow = log.statements();
            std::sort(slow.begin(), slow.end(),
                      [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
            for (std::size_t i = 0; i < slow.size() && i < 5; ++i)
                std::fprintf(stderr, "%.3f s  %.300s\n", slow[i].seconds, slow[i].sql.c_str());
        }
    };
    const double first = seconds_of(pass);
    const long rows = static_cast<long>(db::objects<dom::DomainUser>().count());
    std::vector<double> again;
    for (int r = 0; r < o.rounds; ++r) again.push_back(seconds_of(pass));

    const double s = bench::percentile(search, 0.5), a = bench::percentile(again, 0.5);
    std::printf("directory pass over slapd, %d users in %d groups, site on PostgreSQL\n", o.users,
                o.groups);
    std::printf("%-44s %10s %12s\n", "", "seconds", "/ search");
    std::printf("%-44s %10.2f %12s\n", "paged search of the users (median)", s, "1.00");
    std::printf("%-44s %10.2f %12.2f\n", "first full pass (groups and users written)", first,
                first / s);
    std::printf("%-44s %10.2f %12.2f\n", "full pass, nothing changed (median)", a, a / s);
    std::printf("entries found by the search: %ld; user rows after the first pass: %ld\n", entries,
                rows);
    std::printf(
        "statements of the first pass: %zu (%.2f s in the database); of the next: %zu "
        "(%.2f s)\n",
        sent.front().first, sent.front().second, sent.back().first, sent.back().second);

    db::Database::set_default(nullptr);
    database.reset();
    directory.reset();
    fs::remove_all(dir);
    if (bench::smoke_run()) {
        soci::session admin("postgresql", *server_cs);
        admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_bench(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "domain_sync_bench: " << e.what() << "\n";
        return 1;
    }
}
