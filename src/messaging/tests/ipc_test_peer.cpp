// Test peer process. The installation secret comes from _KN_IPC_SECRET.
//   kn_ipc_test_peer listen <backend> <connect> <site name>
//       registers a listener under the site name, answers {"echo": request, "pid": pid} until
//       SIGTERM, then removes its site row and exits 0.
//   kn_ipc_test_peer ask <backend> <connect> <site name> <json request>
//       looks the site name up, sends the request and prints the reply on one line.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "messaging/ipc_client.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"

namespace km = kestrane::messaging;

namespace {
std::atomic<bool> g_stop{false};
void on_term(int) {
    g_stop = true;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    std::string mode = argv[1];
    soci::session session(argv[2], argv[3]);
    km::SessionProvider db = [&]() -> soci::session& { return session; };
    const char* secret_env = std::getenv("_KN_IPC_SECRET");
    std::string secret = secret_env ? secret_env : "";
    std::string site = argv[4];

    if (mode == "listen") {
        ::signal(SIGTERM, on_term);
        km::IPCMessagingListener listener(secret, [](const nlohmann::json& req) {
            return nlohmann::json{{"echo", req}, {"pid", ::getpid()}};
        });
        km::ScopedSiteRegistration registration(site, listener.address(), db);
        while (!g_stop) listener.serve_one(std::chrono::milliseconds(50));
        return 0;
    }
    if (mode == "ask" && argc >= 6) {
        auto address = km::get_site_address(site, db);
        nlohmann::json reply =
            km::IPCMessagingClient(address, nlohmann::json::parse(argv[5]), secret).run(3000);
        std::cout << reply.dump() << std::endl;
        return 0;
    }
    return 2;
}
