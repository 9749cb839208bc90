// The developers' command benchmark_admin_events: what the administrative-event handlers cost a
// save. For each chosen kind of record it creates, updates or deletes throw-away records once
// with the handlers connected and once without, and prints time and statement counts of both.
//
// The command switches handlers off for the whole process: run it in a process of its own, on
// one thread. It works on the default database, whose records of earlier runs (fixed name
// prefixes) it removes before it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "admin_events/receivers.hpp"
#include "framework/db/connection.hpp"

namespace kestrane::admin_events {

struct BenchmarkOptions {
    int iterations = 50;
    std::string operation = "all";  // "create", "update", "delete", "all"
    std::string model = "all";      // a kind of record ("user", "server", ...) or "all"
    bool audit_log = false;         // keep the audit handlers connected
};

// The command's usage text: its help line and the options with their help.
std::string benchmark_usage();
// Reads "--iterations N", "--operation X", "--model X" and "--audit-log" (also as
// "--name=value"). Throws std::invalid_argument naming the option for an unknown option, a
// missing or unknown value, or an iteration count that is not a whole number of at least 0.
BenchmarkOptions parse_benchmark_options(const std::vector<std::string>& args);

// One measured run.
struct _BenchmarkResult {
    std::string label;
    int iterations = 0;
    double duration_ms = 0.0;
    std::int64_t query_count = 0;
    // 0.0 without iterations.
    double ms_per_op() const;
    double queries_per_op() const;
};

// The handlers a run without administrative events switches off: every handler this module
// registered (taken from the registrations themselves, so none is missed and none is named that
// does not exist).
std::vector<ReceiverRow> _get_signal_definitions();

// The output styles of the command: plain text, or terminal colours.
struct OutputStyle {
    bool colour = false;
    std::string success(const std::string& text) const;
    std::string warning(const std::string& text) const;
    std::string error(const std::string& text) const;
};

// The five comparison lines of a measurement of n operations.
void _print_comparison(std::ostream& out, const OutputStyle& style, const _BenchmarkResult& with,
                       const _BenchmarkResult& without, int n);

// How the audit log's handlers are switched off and on again; set by the audit module at
// start-up. Unset: the command has no audit handlers to switch.
struct AuditReceiverSwitch {
    std::function<void()> disconnect;
    std::function<void()> reconnect;
};
void set_audit_receiver_switch(AuditReceiverSwitch s);
// The switch set (empty members when none is).
AuditReceiverSwitch audit_receiver_switch();

// Settings of one command run. The fixture users' password is drawn anew for every run, so
// that no known password opens the accounts the command leaves behind.
struct BenchmarkSettings {
    std::string fixture_password;  // empty: a fresh random one
    std::string email_domain = "bench.invalid";
};

// 15 printable characters with capitals, small letters, a digit and a sign, from the
// system's random source.
std::string generate_fixture_password();

// Runs the command on the default database, writing to out. Errors other than those of
// deleting and cleaning up (a fixture that cannot be made, a missing status row) are passed on,
// after the handlers switched off have been connected again.
void benchmark_admin_events(const BenchmarkOptions& options, std::ostream& out,
                            const OutputStyle& style = {}, BenchmarkSettings settings = {});

// Registers the command with the installer (once; later calls do nothing). The command
// registers every app's models (and so the handlers it measures) and, when no default
// database is set, opens one with open_database. Bad options print the usage and give 2.
void register_benchmark_command(
    std::function<std::shared_ptr<framework::db::Database>()> open_database);

}  // namespace kestrane::admin_events
