// Stop requests from outside: SIGTERM and SIGINT. The signal handler only records the request
// and wakes a watcher thread, which then runs the registered callbacks in ordinary thread
// context (so they may lock, log and set events).
#pragma once

#include <functional>

namespace kestrane::workers {

// Installs the SIGTERM/SIGINT handlers and starts the watcher thread; later calls do nothing.
void install_stop_signal_handlers();

// True once a stop was requested by a signal or by request_stop().
bool stop_requested();

// Records a stop request as a signal would (for a service manager's stop or a test).
void request_stop();

// Runs fn once a stop is requested (at once, on the caller's thread, when one already was).
// Callbacks stay registered for the life of the process.
void on_stop_request(std::function<void()> fn);

}  // namespace kestrane::workers
