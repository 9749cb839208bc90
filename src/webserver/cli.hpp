#pragma once
// Command line and environment of kestranesvc (until the encrypted configuration file is wired in).

#include "webserver/web_server.hpp"

#include <spdlog/logger.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace kestrane::webserver {

struct CommandLine {
    WebServerOptions options;
    bool console = false;  // "-c": run in the console (the only way on Linux)
    bool help = false;
    std::string log_level = "info";
};

// Reads the arguments, with environment variables (KN_WEB_HTTP_PORT, KN_WEB_HTTPS_PORT,
// KN_WEB_CERT, KN_WEB_KEY, KN_WEB_REDIRECT, KN_WEB_ALLOWED_HOSTS, KN_WEB_DATABASE,
// KN_WEB_BIND, KN_WEB_TEMPLATES, KN_WEB_STATIC; the body bounds _KN_MAX_JSON_BODY_BYTES,
// _KN_MAX_FORM_BODY_BYTES, _KN_MAX_UPLOAD_BODY_BYTES, _KN_MAX_PACKAGE_BODY_BYTES; the field bound
// _KN_MAX_FORM_FIELDS) as defaults.
// Throws std::invalid_argument
// naming a bad argument.
// `base` holds the options the site configuration gives; environment and arguments override it.
CommandLine parse_command_line(const std::vector<std::string>& args, WebServerOptions base = {});

// The usage text.
std::string usage();

// Blocks SIGTERM and SIGINT in the calling thread and returns them as a set. Call it before any
// thread starts, so that every thread inherits the mask and only wait_for_stop_signal sees them.
sigset_t block_stop_signals();

// Waits until SIGTERM or SIGINT arrives; returns the signal.
int wait_for_stop_signal(const sigset_t& signals);

// A logger that writes every line to standard output at once (console programs, test sites).
std::shared_ptr<spdlog::logger> console_logger(const std::string& name);

}  // namespace kestrane::webserver
