// The load options of the benchmarks that measure the running web service: how long and over
// how many connections wrk and pgbench run (--seconds, --connections) and how many requests the
// in-process medians take (--iterations), with a smoke run's small defaults.
//
// Header only.
#pragma once

#include <algorithm>
#include <string>

#include "support/smoke.hpp"

namespace kestrane::bench {

struct LoadOptions {
    // `seconds` is the measuring run's default; a smoke run takes 1 second, 2 connections and
    // 3 requests.
    explicit LoadOptions(int seconds)
        : seconds(smoke_run() ? 1 : seconds),
          connections(smoke_run() ? 2 : 8),
          iterations(smoke_run() ? 3 : 30) {}

    int seconds;
    int connections;
    int iterations;
};

// Takes argv[i] and its value when it is one of the load options and has a value (values below
// 1 count as 1); false for any other argument.
inline bool parse_load_option(LoadOptions& o, int argc, char** argv, int& i) {
    const std::string a = argv[i];
    int* target = a == "--seconds"       ? &o.seconds
                  : a == "--connections" ? &o.connections
                  : a == "--iterations"  ? &o.iterations
                                         : nullptr;
    if (!target || i + 1 >= argc) return false;
    *target = std::max(1, std::stoi(argv[++i]));
    return true;
}

}  // namespace kestrane::bench
