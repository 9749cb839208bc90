// The loopback WS-Discovery responder of the tests as a program, for tests that start a whole
// site (the browser walks): answers probes for the devices named on the command line until
// SIGTERM, SIGINT or the end of its parent.
//
//   kn_wsd_responder_run --port-file FILE [--device ENDPOINT TYPE XADDR SCOPE]...
//
// FILE gets "port=<port>" once the responder listens on 127.0.0.1.
#include <sys/prctl.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include "ws_discovery_responder.hpp"

int main(int argc, char** argv) {
    std::string port_file;
    std::vector<kn_test::WSDiscoveryResponder::Device> devices;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port-file" && i + 1 < argc) {
            port_file = argv[++i];
        } else if (a == "--device" && i + 4 < argc) {
            devices.push_back({argv[i + 1], {argv[i + 2]}, {argv[i + 3]}, {argv[i + 4]}});
            i += 4;
        } else {
            std::cerr << "usage: kn_wsd_responder_run --port-file FILE"
                         " [--device ENDPOINT TYPE XADDR SCOPE]...\n";
            return 2;
        }
    }
    if (port_file.empty()) {
        std::cerr << "kn_wsd_responder_run: --port-file is required\n";
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The parent's end ends the responder too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    kn_test::WSDiscoveryResponder responder;
    for (auto& d : devices) responder.add_device(std::move(d));
    {
        const std::string tmp = port_file + ".tmp";
        std::ofstream(tmp) << "port=" << responder.port() << "\n";
        std::rename(tmp.c_str(), port_file.c_str());
    }
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
