// The smoke run of a benchmark: the test suite runs every benchmark program with KN_BENCH_SMOKE=1
// (and small arguments), so that one which no longer starts fails the run. A smoke run does a few
// iterations at a tiny size and exits 0 when everything answered; its figures mean nothing.
#pragma once

#include <cstdlib>

namespace kestrane::bench {

// Whether KN_BENCH_SMOKE is set to anything but "" or "0".
inline bool smoke_run() {
    const char* v = std::getenv("KN_BENCH_SMOKE");
    return v && *v && !(v[0] == '0' && v[1] == 0);
}

// `full` in a measuring run, `smoke` in a smoke run.
template <class T>
T sized(T full, T smoke) {
    return smoke_run() ? smoke : full;
}

}  // namespace kestrane::bench
