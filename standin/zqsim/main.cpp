// zqsim: a fleet of simulated recorders in one process.
//
//   zqsim [--recorders N] [--cameras N] [--users N] [--dial HOST:PORT] [--dial-count N]
//         [--events-ms MS] [--heartbeat SECONDS] [--control-port PORT] [--port-file PATH]
//         [--admin-password TEXT] [--distinct-addresses] [--quiet] [--exit-with-parent]
//
// --distinct-addresses gives each listening recorder a loopback address of its own (127.0.0.10,
// 127.0.0.11, ..., then 127.0.1.10 after 200), so that recorders differ by address as on a
// network; otherwise they all listen on 127.0.0.1.
//
// --events-ms MS makes each recorder send a motion event every MS and a temperature alarm that
// opens and closes every 6 MS.
//
// Prints "control 127.0.0.1:PORT" and one line per recorder ("recorder ID SERIAL listen
// ADDRESS:PORT" or "recorder ID SERIAL dial HOST:PORT"), then runs until SIGINT/SIGTERM or a
// "quit" control request.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "sim.hpp"

namespace {
kestrane::zqsim::Simulator* g_sim = nullptr;
void OnSignal(int) {
    if (g_sim) g_sim->Stop();
}

int Usage(const char* why) {
    std::fprintf(
        stderr,
        "zqsim: %s\nusage: zqsim [--recorders N] [--cameras N] [--users N] [--dial HOST:PORT]"
        " [--dial-count N] [--events-ms MS] [--heartbeat S] [--control-port PORT]"
        " [--port-file PATH] [--admin-password TEXT] [--distinct-addresses] [--quiet]"
        " [--exit-with-parent]\n",
        why);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    using kestrane::zqsim::json;
    int recorders = 0, cameras = 16, users = 4, dialCount = 0, eventsMs = 0;
    std::string dial, portFile, adminPassword;
    kestrane::zqsim::SimOptions opt;
    bool quiet = false, distinctAddresses = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "--recorders")
                recorders = std::stoi(next());
            else if (a == "--cameras")
                cameras = std::stoi(next());
            else if (a == "--users")
                users = std::stoi(next());
            else if (a == "--dial")
                dial = next();
            else if (a == "--dial-count")
                dialCount = std::stoi(next());
            else if (a == "--events-ms")
                eventsMs = std::stoi(next());
            else if (a == "--heartbeat")
                opt.heartbeatSec = std::stod(next());
            else if (a == "--control-port")
                opt.controlPort = static_cast<uint16_t>(std::stoi(next()));
            else if (a == "--port-file")
                portFile = next();
            else if (a == "--admin-password")
                adminPassword = next();
            else if (a == "--distinct-addresses")
                distinctAddresses = true;
            else if (a == "--quiet")
                quiet = true;
            else if (a == "--exit-with-parent") {
                // For test programs: end with the program that started us, even if it crashes.
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() == 1) return 0;
            } else
                return Usage(("unknown option " + a).c_str());
        }
    } catch (const std::exception& e) {
        return Usage(e.what());
    }
    if (dialCount > 0 && dial.empty()) return Usage("--dial-count needs --dial");
    if (!dial.empty() && dialCount == 0) dialCount = 1;

    // Many recorders need many descriptors: take what the hard limit allows.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    opt.log = spdlog::stderr_color_mt("zqsim");
    opt.log->set_level(quiet ? spdlog::level::warn : spdlog::level::info);
    try {
        kestrane::zqsim::Simulator sim(opt);
        g_sim = &sim;
        ::signal(SIGINT, OnSignal);
        ::signal(SIGTERM, OnSignal);
        ::signal(SIGPIPE, SIG_IGN);
        std::cout << "control 127.0.0.1:" << sim.ControlPort() << std::endl;
        auto start = [&](json spec) {
            json ans = sim.Control(spec);
            if (!ans.value("ok", false))
                throw std::runtime_error(ans.value("error", std::string("start failed")));
            for (const auto& r : ans["recorders"]) {
                std::cout << "recorder " << r["id"] << " " << r["serial"].get<std::string>() << " "
                          << r["mode"].get<std::string>() << " "
                          << (r.contains("port") ? r["address"].get<std::string>() + ":" +
                                                       std::to_string(r["port"].get<int>())
                                                 : r["dial"].get<std::string>())
                          << "\n";
                if (eventsMs > 0) {
                    sim.Control(json{{"cmd", "schedule"},
                                     {"id", r["id"]},
                                     {"kind", "Motion"},
                                     {"everyMs", eventsMs},
                                     {"payload", {{"camera", 1}}}});
                    // A temperature warning, which the system keeps as an event that ends
                    // where it starts.
                    sim.Control(json{{"cmd", "schedule"},
                                     {"id", r["id"]},
                                     {"kind", "Temperature"},
                                     {"values", {1, 0}},
                                     {"everyMs", eventsMs * 6},
                                     {"payload", {{"camera", 1}}}});
                    // A device failure and a video loss of camera 2 that stay open for 15 of
                    // every 35 seconds (at the default 5 s), so that open events and their alerts
                    // come and go; the period is not a multiple of the pages' 30 s refresh, which
                    // would show them always in the same phase.
                    for (const char* kind : {"DeviceFail", "VideoLoss"})
                        for (int value : {1, 0})
                            sim.Control(
                                json{{"cmd", "schedule"},
                                     {"id", r["id"]},
                                     {"kind", kind},
                                     {"value", value},
                                     {"everyMs", eventsMs * 7},
                                     {"firstMs", value ? eventsMs : eventsMs * 4},
                                     {"payload",
                                      {{"camera", std::string(kind) == "VideoLoss" ? 2 : 1000}}}});
                }
            }
        };
        json common{{"cmd", "start"}, {"cameras", cameras}, {"users", users}};
        if (!adminPassword.empty()) common["adminPassword"] = adminPassword;
        if (recorders > 0 && distinctAddresses) {
            json list = json::array();
            for (int i = 0; i < recorders; ++i) {
                json one = common;
                one.erase("cmd");
                one["mode"] = "listen";
                one["address"] =
                    "127.0." + std::to_string(i / 200) + "." + std::to_string(10 + i % 200);
                list.push_back(std::move(one));
            }
            start(json{{"cmd", "start"}, {"recorders", std::move(list)}});
        } else if (recorders > 0) {
            json spec = common;
            spec["count"] = recorders;
            spec["mode"] = "listen";
            start(spec);
        }
        if (dialCount > 0) {
            json spec = common;
            spec["count"] = dialCount;
            spec["mode"] = "dial";
            spec["dial"] = dial;
            start(spec);
        }
        std::cout.flush();
        if (!portFile.empty()) {
            std::string tmp = portFile + ".tmp";
            { std::ofstream(tmp) << sim.ControlPort() << "\n"; }
            std::rename(tmp.c_str(), portFile.c_str());
        }
        sim.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zqsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
