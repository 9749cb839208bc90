// session_idle_bench [recorders=1000] [seconds=60] [heartbeat=5]
//
// Starts one zqsim process with that many listening recorders and holds one logged-in session
// on each through Quorlen and ProcessZQAPISockets, the way an idle importer does. It then runs
// the poll loop for `seconds` twice: with write readiness asked for only while the library has
// output pending, and with it asked for for the whole life of every socket. For each run it
// reports the processor time of this process and of the simulator, the poll steps made and the
// sessions still up, and at the end the ratio of the two runs' processor times.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.hpp"
#include "zqapi_session/quorlen.hpp"

namespace zq = kestrane::zqapi;
namespace zb = kestrane::zqapi_binding;
using kestrane::zqsim::testing::json;
using kestrane::zqsim::testing::ProcessCpuSeconds;
using kestrane::zqsim::testing::RaiseOpenFileLimit;
using kestrane::zqsim::testing::SimProcess;
using kestrane::zqsim::testing::SteadySeconds;

namespace {

double OwnCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double LoadAverage() {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

struct Run {
    double cpu = 0, simCpu = 0, wall = 0;
    long steps = 0;
    size_t up = 0, closed = 0;
};

const char* kAdminPassword = "bench-admin";

Run HoldIdle(SimProcess& sim, const json& recorders, zq::WriteInterest mode, double seconds) {
    zq::set_write_interest(mode);
    size_t logins = 0, closed = 0;
    std::vector<std::unique_ptr<zq::Quorlen>> sessions;
    for (const auto& r : recorders) {
        auto s = std::make_unique<zq::Quorlen>();
        zq::CallbackFn cb = [&logins](zb::ZQAPI_ParamType kind, const zb::CallbackValue&,
                                      const zb::CallbackPayload&, size_t) {
            if (kind == zb::ZQAPI_ParamType::Login) ++logins;
        };
        if (!s->Init("127.0.0.1", r["port"].get<uint16_t>(), "admin", kAdminPassword, false, cb,
                     [&closed] { ++closed; })) {
            std::fprintf(stderr, "session %zu failed to open\n", sessions.size());
            std::exit(1);
        }
        sessions.push_back(std::move(s));
    }
    // Every login answered before the idle window starts.
    double deadline = SteadySeconds() + 60;
    while (logins < sessions.size() && SteadySeconds() < deadline) zq::ProcessZQAPISockets(nullptr);
    if (logins < sessions.size()) {
        std::fprintf(stderr, "only %zu of %zu logins answered\n", logins, sessions.size());
        std::exit(1);
    }

    Run run;
    double cpu0 = OwnCpuSeconds(), sim0 = ProcessCpuSeconds(sim.Pid()), t0 = SteadySeconds();
    while (SteadySeconds() - t0 < seconds) {
        zq::ProcessZQAPISockets(nullptr);
        ++run.steps;
    }
    run.wall = SteadySeconds() - t0;
    run.cpu = OwnCpuSeconds() - cpu0;
    run.simCpu = ProcessCpuSeconds(sim.Pid()) - sim0;
    for (const auto& s : sessions) run.up += s->zqapi_handle() != nullptr;
    run.closed = closed;
    for (auto& s : sessions) s->CleanUp();
    return run;
}

void Report(const char* name, const Run& r) {
    std::printf(
        "%-36s process CPU %.3f s in %.1f s (%.2f%% of one core), zqsim CPU %.3f s, %ld poll "
        "steps (%.1f ms each), sessions up %zu, closed %zu\n",
        name, r.cpu, r.wall, 100.0 * r.cpu / r.wall, r.simCpu, r.steps,
        r.steps ? 1000.0 * r.wall / double(r.steps) : 0.0, r.up, r.closed);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int recorders = argc > 1 ? std::atoi(argv[1]) : 1000;
    double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    std::string heartbeat = argc > 3 ? argv[3] : "5";
    RaiseOpenFileLimit();

    ::setenv("KN_ZQSIM", "1", 1);
    zq::load_session_module(KN_STANDIN_DIR);
    SimProcess sim(KN_ZQSIM_PROGRAM, {"--heartbeat", heartbeat});
    json made = sim.Must({{"cmd", "start"},
                          {"count", recorders},
                          {"cameras", 4},
                          {"users", 2},
                          {"adminPassword", kAdminPassword}})["recorders"];
    std::printf(
        "%d simulated recorders, heartbeat %s s, idle window %.0f s per run, poll wait "
        "%.3f s, load average %.2f, %ld cores\n",
        recorders, heartbeat.c_str(), seconds, zq::ZQAPI_SELECT_TIMEOUT, LoadAverage(),
        ::sysconf(_SC_NPROCESSORS_ONLN));

    Run pending = HoldIdle(sim, made, zq::WriteInterest::WhilePending, seconds);
    Report("write readiness while pending:", pending);
    Run life = HoldIdle(sim, made, zq::WriteInterest::ForLife, seconds);
    Report("write readiness for life:", life);
    std::printf("ratio of process CPU (for life / while pending): %.1f\n",
                pending.cpu > 0 ? life.cpu / pending.cpu : 0.0);
    std::printf("load average at the end %.2f\n", LoadAverage());
    zq::close_socket_selector();
    bool ok = pending.up == size_t(recorders) && life.up == size_t(recorders);
    return ok ? 0 : 1;
}
