#include "workers/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrane::workers {
namespace {

std::atomic<bool> g_requested{false};
int g_pipe[2] = {-1, -1};

struct Callbacks {
    std::mutex mutex;
    std::vector<std::function<void()>> fns;
    bool fired = false;
};

Callbacks& callbacks() {
    // Never destroyed: the watcher thread may use it while the process exits.
    static Callbacks& c = *std::make_unique<Callbacks>().release();
    return c;
}

void fire() {
    Callbacks& c = callbacks();
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.fired) return;
        c.fired = true;
        fns = c.fns;
    }
    for (auto& fn : fns) fn();
}

extern "C" void on_signal(int) {
    g_requested.store(true);
    if (g_pipe[1] >= 0) {
        char b = 1;
        ssize_t ignored = ::write(g_pipe[1], &b, 1);
        (void)ignored;
    }
}

}  // namespace

void install_stop_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0) g_pipe[0] = g_pipe[1] = -1;
        if (g_pipe[1] >= 0) ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
        std::thread([] {
            char b = 0;
            while (g_pipe[0] >= 0 && ::read(g_pipe[0], &b, 1) < 0) {
                // interrupted: read again
            }
            fire();
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
    });
}

bool stop_requested() {
    return g_requested.load();
}

void request_stop() {
    g_requested.store(true);
    fire();
}

void on_stop_request(std::function<void()> fn) {
    Callbacks& c = callbacks();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.fired) {
            c.fns.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

}  // namespace kestrane::workers
