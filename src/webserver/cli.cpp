/*
 * Builds the server's options in three layers: the caller's base, then environment variables, then
 * arguments, each overriding the one before. Small parsers turn text into ports, lists and bounds,
 * and report bad input as std::invalid_argument with the name of the setting. The signal functions
 * work as a pair: the set returned by block_stop_signals is what wait_for_stop_signal later waits
 * on.
 */
#include "webserver/cli.hpp"

#include <pthread.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace kestrane::webserver {

namespace {

// Gives nullopt for "off", "none" or empty text, which means no listener on that port. The whole
// text must be a number from 0 to 65535: "80x" fails because stol uses two of its three
// characters, "70000" because of the range. The throw stands after the try block, so these cases
// and stol's own exceptions end in the same message.
std::optional<std::uint16_t> parse_port(const std::string& what, const std::string& v) {
    if (v == "off" || v == "none" || v.empty()) return std::nullopt;
    try {
        size_t used = 0;
        long p = std::stol(v, &used);
        if (used == v.size() && p >= 0 && p <= 65535) return static_cast<std::uint16_t>(p);
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(what + ": not a port number: " + v);
}

// Empty items are dropped, so "a,,b," gives a and b. Spaces are kept as part of an item.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string x; std::getline(ss, x, ',');)
        if (!x.empty()) out.push_back(x);
    return out;
}

// A variable set to empty text counts as unset. An empty KN_WEB_HTTP_PORT therefore keeps the base
// port; turning it off takes "off" or "none".
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// A whole decimal number of at least `least`, else std::invalid_argument naming `what`.
std::size_t parse_at_least(const std::string& what, const std::string& v, std::size_t least,
                           const char* unit) {
    try {
        size_t used = 0;
        const unsigned long long n = std::stoull(v, &used);
        // The digit check is needed because stoull accepts a minus sign and wraps, turning "-1"
        // into a huge number that would pass the lower bound. Empty text has already thrown in
        // stoull, so front() has a character to read.
        if (used == v.size() && std::isdigit(static_cast<unsigned char>(v.front())) && n >= least)
            return static_cast<std::size_t>(n);
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(what + ": not a number of " + unit + " from " +
                                std::to_string(least) + " up: " + v);
}

// A body bound in bytes: a whole number from 1024 up (smaller would refuse ordinary forms).
std::size_t parse_bytes(const std::string& what, const std::string& v) {
    return parse_at_least(what, v, 1024, "bytes");
}

}  // namespace

std::string usage() {
    return "usage: kestranesvc [-c] [--http-port N|off] [--https-port N] [--cert FILE] [--key "
           "FILE] [--redirect|--no-redirect]\n"
           "                   [--bind ADDRESS] [--allowed-hosts a,b] [--database "
           "SOCI-CONNECTION]\n"
           "                   [--templates DIR[,DIR]] [--static DIR] [--threads N] [--log-level "
           "LEVEL]\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args, WebServerOptions base) {
    CommandLine c;
    c.options = std::move(base);
    // A reference into the result, so every assignment through it lands in what is returned.
    WebServerOptions& o = c.options;
    if (auto* v = env("KN_WEB_HTTP_PORT")) o.http_port = parse_port("KN_WEB_HTTP_PORT", v);
    if (auto* v = env("KN_WEB_HTTPS_PORT")) o.https_port = parse_port("KN_WEB_HTTPS_PORT", v);
    if (auto* v = env("KN_WEB_CERT")) o.cert_file = v;
    if (auto* v = env("KN_WEB_KEY")) o.key_file = v;
    // "1" and "true" switch this on; any other non-empty value switches it off, even if the base
    // had it on.
    if (auto* v = env("KN_WEB_REDIRECT"))
        o.redirect_http_to_https = std::string(v) == "1" || std::string(v) == "true";
    if (auto* v = env("KN_WEB_ALLOWED_HOSTS")) o.allowed_hosts = split(v);
    if (auto* v = env("KN_WEB_BASIC_OVER_HTTP"))
        o.basic_auth_over_http = std::string(v) == "1" || std::string(v) == "true";
    if (auto* v = env("KN_WEB_DATABASE")) o.database = v;
    if (auto* v = env("KN_WEB_BIND")) o.bind_address = v;
    if (auto* v = env("KN_WEB_TEMPLATES")) {
        // The given folders replace those of the base instead of being added to them.
        o.template_dirs.clear();
        for (const auto& d : split(v)) o.template_dirs.emplace_back(d);
    }
    if (auto* v = env("KN_WEB_STATIC")) o.static_dir = v;
    for (auto [name, bound] : {std::pair{"_KN_MAX_JSON_BODY_BYTES", &o.body_limits.json},
                               std::pair{"_KN_MAX_FORM_BODY_BYTES", &o.body_limits.form},
                               std::pair{"_KN_MAX_UPLOAD_BODY_BYTES", &o.body_limits.upload},
                               std::pair{"_KN_MAX_PACKAGE_BODY_BYTES", &o.body_limits.package}})
        if (auto* v = env(name)) *bound = parse_bytes(name, v);
    if (auto* v = env("_KN_MAX_FORM_FIELDS"))
        o.max_form_fields = parse_at_least("_KN_MAX_FORM_FIELDS", v, 100, "fields");

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // The reference a still names the option itself, which keeps error messages right. The
        // next argument is taken whatever it looks like: "--cert --key" makes "--key" the file
        // name.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            return args[++i];
        };
        if (a == "-c" || a == "--console")
            c.console = true;
        else if (a == "-h" || a == "--help")
            c.help = true;
        else if (a == "--http-port")
            o.http_port = parse_port(a, value());
        else if (a == "--https-port")
            o.https_port = parse_port(a, value());
        else if (a == "--cert")
            o.cert_file = value();
        else if (a == "--key")
            o.key_file = value();
        else if (a == "--redirect")
            o.redirect_http_to_https = true;
        else if (a == "--no-redirect")
            o.redirect_http_to_https = false;
        else if (a == "--bind")
            o.bind_address = value();
        else if (a == "--allowed-hosts")
            o.allowed_hosts = split(value());
        else if (a == "--database")
            o.database = value();
        else if (a == "--templates") {
            o.template_dirs.clear();
            for (const auto& d : split(value())) o.template_dirs.emplace_back(d);
        } else if (a == "--static")
            o.static_dir = value();
        else if (a == "--threads") {
            std::string v = value();
            try {
                o.max_threads = std::stoi(v);
            } catch (const std::exception&) {
                throw std::invalid_argument("--threads: not a number: " + v);
            }
            // Stands outside the try block, whose handler would otherwise replace this message
            // with "not a number".
            if (o.max_threads < 1) throw std::invalid_argument("--threads must be at least 1");
        } else if (a == "--log-level")
            c.log_level = value();
        else
            throw std::invalid_argument("unknown argument: " + a);
    }
    return c;
}

sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // sigwait needs the signals blocked: left unblocked, their default action would end the
    // process before an orderly stop.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

int wait_for_stop_signal(const sigset_t& signals) {
    int sig = 0;
    // A signal that arrived after the blocking but before this call stays pending and is returned
    // at once, so a stop request during start-up is not lost.
    sigwait(&signals, &sig);
    return sig;
}

std::shared_ptr<spdlog::logger> console_logger(const std::string& name) {
    auto logger =
        std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stdout_sink_mt>());
    // Trace is the lowest level, so every message that is written is also flushed.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

}  // namespace kestrane::webserver
