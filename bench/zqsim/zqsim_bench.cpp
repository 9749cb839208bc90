// zqsim_bench [recorders=1000] [cameras=16] [seconds=10] [heartbeat=1]
//
// Starts one zqsim process with that many listening recorders, connects to every one of them
// through the binding and logs in, then keeps all sessions reading for `seconds` while the
// simulator sends a heartbeat on every connection each `heartbeat` seconds. Reports the
// simulator's resident memory and its processor time over the steady window, and checks that
// every connection is still up at the end.

#include <poll.h>
#include <sys/resource.h>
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
#include "zqapi.hpp"

namespace zb = kestrane::zqapi_binding;
using kestrane::zqsim::testing::json;
using kestrane::zqsim::testing::ProcessCpuSeconds;
using kestrane::zqsim::testing::RaiseOpenFileLimit;
using kestrane::zqsim::testing::SimProcess;
using kestrane::zqsim::testing::SteadySeconds;

namespace {

long RssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int recorders = argc > 1 ? std::atoi(argv[1]) : 1000;
    int cameras = argc > 2 ? std::atoi(argv[2]) : 16;
    double seconds = argc > 3 ? std::atof(argv[3]) : 10;
    std::string heartbeat = argc > 4 ? argv[4] : "1";
    RaiseOpenFileLimit();

    ::setenv("KN_ZQSIM", "1", 1);
    zb::InitApi(KN_STANDIN_DIR);
    SimProcess sim(KN_ZQSIM_PROGRAM, {"--heartbeat", heartbeat});
    long rssEmpty = RssKiB(sim.Pid());

    double t0 = SteadySeconds();
    json made = sim.Must({{"cmd", "start"},
                          {"count", recorders},
                          {"cameras", cameras},
                          {"users", 4},
                          {"adminPassword", "bench-admin"}})["recorders"];
    double tStart = SteadySeconds() - t0;
    long rssStarted = RssKiB(sim.Pid());

    t0 = SteadySeconds();
    std::vector<std::unique_ptr<zb::ZqApi>> sessions;
    std::vector<pollfd> fds;
    for (const auto& r : made) {
        auto api = std::make_unique<zb::ZqApi>();
        api->SetCallback([](zb::ZQAPI_ParamType, const zb::CallbackValue&,
                            const zb::CallbackPayload&, size_t) {});
        const char* step = "Open";
        try {
            api->Open(std::string("127.0.0.1"), r["port"].get<uint16_t>());
            step = "Login";
            api->SetNonBlocking(1);
            api->Login(std::string("admin"), std::string("bench-admin"));
        } catch (const zb::Error& e) {
            std::fprintf(stderr, "recorder %zu (port %d): %s failed: %s\n", sessions.size(),
                         r["port"].get<int>(), step, e.what());
            return 1;
        }
        fds.push_back(pollfd{api->GetSocket(), POLLIN, 0});
        sessions.push_back(std::move(api));
    }
    double tConnect = SteadySeconds() - t0;
    long rssConnected = RssKiB(sim.Pid());

    // Steady state: every session reads whatever arrives (heartbeats, answered at once).
    double cpu0 = ProcessCpuSeconds(sim.Pid());
    t0 = SteadySeconds();
    size_t recvs = 0, failures = 0;
    while (SteadySeconds() - t0 < seconds) {
        int n = ::poll(fds.data(), fds.size(), 100);
        if (n <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            try {
                sessions[i]->Recv();
                ++recvs;
            } catch (const zb::Error&) {
                ++failures;
                fds[i].fd = -1;
            }
        }
    }
    double window = SteadySeconds() - t0;
    double cpu = ProcessCpuSeconds(sim.Pid()) - cpu0;
    long rssSteady = RssKiB(sim.Pid());

    size_t up = 0, loggedIn = 0;
    json list = sim.Must({{"cmd", "list"}});
    for (const auto& r : list["recorders"]) {
        up += r["connections"].get<size_t>();
        loggedIn += r["loggedIn"].get<size_t>();
    }
    std::printf("recorders %d x %d cameras (+%d extra streams each), heartbeat %ss\n", recorders,
                cameras, cameras / 4, heartbeat.c_str());
    std::printf("start recorders: %.3f s; connect + login all: %.3f s\n", tStart, tConnect);
    std::printf(
        "zqsim RSS: empty %ld KiB, recorders started %ld KiB, connected %ld KiB, after "
        "%.1f s steady %ld KiB (%.1f KiB per recorder)\n",
        rssEmpty, rssStarted, rssConnected, window, rssSteady,
        double(rssSteady - rssEmpty) / recorders);
    std::printf("zqsim CPU over the steady window: %.3f s in %.1f s = %.2f%% of one core\n", cpu,
                window, 100.0 * cpu / window);
    std::printf("client Recv calls %zu, failed %zu; connections up %zu, logged in %zu\n", recvs,
                failures, up, loggedIn);
    // One picture per recorder, to show what a snapshot round costs.
    t0 = SteadySeconds();
    size_t jpegBytes = 0;
    size_t snapFailures = 0;
    for (auto& s : sessions) {
        try {
            jpegBytes += s->GetJpegSizedEx(1, 640, 480, 75).size();
        } catch (const zb::Error&) {
            ++snapFailures;
        }
        // The other sessions keep reading meanwhile, as a poll loop would.
        if (::poll(fds.data(), fds.size(), 0) > 0)
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    try {
                        sessions[i]->Recv();
                    } catch (const zb::Error&) {
                        fds[i].fd = -1;
                    }
                }
    }
    double tSnap = SteadySeconds() - t0;

    std::printf(
        "one 640x480 JPEG from every recorder: %.3f s (%.1f ms each, %zu bytes avg, %zu "
        "failed)\n",
        tSnap, 1000.0 * tSnap / recorders, jpegBytes / sessions.size(), snapFailures);
    return (failures == 0 && up == size_t(recorders) && loggedIn == size_t(recorders)) ? 0 : 1;
}
