// importer_fleet_bench: how the importer program connects a fleet.
//
// One site on PostgreSQL (KN_BENCH_PG, else KN_TEST_PG), laid out by the installer; simulated
// recorders (one zqsim process, its default heartbeat unless KN_BENCH_HEARTBEAT says another)
// served by `importer --id 1` as an operator runs it. For a fleet of KN_BENCH_RECORDERS (default
// 1000) recorder rows, each with one camera, the run reports:
//
//   - the time from the importer's start until every recorder was logged in, and until every
//     row read Connected (or the rows Connected when KN_BENCH_LIMIT seconds, default 120, passed);
//   - the time until the reads at connection settled (a second with fewer library calls than
//     one for every tenth recorder);
//   - the simulator's drops and logins, and the importer's error lines;
//   - the library calls each recorder answered until then: per operation the mean per recorder
//     and the largest, and the median and largest of the totals;
//   - the importer's resident memory when settled and its peak, and its processor use over
//     KN_BENCH_IDLE_SECONDS (default 10) of idling once settled, in percent of one core;
//   - the drops and the calls that came during the idle time;
//   - with KN_BENCH_RECONNECT=1 (and in the smoke run), a second connect after every recorder
//     dropped its connection: its times and its calls a recorder by operation beside the first
//     connect's.
// KN_BENCH_ROW_CHECK_SECONDS sets the importer's row check period (the site fixture's 0.5 s
// otherwise; the service's default is 5 s).
//
// Run:
//   . /tmp/kn-testdb-shared.env   (or any PostgreSQL in KN_TEST_PG)
//   KN_BENCH_RECORDERS=1000 nice build/bin/importer_fleet_bench
//   KN_BENCH_RECORDERS=5000 nice build/bin/importer_fleet_bench
// (a gtest program for its site fixture; it asserts only that its run completed).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "importer_site.hpp"
#include "server/static_data.hpp"
#include "support/smoke.hpp"

namespace kestrane::tests {
namespace {

using bench::sized;

double env_number(const char* name, double fallback) {
    const std::string v = env_text(name);
    return v.empty() ? fallback : std::stod(v);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

// User and system time of the process so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // After the command: state is field 3, utime 14 and stime 15 (1-based over the whole line).
    if (fields.size() < 13) return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// What the simulator counted over its recorders.
struct SimCounts {
    int logged_in = 0;
    std::uint64_t drops = 0, logins = 0;
    std::map<std::string, std::uint64_t> calls;       // operation -> calls over the fleet
    std::map<std::string, std::uint64_t> most_calls;  // operation -> most of one recorder
    std::vector<std::uint64_t> totals;                // calls per recorder
};

class ImporterFleetBench : public ImporterSiteTest {
  protected:
    std::vector<std::string> sim_arguments() const override {
        const std::string beat = env_text("KN_BENCH_HEARTBEAT");
        if (beat.empty()) return {};
        return {"--heartbeat", beat};
    }

    void SetUp() override {
        rlimit l{};
        if (::getrlimit(RLIMIT_NOFILE, &l) == 0) {
            l.rlim_cur = l.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &l);
        }
        ImporterSiteTest::SetUp();
    }

    SimCounts sim_counts() {
        SimCounts out;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"]) {
            if (r["loggedIn"].get<int>() >= 1) ++out.logged_in;
            out.drops += r["drops"].get<std::uint64_t>();
            out.logins += r["logins"].get<std::uint64_t>();
            std::uint64_t total = 0;
            for (const auto& [op, n] : r["received"].items()) {
                const auto k = n.get<std::uint64_t>();
                out.calls[op] += k;
                out.most_calls[op] = std::max(out.most_calls[op], k);
                total += k;
            }
            out.totals.push_back(total);
        }
        std::sort(out.totals.begin(), out.totals.end());
        return out;
    }

    std::int64_t connected_rows() {
        return std::get<std::int64_t>(
            db_->query("SELECT COUNT(*) FROM server_server WHERE \"serverStatus_id\" = " +
                       std::to_string(server::ServerStatusIds::Connected))[0][0]);
    }
};

TEST_F(ImporterFleetBench, ConnectsTheFleet) {
    const int recorders = static_cast<int>(env_number("KN_BENCH_RECORDERS", sized(1000, 2)));
    const double limit = env_number("KN_BENCH_LIMIT", sized(120, 60));
    const double idle = env_number("KN_BENCH_IDLE_SECONDS", sized(10, 1));

    const nlohmann::json sims = start_recorders(recorders);
    for (const auto& r : sims) add_recorder(r, 1);
    // The site fixture checks the rows every 0.5 s for its tests; the service's own period
    // (5 s) can be asked for instead.
    if (const std::string every = env_text("KN_BENCH_ROW_CHECK_SECONDS"); !every.empty())
        program_setting("_KN_IMPORTER_ROW_CHECK_SECONDS", every);

    const auto t0 = std::chrono::steady_clock::now();
    start_importer();
    double all_logged_in = -1, all_connected = -1;
    std::int64_t connected = 0;
    long peak_kb = 0;
    while (seconds_since(t0) < limit) {
        std::this_thread::sleep_for(250ms);
        peak_kb = std::max(peak_kb, status_kb(pid_, "VmRSS"));
        if (all_logged_in < 0 && sim_counts().logged_in == recorders)
            all_logged_in = seconds_since(t0);
        connected = connected_rows();
        if (connected == recorders) {
            all_connected = seconds_since(t0);
            break;
        }
        ASSERT_TRUE(importer_running()) << "the importer ended";
    }
    // The reads at connection go on after the rows read Connected: settled once a second
    // passes with fewer library calls than one for every tenth recorder.
    double settled = -1;
    auto calls_of = [](const SimCounts& c) {
        std::uint64_t n = 0;
        for (const auto& [op, k] : c.calls) n += k;
        return n;
    };
    std::uint64_t calls_before = calls_of(sim_counts());
    while (all_connected >= 0 && seconds_since(t0) < limit) {
        std::this_thread::sleep_for(1s);
        peak_kb = std::max(peak_kb, status_kb(pid_, "VmRSS"));
        const std::uint64_t calls_now = calls_of(sim_counts());
        if (calls_now - calls_before < static_cast<std::uint64_t>(std::max(recorders / 10, 5))) {
            settled = seconds_since(t0);
            break;
        }
        calls_before = calls_now;
    }
    const SimCounts at_connect = sim_counts();
    const long settled_kb = status_kb(pid_, "VmRSS");
    const long errors = log_count("] error [");

    // Idle: nothing raised; the heartbeats and the importer's own periods go on.
    const double cpu0 = cpu_seconds(pid_);
    const auto i0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const double idle_cpu = 100.0 * (cpu_seconds(pid_) - cpu0) / seconds_since(i0);
    const SimCounts after_idle = sim_counts();
    peak_kb = std::max({peak_kb, status_kb(pid_, "VmRSS"), status_kb(pid_, "VmHWM")});

    std::printf("fleet connect, %d recorders:\n", recorders);
    std::printf("  all logged in after %.2f s; ", all_logged_in);
    if (all_connected >= 0)
        std::printf("all rows Connected after %.2f s\n", all_connected);
    else
        std::printf("%lld of %d rows Connected after %.0f s\n", static_cast<long long>(connected),
                    recorders, limit);
    if (settled >= 0)
        std::printf("  connect-time reads settled after %.2f s\n", settled);
    else
        std::printf("  connect-time reads not settled after %.0f s\n", limit);
    std::printf("  drops %llu, logins %llu, importer error lines %ld\n",
                static_cast<unsigned long long>(at_connect.drops),
                static_cast<unsigned long long>(at_connect.logins), errors);
    const auto median =
        at_connect.totals.empty() ? 0 : at_connect.totals[at_connect.totals.size() / 2];
    const auto most = at_connect.totals.empty() ? 0 : at_connect.totals.back();
    std::printf("  library calls per recorder until then: median %llu, most %llu\n",
                static_cast<unsigned long long>(median), static_cast<unsigned long long>(most));
    std::vector<std::pair<std::string, std::uint64_t>> by_op(at_connect.calls.begin(),
                                                             at_connect.calls.end());
    std::sort(by_op.begin(), by_op.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [op, n] : by_op)
        std::printf("    %-28s %10llu in all, %6.2f a recorder, most %llu\n", op.c_str(),
                    static_cast<unsigned long long>(n),
                    static_cast<double>(n) / std::max(1, recorders),
                    static_cast<unsigned long long>(at_connect.most_calls.at(op)));
    std::printf("  importer memory: %.1f MiB settled, %.1f MiB at most\n", settled_kb / 1024.0,
                peak_kb / 1024.0);
    std::uint64_t idle_calls = 0;
    std::string idle_ops;
    for (const auto& [op, n] : after_idle.calls) {
        const std::uint64_t k = n - (at_connect.calls.count(op) ? at_connect.calls.at(op) : 0);
        idle_calls += k;
        if (k) idle_ops += " " + op + " " + std::to_string(k);
    }
    std::printf("  idle %.0f s: %.1f %% of a core, %llu drops, %llu library calls:%s\n", idle,
                idle_cpu, static_cast<unsigned long long>(after_idle.drops - at_connect.drops),
                static_cast<unsigned long long>(idle_calls), idle_ops.c_str());
    // KN_BENCH_RECONNECT=1 (and the smoke run): every recorder then drops its connection (on
    // the simulator's side) and the importer logs in again; the calls of that second connect are
    // listed by operation beside the first connect's.
    if (env_text("KN_BENCH_RECONNECT") == "1" || bench::smoke_run()) {
        const auto r0 = std::chrono::steady_clock::now();
        for (const auto& r : sims) sim_->Must({{"cmd", "fault"}, {"id", r["id"]}, {"drop", true}});
        const std::uint64_t logins_before = after_idle.logins;
        double relogged = -1, reconnected = -1;
        while (seconds_since(r0) < limit) {
            std::this_thread::sleep_for(250ms);
            const SimCounts c = sim_counts();
            if (relogged < 0 && c.logged_in == recorders &&
                c.logins >= logins_before + static_cast<std::uint64_t>(recorders))
                relogged = seconds_since(r0);
            if (relogged >= 0 && connected_rows() == recorders) {
                reconnected = seconds_since(r0);
                break;
            }
        }
        std::uint64_t before = calls_of(sim_counts());
        double resettled = -1;
        while (reconnected >= 0 && seconds_since(r0) < limit) {
            std::this_thread::sleep_for(1s);
            const std::uint64_t now = calls_of(sim_counts());
            if (now - before < static_cast<std::uint64_t>(std::max(recorders / 10, 5))) {
                resettled = seconds_since(r0);
                break;
            }
            before = now;
        }
        const SimCounts again = sim_counts();
        std::printf(
            "  reconnect: all logged in again after %.2f s, all rows Connected after %.2f s,"
            " reads settled after %.2f s; logins %llu, drops %llu (the asked-for %d "
            "included)\n",
            relogged, reconnected, resettled,
            static_cast<unsigned long long>(again.logins - after_idle.logins),
            static_cast<unsigned long long>(again.drops - after_idle.drops), recorders);
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> table;
        for (const auto& [op, n] : at_connect.calls) table[op].first = n;
        for (const auto& [op, n] : again.calls)
            table[op].second =
                n - (after_idle.calls.count(op) ? after_idle.calls.at(op) : std::uint64_t{0});
        std::printf("    %-28s %12s %12s   (calls a recorder)\n", "operation", "first",
                    "reconnect");
        for (const auto& [op, n] : table)
            std::printf("    %-28s %12.2f %12.2f\n", op.c_str(),
                        static_cast<double>(n.first) / std::max(1, recorders),
                        static_cast<double>(n.second) / std::max(1, recorders));
    }
    // The importer's log for a closer look, when asked for.
    if (const std::string keep = env_text("KN_BENCH_KEEP_LOG"); !keep.empty())
        fs::copy_file(dir_ / "logs" / "logfile-importer1", keep,
                      fs::copy_options::overwrite_existing);
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

}  // namespace
}  // namespace kestrane::tests

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
