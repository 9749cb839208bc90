#pragma once
// Command line and environment of kestranesvc (until the encrypted configuration file is wired in).

#include "webserver/web_server.hpp"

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
// KN_WEB_BIND, KN_WEB_TEMPLATES, KN_WEB_STATIC) as defaults. Throws std::invalid_argument
// naming a bad argument.
// `base` holds the options the site configuration gives; environment and arguments override it.
CommandLine parse_command_line(const std::vector<std::string>& args, WebServerOptions base = {});

// The usage text.
std::string usage();

}  // namespace kestrane::webserver
