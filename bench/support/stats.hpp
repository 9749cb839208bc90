// Small helpers the benchmarks share: a percentile of measured times and the "--sizes" list of
// fleet sizes a run is asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrane::bench {

// The value at fraction `p` (0 to 1) of `v` in ascending order, the nearest rank; 0 when empty.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const std::size_t k =
        std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[k];
}

// "1000,10000" as {1000, 10000}; each size at least 1. Throws std::invalid_argument for a member
// that is not a number.
inline std::vector<int> parse_sizes(const std::string& list) {
    std::vector<int> sizes;
    for (std::size_t s = 0; s < list.size();) {
        std::size_t comma = list.find(',', s);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::max(1, std::stoi(list.substr(s, comma - s))));
        s = comma + 1;
    }
    return sizes;
}

}  // namespace kestrane::bench
